// Number and text forms shared by the report, JSON, CSV and SVG writers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nsmeasure/keys.h"
#include "system/error_words.h"  // plain_reason

namespace nsm::analyze {

// The errno in lower-case words (system/error_words.h), as the tools have
// always spelt it here.
using nsm::plain_reason;

// Shortest text that reads back to the same double ("29.573303", "1e-05");
// "nan", "inf" and "-inf" for the values without a decimal form.
std::string shortest(double value);
// A JSON number in shortest form, or null for a value JSON cannot hold.
std::string json_number(double value);
// A JSON string; each byte that is not part of valid UTF-8 becomes U+FFFD,
// so the JSON stays valid whatever the bytes (see add_name).
std::string json_string(std::string_view text);
// The text a JSON reader gets back from json_string(text): `text` with
// each byte that is not part of valid UTF-8 made U+FFFD.
std::string utf8_text(std::string_view text);
// True when `text` is valid UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool valid_utf8(std::string_view text);
std::string base64(std::string_view bytes);
// One CSV field, quoted only when it holds a comma, a quote or a line end;
// other bytes as given, except NUL, which becomes U+FFFD.
std::string csv_field(std::string_view text);
// The text a CSV reader gets back from csv_field(text): `text` with each
// NUL made U+FFFD.
std::string csv_text(std::string_view text);
// Character data for XML: markup characters escaped, bytes that are not
// valid UTF-8 and characters XML does not allow replaced by U+FFFD, the
// other control characters dropped.
std::string xml_text(std::string_view text);
// Text for a terminal: every control character but the line end (C0, DEL
// and, in UTF-8, C1) written as \xHH (\u0085 for C1), so that a file name
// cannot move the cursor or send an escape sequence. Other bytes as given.
std::string terminal_text(std::string_view text);
// One segment of a relative URL path: every byte but the unreserved
// letters, digits and "-._~" percent-encoded, so that a folder named
// "rep#1_pictures" or "a b?" stays one path segment in a page's link.
std::string url_path_segment(std::string_view text);
// A figure as ns_measure prints it: "%f" ("50.000000", "-0.000087").
std::string printed_figure(double value);
// printf-style "%.*f".
std::string fixed(double value, int decimals);
// "1 test", "2 tests": a count with its noun.
std::string counted(std::size_t count, std::string_view noun);
// One line of a text table: "  " and the label left-aligned in
// `label_width`, then each cell right-aligned in its width.
std::string table_line(std::string_view label, std::size_t label_width,
                       const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths);

// A value of the key table as JSON (null, number, string, list of strings)
// and as a CSV field (empty for null, numbers in shortest form).
std::string json_value(const Value& value);
std::string csv_value(const Value& value);
// The field a CSV reader gets back from csv_value(value), without its quotes.
std::string csv_value_text(const Value& value);

// One JSON object built member by member, named by the key table.
class JsonObject {
public:
    JsonObject& add(Key key, const Value& value) { return add_json(key_name(key), json_value(value)); }
    JsonObject& add(Key key, const JsonObject& object) { return add_json(key_name(key), object.text()); }
    // A member whose name is data (a file role) or whose value is JSON already.
    JsonObject& add_json(std::string_view name, const std::string& json);
    [[nodiscard]] std::string text() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};

// A file name as the member `key` of `object`: its text (U+FFFD for each
// byte that is not UTF-8) and, only when it is not valid UTF-8, its exact
// bytes in base64 as the member KEY_base64 beside it.
void add_name(JsonObject* object, Key key, std::string_view name);

}  // namespace nsm::analyze
