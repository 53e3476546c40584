// Builds WAV file bytes for tests: chunks, "fmt " contents and whole files.
#pragma once

#include <cstdint>
#include <string>

namespace nsm::test {

inline std::string le16(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}

// A chunk whose size field is the body's length, padded to an even length.
inline std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(static_cast<uint32_t>(body.size())) + body +
           (body.size() % 2 != 0 ? std::string(1, '\0') : std::string());
}

// A chunk header with any size field, for sizes that lie.
inline std::string chunk_header(const std::string& id, uint32_t size) {
    return id + le32(size);
}

inline constexpr uint16_t TAG_PCM = 1;
inline constexpr uint16_t TAG_FLOAT = 3;
inline constexpr uint16_t TAG_ALAW = 6;
inline constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;

// The 16 bytes of a plain "fmt " content.
inline std::string fmt_body(uint16_t tag = TAG_PCM, uint16_t channels = 1, uint32_t rate = 8000,
                            uint16_t bits = 16) {
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

inline const std::string PCM_SUB_FORMAT =
    std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
inline const std::string FLOAT_SUB_FORMAT =
    std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);

// The 40 bytes of a WAVE_FORMAT_EXTENSIBLE content, 16-bit mono 8000 Hz.
inline std::string extensible_body(const std::string& sub_format = PCM_SUB_FORMAT,
                                   uint16_t extension = 22) {
    return fmt_body(TAG_EXTENSIBLE) + le16(extension) + le16(16) + le32(4) + sub_format;
}

// "RIFF", the size of what follows, "WAVE", then the chunks as given.
inline std::string riff(const std::string& chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The usual file: a 16-byte "fmt " and the data, behind a 44-byte header.
inline std::string plain_wav(const std::string& samples,
                             const std::string& format = fmt_body()) {
    return riff(chunk("fmt ", format) + chunk("data", samples));
}

}  // namespace nsm::test
