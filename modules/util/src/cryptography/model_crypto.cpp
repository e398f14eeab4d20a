// Model container (one entry of a model file), L bytes:
//
//   container := tag[16] n[4] p[4] iv[16] payload[L - 40]
//   payload   := plain[p] encrypted[n] plain[L - 40 - p - n]
//
// n and p are unsigned 32-bit little-endian. The encrypted span is AES-128 in
// counter mode under the model key, the key stream starting at counter block
// iv (incremented as one big-endian 128-bit integer) at the span's first byte.
// Well formed: L >= 40 and p + n <= L - 40, checked in 64 bits. The tag is the
// writer's; readers hand it on.
#include "model_crypto.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "cryptography/key_bytes.h"

#ifndef ZM_MODEL_KEY_DEFAULT
#error "ZM_MODEL_KEY_DEFAULT (32 hexadecimal digits) must be defined by the build"
#endif

namespace Util {
namespace Cryptography {

namespace {

constexpr uint32_t kHeaderSize = 40;
constexpr size_t kTagOffset = 0;
constexpr size_t kEncryptedLengthOffset = 16;
constexpr size_t kPlainLengthOffset = 20;
constexpr size_t kIVOffset = 24;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

detail::KeyBytes modelKey() {
    const char* fromEnvironment = std::getenv("ZM_MODEL_KEY");
    const char* text = (fromEnvironment != nullptr && *fromEnvironment != '\0') ? fromEnvironment : ZM_MODEL_KEY_DEFAULT;
    detail::KeyBytes key;
    if (std::strlen(text) != 2 * key.bytes.size()) throw std::runtime_error("Encryption key must be 16 bytes");
    for (size_t i = 0; i < key.bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("Encryption key must be 16 bytes");
        key.bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

uint32_t readLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// memcpy that accepts null pointers with a zero count (empty vectors).
void copyBytes(unsigned char* to, const unsigned char* from, size_t count) {
    if (count > 0) std::memcpy(to, from, count);
}

void writeLE32(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

ModelCrypto::ModelCrypto() : Crypto(modelKey().bytes) {}

ModelCrypto::ModelCrypto(const std::array<unsigned char, 16>& key) : Crypto(key) {}

void ModelCrypto::readMetadata(const unsigned char* data, uint32_t& n, uint32_t& p, std::array<unsigned char, 16>& iv,
                               std::array<unsigned char, 16>& tag) const {
    std::memcpy(tag.data(), data + kTagOffset, tag.size());
    n = readLE32(data + kEncryptedLengthOffset);
    p = readLE32(data + kPlainLengthOffset);
    std::memcpy(iv.data(), data + kIVOffset, iv.size());
}

void ModelCrypto::decryptBuffer(const unsigned char* data, uint32_t length, std::vector<unsigned char>& out,
                                std::array<unsigned char, 16>& tag) const {
    if (data == nullptr || length < kHeaderSize) throw std::runtime_error("Malformed model container");
    uint32_t n = 0;
    uint32_t p = 0;
    std::array<unsigned char, 16> iv;
    std::array<unsigned char, 16> containerTag;
    readMetadata(data, n, p, iv, containerTag);
    const uint64_t payload = uint64_t{length} - kHeaderSize;
    if (uint64_t{p} + n > payload) throw std::runtime_error("Malformed model container");

    // Built aside, so `data` may live inside `out`.
    std::vector<unsigned char> plain(static_cast<size_t>(payload));
    const unsigned char* body = data + kHeaderSize;
    copyBytes(plain.data(), body, p);
    transform(iv.data(), body + p, n, plain.data() + p);
    copyBytes(plain.data() + p + n, body + p + n, static_cast<size_t>(payload - p - n));
    out.swap(plain);
    tag = containerTag;
}

void ModelCrypto::encryptChunk(const unsigned char* data, uint32_t length, uint32_t n, uint32_t p,
                               const std::array<unsigned char, 16>& tag, std::vector<unsigned char>& out) {
    if (uint64_t{p} + n > length || uint64_t{length} + kHeaderSize > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("Error, trying to encrypt out of range!");
    }
    std::array<unsigned char, 16> iv;
    generateIV(iv);

    std::vector<unsigned char> container(size_t{length} + kHeaderSize);
    unsigned char* body = container.data() + kHeaderSize;
    copyBytes(body, data, p);
    transform(iv.data(), data + p, n, body + p);
    copyBytes(body + p + n, data + p + n, size_t{length} - p - n);
    std::memcpy(container.data() + kTagOffset, tag.data(), tag.size());
    writeLE32(container.data() + kEncryptedLengthOffset, n);
    writeLE32(container.data() + kPlainLengthOffset, p);
    std::memcpy(container.data() + kIVOffset, iv.data(), iv.size());
    out.swap(container);
}

void ModelCrypto::encryptBuffer(const unsigned char* data, uint32_t length, const std::array<unsigned char, 16>& tag,
                                std::vector<unsigned char>& out) {
    encryptChunk(data, length, length, 0, tag, out);
}

}  // namespace Cryptography
}  // namespace Util
