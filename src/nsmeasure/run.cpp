#include "nsmeasure/nsmeasure.h"

#include <new>
#include <stdexcept>

namespace nsm {
namespace {

FailureKind failure_of(SignalStatus status) {
    switch (status) {
        case SignalStatus::ok:
            return FailureKind::none;
        case SignalStatus::open_failed:
            return FailureKind::open_failed;
        case SignalStatus::no_size:
            return FailureKind::no_size;
        case SignalStatus::too_short:
            return FailureKind::too_short;
        case SignalStatus::alloc_failed:
            return FailureKind::alloc_failed;
        case SignalStatus::read_failed:
            return FailureKind::read_failed;
        case SignalStatus::bad_wav_format:
            return FailureKind::bad_wav_format;
    }
    return FailureKind::read_failed;
}

double held_to(double value, double limit) { return value > limit ? limit : value; }

}  // namespace

MeasurementOptions within_limits(const MeasurementOptions& options) {
    MeasurementOptions o = options;
    o.comfort_noise_max_db = held_to(o.comfort_noise_max_db, COMFORT_NOISE_LIMIT_DB);
    o.pause_threshold_db = held_to(o.pause_threshold_db, PAUSE_THRESHOLD_LIMIT_DB);
    return o;
}

std::string failure_line(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::none:
            return "";
        case FailureKind::open_failed:
        case FailureKind::no_size:
            return "ERROR: Fail to open file, " + failure.file_name + "!\n";
        case FailureKind::too_short:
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
                   const std::string& output_name, const MeasurementOptions& given,
                   const MemoryRecordings* memory, SpeechLevels speech_levels) {
    RunOutcome outcome;
    Measurement& m = outcome.measurement;
    m.options = within_limits(given);
    const MeasurementOptions& options = m.options;
    const std::string* names[FILE_ROLES] = {&speech_name, &input_name, &output_name};
    for (int r = 0; r < FILE_ROLES; ++r) m.files[static_cast<std::size_t>(r)].name = *names[r];
    FrameCountState count;

    // One file at a time, in the fixed order speech, input, output.
    const auto read = [&](FileRole role, int32_t delay, LevelMeter* meter, FrameLevels* levels) {
        const auto index = static_cast<std::size_t>(role);
        FileReport& file = m.files[index];
        SignalSource source;
        SignalSource* given_source = nullptr;
        if (memory != nullptr) {
            source = memory_signal_source(memory->data[index], memory->size[index]);
            given_source = &source;
        }
        const bool was_set = count.set;
        const int64_t frames_before = count.frame_count;
        const int64_t smallest_before = count.smallest_byte_length;
        const SignalStatus status = read_frame_levels(file.name, delay, meter, &m.asl_db, &count,
                                                      levels, given_source, &file.facts);
        if (file.facts.size >= 0 && file.facts.byte_length >= 0) {
            file.frames = frame_count_of(file.facts.byte_length);
        }
        if (was_set && count.smallest_byte_length != smallest_before) {
            m.frame_count_set_by = role;
            file.frames_cut = frames_before - count.frame_count;
        }
        m.frame_count = count.frame_count;
        if (status == SignalStatus::ok) return true;
        outcome.failure =
            Failure{failure_of(status), role, file.name, file.facts.error_number};
        return false;
    };

    LevelMeter meter{};
    if (!read(FileRole::speech, 0, &meter, &m.speech_levels)) return outcome;
    m.speech_frames = count.frame_count;
    if (m.speech_frames > 0) m.activity_factor = meter.activity_factor;

    m.thresholds = class_thresholds(m.asl_db, options.pause_threshold_db);
    if (!classify_frames(m.speech_levels.data(), m.speech_frames, m.asl_db,
                         options.pause_threshold_db, &m.categories)) {
        outcome.failure = Failure{FailureKind::alloc_failed, std::nullopt, "", 0};
        return outcome;
    }

    if (speech_levels == SpeechLevels::release) FrameLevels().swap(m.speech_levels);

    if (!read(FileRole::input, options.input_delay, nullptr, &m.input_levels)) return outcome;
    if (!read(FileRole::output, options.output_delay, nullptr, &m.output_levels)) return outcome;

    const int64_t n = m.frame_count;
    const FrameCategory* categories = m.categories.data();
    const double* input = m.input_levels.data();
    const double* output = m.output_levels.data();
    m.category_counts = count_categories(categories, n);
    m.high = compute_band_stats(categories, input, output, n, CAT_SPEECH_HIGH);
    m.mid = compute_band_stats(categories, input, output, n, CAT_SPEECH_MID);
    m.low = compute_band_stats(categories, input, output, n, CAT_SPEECH_LOW);

    outcome.stage = RunStage::noise_checked;
    if (!compute_noise_stats(categories, input, output, n, options.comfort_noise_max_db,
                             &m.noise)) {
        outcome.failure = Failure{FailureKind::not_enough_noise_frames, std::nullopt, "", 0};
        return outcome;
    }
    m.snr = compute_band_snrs(m.high, m.mid, m.low, m.noise);
    m.figures = figures_of(compute_result_measures(m.high, m.mid, m.low, m.snr, m.noise));
    outcome.stage = RunStage::measured;
    return outcome;
}

}  // namespace

RunOutcome run_measurement(const std::string& speech_name, const std::string& input_name,
                           const std::string& output_name, const MeasurementOptions& given,
                           const MemoryRecordings* memory, SpeechLevels speech_levels) {
    // The readers and the classification report their own allocation
    // failures; this catches the rest (names, records), at any limit.
    try {
        return measure(speech_name, input_name, output_name, given, memory, speech_levels);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    RunOutcome outcome;
    outcome.failure.kind = FailureKind::alloc_failed;
    return outcome;
}

}  // namespace nsm
