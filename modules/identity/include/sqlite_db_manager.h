// The identity store that keeps every collection in one SQLite database file,
// through one connection.
//
// File layout, for a collection named N (both tables made together):
//   table N           : id INTEGER PRIMARY KEY, uuid TEXT, identity TEXT,
//                       sdk_version TEXT, template BLOB  -- one row per faceprint
//   table N_metadata  : id INTEGER PRIMARY KEY, template_size INTEGER,
//                       model_name TEXT, model_options TEXT, encryption INTEGER
//                       -- at most one row, written from the first faceprint;
//                       files of the older layout lack `encryption` (read as 0)
//   identity : the text, or with encryption its TemplateCrypto byte form
//              (16-byte IV + ciphertext) stored as a TEXT value of raw bytes
//   template : 4 little-endian bytes per element, or with encryption the
//              16-byte IV followed by the ciphertext of those bytes
//
// Collection names never change what SQL does: every table name is quoted as
// an identifier and every value is bound. Names are matched the way SQLite
// matches identifiers (ASCII letters without regard to case), so files written
// with unquoted names open unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "db_manager.h"
#include "zm_types.h"

struct sqlite3;

namespace Zomerlin {

// Owns one SQLite connection handle and closes it when destroyed or reset.
// Not copyable; movable.
class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (creating when missing) the file at `path`. On failure the handle
    // SQLite yields is closed at once and the connection stays empty; returns
    // the SQLite result code.
    int open(const std::string& path);
    // Closes the handle, if any (the result of the close is ignored).
    void close();

    sqlite3* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    sqlite3* handle_ = nullptr;
};

// Used by one thread at a time (the matcher serialises calls; see the class
// comment of DbManager). Every operation that fails inside SQLite returns false,
// finalises what it prepared and leaves the connection usable; the collection
// operations (create, load, delete, names, metadata, identities) log SQLite's
// reason at error level first, the writes do not.
class SqliteDbManager : public DbManager {
public:
    // Copies the options into DbManager (throws "Must provide encryption key if
    // encryption is enabled" there). Opens nothing.
    SqliteDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options);
    ~SqliteDbManager() override;

    // True with the path of the open database file; false when not connected.
    bool getDatabaseConnectionString(std::string& connectionString) override;

    // Adds (identity, UUID) for every stored faceprint of the collection that
    // a load would hold (read and checked as a load reads them: faceprints
    // decrypted too, the others named in a warning). False (warning) when the
    // collection does not exist. Throws, with `identities` unchanged, what a
    // load throws for the stored encryption setting and for a wrong key.
    bool getCollectionIdentities(const std::string& collectionName,
                                 std::unordered_multimap<std::string, std::string>& identities) override;

    // Describes any collection of the file, loaded or not. Throws
    // std::runtime_error when not connected. A collection without metadata
    // yet: warning, true, `metadata` untouched.
    bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;

    // Appends every collection that has both of its tables, in the order of the
    // file's table listing. Throws std::runtime_error when not connected.
    bool getCollectionNames(std::vector<std::string>& names) override;

    // Closes the database held before, opens `connectionString` (a file path)
    // and sets a 2000 ms busy timeout. On false the store is not connected and
    // has no current collection.
    bool createConnection(const std::string& connectionString) override;

    // Creates whichever of the two tables is missing in one BEGIN IMMEDIATE
    // transaction (all or nothing; what exists is looked at inside it, so
    // processes creating one collection at once all answer true) and resets
    // `metadata` (encryption left as it was). Both tables there: true,
    // `metadata` untouched. Makes nothing current. A name ending in
    // "_metadata" (in any case) is refused (error logged, false) unless both
    // of its tables exist already.
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) override;

    // Makes the collection current when it loads; after false or any throw
    // no collection is current (the one loaded before included). Reads its
    // metadata and appends its records to `records`, each checked first
    // (stored_records.h): records that are not fit (damaged lengths, values
    // an enrolment refuses, not decrypting under the key) stay in the file
    // and are named in one warning. Throws "wrong encryption key: ..." when
    // the records as a whole do not decrypt under the configured key, on an
    // encryption setting that differs from the stored one and on an unknown
    // model-options text; on any throw or false `records` is unchanged.
    bool loadCollection(Records& records, CollectionMetadataInternal& metadata,
                        const std::string& collectionName) override;

    // Drops what exists of the two tables in one BEGIN IMMEDIATE transaction
    // (all or nothing); false (warning) when neither exists, looked at inside
    // it, so of processes deleting one collection at once one answers true.
    // Deleting the current collection leaves no current collection.
    bool deleteCollection(const std::string& collectionName) override;

    // Writes to the current collection. `UUID` receives a new UUID first, also
    // when the insert then fails. In one IMMEDIATE transaction with the
    // insert, the collection's metadata is recorded from the faceprint as
    // writeCollectionMetadata records it, so the file always describes its
    // faceprints; when the row that stands (another process's, recorded after
    // this collection was loaded) does not describe the faceprint, nothing is
    // written: warning, false.
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) override;
    // True when the delete ran, whether or not a row matched.
    bool removeByUUID(const std::string& UUID) override;
    // Throws std::runtime_error with encryption on (ciphertexts cannot be
    // selected by identity), before touching the database.
    bool removeByIdentity(const std::string& identity) override;
    // The two removals with `removed` set to the rows they deleted in the
    // file, which another process may have changed since the load.
    bool removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) override;
    bool removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) override;
    // Records the current collection's metadata in one IMMEDIATE
    // transaction and hands back the record that stands. A row stands once
    // the collection holds a faceprint; until then (no row, a row of size 0,
    // one recorded from a probe or left by a collection made again) `metadata`
    // replaces it. The row is written in the layout the table has (without
    // `encryption` in the older one). False (warning naming the SQLite
    // error) for size 0, without a current collection, or when a statement
    // fails.
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                 CollectionMetadataInternal& stored) override;
    using DbManager::writeCollectionMetadata;

    bool isInitialized() override;
    bool isCollectionInitialized() override;

    // Table existence, with SQLite's own rules for matching names.
    bool doesCollectionExist(const std::string& tableName);
    bool doesMetaCollectionExist(const std::string& tableName);
    // Sets `exists` to whether metadata table `tableName` has the `encryption`
    // column (the older layout lacks it). False when the probe fails.
    bool doesEncryptionColExist(const std::string& tableName, bool& exists);
    // Reads metadata table `tableName` in id order into `metadata` (reset
    // first): the last row's name, options and size; encryption when any row
    // says so.
    bool loadCollectionMetadata(const std::string& tableName, CollectionMetadataInternal& metadata);
    bool getNumIdentities(const std::string& collectionName, std::uint64_t& count);
    bool getNumFaceprints(const std::string& collectionName, std::uint64_t& count);
    // Appends the current collection's rows to `records` (see loadCollection),
    // checked against `metadata`, the collection's stored metadata.
    bool loadCollectionData(Records& records, const CollectionMetadataInternal& metadata);
    bool createCollectionTable(const std::string& collectionName);
    bool createCollectionMetaTable(const std::string& tableName);
    bool dropTable(const std::string& tableName);

    // The open connection, or null; for diagnostics and tests (for example to
    // check that no statement is left unfinalised).
    sqlite3* connectionHandle() const { return db.get(); }

    // `name` as an SQL identifier: in double quotes, inner double quotes doubled.
    static std::string quoteIdentifier(const std::string& name);

private:
    // Runs `sql` (one statement, no parameters, no rows wanted) to completion.
    bool execute(const std::string& sql);
    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; when it answers false,
    // a statement fails or it throws, rolls back (and rethrows), so either
    // all of it took effect or none.
    bool inImmediateTransaction(const std::function<bool()>& body);
    // Every statement of `statements` in one such transaction.
    bool executeInTransaction(const std::vector<std::string>& statements);
    // REQUIRES (these two): inside an IMMEDIATE transaction, a current
    // collection. The metadata write of writeCollectionMetadata; `standing`
    // receives the record that stands. Logs why when it fails.
    bool recordMetadataLocked(const CollectionMetadataInternal& wanted, CollectionMetadataInternal& standing);
    // The insert of enrollIdentity.
    bool insertFaceprint(const Faceprint& faceprint, const std::string& identity, const std::string& UUID);
    // Warns that the metadata write failed at `step`, with SQLite's message;
    // false.
    bool warnMetadataWrite(const char* step);
    // Refuses (warning, false) names SQLite cannot take as they are: empty,
    // or holding a NUL byte.
    bool isUsableName(const std::string& name, const char* operation) const;
    // Logs `operation`, the quoted name and `reason` at error level; false.
    bool failed(const char* operation, const std::string& name, const std::string& reason) const;
    // The same with SQLite's message for the statement that just failed.
    bool failedHere(const char* operation, const std::string& name) const;
    bool failedToList() const;
    // Ends in "_metadata", letters compared as SQLite compares identifiers.
    static bool endsInMetadataSuffix(const std::string& name);
    // true (error logged) when `name` is the metadata table of collection
    // `name` minus "_metadata" and not a collection of its own: every
    // collection operation refuses it.
    bool namesAnotherCollectionsMetadata(const std::string& name);
    void warnMissing(const char* operation, const std::string& collectionName) const;
    bool countRows(const std::string& sql, std::uint64_t& count);
    // Reads the rows of collection `name` in id order (decrypted with
    // encryption on), screens them against `metadata` (stored_records.h) and
    // hands each record let through to `take`, which may move from it; for a
    // load, or for an identity listing when `listing`. False when a statement
    // fails; throws what the screen's finish throws.
    bool readCheckedRecords(const std::string& name, const CollectionMetadataInternal& metadata, bool listing,
                            const std::function<void(Record&)>& take);

    // The current collection; empty when there is none.
    std::string collectionName;
    // collectionName followed by "_metadata".
    std::string metadataTableName;
    // Empty until createConnection first succeeds.
    SqliteConnection db;
    // Path of the last successful createConnection; empty otherwise.
    std::string connectionString;
    // SQLite's message for the last statement run by execute() that failed.
    std::string lastError_;
};

}  // namespace Zomerlin
