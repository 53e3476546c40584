/*
 * Reads a user's limits on the figures of a batch's tests from a JSON file, judges the results by
 * them, and prints the verdicts as text, CSV or JSON. read_profile guards the file and hands its
 * text to parse_profile, which keeps a requirement once read_requirement has accepted it.
 * profile_problem then compares the requirements with the tags of the results and belongs before
 * judging, which itself reports no missing tag. judge and requirement_grid share judge_one, the
 * first on the rows it is given, the second on the tests of one cell. Verdicts point into the
 * Profile and index the Results' rows, so both must outlive them unchanged.
 */
#include "results/requirements.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "results/summary.h"
#include "results/tags.h"
#include "report/text_format.h"
#include "results/statistics.h"

namespace nsm::analyze {
namespace {

using Json = nlohmann::json;

// 1048576 bytes; a file of exactly this size is still read, as the check refuses larger ones only.
constexpr std::uintmax_t MAX_PROFILE_BYTES = 1 << 20;

// Keys outside these two lists are errors, so that a misspelt "at_most" cannot silently drop a
// limit. A new key must be added here as well as to its reader, or profiles that use it are
// refused.
constexpr const char* PROFILE_KEYS[] = {"name", "requirements"};
constexpr const char* REQUIREMENT_KEYS[] = {"where", "figure", "statistic", "at_least",
                                            "at_most"};

// N is deduced from the array, so the key lists can grow without a count kept beside them.
template <std::size_t N>
bool known(const std::string& key, const char* const (&keys)[N]) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Comparisons in the profile and tag values in the results are read by the same tag_number, so
// both sides agree on what counts as a number.
bool plain_number(std::string_view text, double* value) { return tag_number(text, value); }

std::string requirement_error(int number, const std::string& problem) {
    return "requirement " + std::to_string(number) + ": " + problem;
}

std::string figure_choices() {
    std::string text;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        // Three keys a, b and c give "a, b or c". The first place is tested before the last, so a
        // single key gets no " or " in front.
        text += (f == 0 ? "" : f + 1 == FIGURE_COUNT ? " or " : ", ") + figure_key(f);
    }
    return text;
}

std::string statistic_choices() {
    std::string text;
    for (const StatisticName& s : STATISTICS) text += (text.empty() ? "" : ", ") + std::string(s.name);
    return text;
}

// The selector of `where`'s member `tag`; the problem in `error`.
bool read_selector(const std::string& tag, const Json& value, Selector* s, std::string* error) {
    s->tag = tag;
    // A bare JSON number selects by value: {"snr": 6} takes each test whose tag reads as 6,
    // however it is spelt. The quoted "6" ends up as Relation::text below and is compared letter
    // by letter.
    if (value.is_number()) {
        s->relation = Relation::equal;
        s->number = value.get<double>();
        if (!std::isfinite(s->number)) {
            *error = "the value of " + tag + " is not a finite number";
            return false;
        }
        s->shown = tag + "=" + shortest(s->number);
        return true;
    }
    if (!value.is_string()) {
        *error = "the value of " + tag + " must be a text or a number";
        return false;
    }
    const std::string text = value.get<std::string>();
    // The first symbol that the text starts with decides, which is why the order of RELATIONS
    // matters. "<=6" takes "<=" and leaves "6"; "=>6" takes "=" and leaves ">6", which is no
    // number and is refused. compare() stops at the end of a shorter text, so "<" alone is not
    // taken for "<=".
    for (const RelationName& r : RELATIONS) {
        const std::string_view symbol = r.symbol;
        if (text.compare(0, symbol.size(), symbol) != 0) continue;
        if (!plain_number(std::string_view(text).substr(symbol.size()), &s->number)) {
            *error = "bad comparison \"" + text + "\" for " + tag +
                     " (one of <, <=, >, >=, = followed by a number)";
            return false;
        }
        s->relation = r.relation;
        // `shown` must begin with the tag in each of the three forms: requirements_json cuts the
        // tag's length off its front to get the condition.
        s->shown = tag + text;
        return true;
    }
    // Text that opens like a comparison but is none ("=>6", "<>3") is a mistake, not a value.
    if (!text.empty() && (text[0] == '<' || text[0] == '>' || text[0] == '=')) {
        *error = "bad comparison \"" + text + "\" for " + tag +
                 " (one of <, <=, >, >=, = followed by a number)";
        return false;
    }
    s->relation = Relation::text;
    s->text = text;
    s->shown = tag + "=" + text;
    return true;
}

// A missing key is no error and leaves the limit unset; read_requirement checks afterwards that
// one of the two was given. A key that is present with null is refused, since null is not a
// number.
bool read_limit(const Json& r, const char* key, std::optional<double>* limit,
                std::string* error) {
    if (!r.contains(key)) return true;
    const Json& value = r.at(key);
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        *error = std::string(key) + " must be a finite number";
        return false;
    }
    *limit = value.get<double>();
    return true;
}

// Fills `req` from one entry of the list. On false, `error` holds the first problem without the
// requirement's number, which parse_profile puts in front, and `req` may be half filled.
bool read_requirement(const Json& r, Requirement* req, std::string* error) {
    if (!r.is_object()) {
        *error = "must be an object";
        return false;
    }
    for (const auto& [key, value] : r.items()) {
        if (!known(key, REQUIREMENT_KEYS)) {
            *error = "unknown key \"" + key + "\"";
            return false;
        }
    }
    // Without `where`, or with an empty one, the selector list stays empty and the requirement
    // covers all tests.
    if (r.contains("where")) {
        const Json& where = r.at("where");
        if (!where.is_object()) {
            *error = "where must be an object of tags";
            return false;
        }
        // nlohmann::json keeps an object's keys sorted and one value per key, so the selectors
        // come in the order of their tags' names, not the file's, and a tag has one condition per
        // requirement.
        for (const auto& [tag, value] : where.items()) {
            Selector s;
            if (!read_selector(tag, value, &s, error)) return false;
            req->where.push_back(std::move(s));
        }
    }
    if (!r.contains("figure") || !r.at("figure").is_string()) {
        *error = "no figure (one of " + figure_choices() + ")";
        return false;
    }
    const std::string figure = r.at("figure").get<std::string>();
    // The default 0 is a valid index, so -1 marks a key that the loop did not find.
    req->figure = -1;
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        if (figure_key(f) == figure) req->figure = f;
    }
    if (req->figure < 0) {
        *error = "unknown figure \"" + figure + "\" (one of " + figure_choices() + ")";
        return false;
    }
    if (!r.contains("statistic") || !r.at("statistic").is_string()) {
        *error = "no statistic (one of " + statistic_choices() + ")";
        return false;
    }
    const std::string statistic = r.at("statistic").get<std::string>();
    const auto found = std::find_if(std::begin(STATISTICS), std::end(STATISTICS),
                                    [&](const StatisticName& s) { return statistic == s.name; });
    if (found == std::end(STATISTICS)) {
        *error = "unknown statistic \"" + statistic + "\" (one of " + statistic_choices() + ")";
        return false;
    }
    req->statistic = found->statistic;
    // The || stops at the first bad limit, so its message is not overwritten by the second.
    if (!read_limit(r, "at_least", &req->at_least, error) ||
        !read_limit(r, "at_most", &req->at_most, error)) {
        return false;
    }
    // A requirement without limits would pass on any value, and limit_text reads at_most unchecked
    // when at_least is unset. Later code relies on this check.
    if (!req->at_least && !req->at_most) {
        *error = "no limit (give at_least, at_most or both)";
        return false;
    }
    // Equal limits are allowed and ask for exactly that value: at_least 5 with at_most 5 passes 5
    // alone.
    if (req->at_least && req->at_most && *req->at_least > *req->at_most) {
        *error = "at_least " + shortest(*req->at_least) + " lies above at_most " +
                 shortest(*req->at_most);
        return false;
    }
    return true;
}

// The index is the tag's place in tag_keys and is what tag_value takes as its key.
std::optional<std::size_t> tag_index(const Results& results, const std::string& tag) {
    const auto at = std::find(results.tag_keys.begin(), results.tag_keys.end(), tag);
    if (at == results.tag_keys.end()) return std::nullopt;
    return static_cast<std::size_t>(at - results.tag_keys.begin());
}

// Relation::text compares the tag's letters; the other relations compare its number.
bool matches(const Selector& s, const std::string& value) {
    if (s.relation == Relation::text) return value == s.text;
    double v = 0.0;
    // profile_problem lets a number equality stand on a tag that also holds words. Such a value,
    // say "clean" against snr=6, is just not selected.
    if (!plain_number(value, &v)) return false;
    switch (s.relation) {
        case Relation::equal: return v == s.number;
        case Relation::less: return v < s.number;
        case Relation::less_or_equal: return v <= s.number;
        case Relation::greater: return v > s.number;
        case Relation::greater_or_equal: return v >= s.number;
        case Relation::text: break;
    }
    return false;
}

// Both limits are inclusive, so at_least 4 passes a value of exactly 4, and an unset limit is not
// tested.
bool within(const Requirement& r, double value) {
    // NaN passes neither limit: a figure that cannot be computed fails.
    if (r.at_least && !(value >= *r.at_least)) return false;
    if (r.at_most && !(value <= *r.at_most)) return false;
    return true;
}

// `values` must hold at least one number and no NaN: the smallest of an empty list would be read
// through its end iterator, and NaN makes min and max depend on the order. judge_one returns
// before the call in both cases.
double statistic_of(Statistic s, const std::vector<double>& values) {
    switch (s) {
        case Statistic::mean: return stats::mean(values);
        case Statistic::median: return stats::median(values);
        case Statistic::min: return *std::min_element(values.begin(), values.end());
        case Statistic::max: return *std::max_element(values.begin(), values.end());
        case Statistic::ci_low: return stats::bootstrap_mean_interval(values).low;
        case Statistic::ci_high: return stats::bootstrap_mean_interval(values).high;
        // `each` has no single value and judge_one handles it before coming here. NaN would fail
        // any limit in within().
        case Statistic::each: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::string test_names(const ResultRow& row) {
    return "speech " + row.speech + ", input " + row.input + ", output " + row.output;
}

// Judges one requirement on those of `rows` that it selects. The checks run from the broadest to
// the narrowest: no test at all, tests that failed to measure, `each`, figures without a number,
// and last the statistic. `pass` starts false, so a return that sets a reason is a failure.
Verdict judge_one(const Requirement& r, const Results& results,
                  const std::vector<std::size_t>& rows) {
    Verdict v;
    v.requirement = &r;
    std::vector<std::size_t> chosen;
    for (std::size_t row : rows) {
        if (selects(r, results, row)) chosen.push_back(row);
    }
    v.selected = chosen.size();
    // Replaces the field's default 0.0, which could be taken for a computed figure when the
    // verdict ends with a reason.
    v.value = std::numeric_limits<double>::quiet_NaN();
    // A requirement that selects nothing fails instead of passing for want of a counterexample.
    if (chosen.empty()) {
        v.reason = "selects no test";
        return v;
    }
    std::size_t failed = 0;
    const ResultRow* first_failed = nullptr;
    std::size_t without_number = 0;
    std::vector<double> values;
    for (std::size_t row : chosen) {
        const ResultRow& t = results.rows[row];
        if (!t.ok) {
            // The count is still 0 only at the first failed test, so its row is the one kept for
            // the message.
            if (failed++ == 0) first_failed = &t;
            continue;
        }
        // NaN is counted but also stored, because `each` needs one value per chosen test.
        if (std::isnan(t.figures[r.figure])) ++without_number;
        values.push_back(t.figures[r.figure]);
    }
    // One failed test fails the requirement, even under `each`. Past this return no test was
    // skipped, so values[i] belongs to chosen[i].
    if (failed > 0) {
        v.reason = counted(failed, "test") + " failed to measure (the first: " +
                   test_names(*first_failed) + ": " + first_failed->error + ")";
        return v;
    }
    // Stands before the check for missing numbers, so a NaN figure is listed as a failing test
    // instead of ending the judgement with a reason. With at_most 30 and the figures 28, 31 and
    // NaN, the second and third rows are failing, the value is 2 and the verdict is a fail.
    if (r.statistic == Statistic::each) {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (!within(r, values[i])) v.failing.push_back(chosen[i]);
        }
        v.value = static_cast<double>(v.failing.size());
        v.pass = v.failing.empty();
        return v;
    }
    if (without_number > 0) {
        v.reason = counted(without_number, "test") + " without a number for " +
                   figure_key(r.figure);
        return v;
    }
    // Figures of 5 and 6 under `mean` give 5.5, which passes at_least 4.
    v.value = statistic_of(r.statistic, values);
    v.pass = within(r, v.value);
    return v;
}

std::string optional_number(const std::optional<double>& value) {
    return value ? json_number(*value) : "null";
}

std::string printed(double value) { return printed_figure(value); }

// The reason is checked first, because a verdict that has one carries NaN as its value. For `each`
// the text is a count, such as "2 of 3 tests outside the limit".
std::string value_text(const Verdict& v) {
    const Requirement& r = *v.requirement;
    if (!v.reason.empty()) return "no value";
    if (r.statistic == Statistic::each) {
        return std::to_string(v.failing.size()) + " of " + counted(v.selected, "test") +
               " outside the limit";
    }
    return printed(v.value) + " over " + counted(v.selected, "test");
}

}  // namespace

const char* statistic_name(Statistic statistic) {
    for (const StatisticName& s : STATISTICS) {
        if (s.statistic == statistic) return s.name;
    }
    return "";
}

// Stops at the first problem and sets `ok` only at the very end. On an error the profile may
// already hold the requirements read so far, so it is to be used only when `ok` is true.
ProfileRead parse_profile(const std::string& text, const std::string& file) {
    ProfileRead read;
    read.profile.file = file;
    // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
    const Json top = Json::parse(text, nullptr, false);
    if (top.is_discarded()) {
        read.error = file + ": not a JSON document";
        return read;
    }
    if (!top.is_object()) {
        read.error = file + ": the profile must be a JSON object";
        return read;
    }
    for (const auto& [key, value] : top.items()) {
        if (!known(key, PROFILE_KEYS)) {
            read.error = file + ": unknown key \"" + key + "\"";
            return read;
        }
    }
    if (top.contains("name")) {
        if (!top.at("name").is_string()) {
            read.error = file + ": name must be a text";
            return read;
        }
        read.profile.name = top.at("name").get<std::string>();
    }
    if (!top.contains("requirements") || !top.at("requirements").is_array()) {
        read.error = file + ": no list of requirements";
        return read;
    }
    int number = 0;
    for (const Json& r : top.at("requirements")) {
        Requirement req;
        // Numbers count the places in the list from 1, and messages and printed verdicts name the
        // requirement by them.
        req.number = ++number;
        std::string error;
        if (!read_requirement(r, &req, &error)) {
            read.error = requirement_error(req.number, error);
            return read;
        }
        read.profile.requirements.push_back(std::move(req));
    }
    // An empty list would give no verdicts, and all_pass is true for none, so the results would
    // pass without being judged.
    if (read.profile.requirements.empty()) {
        read.error = file + ": the list of requirements is empty";
        return read;
    }
    read.ok = true;
    return read;
}

ProfileRead read_profile(const std::string& file) {
    ProfileRead read;
    // A profile is a small file of the user's: a device, a pipe without a
    // writer or a huge file is a mistake, never read until memory runs out.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error) {
        read.error = "cannot read the requirements " + file + ": " + plain_reason(error.value());
        return read;
    }
    // Has to come before the open, since opening a pipe for reading waits for a writer. status()
    // follows links, so a link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(status)) {
        read.error = "cannot read the requirements " + file + ": not a regular file";
        return read;
    }
    const auto size = std::filesystem::file_size(file, error);
    // When the size cannot be read, file_size returns the largest possible value; without the test
    // of `error` the file would be reported as too large. The open below then decides.
    if (!error && size > MAX_PROFILE_BYTES) {
        read.error = "cannot read the requirements " + file + ": larger than " +
                     std::to_string(MAX_PROFILE_BYTES) + " bytes";
        return read;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // Copying from an empty file sets the fail bit of `text`, not of `in`, so an empty profile
    // goes on to parse_profile and is refused there as no JSON document.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        read.error = "cannot read the requirements " + file;
        return read;
    }
    return parse_profile(text.str(), file);
}

// The values "0", "" and "6" make a numeric tag; "0" and "clean" do not, and neither does a tag
// whose values are all empty.
bool numeric_tag(const Results& results, std::size_t key) {
    bool any = false;
    for (const ResultRow& row : results.rows) {
        const std::string_view value = tag_value(row.tags, key);
        if (value.empty()) continue;
        double v = 0.0;
        if (!plain_number(value, &v)) return false;
        any = true;
    }
    return any;
}

// Returns the first problem only. Without this check a misspelt tag would show up later as a
// requirement that "selects no test".
std::string profile_problem(const Profile& profile, const Results& results) {
    for (const Requirement& r : profile.requirements) {
        for (const Selector& s : r.where) {
            const std::optional<std::size_t> key = tag_index(results, s.tag);
            if (!key) {
                return requirement_error(r.number, "no test has the tag " + s.tag + " (in " +
                                                       results.name + ")");
            }
            // Only the order comparisons need a numeric tag: "snr<=6" has no meaning for words,
            // while an equality simply leaves them out.
            if (s.relation != Relation::text && s.relation != Relation::equal &&
                !numeric_tag(results, *key)) {
                return requirement_error(r.number, "the tag " + s.tag + " is not numeric in " +
                                                       results.name + ", so " + s.shown +
                                                       " cannot compare it");
            }
        }
    }
    return "";
}

// A test must meet all the selectors of `where`, and a tag that the results lack selects nothing.
bool selects(const Requirement& r, const Results& results, std::size_t row) {
    for (const Selector& s : r.where) {
        const std::optional<std::size_t> key = tag_index(results, s.tag);
        if (!key) return false;
        if (!matches(s, std::string(tag_value(results.rows[row].tags, *key)))) return false;
    }
    return true;
}

std::vector<std::size_t> all_rows(const Results& results) {
    std::vector<std::size_t> rows(results.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    return rows;
}

std::vector<Verdict> judge(const Profile& profile, const Results& results,
                           const std::vector<std::size_t>& rows) {
    std::vector<Verdict> verdicts;
    // The reference matters: judge_one stores the address of `r`, and a copy made for the loop
    // would be gone before the verdicts are read.
    for (const Requirement& r : profile.requirements) {
        verdicts.push_back(judge_one(r, results, rows));
    }
    return verdicts;
}

// True for an empty list, so a caller for whom no verdicts means "not judged" must test for that
// first, as requirement_grid does.
bool all_pass(const std::vector<Verdict>& verdicts) {
    return std::all_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.pass; });
}

std::string where_text(const Requirement& r) {
    if (r.where.empty()) return "all tests";
    std::string text;
    for (const Selector& s : r.where) text += (text.empty() ? "" : ", ") + s.shown;
    return text;
}

std::string limit_text(const Requirement& r) {
    if (r.at_least && r.at_most) return printed(*r.at_least) + " to " + printed(*r.at_most);
    if (r.at_least) return "at least " + printed(*r.at_least);
    // Reached with at_least unset, where at_most must be set; read_requirement guarantees it, and
    // a Requirement built by other code must keep to it.
    return "at most " + printed(*r.at_most);
}

const char* cell_state_name(CellState state) {
    switch (state) {
        case CellState::empty: return "empty";
        case CellState::not_judged: return "not judged";
        case CellState::pass: return "pass";
        case CellState::fail: return "fail";
    }
    return "";
}

// A verdict with a reason reads "requirement 3: snri_db mean no value, at least 4.000000: fail
// (selects no test)".
std::string verdict_line(const Verdict& v) {
    const Requirement& r = *v.requirement;
    return "requirement " + std::to_string(r.number) + ": " + figure_key(r.figure) + " " +
           statistic_name(r.statistic) + " " + value_text(v) + ", " + limit_text(r) + ": " +
           (v.pass ? "pass" : "fail") + (v.reason.empty() ? "" : " (" + v.reason + ")");
}

// Goes over the results twice: the first pass collects the labels of rows and columns, the second
// puts each test into its cell, which needs the columns in their final order.
RequirementGrid requirement_grid(const Profile& profile, const Results& results,
                                 const std::string& over, const std::string& by) {
    RequirementGrid grid;
    grid.over = over;
    grid.by = by;
    const std::optional<std::size_t> over_key = tag_index(results, over);
    const std::optional<std::size_t> by_key = tag_index(results, by);
    // Without the tag `over` there are no columns and the grid stays empty. A missing `by` is no
    // obstacle: all tests then share one row with an empty label.
    if (!over_key) return grid;
    std::vector<std::pair<double, std::string>> columns;
    for (std::size_t i = 0; i < results.rows.size(); ++i) {
        const ResultRow& row = results.rows[i];
        const std::string x = std::string(tag_value(row.tags, *over_key));
        double number = 0.0;
        if (!tag_number(x, &number)) continue;
        const std::string y = by_key ? std::string(tag_value(row.tags, *by_key)) : "";
        // When the tag `by` exists, a test without a value for it belongs to no row and is left
        // out.
        if (by_key && y.empty()) continue;
        if (std::find(grid.rows.begin(), grid.rows.end(), y) == grid.rows.end()) grid.rows.push_back(y);
        // Columns are told apart by their text, not their number, so two spellings of one number
        // get a column each. They stand side by side in first-seen order, as the sort is stable.
        if (std::none_of(columns.begin(), columns.end(),
                         [&](const auto& c) { return c.second == x; })) {
            columns.emplace_back(number, x);
        }
    }
    std::stable_sort(columns.begin(), columns.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& c : columns) grid.columns.push_back(c.second);
    std::vector<std::vector<std::vector<std::size_t>>> tests(
        grid.rows.size(), std::vector<std::vector<std::size_t>>(grid.columns.size()));
    for (std::size_t i = 0; i < results.rows.size(); ++i) {
        const ResultRow& row = results.rows[i];
        const std::string x = std::string(tag_value(row.tags, *over_key));
        const std::string y = by_key ? std::string(tag_value(row.tags, *by_key)) : "";
        const auto column = std::find(grid.columns.begin(), grid.columns.end(), x);
        const auto line = std::find(grid.rows.begin(), grid.rows.end(), y);
        // These are the tests that the first pass left out: their value of `over` is no number, or
        // they lack one for `by`.
        if (column == grid.columns.end() || line == grid.rows.end()) continue;
        tests[line - grid.rows.begin()][column - grid.columns.begin()].push_back(i);
    }
    for (std::size_t r = 0; r < grid.rows.size(); ++r) {
        grid.cells.emplace_back();
        for (std::size_t c = 0; c < grid.columns.size(); ++c) {
            GridCell cell;
            const std::vector<std::size_t>& in = tests[r][c];
            cell.tests = in.size();
            // The guard is needed because all_of is true for no tests, so each requirement would
            // seem to apply to an empty cell.
            if (!in.empty()) {
                cell.state = CellState::not_judged;
                for (const Requirement& req : profile.requirements) {
                    // A requirement on noise=car does not apply to a cell that mixes car with
                    // other noises, since its verdict would speak for a part of the cell only.
                    const bool applies = std::all_of(in.begin(), in.end(), [&](std::size_t t) {
                        return selects(req, results, t);
                    });
                    // The statistic covers this cell's tests alone, so the grid can fail where the
                    // whole passes. Under mean at_least 4, cells with one test each of 3 and 6
                    // pass together at 4.5, but the first fails by itself.
                    if (applies) cell.verdicts.push_back(judge_one(req, results, in));
                }
                if (!cell.verdicts.empty()) {
                    cell.state = all_pass(cell.verdicts) ? CellState::pass : CellState::fail;
                }
            }
            grid.cells.back().push_back(std::move(cell));
        }
    }
    return grid;
}

// `results` must be the ones that the verdicts were judged on, because `failing` holds indexes
// into their rows.
std::string requirements_text(const Profile& profile, const Results& results,
                              const std::vector<Verdict>& verdicts) {
    std::string text = "Requirements" +
                       (profile.name.empty() ? "" : " \"" + profile.name + "\"") + " from " +
                       profile.file + ", judged on " + results.name + "\n";
    std::size_t failed = 0;
    for (const Verdict& v : verdicts) {
        const Requirement& r = *v.requirement;
        if (!v.pass) ++failed;
        text += "  requirement " + std::to_string(r.number) + ": " + where_text(r) + ": " +
                figure_key(r.figure) + " " + statistic_name(r.statistic) + " " +
                value_text(v) + ", " + limit_text(r) + ": " + (v.pass ? "pass" : "fail") +
                (v.reason.empty() ? "" : " (" + v.reason + ")") + "\n";
        // Only `each` fills this list, so other failed requirements print no tests below their
        // line.
        for (std::size_t row : v.failing) {
            const ResultRow& t = results.rows[row];
            text += "    " + test_names(t) + ": " + t.figure_text[r.figure] + "\n";
        }
    }
    text += failed == 0 ? "All " + counted(verdicts.size(), "requirement") + " met\n"
                        : std::to_string(failed) + " of " +
                              counted(verdicts.size(), "requirement") + " not met\n";
    return text;
}

// One line per verdict. The value stays empty when there is a reason, and for `each` it is a whole
// count without decimals.
std::string requirements_csv(const Results& results, const std::vector<Verdict>& verdicts) {
    std::string csv =
        "requirement,where,figure,statistic,tests,value,at_least,at_most,result,reason,failing\n";
    for (const Verdict& v : verdicts) {
        const Requirement& r = *v.requirement;
        std::string failing;
        for (std::size_t row : v.failing) {
            const ResultRow& t = results.rows[row];
            // The failing tests share one field, one per line, so a reader of this CSV must accept
            // line ends inside a field.
            failing += (failing.empty() ? "" : "\n") + test_names(t);
        }
        csv += std::to_string(r.number) + "," + csv_field(where_text(r)) + "," +
               figure_key(r.figure) + "," + statistic_name(r.statistic) + "," +
               std::to_string(v.selected) + "," +
               (v.reason.empty()
                    ? (r.statistic == Statistic::each ? std::to_string(v.failing.size())
                                                      : printed(v.value))
                    : "") +
               "," + (r.at_least ? printed(*r.at_least) : "") + "," +
               (r.at_most ? printed(*r.at_most) : "") + "," + (v.pass ? "pass" : "fail") + "," +
               csv_field(v.reason) + "," + csv_field(failing) + "\n";
    }
    return csv;
}

std::string requirements_json(const Profile& profile, const Results& results,
                              const std::vector<Verdict>& verdicts) {
    JsonObject top;
    top.add_json("profile", json_string(profile.name))
        .add_json("file", json_string(profile.file))
        .add_json("results", json_string(results.name));
    std::vector<std::string> items;
    for (const Verdict& v : verdicts) {
        const Requirement& r = *v.requirement;
        JsonObject where;
        // Drops the tag from `shown`: "snr<=6" becomes the member snr with "<=6", and "noise=car"
        // becomes noise with "=car". The latter is not the profile's own form, as read_selector
        // refuses "=car".
        for (const Selector& s : r.where) {
            where.add_json(s.tag, json_string(s.shown.substr(s.tag.size())));
        }
        std::vector<std::string> failing;
        for (std::size_t row : v.failing) {
            const ResultRow& t = results.rows[row];
            JsonObject test;
            add_name(&test, Key::speech, t.speech);
            add_name(&test, Key::input, t.input);
            add_name(&test, Key::output, t.output);
            test.add_json(figure_key(r.figure), json_number(t.figures[r.figure]));
            failing.push_back(test.text());
        }
        // `value` and `reason` exclude each other: a verdict with a reason prints null as its
        // value, and one without prints null as its reason. For `each` the value is the number of
        // failing tests.
        JsonObject item;
        item.add_json("requirement", std::to_string(r.number))
            .add_json("where", where.text())
            .add_json("figure", json_string(figure_key(r.figure)))
            .add_json("statistic", json_string(statistic_name(r.statistic)))
            .add_json("tests", std::to_string(v.selected))
            .add_json("value", v.reason.empty() ? json_number(v.value) : "null")
            .add_json("at_least", optional_number(r.at_least))
            .add_json("at_most", optional_number(r.at_most))
            .add_json("pass", v.pass ? "true" : "false")
            .add_json("reason", v.reason.empty() ? "null" : json_string(v.reason))
            .add_json("failing", json_list(failing));
        items.push_back(item.text());
    }
    top.add_json("requirements", json_list(items))
        .add_json("pass", all_pass(verdicts) ? "true" : "false");
    return top.text() + "\n";
}

}  // namespace nsm::analyze
