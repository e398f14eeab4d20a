// Checks of the byte lengths of stored identities and templates, shared by
// the database stores: run before any stored byte is read, so a damaged row
// gives an error instead of a read past the value.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Zomerlin {

// Bytes of the IV in front of every template ciphertext.
constexpr std::uint64_t kStoredIvBytes = 16;

// An encrypted identity must hold at least the IV. Throws std::runtime_error
// "Error: identity is of unexpected size <S> bytes".
inline void checkStoredIdentitySize(std::uint64_t bytes, bool encrypted) {
    if (encrypted && bytes < kStoredIvBytes)
        throw std::runtime_error("Error: identity is of unexpected size " + std::to_string(bytes) + " bytes");
}

// A plain template is whole 4-byte elements; an encrypted one is the IV
// followed by whole 4-byte elements. Throws std::runtime_error "Error:
// template is of unexpected size <S> bytes".
inline void checkStoredTemplateSize(std::uint64_t bytes, bool encrypted) {
    const bool ok = encrypted ? bytes >= kStoredIvBytes && (bytes - kStoredIvBytes) % 4 == 0 : bytes % 4 == 0;
    if (!ok) throw std::runtime_error("Error: template is of unexpected size " + std::to_string(bytes) + " bytes");
}

}  // namespace Zomerlin
