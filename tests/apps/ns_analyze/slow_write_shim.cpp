// Slow writes on demand, for the interruption tests: loaded with LD_PRELOAD
// into ns_analyze, it stands in for write(2). A write to a file whose path
// holds $NSM_SLOW_WRITE_MATCH waits $NSM_SLOW_WRITE_MS milliseconds first,
// so that a test can interrupt the tool while a temporary file is open.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool path_holds(int fd, const char* text) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    return std::strstr(path, text) != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
    using Real = ssize_t (*)(int, const void*, std::size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    const char* match = std::getenv("NSM_SLOW_WRITE_MATCH");
    const char* ms = std::getenv("NSM_SLOW_WRITE_MS");
    if (match != nullptr && ms != nullptr && *match != '\0' && path_holds(fd, match)) {
        const long wait = std::strtol(ms, nullptr, 10);
        timespec t{wait / 1000, (wait % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0) {
        }
    }
    return real(fd, data, size);
}
