/*
 * Reads a file whole into a string and reports failure in the returned struct, with the text left
 * empty. The descriptor is opened, checked for being a directory, set back to blocking and then
 * read in chunks until the end, and an owner object closes it on each way out.
 */
#include "results/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Closes the descriptor it owns.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    // A copy would close the same descriptor twice, perhaps after its number had gone to another
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TextFile read_text_file(const std::string& name, const std::string& what) {
    TextFile file;
    const std::string cannot = "cannot read " + what + " " + name + ": ";
    Descriptor d;
    // Opened without blocking: a named pipe without a writer would wait for ever.
    d.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd < 0) {
        file.error = "cannot open " + what + " " + name + ": " + plain_reason(errno);
        return file;
    }
    struct stat info {};
    if (::fstat(d.fd, &info) != 0) {
        file.error = cannot + plain_reason(errno);
        return file;
    }
    // Opening a directory for reading succeeds, so it is caught here with a plain reason before
    // read() fails on it.
    if (S_ISDIR(info.st_mode)) {
        file.error = cannot + "it is a directory";
        return file;
    }
    // With O_NONBLOCK left on, a pipe whose writer is slow would fail with EAGAIN instead of
    // waiting for the data.
    const int flags = ::fcntl(d.fd, F_GETFL);
    if (flags >= 0) ::fcntl(d.fd, F_SETFL, flags & ~O_NONBLOCK);
    try {
        std::vector<char> chunk(READ_CHUNK);
        while (true) {
            const ssize_t got = ::read(d.fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                file.error = cannot + plain_reason(errno);
                file.text.clear();
                return file;
            }
            if (got == 0) break;
            const auto n = static_cast<std::size_t>(got);
            if (const void* nul = std::memchr(chunk.data(), '\0', n); nul != nullptr) {
                // The offset is in the whole file: index 10 of the second chunk, after a full
                // first one, is 65536 + 10, reported as byte 65547.
                const std::size_t at =
                    file.text.size() + static_cast<std::size_t>(static_cast<const char*>(nul) - chunk.data());
                file.error = name + ": holds a NUL byte at byte " + std::to_string(at + 1) +
                             ": not text, so not " + what;
                file.text.clear();
                return file;
            }
            file.text.append(chunk.data(), n);
        }
    } catch (const std::bad_alloc&) {
        file.text = std::string();
        file.error = cannot + "it does not fit in memory";
        return file;
    } catch (const std::length_error&) {
        file.text = std::string();
        file.error = cannot + "it does not fit in memory";
        return file;
    }
    // Set here alone, so ok tells an empty file from a failed read, which also has empty text.
    file.ok = true;
    return file;
}

}  // namespace nsm::analyze
