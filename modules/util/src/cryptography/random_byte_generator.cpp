/*
 * Fills caller buffers from OpenSSL's random generator. The constructor throws unless RAND_status
 * reports the generator seeded.
 */
#include "random_byte_generator.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace Util {
namespace Cryptography {

RandomByteGenerator::RandomByteGenerator() {
    if (RAND_status() != 1) throw std::runtime_error("Unable to seed the random byte generator");
}

void RandomByteGenerator::generate(unsigned char* out, size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int count, so requests above INT_MAX are filled in INT_MAX-sized
        // pieces until count reaches zero.
        const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, piece) != 1) throw std::runtime_error("Unable to generate random bytes");
        out += piece;
        count -= static_cast<size_t>(piece);
    }
}

}  // namespace Cryptography
}  // namespace Util
