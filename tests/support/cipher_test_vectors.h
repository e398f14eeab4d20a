// NIST SP 800-38A, F.5.1 (CTR-AES128.Encrypt), and small helpers for the
// cipher tests.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace zmtest {

// Turns each pair of hex digits into one byte, in order; a lone last digit of an odd-length string
// is dropped because the loop needs both characters of a pair, so "0a1" gives the single byte
// 0x0a.
inline std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

template <size_t N>
std::array<unsigned char, N> arrayFromHex(const std::string& hex) {
    const auto bytes = fromHex(hex);
    std::array<unsigned char, N> out{};
    // Copies at most N bytes: a shorter input leaves the rest zero from the value-initialized
    // array and a longer one is cut, so N = 4 with "0102" gives {1, 2, 0, 0}.
    for (size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
    return out;
}

inline const std::string kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
inline const std::string kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
inline const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
inline const std::string kNistCipher =
    "874d6191b620e3261bef6864990db6ce"
    "9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab"
    "1e031dda2fbe03d1792170a0f3009cee";

}  // namespace zmtest
