/*
 * Turns numbers, words and typed values into the exact text that JSON, CSV, XML, URLs, tables and
 * the terminal need. The byte-oriented escapers share utf8_sequence, which decides what counts as
 * a character; the JSON and XML writers put U+FFFD where the input has none. json_value and
 * csv_value choose the right writer from a Value's type. JsonObject collects finished members, and
 * add_name keeps the exact bytes of a name that JSON text cannot carry.
 */
#include "report/text_format.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>

namespace nsm::analyze {
namespace {
// Longest shortest form of a double ("-2.2250738585072014e-308") and more.
constexpr int NUMBER_BUFFER = 64;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char32_t LAST_CODE_POINT = 0x10FFFF;
constexpr char32_t FIRST_SURROGATE = 0xD800;
constexpr char32_t LAST_SURROGATE = 0xDFFF;
constexpr const char* BASE64_DIGITS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at `at`, 0 when the byte there starts
// none; `code` receives its code point.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t* code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;  // below it, an overlong form
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or a lead from 0xF8 up cannot start a character.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; without this check the loop would read
    // past the end.
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // The bit pattern alone admits forms that UTF-8 forbids: C0 80 decodes to 0, below the
    // smallest two-byte value 0x80, and ED A0 80 decodes to the surrogate 0xD800.
    if (value < smallest || value > LAST_CODE_POINT ||
        (value >= FIRST_SURROGATE && value <= LAST_SURROGATE)) {
        return 0;
    }
    *code = value;
    return length;
}

// XML 1.0 allows neither U+FFFE nor U+FFFF.
bool xml_allows(char32_t code) { return code != 0xFFFE && code != 0xFFFF; }

}  // namespace

// Empty text is valid.
bool valid_utf8(std::string_view text) {
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i, &code);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The step through unsigned char matters: a negative char would be sign-extended and set
        // the bits of the whole group.
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_DIGITS[(group >> 18) & 0x3F];
        out += BASE64_DIGITS[(group >> 12) & 0x3F];
        // Bytes absent from the last group become padding: the single byte 0x4D gives the digits T
        // and Q, then two equals signs.
        out += i + 1 < bytes.size() ? BASE64_DIGITS[(group >> 6) & 0x3F] : '=';
        out += i + 2 < bytes.size() ? BASE64_DIGITS[group & 0x3F] : '=';
    }
    return out;
}


std::string shortest(double value) {
    // Handled before the conversion so that a NaN has one spelling, whatever its sign bit.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[NUMBER_BUFFER];
    // Gives the fewest digits that read back as the same double. to_chars writes no terminating
    // NUL, so the string is built from the two pointers.
    const auto end = std::to_chars(text, text + NUMBER_BUFFER, value).ptr;
    return std::string(text, end);
}

std::string json_number(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    return shortest(value);
}

namespace {

// Appends the character at `at` as a JSON reader gets it back: its valid
// UTF-8 sequence, or U+FFFD for a byte that starts none. Returns the bytes
// taken.
std::size_t append_utf8(std::string* out, std::string_view text, std::size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
        *out += text[at];
        return 1;
    }
    char32_t code = 0;
    const std::size_t n = utf8_sequence(text, at, &code);
    if (n == 0) {
        *out += REPLACEMENT;
        // Takes a single byte, so that a valid character right after a broken one is kept. A
        // three-byte character cut off after two bytes therefore yields two replacements.
        return 1;
    }
    out->append(text.substr(at, n));
    return n;
}

// Appends `c` as a CSV reader gets it back: a NUL, which would end the
// text for many readers, as U+FFFD.
void append_csv(std::string* out, char c) {
    if (c == '\0') {
        *out += REPLACEMENT;
    } else {
        *out += c;
    }
}

}  // namespace

std::string utf8_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) i += append_utf8(&out, text, i);
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // One less than the bytes taken, because the loop adds the last one itself.
            i += append_utf8(&out, text, i) - 1;
        } else if (c == '"') {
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

// Replaces NUL but adds no quotes, so the result is not ready to stand in a CSV line; csv_field
// does that.
std::string csv_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) append_csv(&out, c);
    return out;
}

std::string csv_field(std::string_view text) {
    const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos;
    std::string out = quoted ? "\"" : "";
    for (const char c : text) {
        // A quote inside a field is doubled. Quotes are among the characters that make the field
        // quoted, so a doubled one never appears in an unquoted field: a"b becomes "a""b".
        if (c == '"') out += '"';
        append_csv(&out, c);
    }
    return quoted ? out + "\"" : out;
}

// Double quotes are escaped but apostrophes are not, so the result fits element content and
// attributes in double quotes, not attributes in single quotes.
std::string xml_text(std::string_view text) {
    std::string out;
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t n = utf8_sequence(text, i, &code);
            if (n == 0 || !xml_allows(code)) {
                out += REPLACEMENT;
            } else {
                out.append(text.substr(i, n));
            }
            // Skips the rest of a decoded character, also when it was replaced, so a forbidden one
            // leaves one U+FFFD and not three. An undecodable byte is passed by the loop's own
            // step.
            if (n > 0) i += n - 1;
            continue;
        }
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
                // Control characters are dropped without a trace, tab and newline included.
                if (static_cast<unsigned char>(c) >= FIRST_PRINTABLE) out += c;
        }
    }
    return out;
}

std::string terminal_text(std::string_view text) {
    constexpr unsigned char DELETE = 0x7F;
    constexpr char32_t FIRST_C1 = 0x80;
    constexpr char32_t LAST_C1 = 0x9F;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // Newline is the one control character that passes; an escape byte is shown as \x1b
        // instead of reaching the terminal.
        if ((u < 0x20 && u != '\n') || u == DELETE) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
            continue;
        }
        char32_t code = 0;
        if (u >= 0x80 && utf8_sequence(text, i, &code) == 2 && code >= FIRST_C1 && code <= LAST_C1) {
            out += "\\u00";
            out += HEX[code >> 4];
            out += HEX[code & 0xF];
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string url_path_segment(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as ranges instead of with isalnum, whose answer depends on the locale. A slash
        // is encoded too, as %2F, so the text stays one segment.
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                                (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
        }
    }
    return out;
}

std::string counted(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " ";
    text += noun;
    // Only appends an s, so the noun must form its plural that way; zero counts as plural.
    if (count != 1) text += 's';
    return text;
}

// The label is aligned left and the cells right, with nothing between them, so the widths must
// include the gaps. Text longer than its width is not cut and shifts the rest of the line. Widths
// count bytes, not characters.
std::string table_line(std::string_view label, std::size_t label_width,
                       const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths) {
    std::string line = "  ";
    line += label;
    if (label.size() < label_width) line.append(label_width - label.size(), ' ');
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::size_t width = i < widths.size() ? widths[i] : 0;
        if (cells[i].size() < width) line.append(width - cells[i].size(), ' ');
        line += cells[i];
    }
    return line + "\n";
}

std::string printed_figure(double value) {
    constexpr int FIGURE_DECIMALS = 6;  // "%f"
    return fixed(value, FIGURE_DECIMALS);
}

std::string fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so with sign, point and NUL there is
    // room for 200 decimals; snprintf would cut off more.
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
    // Reached only by a type value outside the cases above, since each of them returns.
    return "null";
}

namespace {

// A list of texts in one CSV field.
std::string joined(const std::vector<std::string>& texts) {
    std::string joined;
    // The separator has no comma, so joining alone does not force quotes in CSV. The texts a and b
    // give a; b.
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i > 0 ? "; " : "") + texts[i];
    return joined;
}

}  // namespace

std::string csv_value(const Value& value) {
    switch (value.type) {
        case Value::Type::text:
            return csv_field(value.text);
        case Value::Type::texts:
            return csv_field(joined(value.texts));
        default:
            // Numbers, booleans and null contain nothing that needs quoting.
            return csv_value_text(value);
    }
}

std::string csv_value_text(const Value& value) {
    switch (value.type) {
        case Value::Type::null:
            return "";
        case Value::Type::boolean:
            return value.yes ? "true" : "false";
        case Value::Type::integer:
            return std::to_string(value.integer);
        case Value::Type::number:
            // Unlike in JSON, infinity and NaN are written out here, as inf and nan.
            return shortest(value.number);
        case Value::Type::text:
            return csv_text(value.text);
        case Value::Type::texts:
            return csv_text(joined(value.texts));
    }
    return "";
}

// The name is escaped here, but `json` goes in as it is and must already be valid JSON. Names are
// not checked for duplicates. Returning the object allows calls to be chained.
JsonObject& JsonObject::add_json(std::string_view name, const std::string& json) {
    if (!members_.empty()) members_ += ',';
    members_ += json_string(name) + ":" + json;
    return *this;
}

void add_name(JsonObject* object, Key key, std::string_view name) {
    object->add_json(key_name(key), json_string(name));
    // For valid UTF-8 the member above is exact. Otherwise json_string has replaced bytes, so a
    // second member carries the original ones: the single byte FF adds /w== under the key's name
    // with _base64 appended.
    if (valid_utf8(name)) return;
    std::string exact(key_name(key));
    exact.append("_base64");
    std::string quoted("\"");
    // The base64 digits and the equals sign need no JSON escaping, so plain quotes suffice.
    quoted.append(base64(name)).append("\"");
    object->add_json(exact, quoted);
}

}  // namespace nsm::analyze
