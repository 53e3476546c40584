// Number and text forms shared by the report, JSON, CSV and SVG writers.
#pragma once

#include <string>
#include <string_view>

namespace nsm::analyze {

// Shortest text that reads back to the same double ("29.573303", "1e-05");
// "nan", "inf" and "-inf" for the values without a decimal form.
std::string shortest(double value);
// A JSON number in shortest form, or null for a value JSON cannot hold.
std::string json_number(double value);
std::string json_string(std::string_view text);
// One CSV field, quoted only when it holds a comma, a quote or a line end.
std::string csv_field(std::string_view text);
std::string xml_text(std::string_view text);
// printf-style "%.*f".
std::string fixed(double value, int decimals);

}  // namespace nsm::analyze
