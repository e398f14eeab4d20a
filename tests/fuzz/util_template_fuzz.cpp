// Template ciphertexts and a..p texts come from database rows and change
// notifications: decoding and decryption must take any byte string cleanly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ap_encoding.h"
#include "template_crypto.h"

namespace {

const Util::Cryptography::TemplateCrypto& cipher() {
    static const Util::Cryptography::TemplateCrypto instance(std::array<unsigned char, 16>{
        0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c});
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly `size` bytes on the heap, so any overread is seen.
    const std::vector<unsigned char> bytes(data, data + size);
    const std::string text(bytes.begin(), bytes.end());

    std::vector<unsigned char> decoded(size / 2);
    Util::Encoding::apDecode(decoded.data(), text.data(), text.size());
    if (Util::apDecodeToVector(text) != decoded) abort();

    std::vector<float> floats;
    try {
        cipher().decryptBuffer(bytes.data(), bytes.size(), floats);
        if (size < 16 || floats.size() * 4 + 16 != size) abort();
    } catch (const std::runtime_error&) {
        if (size >= 16 && (size - 16) % 4 == 0) abort();
    }
    std::string plain;
    try {
        cipher().decryptBuffer(bytes.data(), bytes.size(), plain);
        if (size < 16 || plain.size() + 16 != size) abort();
    } catch (const std::runtime_error&) {
        if (size >= 16) abort();
    }
    // Re-encoding the decoded bytes gives the letters back when they were a..p.
    bool letters = size % 2 == 0;
    for (unsigned char c : bytes) letters = letters && c >= 'a' && c <= 'p';
    if (letters && Util::apEncodeToString(decoded.data(), decoded.size()) != text) abort();
    return 0;
}
