/*
 * Reads a batch's results, as CSV or as JSON lines, into rows of checked figures, and builds the
 * same kind of rows from values in memory while a batch runs. parse_results strips a byte order
 * mark, turns away a shard's output and picks the format by the first character that is not white
 * space. Both parsers and keep_row fill a row with raw texts and pass it through check_row and
 * check_field, so one set of rules judges a value whichever way it came. The first problem ends a
 * parse: failed() drops the rows gathered so far and leaves one message. For kept results, call
 * start_kept_results, then keep_row for the rows in output order, then finish_kept_results.
 */
#include "results/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report/conversion.h"
#include "report/text_format.h"
#include "results/merge.h"
#include "results/text_file.h"

namespace nsm::analyze {
namespace {

// Marks a figure without a number. NaN is unequal even to itself, so test for it with std::isnan
// and not with ==.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr const char* STATUS_OK = "ok";
constexpr const char* STATUS_ERROR = "error";
constexpr const char* NOT_A_NUMBER_TEXT = "nan";
constexpr const char* DELAY_GIVEN = "given";
constexpr const char* DELAY_ESTIMATED = "estimated";

struct Record {
    // Where the record starts. Quoted line ends let a record span several lines, so this is not
    // the record's index.
    int line = 0;
    std::vector<std::string> fields;
};

// RFC 4180 records; quoted fields may hold commas, quotes and line ends.
bool split_csv(const std::string& text, int first_line, std::vector<Record>* records,
               int* bad_line) {
    // The outer loop takes a record per pass, the inner one a field. A comma at the very end of
    // the text goes round the inner loop once more, so "a," gives two fields, the second empty.
    std::size_t i = 0;
    int line = first_line;
    while (i < text.size()) {
        Record r;
        r.line = line;
        std::string field;
        bool end_of_record = false;
        while (!end_of_record) {
            field.clear();
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (true) {
                    // The text ran out inside quotes. The record's first line is reported, since
                    // the open quote has swallowed all the lines after it.
                    if (i >= text.size()) {
                        *bad_line = r.line;
                        return false;
                    }
                    if (text[i] == '"') {
                        // A doubled quote stands for one quote and does not close the field:
                        // "a""b" reads as a"b.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Line ends inside quotes count too, or every later record would be reported
                    // too early in the file.
                    if (text[i] == '\n') ++line;
                    field += text[i++];
                }
                // Only a comma, a line end or the end of the text may follow a closing quote;
                // "ab"c fails here.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    *bad_line = line;
                    return false;
                }
            } else {
                // A quote that is not the field's first character has no special meaning: ab"c is
                // kept as it stands.
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    field += text[i++];
                }
            }
            r.fields.push_back(field);
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            // CR LF, a lone LF and a lone CR each end a record. An empty line still yields a
            // record, with one empty field, which parse_csv_results skips.
            if (i < text.size() && text[i] == '\r') ++i;
            if (i < text.size() && text[i] == '\n') ++i;
            ++line;
            end_of_record = true;
        }
        records->push_back(std::move(r));
    }
    return true;
}

// from_chars ignores the locale and skips no white space, and ptr must reach the end, so the whole
// text has to be the number: "1.5" passes, while "1.5x", " 1.5" and "+1.5" do not.
bool read_double(const std::string& text, double* value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// A figure as the batch writes it: a finite number within the limit, or
// "nan" for one without a number. from_chars alone would also take "inf",
// "NaN", "infinity" and 1e308.
bool read_figure(const std::string& text, double* value) {
    if (text == NOT_A_NUMBER_TEXT) {
        *value = NOT_A_NUMBER;
        return true;
    }
    // read_double comes first because the tests after it look at the value it stores. The limit
    // itself is allowed: 1000 and -1000 pass, 1000.5 does not.
    return read_double(text, value) && std::isfinite(*value) && std::fabs(*value) <= FIGURE_LIMIT_DB;
}

// A minus sign is fine, so -3 passes. 2.0 and 1e3 stop short of their end, and a number beyond
// long long sets ec; all three are refused.
bool whole_number(const std::string& text) {
    long long v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Picks the message by what is wrong: 1e308 is a number and is told the limit, while abc is simply
// not a number.
std::string not_a_figure(int figure, const std::string& text) {
    double v = 0.0;
    if (read_double(text, &v) || text == "inf" || text == "-inf") {
        return figure_key(figure) + " '" + text + "' is not a figure the batch writes (a finite number within " +
               shortest(FIGURE_LIMIT_DB) + " dB of 0, or nan)";
    }
    return figure_key(figure) + " '" + text + "' is not a number";
}

// The other columns of the batch's own, as it writes them; "" when `text`
// is fine for `key`.
std::string check_field(Key key, const std::string& text) {
    // Built only for a problem: every field of every row is checked.
    const auto what = [&] { return std::string(key_name(key)) + " '" + text + "'"; };
    double v = 0.0;
    switch (key) {
        case Key::asl_db:
            // Looser than the four figures: this may be empty and FIGURE_LIMIT_DB does not apply,
            // though inf is still refused.
            if (text.empty() || text == NOT_A_NUMBER_TEXT || (read_double(text, &v) && std::isfinite(v))) return "";
            return what() + " is not a number";
        case Key::pause_frames:
        case Key::input_delay:
        case Key::output_delay:
            if (text.empty() || whole_number(text)) return "";
            return what() + " is not a whole number";
        case Key::input_delay_source:
        case Key::output_delay_source:
            // Unlike the cases above, an empty text is refused, and so is a null in a JSON line,
            // which member_text turns into an empty text.
            if (text == DELAY_GIVEN || text == DELAY_ESTIMATED) return "";
            return what() + " is neither given nor estimated";
        default:
            return "";
    }
}

// A column after the error that is the batch's own rather than a tag's.
bool own_column(const std::string& name) {
    if (is_conversion_column(name) || is_hash_column(name)) return true;
    for (const Key key : BATCH_CSV_COLUMNS) {
        if (name == key_name(key)) return true;
    }
    return false;
}

// Works on the caller's own object and moves it out, so r must not be used afterwards: return the
// result at once. The name and any tag keys stay in it.
Results failed(Results& r, const std::string& problem) {
    r.ok = false;
    r.error = problem;
    r.rows.clear();
    return std::move(r);
}

// Checks the status and figures of a row, read into `row`. A failed row's
// figures (there are some when only its picture failed) are left out.
std::string check_row(ResultRow* row, const std::string& status) {
    if (status != STATUS_OK && status != STATUS_ERROR) {
        return "status '" + status + "' is neither ok nor error";
    }
    row->ok = status == STATUS_OK;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        // A reference, because the text is replaced below, by its printed form in a good row and
        // by nothing in a failed one.
        std::string& text = row->figure_text[f];
        row->figures[f] = NOT_A_NUMBER;
        // Only a failed row may leave a figure empty. In an ok row the empty text goes on to
        // read_figure, which refuses it.
        if (!row->ok && text.empty()) continue;
        double value = NOT_A_NUMBER;
        // This holds for failed rows too: a figure that is there must be well formed, even though
        // it is then dropped.
        if (!read_figure(text, &value)) return not_a_figure(f, text);
        if (row->ok) {
            row->figures[f] = value;
            // As ns_measure prints it, whatever form the file holds it in.
            text = printed_figure(value);
        } else {
            // The number is still the NaN set above, so text and number agree that the row has no
            // figure.
            text.clear();
        }
    }
    // An empty output name is accepted; only these two are required.
    if (row->speech.empty() || row->input.empty()) return "the speech or input name is empty";
    return "";
}

// The end line where one may be: its counts must be the file's.
std::string check_end(const BatchEnd& end, const Results& r) {
    // Three rows, one of them with status error, need an end line that counts 3 rows and 1 failed.
    std::size_t failed = 0;
    for (const ResultRow& row : r.rows) failed += row.ok ? 0 : 1;
    if (end.rows == r.rows.size() && end.failed == failed) return "";
    return "the end line counts " + counted(end.rows, "row") + " and " + std::to_string(end.failed) +
           " failed, but the file holds " + counted(r.rows.size(), "row") + " and " +
           std::to_string(failed) + " failed (cut or edited by hand?)";
}

// Finds columns by their header names, so the batch's own may stand in any order; tags are looked
// for only after the error column. The caller sets r.name first, since the messages start with it.
Results parse_csv_results(const std::string& text, int first_line, Results r) {
    std::vector<Record> records;
    int bad_line = 0;
    if (!split_csv(text, first_line, &records, &bad_line)) {
        return failed(r, r.name + ":" + std::to_string(bad_line) +
                                        ": a quoted field does not end properly");
    }
    // Only a text without a single character gives no records; a lone line end already makes one.
    if (records.empty()) return failed(r, r.name + ": the file is empty");
    const std::vector<std::string>& header = records[0].fields;
    const auto column = [&](Key key) -> int {
        // Where a name occurs twice in the header, the first column wins.
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] == key_name(key)) {
                return static_cast<int>(c);
            }
        }
        return -1;
    };
    const int speech = column(Key::speech);
    const int input = column(Key::input);
    const int output = column(Key::output);
    const int status = column(Key::status);
    const int error = column(Key::error);
    std::array<int, FIGURE_COUNT> figure_columns{};
    // Each of these indexes is used below without another test, so a single missing column has to
    // end the parse before any row is read.
    bool complete = speech >= 0 && input >= 0 && output >= 0 && status >= 0 && error >= 0;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        figure_columns[f] = column(FIGURES[f].key);
        complete = complete && figure_columns[f] >= 0;
    }
    if (!complete) {
        return failed(r, r.name + ":" + std::to_string(first_line) +
                                        ": not a batch's results: the header lacks speech, "
                                        "input, output, the four figures, status or error");
    }
    // These columns may be missing from a CSV. One that is present is checked in every row.
    std::vector<std::pair<Key, int>> checked;
    for (const Key key : READ_CHECKED_COLUMNS) {
        if (const int c = column(key); c >= 0) checked.emplace_back(key, c);
    }
    // The tag columns follow the batch's own columns: every column after the
    // error that is neither one of those nor a file's conversion column.
    std::vector<std::size_t> tag_columns;
    // -1 stands for a hash column the header lacks; that digest then stays empty in the rows.
    std::array<int, FILE_ROLES> hash_columns = {-1, -1, -1};
    for (std::size_t c = static_cast<std::size_t>(error) + 1; c < header.size(); ++c) {
        if (is_hash_column(header[c])) {
            for (int role = 0; role < FILE_ROLES; ++role) {
                if (header[c] == role_key_name(static_cast<FileRole>(role), Key::sha256)) {
                    hash_columns[role] = static_cast<int>(c);
                }
            }
            continue;
        }
        if (own_column(header[c])) continue;
        // tag_columns and r.tag_keys must grow together: position t in one belongs to position t
        // in the other, and the rows store t as the tag's key.
        tag_columns.push_back(c);
        r.tag_keys.push_back(header[c]);
    }
    std::optional<BatchEnd> end;
    int end_line = 0;
    for (std::size_t k = 1; k < records.size(); ++k) {
        const Record& rec = records[k];
        if (rec.fields.size() == 1 && rec.fields[0].empty()) continue;  // blank line
        const std::string where = r.name + ":" + std::to_string(rec.line) + ": ";
        // Tested before the record is looked at, so a second end line is refused like any other
        // record. Blank lines after the end line were already passed over.
        if (end) return failed(r, r.name + ":" + std::to_string(end_line) + ": the batch's end line is not the last line (two batches in one file?)");
        // A row has a dozen fields and more: a record that begins as the end
        // line does is one, or an end line edited by hand.
        if (rec.fields[0].starts_with(BATCH_END_START)) {
            // The end line has a comma of its own, at which split_csv cut it. Joining the fields
            // with commas restores it: "rows 3" and " failed 1" become "rows 3, failed 1" again.
            std::string line = rec.fields[0];
            for (std::size_t f = 1; f < rec.fields.size(); ++f) line += "," + rec.fields[f];
            end = parse_batch_end(line, false);
            if (!end) {
                return failed(r, where + "not the batch's end line, '" +
                                     std::string(BATCH_END_START) + "rows R, failed F'");
            }
            end_line = rec.line;
            continue;
        }
        // Must come before the fields are picked out: the column indexes come from the header, and
        // a shorter row would be read past its end.
        if (rec.fields.size() != header.size()) {
            return failed(r, where + "the row has " + std::to_string(rec.fields.size()) +
                                            " fields, the header " +
                                            std::to_string(header.size()));
        }
        ResultRow row;
        row.line = rec.line;
        row.speech = rec.fields[speech];
        row.input = rec.fields[input];
        row.output = rec.fields[output];
        row.error = rec.fields[error];
        for (int f = 0; f < FIGURE_COUNT; ++f) row.figure_text[f] = rec.fields[figure_columns[f]];
        for (std::size_t t = 0; t < tag_columns.size(); ++t) {
            // An empty cell means that the row does not have the tag. As t only rises, the row's
            // tags end up sorted by key without a sort.
            if (!rec.fields[tag_columns[t]].empty()) row.tags.push_back({t, rec.fields[tag_columns[t]]});
        }
        for (int role = 0; role < FILE_ROLES; ++role) {
            if (hash_columns[role] >= 0) row.sha256[role] = rec.fields[hash_columns[role]];
        }
        // Has to follow the filling of figure_text, from which check_row makes the numbers and
        // which it rewrites.
        if (const std::string problem = check_row(&row, rec.fields[status]); !problem.empty()) {
            return failed(r, where + problem);
        }
        for (const auto& [key, c] : checked) {
            if (const std::string problem = check_field(key, rec.fields[static_cast<std::size_t>(c)]);
                !problem.empty()) {
                return failed(r, where + problem);
            }
        }
        r.rows.push_back(std::move(row));
    }
    // The counts can be compared only now that all the rows are in.
    if (end) {
        if (const std::string problem = check_end(*end, r); !problem.empty()) {
            return failed(r, r.name + ":" + std::to_string(end_line) + ": " + problem);
        }
        r.ended = true;
    }
    r.ok = true;
    return r;
}

// Whether `name` is a member a batch's JSON line may hold.
bool batch_member(const std::string& name) {
    for (const Key key : BATCH_JSON_FIELDS) {
        if (name == key_name(key)) return true;
    }
    for (const Key key : {Key::speech, Key::input, Key::output}) {
        if (name == std::string(key_name(key)) + "_base64") return true;
    }
    for (const Key key : {Key::conversion, Key::tags, Key::sha256, Key::version, Key::settings}) {
        if (name == key_name(key)) return true;
    }
    return false;
}

// The checked members' values in the CSV's terms: "" for null, the number
// as text; false when the type is wrong.
bool member_text(const nlohmann::ordered_json& j, Key key, std::string* text) {
    const auto at = j.find(key_name(key));
    text->clear();
    if (at == j.end() || at->is_null()) return true;
    if (at->is_string()) {
        *text = at->get<std::string>();
        // The text is copied for any string, but only the two delay sources may be one: a frame
        // count written as "12" has the wrong type.
        return key == Key::input_delay_source || key == Key::output_delay_source;
    }
    // Comes before is_number, which is true for integers as well. dump keeps every digit, where a
    // detour through double could round a large number.
    if (at->is_number_integer()) {
        *text = at->dump();
        return true;
    }
    if (at->is_number()) {
        *text = shortest(at->get<double>());
        // Only this level may have a fraction; a frame count of 2.0 is a wrong type, not the whole
        // number 2.
        return key == Key::asl_db;
    }
    return false;
}

// Reads one object per line. No header announces the tag keys, so each row's tags wait in all_tags
// as pairs and get their indexes after the last line. all_tags and r.rows share an index and must
// be added to together.
Results parse_json_results(const std::string& text, int first_line, bool batch_members_only,
                           Results r) {
    std::istringstream lines(text);
    std::string line;
    // One less than the first line, as the loop counts up before it uses the number.
    int number = first_line - 1;
    std::vector<std::vector<std::pair<std::string, std::string>>> all_tags;
    std::optional<BatchEnd> end;
    int end_line = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Blank lines are skipped but counted. The CR left over from a CR LF line end counts as
        // white space here.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = r.name + ":" + std::to_string(number) + ": ";
        if (end) return failed(r, r.name + ":" + std::to_string(end_line) + ": the batch's end line is not the last line (two batches in one file?)");
        // The last argument turns exceptions off: a syntax error comes back as a discarded value,
        // which the next test reports with its line.
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            return failed(r, where + "not a JSON object");
        }
        // The end line, as written or as a JSON tool may have rewritten it.
        if (const auto at = j.find(key_name(Key::batch_ends)); at != j.end()) {
            const auto count = [&](Key key, std::size_t* value) {
                const auto c = at->find(key_name(key));
                if (c == at->end() || !c->is_number_unsigned()) return false;
                *value = c->get<std::size_t>();
                return true;
            };
            BatchEnd counts;
            // The order matters: count looks for members inside the value, so it may run only once
            // that value is known to be an object. Negative or fractional counts are refused, as
            // they are not unsigned integers.
            if (j.size() != 1 || !at->is_object() || at->size() != 2 ||
                !count(Key::rows, &counts.rows) || !count(Key::failed, &counts.failed)) {
                return failed(r, where + "not the batch's end line, {\"" +
                                     std::string(key_name(Key::batch_ends)) + "\":{\"" +
                                     std::string(key_name(Key::rows)) + "\":R,\"" +
                                     std::string(key_name(Key::failed)) + "\":F}}");
            }
            end = counts;
            end_line = number;
            continue;
        }
        if (batch_members_only) {
            for (const auto& [member, value] : j.items()) {
                if (!batch_member(member)) {
                    return failed(r, where + "the member " + json_string(member) + " is none of a batch's");
                }
            }
        }
        // Absent and null both pass and leave the text empty. For speech, input and status
        // check_row then reports it; output and error may be empty.
        const auto text_member = [&](Key key, std::string* out) {
            const auto at = j.find(key_name(key));
            if (at == j.end() || at->is_null()) return true;
            if (!at->is_string()) return false;
            *out = at->get<std::string>();
            return true;
        };
        ResultRow row;
        row.line = number;
        std::string status;
        if (!text_member(Key::speech, &row.speech) || !text_member(Key::input, &row.input) ||
            !text_member(Key::output, &row.output) || !text_member(Key::status, &status) ||
            !text_member(Key::error, &row.error)) {
            return failed(r, where + "speech, input, output, status and error "
                                                "must be strings");
        }
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const auto at = j.find(key_name(FIGURES[f].key));
            if (at == j.end()) {
                return failed(r, where + "no member " + figure_key(f));
            }
            // The member must be there but may be null. It becomes the text "nan", so that
            // check_row handles it just as it does a CSV field.
            if (at->is_null()) {
                row.figure_text[f] = NOT_A_NUMBER_TEXT;
            } else if (at->is_number()) {
                // Back to text, so that read_figure applies the same limit here: 1e308 is a valid
                // JSON number but still no figure.
                row.figure_text[f] = shortest(at->get<double>());
            } else {
                return failed(r, where + figure_key(f) + " is not a number");
            }
        }
        // Digests are optional at each level: no member, null, a missing role or a value that is
        // not a string leaves the text empty. Only a sha256 of another type than object is an
        // error.
        if (const auto at = j.find(key_name(Key::sha256)); at != j.end() && !at->is_null()) {
            if (!at->is_object()) return failed(r, where + "sha256 is not an object");
            for (int role = 0; role < FILE_ROLES; ++role) {
                const auto digest = at->find(role_name(static_cast<FileRole>(role)));
                if (digest != at->end() && digest->is_string()) {
                    row.sha256[role] = digest->get<std::string>();
                }
            }
        }
        std::vector<std::pair<std::string, std::string>> tags;
        if (const auto at = j.find(key_name(Key::tags)); at != j.end()) {
            // Null is refused here, though sha256 may be null; a row without tags leaves the
            // member out or gives an empty object.
            if (!at->is_object()) return failed(r, where + "tags is not an object");
            for (const auto& [key, value] : at->items()) {
                if (!value.is_string()) {
                    return failed(r, where + "the tag " + key + " is not a string");
                }
                // An empty value counts as no tag, as an empty CSV cell does.
                if (!value.get<std::string>().empty()) tags.emplace_back(key, value.get<std::string>());
            }
        }
        if (const std::string problem = check_row(&row, status); !problem.empty()) {
            return failed(r, where + problem);
        }
        for (const Key key : READ_CHECKED_COLUMNS) {
            // Lines written by hand or by an older build may lack some members.
            if (!j.contains(key_name(key))) continue;
            std::string field;
            if (!member_text(j, key, &field)) {
                return failed(r, where + std::string(key_name(key)) + " has the wrong type");
            }
            if (const std::string problem = check_field(key, field); !problem.empty()) {
                return failed(r, where + problem);
            }
        }
        all_tags.push_back(std::move(tags));
        r.rows.push_back(std::move(row));
    }
    // The keys in first-seen order, each row's tags against them.
    TagIndex index;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        for (auto& [key, value] : all_tags[i]) {
            // A new key gets the next free index, a known one keeps its own. Rows tagged b, a and
            // then a, c give the keys b, a, c with indexes 0, 1 and 2.
            const auto [at, added] = index.try_emplace(key, r.tag_keys.size());
            if (added) r.tag_keys.push_back(key);
            r.rows[i].tags.push_back({at->second, std::move(value)});
        }
        // A row may name its tags in another order than the indexes: after a first row with b, c,
        // a row with c, b yields indexes 1, 0 and needs the sort.
        std::sort(r.rows[i].tags.begin(), r.rows[i].tags.end(),
                  [](const TagCell& a, const TagCell& b) { return a.key < b.key; });
    }
    if (end) {
        if (const std::string problem = check_end(*end, r); !problem.empty()) {
            return failed(r, r.name + ":" + std::to_string(end_line) + ": " + problem);
        }
        r.ended = true;
    }
    r.ok = true;
    return r;
}

}  // namespace

Results parse_results(const std::string& text, const std::string& name, int first_line,
                      bool batch_members_only) {
    Results r;
    r.name = name;
    // A spreadsheet may have saved the file with a byte order mark.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // Left in place, the mark would stick to the first header name, which would then not be found,
    // or hide the '{' that tells JSON lines.
    const std::string body = text.starts_with(BOM) ? text.substr(BOM.size()) : text;
    if (is_shard_output(body)) {
        return failed(r, name + ": the output of one shard (--shard K/N), not a batch's "
                                "results: join the shards with ns_analyze --merge first");
    }
    // A text of nothing but white space has no such character and goes to the CSV parser, which
    // refuses it.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && body[first] == '{') {
        return parse_json_results(body, first_line, batch_members_only, std::move(r));
    }
    return parse_csv_results(body, first_line, std::move(r));
}

// When the file cannot be read, ok keeps its default of false and the file reader's message is
// passed on. JSON members that are not the batch's own are allowed here.
Results read_results(const std::string& name) {
    TextFile file = read_text_file(name, "the results");
    if (!file.ok) {
        Results r;
        r.name = name;
        r.error = file.error;
        return r;
    }
    return parse_results(file.text, name);
}

// Goes by ended alone. finish_kept_results does not set it, so kept results would get this warning
// too.
std::string unended_warning(const Results& r) {
    if (r.ended) return "";
    return r.name + " does not end with the line that ends a batch's results: it may be cut "
           "short, or come from a build that wrote none; read as it is (" +
           counted(r.rows.size(), "row") + ")";
}

std::string csv_header(const std::vector<std::string>& tag_keys, bool with_conversion,
                       bool with_hash) {
    // The nsm:: names the function of the outer namespace, which takes the key table, and not this
    // one.
    std::string header = nsm::csv_header(BATCH_CSV_COLUMNS);
    header.pop_back();  // the line end, after the conversion and tag columns
    if (with_conversion) header += conversion_csv_header();
    // One column per role, or none when with_hash is false. Each brings its comma in front, which
    // needs the line end to be off the header already.
    for (int r = 0; with_hash && r < FILE_ROLES; ++r) {
        header.append(",").append(role_key_name(static_cast<FileRole>(r), Key::sha256));
    }
    return header + csv_tag_columns(tag_keys) + "\n";
}

std::string json_field_text(Key key, const Value& value) {
    bool figure = false;
    for (const FigureNames& f : FIGURES) figure = figure || f.key == key;
    switch (value.type) {
        case Value::Type::integer:
            return std::to_string(value.integer);
        case Value::Type::number:
            // Zero is written "-0" or "0", both whole numbers to the reader: no sign.
            if (std::isfinite(value.number)) return shortest(value.number == 0.0 ? 0.0 : value.number);
            break;
        case Value::Type::text:
            return utf8_text(value.text);
        default:
            break;
    }
    // Reached by null and by numbers that are not finite. check_row takes "nan" for a figure, and
    // check_field takes the empty text for the level, the frame count and the delays, but not for
    // a delay source.
    return figure ? NOT_A_NUMBER_TEXT : "";
}

KeptResults start_kept_results(const std::string& name, const std::vector<std::string>& tag_keys,
                               bool json) {
    KeptResults kept;
    kept.results.name = name;
    kept.json = json;
    kept.manifest_keys = tag_keys;
    // Maps a tag's index in the manifest to its index in results.tag_keys. For JSON all entries
    // start unset, and keep_row fills them in as tags turn up.
    kept.column.assign(tag_keys.size(), NO_COLUMN);
    // The CSV's first line is its header, whose tag columns are known now.
    kept.next_line = json ? 1 : 2;
    for (std::size_t k = 0; !json && k < tag_keys.size(); ++k) {
        // parse_csv_results would not take such a column for a tag, so the key gets none here and
        // its values are dropped. With keys a, x, b, where x is the batch's own, the map is 0,
        // NO_COLUMN, 1.
        if (own_column(tag_keys[k])) continue;
        kept.column[k] = kept.results.tag_keys.size();
        kept.results.tag_keys.push_back(tag_keys[k]);
    }
    return kept;
}

void keep_row(KeptResults* kept, WrittenRow written) {
    // Later rows are ignored once one has failed, so the message stays that of the first bad row,
    // where a parser would have stopped.
    if (!kept->problem.empty()) return;
    ResultRow& row = written.row;
    row.line = kept->next_line;
    kept->next_line += static_cast<int>(written.line_ends);
    RowTags tags;
    for (TagCell& cell : row.tags) {
        if (cell.key >= kept->column.size()) continue;  // no key of the manifest's
        // A reference, so that a column given out below holds for the later rows as well.
        std::size_t& column = kept->column[cell.key];
        // In JSON lines the first row that has a tag settles its column, the next free index. In
        // CSV an unset entry stays unset, and the tag is left out.
        if (column == NO_COLUMN && kept->json) {
            column = kept->results.tag_keys.size();
            kept->results.tag_keys.push_back(kept->manifest_keys[cell.key]);
        }
        if (column != NO_COLUMN) tags.push_back({column, std::move(cell.value)});
    }
    // The new indexes need not rise with the manifest's. If the first row has only key 2, that
    // gets column 0; a second row with keys 0 and 2 then yields 1, 0.
    std::sort(tags.begin(), tags.end(),
              [](const TagCell& a, const TagCell& b) { return a.key < b.key; });
    row.tags = std::move(tags);
    // The same checks in the same order as in both parsers, so that a row with several problems is
    // reported for the same one.
    std::string problem = check_row(&row, written.status);
    // written.checked runs parallel to READ_CHECKED_COLUMNS, so whoever makes the row must fill it
    // in that order.
    for (std::size_t c = 0; c < READ_CHECKED_COUNT && problem.empty(); ++c) {
        problem = check_field(READ_CHECKED_COLUMNS[c], written.checked[c]);
    }
    if (!problem.empty()) {
        kept->problem = kept->results.name + ":" + std::to_string(row.line) + ": " + problem;
        return;
    }
    kept->results.rows.push_back(std::move(row));
}

Results finish_kept_results(KeptResults kept) {
    // failed() also clears the rows kept before the bad one, so the caller gets either all the
    // rows or none.
    if (!kept.problem.empty()) return failed(kept.results, kept.problem);
    kept.results.ok = true;
    return std::move(kept.results);
}

}  // namespace nsm::analyze
