// A batch's results read back: its CSV (by the header's column names) or
// its JSON lines, one record per test with the figures as numbers and as
// the CSV prints them, the status, the error and the tags.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "results/tags.h"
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

// No figure of 16-bit recordings comes near this: levels lie between the
// statistics' floor of -90 dB and full scale. A larger one (1e308, whose
// differences overflow) is not a figure the batch wrote.
inline constexpr double FIGURE_LIMIT_DB = 1000.0;

struct ResultRow {
    int line = 0;  // where the record starts in its file, from 1
    std::string speech, input, output;
    bool ok = false;
    std::string error;
    std::array<double, FIGURE_COUNT> figures{};       // NaN when there is no number
    std::array<std::string, FIGURE_COUNT> figure_text;  // as the CSV prints it
    RowTags tags;  // against Results::tag_keys; only the tags the row has
    // With --hash: speech, input and output SHA-256 in hex; empty where absent.
    std::array<std::string, FILE_ROLES> sha256;
};

struct Results {
    bool ok = false;
    std::string error;  // "FILE:LINE: problem", or the file's problem
    std::string name;
    std::vector<std::string> tag_keys;
    std::vector<ResultRow> rows;
    // The file ends with the batch's end line and its counts are those of
    // the rows. Without one it may be cut short, or come from a build that
    // wrote none: it is read all the same, and the reader says so.
    bool ended = false;
};

// JSON lines when the first character that is not white space is '{'.
// Every row must read as the batch writes it: its status, figures, numbers
// and delay sources; an end line, where there is one, must be the last line
// and count the rows. `first_line` numbers the text's first line in the
// errors; with `batch_members_only`, a JSON line may hold only the batch's
// own members (as a merge requires).
Results parse_results(const std::string& text, const std::string& name, int first_line = 1,
                      bool batch_members_only = false);
Results read_results(const std::string& name);

// The header of a batch's CSV: the key table's batch columns, then (with
// conversion) each file's format, rate, conversion and clipping, (with
// --hash) each file's SHA-256, and one column per tag key.
[[nodiscard]] std::string csv_header(const std::vector<std::string>& tag_keys,
                                     bool with_conversion = false, bool with_hash = false);

// The warning for results without an end line; empty for those with one.
std::string unended_warning(const Results& results);

// The batch's own columns a reader checks beyond the figures and the
// status, in the order it checks them.
inline constexpr Key READ_CHECKED_COLUMNS[] = {Key::asl_db,       Key::pause_frames,
                                               Key::input_delay,  Key::output_delay,
                                               Key::input_delay_source, Key::output_delay_source};
inline constexpr std::size_t READ_CHECKED_COUNT = std::size(READ_CHECKED_COLUMNS);

// One row of a batch as a reader of the batch's output takes it, made by
// the batch from the values it writes, before the reader's checks: the
// names, the error and the tags as read, each figure's text as written
// (figures and line still unset; tags against the manifest's keys), the
// status and the texts of READ_CHECKED_COLUMNS.
struct WrittenRow {
    ResultRow row;
    std::string status;
    std::array<std::string, READ_CHECKED_COUNT> checked;
    std::size_t line_ends = 1;  // in the row's text
};

// The text of `key`'s field as the reader of JSON lines takes it from
// json_value(value): "" for null ("nan" for a figure); a number (null when
// not finite) in its shortest form as read back, where "-0" reads as the
// whole number 0; a text with each byte that is not UTF-8 made U+FFFD.
[[nodiscard]] std::string json_field_text(Key key, const Value& value);

// A batch's results kept as values while it runs, for its page, its
// requirements and its plots: what reading its output (CSV with its header,
// or JSON lines; no shard line, no end line) back gives, row for row, and
// the same problem where a row would not read back.
struct KeptResults {
    Results results;  // rows and name; ok is set by finish_kept_results
    bool json = false;
    std::string problem;
    std::vector<std::string> manifest_keys;
    // Each manifest key's column in the output as read: the CSV's tag
    // columns, or (JSON) the first-seen order over the rows; NO_COLUMN for none.
    std::vector<std::size_t> column;
    int next_line = 1;
};
inline constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);
[[nodiscard]] KeptResults start_kept_results(const std::string& name,
                                             const std::vector<std::string>& tag_keys, bool json);
// The rows after the first that would not read back are not kept.
void keep_row(KeptResults* kept, WrittenRow row);
// The results, or the problem of the first row that would not read back.
// No rows at all are no problem, in JSON lines as in CSV.
[[nodiscard]] Results finish_kept_results(KeptResults kept);

}  // namespace nsm::analyze
