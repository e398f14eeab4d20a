// DbManager: the abstract identity store behind the process-wide matcher.
//
// A collection is a named set of enrolled faceprints (feature vector, identity
// text, UUID) plus one metadata record (template size, model name, model
// options, encryption setting) fixed by its first faceprint. The matcher keeps
// the loaded collection in memory and calls its one store to persist every
// change and to read collections back. Stores: MemoryOnly (memory_only.h),
// SqliteDbManager (sqlite_db_manager.h), PostgresDbManager
// (postgres_db_manager.h).
//
// ---------------------------------------------------------------- contract
// Every store meets the contract written here; the suite in
// tests/identity/db_manager_contract_test.cpp checks it for each store.
//
// Results. Each bool operation answers true when the effect stated with it
// has happened, and false when it has not; a false answer leaves the store
// usable and changes nothing that the operation's comment does not name. The
// matcher turns false into an ErrorCode and logs nothing for it, so a store
// logs its own warning where the operation says so.
//
// Exceptions. Misuse and set-up errors throw std::runtime_error (texts in the
// stores' headers); errors of the database client and of the faceprint texts
// pass out unchanged. Every exception leaves the store usable: statements
// finalized, transactions rolled back, the store's own mutex released.
//
// Lost connection. A store on a network database lets the client library's
// pqxx::broken_connection leave any operation that finds the connection gone
// (only that exception means "lost connection"). Nothing of the interrupted
// operation may stay committed. The matcher then calls createConnection with
// the text of getDatabaseConnectionString, loads its current collection again
// and calls the operation once more (at most five runs in all), so every
// operation must be safe to run again after such a throw; out arguments
// filled partly before the throw are discarded by the matcher. A store
// without a connection (memory, a local file) never throws it.
//
// Threads and locks. The matcher calls a store from one thread at a time (it
// holds its own operation mutex around every store call) and never while it
// holds its reader-writer lock, shared or exclusive. A store may therefore
// call the matcher's three remote-change operations
// (CppMatcher::enrollIdentityImplLock, removeByUUIDImplLock,
// removeByIdentityImplLock; they take the matcher's exclusive lock) from
// inside any of its operations, on the calling thread, and from a thread of
// its own, with its own mutex held. It calls no other matcher operation.
// Lock order: matcher operation mutex -> store mutex -> matcher lock.
//
// Encryption. With `enable_encryption` set, a store keeps each faceprint's
// identity and feature vector in the form `templateCrypto` produces and
// decrypts them before it hands them to the matcher; UUIDs, version texts,
// collection names and metadata stay plain.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "collection_records.h"
#include "db_records.h"
#include "template_crypto.h"
#include "zm_types.h"

namespace Zomerlin {

class Matcher;

class DbManager {
public:
    using Record = DbRecord;
    using Records = CollectionRecords;
    using CollectionMetadataInternal = DbCollectionMetadataInternal;

    // Keeps the logger and a copy of the options. With `enable_encryption` of
    // `encrypt_database` set, derives the template key from `key` (the first
    // 16 bytes of the SHA-256 digest of the key text's bytes exactly as given)
    // and creates `templateCrypto`; throws std::runtime_error "Must provide
    // encryption key if encryption is enabled" when the key text is empty.
    // Without encryption the key text is ignored. Neither the key text nor the
    // derived key is ever logged; the derivation's temporaries are wiped.
    DbManager(std::shared_ptr<spdlog::logger> logger, ConfigurationOptions options);
    // Stops every thread of the store and closes its database. The matcher
    // destroys its store before its own members.
    virtual ~DbManager();
    DbManager(const DbManager&) = delete;
    DbManager& operator=(const DbManager&) = delete;

    // Each operation below states what a store has done when it answers
    // true, what holds when it answers false, and what a lost connection
    // (pqxx::broken_connection, see the top of this file) leaves behind.

    // true: a connection text is held (that of the last successful
    // createConnection) and has been copied into `out`.
    // false: none is held; `out` is unchanged.
    // Lost connection: never; uses no database.
    virtual bool getDatabaseConnectionString(std::string& out) = 0;

    // true: one entry per stored faceprint of collection `name` that a load
    // would hold has been added to `out`, key the identity (decrypted), value
    // the UUID; the entries of one identity are adjacent and in enrolment
    // order (appendIdentities); entries already in `out` stay (the matcher
    // passes it empty). The records are read and checked as loadCollection
    // reads them, faceprints included: those a load leaves out are left out
    // and named in a warning, and what a load throws for the stored
    // encryption setting or a wrong key is thrown here, `out` unchanged.
    // false: the collection does not exist (warning "Cannot get identities.
    // Collection "<name>" does not exist!") or could not be read; `out` is
    // unchanged.
    // Lost connection: `out` may hold some entries; the matcher clears it
    // before the next run.
    virtual bool getCollectionIdentities(const std::string& name,
                                         std::unordered_multimap<std::string, std::string>& out) = 0;

    // true: `out` describes collection `name`; or the collection has no
    // metadata yet, which the store reports with the warning "No templates
    // have been enrolled into collection, therefore collection has no
    // metadata", leaving `out` unchanged.
    // false: the collection does not exist (warning "Cannot read collection
    // metadata. Collection "<name>" does not exist!") or could not be read;
    // `out` is unchanged.
    // Lost connection: `out` may be partly written; the next run rewrites it.
    virtual bool getCollectionMetadata(const std::string& name, CollectionMetadata& out) = 0;

    // true: the names of the store's collections have been appended to `out`
    // (the matcher passes it empty).
    // false: the listing failed; `out` is unchanged.
    // Lost connection: the matcher discards `out`.
    virtual bool getCollectionNames(std::vector<std::string>& out) = 0;

    // First closes whatever the store had open (a network store stops its
    // notification thread and stops listening before it replaces the
    // connection) and forgets the current collection, whatever follows.
    // true: connected to the database that `connection` names, which
    // getDatabaseConnectionString now returns.
    // false: not connected; no connection text held.
    // Lost connection: a connection that cannot be opened may throw
    // pqxx::broken_connection instead of answering false; the matcher passes
    // it on from createDatabaseConnection and counts it as a failed attempt
    // when it reconnects.
    virtual bool createConnection(const std::string& connection) = 0;
    // The matcher's reconnection after a lost connection, with the text of
    // getDatabaseConnectionString. A store that can keep its state across an
    // outage (PostgreSQL) keeps the text and the current collection also
    // when it fails, so that a later call reconnects; the matcher loads the
    // collection again after it succeeds. Default: createConnection.
    virtual bool reconnect(const std::string& connection);

    // true: collection `name` exists, made now or before; nothing becomes
    // current. A store that makes a new collection resets `metadata`
    // (template size 0, empty model name, compression off; `encryption`
    // stays); for an existing one `metadata` is unchanged. The matcher hands
    // a scratch record, so this never disturbs the loaded collection's cache.
    // false: the collection could not be made.
    // Lost connection: nothing stays committed (one transaction), so the run
    // after the reconnection makes the whole collection.
    virtual bool createCollection(CollectionMetadataInternal& metadata, const std::string& name) = 0;

    // true: the collection's records (decrypted) have been appended to
    // `records` (the matcher passes it empty; a store reserves it for the
    // rows it counts, in the stored template size, so that the records are
    // built once, where the matcher keeps them), `metadata` holds the stored
    // metadata (template size 0 when none is recorded; the memory-only store
    // leaves it as it was), and `name` is the current collection, to which
    // enrolments, removals and metadata writes go; a network store listens
    // for other processes' changes to it from now on.
    // false: the collection does not exist (warning "Cannot load collection.
    // Collection "<name>" does not exist!") or could not be read.
    // After false or any throw the store has no current collection (the one
    // loaded before included, so no enrolment reaches it), and the matcher
    // discards `records`, keeps `metadata` as the store left it, and has no
    // collection loaded. Every record is checked before it is appended
    // (describeUnfitRecord, feature_vector_checks.h: what an enrolment
    // refuses): one that fails, or whose stored lengths cannot hold a record,
    // stays in the store untouched and is left out, and one warning names
    // how many and their UUIDs. Throws std::runtime_error when the stored
    // encryption setting differs from the configured one, and "wrong
    // encryption key: ..." when the records as a whole do not decrypt under
    // the configured key (none, or no more than chance, decrypt to records
    // that pass the check); the right key is never refused for records that
    // do not decrypt (those are left out).
    // Lost connection: the matcher reconnects and calls it again with empty
    // `records` (no reload of its own: nothing is loaded during a load).
    virtual bool loadCollection(Records& records, CollectionMetadataInternal& metadata, const std::string& name) = 0;

    // true: collection `name` is gone from the store; when it was the current
    // collection there is no current collection any more (a network store
    // stops listening for it).
    // false: it does not exist (warning "Cannot delete collection. Collection
    // "<name>" does not exist!") or could not be dropped.
    // Lost connection: the drop must not be half done (one transaction).
    virtual bool deleteCollection(const std::string& name) = 0;

    // true: the faceprint is stored in the current collection under a new
    // UUID (from generateUUID), which `UUID` holds; a network store announces
    // it to the other processes in the same transaction.
    // false: nothing is stored (`UUID` may hold an unused UUID).
    // Lost connection: nothing committed; the run after the reconnection and
    // reload draws a new UUID.
    virtual bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) = 0;

    // true: the removal ran in the current collection, also when nothing
    // matched (the matcher learns from its memory whether anything went).
    // false: it did not run; nothing is removed.
    // Lost connection: nothing committed; the matcher runs it again.
    virtual bool removeByUUID(const std::string& UUID) = 0;
    // As removeByUUID, for every faceprint of `identity`. With encryption on
    // a store cannot select by identity: it throws std::runtime_error before
    // touching the database (the matcher removes such faceprints one UUID at
    // a time instead).
    virtual bool removeByIdentity(const std::string& identity) = 0;

    // The two removals as the matcher calls them. A store that another
    // process may change at the same time (PostgreSQL) removes what the
    // database holds, which can differ from the matcher's memory for a moment,
    // and sets `removed` to the number of faceprints it deleted there (for a
    // removal whose first run lost its commit's answer, what that run
    // deleted too); such a store also applies its own writes to memory (see
    // appliesOwnWrites). The default runs the plain form and leaves `removed`
    // empty: the matcher then removes from memory and counts what it removed.
    virtual bool removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed);
    virtual bool removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed);

    // true when the store applies its own successful enrolments and removals
    // to the registered matcher's memory itself (through the remote-change
    // operations, with its own mutex held), in the order in which they and
    // other processes' changes were committed; the matcher then leaves memory
    // alone after those calls. Default: false.
    virtual bool appliesOwnWrites() const;

    // Applies to the registered matcher's memory the changes of other
    // processes that have reached the store so far, before the matcher reads
    // memory to act on it (an encrypted removal by identity gathers the
    // identity's UUIDs there). Default: nothing to apply.
    // Lost connection: throws; nothing of memory changed by it is undone.
    virtual void catchUp();

    // Records `metadata` as the current collection's metadata unless the
    // collection already has metadata (insert if absent: the first record
    // stands, also against other processes writing at the same moment). A
    // record of template size 0 is never written; a stored one of size 0
    // counts as absent and is replaced.
    // true: the collection's metadata is recorded (now or before) and
    // `stored` holds it as the store keeps it, which differs from `metadata`
    // when another record was there first.
    // false: nothing is recorded (size 0, no current collection, a database
    // error); `stored` is unchanged.
    // Lost connection: nothing committed; the matcher reconnects, reloads and
    // calls it again (it runs inside the retry loop).
    virtual bool writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                         CollectionMetadataInternal& stored) = 0;
    // The same when the stored record is not wanted.
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) {
        CollectionMetadataInternal stored;
        return writeCollectionMetadata(metadata, stored);
    }

    // A database connection exists. Uses no database, never throws.
    virtual bool isInitialized() = 0;
    // A current collection exists. Uses no database, never throws.
    virtual bool isCollectionInitialized() = 0;

    // Called once by the matcher right after it creates the store. Does
    // nothing here; a store that applies other processes' changes keeps the
    // pointer (not owned; the matcher outlives the store's threads).
    virtual void registerMatcher(Matcher* matcher);

    // A new UUID (libuuid) in its 36-character lower-case text form:
    // 8-4-4-4-12 hexadecimal digits. Every enrolment takes its UUID here.
    static std::string generateUUID();
    // "matchSpeedOpt" when `fr_vector_compression` is set, else "none".
    static std::string stringifyModelOptions(const ModelOptions& options);
    // Exactly "none" or "matchSpeedOpt"; any other text (other case, spaces,
    // empty) throws std::runtime_error "Unexpected model option: " + text.
    static ModelOptions destringifyModelOptions(const std::string& text);
    // The faceprint JSON text; format and failures in faceprint_json.h.
    static std::string faceprintToJson(const Faceprint& faceprint);
    static ErrorCode jsonToFaceprint(const std::string& json, Faceprint& faceprint);
    // The table name ends with "_metadata" ("_metadata" itself included).
    static bool isMetadataTable(const std::string& tableName);
    // The error a store logs when a new collection would take a name ending
    // in "_metadata": beside collection "y" that is the name of y's metadata
    // table, so "y_metadata" and "y" could not both be made (a collection of
    // such a name stored by an older release stays usable).
    static std::string metadataSuffixRefusal(const std::string& name);
    // Whether a collection's stored metadata `standing` describes faceprints
    // of `wanted`'s metadata (size, model, compression, encryption).
    static bool describes(const CollectionMetadataInternal& standing, const CollectionMetadataInternal& wanted);
    // The warning of an enrolment refused because collection `name`'s stored
    // metadata does not describe the faceprint: another process has changed
    // the collection since it was loaded.
    static std::string metadataMismatch(const std::string& name, const CollectionMetadataInternal& standing,
                                        const CollectionMetadataInternal& wanted);
    // Adds the (identity, UUID) pairs of `entries` to `out` so that the
    // entries of one identity are adjacent and keep the order of `entries`,
    // after any of that identity already in `out`. (An unordered_multimap
    // puts a new key before its equals unless it is handed the last of them
    // as the hint.)
    static void appendIdentities(std::unordered_multimap<std::string, std::string>& out,
                                 std::vector<std::pair<std::string, std::string>>&& entries);

protected:
    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;
    // Present exactly when `enable_encryption` of `encrypt_database` is set.
    // Decryption may run on several threads; encryption on one at a time.
    std::unique_ptr<Util::Cryptography::TemplateCrypto> templateCrypto;
};

}  // namespace Zomerlin
