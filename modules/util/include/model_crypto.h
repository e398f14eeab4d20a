// The model cipher: reads and writes model containers, the entries of a
// model file (format at the top of model_crypto.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crypto.h"

namespace Util {
namespace Cryptography {

class ModelCrypto : public Crypto {
public:
    // Under the model key: the environment variable ZM_MODEL_KEY when it is
    // set and not empty, else the key chosen when the library was built (the
    // CMake setting ZM_MODEL_KEY_DEFAULT); either is 32 hexadecimal digits.
    // Throws std::runtime_error "Encryption key must be 16 bytes" for a
    // malformed value (which is never echoed), "Unable to set encryption key"
    // when the crypto library refuses it.
    ModelCrypto();
    // Under the given key (for tests and tools).
    explicit ModelCrypto(const std::array<unsigned char, 16>& key);

    // Decrypts the container of `length` bytes at `data` into `out` (resized
    // to length - 40) and copies its tag into `tag`. `data` may point into
    // `out`. Throws std::runtime_error "Malformed model container" when the
    // container is shorter than its header or its lengths reach past its end;
    // nothing has been read past `length` bytes nor written then. A wrong key
    // is not detected.
    void decryptBuffer(const unsigned char* data, uint32_t length, std::vector<unsigned char>& out,
                       std::array<unsigned char, 16>& tag) const;

    // The header fields, without decrypting. REQUIRES: `data` holds at least
    // the 40 header bytes; the lengths are not checked against anything.
    void readMetadata(const unsigned char* data, uint32_t& n, uint32_t& p, std::array<unsigned char, 16>& iv,
                      std::array<unsigned char, 16>& tag) const;

    // Writes the container of `length` plain bytes into `out` (length + 40
    // bytes), bytes p to p + n encrypted under a fresh IV. Throws
    // std::runtime_error "Error, trying to encrypt out of range!" when p + n
    // exceeds `length`, or when the container would not fit its 32-bit length;
    // `out` is untouched then. `data` may point into `out`.
    void encryptChunk(const unsigned char* data, uint32_t length, uint32_t n, uint32_t p,
                      const std::array<unsigned char, 16>& tag, std::vector<unsigned char>& out);
    // encryptChunk with n = length and p = 0.
    void encryptBuffer(const unsigned char* data, uint32_t length, const std::array<unsigned char, 16>& tag,
                       std::vector<unsigned char>& out);
};

}  // namespace Cryptography
}  // namespace Util
