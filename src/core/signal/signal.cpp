#include "signal/signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>


namespace nsm {
namespace {

// Frames fetched per read: large reads instead of one call per frame, with
// a fixed buffer whatever the recording's length.
constexpr int64_t FRAMES_PER_READ = 512;

// Bytes from the source into `out`; returns how many came.
int64_t source_read(SignalSource* source, unsigned char* out, int64_t wanted) {
    if (source->shared_descriptor >= 0) {
        int64_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::pread(source->shared_descriptor, out + got,
                                      static_cast<std::size_t>(wanted - got),
                                      static_cast<off_t>(source->position + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) source->error_number = errno;
            if (n <= 0) break;
            got += n;
        }
        source->position += got;
        return got;
    }
    if (source->pull != nullptr) {
        const int64_t n =
            source->pull_broken ? 0 : std::min(wanted, source->data_size - source->position);
        const int64_t got = n > 0 ? source->pull(source->pull_context, out, n) : 0;
        source->position += got;
        return got;
    }
    if (source->file != nullptr) {
        errno = 0;
        const auto got = static_cast<int64_t>(
            std::fread(out, 1, static_cast<std::size_t>(wanted), source->file));
        if (got < wanted && std::ferror(source->file)) {
            source->error_number = errno != 0 ? errno : EIO;
        }
        return got;
    }
    const int64_t available = std::max<int64_t>(0, source->data_size - source->position);
    const int64_t n = std::min(wanted, available);
    if (n > 0) std::memcpy(out, source->data + source->position, static_cast<std::size_t>(n));
    source->position += n;
    return n;
}

void source_seek(SignalSource* source, int64_t offset) {
    if (source->shared_descriptor >= 0) {
        source->position = offset;
        return;
    }
    if (source->pull != nullptr) {
        if (offset < source->position) source->pull_broken = true;
        unsigned char skipped[FRAME_BYTES * 16];
        while (!source->pull_broken && source->position < offset) {
            const int64_t step = std::min<int64_t>(offset - source->position, sizeof skipped);
            if (source_read(source, skipped, step) < step) source->pull_broken = true;
        }
        return;
    }
    if (source->file != nullptr) {
        fseeko(source->file, static_cast<off_t>(offset), SEEK_SET);
    } else {
        source->position = offset;
    }
}


}  // namespace

SignalSource memory_signal_source(const unsigned char* data, std::size_t size) {
    SignalSource source;
    source.data = data;
    source.data_size = static_cast<int64_t>(size);
    return source;
}

SignalSource pull_signal_source(SignalPull pull, void* context, int64_t size) {
    SignalSource source;
    source.pull = pull;
    source.pull_context = context;
    source.data_size = size;
    return source;
}

SignalStatus open_signal_file(const std::string& name, SignalSource* source,
                              int* error_number) {
    const auto failed = [&](SignalStatus status, int number) {
        if (error_number != nullptr) *error_number = number;
        return status;
    };
    // Opened without blocking so that a pipe with no writer cannot hang the
    // run; only regular files and block devices have a size to go by.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return failed(SignalStatus::open_failed, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int number = errno;
        ::close(fd);
        return failed(SignalStatus::open_failed, number);
    }
    if (!(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
        ::close(fd);
        return failed(SignalStatus::no_size, S_ISDIR(info.st_mode) ? EISDIR : 0);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        const int number = errno;
        ::close(fd);
        return failed(SignalStatus::open_failed, number);
    }
    *source = SignalSource{};
    source->file = file;
    return SignalStatus::ok;
}

int64_t signal_file_size(SignalSource* source) {
    if (source->pull != nullptr) {
        if (source->position != 0) source->pull_broken = true;
        return source->data_size;
    }
    if (source->file == nullptr) {
        source->position = 0;
        return source->data_size;
    }
    int64_t size = -1;
    if (fseeko(source->file, 0, SEEK_END) == 0) size = static_cast<int64_t>(ftello(source->file));
    fseeko(source->file, 0, SEEK_SET);
    std::clearerr(source->file);
    return size;
}

bool positionable(const SignalSource& source) { return source.pull == nullptr; }

SignalSource positioned_signal_source(const SignalSource& source) {
    SignalSource positioned = source;
    if (source.file != nullptr) {
        positioned.file = nullptr;
        positioned.shared_descriptor = fileno(source.file);
    }
    positioned.position = 0;
    positioned.error_number = 0;
    return positioned;
}

void close_signal_file(SignalSource* source) {
    if (source->file != nullptr) std::fclose(source->file);
    source->file = nullptr;
}

int64_t signal_source_read_at(SignalSource* source, int64_t offset, unsigned char* out,
                              int64_t count) {
    source_seek(source, offset);
    return source_read(source, out, count);
}

bool has_wav_name(const std::string& name) {
    return name.find(".wav") != std::string::npos;
}

SignalStatus signal_layout(const std::string& name, SignalSource* source, int64_t size,
                           SignalLayout* layout) {
    *layout = SignalLayout{};
    layout->samples_end = size;
    // A stream holds samples only, whatever its name.
    if (source->pull != nullptr) return SignalStatus::ok;
    if (has_wav_name(name)) {
        switch (wav_header_layout(source, size, layout)) {
            case WavHeaderStatus::ok:
                layout->header = HeaderKind::riff_chunks;
                break;
            case WavHeaderStatus::bad_format:
                layout->header = HeaderKind::riff_chunks;
                return SignalStatus::bad_wav_format;
            case WavHeaderStatus::read_failed:
                return SignalStatus::read_failed;
            case WavHeaderStatus::not_riff_wave:
                // Not a RIFF/WAVE file: the fixed header is skipped unread.
                layout->header = HeaderKind::skipped_44;
                layout->header_bytes = WAV_HEADER_BYTES;
                layout->samples_end = size;
                layout->oddities.push_back(Oddity::wav_name_without_riff);
                break;
        }
    }
    const int64_t sample_bytes = layout->samples_end - layout->header_bytes;
    if (sample_bytes > 0 && sample_bytes % BYTES_PER_SAMPLE != 0) {
        layout->oddities.push_back(Oddity::odd_trailing_byte);
    }
    return SignalStatus::ok;
}

namespace {

// Scale from a whole-number sum of squared 16-bit values to the sum of the
// squared floats: (2^-15)^2.
constexpr double PCM16_SQUARE_SCALE = PCM16_SCALE * PCM16_SCALE;

// The samples of a whole read, in place: the bytes are little-endian 16-bit
// values, so on a little-endian machine they already are the samples.
void pcm16_from_little_endian(int16_t* samples, int64_t count) {
    if constexpr (std::endian::native != std::endian::little) {
        for (int64_t i = 0; i < count; ++i) {
            const auto u = static_cast<uint16_t>(samples[i]);
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
        }
    }
}

#if defined(__x86_64__)
// The same with the multiply-add of 16-bit pairs: its 32-bit pair sums wrap
// as signed numbers only at 2 * (-32768)^2 = 2^31, which read as unsigned
// is right, and are widened to 64 bits before they are added up.
[[gnu::target("avx2")]] void frame_square_sums_avx2(const int16_t* samples, int64_t frames,
                                                    uint64_t* sums) {
    constexpr int LANE_SAMPLES = 16;
    static_assert(FRAME_SAMPLES % LANE_SAMPLES == 0);
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t f = 0; f < frames; ++f) {
        const int16_t* frame = samples + f * FRAME_SAMPLES;
        __m256i total = zero;
        for (int i = 0; i < FRAME_SAMPLES; i += LANE_SAMPLES) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
            const __m256i pairs = _mm256_madd_epi16(v, v);
            total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(pairs, zero));
            total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(pairs, zero));
        }
        const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total),
                                           _mm256_extracti128_si256(total, 1));
        sums[f] = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                  static_cast<uint64_t>(_mm_extract_epi64(half, 1));
    }
}
#endif

double level_of_power(double power) { return 10.0 * std::log10(power); }

}  // namespace

double frame_level_of_square_sum(double sum) {
    const double mean_square = sum * FRAME_MEAN_FACTOR;
    return level_of_power(FRAME_POWER_FLOOR > mean_square ? FRAME_POWER_FLOOR : mean_square);
}

void pcm16_to_bytes(int64_t count, const int16_t* samples, unsigned char* bytes) {
    for (int64_t i = 0; i < count; ++i) {
        const auto u = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
}

void pcm16_to_float(int count, const int16_t* samples, float* floats) {
    for (int i = 0; i < count; ++i) {
        floats[i] = static_cast<float>(static_cast<double>(samples[i]) * PCM16_SCALE);
    }
}

// Sum of the squared 16-bit values of every frame, in whole numbers. A
// square is at most 2^30, so two of them fit 32 unsigned bits and a frame's
// 80 fit 64. The sum of the squares of the floats v/32768 is this sum times
// 2^-30, and so is every partial sum of the first-to-last double sum: all
// are multiples of 2^-30 below 2^7, held exactly by a double. Converting the
// whole-number sum (below 2^37) and scaling it by 2^-30 is exact as well,
// so the result equals that double sum bit for bit.
void pcm16_frame_square_sums_portable(const int16_t* samples, int64_t frames, uint64_t* sums) {
    for (int64_t f = 0; f < frames; ++f) {
        const int16_t* frame = samples + f * FRAME_SAMPLES;
        uint64_t sum = 0;
        for (int i = 0; i < FRAME_SAMPLES; i += 2) {
            const int32_t a = frame[i];
            const int32_t b = frame[i + 1];
            sum += static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
        }
        sums[f] = sum;
    }
}

void pcm16_frame_square_sums(const int16_t* samples, int64_t frames, uint64_t* sums) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        frame_square_sums_avx2(samples, frames, sums);
        return;
    }
#endif
    pcm16_frame_square_sums_portable(samples, frames, sums);
}

double frame_level_db(const float* frame) {
    // A sample v/32768 squares to v^2/2^30, and every sum of up to 80 such
    // squares is a multiple of 2^-30 below 2^7, which a double holds
    // exactly. So the sum does not depend on the order of the additions,
    // and independent lanes (which the compiler turns into vector adds)
    // give the first-to-last sum bit for bit.
    constexpr int LANES = 8;
    static_assert(FRAME_SAMPLES % LANES == 0);
    double lane[LANES] = {};
    for (int i = 0; i < FRAME_SAMPLES; i += LANES) {
        for (int k = 0; k < LANES; ++k) {
            const double x = static_cast<double>(frame[i + k]);
            lane[k] = lane[k] + x * x;
        }
    }
    const double sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                       ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    return frame_level_of_square_sum(sum);
}

int64_t frame_count_of(int64_t byte_length) {
    // Equal to floor(byte_length * 0.00625) in double precision for every
    // length a file can have (checked in the tests over the 32-bit range;
    // the first difference lies at 2^53 bytes, where the length itself no
    // longer fits a double), and exact without that argument.
    if (byte_length >= 0) return byte_length / FRAME_BYTES;
    return static_cast<int64_t>(std::floor(static_cast<double>(byte_length) * 0.00625));
}

void place_samples(int32_t delay, SignalFileFacts* facts) {
    facts->start_offset = facts->layout.header_bytes + 2 * static_cast<int64_t>(delay);
    facts->byte_length = facts->layout.samples_end - facts->start_offset;
}

SignalStatus locate_samples(const std::string& name, const SignalSource* memory, int32_t delay,
                            SignalSource* source, SignalFileFacts* facts) {
    *facts = SignalFileFacts{};
    if (memory != nullptr) {
        *source = *memory;
    } else {
        const SignalStatus status = open_signal_file(name, source, &facts->error_number);
        if (status != SignalStatus::ok) return status;
    }
    const int64_t size = signal_file_size(source);
    if (size < 0) return SignalStatus::no_size;
    facts->size = size;
    const SignalStatus status = signal_layout(name, source, size, &facts->layout);
    if (status != SignalStatus::ok) {
        facts->error_number = source->error_number;  // a read error in the header
        return status;
    }
    place_samples(delay, facts);
    return SignalStatus::ok;
}

SignalStatus allocate_levels(int64_t frame_count, FrameLevels* levels) {
    if (frame_count < 0) return SignalStatus::too_short;
    try {
        levels->assign(static_cast<std::size_t>(frame_count), 0.0);
    } catch (const std::bad_alloc&) {
        return SignalStatus::alloc_failed;
    } catch (const std::length_error&) {
        return SignalStatus::alloc_failed;
    }
    return SignalStatus::ok;
}

int64_t signal_source_read(SignalSource* source, unsigned char* out, int64_t count) {
    return source_read(source, out, count);
}

void signal_source_start(SignalSource* source, int64_t start_offset) {
    source_seek(source, std::max<int64_t>(0, start_offset));
}

SignalStatus read_frame_levels(SignalSource* source, int64_t start_offset,
                               std::span<double> levels, const SampleSink& sink) {
    const auto frame_count = static_cast<int64_t>(levels.size());
    signal_source_start(source, start_offset);
    // A negative start reads silence before the first byte.
    int64_t silence_bytes = std::max<int64_t>(0, -start_offset);
    // The samples of one read and the square sums of their frames; memory
    // that runs out here is a failure like any other, not an exception.
    std::vector<int16_t> samples;
    std::vector<uint64_t> square_sums;
    try {
        samples.resize(static_cast<std::size_t>(FRAMES_PER_READ * FRAME_SAMPLES));
        square_sums.resize(static_cast<std::size_t>(FRAMES_PER_READ));
    } catch (const std::bad_alloc&) {
        return SignalStatus::alloc_failed;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(samples.data());
    // The level of every frame below the power floor, worked out once.
    const double floor_level_db = level_of_power(FRAME_POWER_FLOOR);
    for (int64_t first = 0; first < frame_count; first += FRAMES_PER_READ) {
        const int64_t frames = std::min(FRAMES_PER_READ, frame_count - first);
        const int64_t wanted = frames * FRAME_BYTES;
        const int64_t silence = std::min(silence_bytes, wanted);
        std::memset(bytes, 0, static_cast<std::size_t>(silence));
        silence_bytes -= silence;
        const int64_t got = silence + source_read(source, bytes + silence, wanted - silence);
        if (got < wanted) return SignalStatus::read_failed;
        const int64_t sample_total = frames * FRAME_SAMPLES;
        pcm16_from_little_endian(samples.data(), sample_total);
        pcm16_frame_square_sums(samples.data(), frames, square_sums.data());
        for (int64_t f = 0; f < frames; ++f) {
            const double sum = static_cast<double>(square_sums[static_cast<std::size_t>(f)]) *
                               PCM16_SQUARE_SCALE;
            const double mean_square = sum * FRAME_MEAN_FACTOR;
            levels[static_cast<std::size_t>(first + f)] =
                FRAME_POWER_FLOOR > mean_square ? floor_level_db : level_of_power(mean_square);
        }
        if (sink) sink(std::span<const int16_t>(samples.data(), static_cast<std::size_t>(sample_total)));
    }
    return SignalStatus::ok;
}

}  // namespace nsm
