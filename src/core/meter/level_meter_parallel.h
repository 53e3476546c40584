// The level meter's block update over a long recording of 16-bit samples,
// cut into chunks metered on several threads, with a record equal bit for
// bit to level_meter_feed_pcm16's over the same samples.
//
// The counts of a sample depend on the meter's trajectory state (the two
// envelopes and the hangover counts) before it. Two trajectories fed the
// same samples from different states become identical after some seconds
// of real signal, and stay so. So each chunk but the first is metered from
// a guessed state some samples before it, keeping checkpoints of its state;
// afterwards the true state at each chunk's start is compared with the
// worker's, field by field. Where they differ, the true trajectory is run
// on, one checkpoint at a time, until it equals the worker's (the rest of
// the worker's counts are then the true ones) or through the whole chunk.
// Counts and extremes combine exactly; the sums of 16-bit samples and of
// their squares are whole multiples of 2^-15 and 2^-30 and combine exactly
// while their whole-number totals stay below 2^53; past that point the
// square sum is summed again sample by sample, as the sequential meter does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meter/level_meter.h"

namespace nsm {

// Where the samples come from: fills or points to samples
// first .. first + count - 1 of the recording. Returns a pointer to them
// (`buffer`, of at least `count` samples, or memory of the source's own),
// or null when they cannot be had. Called from several threads at once,
// each with a buffer of its own.
struct SampleSource {
    const int16_t* (*fetch)(void* context, int64_t first, int64_t count, int16_t* buffer) =
        nullptr;
    void* context = nullptr;
};

// A source over samples in memory, which it points into.
SampleSource memory_sample_source(const int16_t* samples);

// Samples a worker meters before its chunk from the guessed state: longer
// than the trajectories take to meet on speech (about 19000 at worst).
inline constexpr int64_t PARALLEL_WARM_UP_SAMPLES = 32768;
// Samples between two checkpoints of a worker's state.
inline constexpr int64_t PARALLEL_CHECKPOINT_SAMPLES = 4096;
// Shortest chunk worth a thread of its own. Below it the threads' start,
// the warm-up and the check cost more than the chunk's share saves; set
// from the measurements in bench/README.md.
inline constexpr int64_t PARALLEL_MIN_CHUNK_SAMPLES = 262144;

// Chunks per thread: more chunks than threads, so that a thread that the
// machine leaves waiting holds up only a small share of the work, while each
// extra chunk costs one more warm-up.
inline constexpr int PARALLEL_CHUNKS_PER_THREAD = 4;

struct ParallelMeterPlan {
    int threads = 1;  // at most this many threads, the caller's included
    int chunks_per_thread = PARALLEL_CHUNKS_PER_THREAD;
    int64_t warm_up_samples = PARALLEL_WARM_UP_SAMPLES;
    int64_t checkpoint_samples = PARALLEL_CHECKPOINT_SAMPLES;
    int64_t min_chunk_samples = PARALLEL_MIN_CHUNK_SAMPLES;
    // For the tests: every worker but the first starts at its chunk from a
    // state no true trajectory takes (negative envelopes), so that every
    // chunk after the first goes through the check's fallback.
    bool force_fallback = false;
    // For the tests: threads past this many (besides the caller's) are
    // taken as failing to start; negative for no limit.
    int startable_threads = -1;
};

// How the work went, for tests and benchmarks.
struct ParallelMeterStats {
    int chunks = 0;
    int threads_started = 0;         // besides the caller's
    int matched_at_start = 0;        // chunks whose worker began in the true state
    int matched_at_checkpoint = 0;   // chunks where the true trajectory met the worker's
    int ran_through = 0;             // chunks metered again from start to end
    bool square_sum_resummed = false;  // the exact square sum reached 2^53
};

enum class ParallelMeterStatus {
    ok,
    read_failed,  // the source could not give some samples; the record is left as it was
};

// Feeds samples 0 .. length - 1 of `source` to `meter`: afterwards the
// record equals, bit for bit, the one level_meter_feed_pcm16 leaves after
// the same samples, whatever the plan. A record whose sums are not whole
// multiples of the sample steps, a length too short for two chunks, or a
// single thread takes the sequential update. Threads that cannot be
// started leave their chunks to the others, down to the caller's alone.
ParallelMeterStatus level_meter_feed_pcm16_parallel(const SampleSource& source, int64_t length,
                                                    const ParallelMeterPlan& plan,
                                                    LevelMeter* meter,
                                                    ParallelMeterStats* stats = nullptr);

// The same in three steps, for a caller that shares its threads between
// the chunks and work of its own: parallel_meter_init plans the chunks,
// parallel_meter_chunk meters one (each chunk once, on any thread, several
// at the same time), and parallel_meter_finish, after the last, checks and
// combines them into the record.

// The part of the record that decides the counts of the samples to come.
struct MeterTrajectory {
    double envelope_1;
    double envelope_2;
    int32_t hangover_count[THRESHOLD_COUNT];
};

struct MeterCheckpoint {
    MeterTrajectory state;
    uint64_t counts[THRESHOLD_COUNT];  // since the chunk's start
    // The piece that ends here held only zeros: the check feeds it as
    // zeros (level_meter_feed_zeros) instead of reading it again.
    bool zeros_before = false;
};

struct MeterChunk {
    int64_t begin = 0;
    int64_t end = 0;
    // At begin, begin + checkpoint_samples, ... and at end.
    std::vector<MeterCheckpoint> checkpoints;
    // The chunk's extremes from neutral start values and its sums from
    // zero; the envelopes and counts of this record are the worker's.
    LevelMeter summary{};
    bool read = false;  // the source gave all its samples
};

struct ParallelMeterWork {
    SampleSource source;
    int64_t length = 0;
    ParallelMeterPlan plan;
    LevelMeter start{};      // the caller's record
    MeterTrajectory guess{};  // where workers start before their chunks
    int64_t fetch_samples = 0;
    std::vector<MeterChunk> chunks;
    // The record's sums in whole steps of 2^-15 and 2^-30.
    double sample_steps = 0.0;
    double square_steps = 0.0;
};

// Plans the chunks of feeding samples 0 .. length - 1 to `meter`. False
// when the sequential update is the one to take (one chunk, sums not in
// whole steps, no memory for the checkpoints); `work` is then unused.
bool parallel_meter_init(const SampleSource& source, int64_t length,
                         const ParallelMeterPlan& plan, const LevelMeter& meter,
                         ParallelMeterWork* work);
// Samples of the buffer that each thread calling parallel_meter_chunk or
// parallel_meter_finish hands over, its own.
int64_t parallel_meter_buffer_samples(const ParallelMeterWork& work);
void parallel_meter_chunk(ParallelMeterWork* work, std::size_t chunk, int16_t* buffer);
// The check, on one thread once every chunk is metered: `meter` (the
// record given to parallel_meter_init) then equals what the sequential
// update leaves.
ParallelMeterStatus parallel_meter_finish(ParallelMeterWork* work, int16_t* buffer,
                                          LevelMeter* meter, ParallelMeterStats* stats = nullptr);

// Threads for the meter: `hardware` (what the machine reports, 0 when
// unknown, taken as 1), capped by `cap`, the text of the environment
// variable NSM_THREADS (null when unset), where it is a positive whole
// number; any other text leaves the machine's count.
int meter_threads(unsigned hardware, const char* cap);
// The same for this machine and this process's environment.
int available_meter_threads();

}  // namespace nsm
