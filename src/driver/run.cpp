/*
 * Runs the measurement of three recordings and wraps it as a command-line tool that yields text
 * and an exit status. run_tool parses the arguments and calls run_measurement, which reads speech,
 * input and output in that order. One frame-count state passes through the three reads, so a later
 * file can change the number of frames the statistics cover. The speech must be measured and
 * classified first, because its level and categories steer what follows. Failures travel as
 * values, and allocation exceptions are turned into that form at two outer layers.
 */
#include "driver/run.h"

#include <new>
#include <stdexcept>

namespace nsm {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

FailureKind failure_of(SignalStatus status) {
    switch (status) {
        case SignalStatus::ok:
            return FailureKind::none;
        case SignalStatus::open_failed:
            return FailureKind::open_failed;
        case SignalStatus::alloc_failed:
            return FailureKind::alloc_failed;
        case SignalStatus::read_failed:
            return FailureKind::read_failed;
        case SignalStatus::bad_wav_format:
            return FailureKind::bad_wav_format;
    }
    // Reached only by a value outside the enumerators; it is reported as a read failure, so it can
    // never pass for success.
    return FailureKind::read_failed;
}

}  // namespace

std::string failure_line(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::none:
            return "";
        case FailureKind::open_failed:
            return "ERROR: Fail to open file, " + failure.file_name + "!\n";
        // This line names no file, so an allocation failure may leave file_name empty.
        case FailureKind::alloc_failed:
            return ALLOCATION_FAILURE_LINE;
        case FailureKind::read_failed:
            return "ERROR: Fail to read file, " + failure.file_name + "!\n";
        case FailureKind::not_enough_noise_frames:
            return "ERROR: Not enough noise frames or noise levels are too low!\n";
        case FailureKind::bad_wav_format:
            return "ERROR: " + failure.file_name + " is not a 16-bit mono 8000 Hz PCM WAV file!\n";
    }
    return "";
}

namespace {

RunOutcome measure(const std::string& speech_name, const std::string& input_name,
                   const std::string& output_name, const MeasurementOptions& options,
                   const MemoryRecordings* memory, SpeechLevels speech_levels) {
    RunOutcome outcome;
    Measurement& m = outcome.measurement;
    m.options = options;
    FrameCountState count;

    // One file at a time, in the fixed order speech, input, output.
    const auto read = [&](int index, const std::string& name, int32_t delay, LevelMeter* meter,
                          FrameLevels* levels) {
        SignalSource source;
        SignalSource* given = nullptr;
        if (memory != nullptr) {
            source = memory_signal_source(memory->data[index], memory->size[index]);
            given = &source;
        }
        // The count is noted before the read because the read may change it. The comparison
        // afterwards shows whether this file replaced the smallest length. The first file only
        // sets the count and is excluded by was_set, which leaves frame_count_set_by at its
        // default, speech.
        const int64_t smallest_before = count.smallest_byte_length;
        const bool was_set = count.set;
        const SignalStatus status =
            read_frame_levels(name, delay, meter, &m.asl_db, &count, levels, given,
                              &m.files[index]);
        if (was_set && count.smallest_byte_length != smallest_before) {
            m.frame_count_set_by = static_cast<FileRole>(index);
        }
        m.frame_count = count.frame_count;
        // Written after every read, successful ones too: kind none then keeps ok() true, although
        // the file name is filled in. A later failure replaces it.
        outcome.failure = Failure{failure_of(status), name, m.files[index].error_number};
        return status == SignalStatus::ok;
    };

    LevelMeter meter{};
    // Only the speech gets a meter, and its delay is fixed at 0; the two delay options apply to
    // the other files.
    if (!read(0, speech_name, 0, &meter, &m.speech_levels)) return outcome;
    m.speech_frames = count.frame_count;
    if (m.speech_frames > 0) m.activity_factor = meter.activity_factor;

    m.thresholds = class_thresholds(m.asl_db, options.pause_threshold_db);
    // Categories are made for speech_frames frames. The statistics below use m.frame_count
    // instead, which is settled only once the output has been read.
    if (!classify_frames(m.speech_levels.data(), m.speech_frames, m.asl_db,
                         options.pause_threshold_db, &m.categories)) {
        outcome.failure = Failure{FailureKind::alloc_failed, ""};
        return outcome;
    }

    // The old storage dies with the temporary at the end of this statement, before the other two
    // files need memory. It must stay after classify_frames, which reads these levels.
    if (speech_levels == SpeechLevels::release) FrameLevels().swap(m.speech_levels);

    if (!read(1, input_name, options.input_delay, nullptr, &m.input_levels)) return outcome;
    if (!read(2, output_name, options.output_delay, nullptr, &m.output_levels)) return outcome;

    const int64_t n = m.frame_count;
    const FrameCategory* categories = m.categories.data();
    const double* input = m.input_levels.data();
    const double* output = m.output_levels.data();
    m.high = compute_band_stats(categories, input, output, n, CAT_SPEECH_HIGH);
    m.mid = compute_band_stats(categories, input, output, n, CAT_SPEECH_MID);
    m.low = compute_band_stats(categories, input, output, n, CAT_SPEECH_LOW);

    // A false return leaves the three band statistics filled, while the result and the SNR values
    // keep their zero start.
    if (!compute_noise_stats(categories, input, output, n, options.comfort_noise_max_db,
                             &m.noise)) {
        outcome.failure = Failure{FailureKind::not_enough_noise_frames, ""};
        return outcome;
    }
    m.result = compute_result_measures(m.high, m.mid, m.low, m.noise);
    m.high_snr = compute_band_snr(m.high, m.noise);
    m.mid_snr = compute_band_snr(m.mid, m.noise);
    m.low_snr = compute_band_snr(m.low, m.noise);
    return outcome;
}

}  // namespace

RunOutcome run_measurement(const std::string& speech_name, const std::string& input_name,
                           const std::string& output_name, const MeasurementOptions& options,
                           const MemoryRecordings* memory, SpeechLevels speech_levels) {
    // The readers and the classification report their own allocation
    // failures; this catches the rest (names, records), at any limit.
    try {
        return measure(speech_name, input_name, output_name, options, memory, speech_levels);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // The outcome inside measure was lost as the exception unwound, so the caller gets an
    // otherwise empty measurement and no file name.
    RunOutcome outcome;
    outcome.failure.kind = FailureKind::alloc_failed;
    return outcome;
}

namespace {

ToolResult tool(int argc, const char* const* argv, const MemoryRecordings* memory) {
    // An empty argument vector or a null first entry gives an empty program name; argc is tested
    // first so that argv[0] is read only when it exists.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const CommandLine line = parse_command_line(argc, argv);
    if (line.status != CommandLineStatus::ok) {
        return ToolResult{command_line_failure_text(line, program), EXIT_FAILED};
    }
    const RunOutcome outcome = run_measurement(line.speech_name, line.input_name,
                                               line.output_name, line.options, memory,
                                               SpeechLevels::release);
    if (!outcome.ok()) return ToolResult{failure_line(outcome.failure), EXIT_FAILED};
    return ToolResult{format_report(outcome.measurement.result), EXIT_OK};
}

}  // namespace

// A second layer of catching is needed because parsing the arguments and building the texts also
// allocate, outside run_measurement's own handlers.
ToolResult run_tool(int argc, const char* const* argv, const MemoryRecordings* memory) {
    try {
        return tool(argc, argv, memory);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Building this result may fail as well; ns_measure's main then prints
    // the same line from a fixed text.
    return ToolResult{ALLOCATION_FAILURE_LINE, EXIT_FAILED};
}

}  // namespace nsm
