// Reading ns_analyze's outputs back in the tests: CSV rows and report lines.
#pragma once

#include <string>
#include <vector>

namespace nsm::analyze::testing {

// Rows of a CSV text, each a list of fields (quotes undone).
std::vector<std::vector<std::string>> parse_csv(const std::string& text);
// The rows of a batch's CSV output, header first, without its end line;
// a test failure unless that line is there, last, and counts the rows and
// the failed ones.
std::vector<std::vector<std::string>> batch_csv(const std::string& text);
// The output without its CSV end line, if it has one (a batch that may
// have stopped early).
std::string without_end_line(const std::string& text);
// The four doubles of an ns_measure report line.
std::vector<double> parse_report_line(const std::string& line);

}  // namespace nsm::analyze::testing
