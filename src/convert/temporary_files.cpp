/*
 * Names temporary files after their target and the process writing them, and removes those left
 * behind. temporary_template and is_temporary_name must agree on the shape of a name, since
 * remove_temporaries deletes what the latter recognises and the pid test lets through.
 */
#include "convert/temporary_files.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace nsm {
namespace {

constexpr std::string_view MARK = ".partial-";
constexpr std::size_t RANDOM_PART = 6;  // mkstemp's XXXXXX

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool still_runs(long pid) {
    // Signal 0 delivers nothing; it only checks whether the process exists and may be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;  // EPERM: it runs, as another user
}

}  // namespace

// For "out/a.wav" and process 123 this gives "out/.a.wav.partial-123-XXXXXX", in the target's own
// folder.
std::string temporary_template(const std::string& path) {
    const std::filesystem::path target(path);
    std::string name = ".";
    name.append(target.filename().string())
        .append(MARK)
        .append(std::to_string(static_cast<long>(::getpid())))
        .append("-XXXXXX");
    return (target.parent_path() / name).string();
}

bool is_temporary_name(std::string_view name, long* pid) {
    // ".", at least one byte of the name, the mark, digits, "-", six more.
    if (name.size() < 1 + 1 + MARK.size() + 1 + 1 + RANDOM_PART || name.front() != '.') return false;
    const std::size_t dash = name.size() - RANDOM_PART - 1;
    if (name[dash] != '-') return false;
    // The last mark counts, so a target whose own name contains the mark still parses.
    const std::size_t mark = name.rfind(MARK, dash);
    if (mark == std::string_view::npos || mark < 2) return false;
    const std::string_view digits = name.substr(mark + MARK.size(), dash - mark - MARK.size());
    // Up to 18 digits fit a 64-bit long, so stol does not overflow there.
    if (!all_digits(digits) || digits.size() > 18) return false;
    *pid = std::stol(std::string(digits));
    return *pid > 0;
}

int remove_temporaries(const std::string& folder, long pid) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        long owner = 0;
        if (!is_temporary_name(entry->d_name, &owner)) continue;
        // A nonzero pid picks that process's files, running or not; 0 picks files whose process is
        // gone.
        if (pid != 0 ? owner != pid : still_runs(owner)) continue;
        const std::string path = (std::filesystem::path(folder) / entry->d_name).string();
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace nsm
