// A 16-byte key that wipes itself: for the temporaries that carry key
// material on its way into a Crypto.
#pragma once

#include <openssl/crypto.h>

#include <array>

namespace Util {
namespace Cryptography {
namespace detail {

struct KeyBytes {
    // Every copy wipes itself in turn.
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

    std::array<unsigned char, 16> bytes{};
};

}  // namespace detail
}  // namespace Cryptography
}  // namespace Util
