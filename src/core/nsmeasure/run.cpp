#include "nsmeasure/nsmeasure.h"

#include <algorithm>
#include <iterator>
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

namespace {

constexpr bool in_kind_order() {
    for (std::size_t i = 0; i < std::size(FAILURE_KINDS); ++i) {
        if (static_cast<std::size_t>(FAILURE_KINDS[i].kind) != i) return false;
    }
    return static_cast<std::size_t>(FailureKind::delay_not_found) + 1 == std::size(FAILURE_KINDS);
}
static_assert(in_kind_order(), "FAILURE_KINDS must list every FailureKind in its order");

}  // namespace

const FailureKindText& failure_text(FailureKind kind) {
    return FAILURE_KINDS[static_cast<std::size_t>(kind)];
}

std::string failure_line(const Failure& failure) {
    const FailureKindText& text = failure_text(failure.kind);
    if (text.line_end == nullptr) return text.line;
    return text.line + failure.file_name + text.line_end;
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

// One run in progress: the outcome being filled, the files as they are
// placed and read, and the speech's meter.
struct RunState {
    RunOutcome outcome;
    const std::string* names[FILE_ROLES] = {nullptr, nullptr, nullptr};
    const RecordingSources* sources = nullptr;
    FrameCount count;
    FrameLevels* levels[FILE_ROLES] = {nullptr, nullptr, nullptr};
    int32_t delays[FILE_ROLES] = {0, 0, 0};
    SignalSource opened[FILE_ROLES];
    SourceCloser closers[FILE_ROLES] = {{&opened[0]}, {&opened[1]}, {&opened[2]}};
    SignalStatus placed[FILE_ROLES] = {SignalStatus::ok, SignalStatus::ok, SignalStatus::ok};
    SignalStatus read[FILE_ROLES] = {SignalStatus::ok, SignalStatus::ok, SignalStatus::ok};
    int64_t frames[FILE_ROLES] = {0, 0, 0};
    // The clean speech feeds the level meter while it is read; its level
    // counts after the last frame read (or as far as a failed read got).
    LevelMeter meter{};
    bool meter_fed = false;
    bool parallel = false;
    PlacedCount after[FILE_ROLES];  // the frame count as each file left it (parallel)

    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
};

// Placed and counted; room for the levels taken by allocate().
bool locate(RunState* s, int r) {
    s->placed[r] = place_recording(static_cast<FileRole>(r), s->delays[r],
                                   s->sources->source[static_cast<std::size_t>(r)], &s->count,
                                   &s->outcome.measurement, &s->opened[r], &s->frames[r]);
    return s->placed[r] == SignalStatus::ok;
}

bool allocate(RunState* s, int r) {
    s->placed[r] = allocate_levels(s->frames[r], s->levels[r]);
    return s->placed[r] == SignalStatus::ok;
}

void fail(RunState* s, int r, SignalStatus status) {
    const FileReport& file = s->outcome.measurement.files[static_cast<std::size_t>(r)];
    s->outcome.failure =
        Failure{failure_kind_of(status), static_cast<FileRole>(r), file.name, file.facts.error_number};
}

SampleSink meter_feed(RunState* s) {
    return [s](std::span<const int16_t> samples) {
        level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), &s->meter);
        s->meter_fed = true;
    };
}

// The options held within limits, the names and delays of the files.
void start_run(RunState* s, const std::string* const names[FILE_ROLES],
               const MeasurementOptions& given, const RecordingSources& sources) {
    Measurement& m = s->outcome.measurement;
    m.options = within_limits(given);
    s->sources = &sources;
    for (int r = 0; r < FILE_ROLES; ++r) {
        s->names[r] = names[r];
        m.files[static_cast<std::size_t>(r)].name = *names[r];
    }
    FrameLevels* const levels[FILE_ROLES] = {&m.speech_levels, &m.input_levels, &m.output_levels};
    for (int r = 0; r < FILE_ROLES; ++r) s->levels[r] = levels[r];
    s->delays[1] = m.options.input_delay;
    s->delays[2] = m.options.output_delay;
    level_meter_init(&s->meter, SAMPLE_RATE);
}

// A long recording is read on several threads: the later files are placed
// and counted now, in order, up to the first that fails; then every placed
// file's levels are read in pieces and the speech metered in chunks, all
// at once. What the run keeps is then settled in the order of the
// one-thread run, so that failures and records stay as it leaves them:
// what a file placed early set is undone where the one-thread run stops
// before that file (stop_after).
void read_in_parallel(RunState* s, int thread_count, int64_t speech_samples) {
    Measurement& m = s->outcome.measurement;
    int placed_files = 1;
    s->after[0] = PlacedCount{m.frame_count, m.frame_count_set_by};
    for (int r = 1; r < FILE_ROLES; ++r) {
        locate(s, r);
        s->after[r] = PlacedCount{m.frame_count, m.frame_count_set_by};
        placed_files = r + 1;
        if (s->placed[r] != SignalStatus::ok) break;
    }
    // The level arrays at once: taking them is mostly the first touch of
    // their pages.
    run_tasks(thread_count, placed_files, [&](int64_t r, int) {
        if (s->placed[r] == SignalStatus::ok) allocate(s, static_cast<int>(r));
    });
    for (int r = 0; r < placed_files; ++r) {
        if (s->placed[r] == SignalStatus::ok) continue;
        placed_files = r + 1;  // the one-thread run stops at this file
        break;
    }
    ParallelFile files[FILE_ROLES];
    for (int r = 0; r < placed_files; ++r) {
        if (s->placed[r] != SignalStatus::ok) continue;
        const int64_t start = m.files[static_cast<std::size_t>(r)].facts.start_offset;
        files[r] = ParallelFile{&s->opened[r], start, std::span<double>(*s->levels[r]), false};
    }
    s->meter_fed = meter_and_read_levels(
        std::span<ParallelFile>(files, static_cast<std::size_t>(placed_files)), speech_samples,
        thread_count, &s->meter);
    // A file whose pieces did not all come, and the speech where the
    // meter's samples did not: read again as the one-thread run reads,
    // so that levels, meter and error stand where that read stops.
    for (int r = 0; r < placed_files; ++r) {
        if (s->placed[r] != SignalStatus::ok) continue;
        if (files[r].read && (r > 0 || s->meter_fed)) continue;
        std::fill(s->levels[r]->begin(), s->levels[r]->end(), 0.0);
        if (r == 0) {
            level_meter_init(&s->meter, SAMPLE_RATE);
            s->meter_fed = false;
        }
        s->read[r] = read_levels(static_cast<FileRole>(r), &s->opened[r], &m, s->levels[r],
                                 r == 0 ? meter_feed(s) : SampleSink{});
    }
}

// Back to the run as the one-thread run leaves it after file `r`.
void stop_after(RunState* s, int r) {
    if (!s->parallel) return;
    Measurement& m = s->outcome.measurement;
    m.frame_count = s->after[r].frame_count;
    m.frame_count_set_by = s->after[r].frame_count_set_by;
    for (int later = r + 1; later < FILE_ROLES; ++later) {
        m.files[static_cast<std::size_t>(later)] = FileReport{};
        m.files[static_cast<std::size_t>(later)].name = *s->names[later];
        FrameLevels().swap(*s->levels[later]);
    }
}

// The speech's level, activity and frame classes. False when the run ends here.
bool classify_speech(RunState* s, int64_t speech_samples, SpeechLevels speech_levels) {
    Measurement& m = s->outcome.measurement;
    if (s->meter_fed) m.asl_db = level_meter_level(&s->meter);
    const SignalStatus speech_status = s->placed[0] != SignalStatus::ok ? s->placed[0] : s->read[0];
    if (speech_status != SignalStatus::ok) {
        stop_after(s, 0);
        fail(s, 0, speech_status);
        return false;
    }
    m.speech_frames = speech_samples / FRAME_SAMPLES;
    if (m.speech_frames > 0) m.activity_factor = s->meter.activity_factor;

    m.thresholds = class_thresholds(m.asl_db, m.options.pause_threshold_db);
    if (!classify_frames(m.speech_levels, m.asl_db, m.options.pause_threshold_db, &m.categories)) {
        stop_after(s, 0);
        s->outcome.failure = Failure{FailureKind::alloc_failed, std::nullopt, "", 0};
        return false;
    }
    if (speech_levels == SpeechLevels::release) FrameLevels().swap(m.speech_levels);
    return true;
}

// The input and the output, read now on one thread or checked as the
// parallel read left them. False when the run ends at one of them.
bool read_later_files(RunState* s) {
    for (int r = 1; r < FILE_ROLES; ++r) {
        if (!s->parallel && locate(s, r) && allocate(s, r)) {
            s->read[r] = read_levels(static_cast<FileRole>(r), &s->opened[r],
                                     &s->outcome.measurement, s->levels[r], {});
            close_signal_file(&s->opened[r]);
        }
        const SignalStatus status = s->placed[r] != SignalStatus::ok ? s->placed[r] : s->read[r];
        if (status != SignalStatus::ok) {
            stop_after(s, r);
            fail(s, r, status);
            return false;
        }
    }
    return true;
}

RunOutcome measure_from(const std::string& speech_name, const std::string& input_name,
                        const std::string& output_name, const MeasurementOptions& given,
                        const RecordingSources& sources, SpeechLevels speech_levels,
                        int threads) {
    RunState state;
    RunState* const s = &state;
    const std::string* const names[FILE_ROLES] = {&speech_name, &input_name, &output_name};
    start_run(s, names, given, sources);
    if (!locate(s, 0)) {
        fail(s, 0, s->placed[0]);
        return std::move(s->outcome);
    }
    const int64_t speech_samples = s->count.frames * FRAME_SAMPLES;

    // A stream (a conversion) is read forward by its own reader only, so it
    // keeps the run on one thread.
    bool positionable_sources = true;
    for (const SignalSource* source : sources.source) {
        if (source != nullptr && !positionable(*source)) positionable_sources = false;
    }
    const int thread_count = positionable_sources ? run_threads(threads, speech_samples) : 1;
    s->parallel = thread_count > 1;
    if (s->parallel) {
        read_in_parallel(s, thread_count, speech_samples);
    } else if (allocate(s, 0)) {
        s->read[0] = read_levels(FileRole::speech, &s->opened[0], &s->outcome.measurement,
                                 s->levels[0], meter_feed(s));
        close_signal_file(&s->opened[0]);
    }
    if (!classify_speech(s, speech_samples, speech_levels) || !read_later_files(s)) {
        return std::move(s->outcome);
    }
    s->outcome.stage = RunStage::noise_checked;
    if (!measure_frames(&s->outcome.measurement)) {
        s->outcome.failure = Failure{FailureKind::not_enough_noise_frames, std::nullopt, "", 0};
        return std::move(s->outcome);
    }
    s->outcome.stage = RunStage::measured;
    return std::move(s->outcome);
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
