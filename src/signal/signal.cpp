/*
 * Reads 16-bit samples from a file or a memory buffer and turns them into one level in dB per
 * frame. Both kinds of source share one struct, told apart by whether `file` is null, and a read
 * goes on from where the last seek or read stopped. read_frame_levels runs the whole path: size,
 * header layout, start offset, frame count, then batches of frames decoded, converted to float and
 * measured. The size has to come first, because the layout and the frame count are worked out from
 * it.
 */
#include "signal/signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    if (source->file != nullptr) {
        return static_cast<int64_t>(
            std::fread(out, 1, static_cast<std::size_t>(wanted), source->file));
    }
    // A seek may leave the position past the end, so the difference is held at 0 and such a read
    // returns no bytes instead of a negative count.
    const int64_t available = std::max<int64_t>(0, source->data_size - source->position);
    const int64_t n = std::min(wanted, available);
    if (n > 0) std::memcpy(out, source->data + source->position, static_cast<std::size_t>(n));
    source->position += n;
    return n;
}

void source_seek(SignalSource* source, int64_t offset) {
    if (source->file != nullptr) {
        fseeko(source->file, static_cast<off_t>(offset), SEEK_SET);
    } else {
        source->position = offset;
    }
}


}  // namespace

// The source keeps the pointer and copies nothing, so `data` has to outlive it.
SignalSource memory_signal_source(const unsigned char* data, std::size_t size) {
    SignalSource source;
    source.data = data;
    source.data_size = static_cast<int64_t>(size);
    return source;
}

SignalStatus open_signal_file(const std::string& name, SignalSource* source) {
    // Opened without blocking so that a pipe with no writer cannot hang the
    // run; only regular files and block devices have a size to go by.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return SignalStatus::open_failed;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
        ::close(fd);
        return SignalStatus::open_failed;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes both; on failure it still has to
    // be closed by hand.
    if (file == nullptr) {
        ::close(fd);
        return SignalStatus::open_failed;
    }
    *source = SignalSource{};
    source->file = file;
    return SignalStatus::ok;
}

// Returns -1 when the size cannot be found. A file is measured by seeking to its end, so the
// source is put back to its start afterwards.
int64_t signal_file_size(SignalSource* source) {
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

void close_signal_file(SignalSource* source) {
    if (source->file != nullptr) std::fclose(source->file);
    source->file = nullptr;
}

int64_t signal_source_read_at(SignalSource* source, int64_t offset, unsigned char* out,
                              int64_t count) {
    source_seek(source, offset);
    return source_read(source, out, count);
}

// The mark may stand anywhere in the name. Without it the source counts as bare samples from byte
// 0 to the end, and no header is looked for.
SignalStatus signal_layout(const std::string& name, SignalSource* source, int64_t size,
                           SignalLayout* layout) {
    layout->header_bytes = 0;
    layout->samples_end = size;
    if (name.find(WAV_NAME_MARK) == std::string::npos) return SignalStatus::ok;
    switch (wav_header_layout(source, size, layout)) {
        case WavHeaderStatus::ok:
            return SignalStatus::ok;
        case WavHeaderStatus::bad_format:
            return SignalStatus::bad_wav_format;
        case WavHeaderStatus::not_riff_wave:
            break;
    }
    // Not a RIFF/WAVE file: the fixed header is skipped unread.
    layout->header_bytes = WAV_HEADER_BYTES;
    layout->samples_end = size;
    return SignalStatus::ok;
}

void pcm16_to_float(int count, const int16_t* samples, float* floats) {
    for (int i = 0; i < count; ++i) {
        floats[i] = static_cast<float>(static_cast<double>(samples[i]) * PCM16_SCALE);
    }
}

double frame_level_db(const float* frame) {
    double sum = 0.0;
    for (int i = 0; i < FRAME_SAMPLES; ++i) {
        const double x = static_cast<double>(frame[i]);
        sum = sum + x * x;
    }
    const double mean_square = sum * FRAME_MEAN_FACTOR;
    // The floor keeps log10 away from 0: a frame of zeros gives 10 * log10(FRAME_POWER_FLOOR), not
    // minus infinity.
    const double power = FRAME_POWER_FLOOR > mean_square ? FRAME_POWER_FLOOR : mean_square;
    return 10.0 * std::log10(power);
}

int64_t frame_count_of(int64_t byte_length) {
    // Equal to floor(byte_length * 0.00625) in double precision for every
    // length below 2^34 (checked in the tests); integer division stays exact
    // beyond, where the product would round up past the last whole frame.
    if (byte_length >= 0) return byte_length / FRAME_BYTES;
    // Rounds down, not towards zero: a length of -1 gives -1, where integer division would give 0
    // and hide that the start lies past the end.
    return static_cast<int64_t>(std::floor(static_cast<double>(byte_length) * 0.00625));
}

// `count` is carried from call to call and keeps the smallest byte length met, so a file longer
// than an earlier one is read only as far as the shorter one's frames. `levels` is replaced, and
// is complete only when ok is returned. A source passed in by the caller is closed here too, on
// success and on failure.
SignalStatus read_frame_levels(const std::string& name, int32_t delay, LevelMeter* meter,
                               double* asl_db, FrameCountState* count, FrameLevels* levels,
                               SignalSource* given_source) {
    SignalSource opened;
    SignalSource* source = given_source;
    if (source == nullptr) {
        const SignalStatus status = open_signal_file(name, &opened);
        if (status != SignalStatus::ok) return status;
        source = &opened;
    }
    struct Closer {
        SignalSource* source;
        ~Closer() { close_signal_file(source); }
    } closer{source};

    const int64_t size = signal_file_size(source);
    if (size < 0) return SignalStatus::open_failed;
    SignalLayout layout;
    const SignalStatus layout_status = signal_layout(name, source, size, &layout);
    if (layout_status != SignalStatus::ok) return layout_status;

    // `delay` counts samples of 2 bytes. With no header and a delay of -100 the start is -200: the
    // length grows by 200 bytes, the seek goes to 0 and 200 bytes of silence come first. With +100
    // the first 200 bytes are skipped.
    const int64_t start_offset = layout.header_bytes + 2 * static_cast<int64_t>(delay);
    const int64_t byte_length = layout.samples_end - start_offset;
    if (!count->set || byte_length < count->smallest_byte_length) {
        count->set = true;
        count->smallest_byte_length = byte_length;
        count->frame_count = frame_count_of(byte_length);
    }
    const int64_t frame_count = count->frame_count;
    if (frame_count < 0) return SignalStatus::alloc_failed;
    try {
        levels->assign(static_cast<std::size_t>(frame_count), 0.0);
    } catch (const std::bad_alloc&) {
        return SignalStatus::alloc_failed;
    } catch (const std::length_error&) {
        return SignalStatus::alloc_failed;
    }

    source_seek(source, std::max<int64_t>(0, start_offset));
    int64_t silence_bytes = std::max<int64_t>(0, -start_offset);
    if (meter != nullptr) level_meter_init(meter, SAMPLE_RATE);

    std::vector<unsigned char> buffer(static_cast<std::size_t>(FRAMES_PER_READ * FRAME_BYTES));
    int16_t samples[FRAME_SAMPLES];
    float floats[FRAME_SAMPLES];
    for (int64_t first = 0; first < frame_count; first += FRAMES_PER_READ) {
        const int64_t frames = std::min(FRAMES_PER_READ, frame_count - first);
        const int64_t wanted = frames * FRAME_BYTES;
        // The silence may be longer than one batch; what is left is carried over to the next.
        const int64_t silence = std::min(silence_bytes, wanted);
        std::memset(buffer.data(), 0, static_cast<std::size_t>(silence));
        silence_bytes -= silence;
        const int64_t got = silence + source_read(source, buffer.data() + silence, wanted - silence);
        if (got < wanted) return SignalStatus::read_failed;
        for (int64_t f = 0; f < frames; ++f) {
            const unsigned char* bytes = buffer.data() + f * FRAME_BYTES;
            for (int i = 0; i < FRAME_SAMPLES; ++i) {
                // Low byte first, whatever the machine's byte order; bytes FF FF give 65535, which
                // becomes -1.
                samples[i] = static_cast<int16_t>(
                    static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
            }
            pcm16_to_float(FRAME_SAMPLES, samples, floats);
            (*levels)[static_cast<std::size_t>(first + f)] = frame_level_db(floats);
            // Each frame overwrites the level, so the value after the last frame stays; with no
            // frames `asl_db` is left untouched.
            if (meter != nullptr) *asl_db = level_meter_process(floats, FRAME_SAMPLES, meter);
        }
    }
    return SignalStatus::ok;
}

}  // namespace nsm
