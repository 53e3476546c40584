#include "meter/level_meter_parallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <limits>
#include <new>
#include <vector>

#include "parallel/task_pool.h"

namespace nsm {
namespace {

// Samples fetched from the source at a time: a few checkpoints' worth, so
// that a file source is read in large pieces.
constexpr int64_t FETCH_CHECKPOINTS = 16;
// 2^15 and 2^30: a 16-bit sample and its square in whole steps.
constexpr double SAMPLE_STEPS = 32768.0;
constexpr double SQUARE_STEPS = SAMPLE_STEPS * SAMPLE_STEPS;
// Below 2^53 every whole number is a double, so sums of whole steps that
// stay below it are exact in any order.
constexpr double EXACT_LIMIT = 9007199254740992.0;
// The largest magnitude of a sample in whole steps.
constexpr double SAMPLE_STEPS_MAX = 32768.0;

using Trajectory = MeterTrajectory;
using Checkpoint = MeterCheckpoint;
using Chunk = MeterChunk;

Trajectory trajectory_of(const LevelMeter& meter) {
    Trajectory t{};
    t.envelope_1 = meter.envelope_1;
    t.envelope_2 = meter.envelope_2;
    std::copy(meter.hangover_count, meter.hangover_count + THRESHOLD_COUNT, t.hangover_count);
    return t;
}

void set_trajectory(LevelMeter* meter, const Trajectory& t) {
    meter->envelope_1 = t.envelope_1;
    meter->envelope_2 = t.envelope_2;
    std::copy(t.hangover_count, t.hangover_count + THRESHOLD_COUNT, meter->hangover_count);
}

// Field by field, the envelopes bit for bit.
bool same_trajectory(const Trajectory& a, const Trajectory& b) {
    return std::bit_cast<uint64_t>(a.envelope_1) == std::bit_cast<uint64_t>(b.envelope_1) &&
           std::bit_cast<uint64_t>(a.envelope_2) == std::bit_cast<uint64_t>(b.envelope_2) &&
           std::equal(a.hangover_count, a.hangover_count + THRESHOLD_COUNT, b.hangover_count);
}

bool all_zero(const int16_t* samples, int64_t count) {
    int16_t any = 0;
    for (int64_t i = 0; i < count; ++i) any |= samples[i];
    return any == 0;
}

// Clears the accumulating fields, leaving the trajectory: what the record
// then gathers is the chunk's alone. The extremes start from values every
// sample replaces, so that combining them in order keeps the first of
// equal extremes, as the sample-by-sample comparisons do.
void clear_accumulators(LevelMeter* meter) {
    std::fill(meter->activity_count, meter->activity_count + THRESHOLD_COUNT, uint64_t{0});
    meter->sample_count = 0;
    meter->sample_sum = 0.0;
    meter->square_sum = 0.0;
    meter->max_abs = -std::numeric_limits<double>::infinity();
    meter->max_sample = -std::numeric_limits<double>::infinity();
    meter->min_sample = std::numeric_limits<double>::infinity();
}

Checkpoint checkpoint_of(const LevelMeter& meter) {
    Checkpoint c{};
    c.state = trajectory_of(meter);
    std::copy(meter.activity_count, meter.activity_count + THRESHOLD_COUNT, c.counts);
    return c;
}

// Feeds samples first .. first + count - 1 in fetches of buffer_length,
// calling after(meter, piece, piece_length) after every `step` samples and
// after the last.
template <typename After>
bool feed_range(const SampleSource& source, int64_t first, int64_t count, int16_t* buffer,
                int64_t buffer_length, int64_t step, LevelMeter* meter, After after) {
    for (int64_t done = 0; done < count;) {
        const int64_t fetched = std::min(buffer_length, count - done);
        const int16_t* samples = source.fetch(source.context, first + done, fetched, buffer);
        if (samples == nullptr) return false;
        for (int64_t at = 0; at < fetched; at += step) {
            const int64_t piece = std::min(step, fetched - at);
            level_meter_feed_pcm16(samples + at, piece, meter);
            after(*meter, samples + at, piece);
        }
        done += fetched;
    }
    return true;
}

}  // namespace

void parallel_meter_chunk(ParallelMeterWork* work, std::size_t k, int16_t* buffer) {
    Chunk& chunk = work->chunks[k];
    const ParallelMeterPlan& plan = work->plan;
    LevelMeter meter = work->start;
    const auto nothing = [](const LevelMeter&, const int16_t*, int64_t) {};
    if (k > 0) {
        if (plan.force_fallback) {
            Trajectory impossible = work->guess;
            impossible.envelope_1 = -1.0;
            impossible.envelope_2 = -1.0;
            set_trajectory(&meter, impossible);
        } else {
            // From the guess, or from the true start where the warm-up
            // would reach back before it.
            int64_t from = chunk.begin - plan.warm_up_samples;
            if (from > 0) {
                set_trajectory(&meter, work->guess);
            } else {
                from = 0;
            }
            if (!feed_range(work->source, from, chunk.begin - from, buffer, work->fetch_samples,
                            work->fetch_samples, &meter, nothing)) {
                return;
            }
        }
    }
    clear_accumulators(&meter);
    chunk.checkpoints.push_back(checkpoint_of(meter));
    const auto keep = [&chunk](const LevelMeter& m, const int16_t* piece, int64_t length) {
        chunk.checkpoints.push_back(checkpoint_of(m));
        chunk.checkpoints.back().zeros_before = all_zero(piece, length);
    };
    if (!feed_range(work->source, chunk.begin, chunk.end - chunk.begin, buffer,
                    work->fetch_samples, plan.checkpoint_samples, &meter, keep)) {
        return;
    }
    chunk.summary = meter;
    chunk.read = true;
}

namespace {

// Whole number of steps in `value`, when it is one below 2^53.
bool whole_steps(double value, double steps, double* whole) {
    const double scaled = value * steps;
    if (!(std::fabs(scaled) < EXACT_LIMIT) || std::floor(scaled) != scaled) return false;
    *whole = scaled;
    return true;
}

// Samples fetched at a time where no buffer of the usual size can be had.
constexpr int64_t SMALL_FETCH_SAMPLES = 1024;

ParallelMeterStatus feed_sequential(const SampleSource& source, int64_t length,
                                    LevelMeter* meter, ParallelMeterStats* stats) {
    if (stats != nullptr) {
        *stats = ParallelMeterStats{};
        stats->chunks = 1;  // one chunk, begun in the true state
        stats->matched_at_start = 1;
    }
    std::vector<int16_t> buffer;
    int16_t small[SMALL_FETCH_SAMPLES];
    int16_t* fetch_buffer = small;
    int64_t fetch_samples = SMALL_FETCH_SAMPLES;
    try {
        buffer.resize(static_cast<std::size_t>(PARALLEL_CHECKPOINT_SAMPLES * FETCH_CHECKPOINTS));
        fetch_buffer = buffer.data();
        fetch_samples = static_cast<int64_t>(buffer.size());
    } catch (const std::bad_alloc&) {
    }
    LevelMeter trial = *meter;
    if (!feed_range(source, 0, length, fetch_buffer, fetch_samples, fetch_samples, &trial,
                    [](const LevelMeter&, const int16_t*, int64_t) {})) {
        return ParallelMeterStatus::read_failed;
    }
    *meter = trial;
    return ParallelMeterStatus::ok;
}

const int16_t* fetch_from_memory(void* context, int64_t first, int64_t, int16_t*) {
    return static_cast<const int16_t*>(context) + first;
}

}  // namespace

SampleSource memory_sample_source(const int16_t* samples) {
    SampleSource source;
    source.fetch = fetch_from_memory;
    source.context = const_cast<int16_t*>(samples);
    return source;
}

bool parallel_meter_init(const SampleSource& source, int64_t length,
                         const ParallelMeterPlan& plan, const LevelMeter& meter,
                         ParallelMeterWork* work) {
    if (length <= 0) return false;
    const int64_t min_chunk = std::max<int64_t>(1, plan.min_chunk_samples);
    const int64_t thread_limit = std::max(1, plan.threads);
    const int64_t chunk_count =
        std::min<int64_t>(thread_limit * std::max(1, plan.chunks_per_thread),
                          std::max<int64_t>(1, length / min_chunk));
    if (std::min(thread_limit, chunk_count) < 2) return false;
    // The sums combine exactly only from whole steps: a record from
    // level_meter_init and 16-bit samples always has them, and the sample
    // sum's partial sums stay below 2^53 steps for any length below 2^38.
    double sample_steps = 0.0;
    double square_steps = 0.0;
    const bool sums_combine =
        whole_steps(meter.sample_sum, SAMPLE_STEPS, &sample_steps) &&
        whole_steps(meter.square_sum, SQUARE_STEPS, &square_steps) && square_steps >= 0.0 &&
        std::fabs(sample_steps) + SAMPLE_STEPS_MAX * static_cast<double>(length) < EXACT_LIMIT;
    if (!sums_combine) return false;

    work->source = source;
    work->length = length;
    work->plan = plan;
    work->plan.checkpoint_samples = std::max<int64_t>(1, plan.checkpoint_samples);
    work->plan.warm_up_samples = std::max<int64_t>(0, plan.warm_up_samples);
    work->start = meter;
    LevelMeter guess_meter{};
    level_meter_init(&guess_meter, static_cast<double>(meter.sample_rate));
    work->guess = trajectory_of(guess_meter);
    work->fetch_samples = work->plan.checkpoint_samples * FETCH_CHECKPOINTS;
    work->sample_steps = sample_steps;
    work->square_steps = square_steps;
    // Every checkpoint is had now, so that the workers allocate nothing.
    try {
        work->chunks.clear();
        work->chunks.resize(static_cast<std::size_t>(chunk_count));
        const int64_t base = length / chunk_count;
        for (int64_t k = 0; k < chunk_count; ++k) {
            Chunk& c = work->chunks[static_cast<std::size_t>(k)];
            c.begin = k * base;
            c.end = k + 1 == chunk_count ? length : (k + 1) * base;
            const int64_t step = work->plan.checkpoint_samples;
            const int64_t pieces = (c.end - c.begin + step - 1) / step;
            c.checkpoints.reserve(static_cast<std::size_t>(pieces + 1));
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

int64_t parallel_meter_buffer_samples(const ParallelMeterWork& work) {
    return work.fetch_samples;
}

namespace {

// The true trajectory as the check carries it through the chunks in order,
// with the counts of every sample before it.
struct TrueState {
    Trajectory trajectory;
    uint64_t counts[THRESHOLD_COUNT];
};

// The true meter run on from a chunk's start: the checkpoint where it met
// the worker's trajectory (0 when it met none before the chunk's end).
struct RunOn {
    LevelMeter meter;
    std::size_t met_at = 0;
};

// Runs the true trajectory on from the chunk's start, piece by piece as the
// worker cut them, until it meets the worker's at a checkpoint; the samples
// fetched as the worker fetched them. False when the source fails.
bool run_on(const ParallelMeterWork& work, const Chunk& chunk, int16_t* buffer, RunOn* run) {
    const SampleSource& source = work.source;
    const int64_t checkpoint_samples = work.plan.checkpoint_samples;
    const int16_t* held = nullptr;
    int64_t held_begin = 0;
    int64_t held_end = 0;
    for (std::size_t i = 1; i < chunk.checkpoints.size(); ++i) {
        const int64_t at = chunk.begin + static_cast<int64_t>(i - 1) * checkpoint_samples;
        const int64_t length = std::min(checkpoint_samples, chunk.end - at);
        if (chunk.checkpoints[i].zeros_before) {
            level_meter_feed_zeros(length, &run->meter);
        } else {
            if (held == nullptr || at < held_begin || at + length > held_end) {
                held_begin = at;
                held_end = std::min(at + work.fetch_samples, chunk.end);
                held = source.fetch(source.context, held_begin, held_end - held_begin, buffer);
                if (held == nullptr) return false;
            }
            level_meter_feed_pcm16(held + (at - held_begin), length, &run->meter);
        }
        if (same_trajectory(trajectory_of(run->meter), chunk.checkpoints[i].state)) {
            run->met_at = i;
            return true;
        }
    }
    return true;
}

// Carries the true state through one chunk: the worker's counts where it
// began in the true state, else the true meter's up to where it meets the
// worker's and the worker's after. False when the source fails.
bool join_chunk(const ParallelMeterWork& work, const Chunk& chunk, const LevelMeter& meter,
                int16_t* buffer, TrueState* truth, ParallelMeterStats* counted) {
    const Checkpoint& last = chunk.checkpoints.back();
    if (same_trajectory(truth->trajectory, chunk.checkpoints.front().state)) {
        for (int j = 0; j < THRESHOLD_COUNT; ++j) truth->counts[j] += last.counts[j];
        truth->trajectory = last.state;
        counted->matched_at_start += 1;
        return true;
    }
    RunOn run;
    run.meter = meter;
    set_trajectory(&run.meter, truth->trajectory);
    clear_accumulators(&run.meter);
    if (!run_on(work, chunk, buffer, &run)) return false;
    if (run.met_at != 0) {
        const Checkpoint& meeting = chunk.checkpoints[run.met_at];
        for (int j = 0; j < THRESHOLD_COUNT; ++j) {
            truth->counts[j] += run.meter.activity_count[j] + (last.counts[j] - meeting.counts[j]);
        }
        truth->trajectory = last.state;
        counted->matched_at_checkpoint += 1;
    } else {
        for (int j = 0; j < THRESHOLD_COUNT; ++j) truth->counts[j] += run.meter.activity_count[j];
        truth->trajectory = trajectory_of(run.meter);
        counted->ran_through += 1;
    }
    return true;
}

// The square sum from `square_sum` on, sample by sample from `first` to the
// recording's end, as the sequential update sums. False when the source fails.
bool resum_squares(const ParallelMeterWork& work, int64_t first, int16_t* buffer,
                   double* square_sum) {
    constexpr double PCM16_TO_UNIT = 1.0 / 32768.0;
    const SampleSource& source = work.source;
    double sum = *square_sum;
    for (int64_t from = first; from < work.length; from += work.fetch_samples) {
        const int64_t count = std::min(work.fetch_samples, work.length - from);
        const int16_t* samples = source.fetch(source.context, from, count, buffer);
        if (samples == nullptr) return false;
        for (int64_t i = 0; i < count; ++i) {
            const double x = static_cast<double>(samples[i]) * PCM16_TO_UNIT;
            sum = sum + x * x;
        }
    }
    *square_sum = sum;
    return true;
}

// The chunks' extremes in order into `result`, and its sums: the sample
// sum in whole steps (exact throughout, checked by parallel_meter_init),
// the square sum in whole steps while below 2^53 and sample by sample from
// the chunk where it reaches it. False when the source fails.
bool combine_sums(const ParallelMeterWork& work, int16_t* buffer, LevelMeter* result,
                  ParallelMeterStats* counted) {
    double sample_steps = work.sample_steps;
    double square_steps = work.square_steps;
    double square_sum = 0.0;
    bool square_done = false;
    for (const Chunk& chunk : work.chunks) {
        const LevelMeter& s = chunk.summary;
        result->max_abs = s.max_abs > result->max_abs ? s.max_abs : result->max_abs;
        result->max_sample = s.max_sample > result->max_sample ? s.max_sample : result->max_sample;
        result->min_sample = s.min_sample < result->min_sample ? s.min_sample : result->min_sample;
        sample_steps += s.sample_sum * SAMPLE_STEPS;
        if (square_done) continue;
        // A chunk's own square sum is exact when below 2^53 steps: its
        // partial sums only grow, and a rounded one stays at 2^53 or above.
        const double chunk_steps = s.square_sum * SQUARE_STEPS;
        if (chunk_steps < EXACT_LIMIT && square_steps + chunk_steps < EXACT_LIMIT) {
            square_steps += chunk_steps;
            continue;
        }
        square_sum = square_steps / SQUARE_STEPS;
        if (!resum_squares(work, chunk.begin, buffer, &square_sum)) return false;
        square_done = true;
        counted->square_sum_resummed = true;
    }
    result->square_sum = square_done ? square_sum : square_steps / SQUARE_STEPS;
    result->sample_sum = sample_steps / SAMPLE_STEPS;
    return true;
}

}  // namespace

ParallelMeterStatus parallel_meter_finish(ParallelMeterWork* work, int16_t* buffer,
                                          LevelMeter* meter, ParallelMeterStats* stats) {
    for (const Chunk& chunk : work->chunks) {
        if (!chunk.read) return ParallelMeterStatus::read_failed;
    }
    ParallelMeterStats counted;
    counted.chunks = static_cast<int>(work->chunks.size());
    TrueState truth;
    truth.trajectory = trajectory_of(*meter);
    std::copy(meter->activity_count, meter->activity_count + THRESHOLD_COUNT, truth.counts);
    for (const Chunk& chunk : work->chunks) {
        if (!join_chunk(*work, chunk, *meter, buffer, &truth, &counted)) {
            return ParallelMeterStatus::read_failed;
        }
    }
    LevelMeter result = *meter;
    if (!combine_sums(*work, buffer, &result, &counted)) return ParallelMeterStatus::read_failed;
    result.sample_count += static_cast<uint64_t>(work->length);
    set_trajectory(&result, truth.trajectory);
    std::copy(truth.counts, truth.counts + THRESHOLD_COUNT, result.activity_count);
    *meter = result;
    if (stats != nullptr) *stats = counted;
    return ParallelMeterStatus::ok;
}

ParallelMeterStatus level_meter_feed_pcm16_parallel(const SampleSource& source, int64_t length,
                                                    const ParallelMeterPlan& plan,
                                                    LevelMeter* meter,
                                                    ParallelMeterStats* stats) {
    if (length <= 0) {
        if (stats != nullptr) *stats = ParallelMeterStats{};
        return ParallelMeterStatus::ok;
    }
    ParallelMeterWork work;
    std::vector<int16_t> buffers;
    bool planned = parallel_meter_init(source, length, plan, *meter, &work);
    int threads = 1;
    int64_t buffer_samples = 0;
    if (planned) {
        threads = static_cast<int>(
            std::min<int64_t>(std::max(1, plan.threads), static_cast<int64_t>(work.chunks.size())));
        buffer_samples = parallel_meter_buffer_samples(work);
        try {
            buffers.resize(static_cast<std::size_t>(buffer_samples) *
                           static_cast<std::size_t>(threads));
        } catch (const std::bad_alloc&) {
            planned = false;
        } catch (const std::length_error&) {
            planned = false;
        }
    }
    if (!planned) return feed_sequential(source, length, meter, stats);
    const int started = run_tasks(
        threads, static_cast<int64_t>(work.chunks.size()),
        [&](int64_t k, int worker) {
            parallel_meter_chunk(&work, static_cast<std::size_t>(k),
                                 buffers.data() + static_cast<std::size_t>(worker) *
                                                      static_cast<std::size_t>(buffer_samples));
        },
        plan.startable_threads);
    const ParallelMeterStatus status = parallel_meter_finish(&work, buffers.data(), meter, stats);
    if (stats != nullptr) stats->threads_started = started;
    return status;
}

int meter_threads(unsigned hardware, const char* cap) {
    int threads = hardware == 0 ? 1 : static_cast<int>(std::min<unsigned>(hardware, 1u << 16));
    if (cap != nullptr && *cap != '\0') {
        char* end = nullptr;
        const long value = std::strtol(cap, &end, 10);
        if (*end == '\0' && value > 0 && value < threads) threads = static_cast<int>(value);
    }
    return threads;
}

int available_meter_threads() {
    return meter_threads(std::thread::hardware_concurrency(), std::getenv("NSM_THREADS"));
}

}  // namespace nsm
