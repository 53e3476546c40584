// Requirement profiles: limits on the figures of a batch's results, each
// stated for the tests of one condition (selected by their tags) and
// judged on a statistic of those tests or on every test alone. The profile
// is the user's JSON file; the verdicts are text, CSV or JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "results/results.h"

namespace nsm::analyze {

enum class Statistic { mean, median, min, max, each, ci_low, ci_high };

// One table: the profile's word for each statistic.
struct StatisticName {
    Statistic statistic;
    const char* name;
};
inline constexpr StatisticName STATISTICS[] = {
    {Statistic::mean, "mean"},     {Statistic::median, "median"},
    {Statistic::min, "min"},       {Statistic::max, "max"},
    {Statistic::each, "each"},     {Statistic::ci_low, "ci_low"},
    {Statistic::ci_high, "ci_high"},
};
[[nodiscard]] const char* statistic_name(Statistic statistic);

// How a `where` entry selects: a text equal to the tag's, a number equal
// to a numeric tag's value, or a comparison with a number.
enum class Relation { text, equal, less, less_or_equal, greater, greater_or_equal };
struct RelationName {
    Relation relation;
    const char* symbol;
};
// Longest symbols first, so that "<=" is not read as "<".
inline constexpr RelationName RELATIONS[] = {
    {Relation::less_or_equal, "<="},
    {Relation::greater_or_equal, ">="},
    {Relation::less, "<"},
    {Relation::greater, ">"},
    {Relation::equal, "="},
};

struct Selector {
    std::string tag;
    Relation relation = Relation::text;
    std::string text;    // Relation::text
    double number = 0.0;  // the others
    std::string shown;    // "snr<=6", "noise=car"
};

struct Requirement {
    int number = 0;  // from 1, in the file's order
    std::vector<Selector> where;
    int figure = 0;  // index into FIGURES
    Statistic statistic = Statistic::mean;
    std::optional<double> at_least;
    std::optional<double> at_most;
};

struct Profile {
    std::string name;
    std::string file;
    std::vector<Requirement> requirements;
};

struct ProfileRead {
    bool ok = false;
    std::string error;  // "requirement N: ..." or the file's problem
    Profile profile;
};
[[nodiscard]] ProfileRead parse_profile(const std::string& text, const std::string& file);
[[nodiscard]] ProfileRead read_profile(const std::string& file);

// True when every non-empty value of the tag `key` in `results` is a
// number (and there is one): such a tag is a numeric condition.
[[nodiscard]] bool numeric_tag(const Results& results, std::size_t key);

// The problem of a profile that `results` cannot be judged by (a `where`
// tag no test has, a comparison on a tag that is not numeric); empty when
// none.
[[nodiscard]] std::string profile_problem(const Profile& profile, const Results& results);

struct Verdict {
    const Requirement* requirement = nullptr;
    std::size_t selected = 0;
    double value = 0.0;         // the statistic; for `each`, the failing tests' count
    bool pass = false;
    std::string reason;         // why it fails when not by its value
    std::vector<std::size_t> failing;  // rows of `each` outside the limits
};

// The requirements judged on the rows `rows` of `results` (all rows when
// empty is not meant: pass every row index).
[[nodiscard]] std::vector<Verdict> judge(const Profile& profile, const Results& results,
                                         const std::vector<std::size_t>& rows);
// True when the rows of `rows` are all selected by the requirement's `where`.
[[nodiscard]] bool selects(const Requirement& requirement, const Results& results,
                           std::size_t row);
[[nodiscard]] std::vector<std::size_t> all_rows(const Results& results);
[[nodiscard]] bool all_pass(const std::vector<Verdict>& verdicts);

// "snr<=6, noise=car" or "all tests".
[[nodiscard]] std::string where_text(const Requirement& requirement);
// "at least 4.000000", "at most 30.000000", "4.000000 to 30.000000".
[[nodiscard]] std::string limit_text(const Requirement& requirement);

// The pass/fail table of conditions: a row per value of the tag `by` (one
// row of all tests when the results lack it), a column per value of the
// numeric tag `over`. Each cell judges every requirement whose `where`
// selects all of the cell's tests, on those tests alone.
enum class CellState { empty, not_judged, pass, fail };
struct GridCell {
    CellState state = CellState::empty;
    std::size_t tests = 0;
    std::vector<Verdict> verdicts;  // of the requirements that apply
};
struct RequirementGrid {
    std::string over, by;
    std::vector<std::string> columns;  // over values, by number
    std::vector<std::string> rows;     // by values, first-seen
    std::vector<std::vector<GridCell>> cells;  // [row][column]
};
[[nodiscard]] RequirementGrid requirement_grid(const Profile& profile, const Results& results,
                                               const std::string& over, const std::string& by);
[[nodiscard]] const char* cell_state_name(CellState state);
// "requirement 2: snri_db mean 5.500000 over 2 tests, at least 4.000000: pass"
[[nodiscard]] std::string verdict_line(const Verdict& verdict);

std::string requirements_text(const Profile& profile, const Results& results,
                              const std::vector<Verdict>& verdicts);
std::string requirements_csv(const Results& results, const std::vector<Verdict>& verdicts);
// A JSON object: the profile's name and file, each verdict, and "pass".
std::string requirements_json(const Profile& profile, const Results& results,
                              const std::vector<Verdict>& verdicts);

}  // namespace nsm::analyze
