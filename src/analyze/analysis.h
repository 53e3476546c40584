// One test analysed: the library's measurement of the three recordings,
// the failure in plain words and the warnings. Every number comes from the
// library; this tool only chooses the words.
#pragma once

#include <string>
#include <vector>

#include "nsmeasure/nsmeasure.h"

namespace nsm::analyze {

inline constexpr int64_t BYTES_PER_SECOND = static_cast<int64_t>(SAMPLE_RATE) * BYTES_PER_SAMPLE;
// Lengths that differ by more than this many bytes earn a warning.
inline constexpr int64_t LENGTH_WARNING_BYTES = BYTES_PER_SECOND;

struct Analysis {
    RunOutcome outcome;
    std::string error;  // plain words; empty when the run succeeded
    std::vector<std::string> warnings;
};

// `memory`, when given, stands in for the three files (tests and fuzzing).
[[nodiscard]] Analysis analyze_test(const std::string& speech, const std::string& input,
                                    const std::string& output, const MeasurementOptions& options,
                                    const MemoryRecordings* memory = nullptr);

}  // namespace nsm::analyze
