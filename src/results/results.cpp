#include "results/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "results/merge.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr const char* STATUS_OK = "ok";
constexpr const char* STATUS_ERROR = "error";

struct Record {
    int line = 0;
    std::vector<std::string> fields;
};

// RFC 4180 records; quoted fields may hold commas, quotes and line ends.
bool split_csv(const std::string& text, std::vector<Record>* records, int* bad_line) {
    std::size_t i = 0;
    int line = 1;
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
                    if (i >= text.size()) {
                        *bad_line = r.line;
                        return false;
                    }
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == '\n') ++line;
                    field += text[i++];
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    *bad_line = line;
                    return false;
                }
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    field += text[i++];
                }
            }
            r.fields.push_back(field);
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == '\r') ++i;
            if (i < text.size() && text[i] == '\n') ++i;
            ++line;
            end_of_record = true;
        }
        records->push_back(std::move(r));
    }
    return true;
}

bool read_number(const std::string& text, double* value) {
    if (text == "nan") {
        *value = NOT_A_NUMBER;
        return true;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end && !text.empty();
}

Results failed(Results& r, const std::string& problem) {
    r.ok = false;
    r.error = problem;
    r.rows.clear();
    return std::move(r);
}

// Checks the status and figures of a row, read into `row`.
std::string check_row(ResultRow* row, const std::string& status) {
    if (status != STATUS_OK && status != STATUS_ERROR) {
        return "status '" + status + "' is neither ok nor error";
    }
    row->ok = status == STATUS_OK;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        if (!row->ok) {
            row->figures[f] = NOT_A_NUMBER;
            row->figure_text[f].clear();
        } else if (!read_number(row->figure_text[f], &row->figures[f])) {
            return figure_key(f) + " '" + row->figure_text[f] +
                   "' is not a number";
        } else {
            // As ns_measure prints it, whatever form the file holds it in.
            row->figure_text[f] = printed_figure(row->figures[f]);
        }
    }
    if (row->speech.empty() || row->input.empty()) return "the speech or input name is empty";
    return "";
}

Results parse_csv_results(const std::string& text, Results r) {
    std::vector<Record> records;
    int bad_line = 0;
    if (!split_csv(text, &records, &bad_line)) {
        return failed(r, r.name + ":" + std::to_string(bad_line) +
                                        ": a quoted field does not end properly");
    }
    if (records.empty()) return failed(r, r.name + ": the file is empty");
    const std::vector<std::string>& header = records[0].fields;
    const auto column = [&](Key key) -> int {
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
    bool complete = speech >= 0 && input >= 0 && output >= 0 && status >= 0 && error >= 0;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        figure_columns[f] = column(FIGURES[f].key);
        complete = complete && figure_columns[f] >= 0;
    }
    if (!complete) {
        return failed(r, r.name +
                                        ":1: not a batch's results: the header lacks speech, "
                                        "input, output, the four figures, status or error");
    }
    // The tag columns follow the batch's own columns: every column after the
    // error that is neither one of those nor a file's conversion column.
    std::vector<std::size_t> tag_columns;
    std::array<int, FILE_ROLES> hash_columns = {-1, -1, -1};
    for (std::size_t c = static_cast<std::size_t>(error) + 1; c < header.size(); ++c) {
        bool own = is_conversion_column(header[c]);
        if (is_hash_column(header[c])) {
            for (int role = 0; role < FILE_ROLES; ++role) {
                if (header[c] == role_key_name(static_cast<FileRole>(role), Key::sha256)) {
                    hash_columns[role] = static_cast<int>(c);
                }
            }
            continue;
        }
        for (const Key key : BATCH_CSV_COLUMNS) own = own || header[c] == key_name(key);
        if (own) continue;
        tag_columns.push_back(c);
        r.tag_keys.push_back(header[c]);
    }
    for (std::size_t k = 1; k < records.size(); ++k) {
        const Record& rec = records[k];
        if (rec.fields.size() == 1 && rec.fields[0].empty()) continue;  // blank line
        const std::string where = r.name + ":" + std::to_string(rec.line) + ": ";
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
        for (const std::size_t c : tag_columns) row.tags.push_back(rec.fields[c]);
        for (int role = 0; role < FILE_ROLES; ++role) {
            if (hash_columns[role] >= 0) row.sha256[role] = rec.fields[hash_columns[role]];
        }
        if (const std::string problem = check_row(&row, rec.fields[status]); !problem.empty()) {
            return failed(r, where + problem);
        }
        r.rows.push_back(std::move(row));
    }
    r.ok = true;
    return r;
}

Results parse_json_results(const std::string& text, Results r) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    std::vector<std::vector<std::pair<std::string, std::string>>> all_tags;
    while (std::getline(lines, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = r.name + ":" + std::to_string(number) + ": ";
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            return failed(r, where + "not a JSON object");
        }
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
            if (at->is_null()) {
                row.figure_text[f] = "nan";
            } else if (at->is_number()) {
                row.figure_text[f] = shortest(at->get<double>());
            } else {
                return failed(r, where + figure_key(f) + " is not a number");
            }
        }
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
            if (!at->is_object()) return failed(r, where + "tags is not an object");
            for (const auto& [key, value] : at->items()) {
                if (!value.is_string()) {
                    return failed(r, where + "the tag " + key + " is not a string");
                }
                tags.emplace_back(key, value.get<std::string>());
                if (std::find(r.tag_keys.begin(), r.tag_keys.end(), key) == r.tag_keys.end()) {
                    r.tag_keys.push_back(key);
                }
            }
        }
        if (const std::string problem = check_row(&row, status); !problem.empty()) {
            return failed(r, where + problem);
        }
        all_tags.push_back(std::move(tags));
        r.rows.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        r.rows[i].tags.assign(r.tag_keys.size(), "");
        for (const auto& [key, value] : all_tags[i]) {
            const auto at = std::find(r.tag_keys.begin(), r.tag_keys.end(), key);
            r.rows[i].tags[static_cast<std::size_t>(at - r.tag_keys.begin())] = value;
        }
    }
    r.ok = true;
    return r;
}

}  // namespace

Results parse_results(const std::string& text, const std::string& name) {
    Results r;
    r.name = name;
    // A spreadsheet may have saved the file with a byte order mark.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    const std::string body = text.starts_with(BOM) ? text.substr(BOM.size()) : text;
    if (is_shard_output(body)) {
        return failed(r, name + ": the output of one shard (--shard K/N), not a batch's "
                                "results: join the shards with ns_analyze --merge first");
    }
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && body[first] == '{') {
        return parse_json_results(body, std::move(r));
    }
    return parse_csv_results(body, std::move(r));
}

Results read_results(const std::string& name) {
    std::error_code error;
    Results r;
    r.name = name;
    if (std::filesystem::is_directory(name, error)) {
        r.error = "cannot read the results " + name + ": it is a directory";
        return r;
    }
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        r.error = "cannot open the results " + name;
        return r;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        r.error = "cannot read the results " + name;
        return r;
    }
    return parse_results(text.str(), name);
}

}  // namespace nsm::analyze
