// Checks of the byte lengths of stored identities and templates, shared by
// the database stores: run before any stored byte is read, so a damaged row
// gives an error instead of a read past the value.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "db_records.h"
#include "feature_vector_checks.h"
#include "string_utils.h"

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

// The template cipher carries no authentication, so a wrong key decrypts to
// noise without an error. A record decrypted at load must therefore look like
// one the library stored: a UTF-8 identity and a finite unit vector of the
// collection's length (`metadata`; not compared while it records none).
// Throws std::runtime_error "wrong encryption key: ..." otherwise.
inline void checkDecryptedRecord(const DbRecord& record, const DbCollectionMetadataInternal& metadata) {
    const char* fault = nullptr;
    if (!Util::isValidUtf8(record.identity))
        fault = "an identity does not decrypt to UTF-8 text";
    else if (metadata.template_size != 0 && record.feature_vector.size() != metadata.template_size)
        fault = "a feature vector does not decrypt to the collection's length";
    else if (!isSearchableFeatureVector(record.feature_vector, metadata.model_options.fr_vector_compression))
        fault = "a feature vector does not decrypt to a finite vector of length at most 1";
    if (fault != nullptr)
        throw std::runtime_error(std::string("wrong encryption key: ") + fault +
                                 "; the collection was not loaded");
}

}  // namespace Zomerlin
