#include "crypto.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "cryptography/aes_ctr.h"
#include "cryptography/key_bytes.h"

namespace Util {
namespace Cryptography {

Crypto::Crypto(const std::array<unsigned char, 16>& key) : key_(key) {
    if (!detail::acceptsKey(key_.data())) {
        OPENSSL_cleanse(key_.data(), key_.size());
        throw std::runtime_error("Unable to set encryption key");
    }
}

namespace {
// Returned as a prvalue, so the bytes live only in the caller's temporary,
// which wipes them once the constructor has copied them.
detail::KeyBytes keyFromText(const std::string& key) {
    if (key.size() != 16) throw std::runtime_error("Encryption key must be 16 bytes");
    detail::KeyBytes key16;
    std::memcpy(key16.bytes.data(), key.data(), key16.bytes.size());
    return key16;
}
}  // namespace

Crypto::Crypto(const std::string& key) : Crypto(keyFromText(key).bytes) {}

Crypto::~Crypto() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Crypto::generateIV(std::array<unsigned char, 16>& out) { randomByteGenerator_.generate(out.data(), out.size()); }

void Crypto::transform(const unsigned char* iv, const unsigned char* in, size_t length, unsigned char* out) const {
    detail::aesCtr(key_.data(), iv, in, length, out);
}

}  // namespace Cryptography
}  // namespace Util
