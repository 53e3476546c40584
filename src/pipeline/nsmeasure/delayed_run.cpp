// Measuring with estimated delays: the estimator and the run, one after
// the other, with no fallback between them.
#include "nsmeasure/delayed_run.h"

namespace nsm {

// Works on its own copies: `used` starts as the given options and takes each estimate found, so a
// side not asked for keeps its given delay. The input is settled before the output, and the first
// side left without an estimate ends the run. With an input estimate of 120 and the output not
// asked for, `measure` gets 120 and the given output delay.
DelayedRun measure_with_estimates(const DelayEstimates& estimates, const std::string& speech_name,
                                  const std::string& input_name, const std::string& output_name,
                                  const MeasurementOptions& options, const AutoDelays& automatic,
                                  const std::function<RunOutcome(const MeasurementOptions&)>& measure) {
    DelayedRun run;
    run.estimates = estimates;
    run.estimated = automatic;
    MeasurementOptions used = options;
    // Each row refers into `run.estimates` and `used`, so both must be declared before the table;
    // a write through `delay` changes the options that `measure` gets at the end.
    const struct {
        bool wanted;
        const DelayEstimate& estimate;
        int32_t* delay;
        FileRole role;
        const std::string& name;
    } sides[] = {
        {automatic.input, run.estimates.input, &used.input_delay, FileRole::input, input_name},
        {automatic.output, run.estimates.output, &used.output_delay, FileRole::output, output_name},
    };
    for (const auto& side : sides) {
        if (!side.wanted) continue;
        if (side.estimate.found()) {
            *side.delay = side.estimate.delay;
            continue;
        }
        if (side.estimate.failure == DelayFailure::file_error) {
            // The measurement names the file and the system's reason; should
            // it read the files after all, it still has no delay to use.
            run.outcome = measure(options);
            if (!run.outcome.ok()) return run;
        }
        // Starting afresh drops the result of a measurement that succeeded above, so no figures
        // stand beside the failure. The options still carry an input estimate already taken when
        // it is the output that has none.
        run.outcome = RunOutcome{};
        run.outcome.measurement.options = within_limits(used);
        // Indexed by role number, so the order must stay speech, input, output.
        const std::string* names[FILE_ROLES] = {&speech_name, &input_name, &output_name};
        for (int r = 0; r < FILE_ROLES; ++r) {
            run.outcome.measurement.files[static_cast<std::size_t>(r)].name = *names[r];
        }
        run.outcome.failure = Failure{FailureKind::delay_not_found, side.role, side.name, 0};
        return run;
    }
    run.outcome = measure(used);
    return run;
}

DelayedRun run_measurement_with_delays(const std::string& speech_name,
                                       const std::string& input_name,
                                       const std::string& output_name,
                                       const MeasurementOptions& options,
                                       const AutoDelays& automatic,
                                       const DelayOptions& delay_options,
                                       const MemoryRecordings* memory,
                                       SpeechLevels speech_levels) {
    SignalSource sources[FILE_ROLES];
    if (memory != nullptr) {
        for (int r = 0; r < FILE_ROLES; ++r) {
            sources[r] = memory_signal_source(memory->data[r], memory->size[r]);
        }
    }
    // The search follows `delay_options` alone: `automatic` is not passed on, so the two must
    // agree on which sides need an estimate.
    const DelayEstimates estimates = estimate_delays(speech_name, input_name, output_name,
                                                     delay_options,
                                                     memory != nullptr ? sources : nullptr);
    return measure_with_estimates(
        estimates, speech_name, input_name, output_name, options, automatic,
        [&](const MeasurementOptions& used) {
            return run_measurement(speech_name, input_name, output_name, used, memory,
                                   speech_levels);
        });
}

}  // namespace nsm
