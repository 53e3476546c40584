// Measuring with estimated delays: the estimator (delay/delay.h) and the
// run (nsmeasure/nsmeasure.h) joined.
#pragma once

#include <functional>
#include <string>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"

namespace nsm {

// Which delays are taken from the estimates (delay/delay.h) rather than
// from the options.
struct AutoDelays {
    bool input = false;
    bool output = false;
};

struct DelayedRun {
    DelayEstimates estimates;  // of both files, whether used or only there to check
    AutoDelays estimated;      // which delays in outcome.measurement.options are estimates
    RunOutcome outcome;
};

// Estimates both delays, then measures with the estimates where `automatic`
// asks for them and with the options' delays elsewhere. When an estimate
// asked for was not found, nothing is measured: the run fails with
// delay_not_found naming the file (the input's first), and
// estimates tells why; a file the estimator cannot read fails as the
// measurement fails on it. There is no falling back to a given delay.
[[nodiscard]] DelayedRun run_measurement_with_delays(
    const std::string& speech_name, const std::string& input_name, const std::string& output_name,
    const MeasurementOptions& options, const AutoDelays& automatic,
    const DelayOptions& delay_options, const MemoryRecordings* memory = nullptr,
    SpeechLevels speech_levels = SpeechLevels::keep);

// The same from estimates already made, with `measure` for the run (a
// conversion, say): it is called with the delays to use, and not at all
// when an estimate asked for was not found and the files could be read.
[[nodiscard]] DelayedRun measure_with_estimates(
    const DelayEstimates& estimates, const std::string& speech_name,
    const std::string& input_name, const std::string& output_name,
    const MeasurementOptions& options, const AutoDelays& automatic,
    const std::function<RunOutcome(const MeasurementOptions&)>& measure);

}  // namespace nsm
