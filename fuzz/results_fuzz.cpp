// Fuzz target: ns_analyze's readers of batch results, the summary, the
// comparison with its release gate, and the merge of shard outputs, on bytes
// chosen by the fuzzer. Every output must parse: JSON by nlohmann (strict
// UTF-8 included), CSV as a table as wide as its header, and the pages as
// their template with the data as JSON and the title as XML. The figures must add up: every row read
// is counted once, a gate fails on a figure it cannot compute, and what the
// merge joins reads back as a batch's results with the failures it counted.
//
// Input layout:
//   byte 0         bits 0-1: the tolerance (of TOLERANCES); bits 2-3: how
//                  many shard outputs to merge (0 to 3)
//   then           the gate ("snri=0.5,dsn=0.2"), ended by a zero byte
//   then           the pages' title, ended by a zero byte
//   then 2 + N     little-endian size, then the baseline's results
//   then 2 + N     the candidate's results, likewise
//   then 2 + N     each shard output, likewise
// Whatever is missing at the end is taken as empty.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "results/compare.h"
#include "results/html_report.h"
#include "results/merge.h"
#include "results/results.h"
#include "results/summary.h"
#include "fuzz_input.h"
#include "output_checks.h"
#include "report_template.h"  // REPORT_TEMPLATE, the page template

namespace {

using namespace nsm::analyze;
using nsm::fuzz::check_csv_table;

constexpr double TOLERANCES[] = {DEFAULT_TOLERANCE_DB, 0.0, 0.5, 3.0};
constexpr int MAX_SHARDS = 3;
// One thread: the figures are the same on any number, and the fuzzer runs
// many inputs at once itself.
constexpr int THREADS = 1;
// The columns of the summary's and the comparison's CSV tables.
constexpr std::size_t SUMMARY_COLUMNS = 13;
constexpr std::size_t COMPARISON_COLUMNS = 16;
// The marks of the page template that the page's writer fills.
constexpr std::string_view TITLE_MARK = "@NSM_REPORT_TITLE@";
constexpr std::string_view DATA_MARK = "@NSM_REPORT_DATA@";

nlohmann::json parsed_json(const std::string& text) {
    CHECK(!text.empty() && text.back() == '\n');
    CHECK(text.find('\n') == text.size() - 1);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    CHECK(!j.is_discarded() && j.is_object());
    return j;
}

// A page is the template with its two marks filled: the title as XML
// character data, the data as one JSON object that the script element
// holds whole (no '<' in it that could end the element). The rest of the
// page is the template's, byte for byte.
void check_page(const std::string& page, std::size_t rows) {
    const std::string_view page_template = REPORT_TEMPLATE;
    const std::size_t title_mark = page_template.find(TITLE_MARK);
    const std::size_t data_mark = page_template.find(DATA_MARK);
    CHECK(title_mark != std::string_view::npos && data_mark != std::string_view::npos &&
          title_mark < data_mark);
    const std::string_view before_title = page_template.substr(0, title_mark);
    const std::size_t after_title = title_mark + TITLE_MARK.size();
    const std::string_view between = page_template.substr(after_title, data_mark - after_title);
    const std::string_view after_data = page_template.substr(data_mark + DATA_MARK.size());

    const std::string_view p = page;
    CHECK(p.starts_with(before_title) && p.ends_with(after_data));
    const std::size_t title = before_title.size();
    const std::size_t title_end = p.find(between, title);
    CHECK(title_end != std::string_view::npos);
    CHECK(nsm::fuzz::xml_well_formed("<t>" + std::string(p.substr(title, title_end - title)) +
                                     "</t>"));
    const std::size_t data = title_end + between.size();
    CHECK(data + after_data.size() <= p.size());
    const std::string_view json = p.substr(data, p.size() - after_data.size() - data);
    CHECK(json.find('<') == std::string_view::npos);
    const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    CHECK(!j.is_discarded() && j.is_object());
    CHECK(j.contains("rows") && j["rows"].is_array() && j["rows"].size() == rows);
}

// Each figure a number or "nan"; the reader takes no infinity as a figure.
void check_rows(const Results& r) {
    for (const ResultRow& row : r.rows) {
        // Sparse: the keys a row has, each once, in order, none empty.
        for (std::size_t t = 0; t < row.tags.size(); ++t) {
            CHECK(row.tags[t].key < r.tag_keys.size() && !row.tags[t].value.empty());
            CHECK(t == 0 || row.tags[t - 1].key < row.tags[t].key);
        }
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            CHECK(!std::isinf(row.figures[f]));
            if (!row.ok) CHECK(std::isnan(row.figures[f]));
        }
    }
}

void check_summary(const Results& r, const std::string& title) {
    const Summary s = summarize(r, THREADS);
    CHECK(!s.groups.empty());
    std::size_t failed = 0;
    for (const ResultRow& row : r.rows) failed += row.ok ? 0 : 1;
    CHECK(s.groups[0].tests == r.rows.size() && s.groups[0].failed == failed);
    for (const GroupSummary& g : s.groups) {
        for (const FigureSummary& f : g.figures) {
            CHECK(f.values.count + f.not_a_number + g.failed == g.tests);
        }
    }
    CHECK(summary_text(s).starts_with("Summary of "));
    check_csv_table(summary_csv(s), SUMMARY_COLUMNS);
    const nlohmann::json j = parsed_json(summary_json(s));
    CHECK(j.contains("groups") && j["groups"].size() == s.groups.size());
    check_page(summary_page(s, r, {}, title), r.rows.size());
}

void check_comparison(const Results& baseline, const Results& candidate, double tolerance,
                      const std::vector<GateLimit>& gate, const std::string& title) {
    const Comparison c = compare(baseline, candidate, tolerance, THREADS);
    CHECK(c.pairs.size() + c.only_in_baseline.size() == baseline.rows.size());
    CHECK(c.pairs.size() + c.only_in_candidate.size() == candidate.rows.size());
    CHECK(!c.groups.empty() && c.groups[0].group.members.size() == c.pairs.size());
    const std::vector<std::string> reasons = gate_failures(c, gate);
    // A limited figure whose mean difference is not a number fails the gate.
    for (const GateLimit& limit : gate) {
        for (const GroupComparison& g : c.groups) {
            const nsm::stats::Description& d = g.figures[limit.figure].differences;
            if (d.count > 0 && std::isnan(d.mean)) CHECK(!reasons.empty());
        }
    }
    CHECK(comparison_text(c).starts_with("Comparison of "));
    check_csv_table(comparison_csv(c), COMPARISON_COLUMNS);
    const nlohmann::json j = parsed_json(comparison_json(c, !gate.empty(), reasons));
    CHECK(j.contains("groups") && j["groups"].size() == c.groups.size());
    CHECK(j.contains("gate") == !gate.empty());
    if (!gate.empty()) CHECK(j["gate"]["passed"] == reasons.empty());
    check_page(comparison_page(c, title),
               c.pairs.size() + c.only_in_baseline.size() + c.only_in_candidate.size());
}

// What the merge joins is a batch's results, failures counted from its rows.
void check_merge(const std::vector<ShardOutput>& shards) {
    const Merged merged = merge_shards(shards);
    CHECK(merged.ok == merged.error.empty());
    if (!merged.ok) return;
    const Results r = parse_results(merged.text, "merged");
    if (!r.ok) std::fprintf(stderr, "merged text refused: %s\n", r.error.c_str());
    CHECK(r.ok);
    CHECK(r.ended);  // the merged output ends as a whole batch does
    check_rows(r);
    std::size_t failed = 0;
    for (const ResultRow& row : r.rows) failed += row.ok ? 0 : 1;
    CHECK(merged.failed == failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    nsm::fuzz::FuzzInput in{data, size};
    const uint8_t choices = in.byte();
    const double tolerance = TOLERANCES[choices & 3];
    const int shard_count = (choices >> 2) & 3;
    const std::string gate_text = in.text();
    const std::string title = in.text();
    std::vector<GateLimit> gate;
    std::string gate_error;
    if (!gate_text.empty() && !parse_gate(gate_text, &gate, &gate_error)) {
        CHECK(!gate_error.empty());
        gate.clear();
    }
    const std::string baseline_text = in.bytes(in.size16());
    const std::string candidate_text = in.bytes(in.size16());
    std::vector<ShardOutput> shards;
    for (int k = 0; k < shard_count && k < MAX_SHARDS; ++k) {
        shards.push_back({"shard" + std::to_string(k + 1), in.bytes(in.size16())});
    }

    const Results baseline = parse_results(baseline_text, "baseline.csv");
    CHECK(baseline.ok == baseline.error.empty());
    const Results candidate = parse_results(candidate_text, "candidate.csv");
    CHECK(candidate.ok == candidate.error.empty());
    if (baseline.ok) {
        check_rows(baseline);
        check_summary(baseline, title);
    }
    if (candidate.ok) check_rows(candidate);
    if (baseline.ok && candidate.ok) {
        check_comparison(baseline, candidate, tolerance, gate, title);
    }
    if (!shards.empty()) check_merge(shards);
    return 0;
}
