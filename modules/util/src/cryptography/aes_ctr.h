// AES-128 in counter mode over the crypto library's EVP interface: the one
// cipher object of the process, and the transform both ciphers run.
#pragma once

#include <climits>
#include <cstddef>

#include <openssl/evp.h>

namespace Util {
namespace Cryptography {
namespace detail {

// The largest byte count handed to the crypto library in one call (its
// lengths are int); a multiple of the block size.
constexpr size_t kMaxChunk = static_cast<size_t>(INT_MAX) & ~size_t{15};

// AES-128-CTR, fetched on first use and shared by every cipher object.
// Returns nullptr when the crypto library has none.
const EVP_CIPHER* aes128Ctr();

// Whether the crypto library accepts `key` (16 bytes) for AES-128-CTR.
bool acceptsKey(const unsigned char* key);

// out = in XOR key stream from counter block `iv`, fed to the crypto library
// in pieces of at most `maxChunk` bytes (the key stream continues across
// pieces). `out` may equal `in`. Throws std::runtime_error "Unable to run the
// cipher" on failure.
void aesCtr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t length,
            unsigned char* out, size_t maxChunk = kMaxChunk);

}  // namespace detail
}  // namespace Cryptography
}  // namespace Util
