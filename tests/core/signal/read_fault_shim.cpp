// A read error on demand, for the end-to-end tests: loaded with LD_PRELOAD
// into either tool, it stands in for fdopen. A stream opened on the file
// whose path ends with $NSM_FAIL_PATH reads through this shim, which fails
// with EIO from byte $NSM_FAIL_OFFSET on; every other stream is the real
// one. The tools open, size, seek and read the file as always, so the
// error reaches them where a failing disk's would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct FaultyFile {
    int fd;
    off64_t fail_at;
    off64_t position = 0;
};

ssize_t faulty_read(void* cookie, char* buffer, std::size_t size) {
    auto* f = static_cast<FaultyFile*>(cookie);
    if (f->position >= f->fail_at) {
        errno = EIO;
        return -1;
    }
    const auto before_fault = static_cast<std::size_t>(f->fail_at - f->position);
    const ssize_t n = ::pread(f->fd, buffer, size < before_fault ? size : before_fault, f->position);
    if (n > 0) f->position += n;
    return n;
}

int faulty_seek(void* cookie, off64_t* offset, int whence) {
    auto* f = static_cast<FaultyFile*>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR) base = f->position;
    if (whence == SEEK_END) base = ::lseek(f->fd, 0, SEEK_END);
    if (base < 0 || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f->position = base + *offset;
    *offset = f->position;
    return 0;
}

int faulty_close(void* cookie) {
    auto* f = static_cast<FaultyFile*>(cookie);
    const int result = ::close(f->fd);
    delete f;
    return result;
}

bool is_the_file(int fd, const char* suffix) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    const std::size_t length = static_cast<std::size_t>(n);
    const std::size_t wanted = std::strlen(suffix);
    return wanted > 0 && length >= wanted && std::strcmp(path + length - wanted, suffix) == 0;
}

}  // namespace

extern "C" std::FILE* fdopen(int fd, const char* mode) {
    using Real = std::FILE* (*)(int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopen"));
    const char* suffix = std::getenv("NSM_FAIL_PATH");
    const char* offset = std::getenv("NSM_FAIL_OFFSET");
    if (suffix == nullptr || offset == nullptr || !is_the_file(fd, suffix)) return real(fd, mode);
    auto* f = new FaultyFile{fd, std::strtoll(offset, nullptr, 10)};
    const cookie_io_functions_t io{faulty_read, nullptr, faulty_seek, faulty_close};
    return fopencookie(f, mode, io);
}
