// A batch's results read back: its CSV (by the header's column names) or
// its JSON lines, one record per test with the figures as numbers and as
// the CSV prints them, the status, the error and the tags.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "nsmeasure/keys.h"

namespace nsm::analyze {

inline constexpr int FIGURE_COUNT = 4;

struct FigureNames {
    Key key;                 // CSV column and JSON member
    const char* label;       // for people
    const char* short_name;  // for --fail-if-worse
};
inline constexpr std::array<FigureNames, FIGURE_COUNT> FIGURES = {{
    {Key::tnlr_db, "TNLR", "tnlr"},
    {Key::nplr_db, "NPLR", "nplr"},
    {Key::snri_db, "SNRI", "snri"},
    {Key::dsn_db, "DSN", "dsn"},
}};
inline std::string figure_key(int figure) { return std::string(key_name(FIGURES[figure].key)); }

struct ResultRow {
    int line = 0;  // where the record starts in its file, from 1
    std::string speech, input, output;
    bool ok = false;
    std::string error;
    std::array<double, FIGURE_COUNT> figures{};       // NaN when there is no number
    std::array<std::string, FIGURE_COUNT> figure_text;  // as the CSV prints it
    std::vector<std::string> tags;  // one per key of the file, empty where absent
    // With --hash: speech, input and output SHA-256 in hex; empty where absent.
    std::array<std::string, FILE_ROLES> sha256;
};

struct Results {
    bool ok = false;
    std::string error;  // "FILE:LINE: problem", or the file's problem
    std::string name;
    std::vector<std::string> tag_keys;
    std::vector<ResultRow> rows;
};

// JSON lines when the first character that is not white space is '{'.
Results parse_results(const std::string& text, const std::string& name);
Results read_results(const std::string& name);

}  // namespace nsm::analyze
