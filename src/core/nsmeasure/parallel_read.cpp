/*
 * Reads a long run's frame levels and meters its speech as one batch of tasks, in which every
 * thread reads by file position through its own copy of a source. The calling thread plans the
 * speech's chunks and cuts each file's levels into pieces; the tasks then fill separate parts of
 * the results. Once they are done, the pieces are folded into one flag per file and the meter is
 * finished. A false result or a cleared flag sends the caller back to reading in order.
 */
#include "nsmeasure/parallel_read.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <vector>

#include "parallel/task_pool.h"

namespace nsm {
namespace {

// Returns null on a short read, never a partly filled buffer. With a start offset of -10, a fetch
// of 160 samples from sample 0 zeroes 10 bytes (5 samples), then reads the other 310 from byte 0.
const int16_t* fetch_positioned(void* context, int64_t first, int64_t count, int16_t* buffer) {
    const auto* samples = static_cast<const PositionedSamples*>(context);
    // A copy for this call, whose position is its own.
    SignalSource source = samples->source;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    int64_t offset = samples->start_offset + BYTES_PER_SAMPLE * first;
    int64_t wanted = BYTES_PER_SAMPLE * count;
    if (offset < 0) {
        const int64_t silence = std::min(wanted, -offset);
        std::memset(bytes, 0, static_cast<std::size_t>(silence));
        bytes += silence;
        wanted -= silence;
        offset = 0;
    }
    if (wanted > 0 && signal_source_read_at(&source, offset, bytes, wanted) < wanted) {
        return nullptr;
    }
    // The bytes are little-endian 16-bit values.
    if constexpr (std::endian::native != std::endian::little) {
        for (int64_t i = 0; i < count; ++i) {
            const auto u = static_cast<uint16_t>(buffer[i]);
            buffer[i] = static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
        }
    }
    return buffer;
}

}  // namespace

SampleSource positioned_sample_source(const PositionedSamples* samples) {
    SampleSource source;
    source.fetch = fetch_positioned;
    // Only the pointer is kept, so the samples must outlive the source; fetch_positioned casts it
    // back to const.
    source.context = const_cast<PositionedSamples*>(samples);
    return source;
}

}  // namespace nsm

namespace nsm {

// With 16 threads, a speech of exactly eight chunks' worth of samples gets 8 threads, and one
// sample less gets 1.
int run_threads(int threads, int64_t speech_samples) {
    if (threads <= 1 || speech_samples < PARALLEL_RUN_MIN_SPEECH_SAMPLES) return 1;
    return static_cast<int>(
        std::min<int64_t>(threads, speech_samples / PARALLEL_MIN_CHUNK_SAMPLES));
}

bool meter_and_read_levels(std::span<ParallelFile> files, int64_t speech_samples, int threads,
                           LevelMeter* meter) {
    struct Piece {
        std::size_t file;
        int64_t first;
        int64_t frames;
        bool read;
    };
    // Cleared before any early return, so that the caller then reads every file again.
    for (ParallelFile& f : files) f.read = false;
    if (files.empty() || files[0].source == nullptr) return false;
    const PositionedSamples speech{positioned_signal_source(*files[0].source),
                                   files[0].start_offset};
    ParallelMeterPlan plan;
    plan.threads = threads;
    ParallelMeterWork work;
    std::vector<Piece> pieces;
    std::vector<int16_t> buffers;
    int64_t buffer_samples = 0;
    bool planned = false;
    try {
        planned = parallel_meter_init(positioned_sample_source(&speech), speech_samples, plan,
                                      *meter, &work);
        if (planned) {
            buffer_samples = parallel_meter_buffer_samples(work);
            // One slice per worker, taken here so that the chunk tasks share no buffer.
            buffers.resize(static_cast<std::size_t>(buffer_samples * std::max(1, threads)));
        }
        for (std::size_t f = 0; f < files.size(); ++f) {
            if (files[f].source == nullptr) continue;
            const auto frames = static_cast<int64_t>(files[f].levels.size());
            for (int64_t first = 0; first < frames; first += PARALLEL_LEVEL_PIECE_FRAMES) {
                // 20000 frames give pieces of 8192, 8192 and 3616.
                pieces.push_back({f, first, std::min(PARALLEL_LEVEL_PIECE_FRAMES, frames - first),
                                  false});
            }
        }
    } catch (const std::exception&) {
        return false;  // no memory: the caller reads every file in order
    }
    const auto piece_count = static_cast<int64_t>(pieces.size());
    const int64_t chunk_count = planned ? static_cast<int64_t>(work.chunks.size()) : 0;
    // The pieces first: they take longer than a chunk.
    run_tasks(threads, piece_count + chunk_count, [&](int64_t i, int worker) {
        // Indexes below piece_count are pieces; the rest, less piece_count, are chunks.
        if (i < piece_count) {
            Piece& p = pieces[static_cast<std::size_t>(i)];
            const ParallelFile& f = files[p.file];
            SignalSource source = positioned_signal_source(*f.source);
            try {
                p.read = read_frame_levels(&source, f.start_offset + p.first * FRAME_BYTES,
                                           f.levels.subspan(static_cast<std::size_t>(p.first),
                                                            static_cast<std::size_t>(p.frames))) ==
                         SignalStatus::ok;
            } catch (const std::exception&) {
                p.read = false;  // no memory for the read's buffer
            }
            return;
        }
        parallel_meter_chunk(&work, static_cast<std::size_t>(i - piece_count),
                             buffers.data() + static_cast<std::size_t>(worker * buffer_samples));
    });
    // Set after the tasks, since pieces of one file share this flag. A file with no frames has no
    // pieces and counts as read.
    for (ParallelFile& f : files) f.read = f.source != nullptr;
    for (const Piece& p : pieces) files[p.file].read = files[p.file].read && p.read;
    // A failed meter leaves the files' flags standing, so levels already read for the later files
    // are kept.
    return planned &&
           parallel_meter_finish(&work, buffers.data(), meter) == ParallelMeterStatus::ok;
}

}  // namespace nsm
