/*
 * Reads samples by position, so that threads can share one recording, and runs tasks side by side.
 * A PositionedSamples travels as the untyped context of a SampleSource; fetch_positioned turns
 * sample indexes into byte offsets and fills the caller's buffer.
 */
#include "nsmeasure/parallel_read.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace nsm {
namespace {

// Bytes `offset` .. offset + count - 1 of the source into `out`, silence
// for those before the first byte; false when the source holds fewer.
bool read_bytes_at(const SignalSource& source, int64_t offset, unsigned char* out,
                   int64_t count) {
    // For offset -6 and count 10, six zero bytes are written and four bytes are then read from
    // offset 0. A range wholly before the start ends with count 0.
    if (offset < 0) {
        const int64_t silence = std::min(count, -offset);
        std::memset(out, 0, static_cast<std::size_t>(silence));
        out += silence;
        count -= silence;
        offset = 0;
    }
    if (source.file == nullptr) {
        // Subtracting instead of adding offset and count avoids overflow; the first test keeps the
        // difference from going negative.
        if (offset > source.data_size || count > source.data_size - offset) return false;
        if (count > 0) std::memcpy(out, source.data + offset, static_cast<std::size_t>(count));
        return true;
    }
    const int fd = fileno(source.file);
    // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 means the end of the file came too early.
    while (count > 0) {
        const ssize_t got = ::pread(fd, out, static_cast<std::size_t>(count), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += got;
        count -= got;
    }
    return true;
}

const int16_t* fetch_positioned(void* context, int64_t first, int64_t count, int16_t* buffer) {
    const auto* samples = static_cast<const PositionedSamples*>(context);
    if (!read_bytes_at(*samples->source, samples->start_offset + BYTES_PER_SAMPLE * first,
                       reinterpret_cast<unsigned char*>(buffer), BYTES_PER_SAMPLE * count)) {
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

// Only the pointer is kept, so the PositionedSamples and the source it points to must outlive
// every fetch.
SampleSource positioned_sample_source(const PositionedSamples* samples) {
    SampleSource source;
    source.fetch = fetch_positioned;
    source.context = const_cast<PositionedSamples*>(samples);
    return source;
}

void run_concurrently(std::span<const std::function<void()>> tasks) {
    if (tasks.empty()) return;
    std::vector<std::thread> threads;
    std::vector<std::size_t> left;  // tasks whose thread did not start
    try {
        // Reserving first means that push_back in the handler below cannot throw while started
        // threads are still unjoined. If reserving fails, no thread exists yet and all tasks run
        // in turn.
        threads.reserve(tasks.size() - 1);
        left.reserve(tasks.size() - 1);
    } catch (const std::bad_alloc&) {
        for (const auto& task : tasks) task();
        return;
    }
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        try {
            threads.emplace_back(tasks[i]);
        } catch (const std::exception&) {  // no thread, or no room for the task's copy
            left.push_back(i);
        }
    }
    // Tasks must not throw: an exception leaving one on its own thread, or here before the joins,
    // ends the program.
    tasks[0]();
    for (const std::size_t i : left) tasks[i]();
    for (std::thread& t : threads) t.join();
}

}  // namespace nsm
