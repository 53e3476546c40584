// Reading a fuzzer's bytes as the parts of one run: bytes, little-endian
// sizes, zero-terminated texts and blocks. Past the end every read gives
// zero or empty, so any input is a valid run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsm::fuzz {

struct FuzzInput {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::size_t left() const { return size - at; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::size_t size16() {
        std::size_t s = byte();
        return s | static_cast<std::size_t>(byte()) << 8;
    }
    std::string text() {
        std::string s;
        while (at < size && data[at] != 0) s.push_back(static_cast<char>(data[at++]));
        if (at < size) ++at;  // the terminating zero
        return s;
    }
    // Skips up to `wanted` bytes; returns how many there were.
    std::size_t take(std::size_t wanted) {
        const std::size_t n = wanted < left() ? wanted : left();
        at += n;
        return n;
    }
    std::string bytes(std::size_t wanted) {
        const std::size_t from = at;
        return std::string(reinterpret_cast<const char*>(data + from), take(wanted));
    }
};

}  // namespace nsm::fuzz
