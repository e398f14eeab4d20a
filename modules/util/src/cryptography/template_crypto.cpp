// Template ciphertext, n + 16 bytes for n plain bytes:
//
//   ciphertext := iv[16] encrypted[n]
//
// AES-128 in counter mode under the template key, the key stream starting at
// counter block iv (incremented as one big-endian 128-bit integer) at the first
// plain byte. Float form: a vector of N + 4 floats whose memory holds the
// ciphertext of the N floats' 4N bytes (in memory order). Byte form: a vector
// of n + 16 bytes for a text of n bytes. Well formed: n >= 0, and for floats
// n a multiple of 4.
#include "template_crypto.h"

#include <cstring>
#include <stdexcept>

namespace Util {
namespace Cryptography {

namespace {
constexpr size_t kIVSize = 16;
constexpr size_t kIVSlots = kIVSize / sizeof(float);
}  // namespace

TemplateCrypto::TemplateCrypto(const std::array<unsigned char, 16>& key) : Crypto(key) {}

void TemplateCrypto::encryptBuffer(const std::vector<float>& in, std::vector<float>& out) {
    std::array<unsigned char, 16> iv;
    generateIV(iv);
    // Built aside, so `in` may be `out`.
    std::vector<float> cipher(in.size() + kIVSlots);
    auto* bytes = reinterpret_cast<unsigned char*>(cipher.data());
    transform(iv.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size() * sizeof(float), bytes + kIVSize);
    std::memcpy(bytes, iv.data(), kIVSize);
    out.swap(cipher);
}

void TemplateCrypto::encryptBuffer(const std::string& in, std::vector<unsigned char>& out) {
    std::array<unsigned char, 16> iv;
    generateIV(iv);
    std::vector<unsigned char> cipher(in.size() + kIVSize);
    transform(iv.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size(), cipher.data() + kIVSize);
    std::memcpy(cipher.data(), iv.data(), kIVSize);
    out.swap(cipher);
}

void TemplateCrypto::decryptBuffer(const unsigned char* data, uint64_t length, std::vector<float>& out) const {
    if (data == nullptr || length < kIVSize || (length - kIVSize) % sizeof(float) != 0) {
        throw std::runtime_error("Malformed template ciphertext");
    }
    const size_t bytes = static_cast<size_t>(length - kIVSize);
    std::vector<float> plain(bytes / sizeof(float));
    transform(data, data + kIVSize, bytes, reinterpret_cast<unsigned char*>(plain.data()));
    out.swap(plain);
}

void TemplateCrypto::decryptBuffer(const unsigned char* data, uint64_t length, std::string& out) const {
    if (data == nullptr || length < kIVSize) throw std::runtime_error("Malformed template ciphertext");
    const size_t bytes = static_cast<size_t>(length - kIVSize);
    std::string plain(bytes, '\0');
    transform(data, data + kIVSize, bytes, reinterpret_cast<unsigned char*>(plain.data()));
    out.swap(plain);
}

}  // namespace Cryptography
}  // namespace Util
