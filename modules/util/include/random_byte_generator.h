// Source of the initial counter blocks (IVs) of the ciphers: the crypto
// library's cryptographically secure generator, so that no two encryptions
// under one key, in any process, share a key stream by chance.
#pragma once

#include <cstddef>

namespace Util {
namespace Cryptography {

class RandomByteGenerator {
public:
    // Throws std::runtime_error "Unable to seed the random byte generator"
    // when the generator has no entropy source.
    RandomByteGenerator();

    // Fills `count` bytes. Safe to call from several threads at once.
    // Throws std::runtime_error "Unable to generate random bytes" on failure;
    // `out` may then hold anything.
    void generate(unsigned char* out, size_t count);
};

}  // namespace Cryptography
}  // namespace Util
