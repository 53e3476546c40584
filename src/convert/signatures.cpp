// What a file's first bytes say it is, and what a headerless G.711 file's
// name says: so that a recording in a format this tool does not read is
// refused by name instead of being measured as raw 16-bit samples.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "convert/convert.h"

namespace nsm {
namespace {

bool starts_with(const unsigned char* head, std::size_t size, const char* text,
                 std::size_t at = 0) {
    const std::size_t n = std::strlen(text);
    return size >= at + n && std::memcmp(head + at, text, n) == 0;
}

// The length of the MPEG audio frame whose header starts at `p`, or 0 when
// those four bytes are no valid frame header (reserved version, layer,
// bit rate or sample rate; "free" bit rate is not taken either).
std::size_t mpeg_frame_bytes(const unsigned char* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const int layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrate_index = (p[2] >> 4) & 15;
    const int rate_index = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3) {
        return 0;
    }
    static constexpr int KBPS_V1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // III
    };
    static constexpr int KBPS_V2[3][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // II
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // III
    };
    static constexpr int RATES_V1[3] = {44100, 48000, 32000};
    const int layer_row = 3 - layer;  // 0: I, 1: II, 2: III
    const bool v1 = version == 3;
    const int kbps = v1 ? KBPS_V1[layer_row][bitrate_index] : KBPS_V2[layer_row][bitrate_index];
    const int rate = RATES_V1[rate_index] / (version == 3 ? 1 : version == 2 ? 2 : 4);
    if (layer_row == 0) return static_cast<std::size_t>((12 * kbps * 1000 / rate + padding) * 4);
    const int per_frame = layer_row == 2 && !v1 ? 72 : 144;
    return static_cast<std::size_t>(per_frame * kbps * 1000 / rate + padding);
}

// ADTS: a 12-bit sync, layer 0, a sampling index below 13 and a frame
// length of at least its own header.
std::size_t adts_frame_bytes(const unsigned char* p) {
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
    if (((p[2] >> 2) & 15) >= 13) return 0;
    const std::size_t length = (static_cast<std::size_t>(p[3] & 3) << 11) |
                               (static_cast<std::size_t>(p[4]) << 3) | (p[5] >> 5);
    return length >= 7 ? length : 0;
}

// Two frames in a row, each with a valid header: one alone is what raw
// samples near -1 can look like.
bool frames_in_a_row(const unsigned char* head, std::size_t size,
                     std::size_t (*frame_bytes)(const unsigned char*), std::size_t header_bytes) {
    if (size < header_bytes) return false;
    const std::size_t first = frame_bytes(head);
    if (first == 0 || first + header_bytes > size) return false;
    return frame_bytes(head + first) != 0;
}

bool id3_tag(const unsigned char* head, std::size_t size) {
    // "ID3", a version and revision below 0xFF, flags, four 7-bit size bytes.
    if (!starts_with(head, size, "ID3") || size < 10) return false;
    if (head[3] == 0xFF || head[4] == 0xFF) return false;
    for (int i = 6; i < 10; ++i) {
        if (head[i] >= 0x80) return false;
    }
    return true;
}

std::string lower_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = name.substr(dot + 1);
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return extension;
}

}  // namespace

SignatureMatch match_signature(const unsigned char* head, std::size_t size) {
    // Formats libsndfile reads by their signature, then those it does not.
    if (starts_with(head, size, "OggS")) return {"Ogg", "\"OggS\"", true};
    if (starts_with(head, size, "fLaC")) return {"FLAC", "\"fLaC\"", true};
    if (starts_with(head, size, "FORM") &&
        (starts_with(head, size, "AIFF", 8) || starts_with(head, size, "AIFC", 8))) {
        return {"AIFF", "\"FORM\"", true};
    }
    if (starts_with(head, size, "caff")) return {"CAF", "\"caff\"", true};
    if (starts_with(head, size, ".snd")) return {"AU", "\".snd\"", true};
    if (id3_tag(head, size)) return {MPEG_AUDIO_FORMAT, "an ID3 tag", true};
    if (frames_in_a_row(head, size, mpeg_frame_bytes, 4)) {
        return {MPEG_AUDIO_FORMAT, "MPEG frame headers", true};
    }
    if (starts_with(head, size, "#!AMR")) return {"AMR", "\"#!AMR\"", false};
    if (starts_with(head, size, "ftyp", 4)) return {"MP4 (ISO media)", "an \"ftyp\" box", false};
    if (size >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) {
        return {"WebM/Matroska", "an EBML header", false};
    }
    if (frames_in_a_row(head, size, adts_frame_bytes, 7)) {
        return {"AAC (ADTS)", "ADTS frame headers", false};
    }
    return {};
}

G711Law g711_law_of_name(const std::string& name) {
    const std::string extension = lower_extension(name);
    if (extension == "ul" || extension == "ulaw") return G711Law::ulaw;
    if (extension == "al" || extension == "alaw") return G711Law::alaw;
    return G711Law::none;
}

}  // namespace nsm
