// One test analysed: the library's measurement of the three recordings,
// the failure in plain words and the warnings. Every number comes from the
// library; this tool only chooses the words.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "report/delays.h"
#include "report/wording.h"
#include "convert/convert.h"
#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/delayed_run.h"
#include "nsmeasure/measure.h"

namespace nsm::analyze {

inline constexpr int64_t BYTES_PER_SECOND = static_cast<int64_t>(SAMPLE_RATE) * BYTES_PER_SAMPLE;
// Lengths that differ by more than this many bytes earn a warning.
inline constexpr int64_t LENGTH_WARNING_BYTES = BYTES_PER_SECOND;

struct Analysis {
    RunOutcome outcome;
    DelayEstimates delays;       // the estimates, used or there to check the given delays
    AutoDelays delays_estimated;  // which delays the measurement took from them
    bool delays_checked = false;  // the estimator ran (analyze_test; not analysis_of)
    std::string error;  // plain words; empty when the run succeeded
    std::vector<std::string> warnings;
    // How each file was read: as it is, or converted.
    std::array<FileConversion, FILE_ROLES> conversions{};
    bool convert = false;     // conversion was allowed
    std::string write_error;  // the converted files could not be written
    Wording wording;          // whose words the error and warnings use
};

// A failed run's failure in plain words, from the failure kinds' table;
// empty when the run succeeded.
[[nodiscard]] std::string plain_failure(const RunOutcome& outcome, const Wording& wording = {});

// The words for a test measured by measure() (nsmeasure/measure.h).
[[nodiscard]] Analysis analysis_of(Measured measured, const ConversionOptions& conversion,
                                   const Wording& wording = {});

// measure() on three files, as ns_analyze and its batch measure a test.
// Files in another format than 16-bit mono 8000 Hz PCM are refused unless
// `conversion` allows converting them. `threads` as for run_measurement: a
// single test takes the machine's, a batch one per test. `workspace`, when
// given, keeps the estimator's plans for the thread's next test.
[[nodiscard]] Analysis analyze_test(const std::string& speech, const std::string& input,
                                    const std::string& output, const MeasurementOptions& options,
                                    const ConversionOptions& conversion = {}, int threads = 1,
                                    const DelayRequest& delays = {},
                                    DelayWorkspace* workspace = nullptr);
// The same on bytes in memory in place of the three files, read as they are
// (tests and fuzzing).
[[nodiscard]] Analysis analyze_memory(const std::string& speech, const std::string& input,
                                      const std::string& output, const MeasurementOptions& options,
                                      const MemoryRecordings& memory);
// The words for a run already made (the Python module's runs on arrays);
// a run without conversion is a ConvertedOutcome with only `run` set.
[[nodiscard]] Analysis analysis_of(ConvertedOutcome converted,
                                   const ConversionOptions& conversion = {},
                                   const Wording& wording = {});
// The words for a run made by measure_with_estimates (`converted` holds
// what the conversion did, `delays` the run itself): the delays used and
// checked, their warnings, and the estimator's reason where a delay to be
// estimated was not found. analyze_test's, and the Python module's.
[[nodiscard]] Analysis analysis_of(ConvertedOutcome converted, const ConversionOptions& conversion,
                                   DelayedRun delays, const Wording& wording = {});

}  // namespace nsm::analyze
