// The RIFF/WAVE chunk walk: finds where a WAV file's samples are and checks
// that they are the only kind this tool reads.
#include <algorithm>
#include <cstring>

#include "signal/signal.h"

namespace nsm {
namespace {

// Offsets inside the "fmt " content.
constexpr int FMT_TAG = 0;
constexpr int FMT_CHANNELS = 2;
constexpr int FMT_RATE = 4;
constexpr int FMT_BITS = 14;
constexpr int FMT_EXTENSION_SIZE = 16;
constexpr int FMT_SUB_FORMAT = 24;
// Bytes of the extension that must follow for WAVE_FORMAT_EXTENSIBLE.
constexpr uint16_t FMT_EXTENSIBLE_EXTENSION_BYTES = 22;
constexpr int GUID_BYTES = 16;
// The PCM sub-format: format tag 1 in the first two bytes, then the fixed
// tail that every tag-derived sub-format shares.
constexpr unsigned char PCM_SUB_FORMAT[GUID_BYTES] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                      0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool same_id(const unsigned char* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

}  // namespace

bool wav_format_supported(const unsigned char* fmt, int64_t size) {
    if (size < WAV_FMT_MIN_BYTES) return false;
    const uint16_t tag = le16(fmt + FMT_TAG);
    if (tag == WAV_FORMAT_EXTENSIBLE) {
        if (size < WAV_FMT_EXTENSIBLE_BYTES) return false;
        if (le16(fmt + FMT_EXTENSION_SIZE) < FMT_EXTENSIBLE_EXTENSION_BYTES) return false;
        if (std::memcmp(fmt + FMT_SUB_FORMAT, PCM_SUB_FORMAT, GUID_BYTES) != 0) return false;
    } else if (tag != WAV_FORMAT_PCM) {
        return false;
    }
    return le16(fmt + FMT_CHANNELS) == WAV_CHANNELS && le32(fmt + FMT_RATE) == WAV_SAMPLE_RATE &&
           le16(fmt + FMT_BITS) == WAV_BITS_PER_SAMPLE;
}

WavHeaderStatus wav_header_layout(SignalSource* source, int64_t size, SignalLayout* layout) {
    // Every read below stays inside `size`, so a short one is a read error
    // (or a file cut while it was read), never a sign of another format.
    unsigned char preamble[RIFF_PREAMBLE_BYTES];
    if (size < RIFF_PREAMBLE_BYTES) return WavHeaderStatus::not_riff_wave;
    if (signal_source_read_at(source, 0, preamble, RIFF_PREAMBLE_BYTES) < RIFF_PREAMBLE_BYTES) {
        return WavHeaderStatus::read_failed;
    }
    if (!same_id(preamble, "RIFF") || !same_id(preamble + 8, "WAVE")) {
        return WavHeaderStatus::not_riff_wave;
    }

    // Every "fmt " chunk met before the data must declare the format; a
    // file that says two different things is not trusted either way.
    bool format_seen = false;
    int64_t chunk = RIFF_PREAMBLE_BYTES;
    while (size - chunk >= WAV_CHUNK_HEADER_BYTES) {
        unsigned char header[WAV_CHUNK_HEADER_BYTES];
        if (signal_source_read_at(source, chunk, header, WAV_CHUNK_HEADER_BYTES) <
            WAV_CHUNK_HEADER_BYTES) {
            return WavHeaderStatus::read_failed;
        }
        const int64_t content = chunk + WAV_CHUNK_HEADER_BYTES;
        const int64_t content_bytes = le32(header + 4);
        if (same_id(header, "data")) {
            if (!format_seen) return WavHeaderStatus::bad_format;
            layout->header_bytes = content;
            const bool size_unknown = content_bytes == WAV_SIZE_UNKNOWN_ZERO ||
                                      content_bytes == WAV_SIZE_UNKNOWN_MAX;
            const bool beyond_file = content_bytes > size - content;
            if (size_unknown) {
                layout->oddities.push_back(Oddity::data_size_streaming);
            } else if (beyond_file) {
                layout->oddities.push_back(Oddity::data_size_beyond_file);
            }
            layout->samples_end = size_unknown || beyond_file ? size : content + content_bytes;
            return WavHeaderStatus::ok;
        }
        if (content_bytes > size - content) return WavHeaderStatus::bad_format;
        if (same_id(header, "fmt ")) {
            unsigned char fmt[WAV_FMT_EXTENSIBLE_BYTES];
            const int64_t wanted = std::min<int64_t>(content_bytes, WAV_FMT_EXTENSIBLE_BYTES);
            if (signal_source_read_at(source, content, fmt, wanted) < wanted) {
                return WavHeaderStatus::read_failed;
            }
            if (!wav_format_supported(fmt, wanted)) return WavHeaderStatus::bad_format;
            format_seen = true;
        }
        // Chunk contents are padded to an even length.
        chunk = content + content_bytes + (content_bytes & 1);
    }
    return WavHeaderStatus::bad_format;
}

}  // namespace nsm
