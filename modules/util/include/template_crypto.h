// The template cipher: stored feature vectors and identity texts, each
// ciphertext carrying its own IV (format at the top of template_crypto.cpp).
// No integrity check: a wrong key yields garbage of the right length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto.h"

namespace Util {
namespace Cryptography {

// Decryption only reads the key, so it may run on several threads at once;
// encryptions on one object must not overlap each other.
class TemplateCrypto : public Crypto {
public:
    // Throws std::runtime_error "Unable to set encryption key" when the crypto
    // library refuses the key.
    explicit TemplateCrypto(const std::array<unsigned char, 16>& key);

    // Float form: `out` gets in.size() + 4 slots, the IV in the first four.
    // `in` and `out` may be the same vector.
    void encryptBuffer(const std::vector<float>& in, std::vector<float>& out);
    // Byte form: `out` gets in.size() + 16 bytes, the IV first.
    void encryptBuffer(const std::string& in, std::vector<unsigned char>& out);

    // `out` gets (length - 16) / 4 floats, or length - 16 bytes. `data` may
    // point into `out`. Throws std::runtime_error "Malformed template
    // ciphertext" when length < 16 or (float form) length - 16 is not a
    // multiple of 4; nothing is read or written then.
    void decryptBuffer(const unsigned char* data, uint64_t length, std::vector<float>& out) const;
    void decryptBuffer(const unsigned char* data, uint64_t length, std::string& out) const;
};

}  // namespace Cryptography
}  // namespace Util
