#include "output/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace nsm {
namespace {

constexpr int STANDARD_DESCRIPTORS = 3;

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

std::string error_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace nsm
