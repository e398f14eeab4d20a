// The two records that travel between the matcher and an identity store.
// Plain data, kept apart from db_manager.h so that code which only holds
// records (the search arena, tests) needs neither the logger nor the cipher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zm_types.h"

namespace Zomerlin {

// One enrolled faceprint in memory. The feature vector is exactly as the
// faceprint carried it (plain floats, or with vector compression the 16-bit
// values packed two per float slot); the identity is plain text. Memory never
// holds encrypted values: a store decrypts before it hands records over.
struct DbRecord {
    DbRecord(const std::vector<float>& feature_vector, const std::string& identity, const std::string& UUID)
        : feature_vector(feature_vector), identity(identity), UUID(UUID) {}

    std::vector<float> feature_vector;
    std::string identity;
    std::string UUID;  // 36 lower-case characters
};

// The metadata of one collection, fixed by its first faceprint.
struct DbCollectionMetadataInternal {
    // Number of 4-byte elements of every feature vector in the collection.
    // 0: nothing recorded yet, and the other fields mean nothing.
    std::uint64_t template_size = 0;
    std::string model_name;
    ModelOptions model_options{false};
    // The encryption setting under which the collection is filled.
    bool encryption = false;
};

}  // namespace Zomerlin
