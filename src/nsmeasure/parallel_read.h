// The run's reading on several threads: the clean speech's level meter in
// chunks, and the three files' frame levels at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "meter/level_meter_parallel.h"
#include "signal/signal.h"

namespace nsm {

// The parallel reading pays from this many speech samples on (two chunks
// of the meter, about 65 s): below it the threads' start costs more than
// they save (bench/README.md).
inline constexpr int64_t PARALLEL_RUN_MIN_SPEECH_SAMPLES = 2 * PARALLEL_MIN_CHUNK_SAMPLES;

// The samples of a located recording from its start offset on, read by
// position (pread, or from memory), so that several threads read at once
// and the source's own position is left alone.
struct PositionedSamples {
    const SignalSource* source = nullptr;
    int64_t start_offset = 0;  // before the first byte, silence
};
SampleSource positioned_sample_source(const PositionedSamples* samples);

// Runs every task, each but the first on a thread of its own and the first
// on the calling thread; a task whose thread cannot start runs on the
// calling thread afterwards. Returns when all are done.
void run_concurrently(std::span<const std::function<void()>> tasks);

}  // namespace nsm
