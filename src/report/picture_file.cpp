/*
 * Puts the string into a temporary file first and renames that over the destination last, with
 * errno carrying a failure from either step to the plain words returned.
 */
#include "report/picture_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "report/text_format.h"
#include "convert/temporary_files.h"

namespace nsm::analyze {
namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as a plain open would give

bool write_all(int fd, const std::string& content) {
    std::size_t done = 0;
    // One write may take part of the data: if 4 of 10 bytes go, the next pass offers the remaining
    // 6.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string write_file_atomically(const std::string& path, const std::string& content) {
    const std::string temporary = temporary_template(path);
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return plain_reason(errno);
    // The mask can be read only by setting it, so it is put straight back; mkstemp's private mode
    // then widens, with mask 022 to 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, NEW_FILE_MODE & ~mask);
    const bool written = write_all(fd, content);
    // Saved now because close may change errno.
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(name.data(), path.c_str()) != 0) error = errno;
    if (error == 0) return "";
    ::unlink(name.data());
    return plain_reason(error);
}

}  // namespace nsm::analyze
