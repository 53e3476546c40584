/*
 * Turns numbers, strings and typed values into the text that JSON, CSV, XML and plain tables need.
 * shortest is the base for exact numbers, and json_string and csv_field do the escaping;
 * json_value and csv_value pick among them by the type of a Value. The functions keep no state,
 * apart from JsonObject, which gathers its members in one string.
 */
#include "analyze/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nsm::analyze {
namespace {
// Longest shortest form of a double ("-2.2250738585072014e-308") and more.
constexpr int NUMBER_BUFFER = 64;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
}  // namespace

std::string shortest(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[NUMBER_BUFFER];
    // to_chars without a precision gives the fewest digits that read back to the same double,
    // whatever the locale. It writes no NUL, so the end pointer sets the length.
    const auto end = std::to_chars(text, text + NUMBER_BUFFER, value).ptr;
    return std::string(text, end);
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    return shortest(value);
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // char may be signed; without the cast, bytes of UTF-8 text from 0x80 up would be negative
        // and be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < FIRST_PRINTABLE) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        // A quote inside a quoted field is doubled: 5" pipe becomes "5"" pipe".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters are dropped, tabs and line ends among them, as XML 1.0
                // forbids most of them even when escaped.
                if (static_cast<unsigned char>(c) >= FIRST_PRINTABLE) out += c;
        }
    }
    return out;
}

// Only adds an s: "0 tests", "1 test", "2 tests". The noun must form its plural that way.
std::string counted(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " ";
    text += noun;
    if (count != 1) text += 's';
    return text;
}

// The label is set left and the cells right, with nothing between them, so each width must include
// the gap. Label "sd" at width 5 and cell "1.5" at width 6 give two blanks, "sd", six blanks,
// "1.5".
std::string table_line(std::string_view label, std::size_t label_width,
                       const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths) {
    std::string line = "  ";
    line += label;
    if (label.size() < label_width) line.append(label_width - label.size(), ' ');
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell without a width is appended unpadded.
        const std::size_t width = i < widths.size() ? widths[i] : 0;
        if (cells[i].size() < width) line.append(width - cells[i].size(), ' ');
        line += cells[i];
    }
    return line + "\n";
}

std::string fixed(double value, int decimals) {
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // is 317 characters. snprintf cuts anything over 511.
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string json_value(const Value& value) {
    switch (value.type) {
        case Value::Type::null:
            return "null";
        case Value::Type::boolean:
            return value.yes ? "true" : "false";
        case Value::Type::integer:
            return std::to_string(value.integer);
        case Value::Type::number:
            return json_number(value.number);
        case Value::Type::text:
            return json_string(value.text);
        case Value::Type::texts: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.texts.size(); ++i) {
                if (i > 0) out += ',';
                out += json_string(value.texts[i]);
            }
            return out + "]";
        }
    }
    // Reached only if the type is none of the cases above. Having no default lets compilers warn
    // when a new type is not handled.
    return "null";
}

// Differs from json_value where CSV has no counterpart: null is an empty field, and NaN and
// infinities are written as words.
std::string csv_value(const Value& value) {
    switch (value.type) {
        case Value::Type::null:
            return "";
        case Value::Type::boolean:
            return value.yes ? "true" : "false";
        case Value::Type::integer:
            return std::to_string(value.integer);
        case Value::Type::number:
            return shortest(value.number);
        case Value::Type::text:
            return csv_field(value.text);
        case Value::Type::texts: {
            std::string joined;
            for (std::size_t i = 0; i < value.texts.size(); ++i) {
                joined += (i > 0 ? "; " : "") + value.texts[i];
            }
            // Quoting comes after joining, so that the list stays one field: a and "b, c" become
            // "a; b, c" in one pair of quotes.
            return csv_field(joined);
        }
    }
    return "";
}

// The name is escaped here, but json is taken as it stands and must already be one complete JSON
// value. Repeated names are not checked. Returning the object lets calls be chained.
JsonObject& JsonObject::add_json(std::string_view name, const std::string& json) {
    if (!members_.empty()) members_ += ',';
    members_ += json_string(name) + ":" + json;
    return *this;
}

}  // namespace nsm::analyze
