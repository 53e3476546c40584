/*
 * Measures three recordings and keeps, next to the figures, what each file contributed and how far
 * the run got. Recordings in memory are wrapped as sources, so both entry points meet in
 * run_measurement_from. The speech is read, metered and classified before input and output are
 * read, and one FrameCount goes through all three reads, falling but never rising after the first.
 * measure_frames comes last because it needs the final count and all levels.
 */
#include "nsmeasure/nsmeasure.h"

#include "meter/level_meter.h"

#include <new>
#include <stdexcept>

namespace nsm {

FailureKind failure_kind_of(SignalStatus status) {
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
    // Reached only by a value outside the enumerators, which must not look like success.
    return FailureKind::read_failed;
}

namespace {

double held_to(double value, double limit) { return value > limit ? limit : value; }

}  // namespace

// Only upper limits apply: a pause threshold of -20 becomes -25, while -35 stays as it is.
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
        // A file whose size cannot be had prints the same line as one that cannot be opened; only
        // the failure kind tells them apart.
        case FailureKind::no_size:
            return "ERROR: Fail to open file, " + failure.file_name + "!\n";
        // Both kinds print the allocation line, so a file that is too short is recognised by its
        // kind, not by the text.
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

// The run-wide frame count N: set by the speech file, lowered by each
// later file whose byte length is strictly smaller than the smallest so far.
struct FrameCount {
    bool set = false;
    int64_t smallest_byte_length = 0;
    int64_t frames = 0;
};

// Whether this byte length sets or lowers N.
bool takes_frame_count(const FrameCount& count, int64_t byte_length) {
    return !count.set || byte_length < count.smallest_byte_length;
}

// Closes a file source when the read is done, whichever way it ended.
struct SourceCloser {
    SignalSource* source;
    ~SourceCloser() { close_signal_file(source); }
};


// One file of the run: placed, counted against N, its levels read and its
// samples handed to `sink`. Fills the file's report as far as it got.
SignalStatus read_recording(FileRole role, int32_t delay, const SignalSource* given,
                            FrameCount* count, Measurement* m, FrameLevels* levels,
                            const SampleSink& sink) {
    const auto index = static_cast<std::size_t>(role);
    FileReport& file = m->files[index];
    SignalSource source;
    // Declared after the source and therefore destroyed before it, so every return below closes a
    // source that still exists.
    const SourceCloser closer{&source};
    const SignalStatus located = locate_samples(file.name, given, delay, &source, &file.facts);
    // Leaving here keeps the count as it was, so a file that could not be located has no influence
    // on N.
    if (located != SignalStatus::ok) return located;
    const int64_t byte_length = file.facts.byte_length;
    // A negative length leaves the file's own frame number at its initial value, but still takes
    // part in the comparison for N below.
    if (byte_length >= 0) file.frames = frame_count_of(byte_length);
    if (takes_frame_count(*count, byte_length)) {
        const int64_t frames = frame_count_of(byte_length);
        // For lengths of 16000, 16000 and 12000 bytes, the speech sets N, the equal input leaves
        // it alone and the output lowers it. frames_cut is measured against N just before this
        // file, not against the speech, and is 0 when both lengths come to the same number of
        // frames.
        if (count->set) {
            m->frame_count_set_by = role;
            file.frames_cut = count->frames - frames;
        }
        *count = FrameCount{true, byte_length, frames};
    }
    // Stored before allocating and reading, so that the measurement shows the current N even when
    // one of those steps fails.
    m->frame_count = count->frames;
    // Sized by N as it stands now. If the output lowers N later, the input's levels keep more
    // entries than the statistics use.
    const SignalStatus allocated = allocate_levels(count->frames, levels);
    if (allocated != SignalStatus::ok) return allocated;
    const SignalStatus status = read_frame_levels(&source, file.facts.start_offset, *levels, sink);
    // Copied on success and failure alike, while the source is still open; the caller puts this
    // number into the Failure.
    file.facts.error_number = source.error_number;
    return status;
}

// Everything after the reading: the category counts, the band and noise
// statistics and the figures. False when the noise check fails.
bool measure_frames(Measurement* m) {
    const int64_t n = m->frame_count;
    const FrameCategory* categories = m->categories.data();
    const double* input = m->input_levels.data();
    const double* output = m->output_levels.data();
    // The categories cover every speech frame, but N may have dropped since they were made, so
    // only the first N are counted. The band and noise statistics get the same n.
    m->category_counts = count_categories(
        std::span<const FrameCategory>(m->categories).first(static_cast<std::size_t>(n)));
    m->high = compute_band_stats(categories, input, output, n, CAT_SPEECH_HIGH);
    m->mid = compute_band_stats(categories, input, output, n, CAT_SPEECH_MID);
    m->low = compute_band_stats(categories, input, output, n, CAT_SPEECH_LOW);
    // On failure the category counts and band statistics stay filled for the caller to look at;
    // the SNR values and figures, which need the noise, are not set.
    if (!compute_noise_stats(categories, input, output, n, m->options.comfort_noise_max_db,
                             &m->noise)) {
        return false;
    }
    m->snr = compute_band_snrs(m->high, m->mid, m->low, m->noise);
    m->figures = figures_of(compute_result_measures(m->high, m->mid, m->low, m->snr, m->noise));
    return true;
}

}  // namespace

RunOutcome run_measurement(const std::string& speech_name, const std::string& input_name,
                           const std::string& output_name, const MeasurementOptions& given,
                           const MemoryRecordings* memory, SpeechLevels speech_levels) {
    // The sources below point into this array, which therefore has to live until
    // run_measurement_from has returned. Without memory recordings, the source pointers keep their
    // defaults.
    SignalSource in_memory[FILE_ROLES];
    RecordingSources sources;
    if (memory != nullptr) {
        for (int r = 0; r < FILE_ROLES; ++r) {
            in_memory[r] = memory_signal_source(memory->data[r], memory->size[r]);
            sources.source[r] = &in_memory[r];
        }
    }
    return run_measurement_from(speech_name, input_name, output_name, given, sources,
                                speech_levels);
}

namespace {

RunOutcome measure_from(const std::string& speech_name, const std::string& input_name,
                        const std::string& output_name, const MeasurementOptions& given,
                        const RecordingSources& sources, SpeechLevels speech_levels) {
    RunOutcome outcome;
    Measurement& m = outcome.measurement;
    // The limited options are stored in the measurement, so it shows the values really used rather
    // than those given.
    m.options = within_limits(given);
    const MeasurementOptions& options = m.options;
    const std::string* names[FILE_ROLES] = {&speech_name, &input_name, &output_name};
    // All names are entered before the first read, so the reports of files that are never reached
    // carry theirs too.
    for (int r = 0; r < FILE_ROLES; ++r) m.files[static_cast<std::size_t>(r)].name = *names[r];
    FrameCount count;
    // One file at a time, in the fixed order speech, input, output.
    const auto read = [&](FileRole role, int32_t delay, FrameLevels* levels,
                          const SampleSink& sink) {
        const SignalStatus status = read_recording(
            role, delay, sources.source[static_cast<std::size_t>(role)], &count, &m, levels, sink);
        if (status == SignalStatus::ok) return true;
        const FileReport& file = m.files[static_cast<std::size_t>(role)];
        // The role and name of the file at fault go into the failure, and its error number comes
        // from the report that read_recording filled.
        outcome.failure =
            Failure{failure_kind_of(status), role, file.name, file.facts.error_number};
        return false;
    };

    // The clean speech feeds the level meter while it is read; its level
    // counts after the last frame read (or as far as a failed read got).
    LevelMeter meter{};
    level_meter_init(&meter, SAMPLE_RATE);
    bool meter_fed = false;
    // May run many times in one read, each call adding to the same meter. The flag records that
    // samples arrived at all; without them asl_db keeps its initial value.
    const SampleSink feed_meter = [&](std::span<const int16_t> samples) {
        level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), &meter);
        meter_fed = true;
    };
    const bool speech_read = read(FileRole::speech, 0, &m.speech_levels, feed_meter);
    if (meter_fed) m.asl_db = level_meter_level(&meter);
    // Comes after the level is taken, so a speech file that fails partway still leaves the level
    // of the part that was read.
    if (!speech_read) return outcome;
    m.speech_frames = count.frames;
    if (m.speech_frames > 0) m.activity_factor = meter.activity_factor;

    m.thresholds = class_thresholds(m.asl_db, options.pause_threshold_db);
    if (!classify_frames(m.speech_levels, m.asl_db, options.pause_threshold_db, &m.categories)) {
        // Running out of memory here belongs to none of the files, hence no role, no name and no
        // error number.
        outcome.failure = Failure{FailureKind::alloc_failed, std::nullopt, "", 0};
        return outcome;
    }
    // Swapping with an empty temporary frees the levels at the end of the statement, before input
    // and output allocate theirs. The classification above was their last use.
    if (speech_levels == SpeechLevels::release) FrameLevels().swap(m.speech_levels);

    // The empty sink keeps these samples out of the level meter, which measures the speech alone.
    if (!read(FileRole::input, options.input_delay, &m.input_levels, {})) return outcome;
    if (!read(FileRole::output, options.output_delay, &m.output_levels, {})) return outcome;

    // Set before the check, so a run that ends for lack of noise is told apart from one that ended
    // while reading; those leave the stage at its initial value.
    outcome.stage = RunStage::noise_checked;
    if (!measure_frames(&m)) {
        outcome.failure = Failure{FailureKind::not_enough_noise_frames, std::nullopt, "", 0};
        return outcome;
    }
    outcome.stage = RunStage::measured;
    return outcome;
}

}  // namespace

RunOutcome run_measurement_from(const std::string& speech_name, const std::string& input_name,
                                const std::string& output_name, const MeasurementOptions& given,
                                const RecordingSources& sources, SpeechLevels speech_levels) {
    // The readers and the classification report their own allocation
    // failures; this catches the rest (names, records), at any limit.
    try {
        return measure_from(speech_name, input_name, output_name, given, sources, speech_levels);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // A fresh outcome: whatever was measured before the exception is gone, and the stage is back
    // at its initial value.
    RunOutcome outcome;
    outcome.failure.kind = FailureKind::alloc_failed;
    return outcome;
}

}  // namespace nsm
