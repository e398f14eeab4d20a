// What the SQLite benchmarks share: the faceprints they store, the raw
// connection settings of the store, and the floor of a load that keeps what
// it reads (a raw SELECT into plain arrays).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zm_types.h"

namespace zmbench {

constexpr int kBusyTimeoutMs = 2000;  // the store's setting
constexpr std::size_t kFullPackedSlots = 125;
// The seed of the faceprints of the benchmarks' million-row files.
constexpr unsigned kMillionRowSeed = 20240602;

// A packed FULL faceprint: 250 16-bit values, two per float slot, of a
// random unit vector packed as the recognizer packs it (a load leaves out
// vectors an enrolment would refuse).
inline Zomerlin::Faceprint packedFaceprint(std::mt19937& engine) {
    std::normal_distribution<double> normal;
    std::vector<double> values(2 * kFullPackedSlots);
    double sum = 0.0;
    for (double& x : values) {
        x = normal(engine);
        sum += x * x;
    }
    std::vector<std::int16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        halves[i] = static_cast<std::int16_t>(std::lround(32768.0 * values[i] / std::sqrt(sum)));
    Zomerlin::Faceprint f;
    f.feature_vector.resize(kFullPackedSlots);
    std::memcpy(f.feature_vector.data(), halves.data(), halves.size() * sizeof(std::int16_t));
    f.sdk_version = "0.33.13848";
    f.model_name = "zmv4";
    f.model_options = Zomerlin::ModelOptions{true};
    return f;
}

inline sqlite3* openRaw(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

// The floor for a load that keeps what it reads: the row count, then the
// SELECT into plain arrays reserved for that count (UUID and identity texts,
// the templates side by side in one array). Returns the number of rows.
struct PlainArrays {
    std::vector<std::string> uuids, identities;
    std::vector<float> templates;
};
inline std::size_t rawIntoArrays(sqlite3* db, PlainArrays& out) {
    sqlite3_stmt* stmt = nullptr;
    std::size_t count = 0;
    sqlite3_prepare_v2(db, "select count(*) from \"faces\"", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) count = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    out.uuids.reserve(count);
    out.identities.reserve(count);
    out.templates.resize(count * kFullPackedSlots);
    sqlite3_prepare_v2(db, "SELECT uuid, identity, sdk_version, template FROM \"faces\"", -1, &stmt, nullptr);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW && rows < count) {
        const auto* uuid = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        out.uuids.emplace_back(uuid, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        const auto* identity = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
        out.identities.emplace_back(identity, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
        const std::size_t bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
        std::memcpy(out.templates.data() + rows * kFullPackedSlots, sqlite3_column_blob(stmt, 3),
                    std::min(bytes, kFullPackedSlots * sizeof(float)));
        ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
}

}  // namespace zmbench
