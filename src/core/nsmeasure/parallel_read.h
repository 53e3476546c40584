// The run's reading on several threads: the clean speech's level meter in
// chunks, and the three files' frame levels in pieces, all at once.
#pragma once

#include <cstdint>
#include <span>

#include "meter/level_meter_parallel.h"
#include "signal/signal.h"

namespace nsm {

// The parallel reading pays from this many speech samples on (eight
// chunks of the meter, about 4.4 minutes), and with at most one thread per
// chunk's worth of samples: below that the threads' start, on a busy
// machine above all, costs more than they save (bench/README.md).
inline constexpr int64_t PARALLEL_RUN_MIN_SPEECH_SAMPLES = 8 * PARALLEL_MIN_CHUNK_SAMPLES;

// Threads worth starting for a run whose speech has `speech_samples`:
// `threads`, at most one per PARALLEL_MIN_CHUNK_SAMPLES, and 1 below
// PARALLEL_RUN_MIN_SPEECH_SAMPLES.
[[nodiscard]] int run_threads(int threads, int64_t speech_samples);

// Frames of one file whose levels one task reads.
inline constexpr int64_t PARALLEL_LEVEL_PIECE_FRAMES = 8192;

// The samples of a located recording from its start offset on, for the
// meter's workers: read by position, so that several threads read at once
// and the located source's own position is left alone.
struct PositionedSamples {
    SignalSource source;       // from positioned_signal_source
    int64_t start_offset = 0;  // before the first byte, silence
};
SampleSource positioned_sample_source(const PositionedSamples* samples);

}  // namespace nsm

namespace nsm {

// One file's levels to read in pieces: its located source (left open and
// unmoved) and its start offset.
struct ParallelFile {
    const SignalSource* source = nullptr;  // null: nothing to read
    int64_t start_offset = 0;
    std::span<double> levels;
    bool read = false;  // every piece was read
};

// Reads the levels of `files` (the clean speech first) in pieces and meters
// the speech's first `speech_samples` samples in chunks, all as tasks on up
// to `threads` threads. Returns true when the meter took every sample; a
// file with a piece that could not be read keeps `read` false, for the
// caller to read again in order. Levels equal the one-thread reading's bit
// for bit, and so does the meter's record.
bool meter_and_read_levels(std::span<ParallelFile> files, int64_t speech_samples, int threads,
                           LevelMeter* meter);

}  // namespace nsm
