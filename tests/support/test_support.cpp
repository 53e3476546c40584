/*
 * Helpers for tests that start programs and work with temporary files. Programs run in one of two
 * ways: run_program spawns one directly and collects its output through pipes, while run_shell
 * hands a command line to the shell and collects output through files in a scratch folder. TempDir
 * removes its folder when the object goes away, whereas folders from scratch_dir are recorded in a
 * shared list and removed when the test program exits normally. Samples are stored as 16-bit
 * values with the low byte first.
 */
#include "support/test_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nsm_test {
namespace {

// Reads until end of stream or an error, then closes fd, so the caller must not use it again. End
// of stream arrives only after every copy of the pipe's write end is closed.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string* argv0) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added: its standard output and error become
    // the write ends, then it closes the read ends it has no use for.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::vector<std::string> all;
    all.push_back(argv0 != nullptr ? *argv0 : program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, so they are taken only after that vector is
    // complete; adding to it later could move the strings and leave them dangling.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends before draining, or the reads would never see the end
    // of the stream.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    ProcessResult result;
    // Both pipes are read at once. Read one after the other, a child filling the error pipe would
    // block while the parent still waited for its standard output, and neither could go on.
    std::thread err_reader([&] { result.error = drain(err_pipe[0]); });
    result.output = drain(out_pipe[0]);
    err_reader.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: signal 9
    // gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nsm_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error code does not report failures by throwing, which matters inside
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    const std::string full = path_ + "/" + name;
    // The name may contain folders, such as a.wav/b.raw, so the parents are created first.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream file(full, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::string TempDir::write_samples(const std::string& name,
                                   const std::vector<int16_t>& samples) const {
    return write(name, to_bytes(samples));
}

Bytes to_bytes(const Samples& samples) {
    Bytes bytes;
    bytes.reserve(samples.size() * 2);
    for (const int16_t s : samples) {
        // Going through unsigned gives plain bit handling for negative samples: -2 becomes 0xFFFE
        // and is stored as FE, then FF.
        const auto u = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    return bytes;
}

Samples to_samples(const Bytes& bytes) {
    // An odd last byte is dropped, so 5 bytes give 2 samples.
    Samples samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(
            static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return samples;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

Samples read_samples(const std::string& path) { return to_samples(read_file(path)); }

std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

namespace {

// Scratch folders go when the test program ends.
struct ScratchFolders {
    std::vector<std::filesystem::path> paths;
    ~ScratchFolders() {
        std::error_code ignored;
        for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
    }
};
ScratchFolders& scratch_folders() {
    static ScratchFolders folders;
    return folders;
}

}  // namespace

std::string scratch_dir(const std::string& name) {
    // A name of its own from mkdtemp: process numbers repeat across the
    // containers that may share one temporary folder.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("nsm_test_" + name + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    const std::filesystem::path dir(pattern);
    scratch_folders().paths.push_back(dir);
    return dir.string();
}

std::string quote(const std::string& text) {
    // Inside single quotes the shell treats everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

ProcessResult run_shell(const std::string& command) {
    // Each call takes its own number, so concurrent calls never share capture files.
    static std::atomic<int> counter{0};
    static const std::string folder = scratch_dir("cmd");
    const std::string base = folder + "/" + std::to_string(counter++);
    const std::string full =
        "( " + command + " ) </dev/null >" + quote(base + ".out") + " 2>" + quote(base + ".err");
    const int raw = std::system(full.c_str());
    ProcessResult r;
    // Unlike run_program, this returns -1 when the shell did not exit normally.
    r.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.output = read_text(base + ".out");
    r.error = read_text(base + ".err");
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    return r;
}

bool have_program(const std::string& name) {
    return run_shell("command -v " + quote(name)).exit_status == 0;
}

}  // namespace nsm_test
