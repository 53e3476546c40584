// Runs the built ns_measure with an argument vector as given (no shell),
// and collects its whole standard output and its exit status.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace nsm::test {

struct ProcessResult {
    std::string output;
    int exit_status = -1;  // -1 when it did not exit normally
};

inline ProcessResult run_binary(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds pointers into the strings of all, so all is complete before this loop and must
    // not change or go away until posix_spawn returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    ProcessResult result;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in order, so the write end has to become its standard output
    // before the original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n = 0;
        // Reading to end of file comes before waitpid, because a child that fills the pipe would
        // block and never exit. The end arrives only once the parent's own write end is closed
        // too.
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        // A child ended by a signal keeps exit_status at -1, as does a failed pipe or spawn.
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.exit_status = WEXITSTATUS(status);
        }
    }
    ::close(pipe_fds[0]);
    return result;
}

}  // namespace nsm::test
