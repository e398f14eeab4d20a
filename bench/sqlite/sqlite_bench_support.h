// What the SQLite benchmarks share: the faceprints they store, the raw
// connection settings of the store, and the floors of a load: the bare
// SELECT, and a raw SELECT into plain arrays (a load that keeps what it
// reads).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "packed_faceprint.h"

namespace zmbench {

constexpr int kBusyTimeoutMs = 2000;  // the store's setting
// The seed of the faceprints of the benchmarks' million-row files.
constexpr unsigned kMillionRowSeed = 20240602;

inline sqlite3* openRaw(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

// The floor: the same SELECT stepped through, every column read and the
// template bytes copied once, nothing kept. With `count` the SELECT is
// preceded by the row count that the store runs first (to reserve memory and
// report progress against the total), so the difference to the store is its
// own work: the records it builds. Returns the number of rows.
inline std::size_t rawScan(sqlite3* db, bool count = false) {
    sqlite3_stmt* stmt = nullptr;
    if (count) {
        sqlite3_prepare_v2(db, "select count(*) from \"faces\"", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            volatile int rows = sqlite3_column_int(stmt, 0);
            (void)rows;
        }
        sqlite3_finalize(stmt);
    }
    unsigned char slot[kFullPackedSlots * sizeof(float)];
    sqlite3_prepare_v2(db, "SELECT uuid, identity, sdk_version, template FROM \"faces\"", -1, &stmt, nullptr);
    std::size_t rows = 0, checksum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const void* uuid = sqlite3_column_blob(stmt, 0);
        const int uuidBytes = sqlite3_column_bytes(stmt, 0);
        const void* identity = sqlite3_column_blob(stmt, 1);
        const int identityBytes = sqlite3_column_bytes(stmt, 1);
        const void* blob = sqlite3_column_blob(stmt, 3);
        const std::size_t bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
        std::memcpy(slot, blob, std::min(bytes, sizeof(slot)));
        checksum += static_cast<std::size_t>(uuidBytes + identityBytes) + slot[0] +
                    static_cast<const unsigned char*>(uuid)[0] + (identity ? 1 : 0);
        ++rows;
    }
    sqlite3_finalize(stmt);
    volatile std::size_t kept = checksum;  // the reads are not optimised away
    (void)kept;
    return rows;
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
