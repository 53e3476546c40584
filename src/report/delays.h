// ns_analyze and the delay estimator: --find-delays, the delays
// --auto-delays (or a manifest's "auto") measures with, and the warnings
// about given delays that the estimates contradict.
#pragma once

#include <string>
#include <vector>

#include "convert/convert.h"
#include "delay/delay.h"
#include "report/wording.h"
#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/delayed_run.h"

namespace nsm::analyze {

// Which delays are taken from the estimates, and the search range.
struct DelayRequest {
    AutoDelays automatic;
    int32_t max_delay = DEFAULT_MAX_DELAY;
    bool check = true;  // false (--no-delay-check): given delays are not looked at
};

// What the estimator does for a measurement with `given`'s delays: search
// the delays to be estimated, check the given ones (or skip them).
DelayOptions delay_search(const DelayRequest& request, const MeasurementOptions& given);

// --find-delays: the report (text or JSON) for standard output, the error
// line for standard error (empty when none), and the exit status: 0 when
// both delays were found.
struct FindDelaysResult {
    std::string out;
    std::string error;
    int status = 1;
};
// The recordings are read as a measurement with `conversion` reads them:
// converted where allowed, refused with the measurement's words otherwise.
FindDelaysResult find_delays(const std::string& speech, const std::string& input,
                             const std::string& output, int32_t max_delay, bool json,
                             const ConversionOptions& conversion = {});
// The same report of estimates already made (the Python module's, on
// arrays as well as files). `file_error`, when not empty, is the error of
// a file the estimates could not read, instead of the reader's words.
FindDelaysResult find_delays_report(const DelayEstimates& estimates, const std::string& speech,
                                    const std::string& input, const std::string& output,
                                    bool json, const std::string& file_error = "",
                                    const Wording& wording = {});

// Why a delay was not found, in plain words with the figures behind it
// ("no clear correlation peak (confidence 1.12, 1.3 needed)").
std::string delay_failure_words(const DelayEstimate& estimate, int32_t max_delay,
                                const Wording& wording = {});

// Warnings about the delays a measurement used (`used`, of which
// `estimated` are the estimates): a given delay further than one sample
// from a found estimate, a delay that varies over the file, an inverted
// file.
std::vector<std::string> delay_warnings(const DelayEstimates& estimates,
                                        const std::string& input_name,
                                        const std::string& output_name,
                                        const MeasurementOptions& used,
                                        const AutoDelays& estimated,
                                        const Wording& wording = {});

// Why a delay to be estimated was not found, for a run that failed with
// FailureKind::delay_not_found.
std::string delay_not_found_words(const Failure& failure, const DelayEstimates& estimates,
                                  const Wording& wording = {});

// The JSON object of one file's estimate (--find-delays, and the delays of
// the report's JSON).
std::string estimate_json(const std::string& name, const DelayEstimate& estimate,
                          int32_t max_delay, const Wording& wording = {});

// The delays of a measurement for its JSON: the search, and for each file
// the delay used, where it came from and the estimate; null when the
// estimator could not read the files.
std::string delays_json(const DelayEstimates& estimates, const AutoDelays& estimated,
                        const MeasurementOptions& used, const std::string& input_name,
                        const std::string& output_name, const Wording& wording = {});

// "80 samples, estimated (confidence 8.99)" for the report's settings.
std::string estimated_delay_text(const DelayEstimate& estimate);

}  // namespace nsm::analyze
