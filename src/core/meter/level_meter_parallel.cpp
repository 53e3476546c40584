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

ParallelMeterStatus parallel_meter_finish(ParallelMeterWork* work, int16_t* buffer,
                                          LevelMeter* meter, ParallelMeterStats* stats) {
    const SampleSource& source = work->source;
    const int64_t length = work->length;
    const int64_t checkpoint_samples = work->plan.checkpoint_samples;
    std::vector<Chunk>& chunks = work->chunks;
    for (const Chunk& chunk : chunks) {
        if (!chunk.read) return ParallelMeterStatus::read_failed;
    }
    ParallelMeterStats counted;
    counted.chunks = static_cast<int>(chunks.size());

    // The true trajectory through the chunks, in order.
    Trajectory truth = trajectory_of(*meter);
    uint64_t counts[THRESHOLD_COUNT];
    std::copy(meter->activity_count, meter->activity_count + THRESHOLD_COUNT, counts);
    for (const Chunk& chunk : chunks) {
        const Checkpoint& last = chunk.checkpoints.back();
        if (same_trajectory(truth, chunk.checkpoints.front().state)) {
            for (int j = 0; j < THRESHOLD_COUNT; ++j) counts[j] += last.counts[j];
            truth = last.state;
            counted.matched_at_start += 1;
            continue;
        }
        // Run the true trajectory on, through the worker's pieces, until it
        // meets the worker's at a checkpoint.
        LevelMeter true_meter = *meter;
        set_trajectory(&true_meter, truth);
        clear_accumulators(&true_meter);
        std::size_t reached = 0;
        bool met = false;
        const auto compare = [&](const LevelMeter& m) {
            reached += 1;
            if (!met && same_trajectory(trajectory_of(m), chunk.checkpoints[reached].state)) {
                met = true;
            }
        };
        // Piece by piece, as the worker cut them, stopping at a meeting;
        // the samples fetched as the worker fetched them.
        const int16_t* held = nullptr;
        int64_t held_begin = 0;
        int64_t held_end = 0;
        for (std::size_t i = 1; i < chunk.checkpoints.size() && !met; ++i) {
            const int64_t at = chunk.begin + static_cast<int64_t>(i - 1) * checkpoint_samples;
            const int64_t length = std::min(checkpoint_samples, chunk.end - at);
            if (chunk.checkpoints[i].zeros_before) {
                level_meter_feed_zeros(length, &true_meter);
            } else {
                if (held == nullptr || at < held_begin || at + length > held_end) {
                    held_begin = at;
                    held_end = std::min(at + work->fetch_samples, chunk.end);
                    held = source.fetch(source.context, held_begin, held_end - held_begin, buffer);
                    if (held == nullptr) return ParallelMeterStatus::read_failed;
                }
                level_meter_feed_pcm16(held + (at - held_begin), length, &true_meter);
            }
            compare(true_meter);
        }
        if (met) {
            const Checkpoint& meeting = chunk.checkpoints[reached];
            for (int j = 0; j < THRESHOLD_COUNT; ++j) {
                counts[j] += true_meter.activity_count[j] + (last.counts[j] - meeting.counts[j]);
            }
            truth = last.state;
            counted.matched_at_checkpoint += 1;
        } else {
            for (int j = 0; j < THRESHOLD_COUNT; ++j) counts[j] += true_meter.activity_count[j];
            truth = trajectory_of(true_meter);
            counted.ran_through += 1;
        }
    }

    // Extremes in order; the sample sum in whole steps (exact throughout,
    // checked above); the square sum in whole steps while below 2^53.
    LevelMeter result = *meter;
    double sample_steps = work->sample_steps;
    double square_steps = work->square_steps;
    double square_sum = 0.0;
    bool square_done = false;
    for (const Chunk& chunk : chunks) {
        const LevelMeter& s = chunk.summary;
        result.max_abs = s.max_abs > result.max_abs ? s.max_abs : result.max_abs;
        result.max_sample = s.max_sample > result.max_sample ? s.max_sample : result.max_sample;
        result.min_sample = s.min_sample < result.min_sample ? s.min_sample : result.min_sample;
        sample_steps += s.sample_sum * SAMPLE_STEPS;
        if (square_done) continue;
        // A chunk's own square sum is exact when below 2^53 steps: its
        // partial sums only grow, and a rounded one stays at 2^53 or above.
        const double chunk_steps = s.square_sum * SQUARE_STEPS;
        if (chunk_steps < EXACT_LIMIT && square_steps + chunk_steps < EXACT_LIMIT) {
            square_steps += chunk_steps;
            continue;
        }
        // From here on, sample by sample as the sequential update sums.
        constexpr double PCM16_TO_UNIT = 1.0 / 32768.0;
        square_sum = square_steps / SQUARE_STEPS;
        for (int64_t first = chunk.begin; first < length; first += work->fetch_samples) {
            const int64_t count = std::min(work->fetch_samples, length - first);
            const int16_t* samples = source.fetch(source.context, first, count, buffer);
            if (samples == nullptr) return ParallelMeterStatus::read_failed;
            for (int64_t i = 0; i < count; ++i) {
                const double x = static_cast<double>(samples[i]) * PCM16_TO_UNIT;
                square_sum = square_sum + x * x;
            }
        }
        square_done = true;
        counted.square_sum_resummed = true;
    }
    result.square_sum = square_done ? square_sum : square_steps / SQUARE_STEPS;
    result.sample_sum = sample_steps / SAMPLE_STEPS;
    result.sample_count += static_cast<uint64_t>(length);
    set_trajectory(&result, truth);
    std::copy(counts, counts + THRESHOLD_COUNT, result.activity_count);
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
