#include "output/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nsm {
namespace {

constexpr int STANDARD_DESCRIPTORS = 3;
// Enough for an exception, its handling and an error line.
constexpr std::size_t ERROR_RESERVE_BYTES = 256 * 1024;

// The new-handler has no argument to carry its block, so the block is the
// process's one piece of state here.
void* error_reserve = nullptr;

void release_error_reserve() {
    std::free(error_reserve);
    error_reserve = nullptr;
    std::set_new_handler(nullptr);  // the next failure throws std::bad_alloc
}

// errno after a failed stdio call, which may leave it unset (an error
// seen by an earlier call, say): EIO then, so a failure never reads as 0.
int failure_errno() { return errno != 0 ? errno : EIO; }

}  // namespace

void prepare_output() {
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

bool reserve_memory_for_errors() {
    if (error_reserve == nullptr) error_reserve = std::malloc(ERROR_RESERVE_BYTES);
    if (error_reserve == nullptr) return false;
    // Touched, so that the block is really there and not merely promised.
    std::memset(error_reserve, 0, ERROR_RESERVE_BYTES);
    std::set_new_handler(release_error_reserve);
    return true;
}

int write_text(std::FILE* stream, std::string_view text) {
    if (text.empty()) return std::ferror(stream) ? EIO : 0;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return failure_errno();
    return 0;
}

int finish_output(std::FILE* stream) {
    errno = 0;
    const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    const int flush_error = flushed ? 0 : failure_errno();
    errno = 0;
    const bool closed = std::fclose(stream) == 0;
    if (flush_error != 0) return flush_error;
    return closed ? 0 : failure_errno();
}

}  // namespace nsm
