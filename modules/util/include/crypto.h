// Base of the model and template ciphers: holds the AES-128 key and the IV
// source, and runs AES-128 in counter mode with a 128-bit big-endian counter
// (the carry runs through all 16 bytes of the counter block).
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "random_byte_generator.h"

namespace Util {
namespace Cryptography {

class Crypto {
public:
    // Throws std::runtime_error "Unable to set encryption key" when the crypto
    // library refuses the key (or has no AES-128 in counter mode).
    explicit Crypto(const std::array<unsigned char, 16>& key);
    // `key` must hold exactly 16 bytes; else throws std::runtime_error
    // "Encryption key must be 16 bytes" (the key itself is never echoed).
    explicit Crypto(const std::string& key);
    // Wipes the key.
    virtual ~Crypto();
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    // 16 fresh random bytes. Throws as RandomByteGenerator::generate.
    void generateIV(std::array<unsigned char, 16>& out);

protected:
    // out[i] = in[i] XOR key stream[i] for i < length, the key stream starting
    // at counter block `iv`. Encrypts and decrypts alike. `out` may equal `in`
    // (exactly, not partly overlapping). Thread-safe: uses a context of its own.
    // Throws std::runtime_error "Unable to run the cipher" when the crypto
    // library fails.
    void transform(const unsigned char* iv, const unsigned char* in, size_t length, unsigned char* out) const;

private:
    // Fixed after construction; wiped on destruction, never logged.
    std::array<unsigned char, 16> key_;
    RandomByteGenerator randomByteGenerator_;
};

}  // namespace Cryptography
}  // namespace Util
