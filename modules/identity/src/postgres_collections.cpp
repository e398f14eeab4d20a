// The PostgreSQL store's schema and collection operations: existence and
// creation, deletion, the list of names, the prepared statements, loads and
// the reads of metadata, counts and identities.
#include "postgres_db_manager.h"

#include <pqxx/pqxx>
#include <stdexcept>
#include <unordered_set>

#include "postgres_sql.h"
#include "silence_watch.h"
#include "stored_records.h"
#include "zomerlin_notification_receiver.h"

namespace Zomerlin {

// ---------------------------------------------------------------- collections

bool PostgresDbManager::doesCollectionExist(const std::string& name) {
    // A name the server could not hold as a table name names no table.
    if (name.empty() || holdsNul(name)) return false;
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec_params(
        "SELECT EXISTS (SELECT FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_name = $1)",
        name);
    commitOrLost(tx);
    return !r.empty() && std::string(r[0][0].c_str()) == "t";
}

bool PostgresDbManager::namesAnotherCollectionsMetadata(const std::string& name) {
    static const std::string kSuffix = "_metadata";
    if (name.size() <= kSuffix.size() || !isMetadataTable(name)) return false;
    const std::string owner = name.substr(0, name.size() - kSuffix.size());
    // A stored collection whose own name ends in "_metadata" has its own
    // metadata table and stays usable.
    if (!doesCollectionExist(owner) || doesCollectionExist(name + kSuffix)) return false;
    logger->error("Collection name {} names the metadata table of collection {}", quotedName(name),
                  quotedName(owner));
    return true;
}

bool PostgresDbManager::checkEncryptedSupported(const std::string& name, bool& out) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec_params(
        "SELECT data_type FROM information_schema.columns "
        "WHERE table_schema = 'public' AND table_name = $1 AND column_name = 'identity'",
        name);
    commitOrLost(tx);
    out = !r.empty() && std::string(r[0][0].c_str()) == "bytea";
    return true;
}

bool PostgresDbManager::createCollectionTables(const std::string& name) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    // Two processes creating one collection at once: the second waits here,
    // then finds the tables and leaves them alone.
    tx.exec_params("SELECT pg_advisory_xact_lock(hashtext($1))", name);
    pqxx::result r = tx.exec_params(
        "SELECT EXISTS (SELECT FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_name = $1)",
        name);
    if (std::string(r[0][0].c_str()) == "t") {
        commitOrLost(tx);
        return false;
    }
    tx.exec("CREATE TABLE " + publicTable(tx, name + "_metadata") +
            "( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT NULL,"
            "model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL)");
    tx.exec("CREATE TABLE " + publicTable(tx, name) +
            "( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,"
            "sdk_version TEXT,template bytea NOT NULL)");
    commitOrLost(tx);
    return true;
}

bool PostgresDbManager::refuseOnServerError(const char* operation, const std::string& name,
                                            const std::function<bool()>& body) {
    try {
        return body();
    } catch (const pqxx::sql_error& e) {
        logger->error("{}Collection {}: {}", operation, quotedName(name), serverReason(e));
        return false;
    }
}

bool PostgresDbManager::createCollection(CollectionMetadataInternal& md, const std::string& name) {
    if (hasUppercase(name)) {
        logger->error("Collection name must be all lowercase");
        return false;
    }
    if (name.empty() || holdsNul(name) || name.size() > kMaxCollectionNameBytes) {
        logger->error("Collection name must be 1 to {} bytes long and hold no NUL byte",
                      kMaxCollectionNameBytes);
        return false;
    }
    return refuseOnServerError("Cannot create collection. ", name, [&] {
        if (namesAnotherCollectionsMetadata(name)) return false;
        if (isMetadataTable(name)) {
            if (doesCollectionExist(name) && doesCollectionExist(name + "_metadata")) return true;
            logger->error(metadataSuffixRefusal(name));
            return false;
        }
        if (doesCollectionExist(name)) return true;
        if (createCollectionTables(name)) {
            md.template_size = 0;
            md.model_name.clear();
            md.model_options = ModelOptions{false};
        }
        return true;
    });
}

bool PostgresDbManager::dropTable(const std::string& name) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    tx.exec("DROP TABLE IF EXISTS " + publicTable(tx, name));
    commitOrLost(tx);
    return true;
}

bool PostgresDbManager::deleteCollection(const std::string& name) {
    return refuseOnServerError("Cannot delete collection. ", name, [&] { return deleteCollectionAs(name); });
}

bool PostgresDbManager::deleteCollectionAs(const std::string& name) {
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        warnMissingOnDelete(name);
        return false;
    }
    bool wasCurrent = false;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        wasCurrent = name == collectionName;
    }
    if (wasCurrent) {
        stopNotificationThread();
        std::lock_guard<StoreMutex> lock(mutex_);
        collectionName.clear();
        metadataTableName.clear();
    }
    bool existed = false;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        pqxx::work tx(usableConnection());
        // Processes deleting one collection at once wait here for each other,
        // then look again: one drops it, the others find it gone.
        tx.exec_params("SELECT pg_advisory_xact_lock(hashtext($1))", name);
        const pqxx::result r = tx.exec_params(
            "SELECT EXISTS (SELECT FROM information_schema.tables "
            "WHERE table_schema = 'public' AND table_name = $1)",
            name);
        existed = std::string(r[0][0].c_str()) == "t";
        if (existed) {
            tx.exec("DROP TABLE " + publicTable(tx, name));
            tx.exec("DROP TABLE IF EXISTS " + publicTable(tx, name + "_metadata"));
        }
        commitOrLost(tx);
    }
    if (!existed) warnMissingOnDelete(name);
    return existed;
}

void PostgresDbManager::warnMissingOnDelete(const std::string& name) {
    logger->warn("Cannot delete collection. Collection {} does not exist!", quotedName(name));
}

bool PostgresDbManager::getCollectionNames(std::vector<std::string>& out) {
    if (!isInitialized()) throw std::runtime_error("Error, must connect to database before calling getCollectionNames");
    pqxx::result r;
    try {
        std::lock_guard<StoreMutex> lock(mutex_);
        pqxx::work tx(usableConnection());
        r = tx.exec("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = 'public' ORDER BY tablename");
        commitOrLost(tx);
    } catch (const pqxx::sql_error& e) {
        logger->error("Cannot list collections: {}", serverReason(e));
        return false;
    }
    // A table beside its metadata table is a collection, also one whose own
    // name ends in "_metadata" (stored by an older release: it loads too).
    std::unordered_set<std::string> present;
    std::vector<std::string> tables;
    for (const auto& row : r) {
        tables.emplace_back(row[0].c_str());
        present.insert(tables.back());
    }
    for (const auto& t : tables)
        if (present.count(t + "_metadata") != 0) out.push_back(t);
    return true;
}

void PostgresDbManager::prepareStatements(bool withEncryptionColumn) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::connection& c = usableConnection();
    if (statementsPrepared) {
        try {
            c.unprepare(insertStatement);
            c.unprepare(deleteByUUIDStatement);
            c.unprepare(deleteByIdentityStatement);
            c.unprepare(updateMetadataStatement);
        } catch (const pqxx::broken_connection&) {
            throw;
        } catch (const pqxx::failure&) {
        }
    }
    statementsPrepared = true;
    const std::string T = publicTable(c, collectionName);
    const std::string M = publicTable(c, metadataTableName);
    c.prepare(insertStatement, "INSERT INTO " + T + " (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
    // The rows deleted come back: a removal reports what it removed in the
    // database, which another process may have changed since our last drain.
    c.prepare(deleteByUUIDStatement, "DELETE FROM " + T + " WHERE uuid = $1 RETURNING uuid");
    // $2 the channel, $3 the payload up to the UUID: one delete_by_uuid
    // announcement per row deleted, in the same statement.
    c.prepare(deleteByIdentityStatement, "WITH d AS (DELETE FROM " + T +
                                             " WHERE identity = $1 RETURNING uuid) "
                                             "SELECT d.uuid, pg_notify($2, $3 || d.uuid), txid_current() FROM d");
    // The first metadata row stays: a later one (another process recording
    // the same collection at the same time) is not added.
    if (withEncryptionColumn) {
        c.prepare(updateMetadataStatement,
                  "INSERT INTO " + M + " (template_size, model_name, model_options, encryption) "
                  "SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM " + M + ")");
    } else {
        c.prepare(updateMetadataStatement,
                  "INSERT INTO " + M + " (template_size, model_name, model_options) "
                  "SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM " + M + ")");
    }
}

bool PostgresDbManager::loadCollectionMetadata(const std::string& metadataTable, CollectionMetadataInternal& md,
                                               bool withEncryptionColumn) {
    md.template_size = 0;
    md.model_name.clear();
    md.model_options = ModelOptions{false};
    md.encryption = false;
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    const std::string M = publicTable(tx, metadataTable);
    pqxx::result r = tx.exec(withEncryptionColumn
                                 ? "SELECT model_name, model_options, template_size, encryption FROM " + M +
                                       " ORDER BY id LIMIT 1"
                                 : "SELECT model_name, model_options, template_size FROM " + M +
                                       " ORDER BY id LIMIT 1");
    if (!r.empty()) {
        const auto row = r[0];
        md.model_name = row["model_name"].as<std::string>();
        md.model_options = destringifyModelOptions(row["model_options"].as<std::string>());
        md.template_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(row["template_size"].as<std::int32_t>()));
        if (withEncryptionColumn) md.encryption = row["encryption"].as<bool>();
    }
    commitOrLost(tx);
    return true;
}

bool PostgresDbManager::loadRecords(Records& records, CollectionMetadataInternal& md,
                                    bool withEncryptionColumn) {
    loadCollectionMetadata(metadataTableName, md, withEncryptionColumn);
    requireStoredEncryption(md, options.encrypt_database.enable_encryption);

    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec("SELECT uuid, identity, template FROM " + publicTable(tx, collectionName) + " ORDER BY id");
    const auto R = static_cast<std::uint32_t>(r.size());
    logger->debug("Loading {} templates from database into memory.", R);
    // Into records of our own first: a load that throws (a wrong key) leaves
    // the caller's records as they were.
    Records loaded;
    loaded.reserve(R, md.template_size);
    std::uint32_t i = 0;
    readCheckedRows(r, collectionName, md, withEncryptionColumn, /*listing=*/false, [&](Record& record) {
        ++i;
        if (i % 10000 == 0) logger->trace("Loaded {} / {} templates.", i, R);
        loaded.append(record);
    });
    commitOrLost(tx);
    records.appendAll(std::move(loaded));
    return true;
}

void PostgresDbManager::readCheckedRows(const pqxx::result& rows, const std::string& name,
                                        const CollectionMetadataInternal& md, bool withEncryptionColumn, bool listing,
                                        const std::function<void(Record&)>& take) {
    // The rows have arrived; decrypting and checking them is our own work.
    SilenceWatch::Pause pause(*silenceWatch_);
    const bool encrypt = options.encrypt_database.enable_encryption;
    StoredRecordScreen screen(md, options.fr_vector_compression, encrypt);
    Record record(std::vector<float>{}, std::string(), std::string());
    for (const auto& row : rows) {
        record.UUID = row["uuid"].as<std::string>();
        if (encrypt && !withEncryptionColumn) {
            // An old-schema collection stores identities as text, never
            // encrypted.
            throw std::runtime_error(
                "Error, encryption is enabled in SDK but trying to access database which uses old schema");
        }
        pqxx::binarystring tmpl(row["template"]);
        std::string damage = describeStoredTemplateSize(tmpl.size(), encrypt);
        if (withEncryptionColumn) {
            pqxx::binarystring bytes(row["identity"]);
            if (damage.empty()) damage = describeStoredIdentitySize(bytes.size(), encrypt);
            if (damage.empty()) {
                if (encrypt) {
                    templateCrypto->decryptBuffer(bytes.data(), bytes.size(), record.identity);
                } else {
                    record.identity.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                }
            }
        } else {
            record.identity = row["identity"].as<std::string>();
        }
        if (!damage.empty()) {
            screen.refuse(record.UUID, damage);
            continue;
        }
        if (encrypt) {
            templateCrypto->decryptBuffer(tmpl.data(), tmpl.size(), record.feature_vector);
        } else {
            record.feature_vector.resize(tmpl.size() / 4);
            if (!record.feature_vector.empty()) std::memcpy(record.feature_vector.data(), tmpl.data(), tmpl.size());
        }
        if (screen.admit(record)) take(record);
    }
    screen.finish(*logger, name, listing ? StoredRecordScreen::Use::Listing : StoredRecordScreen::Use::Load);
}

bool PostgresDbManager::loadCollection(Records& records, CollectionMetadataInternal& md,
                                       const std::string& name) {
    // Whatever happens below, the collection loaded before is no longer
    // current: enrolments must not reach it after a load that failed.
    stopNotificationThread();
    std::string previous;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        previous = collectionName;
        collectionName.clear();
        metadataTableName.clear();
        collectionReady_ = false;
    }
    try {
        if (refuseOnServerError("Cannot load collection. ", name,
                                [&] { return loadCollectionAs(records, md, name); }))
            return true;
    } catch (const pqxx::broken_connection&) {
        // Loading the current collection again (after a reconnection): it
        // stays current, to be loaded when the server answers, by the next
        // call or by the notification thread.
        if (name == previous) {
            keepCurrentUntilReconnected(name);
        } else {
            forgetCurrentCollection();
        }
        throw;
    } catch (...) {
        forgetCurrentCollection();
        throw;
    }
    forgetCurrentCollection();
    return false;
}

void PostgresDbManager::forgetCurrentCollection() {
    stopNotificationThread();
    std::lock_guard<StoreMutex> lock(mutex_);
    collectionName.clear();
    metadataTableName.clear();
    collectionReady_ = false;
}

void PostgresDbManager::keepCurrentUntilReconnected(const std::string& name) {
    stopNotificationThread();
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        collectionName = name;
        metadataTableName = name + "_metadata";
        collectionReady_ = false;
    }
    connectionLost_ = true;
    startNotificationThread();
}

bool PostgresDbManager::loadCollectionAs(Records& records, CollectionMetadataInternal& md,
                                         const std::string& name) {
    if (hasUppercase(name)) {
        logger->error("Collection name must be all lowercase");
        return false;
    }
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        logger->warn("Cannot load collection. Collection {} does not exist!", quotedName(name));
        return false;
    }
    // The old thread must not drain while the receiver and statements change.
    stopNotificationThread();
    loadInPlace(records, md, name);
    launchNotificationHandler();
    return true;
}

void PostgresDbManager::loadInPlace(Records& records, CollectionMetadataInternal& md,
                                    const std::string& name) {
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        collectionName = name;
        metadataTableName = name + "_metadata";
    }
    bool supported = false;
    checkEncryptedSupported(name, supported);
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        encryptedSupported = supported;
    }
    prepareStatements(supported);

    // LISTEN before the rows are read: a change committed after the read is
    // announced to us; one committed between LISTEN and the read is both read
    // and announced, and the matcher skips a remote insert whose UUID it holds.
    // Whatever arrived before the read (handed over here, also while the
    // previous receiver stops listening) is in what the read returns, and so
    // are our own earlier writes: it is dropped.
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        pqxx::connection& c = usableConnection();
        c.get_notifs();
        auto next = std::make_unique<ZomerlinNotificationReceiver>(c, name, *this);
        {
            std::lock_guard<std::mutex> qlock(queueMutex_);
            listeningChannel_ = name;
        }
        receiver.swap(next);
        next.reset();  // the previous receiver: UNLISTENs unless it had the same channel
        std::lock_guard<std::mutex> qlock(queueMutex_);
        queue_.clear();
        unechoed_.clear();
    }
    loadRecords(records, md, supported);
    templateSize_ = md.template_size;
    std::lock_guard<StoreMutex> lock(mutex_);
    collectionReady_ = true;
}

bool PostgresDbManager::reconnectInPlace(Records& records, CollectionMetadataInternal& md,
                                         const std::string& name) {
    std::string text;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        text = connectionString;
    }
    if (text.empty()) return false;
    try {
        reopen(text);
    } catch (const pqxx::broken_connection&) {
        return false;  // the server is not back yet
    }
    logger->info("Database connection re-established.");
    if (name.empty()) return true;
    if (!doesCollectionExist(name)) {
        // Dropped meanwhile: the next operation's own reload reports it.
        logger->warn("Cannot load collection. Collection {} does not exist!", quotedName(name));
        connectionLost_ = true;
        return false;
    }
    loadInPlace(records, md, name);
    return true;
}

bool PostgresDbManager::getNumIdentities(const std::string& name, std::uint64_t& out) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec("SELECT COUNT(DISTINCT identity) FROM " + publicTable(tx, name));
    out = r[0][0].as<std::uint64_t>();
    commitOrLost(tx);
    return true;
}

bool PostgresDbManager::getNumFaceprints(const std::string& name, std::uint64_t& out) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec("SELECT count(*) FROM " + publicTable(tx, name));
    out = r[0][0].as<std::uint64_t>();
    commitOrLost(tx);
    return true;
}

bool PostgresDbManager::getCollectionMetadata(const std::string& name, CollectionMetadata& out) {
    if (!isInitialized())
        throw std::runtime_error("Error, must connect to database before calling getCollectionMetadata");
    return refuseOnServerError("Cannot read collection metadata. ", name,
                               [&] { return describeCollection(name, out); });
}

bool PostgresDbManager::describeCollection(const std::string& name, CollectionMetadata& out) {
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        logger->warn("Cannot read collection metadata. Collection {} does not exist!", quotedName(name));
        return false;
    }
    bool supported = false;
    checkEncryptedSupported(name, supported);
    CollectionMetadataInternal md;
    loadCollectionMetadata(name + "_metadata", md, supported);
    if (md.template_size == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return true;
    }
    std::uint64_t identities = 0;
    std::uint64_t faceprints = 0;
    getNumIdentities(name, identities);
    getNumFaceprints(name, faceprints);
    out.collection_name = name;
    out.num_identities = identities;
    out.num_faceprints = faceprints;
    out.model_name = md.model_name;
    out.feature_vector_size_bytes = static_cast<std::uint16_t>(md.template_size & 0xffffu);
    out.model_options = md.model_options;
    out.encrypted = md.encryption;
    return true;
}

bool PostgresDbManager::getCollectionIdentities(const std::string& name,
                                                std::unordered_multimap<std::string, std::string>& out) {
    return refuseOnServerError("Cannot get identities. ", name, [&] { return listIdentities(name, out); });
}

bool PostgresDbManager::listIdentities(const std::string& name, std::unordered_multimap<std::string, std::string>& out) {
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        logger->warn("Cannot get identities. Collection {} does not exist!", quotedName(name));
        return false;
    }
    bool supported = false;
    checkEncryptedSupported(name, supported);
    // The records are read and checked as a load reads them (faceprints
    // included), so the listing names what a load would hold and a wrong key
    // is refused here too: decrypted identities alone are short enough to
    // look like text by chance.
    CollectionMetadataInternal md;
    loadCollectionMetadata(name + "_metadata", md, supported);
    requireStoredEncryption(md, options.encrypt_database.enable_encryption);
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec("SELECT uuid, identity, template FROM " + publicTable(tx, name) + " ORDER BY id");
    // Filled into a scratch list so that a throw leaves `out` unchanged.
    std::vector<std::pair<std::string, std::string>> found;
    found.reserve(r.size());
    readCheckedRows(r, name, md, supported, /*listing=*/true,
                    [&found](Record& record) { found.emplace_back(record.identity, record.UUID); });
    commitOrLost(tx);
    appendIdentities(out, std::move(found));
    return true;
}

}  // namespace Zomerlin
