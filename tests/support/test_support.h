// The one support library of the tests: running the built binaries
// (directly or through the shell), temporary folders, and bytes, samples
// and text in and out of files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsm_test {

// Built with AddressSanitizer: its shadow memory makes address-space limits meaningless.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

struct ProcessResult {
    std::string output;  // standard output
    std::string error;   // standard error
    int exit_status = -1;
};

// Runs `program` with `args` (argument 0 is `program` unless argv0 is given),
// no shell in between, and collects its output and exit status.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string* argv0 = nullptr);
// Runs `command` through the shell with standard input from /dev/null; the
// outputs go through files, so that background children cannot hold it up.
ProcessResult run_shell(const std::string& command);
// `text` quoted for the shell.
std::string quote(const std::string& text);
bool have_program(const std::string& name);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `bytes` to path()/name and returns the full path.
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const;
    std::string write_samples(const std::string& name, const std::vector<int16_t>& samples) const;

private:
    std::string path_;
};

// A fresh, empty folder named after one test, removed when the test
// program ends (for fixtures shared by several tests).
std::string scratch_dir(const std::string& name);

using Bytes = std::vector<unsigned char>;
using Samples = std::vector<int16_t>;
// 16-bit little-endian samples and their bytes (an odd last byte dropped).
Bytes to_bytes(const Samples& samples);
Samples to_samples(const Bytes& bytes);
Bytes read_file(const std::string& path);
Samples read_samples(const std::string& path);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace nsm_test
