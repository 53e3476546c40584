// SHA-256 of bytes given all at once or piece by piece as they are read,
// so that a file read once (a pipe cannot be read twice) has its digest.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace nsm::analyze {

// Owns one digest in progress.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // False once any step has failed; then hex() is "".
    bool update(const char* bytes, std::size_t size);
    // The digest in lower-case hex; "" when it could not be taken.
    std::string hex();

private:
    evp_md_ctx_st* context_ = nullptr;
    bool ok_ = false;
};

std::string sha256_hex(const std::string& bytes);

struct FileDigest {
    bool ok = false;
    std::string error;
    std::string sha256;
};
// The SHA-256 of a regular file's bytes as they are now (a pipe or device
// has none: it would wait or never end).
FileDigest file_sha256(const std::string& name);

}  // namespace nsm::analyze
