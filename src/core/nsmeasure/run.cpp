#include "nsmeasure/nsmeasure.h"

#include <algorithm>
#include <span>

#include "meter/level_meter.h"
#include "meter/level_meter_parallel.h"
#include "nsmeasure/parallel_read.h"
#include "parallel/task_pool.h"

#include <new>
#include <stdexcept>

namespace nsm {

const char* role_name(FileRole role) { return ROLE_NAMES[static_cast<int>(role)]; }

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
    return FailureKind::read_failed;
}

namespace {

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
        case FailureKind::conversion_failed:  // only ns_analyze converts; never silent
            return "ERROR: Fail to read file, " + failure.file_name + "!\n";
        case FailureKind::not_enough_noise_frames:
            return "ERROR: Not enough noise frames or noise levels are too low!\n";
        case FailureKind::bad_wav_format:
            return "ERROR: " + failure.file_name + " is not a 16-bit mono 8000 Hz PCM WAV file!\n";
        case FailureKind::delay_not_found:  // never from ns_measure, which takes delays as given
            return "ERROR: Fail to find the delay of " + failure.file_name + "!\n";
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


// A file's first two steps: placed, and counted against N. `source`
// receives the opened file, for the caller to close. The frames its levels
// take (the run's N after it) go to `frames`.
SignalStatus place_recording(FileRole role, int32_t delay, const SignalSource* given,
                             FrameCount* count, Measurement* m, SignalSource* source,
                             int64_t* frames) {
    const auto index = static_cast<std::size_t>(role);
    FileReport& file = m->files[index];
    const SignalStatus located = locate_samples(file.name, given, delay, source, &file.facts);
    if (located != SignalStatus::ok) return located;
    const int64_t byte_length = file.facts.byte_length;
    if (byte_length >= 0) file.frames = frame_count_of(byte_length);
    if (takes_frame_count(*count, byte_length)) {
        const int64_t counted = frame_count_of(byte_length);
        if (count->set) {
            m->frame_count_set_by = role;
            file.frames_cut = count->frames - counted;
        }
        *count = FrameCount{true, byte_length, counted};
    }
    m->frame_count = count->frames;
    *frames = count->frames;
    return SignalStatus::ok;
}

// The fourth step: the file's levels read, its samples handed to `sink`.
SignalStatus read_levels(FileRole role, SignalSource* source, Measurement* m,
                         FrameLevels* levels, const SampleSink& sink) {
    FileReport& file = m->files[static_cast<std::size_t>(role)];
    const SignalStatus status = read_frame_levels(source, file.facts.start_offset, *levels, sink);
    file.facts.error_number = source->error_number;
    return status;
}

// What the run holds of the frame count once a file is placed.
struct PlacedCount {
    int64_t frame_count = 0;
    FileRole frame_count_set_by = FileRole::speech;
};

// Everything after the reading: the category counts, the band and noise
// statistics and the figures. False when the noise check fails.
bool measure_frames(Measurement* m) {
    const int64_t n = m->frame_count;
    const FrameCategory* categories = m->categories.data();
    const double* input = m->input_levels.data();
    const double* output = m->output_levels.data();
    m->category_counts = count_categories(
        std::span<const FrameCategory>(m->categories).first(static_cast<std::size_t>(n)));
    m->high = compute_band_stats(categories, input, output, n, CAT_SPEECH_HIGH);
    m->mid = compute_band_stats(categories, input, output, n, CAT_SPEECH_MID);
    m->low = compute_band_stats(categories, input, output, n, CAT_SPEECH_LOW);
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
                           const MemoryRecordings* memory, SpeechLevels speech_levels,
                           int threads) {
    SignalSource in_memory[FILE_ROLES];
    RecordingSources sources;
    if (memory != nullptr) {
        for (int r = 0; r < FILE_ROLES; ++r) {
            in_memory[r] = memory_signal_source(memory->data[r], memory->size[r]);
            sources.source[r] = &in_memory[r];
        }
    }
    return run_measurement_from(speech_name, input_name, output_name, given, sources,
                                speech_levels, threads);
}

namespace {

RunOutcome measure_from(const std::string& speech_name, const std::string& input_name,
                        const std::string& output_name, const MeasurementOptions& given,
                        const RecordingSources& sources, SpeechLevels speech_levels,
                        int threads) {
    RunOutcome outcome;
    Measurement& m = outcome.measurement;
    m.options = within_limits(given);
    const MeasurementOptions& options = m.options;
    const std::string* names[FILE_ROLES] = {&speech_name, &input_name, &output_name};
    for (int r = 0; r < FILE_ROLES; ++r) m.files[static_cast<std::size_t>(r)].name = *names[r];
    FrameCount count;
    FrameLevels* const levels[FILE_ROLES] = {&m.speech_levels, &m.input_levels, &m.output_levels};
    const int32_t delays[FILE_ROLES] = {0, options.input_delay, options.output_delay};
    SignalSource opened[FILE_ROLES];
    const SourceCloser closers[FILE_ROLES] = {{&opened[0]}, {&opened[1]}, {&opened[2]}};
    SignalStatus placed[FILE_ROLES] = {SignalStatus::ok, SignalStatus::ok, SignalStatus::ok};
    SignalStatus read[FILE_ROLES] = {SignalStatus::ok, SignalStatus::ok, SignalStatus::ok};
    int64_t frames[FILE_ROLES] = {0, 0, 0};
    // Placed and counted; room for the levels taken by `allocate`.
    const auto locate = [&](int r) {
        placed[r] = place_recording(static_cast<FileRole>(r), delays[r],
                                    sources.source[static_cast<std::size_t>(r)], &count, &m,
                                    &opened[r], &frames[r]);
        return placed[r] == SignalStatus::ok;
    };
    const auto allocate = [&](int r) {
        placed[r] = allocate_levels(frames[r], levels[r]);
        return placed[r] == SignalStatus::ok;
    };
    const auto fail = [&](int r, SignalStatus status) {
        const FileReport& file = m.files[static_cast<std::size_t>(r)];
        outcome.failure = Failure{failure_kind_of(status), static_cast<FileRole>(r), file.name,
                                  file.facts.error_number};
    };

    // The clean speech feeds the level meter while it is read; its level
    // counts after the last frame read (or as far as a failed read got).
    LevelMeter meter{};
    level_meter_init(&meter, SAMPLE_RATE);
    bool meter_fed = false;
    const SampleSink feed_meter = [&](std::span<const int16_t> samples) {
        level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), &meter);
        meter_fed = true;
    };
    if (!locate(0)) {
        fail(0, placed[0]);
        return outcome;
    }
    const int64_t speech_samples = count.frames * FRAME_SAMPLES;

    // A long recording is read on several threads: the later files are
    // placed and counted now, in order, up to the first that fails; then
    // every placed file's levels are read in pieces and the speech metered
    // in chunks, all at once. What the run keeps is then settled in the
    // order of the one-thread run, so that failures and records stay as it
    // leaves them: what a file placed early set is undone where the
    // one-thread run stops before that file. A stream (a conversion) is
    // read forward by its own reader only, so it keeps the run on one thread.
    bool positionable_sources = true;
    for (const SignalSource* given : sources.source) {
        if (given != nullptr && !positionable(*given)) positionable_sources = false;
    }
    const int thread_count = positionable_sources ? run_threads(threads, speech_samples) : 1;
    const bool parallel = thread_count > 1;
    PlacedCount after[FILE_ROLES];
    int placed_files = 1;
    if (parallel) {
        after[0] = PlacedCount{m.frame_count, m.frame_count_set_by};
        for (int r = 1; r < FILE_ROLES; ++r) {
            locate(r);
            after[r] = PlacedCount{m.frame_count, m.frame_count_set_by};
            placed_files = r + 1;
            if (placed[r] != SignalStatus::ok) break;
        }
        // The level arrays at once: taking them is mostly the first touch of
        // their pages.
        run_tasks(thread_count, placed_files, [&](int64_t r, int) {
            if (placed[r] == SignalStatus::ok) allocate(static_cast<int>(r));
        });
        for (int r = 0; r < placed_files; ++r) {
            if (placed[r] == SignalStatus::ok) continue;
            placed_files = r + 1;  // the one-thread run stops at this file
            break;
        }
        ParallelFile files[FILE_ROLES];
        for (int r = 0; r < placed_files; ++r) {
            if (placed[r] != SignalStatus::ok) continue;
            const int64_t start = m.files[static_cast<std::size_t>(r)].facts.start_offset;
            files[r] = ParallelFile{&opened[r], start, std::span<double>(*levels[r]), false};
        }
        meter_fed = meter_and_read_levels(
            std::span<ParallelFile>(files, static_cast<std::size_t>(placed_files)), speech_samples,
            thread_count, &meter);
        // A file whose pieces did not all come, and the speech where the
        // meter's samples did not: read again as the one-thread run reads,
        // so that levels, meter and error stand where that read stops.
        for (int r = 0; r < placed_files; ++r) {
            if (placed[r] != SignalStatus::ok) continue;
            if (files[r].read && (r > 0 || meter_fed)) continue;
            std::fill(levels[r]->begin(), levels[r]->end(), 0.0);
            if (r == 0) {
                level_meter_init(&meter, SAMPLE_RATE);
                meter_fed = false;
            }
            read[r] = read_levels(static_cast<FileRole>(r), &opened[r], &m, levels[r],
                                  r == 0 ? feed_meter : SampleSink{});
        }
    } else if (allocate(0)) {
        read[0] = read_levels(FileRole::speech, &opened[0], &m, levels[0], feed_meter);
        close_signal_file(&opened[0]);
    }
    // Back to the run as the one-thread run leaves it after file `r`.
    const auto stop_after = [&](int r) {
        if (!parallel) return;
        m.frame_count = after[r].frame_count;
        m.frame_count_set_by = after[r].frame_count_set_by;
        for (int later = r + 1; later < FILE_ROLES; ++later) {
            m.files[static_cast<std::size_t>(later)] = FileReport{};
            m.files[static_cast<std::size_t>(later)].name = *names[later];
            FrameLevels().swap(*levels[later]);
        }
    };

    if (meter_fed) m.asl_db = level_meter_level(&meter);
    const SignalStatus speech_status = placed[0] != SignalStatus::ok ? placed[0] : read[0];
    if (speech_status != SignalStatus::ok) {
        stop_after(0);
        fail(0, speech_status);
        return outcome;
    }
    m.speech_frames = speech_samples / FRAME_SAMPLES;
    if (m.speech_frames > 0) m.activity_factor = meter.activity_factor;

    m.thresholds = class_thresholds(m.asl_db, options.pause_threshold_db);
    if (!classify_frames(m.speech_levels, m.asl_db, options.pause_threshold_db, &m.categories)) {
        stop_after(0);
        outcome.failure = Failure{FailureKind::alloc_failed, std::nullopt, "", 0};
        return outcome;
    }
    if (speech_levels == SpeechLevels::release) FrameLevels().swap(m.speech_levels);

    for (int r = 1; r < FILE_ROLES; ++r) {
        if (!parallel && locate(r) && allocate(r)) {
            read[r] = read_levels(static_cast<FileRole>(r), &opened[r], &m, levels[r], {});
            close_signal_file(&opened[r]);
        }
        const SignalStatus status = placed[r] != SignalStatus::ok ? placed[r] : read[r];
        if (status != SignalStatus::ok) {
            stop_after(r);
            fail(r, status);
            return outcome;
        }
    }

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
                                const RecordingSources& sources, SpeechLevels speech_levels,
                                int threads) {
    // The readers and the classification report their own allocation
    // failures; this catches the rest (names, records), at any limit.
    try {
        return measure_from(speech_name, input_name, output_name, given, sources, speech_levels,
                            threads);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    RunOutcome outcome;
    outcome.failure.kind = FailureKind::alloc_failed;
    return outcome;
}

int available_threads() { return available_meter_threads(); }

}  // namespace nsm
