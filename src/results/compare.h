// Two batches' results compared test by test: the tests are paired by their
// speech and input files (the k-th occurrence in one file with the k-th in
// the other), and for each figure the paired differences, candidate less
// baseline (larger is better for every figure), are summarised over all
// pairs and within each tag value. The release gate checks their means.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "results/results.h"
#include "results/summary.h"

namespace nsm::analyze {

// --fail-if-worse FIGURE=DB: the candidate fails when the figure's mean
// paired difference is below -DB.
struct GateLimit {
    int figure = 0;  // index into FIGURES of results/results.h
    double db = 0.0;
};

inline constexpr double DEFAULT_TOLERANCE_DB = 0.1;
inline constexpr std::size_t WORST_REGRESSIONS = 10;

struct TestPair {
    std::size_t baseline = 0;   // row of the baseline
    std::size_t candidate = 0;  // row of the candidate
    // Against Comparison::tag_keys: the baseline's value, else the candidate's.
    RowTags tags;
    std::array<double, FIGURE_COUNT> difference{};  // NaN unless both sides have a number
};

struct FigureComparison {
    std::size_t missing = 0;  // pairs where a side failed or has no number
    std::size_t improved = 0;
    std::size_t within = 0;
    std::size_t worse = 0;
    stats::Description differences;
};

struct GroupComparison {
    Group group;  // members index Comparison::pairs
    std::array<FigureComparison, FIGURE_COUNT> figures;
};

struct Comparison {
    const Results* baseline = nullptr;
    const Results* candidate = nullptr;
    double tolerance_db = DEFAULT_TOLERANCE_DB;
    std::vector<std::string> tag_keys;
    // Where each side's tag keys are in tag_keys: key k of the baseline is
    // tag_keys[baseline_keys[k]].
    std::vector<std::size_t> baseline_keys, candidate_keys;
    std::vector<TestPair> pairs;
    std::vector<std::size_t> only_in_baseline;   // rows of the baseline
    std::vector<std::size_t> only_in_candidate;  // rows of the candidate
    std::vector<std::size_t> failed_in_candidate;  // pairs measured in the baseline only
    // Pairs whose speech or input has another SHA-256 on each side (--hash).
    std::vector<std::size_t> different_recordings;
    std::vector<GroupComparison> groups;           // groups[0]: all pairs
    // Per figure, the pairs that got worse by more than the tolerance, worst first.
    std::array<std::vector<std::size_t>, FIGURE_COUNT> worst;
};

// `baseline` and `candidate` must outlive the comparison.
Comparison compare(const Results& baseline, const Results& candidate, double tolerance_db,
                   int threads);

// A row's tags of one side against the comparison's keys.
RowTags comparison_tags(const Comparison& comparison, bool baseline, const ResultRow& row);

// Parses "snri=0.5,dsn=0.2"; false with the problem in `error`.
bool parse_gate(const std::string& text, std::vector<GateLimit>* limits, std::string* error);

// Why the candidate fails the gate; empty when it passes. It fails when a
// limited figure's mean difference, over all pairs or within a tag value,
// is below -DB or cannot be computed, when such a figure has no pair with
// numbers on both sides, when the candidate lacks the batch's end line, and
// when tests of the baseline are missing from the candidate or failed there.
std::vector<std::string> gate_failures(const Comparison& comparison,
                                       const std::vector<GateLimit>& limits);

std::string comparison_text(const Comparison& comparison);
std::string comparison_csv(const Comparison& comparison);
std::string comparison_json(const Comparison& comparison, bool gated,
                            const std::vector<std::string>& gate_reasons);

}  // namespace nsm::analyze
