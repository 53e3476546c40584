/*
 * Reads container structures straight from a SignalSource to tell whether an Ogg stream is
 * finished, whether MPEG audio has a length tag, and whether a sample chunk claims more than the
 * file holds. The caller supplies the file's size, and the chunk walks read headers and skip
 * contents by arithmetic. A failed or short read gives false, which for sample_data_beyond_file
 * means that no excess was found, not that the file is whole. No state is kept between calls.
 */
#include "convert/container_checks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace nsm {
namespace {

constexpr int64_t OGG_HEADER_BYTES = 27;
// A page has at most 255 segments of at most 255 bytes each: 27 + 255 + 65025 = 65307 bytes.
constexpr int64_t OGG_MAX_PAGE_BYTES = OGG_HEADER_BYTES + 255 + 255 * 255;
constexpr unsigned char OGG_END_OF_STREAM = 0x04;
constexpr int OGG_CHECKSUM_AT = 22;
constexpr int64_t ID3_HEADER_BYTES = 10;
// How far into the first frame a length tag may start.
constexpr int64_t MPEG_TAG_SEARCH_BYTES = 200;
constexpr uint32_t UNKNOWN_SIZE_ZERO = 0;
constexpr uint32_t UNKNOWN_SIZE_MAX = 0xFFFFFFFFu;
constexpr uint64_t UNKNOWN_SIZE64_MAX = ~uint64_t{0};

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, starting at 0.
uint32_t ogg_checksum(const unsigned char* data, std::size_t size) {
    uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte enters at the top of the register, so its highest bit is processed first.
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A short read counts as a failure, so callers never judge buffer bytes that were not filled.
bool read_exactly(SignalSource* source, int64_t at, unsigned char* out, int64_t count) {
    return signal_source_read_at(source, at, out, count) == count;
}

// The bytes of a whole, checksummed page at `at` of `tail`, or 0.
int64_t ogg_page_at(const std::vector<unsigned char>& tail, std::size_t at) {
    const std::size_t n = tail.size();
    // Each length is checked before the bytes it covers are used: the header, then the segment
    // table, then the body. With two segments of 255 and 10 bytes the page takes 27 + 2 + 265 =
    // 294 bytes.
    if (at + OGG_HEADER_BYTES > n || std::memcmp(tail.data() + at, "OggS", 4) != 0 ||
        tail[at + 4] != 0) {
        return 0;
    }
    const std::size_t segments = tail[at + 26];
    if (at + OGG_HEADER_BYTES + segments > n) return 0;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += tail[at + OGG_HEADER_BYTES + i];
    const std::size_t bytes = OGG_HEADER_BYTES + segments + body;
    if (at + bytes > n) return 0;
    // The checksum is defined over the page with its own field zeroed. That is done on a copy,
    // because tail is still needed unchanged for the other offsets tried.
    std::vector<unsigned char> page(tail.begin() + static_cast<std::ptrdiff_t>(at),
                                    tail.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    const uint32_t stored = le32(page.data() + OGG_CHECKSUM_AT);
    std::memset(page.data() + OGG_CHECKSUM_AT, 0, 4);
    return ogg_checksum(page.data(), page.size()) == stored ? static_cast<int64_t>(bytes) : 0;
}

}  // namespace

bool ogg_stream_complete(SignalSource* source, int64_t size) {
    // One largest page is enough: whatever its size, the last page lies whole within this tail.
    const int64_t first = std::max<int64_t>(0, size - OGG_MAX_PAGE_BYTES);
    std::vector<unsigned char> tail(static_cast<std::size_t>(size - first));
    if (!read_exactly(source, first, tail.data(), size - first)) return false;
    // The last page that ends exactly at the end of the file.
    for (std::size_t at = tail.size(); at-- > 0;) {
        const int64_t bytes = ogg_page_at(tail, at);
        // "OggS" may also occur by chance inside a page's body; it counts only if a page with the
        // right checksum starts there and ends at the last byte. An empty file has no offset to
        // try and gives false.
        if (bytes > 0 && at + static_cast<std::size_t>(bytes) == tail.size()) {
            return (tail[at + 5] & OGG_END_OF_STREAM) != 0;
        }
    }
    return false;
}

bool mpeg_has_length_tag(SignalSource* source, int64_t size) {
    int64_t at = 0;
    unsigned char id3[ID3_HEADER_BYTES];
    if (size >= ID3_HEADER_BYTES && read_exactly(source, 0, id3, ID3_HEADER_BYTES) &&
        std::memcmp(id3, "ID3", 3) == 0) {
        // The tag's size has seven bits in each byte, highest first, and leaves out the header and
        // footer. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio starts at 267, or at 277
        // with a footer.
        const int64_t tag = (int64_t{id3[6] & 0x7F} << 21) | (int64_t{id3[7] & 0x7F} << 14) |
                            (int64_t{id3[8] & 0x7F} << 7) | int64_t{id3[9] & 0x7F};
        const bool footer = (id3[5] & 0x10) != 0;
        at = ID3_HEADER_BYTES + tag + (footer ? ID3_HEADER_BYTES : 0);
    }
    if (at >= size) return false;
    const int64_t n = std::min(MPEG_TAG_SEARCH_BYTES, size - at);
    std::vector<unsigned char> frame(static_cast<std::size_t>(n));
    if (!read_exactly(source, at, frame.data(), n)) return false;
    for (const char* tag : {"Xing", "Info", "VBRI"}) {
        // tag + 4 leaves out the terminating zero; the whole name must lie inside the bytes read.
        if (std::search(frame.begin(), frame.end(), tag, tag + 4) != frame.end()) return true;
    }
    return false;
}

namespace {

// Wave64: 16-byte chunk names (the first four bytes tell them apart here)
// and 64-bit sizes that count the 24-byte chunk header, chunks 8-aligned.
bool w64_data_beyond_file(SignalSource* source, int64_t size) {
    constexpr int64_t PREAMBLE = 40;
    constexpr int64_t CHUNK_HEADER = 24;
    constexpr int64_t ALIGN = 8;
    unsigned char preamble[PREAMBLE];
    if (size < PREAMBLE || !read_exactly(source, 0, preamble, PREAMBLE) ||
        std::memcmp(preamble, "riff", 4) != 0 || std::memcmp(preamble + 24, "wave", 4) != 0) {
        return false;
    }
    int64_t chunk = PREAMBLE;
    while (size - chunk >= CHUNK_HEADER) {
        unsigned char header[CHUNK_HEADER];
        if (!read_exactly(source, chunk, header, CHUNK_HEADER)) return false;
        const uint64_t declared = le64(header + 16);
        // A chunk cannot be smaller than its own header, and a size of 0 would keep chunk in place
        // and never end the loop.
        if (declared < static_cast<uint64_t>(CHUNK_HEADER)) return false;
        // Counted from the start of the chunk, since declared includes the header; the RIFF and
        // AIFF walk below counts from the content instead.
        const auto after = static_cast<uint64_t>(size - chunk);
        if (std::memcmp(header, "data", 4) == 0) return declared > after;
        if (declared > after) return false;
        // Rounds up to the next multiple of 8: 30 becomes 32. declared is at most after here, so
        // the sum cannot overflow, and a chunk that passes the end by its padding makes the signed
        // difference negative and ends the loop.
        chunk += static_cast<int64_t>((declared + ALIGN - 1) / ALIGN * ALIGN);
    }
    return false;
}

}  // namespace

// The first sample chunk decides. With its content at 44 in a file of 1044 bytes, 1000 bytes
// follow: a declared 2000 gives true, a declared 1000 false.
bool sample_data_beyond_file(SignalSource* source, int64_t size) {
    if (w64_data_beyond_file(source, size)) return true;
    constexpr int64_t PREAMBLE = 12;
    constexpr int64_t CHUNK_HEADER = 8;
    unsigned char preamble[PREAMBLE];
    if (size < PREAMBLE || !read_exactly(source, 0, preamble, PREAMBLE)) return false;
    const bool riff = std::memcmp(preamble, "RIFF", 4) == 0 &&
                      std::memcmp(preamble + 8, "WAVE", 4) == 0;
    const bool rf64 = std::memcmp(preamble, "RF64", 4) == 0 &&
                      std::memcmp(preamble + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp(preamble, "FORM", 4) == 0 &&
                      (std::memcmp(preamble + 8, "AIFF", 4) == 0 ||
                       std::memcmp(preamble + 8, "AIFC", 4) == 0);
    if (!riff && !rf64 && !aiff) return false;
    uint64_t rf64_data = 0;
    int64_t chunk = PREAMBLE;
    while (size - chunk >= CHUNK_HEADER) {
        unsigned char header[CHUNK_HEADER];
        if (!read_exactly(source, chunk, header, CHUNK_HEADER)) return false;
        const int64_t content = chunk + CHUNK_HEADER;
        // AIFF stores its sizes big-endian, the WAVE forms little-endian.
        const uint32_t declared = aiff ? be32(header + 4) : le32(header + 4);
        const int64_t after = size - content;
        if (rf64 && std::memcmp(header, "ds64", 4) == 0) {
            unsigned char sizes[16];
            if (after < 16 || !read_exactly(source, content, sizes, 16)) return false;
            // The second 64-bit field of ds64 is the size of the data chunk. If data comes before
            // any ds64, rf64_data is still 0, which counts as unknown and gives false.
            rf64_data = le64(sizes + 8);
        }
        if (!aiff && std::memcmp(header, "data", 4) == 0) {
            if (rf64) {
                return rf64_data != UNKNOWN_SIZE64_MAX && rf64_data != 0 &&
                       rf64_data > static_cast<uint64_t>(after);
            }
            return declared != UNKNOWN_SIZE_ZERO && declared != UNKNOWN_SIZE_MAX &&
                   declared > static_cast<uint64_t>(after);
        }
        if (aiff && std::memcmp(header, "SSND", 4) == 0) {
            return declared != UNKNOWN_SIZE_ZERO && declared != UNKNOWN_SIZE_MAX &&
                   declared > static_cast<uint64_t>(after);
        }
        // Contents of odd length are followed by a pad byte that declared leaves out: content at
        // 20 with 5 bytes puts the next chunk at 26. The sum is 64-bit, so a huge declared size
        // does not wrap but ends the loop.
        chunk = content + declared + (declared & 1);
    }
    return false;
}

}  // namespace nsm
