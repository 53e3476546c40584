/*
 * Turns a batch's CSV text back into rows and checks the line that closes it. batch_csv has
 * without_end_line cut that line off, parses the rest with parse_csv, then compares the cut piece
 * with one rebuilt from its own counts. parse_report_line stands apart and reads numbers with
 * strtod.
 */
#include "output_parsers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nsm::analyze::testing {

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    // Only a newline outside quotes stores a row, so text after the last one is dropped: "a,b\nc"
    // gives one row.
    return rows;
}

namespace {
constexpr const char* END_START = "# ns_analyze batch ends: ";
}

std::string without_end_line(const std::string& text) {
    // Starting at size - 2 steps over the final newline: in "a\nb\n" the search starts at 2, finds
    // 1, and the last line begins at 2.
    const std::size_t last = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    if (text.compare(start, std::string(END_START).size(), END_START) != 0) return text;
    return text.substr(0, start);
}

std::vector<std::vector<std::string>> batch_csv(const std::string& text) {
    const std::string rows_text = without_end_line(text);
    std::vector<std::vector<std::string>> rows = parse_csv(rows_text);
    std::size_t failed = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // Row 0 is the header, and a row of fewer than ten fields counts as not failed.
        failed += rows[i].size() > 9 && rows[i][9] == "error" ? 1 : 0;
    }
    const std::size_t count = rows.empty() ? 0 : rows.size() - 1;
    EXPECT_EQ(text.substr(rows_text.size()), std::string(END_START) + "rows " + std::to_string(count) +
                                                 ", failed " + std::to_string(failed) + "\n");
    return rows;
}

std::vector<double> parse_report_line(const std::string& line) {
    std::vector<double> values;
    const char* p = line.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        values.push_back(std::strtod(p, &end));
        // strtod leaves end at p when it finds no number; the whole line then gives an empty list.
        if (end == p) return {};
        p = end;
        if (*p == ',') ++p;
    }
    return values;
}

}  // namespace nsm::analyze::testing
