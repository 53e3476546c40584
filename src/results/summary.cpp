/*
 * Groups test results by tag value, describes each figure within every group and renders the
 * outcome as a text table, CSV or JSON. summarize() flattens groups and figures into one list of
 * value sets, has them described together on several threads, and puts the answers back by
 * position, so the order of that list ties the two halves together. The renderers read the
 * finished summary and do no statistics of their own. The small JSON and interval helpers give the
 * method and the numbers one form wherever they are used.
 */
#include "results/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "results/tags.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int PEOPLE_DECIMALS = 6;
constexpr std::size_t COUNT_WIDTH = 9;
constexpr std::size_t NUMBER_WIDTH = 12;
constexpr std::size_t LABEL_WIDTH = 7;
// measured, nan, mean, median, sd, low, high
const std::vector<std::size_t> COLUMN_WIDTHS = {COUNT_WIDTH,  COUNT_WIDTH,  NUMBER_WIDTH,
                                                NUMBER_WIDTH, NUMBER_WIDTH, NUMBER_WIDTH,
                                                NUMBER_WIDTH};

}  // namespace

std::string people_number(double value) {
    if (std::isnan(value)) return "nan";
    return fixed(value, PEOPLE_DECIMALS);
}

std::string seed_text() {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, stats::BOOTSTRAP_SEED);
    return text;
}

std::string interval_method_text() {
    return "95 % confidence interval of the mean: percentile bootstrap, " +
           std::to_string(stats::BOOTSTRAP_RESAMPLES) + " resamples (ranks " +
           std::to_string(stats::BOOTSTRAP_LOW_RANK) + " and " +
           std::to_string(stats::BOOTSTRAP_HIGH_RANK) + " of the sorted means), splitmix64 seed " +
           seed_text();
}

std::vector<Group> groups_of(const std::vector<const RowTags*>& tags,
                             const std::vector<std::string>& keys) {
    // The group of all tests has an empty key and value and exists even for no tests, which lets
    // summary_text() read groups[0].
    std::vector<Group> all(1);
    for (std::size_t i = 0; i < tags.size(); ++i) all[0].members.push_back(i);
    // Per key, its values in first-seen order; only the cells rows have are walked.
    std::vector<std::vector<Group>> by_key(keys.size());
    std::vector<std::unordered_map<std::string, std::size_t>> group_of_value(keys.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        for (const TagCell& t : *tags[i]) {
            if (t.value.empty()) continue;
            std::vector<Group>& groups = by_key[t.key];
            // The size before insertion is the index a new group will get. Values babble, car,
            // babble give indices 0, 1, 0, so the third row joins the first group.
            const auto [at, added] = group_of_value[t.key].try_emplace(t.value, groups.size());
            if (added) groups.push_back(Group{keys[t.key], t.value, {}});
            groups[at->second].members.push_back(i);
        }
    }
    for (std::vector<Group>& groups : by_key) {
        // A numeric condition's values in the order of their numbers (6 before 12).
        std::vector<double> numbers;
        bool numeric = true;
        for (std::size_t g = 0; g < groups.size() && numeric; ++g) {
            double v = 0.0;
            // The loop ends at the first value that is no number, leaving `numbers` short; it is
            // read below just when every value parsed.
            numeric = tag_number(groups[g].value, &v);
            numbers.push_back(v);
        }
        std::vector<std::size_t> order(groups.size());
        for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
        if (numeric) {
            // Sorting indices keeps groups and numbers in step: values 12, 6 give the order 1, 0.
            // Stability keeps "5" and "5.0", which are separate groups with equal numbers, in
            // first-seen order.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
        }
        for (const std::size_t g : order) all.push_back(std::move(groups[g]));
    }
    return all;
}

std::string group_name(const Group& group) {
    return group.key.empty() ? "all tests" : group.key + "=" + group.value;
}

Summary summarize(const Results& results, int threads) {
    Summary s;
    s.source = results.name;
    std::vector<const RowTags*> tags;
    tags.reserve(results.rows.size());
    for (const ResultRow& r : results.rows) tags.push_back(&r.tags);
    std::vector<std::vector<double>> sets;
    for (Group& g : groups_of(tags, results.tag_keys)) {
        GroupSummary gs;
        gs.tests = g.members.size();
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            std::vector<double> values;
            for (const std::size_t i : g.members) {
                const ResultRow& r = results.rows[i];
                // A failed row counts in tests and failed but in no figure, so for each figure
                // tests = failed + nan + measured: 10 tests with 1 failed and 2 NaN leave 7
                // values.
                if (!r.ok) continue;
                if (std::isnan(r.figures[f])) {
                    ++gs.figures[f].not_a_number;
                } else {
                    values.push_back(r.figures[f]);
                }
            }
            // An empty set is pushed too. Each group must add exactly FIGURE_COUNT sets in figure
            // order, since describe_by_group() finds group and figure from the position alone.
            sets.push_back(std::move(values));
        }
        for (const std::size_t i : g.members) gs.failed += results.rows[i].ok ? 0 : 1;
        // The move takes the members out of g, so it has to come after both loops over them.
        gs.group = std::move(g);
        s.groups.push_back(std::move(gs));
    }
    const auto described = describe_by_group(sets, threads);
    for (std::size_t g = 0; g < s.groups.size(); ++g) {
        for (int f = 0; f < FIGURE_COUNT; ++f) s.groups[g].figures[f].values = described[g][f];
    }
    return s;
}

std::string summary_text(const Summary& s) {
    const GroupSummary& all = s.groups[0];
    std::string out = "Summary of " + s.source + ": " + counted(all.tests, "test") + ", " +
                      std::to_string(all.failed) + " failed\n" + interval_method_text() + "\n";
    for (const GroupSummary& g : s.groups) {
        out += "\n";
        out += group_name(g.group) + ": " + counted(g.tests, "test") + ", " +
               std::to_string(g.failed) + " failed\n";
        out += table_line("figure", LABEL_WIDTH,
                          {"measured", "nan", "mean", "median", "sd", "95 % low", "95 % high"},
                          COLUMN_WIDTHS);
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureSummary& fs = g.figures[f];
            const stats::Description& d = fs.values;
            out += table_line(FIGURES[f].label, LABEL_WIDTH,
                              {std::to_string(d.count), std::to_string(fs.not_a_number),
                               people_number(d.mean), people_number(d.median),
                               people_number(d.standard_deviation), people_number(d.interval.low),
                               people_number(d.interval.high)},
                              COLUMN_WIDTHS);
        }
    }
    return terminal_text(out);  // the source and the tags are the user's bytes
}

std::string summary_csv(const Summary& s) {
    std::string out =
        "tag,value,figure,tests,failed,measured,nan,mean,median,sd,ci_low,ci_high,resamples\n";
    for (const GroupSummary& g : s.groups) {
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureSummary& fs = g.figures[f];
            const stats::Description& d = fs.values;
            // The figures are written with shortest() rather than the six decimals of the text
            // table. The all-tests rows have empty tag and value fields, and a group's tests and
            // failed repeat on each of its figure rows, so they must not be added up over rows.
            out += csv_field(g.group.key) + "," + csv_field(g.group.value) + "," +
                   figure_key(f) + "," + std::to_string(g.tests) + "," +
                   std::to_string(g.failed) + "," + std::to_string(d.count) + "," +
                   std::to_string(fs.not_a_number) + "," + shortest(d.mean) + "," +
                   shortest(d.median) + "," + shortest(d.standard_deviation) + "," +
                   shortest(d.interval.low) + "," + shortest(d.interval.high) + "," +
                   std::to_string(stats::BOOTSTRAP_RESAMPLES) + "\n";
        }
    }
    return out;
}

JsonObject& add_method(JsonObject* o) {
    return o->add_json("confidence", json_number(stats::CONFIDENCE))
        .add_json("resamples", std::to_string(stats::BOOTSTRAP_RESAMPLES))
        .add_json("seed", json_string(seed_text()));
}

JsonObject& add_group(JsonObject* o, const Group& g) {
    const auto text_or_null = [](const std::string& t) {
        // groups_of() skips empty tag values, so a null value marks the group of all tests.
        return t.empty() ? std::string("null") : json_string(t);
    };
    return o->add_json("tag", text_or_null(g.key)).add_json("value", text_or_null(g.value));
}

JsonObject& add_description(JsonObject* o, const stats::Description& d, const char* mean,
                            const char* median) {
    return o->add_json(mean, json_number(d.mean))
        .add_json(median, json_number(d.median))
        .add_json("sd", json_number(d.standard_deviation))
        .add_json("ci_low", json_number(d.interval.low))
        .add_json("ci_high", json_number(d.interval.high));
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        // Items go in as they are, so each must already be valid JSON text; no items give "[]".
        out += items[i];
    }
    return out + "]";
}

std::vector<std::array<stats::Description, FIGURE_COUNT>> describe_by_group(
    const std::vector<std::vector<double>>& sets, int threads) {
    const std::vector<stats::Description> described = stats::describe_all(sets, threads);
    // The number of sets must be a multiple of FIGURE_COUNT: the division drops a remainder, and
    // the loop below would then write past the last group. Set g * FIGURE_COUNT + f lands in
    // out[g][f].
    std::vector<std::array<stats::Description, FIGURE_COUNT>> out(sets.size() / FIGURE_COUNT);
    for (std::size_t i = 0; i < described.size(); ++i) {
        out[i / FIGURE_COUNT][i % FIGURE_COUNT] = described[i];
    }
    return out;
}

std::string summary_json(const Summary& s) {
    JsonObject top;
    top.add_json("results", json_string(s.source));
    add_method(&top);
    std::vector<std::string> groups;
    for (const GroupSummary& g : s.groups) {
        JsonObject group;
        add_group(&group, g.group)
            .add_json("tests", std::to_string(g.tests))
            .add_json("failed", std::to_string(g.failed));
        JsonObject figures;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            JsonObject figure;
            figure.add_json("measured", std::to_string(g.figures[f].values.count))
                .add_json("nan", std::to_string(g.figures[f].not_a_number));
            add_description(&figure, g.figures[f].values, "mean", "median");
            figures.add(FIGURES[f].key, figure);
        }
        // Text is taken from an object once it is filled: the figures first, then the group that
        // holds them.
        groups.push_back(group.add_json("figures", figures.text()).text());
    }
    return top.add_json("groups", json_list(groups)).text() + "\n";
}

}  // namespace nsm::analyze
