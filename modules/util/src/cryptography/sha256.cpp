/*
 * Hashes a string with SHA-256 through OpenSSL's one-shot EVP_Digest; the global overload renders
 * those 32 bytes as 64 lowercase hexadecimal digits, high nibble first.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace Util {
namespace Cryptography {

void sha256(const std::string& text, std::array<unsigned char, 32>& digest) {
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("Unable to compute SHA-256 digest");
    }
}

}  // namespace Cryptography
}  // namespace Util

void sha256(const std::string& text, std::string& out) {
    static const char kDigits[] = "0123456789abcdef";
    std::array<unsigned char, 32> digest;
    Util::Cryptography::sha256(text, digest);
    std::string hex;
    hex.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        // Example: byte 0x3C gives kDigits[3] then kDigits[12], the text "3c".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    // The digest call throws before `out` is touched, so a failure leaves it unchanged.
    out.swap(hex);
}
