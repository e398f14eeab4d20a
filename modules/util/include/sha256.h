// SHA-256 (FIPS 180-4) of a text's bytes, through the crypto library. Both
// throw std::runtime_error "Unable to compute SHA-256 digest" when the crypto
// library fails.
#pragma once

#include <array>
#include <string>

namespace Util {
namespace Cryptography {

// The 32-byte digest. The template key is its first 16 bytes for the
// configured key text.
void sha256(const std::string& text, std::array<unsigned char, 32>& digest);

}  // namespace Cryptography
}  // namespace Util

// The digest as 64 lower-case hexadecimal digits, first byte first.
void sha256(const std::string& text, std::string& out);
