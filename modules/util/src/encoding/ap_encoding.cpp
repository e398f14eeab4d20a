/*
 * Encodes each byte as two letters from 'a' to 'p', the high four bits first, and decodes pairs
 * back into bytes. The string and vector wrappers size the buffers, two characters per byte.
 */
#include "ap_encoding.h"

namespace Util {
namespace Encoding {

void apEncode(char* out, const unsigned char* in, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        // Example: byte 0x3C gives 'a' + 3 = 'd', then 'a' + 12 = 'm'.
        out[2 * i] = static_cast<char>('a' + (in[i] >> 4));
        out[2 * i + 1] = static_cast<char>('a' + (in[i] & 15));
    }
}

void apDecode(unsigned char* out, const char* in, uint64_t length) {
    // Reads whole pairs only, so an odd final character is skipped; `out` must hold length / 2
    // bytes.
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        const unsigned high = static_cast<unsigned char>(in[i]) - 97u;
        const unsigned low = static_cast<unsigned char>(in[i + 1]) - 97u;
        out[i / 2] = static_cast<unsigned char>((high << 4) | low);
    }
}

}  // namespace Encoding

std::string apEncodeToString(const void* data, uint64_t length) {
    std::string text(2 * length, '\0');
    Encoding::apEncode(text.data(), static_cast<const unsigned char*>(data), length);
    return text;
}

std::vector<unsigned char> apDecodeToVector(const std::string& text) {
    // Odd-length text yields size / 2 bytes, dropping the last character, as apDecode does.
    std::vector<unsigned char> bytes(text.size() / 2);
    Encoding::apDecode(bytes.data(), text.data(), text.size());
    return bytes;
}

}  // namespace Util
