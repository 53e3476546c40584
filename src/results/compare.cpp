/*
 * Pairs the rows of two result sets by speech and input, takes candidate minus baseline for each
 * figure and sums up the differences per group. compare() fills one Comparison in a fixed order:
 * merged tag keys, pairs, groups, worst pairs, each step using what earlier ones stored. The
 * Comparison points at both Results instead of copying them, so they must outlive it. The gate
 * check and the text, CSV and JSON writers only read it, and reach the rows through the stored
 * indices.
 */
#include "results/compare.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "report/numbers.h"
#include "report/version.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

// comparison_text matches widths to cells by position, so a new column needs a width in
// COLUMN_WIDTHS, a heading and a value, all at the same place.
constexpr std::size_t COUNT_WIDTH = 9;
constexpr std::size_t NUMBER_WIDTH = 12;
constexpr std::size_t LABEL_WIDTH = 7;
// paired, missing, mean difference, low, high, improved, within, worse
const std::vector<std::size_t> COLUMN_WIDTHS = {COUNT_WIDTH,  COUNT_WIDTH, NUMBER_WIDTH,
                                                NUMBER_WIDTH, NUMBER_WIDTH, COUNT_WIDTH,
                                                COUNT_WIDTH,  COUNT_WIDTH};

// The NUL keeps the two names apart: without it "a" with "bc" and "ab" with "c" would give the
// same key. The output name is left out, so rows pair even when the two sides wrote to different
// outputs.
std::string pair_key(const ResultRow& r) { return r.speech + '\0' + r.input; }

// The keys of `a`, then those of `b` that `a` lacks; `at_a` and `at_b` say
// where each side's keys landed.
std::vector<std::string> merged_keys(const Results& a, const Results& b,
                                     std::vector<std::size_t>* at_a, std::vector<std::size_t>* at_b) {
    // With keys {snr, noise} in `a` and {noise, room} in `b`, the result is {snr, noise, room},
    // `at_a` is {0, 1} and `at_b` is {1, 2}.
    std::vector<std::string> keys = a.tag_keys;
    TagIndex index = tag_index(keys);
    for (std::size_t k = 0; k < keys.size(); ++k) at_a->push_back(k);
    for (const std::string& k : b.tag_keys) {
        // keys.size() is read before the push below, so it is the position a new key is about to
        // take. A key already known keeps its old position.
        const auto [at, added] = index.try_emplace(k, keys.size());
        if (added) keys.push_back(k);
        at_b->push_back(at->second);
    }
    return keys;
}

// Renumbers a row's tags from its own file's key list to the merged one. Each tag's key must be an
// index into `key_at`.
RowTags mapped(const RowTags& tags, const std::vector<std::size_t>& key_at) {
    RowTags out;
    out.reserve(tags.size());
    for (const TagCell& t : tags) out.push_back({key_at[t.key], t.value});
    // Renumbering can upset the order: a file whose keys land at {2, 0} would otherwise give its
    // tags back to front.
    std::sort(out.begin(), out.end(),
              [](const TagCell& a, const TagCell& b) { return a.key < b.key; });
    return out;
}

std::string test_text(const ResultRow& r) { return r.speech + ", " + r.input + ", " + r.output; }

std::string json_test(const ResultRow& r) {
    JsonObject o;
    return o.add_json("line", std::to_string(r.line))
        .add(Key::speech, text_value(r.speech))
        .add(Key::input, text_value(r.input))
        .add(Key::output, text_value(r.output))
        .text();
}

// Looks the keys up in the merged list, so the tags must already be renumbered, as those of a
// TestPair are.
std::string tags_text(const Comparison& c, const TestPair& p) {
    std::string out;
    for (const TagCell& t : p.tags) {
        out += (out.empty() ? "" : " ") + c.tag_keys[t.key] + "=" + t.value;
    }
    return out;
}

}  // namespace

// `baseline` must name the side `row` came from, since the same key number can mean different tags
// in the two files.
RowTags comparison_tags(const Comparison& c, bool baseline, const ResultRow& row) {
    return mapped(row.tags, baseline ? c.baseline_keys : c.candidate_keys);
}

namespace {

// The pair of baseline row `b` and candidate row `c`: the baseline's tags,
// and the candidate's where the baseline has none; per figure the
// difference where both sides have a number.
TestPair make_pair(const Comparison& comparison, std::size_t b, std::size_t c) {
    const ResultRow& rb = comparison.baseline->rows[b];
    const ResultRow& rc = comparison.candidate->rows[c];
    TestPair p;
    p.baseline = b;
    p.candidate = c;
    p.tags = comparison_tags(comparison, true, rb);
    // Gathered aside so that each lookup sees the baseline's tags alone, still in key order. A
    // baseline tag with an empty value counts as absent.
    RowTags extra;
    for (TagCell& t : comparison_tags(comparison, false, rc)) {
        if (tag_value(p.tags, t.key).empty()) extra.push_back(std::move(t));
    }
    for (TagCell& t : extra) p.tags.push_back(std::move(t));
    // The candidate's tags were appended at the end: baseline keys 0 and 2 with an extra 1 stand
    // as 0, 2, 1 until this sort.
    std::sort(p.tags.begin(), p.tags.end(),
              [](const TagCell& x, const TagCell& y) { return x.key < y.key; });
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        // NaN marks a missing difference, and the later steps rely on it. A failed row on either
        // side gives NaN whatever its figures hold, and a NaN figure carries through the
        // subtraction. From 20 to 21.5 dB the difference is 1.5, a gain.
        p.difference[f] = rb.ok && rc.ok ? rc.figures[f] - rb.figures[f] : std::nan("");
    }
    return p;
}

// Paired by name, but measured on other recordings: not the same test.
bool other_recordings(const ResultRow& rb, const ResultRow& rc) {
    // An empty hash means there is nothing to compare, so it never counts as a difference. Output
    // hashes are not looked at, because the outputs are what the two sides are compared on.
    const auto differs = [&](FileRole role) {
        const std::string& b = rb.sha256[static_cast<int>(role)];
        const std::string& d = rc.sha256[static_cast<int>(role)];
        return !b.empty() && !d.empty() && b != d;
    };
    return differs(FileRole::speech) || differs(FileRole::input);
}

// The pairs, and the rows of either side left without one. The k-th
// occurrence of a speech and input in one file pairs with the k-th in the
// other.
void pair_rows(Comparison* c) {
    const Results& baseline = *c->baseline;
    const Results& candidate = *c->candidate;
    // Row numbers are added in file order, which is what makes the k-th entry of a list the k-th
    // occurrence.
    std::unordered_map<std::string, std::vector<std::size_t>> in_candidate;
    for (std::size_t i = 0; i < candidate.rows.size(); ++i) {
        in_candidate[pair_key(candidate.rows[i])].push_back(i);
    }
    std::unordered_map<std::string, std::size_t> used;
    std::vector<char> paired(candidate.rows.size(), 0);
    for (std::size_t b = 0; b < baseline.rows.size(); ++b) {
        const std::string key = pair_key(baseline.rows[b]);
        const auto at = in_candidate.find(key);
        // Counts the candidate rows of this key already taken, starting at 0 for a new key. If the
        // baseline has a key three times and the candidate twice, the third baseline row finds k =
        // 2 and goes to only_in_baseline.
        std::size_t& k = used[key];
        if (at == in_candidate.end() || k >= at->second.size()) {
            c->only_in_baseline.push_back(b);
            continue;
        }
        TestPair p = make_pair(*c, b, at->second[k++]);
        paired[p.candidate] = 1;
        const ResultRow& rb = baseline.rows[b];
        const ResultRow& rc = candidate.rows[p.candidate];
        // pairs.size() is the index this pair gets from the push_back below, so both lists must be
        // filled before it. They hold pair indices, not row indices. A pair measured on other
        // recordings is noted but still counts in the groups.
        if (rb.ok && !rc.ok) c->failed_in_candidate.push_back(c->pairs.size());
        if (other_recordings(rb, rc)) c->different_recordings.push_back(c->pairs.size());
        c->pairs.push_back(std::move(p));
    }
    // A separate pass over the flags lists the leftover candidate rows in file order, including
    // surplus repeats of a key that did pair.
    for (std::size_t i = 0; i < candidate.rows.size(); ++i) {
        if (paired[i] == 0) c->only_in_candidate.push_back(i);
    }
}

// Per group (all pairs, then each tag value) and figure: the pairs missing
// a difference, those improved, within the tolerance and worse, and the
// differences described.
void compare_groups(Comparison* c, int threads) {
    // These point into c->pairs, which must not grow or be reordered while they are in use. The
    // order also matters: a group's members are positions in this list and so serve as pair
    // indices.
    std::vector<const RowTags*> tags;
    tags.reserve(c->pairs.size());
    for (const TestPair& p : c->pairs) tags.push_back(&p.tags);
    // Holds FIGURE_COUNT sets for each group, in group and then figure order. A figure without
    // differences still adds its empty set, or the results read back below by group and figure
    // would shift.
    std::vector<std::vector<double>> sets;
    for (Group& g : groups_of(tags, c->tag_keys)) {
        GroupComparison gc;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            FigureComparison& fc = gc.figures[f];
            std::vector<double> values;
            for (const std::size_t i : g.members) {
                const double d = c->pairs[i].difference[f];
                // Only NaN is missing. An infinite difference stays among the values and counts as
                // improved or worse.
                if (std::isnan(d)) {
                    ++fc.missing;
                    continue;
                }
                values.push_back(d);
                // The bounds themselves count as within: at a tolerance of 0.1, a difference of
                // exactly 0.1 or -0.1 is unchanged. Each pair lands in one of the four counts, so
                // together they add up to the group's members.
                if (d > c->tolerance_db) {
                    ++fc.improved;
                } else if (d < -c->tolerance_db) {
                    ++fc.worse;
                } else {
                    ++fc.within;
                }
            }
            sets.push_back(std::move(values));
        }
        // Moved only now, because the loop above still reads g.members.
        gc.group = std::move(g);
        c->groups.push_back(std::move(gc));
    }
    const auto described = describe_by_group(sets, threads);
    for (std::size_t g = 0; g < c->groups.size(); ++g) {
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            c->groups[g].figures[f].differences = described[g][f];
        }
    }
}

// Per figure, the pairs worse by more than the tolerance, worst first (of
// equals, the first paired), at most WORST_REGRESSIONS.
void find_worst(Comparison* c) {
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        std::vector<std::size_t>& worst = c->worst[f];
        for (std::size_t i = 0; i < c->pairs.size(); ++i) {
            // A NaN difference fails this test, which keeps missing pairs out of the sort below,
            // where NaN would break the ordering. At a tolerance of 0.1, differences of -0.5, 0.3,
            // -0.1 and -2 leave -2 and then -0.5.
            if (c->pairs[i].difference[f] < -c->tolerance_db) worst.push_back(i);
        }
        std::stable_sort(worst.begin(), worst.end(), [&](std::size_t a, std::size_t b) {
            return c->pairs[a].difference[f] < c->pairs[b].difference[f];
        });
        // Cut only after sorting, so that the pairs dropped are the mildest.
        if (worst.size() > WORST_REGRESSIONS) worst.resize(WORST_REGRESSIONS);
    }
}

}  // namespace

Comparison compare(const Results& baseline, const Results& candidate, double tolerance_db,
                   int threads) {
    Comparison c;
    c.baseline = &baseline;
    c.candidate = &candidate;
    c.tolerance_db = tolerance_db;
    // Must come before pair_rows, since make_pair renumbers each row's tags through the two key
    // maps filled here.
    c.tag_keys = merged_keys(baseline, candidate, &c.baseline_keys, &c.candidate_keys);
    pair_rows(&c);
    compare_groups(&c, threads);
    find_worst(&c);
    return c;
}

// Reads a comma-separated list such as "tnlr=0.5,dsn=1" and appends one limit per item. It stops
// at the first bad item, and the limits read before it stay in `limits`, so a caller must not use
// them after false. Empty text or a trailing comma is an error, because the empty item has no
// equals sign. A figure named twice gives two limits, and both are checked.
bool parse_gate(const std::string& text, std::vector<GateLimit>* limits, std::string* error) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        GateLimit limit;
        limit.figure = -1;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            if (name == FIGURES[f].short_name) limit.figure = f;
        }
        // The test for a missing equals sign comes first, so the number is parsed only when there
        // is one. Limits must be finite: a NaN limit would make the comparison in gate_failures
        // false for every mean, and the gate could not fail on it.
        if (equals == std::string::npos || limit.figure < 0 ||
            !strict_double(item.substr(equals + 1), &limit.db) || !std::isfinite(limit.db)) {
            *error = "'" + item + "' is not FIGURE=DB with FIGURE tnlr, nplr, snri or dsn";
            return false;
        }
        limits->push_back(limit);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// An empty result means the gate passes, and without limits the result is empty. Each limit is
// held against every group, so a loss within one tag value fails the gate even when the mean over
// all pairs is fine.
std::vector<std::string> gate_failures(const Comparison& c, const std::vector<GateLimit>& limits) {
    std::vector<std::string> reasons;
    for (const GateLimit& limit : limits) {
        const char* label = FIGURES[limit.figure].label;
        // Group 0 holds all pairs. If it has no difference for the figure, no other group has one
        // either, so one reason stands for them all.
        if (c.groups[0].figures[limit.figure].differences.count == 0) {
            reasons.push_back(std::string(label) +
                              ": no test has the figure in both the baseline and the candidate");
            continue;
        }
        for (const GroupComparison& g : c.groups) {
            const double m = g.figures[limit.figure].differences.mean;
            // A mean that cannot be computed passes no gate.
            if (!std::isfinite(m)) {
                reasons.push_back(std::string(label) + ": the mean difference over " +
                                  group_name(g.group) + " cannot be computed (" +
                                  (g.figures[limit.figure].differences.count == 0
                                       ? std::string("no pair there has the figure on both sides")
                                       : people_number(m)) +
                                  ")");
                continue;
            }
            // A limit of 0.5 passes a mean of exactly -0.5 and fails -0.6. A negative limit asks
            // for a gain: with -0.5, a mean of 0.2 fails.
            if (m < -limit.db) {
                reasons.push_back(std::string(label) + ": mean difference " + people_number(m) +
                                  " dB over " + group_name(g.group) + " is worse than " +
                                  people_number(-limit.db) + " dB");
            }
        }
    }
    // A candidate cut short would pass on the tests it holds.
    if (!limits.empty() && !c.candidate->ended) {
        reasons.push_back("the candidate " + c.candidate->name +
                          " does not end with the batch's end line: it may be cut short");
    }
    // Tests found only in the candidate give no reason here; only lost ones do.
    if (!limits.empty() && !c.only_in_baseline.empty()) {
        const std::size_t n = c.only_in_baseline.size();
        reasons.push_back(counted(n, "test") + " of the baseline " + (n == 1 ? "is" : "are") +
                          " missing from the candidate");
    }
    if (!limits.empty() && !c.failed_in_candidate.empty()) {
        reasons.push_back(counted(c.failed_in_candidate.size(), "test") +
                          " measured in the baseline failed in the candidate");
    }
    return reasons;
}

// The tables come first, then the worst regressions, then the unpaired and failed tests. Sections
// with nothing to list are left out, heading included.
std::string comparison_text(const Comparison& c) {
    std::string out = "Comparison of " + c.candidate->name + " (candidate) against " +
                      c.baseline->name + " (baseline)\n";
    out += "  " + counted(c.pairs.size(), "test") + " paired by speech and input; " +
           std::to_string(c.only_in_baseline.size()) + " only in the baseline, " +
           std::to_string(c.only_in_candidate.size()) + " only in the candidate\n";
    out += "  difference = candidate - baseline in dB, larger is better; within " +
           shortest(c.tolerance_db) + " dB of 0 counts as unchanged\n";
    out += "  " + interval_method_text() + "\n";
    for (const GroupComparison& g : c.groups) {
        out += "\n";
        out += group_name(g.group) + ": " + counted(g.group.members.size(), "pair") + "\n";
        out += table_line("figure", LABEL_WIDTH,
                          {"paired", "missing", "mean diff", "95 % low", "95 % high", "improved",
                           "within", "worse"},
                          COLUMN_WIDTHS);
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureComparison& fc = g.figures[f];
            const stats::Description& d = fc.differences;
            out += table_line(FIGURES[f].label, LABEL_WIDTH,
                              {std::to_string(d.count), std::to_string(fc.missing),
                               people_number(d.mean), people_number(d.interval.low),
                               people_number(d.interval.high), std::to_string(fc.improved),
                               std::to_string(fc.within), std::to_string(fc.worse)},
                              COLUMN_WIDTHS);
        }
    }
    bool any_worse = false;
    for (int f = 0; f < FIGURE_COUNT; ++f) any_worse = any_worse || !c.worst[f].empty();
    if (any_worse) {
        out += "\nWorst regressions (up to " + std::to_string(WORST_REGRESSIONS) +
               " per figure)\n";
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            for (const std::size_t i : c.worst[f]) {
                const TestPair& p = c.pairs[i];
                const ResultRow& rb = c.baseline->rows[p.baseline];
                const ResultRow& rc = c.candidate->rows[p.candidate];
                const std::string tags = tags_text(c, p);
                const std::string what = " dB  " + rb.figure_text[f] + " -> " +
                                         rc.figure_text[f] + "  " + rb.speech + ", " + rb.input +
                                         ", " + rb.output + " -> " + rc.output +
                                         (tags.empty() ? "" : "  (" + tags + ")");
                // The second cell is free text of varying length, so its width of 0 leaves it
                // unpadded.
                out += table_line(FIGURES[f].label, LABEL_WIDTH,
                                  {people_number(p.difference[f]), what}, {NUMBER_WIDTH, 0});
            }
        }
    }
    const auto list = [&](const char* title, const Results& r,
                          const std::vector<std::size_t>& rows) {
        if (rows.empty()) return;
        out += std::string("\n") + title + "\n";
        for (const std::size_t i : rows) {
            out += "  " + r.name + ":" + std::to_string(r.rows[i].line) + ": " +
                   test_text(r.rows[i]) + "\n";
        }
    };
    list("Only in the baseline", *c.baseline, c.only_in_baseline);
    list("Only in the candidate", *c.candidate, c.only_in_candidate);
    if (!c.failed_in_candidate.empty()) {
        out += "\nMeasured in the baseline, failed in the candidate\n";
        // These are pair indices, unlike the row indices `list` takes, so the candidate row is
        // reached through the pair.
        for (const std::size_t i : c.failed_in_candidate) {
            const ResultRow& rc = c.candidate->rows[c.pairs[i].candidate];
            out += "  " + c.candidate->name + ":" + std::to_string(rc.line) + ": " +
                   test_text(rc) + ": " + rc.error + "\n";
        }
    }
    // Escaping the finished text once covers every part added above, and the layout survives
    // because terminal_text keeps line ends.
    return terminal_text(out);  // names, tags and errors are the user's bytes
}

// Writes one row per group and figure. The tolerance and the resample count repeat on each row, so
// a row can be read without the rest. The header and the values below must keep the same order. A
// number that could not be computed appears as "nan", where the JSON has null.
std::string comparison_csv(const Comparison& c) {
    std::string out =
        "tag,value,figure,pairs,paired,missing,mean_difference,median_difference,sd,ci_low,"
        "ci_high,improved,within,worse,tolerance_db,resamples\n";
    for (const GroupComparison& g : c.groups) {
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureComparison& fc = g.figures[f];
            const stats::Description& d = fc.differences;
            out += csv_field(g.group.key) + "," + csv_field(g.group.value) + "," +
                   figure_key(f) + "," + std::to_string(g.group.members.size()) + "," +
                   std::to_string(d.count) + "," + std::to_string(fc.missing) + "," +
                   shortest(d.mean) + "," + shortest(d.median) + "," +
                   shortest(d.standard_deviation) + "," + shortest(d.interval.low) + "," +
                   shortest(d.interval.high) + "," + std::to_string(fc.improved) + "," +
                   std::to_string(fc.within) + "," + std::to_string(fc.worse) + "," +
                   shortest(c.tolerance_db) + "," + std::to_string(stats::BOOTSTRAP_RESAMPLES) +
                   "\n";
        }
    }
    return out;
}

// `gated` says whether a gate was asked for, which an empty `gate_reasons` cannot: it means a pass
// when gated, and without a gate the "gate" member is left out.
std::string comparison_json(const Comparison& c, bool gated,
                            const std::vector<std::string>& gate_reasons) {
    const auto rows = [](const Results& r, const std::vector<std::size_t>& list) {
        std::vector<std::string> items;
        for (const std::size_t i : list) items.push_back(json_test(r.rows[i]));
        return json_list(items);
    };
    JsonObject top;
    top.add_json("baseline", json_string(c.baseline->name))
        .add_json("candidate", json_string(c.candidate->name))
        .add_json("tolerance_db", json_number(c.tolerance_db));
    add_method(&top)
        .add_json("pairs", std::to_string(c.pairs.size()))
        .add_json("only_in_baseline", rows(*c.baseline, c.only_in_baseline))
        .add_json("only_in_candidate", rows(*c.candidate, c.only_in_candidate));
    // Turns pair indices into candidate row indices, which is what `rows` expects.
    std::vector<std::size_t> failed_rows;
    for (const std::size_t i : c.failed_in_candidate) failed_rows.push_back(c.pairs[i].candidate);
    top.add_json("failed_in_candidate", rows(*c.candidate, failed_rows));

    std::vector<std::string> groups;
    for (const GroupComparison& g : c.groups) {
        JsonObject group;
        add_group(&group, g.group).add_json("pairs", std::to_string(g.group.members.size()));
        JsonObject figures;
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            const FigureComparison& fc = g.figures[f];
            JsonObject figure;
            figure.add_json("paired", std::to_string(fc.differences.count))
                .add_json("missing", std::to_string(fc.missing));
            add_description(&figure, fc.differences, "mean_difference", "median_difference")
                .add_json("improved", std::to_string(fc.improved))
                .add_json("within", std::to_string(fc.within))
                .add_json("worse", std::to_string(fc.worse));
            figures.add(FIGURES[f].key, figure);
        }
        groups.push_back(group.add_json("figures", figures.text()).text());
    }
    top.add_json("groups", json_list(groups));

    JsonObject worst;
    // Each figure gets its member even when nothing got worse, as an empty list, so a reader can
    // count on finding it.
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        std::vector<std::string> items;
        for (const std::size_t i : c.worst[f]) {
            const TestPair& p = c.pairs[i];
            const ResultRow& rb = c.baseline->rows[p.baseline];
            const ResultRow& rc = c.candidate->rows[p.candidate];
            JsonObject item;
            item.add(Key::speech, text_value(rb.speech))
                .add(Key::input, text_value(rb.input))
                .add_json("baseline_output", json_string(rb.output))
                .add_json("candidate_output", json_string(rc.output))
                .add_json("baseline", json_number(rb.figures[f]))
                .add_json("candidate", json_number(rc.figures[f]))
                .add_json("difference", json_number(p.difference[f]));
            items.push_back(item.text());
        }
        worst.add_json(key_name(FIGURES[f].key), json_list(items));
    }
    top.add_json("worst_regressions", worst.text());
    if (gated) {
        std::vector<std::string> reasons;
        // The reasons are plain text and may hold file names, so each is made a JSON string before
        // it joins the list.
        for (const std::string& r : gate_reasons) reasons.push_back(json_string(r));
        JsonObject gate;
        gate.add_json("passed", gate_reasons.empty() ? "true" : "false")
            .add_json("reasons", json_list(reasons));
        top.add_json("gate", gate.text());
    }
    return top.text() + "\n";
}

}  // namespace nsm::analyze
