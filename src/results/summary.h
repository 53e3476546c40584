// Summaries of a batch's results: per figure, over all tests and over the
// tests of each value of each tag, the counts, mean, median, standard
// deviation and a bootstrap confidence interval of the mean. Text, CSV and
// JSON forms.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "results/results.h"
#include "report/text_format.h"
#include "results/statistics.h"

namespace nsm::analyze {

// The tests of one condition: all tests (empty key), or those whose tag
// `key` has `value`.
struct Group {
    std::string key;
    std::string value;
    std::vector<std::size_t> members;
};
// All tests first, then for each key (in order) its values in first-seen order.
std::vector<Group> groups_of(const std::vector<const RowTags*>& tags,
                             const std::vector<std::string>& keys);
// "all tests" or "noise=babble".
std::string group_name(const Group& group);

struct FigureSummary {
    std::size_t not_a_number = 0;  // measured without a number for the figure
    stats::Description values;     // of the numbers (values.count of them)
};

struct GroupSummary {
    Group group;
    std::size_t tests = 0;
    std::size_t failed = 0;
    std::array<FigureSummary, FIGURE_COUNT> figures;
};

struct Summary {
    std::string source;
    std::vector<GroupSummary> groups;  // groups[0]: all tests
};

Summary summarize(const Results& results, int threads);

std::string summary_text(const Summary& summary);
std::string summary_csv(const Summary& summary);
std::string summary_json(const Summary& summary);

// Shared by the summary and the comparison.
std::string interval_method_text();
std::string seed_text();
// Six digits after the point for people; "nan" for a value without one.
std::string people_number(double value);
// JSON members: the interval's method; a group's tag and value (null for
// all tests); a description's mean and median under the given names, the
// standard deviation and the interval.
JsonObject& add_method(JsonObject* object);
JsonObject& add_group(JsonObject* object, const Group& group);
JsonObject& add_description(JsonObject* object, const stats::Description& d, const char* mean,
                            const char* median);
// "[item,item]" of JSON texts.
std::string json_list(const std::vector<std::string>& items);
// describe_all() of sets laid out FIGURE_COUNT to a group, by group.
std::vector<std::array<stats::Description, FIGURE_COUNT>> describe_by_group(
    const std::vector<std::vector<double>>& sets, int threads);

}  // namespace nsm::analyze
