/*
 * Takes SHA-256 digests through OpenSSL's EVP calls, of bytes in pieces, of one string, or of a
 * file read in chunks. A step that fails is remembered in the object, so callers may feed the
 * pieces without checking and find the failure as an empty result at the end.
 */
#include "results/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "report/text_format.h"

namespace nsm::analyze {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

bool Sha256::update(const char* bytes, std::size_t size) {
    ok_ = ok_ && (size == 0 || EVP_DigestUpdate(context_, bytes, size) == 1);
    return ok_;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &size) != 1) return "";
    ok_ = false;  // finished: a second call has nothing to give
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    // The high half of a byte goes first; the 32 bytes give 64 digits.
    for (unsigned int i = 0; i < size; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xf];
    }
    return text;
}

std::string sha256_hex(const std::string& bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

FileDigest file_sha256(const std::string& name) {
    FileDigest result;
    const std::string cannot = "cannot take the digest of " + name + ": ";
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe. The type is
    // then checked on the open descriptor, so it is that of the file being read.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.error = cannot + plain_reason(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.error = cannot + "it is not a regular file";
        ::close(fd);
        return result;
    }
    Sha256 digest;
    constexpr std::size_t CHUNK = 64 * 1024;
    std::vector<char> chunk(CHUNK);
    while (true) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        // A signal that interrupts the read is no failure; the same chunk is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = cannot + plain_reason(errno);
            ::close(fd);
            return result;
        }
        if (got == 0) break;
        digest.update(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    result.sha256 = digest.hex();
    result.ok = !result.sha256.empty();
    if (!result.ok) result.error = cannot + "out of memory?";
    return result;
}

}  // namespace nsm::analyze
