/*
 * Turns a table of test results into statistics for all tests and for each tag value, and writes
 * them as a text table, CSV or JSON. summarize splits the rows with groups_of, collects one set of
 * values per group and figure, has the sets described in a single call and puts the answers back
 * by position. The three writers only read the finished Summary, so their order does not matter.
 * The text rounds for people, while CSV and JSON keep numbers that read back exactly. The group of
 * all tests stands first, and summary_text relies on that.
 */
#include "analyze/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int PEOPLE_DECIMALS = 6;
constexpr int COUNT_WIDTH = 9;
// Columns have no separator of their own; the gap is what the padding leaves. With six decimals
// 1234.567890 takes 11 of the 12 places, so one blank remains.
constexpr int NUMBER_WIDTH = 12;
constexpr int LABEL_WIDTH = 7;

// Text at or over the width is returned whole, so a long cell shifts its line rather than losing
// digits. The width counts bytes and must not be negative, as the cast would make it huge.
std::string pad_left(const std::string& text, int width) {
    const auto w = static_cast<std::size_t>(width);
    return text.size() >= w ? text : std::string(w - text.size(), ' ') + text;
}

std::string pad_right(const std::string& text, int width) {
    const auto w = static_cast<std::size_t>(width);
    return text.size() >= w ? text : text + std::string(w - text.size(), ' ');
}

}  // namespace

std::string people_number(double value) {
    // A NaN is caught here because printf may write it with a sign, as "-nan".
    if (std::isnan(value)) return "nan";
    return fixed(value, PEOPLE_DECIMALS);
}

std::string seed_text() {
    char text[32];
    // The seed is padded to 16 digits, so the text is always 18 characters and fits the buffer
    // with its NUL.
    std::snprintf(text, sizeof text, "0x%016" PRIx64, stats::BOOTSTRAP_SEED);
    return text;
}

// The resamples, ranks and seed follow the constants in stats; the "95 %" is literal text.
std::string interval_method_text() {
    return "95 % confidence interval of the mean: percentile bootstrap, " +
           std::to_string(stats::BOOTSTRAP_RESAMPLES) + " resamples (ranks " +
           std::to_string(stats::BOOTSTRAP_LOW_RANK) + " and " +
           std::to_string(stats::BOOTSTRAP_HIGH_RANK) + " of the sorted means), splitmix64 seed " +
           seed_text();
}

// Group 0 holds every row; after it come the groups of the first key, then of the next, each key's
// values in order of first appearance. For one key snr with the values 5, 0, 5 the result is all
// {0,1,2}, snr=5 {0,2}, snr=0 {1}. A row is in one group per key it has a value for. Every row of
// tags needs an entry for every key, empty where the test lacks the tag.
std::vector<Group> groups_of(const std::vector<std::vector<std::string>>& tags,
                             const std::vector<std::string>& keys) {
    std::vector<Group> groups(1);
    for (std::size_t i = 0; i < tags.size(); ++i) groups[0].members.push_back(i);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // A new map for each key keeps equal values of different keys apart.
        std::unordered_map<std::string, std::size_t> group_of_value;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const std::string& value = tags[i][k];
            if (value.empty()) continue;
            // groups.size() is taken before the push_back below, so it is the index the new group
            // is about to get. For a known value try_emplace changes nothing and returns the
            // stored index.
            const auto [at, added] = group_of_value.try_emplace(value, groups.size());
            if (added) groups.push_back(Group{keys[k], value, {}});
            groups[at->second].members.push_back(i);
        }
    }
    return groups;
}

std::string group_name(const Group& group) {
    return group.key.empty() ? "all tests" : group.key + "=" + group.value;
}

// In each group and figure the values collected, the NaNs and the failed tests add up to the
// group's tests.
Summary summarize(const Results& results, int threads) {
    Summary s;
    s.source = results.name;
    std::vector<std::vector<std::string>> tags;
    tags.reserve(results.rows.size());
    for (const ResultRow& r : results.rows) tags.push_back(r.tags);
    std::vector<std::vector<double>> sets;
    for (Group& g : groups_of(tags, results.tag_keys)) {
        GroupSummary gs;
        gs.tests = g.members.size();
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            std::vector<double> values;
            for (const std::size_t i : g.members) {
                const ResultRow& r = results.rows[i];
                // A failed test counts under failed alone, whatever its figures hold.
                if (!r.ok) continue;
                if (std::isnan(r.figures[f])) {
                    ++gs.figures[f].not_a_number;
                } else {
                    values.push_back(r.figures[f]);
                }
            }
            // An empty set is pushed too: the lookup by position after describe_all needs exactly
            // FIGURE_COUNT sets per group.
            sets.push_back(std::move(values));
        }
        // This stands outside the loop over figures, or a failed test would be counted once per
        // figure.
        for (const std::size_t i : g.members) gs.failed += results.rows[i].ok ? 0 : 1;
        // The group is moved only now, since the loops above still read its members.
        gs.group = std::move(g);
        s.groups.push_back(std::move(gs));
    }
    const std::vector<stats::Description> described = stats::describe_all(sets, threads);
    for (std::size_t g = 0; g < s.groups.size(); ++g) {
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            // The sets were pushed group by group, figure by figure. Were FIGURE_COUNT 4, figure 1
            // of group 2 would be at 2 * 4 + 1 = 9.
            s.groups[g].figures[f].values = described[g * FIGURE_COUNT + f];
        }
    }
    return s;
}

std::string summary_text(const Summary& s) {
    // Needs at least one group; groups_of makes the group of all tests even when there are no
    // rows.
    const GroupSummary& all = s.groups[0];
    std::string out = "Summary of " + s.source + ": " + std::to_string(all.tests) + " tests, " +
                      std::to_string(all.failed) + " failed\n" + interval_method_text() + "\n";
    for (const GroupSummary& g : s.groups) {
        out += "\n";
        out += group_name(g.group) + ": " + std::to_string(g.tests) + " tests, " +
               std::to_string(g.failed) + " failed\n";
        // The heads use the same widths in the same order as the cells below, so a column changed
        // in one must be changed in the other.
        out += "  " + pad_right("figure", LABEL_WIDTH) + pad_left("measured", COUNT_WIDTH) +
               pad_left("nan", COUNT_WIDTH) + pad_left("mean", NUMBER_WIDTH) +
               pad_left("median", NUMBER_WIDTH) + pad_left("sd", NUMBER_WIDTH) +
               pad_left("95 % low", NUMBER_WIDTH) + pad_left("95 % high", NUMBER_WIDTH) + "\n";
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureSummary& fs = g.figures[f];
            const stats::Description& d = fs.values;
            out += "  " + pad_right(FIGURES[f].label, LABEL_WIDTH) +
                   pad_left(std::to_string(d.count), COUNT_WIDTH) +
                   pad_left(std::to_string(fs.not_a_number), COUNT_WIDTH) +
                   pad_left(people_number(d.mean), NUMBER_WIDTH) +
                   pad_left(people_number(d.median), NUMBER_WIDTH) +
                   pad_left(people_number(d.standard_deviation), NUMBER_WIDTH) +
                   pad_left(people_number(d.interval.low), NUMBER_WIDTH) +
                   pad_left(people_number(d.interval.high), NUMBER_WIDTH) + "\n";
        }
    }
    return out;
}

// One line per group and figure, with the counts of tests and failures repeated on each, so that a
// line can be read alone. The group of all tests has an empty tag and value, so its lines start
// with two commas. The fields must keep the order of the header.
std::string summary_csv(const Summary& s) {
    std::string out =
        "tag,value,figure,tests,failed,measured,nan,mean,median,sd,ci_low,ci_high,resamples\n";
    for (const GroupSummary& g : s.groups) {
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureSummary& fs = g.figures[f];
            const stats::Description& d = fs.values;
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

std::string summary_json(const Summary& s) {
    // Only the group of all tests has an empty key and value; null marks it.
    const auto key_or_null = [](const std::string& t) {
        return t.empty() ? std::string("null") : json_string(t);
    };
    std::string out = "{\"results\":" + json_string(s.source) +
                      ",\"confidence\":" + json_number(stats::CONFIDENCE) +
                      ",\"resamples\":" + std::to_string(stats::BOOTSTRAP_RESAMPLES) +
                      ",\"seed\":" + json_string(seed_text()) + ",\"groups\":[";
    for (std::size_t i = 0; i < s.groups.size(); ++i) {
        const GroupSummary& g = s.groups[i];
        if (i > 0) out += ',';
        out += "{\"tag\":" + key_or_null(g.group.key) + ",\"value\":" +
               key_or_null(g.group.value) + ",\"tests\":" + std::to_string(g.tests) +
               ",\"failed\":" + std::to_string(g.failed) + ",\"figures\":{";
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureSummary& fs = g.figures[f];
            const stats::Description& d = fs.values;
            if (f > 0) out += ',';
            out += json_string(figure_key(f)) + ":{\"measured\":" + std::to_string(d.count) +
                   ",\"nan\":" + std::to_string(fs.not_a_number) +
                   ",\"mean\":" + json_number(d.mean) + ",\"median\":" + json_number(d.median) +
                   ",\"sd\":" + json_number(d.standard_deviation) +
                   ",\"ci_low\":" + json_number(d.interval.low) +
                   ",\"ci_high\":" + json_number(d.interval.high) + "}";
        }
        out += "}}";
    }
    return out + "]}\n";
}

}  // namespace nsm::analyze
