#include "sqlite_db_manager.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "stored_records.h"

namespace Zomerlin {

namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr std::uint64_t kProgressEvery = 10000;

// The column lists are part of the file format: existing files were made by
// exactly these texts (sqlite_master keeps them).
const char* const kCollectionColumns =
    "( id                INTEGER PRIMARY KEY         ,uuid              TEXT                NOT NULL,identity          "
    "TEXT                NOT NULL,sdk_version       TEXT                NOT NULL,template          BLOB                "
    "NOT NULL)";
const char* const kMetadataColumns =
    "( id                INTEGER PRIMARY KEY         ,template_size     INTEGER             NOT NULL,model_name        "
    "TEXT                NOT NULL,model_options     TEXT                NOT NULL,encryption        INTEGER             "
    "NOT NULL)";

const char* const kMetadataSuffix = "_metadata";

// One prepared statement, finalised when the object goes out of scope unless
// finalize() already did. Compiled with sqlite3_prepare_v2, which re-prepares
// by itself after another connection changes the schema. Text after the first
// statement is refused rather than ignored, so one call runs one statement.
class Statement {
public:
    // `db` may be null (a store not connected): the statement is then not prepared.
    Statement(sqlite3* db, const std::string& sql) {
        if (db == nullptr) return;
        const char* tail = nullptr;
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, &tail);
        if (rc_ == SQLITE_OK && stmt_ == nullptr) rc_ = SQLITE_MISUSE;  // empty text
        if (rc_ == SQLITE_OK && tail != nullptr) {
            for (; *tail != '\0'; ++tail)
                if (!std::isspace(static_cast<unsigned char>(*tail))) {
                    rc_ = SQLITE_MISUSE;
                    break;
                }
        }
    }
    ~Statement() {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return rc_ == SQLITE_OK; }

    // Values are bound without a copy: they must outlive the last step().
    bool bindText(int index, const void* data, std::uint64_t size) {
        return sqlite3_bind_text64(stmt_, index, static_cast<const char*>(data), size, SQLITE_STATIC, SQLITE_UTF8) ==
               SQLITE_OK;
    }
    bool bindText(int index, const std::string& text) { return bindText(index, text.data(), text.size()); }
    bool bindBlob(int index, const void* data, std::uint64_t size) {
        // A null pointer would bind SQL NULL, which the NOT NULL column refuses.
        static const char kEmpty = 0;
        return sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_STATIC) == SQLITE_OK;
    }
    bool bindInt(int index, int value) { return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }

    int step() { return sqlite3_step(stmt_); }

    // Column bytes of a TEXT or BLOB value, with no conversion.
    const unsigned char* bytes(int column) const {
        return static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
    }
    std::uint64_t size(int column) const { return static_cast<std::uint64_t>(sqlite3_column_bytes(stmt_, column)); }
    std::string text(int column) const {
        const unsigned char* data = bytes(column);  // before size(): it may convert
        const std::uint64_t n = size(column);
        return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), n);
    }
    int intValue(int column) const { return sqlite3_column_int(stmt_, column); }

    // The result of sqlite3_finalize (the error of the last failed step, if
    // any); a second call returns SQLITE_OK.
    int finalize() {
        const int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return rc;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// A write succeeded when it stepped to SQLITE_DONE and finalised cleanly.
bool finishWrite(Statement& statement) {
    const int rc = statement.step();
    return statement.finalize() == SQLITE_OK && rc == SQLITE_DONE;
}

// ASCII case folding only, as SQLite compares identifiers.
bool sameIdentifier(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}


std::string createCollectionSql(const std::string& name) {
    return "CREATE TABLE " + SqliteDbManager::quoteIdentifier(name) + kCollectionColumns;
}
std::string createMetadataSql(const std::string& tableName) {
    return "CREATE TABLE " + SqliteDbManager::quoteIdentifier(tableName) + kMetadataColumns;
}
std::string dropSql(const std::string& tableName) { return "DROP TABLE " + SqliteDbManager::quoteIdentifier(tableName); }

void resetMetadata(DbManager::CollectionMetadataInternal& metadata) {
    metadata.template_size = 0;
    metadata.model_name.clear();
    metadata.model_options = ModelOptions{false};
}

// Why SQLite could not open a file it would have created: the directory for
// it is missing (SQLite creates the file, never its directory).
std::string missingDirectoryNote(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (parent.empty() || std::filesystem::is_directory(parent, ec)) return "";
    if (std::filesystem::exists(parent, ec)) return " (\"" + parent.string() + "\" is not a directory)";
    return " (the directory \"" + parent.string() + "\" does not exist; SQLite creates the file, not its directory)";
}

}  // namespace

// ---------------------------------------------------------------- connection

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

int SqliteConnection::open(const std::string& path) {
    close();
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open(path.c_str(), &handle);
    if (rc != SQLITE_OK) {
        // SQLite yields a handle even then; it is good for nothing but closing.
        sqlite3_close(handle);
        return rc;
    }
    handle_ = handle;
    return SQLITE_OK;
}

void SqliteConnection::close() {
    if (handle_ != nullptr) sqlite3_close(handle_);
    handle_ = nullptr;
}

// ---------------------------------------------------------------- store

SqliteDbManager::SqliteDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options)
    : DbManager(std::move(logger), options) {}

SqliteDbManager::~SqliteDbManager() = default;

std::string SqliteDbManager::quoteIdentifier(const std::string& name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    for (const char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool SqliteDbManager::isUsableName(const std::string& name, const char* operation) const {
    if (!name.empty() && name.find('\0') == std::string::npos) return true;
    logger->warn("{}Collection name must not be empty or hold a NUL character", operation);
    return false;
}

bool SqliteDbManager::namesAnotherCollectionsMetadata(const std::string& name) {
    const std::size_t suffix = std::strlen(kMetadataSuffix);
    if (name.size() <= suffix || !isMetadataTable(name)) return false;
    const std::string owner = name.substr(0, name.size() - suffix);
    // A stored collection whose own name ends in "_metadata" has its own
    // metadata table and stays usable.
    if (!doesCollectionExist(owner) || doesCollectionExist(name + kMetadataSuffix)) return false;
    logger->error("Collection name \"{}\" names the metadata table of collection \"{}\"", name, owner);
    return true;
}

void SqliteDbManager::warnMissing(const char* operation, const std::string& name) const {
    logger->warn("{}Collection \"{}\" does not exist!", operation, name);
}

bool SqliteDbManager::execute(const std::string& sql) {
    Statement statement(db.get(), sql);
    if (statement.prepared() && finishWrite(statement)) return true;
    // Kept before a ROLLBACK replaces SQLite's message.
    lastError_ = db ? sqlite3_errmsg(db.get()) : "not connected";
    return false;
}

bool SqliteDbManager::failed(const char* operation, const std::string& name, const std::string& reason) const {
    logger->error("{}Collection \"{}\": {}", operation, name, reason);
    return false;
}

bool SqliteDbManager::failedHere(const char* operation, const std::string& name) const {
    return failed(operation, name, db ? sqlite3_errmsg(db.get()) : "not connected");
}

bool SqliteDbManager::failedToList() const {
    logger->error("Cannot list collections: {}", db ? sqlite3_errmsg(db.get()) : "not connected");
    return false;
}

bool SqliteDbManager::endsInMetadataSuffix(const std::string& name) {
    const std::size_t suffix = std::strlen(kMetadataSuffix);
    return name.size() >= suffix && sameIdentifier(name.substr(name.size() - suffix), kMetadataSuffix);
}

bool SqliteDbManager::inImmediateTransaction(const std::function<bool()>& body) {
    // IMMEDIATE takes the write lock up front (waiting out the busy timeout),
    // so no other connection can write between what the body reads and what
    // it writes.
    if (!execute("BEGIN IMMEDIATE")) return false;
    bool ok = false;
    try {
        ok = body() && execute("COMMIT");
    } catch (...) {
        if (sqlite3_get_autocommit(db.get()) == 0) execute("ROLLBACK");
        throw;
    }
    // A failed statement or COMMIT may leave the transaction open; SQLite may
    // also have rolled it back already (then autocommit is on again).
    if (!ok && sqlite3_get_autocommit(db.get()) == 0) execute("ROLLBACK");
    return ok;
}

bool SqliteDbManager::executeInTransaction(const std::vector<std::string>& statements) {
    return inImmediateTransaction([&] {
        for (const auto& sql : statements)
            if (!execute(sql)) return false;
        return true;
    });
}

bool SqliteDbManager::countRows(const std::string& sql, std::uint64_t& count) {
    Statement statement(db.get(), sql);
    if (!statement.prepared()) return false;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW)
        count = static_cast<std::uint64_t>(static_cast<std::int64_t>(statement.intValue(0)));
    return statement.finalize() == SQLITE_OK && rc == SQLITE_DONE;
}

bool SqliteDbManager::getDatabaseConnectionString(std::string& out) {
    if (connectionString.empty()) return false;
    out = connectionString;
    return true;
}

bool SqliteDbManager::createConnection(const std::string& path) {
    connectionString.clear();
    collectionName.clear();
    metadataTableName.clear();
    db.close();
    // The path reaches SQLite as a C string: a NUL would silently open another file.
    if (path.find('\0') != std::string::npos) {
        logger->warn("Unable to open the SQLite database: its path holds a NUL character");
        return false;
    }
    if (const int rc = db.open(path); rc != SQLITE_OK) {
        logger->warn("Unable to open the SQLite database \"{}\": {}{}", path, sqlite3_errstr(rc),
                     missingDirectoryNote(path));
        return false;
    }
    if (const int rc = sqlite3_busy_timeout(db.get(), kBusyTimeoutMs); rc != SQLITE_OK) {
        logger->warn("Unable to open the SQLite database \"{}\": {}", path, sqlite3_errstr(rc));
        db.close();
        return false;
    }
    connectionString = path;
    return true;
}

bool SqliteDbManager::isInitialized() { return static_cast<bool>(db); }

bool SqliteDbManager::isCollectionInitialized() { return !collectionName.empty(); }

bool SqliteDbManager::doesCollectionExist(const std::string& tableName) {
    if (!db || tableName.empty() || tableName.find('\0') != std::string::npos) return false;
    // sqlite3_table_column_metadata answers from the connection's cached
    // schema, which does not notice tables that other connections made or
    // dropped since. Running one statement on the schema table compares the
    // file's schema cookie and reloads the cache when it changed. A failure
    // here (a lock held past the busy timeout) leaves the cached answer.
    {
        Statement refresh(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1");
        if (refresh.prepared()) refresh.step();
    }
    return sqlite3_table_column_metadata(db.get(), nullptr, tableName.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

bool SqliteDbManager::doesMetaCollectionExist(const std::string& tableName) { return doesCollectionExist(tableName); }

bool SqliteDbManager::doesEncryptionColExist(const std::string& tableName, bool& exists) {
    exists = false;
    Statement statement(db.get(), "SELECT COUNT(*) AS CNTREC FROM pragma_table_info(?) WHERE name='encryption'");
    if (!statement.prepared() || !statement.bindText(1, tableName)) return false;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) exists = statement.intValue(0) != 0;
    return statement.finalize() == SQLITE_OK && rc == SQLITE_DONE;
}

bool SqliteDbManager::loadCollectionMetadata(const std::string& tableName, CollectionMetadataInternal& metadata) {
    resetMetadata(metadata);
    metadata.encryption = false;
    bool hasEncryption = false;
    if (!doesEncryptionColExist(tableName, hasEncryption)) return false;
    const std::string table = quoteIdentifier(tableName);
    // Ordered by id so that "the last row" means the last one written.
    Statement statement(db.get(), hasEncryption ? "SELECT model_name, model_options, template_size, encryption FROM " +
                                                      table + " ORDER BY id"
                                                : "SELECT model_name, model_options, template_size FROM " + table +
                                                      " ORDER BY id");
    if (!statement.prepared()) return false;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        metadata.model_name = statement.text(0);
        metadata.model_options = destringifyModelOptions(statement.text(1));
        metadata.template_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(statement.intValue(2)));
        if (hasEncryption && statement.intValue(3) == 1) metadata.encryption = true;
    }
    return statement.finalize() == SQLITE_OK && rc == SQLITE_DONE;
}

bool SqliteDbManager::getNumIdentities(const std::string& name, std::uint64_t& count) {
    return countRows("SELECT COUNT(DISTINCT identity) FROM " + quoteIdentifier(name), count);
}

bool SqliteDbManager::getNumFaceprints(const std::string& name, std::uint64_t& count) {
    return countRows("select count(*) from " + quoteIdentifier(name), count);
}

bool SqliteDbManager::createCollectionTable(const std::string& name) {
    return execute(createCollectionSql(name));
}

bool SqliteDbManager::createCollectionMetaTable(const std::string& tableName) {
    return execute(createMetadataSql(tableName));
}

bool SqliteDbManager::dropTable(const std::string& tableName) {
    return execute(dropSql(tableName));
}

bool SqliteDbManager::createCollection(CollectionMetadataInternal& metadata, const std::string& name) {
    const char* const operation = "Cannot create collection. ";
    if (!db || !isUsableName(name, operation)) return false;
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (endsInMetadataSuffix(name)) {
        // A stored collection of such a name is left as it is; a half pair
        // of such a name is not completed.
        if (doesCollectionExist(name) && doesMetaCollectionExist(name + kMetadataSuffix)) return true;
        logger->error(metadataSuffixRefusal(name));
        return false;
    }
    // A pair left with one table (another program, an older version) is
    // completed: what is missing is made, what is there is kept. What exists
    // is looked at under the write lock, so processes creating the same
    // collection at once all succeed: the first makes it, the others find it.
    bool made = false;
    const bool created = inImmediateTransaction([&] {
        std::vector<std::string> missing;
        if (!doesCollectionExist(name)) missing.push_back(createCollectionSql(name));
        if (!doesMetaCollectionExist(name + kMetadataSuffix))
            missing.push_back(createMetadataSql(name + kMetadataSuffix));
        for (const auto& sql : missing)
            if (!execute(sql)) return false;
        made = !missing.empty();
        return true;
    });
    if (!created) return failed(operation, name, lastError_);
    if (made) resetMetadata(metadata);
    return true;
}

bool SqliteDbManager::loadCollection(Records& records, CollectionMetadataInternal& metadata,
                                     const std::string& name) {
    // Whatever happens below, the collection loaded before is no longer
    // current: enrolments must not reach it after a load that failed.
    collectionName.clear();
    metadataTableName.clear();
    const char* const operation = "Cannot load collection. ";
    if (!db || !isUsableName(name, operation)) return false;
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        warnMissing(operation, name);
        return false;
    }
    collectionName = name;
    metadataTableName = name + kMetadataSuffix;
    bool loaded = false;
    try {
        loaded = loadCollectionMetadata(metadataTableName, metadata);
        if (loaded) requireStoredEncryption(metadata, options.encrypt_database.enable_encryption);
        loaded = loaded && loadCollectionData(records, metadata);
    } catch (...) {
        collectionName.clear();
        metadataTableName.clear();
        throw;
    }
    if (!loaded) {
        failedHere(operation, name);
        collectionName.clear();
        metadataTableName.clear();
    }
    return loaded;
}

bool SqliteDbManager::loadCollectionData(Records& records, const CollectionMetadataInternal& metadata) {
    std::uint64_t count = 0;
    if (!getNumFaceprints(collectionName, count)) return false;
    // Rows go to records of our own first, so a load that fails or throws
    // leaves the caller's records as they were; when the caller's are empty
    // (the matcher's always are) ours are handed over whole.
    Records loaded;
    loaded.reserve(count, metadata.template_size);
    logger->debug("Loading {} templates from database into memory.", count);
    std::uint64_t k = 0;
    const bool read = readCheckedRecords(collectionName, metadata, /*listing=*/false, [&](Record& record) {
        ++k;
        if (k % kProgressEvery == 0) logger->trace("Loaded {} / {} templates.", k, count);
        loaded.append(record);
    });
    if (!read) return false;
    records.appendAll(std::move(loaded));
    return true;
}

bool SqliteDbManager::readCheckedRecords(const std::string& name, const CollectionMetadataInternal& metadata,
                                         bool listing, const std::function<void(Record&)>& take) {
    Statement statement(db.get(),
                        "SELECT uuid, identity, sdk_version, template FROM " + quoteIdentifier(name) + " ORDER BY id");
    if (!statement.prepared()) return false;
    const Util::Cryptography::TemplateCrypto* const crypto = templateCrypto.get();
    StoredRecordScreen screen(metadata, options.fr_vector_compression, crypto != nullptr);
    // One record reused row after row: its buffers keep their capacity, so a
    // row costs no allocation, and each value is decrypted or copied into it
    // once.
    Record record(std::vector<float>{}, std::string(), std::string());
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        const unsigned char* uuidData = statement.bytes(0);
        record.UUID.assign(uuidData != nullptr ? reinterpret_cast<const char*>(uuidData) : "", statement.size(0));
        const unsigned char* identityData = statement.bytes(1);
        const std::uint64_t identityBytes = statement.size(1);
        const unsigned char* templateData = statement.bytes(3);
        const std::uint64_t templateBytes = statement.size(3);
        // Lengths are checked before any byte is read: a damaged row must not
        // make the read run past a column.
        std::string damage = describeStoredIdentitySize(identityBytes, crypto != nullptr);
        if (damage.empty()) damage = describeStoredTemplateSize(templateBytes, crypto != nullptr);
        if (!damage.empty()) {
            screen.refuse(record.UUID, damage);
            continue;
        }
        if (crypto != nullptr) {
            crypto->decryptBuffer(identityData, identityBytes, record.identity);
            crypto->decryptBuffer(templateData, templateBytes, record.feature_vector);
        } else {
            record.identity.assign(identityData != nullptr ? reinterpret_cast<const char*>(identityData) : "",
                                   identityBytes);
            record.feature_vector.resize(templateBytes / sizeof(float));
            if (templateBytes != 0) std::memcpy(record.feature_vector.data(), templateData, templateBytes);
        }
        if (!screen.admit(record)) continue;
        take(record);
    }
    if (statement.finalize() != SQLITE_OK || rc != SQLITE_DONE) return false;
    screen.finish(*logger, name, listing ? StoredRecordScreen::Use::Listing : StoredRecordScreen::Use::Load);
    return true;
}

bool SqliteDbManager::deleteCollection(const std::string& name) {
    const char* const operation = "Cannot delete collection. ";
    if (!db || !isUsableName(name, operation)) return false;
    if (namesAnotherCollectionsMetadata(name)) return false;
    // What exists is looked at under the write lock: of processes deleting
    // the same collection at once, one deletes it and the others find it
    // gone. What exists of the pair goes, so a collection left with one of
    // its tables can still be deleted.
    bool existed = true;
    const bool dropped = inImmediateTransaction([&] {
        existed = doesCollectionExist(name) || doesMetaCollectionExist(name + kMetadataSuffix);
        return existed && execute("DROP TABLE IF EXISTS " + quoteIdentifier(name)) &&
               execute("DROP TABLE IF EXISTS " + quoteIdentifier(name + kMetadataSuffix));
    });
    if (!existed) {
        warnMissing(operation, name);
        return false;
    }
    if (!dropped) return failed(operation, name, lastError_);
    // SQLite matches table names without regard to ASCII case, so "FACES"
    // names the current collection "faces" too.
    if (sameIdentifier(name, collectionName)) {
        collectionName.clear();
        metadataTableName.clear();
    }
    return true;
}

bool SqliteDbManager::getCollectionNames(std::vector<std::string>& names) {
    if (!db) throw std::runtime_error("Error, must connect to database before calling getCollectionNames");
    Statement statement(db.get(), "SELECT name FROM sqlite_master WHERE type='table';");
    if (!statement.prepared()) return failedToList();
    // A table beside its metadata table is a collection, also one whose own
    // name ends in "_metadata" (stored by an older release: it loads too).
    std::unordered_set<std::string> tables;
    std::vector<std::string> candidates;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        std::string table = statement.text(0);
        tables.insert(table);
        candidates.push_back(std::move(table));
    }
    if (statement.finalize() != SQLITE_OK || rc != SQLITE_DONE) return failedToList();
    for (auto& candidate : candidates)
        if (tables.count(candidate + kMetadataSuffix) != 0) names.push_back(std::move(candidate));
    return true;
}

bool SqliteDbManager::getCollectionMetadata(const std::string& name, CollectionMetadata& out) {
    if (!db) throw std::runtime_error("Error, must connect to database before calling getCollectionMetadata");
    const char* const operation = "Cannot read collection metadata. ";
    if (!isUsableName(name, operation)) return false;
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        warnMissing(operation, name);
        return false;
    }
    CollectionMetadataInternal metadata;
    if (!loadCollectionMetadata(name + kMetadataSuffix, metadata)) return failedHere(operation, name);
    if (metadata.template_size == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return true;
    }
    std::uint64_t identities = 0, faceprints = 0;
    if (!getNumIdentities(name, identities) || !getNumFaceprints(name, faceprints)) return failedHere(operation, name);
    out.collection_name = name;
    out.num_identities = identities;
    out.num_faceprints = faceprints;
    out.model_name = metadata.model_name;
    out.feature_vector_size_bytes = static_cast<std::uint16_t>(metadata.template_size & 0xFFFF);
    out.model_options = metadata.model_options;
    out.encrypted = metadata.encryption;
    return true;
}

bool SqliteDbManager::getCollectionIdentities(const std::string& name,
                                              std::unordered_multimap<std::string, std::string>& identities) {
    const char* const operation = "Cannot get identities. ";
    if (!db || !isUsableName(name, operation)) return false;
    if (namesAnotherCollectionsMetadata(name)) return false;
    if (!doesCollectionExist(name)) {
        warnMissing(operation, name);
        return false;
    }
    // The records are read and checked as a load reads them (faceprints
    // included), so the listing names what a load would hold and a wrong key
    // is refused here too: decrypted identities alone are short enough to
    // look like text by chance.
    CollectionMetadataInternal metadata;
    if (!loadCollectionMetadata(name + kMetadataSuffix, metadata)) return failedHere(operation, name);
    requireStoredEncryption(metadata, options.encrypt_database.enable_encryption);
    std::uint64_t count = 0;
    if (!getNumFaceprints(name, count)) return failedHere(operation, name);
    std::vector<std::pair<std::string, std::string>> listed;
    listed.reserve(count);
    if (!readCheckedRecords(name, metadata, /*listing=*/true,
                            [&](Record& record) { listed.emplace_back(record.identity, record.UUID); }))
        return failedHere(operation, name);
    appendIdentities(identities, std::move(listed));
    return true;
}

bool SqliteDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    UUID = generateUUID();
    if (!db || collectionName.empty()) return false;
    // The faceprint and a metadata row that describes it are written in one
    // transaction: another process may have deleted and made the collection
    // again, or recorded other metadata, since this one was loaded.
    CollectionMetadataInternal wanted;
    wanted.template_size = faceprint.feature_vector.size();
    wanted.model_name = faceprint.model_name;
    wanted.model_options = faceprint.model_options;
    wanted.encryption = options.encrypt_database.enable_encryption;
    return inImmediateTransaction([&] {
        CollectionMetadataInternal standing;
        if (!recordMetadataLocked(wanted, standing)) return false;
        if (!describes(standing, wanted)) {
            logger->warn("{}", metadataMismatch(collectionName, standing, wanted));
            return false;
        }
        return insertFaceprint(faceprint, identity, UUID);
    });
}

bool SqliteDbManager::insertFaceprint(const Faceprint& faceprint, const std::string& identity,
                                      const std::string& UUID) {
    Statement statement(db.get(), "INSERT INTO " + quoteIdentifier(collectionName) +
                                      " (uuid, identity, sdk_version, template) VALUES (?, ?, ?, ?)");
    if (!statement.prepared()) return false;
    std::vector<unsigned char> identityCipher;
    std::vector<float> templateCipher;
    const void* identityData = identity.data();
    std::uint64_t identityBytes = identity.size();
    const std::vector<float>* stored = &faceprint.feature_vector;
    if (templateCrypto) {
        templateCrypto->encryptBuffer(identity, identityCipher);
        templateCrypto->encryptBuffer(faceprint.feature_vector, templateCipher);
        identityData = identityCipher.data();
        identityBytes = identityCipher.size();
        stored = &templateCipher;
    }
    if (!statement.bindText(1, UUID) || !statement.bindText(2, identityData, identityBytes) ||
        !statement.bindText(3, faceprint.sdk_version) ||
        !statement.bindBlob(4, stored->data(), stored->size() * sizeof(float)))
        return false;
    return finishWrite(statement);
}

bool SqliteDbManager::removeByUUID(const std::string& UUID) {
    std::optional<std::size_t> removed;
    return removeByUUIDCounted(UUID, removed);
}

bool SqliteDbManager::removeByIdentity(const std::string& identity) {
    std::optional<std::size_t> removed;
    return removeByIdentityCounted(identity, removed);
}

bool SqliteDbManager::removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) {
    removed.reset();
    if (!db) return false;
    Statement statement(db.get(), "DELETE FROM " + quoteIdentifier(collectionName) + " WHERE uuid=?");
    if (!statement.prepared() || !statement.bindText(1, UUID) || !finishWrite(statement)) return false;
    removed = static_cast<std::size_t>(sqlite3_changes(db.get()));
    return true;
}

bool SqliteDbManager::removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) {
    removed.reset();
    if (templateCrypto) {
        throw std::runtime_error(
            "Cannot use SqliteDbManager::removeByIdentity function with encrypted database, must call "
            "SqliteDbManager::removeByUUID instead");
    }
    if (!db) return false;
    Statement statement(db.get(), "DELETE FROM " + quoteIdentifier(collectionName) + " WHERE identity=?");
    if (!statement.prepared() || !statement.bindText(1, identity) || !finishWrite(statement)) return false;
    removed = static_cast<std::size_t>(sqlite3_changes(db.get()));
    return true;
}

bool SqliteDbManager::writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                              CollectionMetadataInternal& stored) {
    if (!db || metadataTableName.empty() || metadata.template_size == 0) return false;
    CollectionMetadataInternal standing;
    if (!inImmediateTransaction([&] { return recordMetadataLocked(metadata, standing); })) return false;
    stored = standing;
    return true;
}

bool SqliteDbManager::recordMetadataLocked(const CollectionMetadataInternal& wanted,
                                           CollectionMetadataInternal& standing) {
    const std::string table = quoteIdentifier(metadataTableName);
    if (!loadCollectionMetadata(metadataTableName, standing)) return warnMetadataWrite("reading it");
    // A row stands once a faceprint is stored. Until then it binds nothing
    // (a row of size 0 written by older versions, one recorded from a probe,
    // one left behind by a collection deleted and made again): the wanted
    // row replaces it.
    if (standing.template_size != 0) {
        std::uint64_t faceprints = 0;
        if (!countRows("SELECT EXISTS (SELECT 1 FROM " + quoteIdentifier(collectionName) + ")", faceprints))
            return warnMetadataWrite("counting the collection's faceprints");
        if (faceprints != 0) return true;
    }
    if (!execute("DELETE FROM " + table)) return warnMetadataWrite("clearing the old row");
    // The layout the table has: files of the older layout have no encryption
    // column (and cannot record encryption, so an encrypting enrolment then
    // finds the row does not describe it).
    bool hasEncryption = false;
    if (!doesEncryptionColExist(metadataTableName, hasEncryption)) return warnMetadataWrite("reading its layout");
    Statement statement(db.get(), "INSERT INTO " + table +
                                      (hasEncryption ? " (template_size, model_name, model_options, encryption) "
                                                       "VALUES (?, ?, ?, ?)"
                                                     : " (template_size, model_name, model_options) VALUES (?, ?, ?)"));
    const std::string modelOptions = stringifyModelOptions(wanted.model_options);
    const bool inserted =
        statement.prepared() &&
        statement.bindInt(1, static_cast<int>(static_cast<std::uint32_t>(wanted.template_size))) &&
        statement.bindText(2, wanted.model_name) && statement.bindText(3, modelOptions) &&
        (!hasEncryption || statement.bindInt(4, wanted.encryption ? 1 : 0)) && finishWrite(statement);
    if (!inserted) return warnMetadataWrite("inserting it");
    if (!loadCollectionMetadata(metadataTableName, standing) || standing.template_size == 0)
        return warnMetadataWrite("reading it back");
    return true;
}

bool SqliteDbManager::warnMetadataWrite(const char* step) {
    logger->warn("Cannot record the metadata of collection \"{}\" ({}): {}", collectionName, step,
                 sqlite3_errmsg(db.get()));
    return false;
}

}  // namespace Zomerlin
