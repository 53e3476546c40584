/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL, piece by piece or in one call. A
 * failure at any step clears one flag, which later steps respect, so it is enough to check hex()
 * for an empty string at the end.
 */
#include "analyze/digest.h"

#include <openssl/evp.h>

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
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0x3f gives "3f".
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

}  // namespace nsm::analyze
