// The contract every identity store meets (db_manager.h), as one
// parameterised suite. A store joins it with a row: either in the table of
// db_manager_contract_test.cpp or, from its own test file compiled into the
// same test program, with
//   INSTANTIATE_TEST_SUITE_P(Name, DbManagerContract, testing::Values(StoreCase{...}),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection_records.h"
#include "db_manager.h"

namespace zmtest {

// `store`'s loadCollection with the records as plain values, for
// comparisons: `records` (appended to, as the store appends) holds what the
// store's records hold afterwards, also after false; unchanged after a throw.
inline bool loadRecords(Zomerlin::DbManager& store, std::vector<Zomerlin::DbManager::Record>& records,
                        Zomerlin::DbManager::CollectionMetadataInternal& metadata, const std::string& name) {
    Zomerlin::CollectionRecords held;
    for (const auto& record : records) held.append(record);
    const bool loaded = store.loadCollection(held, metadata, name);
    std::vector<Zomerlin::DbManager::Record> out;
    for (std::size_t r = 0; r < held.size(); ++r) out.push_back(held.record(r));
    records = std::move(out);
    return loaded;
}

// The database behind a store as another program reaches it, bypassing the
// store: an older release of the library, another process, any writer.
struct RawDatabase {
    // Runs `sql` (one or more statements, no rows wanted) on database
    // `connection`.
    std::function<void(const std::string& connection, const std::string& sql)> exec;
    // The first field of the first row of `sql` ("" when there is none).
    std::function<std::string(const std::string& connection, const std::string& sql)> query;
    // One stored faceprint: identity and template as raw bytes.
    struct Row {
        std::string uuid, identity, templateBytes;
    };
    // Inserts `rows` into collection table `table`, in order, as the store
    // writes rows: identity and template as raw bytes (a TEXT and a BLOB
    // value in SQLite, bytea in PostgreSQL), sdk_version "0.33.13848".
    std::function<void(const std::string& connection, const std::string& table, const std::vector<Row>& rows)>
        insertRows;
    // The statements that make collection `name`'s two tables, exactly as
    // the store has always made them.
    std::function<std::string(const std::string& name)> createCollectionSql;
};

struct StoreCase {
    std::string name;
    // A new store object with these options and this logger.
    std::function<std::unique_ptr<Zomerlin::DbManager>(std::shared_ptr<spdlog::logger>,
                                                       const Zomerlin::ConfigurationOptions&)>
        make;
    // The connection text of a fresh, empty database that lives at least as
    // long as the test (called once per test, before the first store).
    std::function<std::string()> freshDatabase;
    // false for the memory-only store, which answers yes without storing.
    bool keepsData = true;
    // false for a store that refuses identities holding a NUL byte (its
    // change notifications are text): enrollIdentity answers false for them.
    bool acceptsNulInIdentity = true;
    // The database under the store; none for the memory-only store.
    std::optional<RawDatabase> raw;
};

class DbManagerContract : public testing::TestWithParam<StoreCase> {};

// The part of the contract about what other writers leave in a database
// (stored_records_test.cpp): joined by the stores that have one (`raw`).
class DatabaseStoreContract : public testing::TestWithParam<StoreCase> {};

}  // namespace zmtest
