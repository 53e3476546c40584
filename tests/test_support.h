// Helpers shared by the tests: running the built binary, temporary files and
// making recordings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsm_test {

struct ProcessResult {
    std::string output;  // standard output
    std::string error;   // standard error
    int exit_status = -1;
};

// Runs `program` with `args` (argument 0 is `program` unless argv0 is given),
// no shell in between, and collects its output and exit status.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string* argv0 = nullptr);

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

std::vector<unsigned char> to_bytes(const std::vector<int16_t>& samples);
std::vector<unsigned char> read_file(const std::string& path);
std::vector<int16_t> read_samples(const std::string& path);

}  // namespace nsm_test
