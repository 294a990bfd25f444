/*
 * Hashes the bytes in one OpenSSL call and spells the digest in hex, high half of each byte first:
 * 0xa7 becomes "a7".
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

namespace dizazuzaviru::digest {

std::string sha256_hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Two digits for each digest byte.
    text.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[out[i] >> 4];
        text += digits[out[i] & 0x0f];
    }
    return text;
}

} // namespace dizazuzaviru::digest
