#include "postgres_db_manager.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <pqxx/pqxx>
#include <stdexcept>
#include <unordered_set>

#include "silence_watch.h"
#include "stored_records.h"
#include "timer_killer.h"
#include "zomerlin_notification_receiver.h"

#include "cpp_matcher.h"

namespace Zomerlin {

namespace {

// libpqxx 6.4 reconnects silently on the next use of a lost connection, which
// would hide an outage (and the notifications lost in it) from the matcher.
std::unique_ptr<pqxx::connection> openConnection(const std::string& text) {
    auto c = std::make_unique<pqxx::connection>(text);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return c;
}

// One keyword='value' pair in libpq's quoting: backslash and quote escaped.
std::string quoteConnValue(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

// libpq's parse messages quote the text next to the fault, which may be a
// piece of a password; callers log exceptions, so only the kind of fault is
// named.
std::string describeParseFault(const std::string& libpqMessage) {
    auto holds = [&libpqMessage](const char* text) { return libpqMessage.find(text) != std::string::npos; };
    if (holds("URI") || holds("percent-encoded")) return "malformed URI";
    if (holds("missing \"=\"")) return "a word without \"=\"";
    if (holds("unterminated quoted string")) return "an unterminated quoted value";
    if (holds("invalid connection option")) return "an unknown keyword";
    return "libpq cannot parse it";
}

struct ConnInfo {
    std::vector<std::pair<std::string, std::string>> pairs;  // every keyword given, dbname excluded
    std::string dbname;
    bool hasDbname = false;
};

// Parses by libpq's own rules, so the name checked and created is the one
// that libpq will connect to.
ConnInfo parseConnInfo(const std::string& text) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    if (opts == nullptr) {
        const std::string reason = err != nullptr ? describeParseFault(err) : "out of memory";
        if (err != nullptr) PQfreemem(err);
        throw std::runtime_error("Error, poorly formed database connection string: " + reason);
    }
    ConnInfo info;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (std::strcmp(o->keyword, "dbname") == 0) {
            info.dbname = o->val;
            info.hasDbname = true;
        } else {
            info.pairs.emplace_back(o->keyword, o->val);
        }
    }
    PQconninfoFree(opts);
    if (!info.hasDbname) throw std::runtime_error("Error, must specify database name");
    return info;
}

// How long a connection may stay silent before it counts as lost, unless the
// connection string says otherwise: TCP keepalives after 10 s idle, 4 probes
// 5 s apart (30 s), data unacknowledged for 30 s, and 10 s to open one.
const std::pair<const char*, const char*> kLivenessDefaults[] = {
    {"keepalives", "1"},        {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "4"},  {"tcp_user_timeout", "30000"}, {"connect_timeout", "10"},
};

std::string buildConnectionString(const ConnInfo& info, const std::string& dbname) {
    std::string out;
    for (const auto& [k, v] : info.pairs) out += k + "=" + quoteConnValue(v) + " ";
    for (const auto& [keyword, value] : kLivenessDefaults) {
        const bool given = std::any_of(info.pairs.begin(), info.pairs.end(),
                                       [keyword = keyword](const auto& pair) { return pair.first == keyword; });
        if (!given) out += std::string(keyword) + "=" + value + " ";
    }
    return out + "dbname=" + quoteConnValue(dbname);
}

std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

// The server's message without its trailing line break (the first line: the
// rest, DETAIL and HINT, may quote values).
std::string serverReason(const std::exception& e) {
    std::string text = e.what();
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

// A commit whose answer was lost is a lost connection to the matcher, which
// reconnects and runs the operation again. Reads, the metadata write and
// table creation are safe to repeat; enrolment and removals settle their own
// doubt (enrollIdentity, removeRows).
void commitOrLost(pqxx::transaction_base& tx) {
    try {
        tx.commit();
    } catch (const pqxx::in_doubt_error&) {
        throw pqxx::broken_connection("The database connection was lost while a transaction committed");
    }
}

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Collections live in schema public, where the catalogue queries look for
// them; qualifying the name keeps a table of the same name in another schema
// on the search path (such as one named after the role) out of reach.
template <class Quoter>
std::string publicTable(Quoter& q, const std::string& name) {
    return "public." + q.quote_name(name);
}

}  // namespace

void PostgresDbManager::StoreMutex::lock() {
    mutex_.lock();
    watch_.busy();
}

void PostgresDbManager::StoreMutex::unlock() {
    watch_.idle();
    mutex_.unlock();
}

PostgresDbManager::PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options)
    : DbManager(std::move(logger), options),
      fingerprintPrefix(generateUUID() + "-"),
      silenceWatch_(std::make_unique<SilenceWatch>(this->logger)) {}

PostgresDbManager::~PostgresDbManager() {
    stopNotificationThread();
    std::lock_guard<StoreMutex> lock(mutex_);
    receiver.reset();
    silenceWatch_->watch(-1);
    connection.reset();
}

std::string PostgresDbManager::getFingerprint() const { return fingerprintPrefix + std::to_string(getpid()); }

// ---------------------------------------------------------------- connection

std::string PostgresDbManager::parseConnectionString(const std::string& connection) {
    return parseConnInfo(connection).dbname;
}

bool PostgresDbManager::hasUppercase(const std::string& text) const {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

pqxx::connection& PostgresDbManager::usableConnection() {
    if (connectionLost_.load() || (!connection && !connectionString.empty()))
        throw pqxx::broken_connection("The database connection was lost");
    if (!connection) throw std::runtime_error("Error, no database connection");
    return *connection;
}

pqxx::connection& PostgresDbManager::collectionConnection() {
    pqxx::connection& c = usableConnection();
    // A new connection knows neither the statements nor the channel until
    // the collection is loaded on it, which the reconnection that follows
    // does.
    if (!collectionReady_) throw pqxx::broken_connection("The collection is not loaded on the new connection yet");
    return c;
}

void PostgresDbManager::setSilenceLimit(std::chrono::milliseconds limit) { silenceWatch_->setLimit(limit); }

PostgresDbManager::Backend PostgresDbManager::describeBackend(pqxx::connection& c, const std::string& text) {
    pqxx::nontransaction tx(c);
    const pqxx::result r =
        tx.exec("SELECT pg_backend_pid(), backend_start::text FROM pg_stat_activity WHERE pid = pg_backend_pid()");
    Backend backend;
    backend.connectionString = text;
    if (!r.empty()) {
        backend.pid = r[0][0].as<int>();
        backend.started = r[0][1].c_str();
    }
    return backend;
}

void PostgresDbManager::installConnection(std::unique_ptr<pqxx::connection> fresh, Backend backend) {
    std::lock_guard<StoreMutex> lock(mutex_);
    silenceWatch_->watch(-1);
    receiver.reset();  // listened on the connection replaced
    connection = std::move(fresh);
    silenceWatch_->watch(connection->sock());
    statementsPrepared = false;
    collectionReady_ = false;
    // Echoes of writes made on the old connection never come.
    unechoed_.clear();
    {
        std::lock_guard<std::mutex> qlock(queueMutex_);
        queue_.clear();
    }
    connectionLost_ = false;
    // The session of the connection replaced may live on at the server (the
    // network went silent, not the server), holding an open transaction and
    // its locks, or a COMMIT it never received: it is ended, so that what it
    // held goes and the fate of its transaction is decided.
    std::optional<Backend> previous = std::move(backend_);
    backend_ = std::move(backend);
    if (!previous || previous->pid == 0 || previous->connectionString != backend_->connectionString) return;
    try {
        pqxx::nontransaction tx(*connection);
        tx.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1 AND "
                       "backend_start::text = $2",
                       previous->pid, previous->started);
    } catch (const pqxx::sql_error& e) {
        logger->debug("The session of the connection replaced could not be ended: {}", serverReason(e));
    }
}

void PostgresDbManager::markConnectionLost() {
    std::lock_guard<StoreMutex> lock(mutex_);
    receiver.reset();
    silenceWatch_->watch(-1);
    connection.reset();
    collectionReady_ = false;
    connectionLost_ = true;
}

bool PostgresDbManager::doesDatabaseExist(const std::string& name) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::work tx(usableConnection());
    pqxx::result r = tx.exec_params("SELECT datname FROM pg_catalog.pg_database WHERE datname = $1", name);
    commitOrLost(tx);
    return !r.empty();
}

bool PostgresDbManager::createDatabase(const std::string& name) {
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::nontransaction tx(usableConnection());
    tx.exec("CREATE DATABASE " + tx.quote_name(name));
    return true;
}

void PostgresDbManager::ensureDatabase(const std::string& name) {
    // Processes starting together race to create the database: "already
    // exists" (42P04, or 23505 from the catalogue's unique index) means
    // another one won, and a template in use (55006: someone connected to
    // template1; the server has already waited 5 s) passes. Either way,
    // look again.
    constexpr int kAttempts = 6;
    for (int attempt = 1;; ++attempt) {
        if (doesDatabaseExist(name)) return;
        try {
            createDatabase(name);
            return;
        } catch (const pqxx::sql_error& e) {
            const std::string state = e.sqlstate();
            const bool raced = state == "42P04" || state == "23505";
            if ((!raced && state != "55006") || attempt == kAttempts) throw;
            if (!raced) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
        }
    }
}

bool PostgresDbManager::createConnection(const std::string& text) {
    stopNotificationThread();
    destroyReceiver();
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        collectionName.clear();
        metadataTableName.clear();
        collectionReady_ = false;
        connectionString.clear();
        // In-doubt writes survive a reconnection to the same database: the
        // retry that follows settles them.
        if (inDoubt_ && inDoubt_->connectionString != text) inDoubt_.reset();
        if (inDoubtRemoval_ && inDoubtRemoval_->connectionString != text) inDoubtRemoval_.reset();
        // Echoes of writes made on the old connection never come.
        unechoed_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        listeningChannel_.clear();
        queue_.clear();
    }
    templateSize_ = 0;

    ConnInfo info = parseConnInfo(text);
    const std::string& D = info.dbname;
    // A refused name leaves the store unconnected, as any false answer does:
    // no connection without a connection text to reopen it with.
    if (hasUppercase(D)) {
        logger->error("Database name must be all lowercase");
        closeConnection();
        return false;
    }
    if (D.empty() || D == "template0" || D == "template1") {
        // Collections made in template1 would be copied into every database
        // created afterwards on the server.
        logger->error("Database name must name a database of its own, not a template database");
        closeConnection();
        return false;
    }

    // From here on a failure leaves no connection: never one to the
    // maintenance database. The look-up runs there, not in template1: CREATE
    // DATABASE copies template1 and fails while anyone is connected to it, as
    // another process starting at the same moment would be. A server without
    // a database "postgres" is looked at from template1.
    try {
        {
            std::lock_guard<StoreMutex> lock(mutex_);
            silenceWatch_->watch(-1);
            connection.reset();
            try {
                connection = openConnection(buildConnectionString(info, "postgres"));
            } catch (const pqxx::broken_connection&) {
                connection = openConnection(buildConnectionString(info, "template1"));
            }
            silenceWatch_->watch(connection->sock());
            connectionLost_ = false;
            statementsPrepared = false;
        }
        ensureDatabase(D);
        closeConnection();
        auto fresh = openConnection(buildConnectionString(info, D));
        silenceWatch_->watch(fresh->sock());
        Backend backend = describeBackend(*fresh, text);
        installConnection(std::move(fresh), std::move(backend));
    } catch (...) {
        closeConnection();
        throw;
    }
    std::lock_guard<StoreMutex> lock(mutex_);
    connectionString = text;
    return true;
}

bool PostgresDbManager::getDatabaseConnectionString(std::string& out) {
    std::lock_guard<StoreMutex> lock(mutex_);
    if (connectionString.empty()) return false;
    out = connectionString;
    return true;
}

bool PostgresDbManager::reconnect(const std::string& text) {
    bool same = false;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        same = !connectionString.empty() && text == connectionString;
    }
    // Another database, or none held: a connection of its own, as a caller's.
    if (!same) return createConnection(text);
    reopen(text);
    return true;
}

void PostgresDbManager::reopen(const std::string& text) {
    const ConnInfo info = parseConnInfo(text);
    std::unique_ptr<pqxx::connection> fresh;
    Backend backend;
    try {
        fresh = openConnection(buildConnectionString(info, info.dbname));
        silenceWatch_->watch(fresh->sock());
        backend = describeBackend(*fresh, text);
    } catch (...) {
        markConnectionLost();
        throw;
    }
    installConnection(std::move(fresh), std::move(backend));
}

bool PostgresDbManager::isInitialized() {
    std::lock_guard<StoreMutex> lock(mutex_);
    return connection != nullptr || !connectionString.empty();
}

bool PostgresDbManager::isCollectionInitialized() {
    std::lock_guard<StoreMutex> lock(mutex_);
    return !collectionName.empty();
}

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

// ---------------------------------------------------------------- writes

void PostgresDbManager::faultPoint(std::string_view point) {
    if (!faultHook_) return;
    SilenceWatch::Pause pause(*silenceWatch_);
    faultHook_(point);
}

void PostgresDbManager::setFaultHookForTesting(std::function<void(std::string_view)> hook) {
    std::lock_guard<StoreMutex> lock(mutex_);
    faultHook_ = std::move(hook);
}

PostgresDbManager::TransactionFate PostgresDbManager::fateOf(pqxx::connection& c, const std::string& txid) {
    if (txid.empty()) return TransactionFate::Unknown;
    // A transaction whose COMMIT has not reached the server stays in
    // progress until its session ends.
    constexpr auto kStep = std::chrono::milliseconds(20);
    constexpr int kSteps = 250;
    for (int step = 0;; ++step) {
        std::string status;
        try {
            pqxx::nontransaction tx(c);
            const pqxx::result r = tx.exec_params("SELECT txid_status($1::bigint)", txid);
            if (r.empty() || r[0][0].is_null()) return TransactionFate::Unknown;  // too old to tell
            status = r[0][0].c_str();
        } catch (const pqxx::sql_error&) {
            // A server without txid_status, or one that never had this
            // transaction (another cluster answers at the same address).
            return TransactionFate::Unknown;
        }
        if (status == "committed") return TransactionFate::Committed;
        if (status == "aborted") return TransactionFate::Aborted;
        if (step == kSteps)
            throw pqxx::broken_connection("The outcome of a transaction whose commit was in doubt is not known yet");
        std::this_thread::sleep_for(kStep);
    }
}

bool PostgresDbManager::settleInDoubtEnrollment(const Faceprint& faceprint, const std::string& identity,
                                                std::string& UUID) {
    // The marker stays until the look-up has answered: a look-up that loses
    // its connection is run again after the reconnection. The transaction's
    // fate decides, not the row: another process may have removed a row that
    // was committed.
    pqxx::connection& c = usableConnection();
    faultPoint("enroll:settle");
    const TransactionFate fate = fateOf(c, inDoubt_->txid);
    bool present = false;
    if (fate != TransactionFate::Aborted) {
        pqxx::nontransaction tx(c);
        present = !tx.exec_params("SELECT 1 FROM " + publicTable(tx, collectionName) + " WHERE uuid = $1",
                                  inDoubt_->UUID)
                       .empty();
    }
    InDoubtEnrollment pending = std::move(*inDoubt_);
    inDoubt_.reset();
    const bool committed = fate == TransactionFate::Committed || (fate == TransactionFate::Unknown && present);
    if (!committed) return false;
    // Memory holds a committed row when a load since read it; otherwise it is
    // added now (memory skips a UUID it holds). One removed meanwhile is not:
    // its removal's announcement takes it from memory where a load read it.
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher); cpp != nullptr && present)
        cpp->enrollIdentityImplLock(pending.feature_vector, pending.identity, pending.UUID);
    if (pending.identity == identity && pending.feature_vector == faceprint.feature_vector) {
        UUID = pending.UUID;
        return true;
    }
    return false;
}

void PostgresDbManager::catchUpLocked(pqxx::connection& c) {
    c.get_notifs();
    applyQueueLocked();
}

bool PostgresDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    UUID = generateUUID();
    if (holdsNul(identity)) {
        logger->warn("Cannot enroll an identity that holds a NUL byte");
        return false;
    }
    const bool encrypt = options.encrypt_database.enable_encryption;
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::connection& c = collectionConnection();
    catchUpLocked(c);
    if (inDoubt_ && (inDoubt_->collectionName != collectionName || inDoubt_->connectionString != connectionString))
        inDoubt_.reset();
    if (inDoubt_ && settleInDoubtEnrollment(faceprint, identity, UUID)) return true;

    if (!encryptedSupported && encrypt)
        throw std::runtime_error("Unexpected code path reached!. Encryption enabled but using old schema format");
    std::string txid;
    pqxx::work tx(c);
    faultPoint("enroll:begin");
    try {
        // The faceprint and a metadata row that describes it are written in
        // one transaction: another process may have deleted and made the
        // collection again, or recorded other metadata, since it was loaded.
        CollectionMetadataInternal wanted;
        wanted.template_size = faceprint.feature_vector.size();
        wanted.model_name = faceprint.model_name;
        wanted.model_options = faceprint.model_options;
        wanted.encryption = encryptedSupported && encrypt;
        CollectionMetadataInternal standing;
        standingMetadataLocked(tx, wanted, standing);
        if (!describes(standing, wanted)) {
            logger->warn("{}", metadataMismatch(collectionName, standing, wanted));
            tx.abort();
            return false;
        }
        if (encryptedSupported) {
            std::vector<unsigned char> identityBytes;
            std::vector<float> templateFloats;
            const void* tmplData = faceprint.feature_vector.data();
            std::size_t tmplSize = faceprint.feature_vector.size() * sizeof(float);
            if (encrypt) {
                templateCrypto->encryptBuffer(identity, identityBytes);
                templateCrypto->encryptBuffer(faceprint.feature_vector, templateFloats);
                tmplData = templateFloats.data();
                tmplSize = templateFloats.size() * sizeof(float);
            } else {
                identityBytes.assign(identity.begin(), identity.end());
            }
            tx.exec_prepared(insertStatement, UUID,
                             pqxx::binarystring(identityBytes.data(), identityBytes.size()),
                             faceprint.sdk_version, pqxx::binarystring(tmplData, tmplSize));
        } else {
            tx.exec_prepared(insertStatement, UUID, identity, faceprint.sdk_version,
                             pqxx::binarystring(faceprint.feature_vector.data(),
                                                faceprint.feature_vector.size() * sizeof(float)));
        }
        // The transaction's id settles a commit whose answer is lost.
        txid = tx.exec_params("SELECT pg_notify($1, $2), txid_current()", collectionName,
                              composeInsertPayload(getFingerprint(), UUID, faceprint.feature_vector, identity))[0][1]
                   .c_str();
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    faultPoint("enroll:commit");
    try {
        tx.commit();
        faultPoint("enroll:committed");
    } catch (const pqxx::in_doubt_error&) {
        inDoubt_ = InDoubtEnrollment{connectionString, collectionName, UUID, identity, faceprint.feature_vector, txid};
        throw pqxx::broken_connection("The database connection was lost while an enrolment committed");
    }
    LocalWrite write;
    write.insert = true;
    write.UUID = UUID;
    write.identity = identity;
    write.feature_vector = faceprint.feature_vector;
    write.echoesDue.insert(UUID);
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
        cpp->enrollIdentityImplLock(write.feature_vector, write.identity, write.UUID);
    unechoed_.push_back(std::move(write));
    return true;
}

bool PostgresDbManager::removeRows(RemoteChange::Command command, const std::string& key,
                                   std::optional<std::size_t>& removed) {
    removed.reset();
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::connection& c = collectionConnection();
    catchUpLocked(c);
    // A run of this very removal whose commit answer was lost: committed, it
    // was the removal (it is not run again: that would remove what others
    // enrolled since); rolled back, it never was; of unknown fate, what it
    // deleted counts for this run too (if it committed, this run finds
    // nothing more).
    std::unordered_set<std::string> deleted;
    if (inDoubtRemoval_) {
        const InDoubtRemoval& earlier = *inDoubtRemoval_;
        if (earlier.connectionString == connectionString && earlier.collectionName == collectionName &&
            earlier.command == command && earlier.key == key) {
            const TransactionFate fate = fateOf(c, earlier.txid);
            if (fate == TransactionFate::Committed) {
                deleted = std::move(inDoubtRemoval_->removed);
                inDoubtRemoval_.reset();
                if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
                    for (const std::string& uuid : deleted) cpp->removeByUUIDImplLock(uuid);
                removed = deleted.size();
                return true;
            }
            if (fate == TransactionFate::Unknown) deleted = earlier.removed;
        } else {
            inDoubtRemoval_.reset();
        }
    }
    const bool byUUID = command == RemoteChange::Command::DeleteByUUID;
    // What this run announces: the UUID asked for, or every UUID its DELETE
    // deleted. An identity is never announced: its DELETE cannot see an
    // enrolment of that identity that commits while it runs, which the table
    // keeps and every process must keep too.
    std::unordered_set<std::string> announced;
    std::string txid;
    pqxx::work tx(c);
    faultPoint("remove:begin");
    try {
        pqxx::result rows;
        if (byUUID) {
            rows = tx.exec_prepared(deleteByUUIDStatement, key);
            txid = tx.exec_params("SELECT pg_notify($1, $2), txid_current()", collectionName,
                                  composeDeleteByUUIDPayload(getFingerprint(), key))[0][1]
                       .c_str();
            announced.insert(key);
        } else {
            const std::string prefix = composeDeleteByUUIDPayload(getFingerprint(), "");
            if (encryptedSupported)
                // As bytes for a bytea column: a text parameter would be read
                // in bytea's escape syntax, where "\x41" means "A".
                rows = tx.exec_prepared(deleteByIdentityStatement, pqxx::binarystring(key), collectionName, prefix);
            else
                rows = tx.exec_prepared(deleteByIdentityStatement, key, collectionName, prefix);
            for (const auto& row : rows) announced.insert(row[0].c_str());
            if (!rows.empty()) txid = rows[0][2].c_str();
        }
        for (const auto& row : rows) deleted.insert(row[0].c_str());
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    faultPoint("remove:commit");
    try {
        tx.commit();
        faultPoint("remove:committed");
    } catch (const pqxx::in_doubt_error&) {
        inDoubtRemoval_ = InDoubtRemoval{connectionString, collectionName, command, key, deleted, txid};
        throw pqxx::broken_connection("The database connection was lost while a removal committed");
    }
    inDoubtRemoval_.reset();
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
        for (const std::string& uuid : deleted) cpp->removeByUUIDImplLock(uuid);
    removed = deleted.size();
    if (announced.empty()) return true;
    LocalWrite write;
    write.removed = std::move(deleted);
    write.echoesDue = std::move(announced);
    unechoed_.push_back(std::move(write));
    return true;
}

bool PostgresDbManager::removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) {
    removed.reset();
    if (holdsNul(UUID)) {
        logger->warn("Cannot remove a UUID that holds a NUL byte");
        return false;
    }
    return removeRows(RemoteChange::Command::DeleteByUUID, UUID, removed);
}

bool PostgresDbManager::removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) {
    removed.reset();
    if (options.encrypt_database.enable_encryption)
        throw std::runtime_error("Cannot remove by identity from an encrypted collection");
    if (holdsNul(identity)) {
        logger->warn("Cannot remove an identity that holds a NUL byte");
        return false;
    }
    return removeRows(RemoteChange::Command::DeleteByIdentity, identity, removed);
}

bool PostgresDbManager::removeByUUID(const std::string& UUID) {
    std::optional<std::size_t> removed;
    return removeByUUIDCounted(UUID, removed);
}

bool PostgresDbManager::removeByIdentity(const std::string& identity) {
    std::optional<std::size_t> removed;
    return removeByIdentityCounted(identity, removed);
}

bool PostgresDbManager::appliesOwnWrites() const { return true; }

void PostgresDbManager::catchUp() { drainNotifications(); }

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadataInternal& md, CollectionMetadataInternal& stored) {
    if (md.template_size == 0) return false;  // no faceprint has length 0
    std::lock_guard<StoreMutex> lock(mutex_);
    if (collectionName.empty()) return false;
    pqxx::work tx(collectionConnection());
    CollectionMetadataInternal standing;
    try {
        standingMetadataLocked(tx, md, standing);
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    commitOrLost(tx);
    if (templateSize_ == 0) templateSize_ = standing.template_size;
    stored = standing;
    return true;
}

std::optional<DbManager::CollectionMetadataInternal> PostgresDbManager::readStandingMetadata(pqxx::work& tx,
                                                                                            const char* lock) {
    const std::string M = publicTable(tx, metadataTableName);
    const std::string T = publicTable(tx, collectionName);
    // A row stands once a faceprint is stored. Until then it binds nothing
    // (a row of size 0 written by older versions, one recorded from a probe,
    // one left by a collection deleted and made again by another process).
    // Only a row that stands is locked: a transaction that goes on to record
    // its own row must hold no row lock while it waits for the advisory lock
    // (another process holding that lock may wait for the row).
    const pqxx::result r = tx.exec(std::string("SELECT model_name, model_options, template_size, ") +
                                   (encryptedSupported ? "encryption" : "false") + " FROM " + M +
                                   " WHERE template_size <> 0 AND EXISTS (SELECT 1 FROM " + T +
                                   ") ORDER BY id LIMIT 1 " + lock);
    if (r.empty()) return std::nullopt;
    CollectionMetadataInternal standing;
    standing.model_name = r[0][0].as<std::string>();
    standing.model_options = destringifyModelOptions(r[0][1].as<std::string>());
    standing.template_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(r[0][2].as<std::int32_t>()));
    standing.encryption = r[0][3].as<bool>();
    return standing;
}

void PostgresDbManager::standingMetadataLocked(pqxx::work& tx, const CollectionMetadataInternal& wanted,
                                               CollectionMetadataInternal& standing) {
    // The common case, without waiting for anyone: a row stands. Holding it
    // (FOR KEY SHARE) until commit keeps another process from replacing it
    // before this transaction's faceprint is stored.
    if (auto found = readStandingMetadata(tx, "FOR KEY SHARE")) {
        standing = *found;
        return;
    }
    // Serialises two processes recording the same collection's first row;
    // locking every row waits for the transactions that hold one, whose
    // faceprints the look that follows (a statement of its own, so a fresh
    // snapshot) then sees.
    tx.exec_params("SELECT pg_advisory_xact_lock(hashtext($1))", collectionName);
    tx.exec("SELECT 1 FROM " + publicTable(tx, metadataTableName) + " FOR UPDATE");
    if (auto found = readStandingMetadata(tx, "")) {
        standing = *found;
        return;
    }
    tx.exec("DELETE FROM " + publicTable(tx, metadataTableName));
    const auto size = static_cast<std::int64_t>(wanted.template_size);
    if (encryptedSupported)
        tx.exec_prepared(updateMetadataStatement, size, wanted.model_name, stringifyModelOptions(wanted.model_options),
                         wanted.encryption);
    else
        tx.exec_prepared(updateMetadataStatement, size, wanted.model_name,
                         stringifyModelOptions(wanted.model_options));
    standing = wanted;
    if (!encryptedSupported) standing.encryption = false;
}

// ---------------------------------------------------------------- notifications

void PostgresDbManager::registerMatcher(Matcher* m) {
    std::lock_guard<StoreMutex> lock(mutex_);
    matcher = m;
}

void PostgresDbManager::setNotificationPeriod(std::chrono::milliseconds period) { notificationPeriod_ = period; }

void PostgresDbManager::stopNotificationThread() {
    if (timerKiller) timerKiller->kill();
    if (notificationThread.joinable()) notificationThread.join();
}

void PostgresDbManager::closeConnection() {
    std::lock_guard<StoreMutex> lock(mutex_);
    silenceWatch_->watch(-1);
    connection.reset();
    connectionLost_ = false;
}

void PostgresDbManager::destroyReceiver() {
    std::lock_guard<StoreMutex> lock(mutex_);
    receiver.reset();
}

void PostgresDbManager::launchNotificationHandler() {
    stopNotificationThread();
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        if (!receiver || receiver->channel() != collectionName) {
            auto next = std::make_unique<ZomerlinNotificationReceiver>(usableConnection(), collectionName, *this);
            receiver.swap(next);
        }
    }
    startNotificationThread();
}

void PostgresDbManager::startNotificationThread() {
    timerKiller = std::make_unique<Util::TimerKiller>();
    notificationThread = std::thread(&PostgresDbManager::waitOnNotification, this);
}

void PostgresDbManager::queueNotification(const std::string& channel, const std::string& payload) {
    RemoteChange change;
    std::string error;
    PayloadStatus status = parseNotificationPayload(payload, change, error);
    if (status == PayloadStatus::UnknownCommand) {
        // A newer peer's command: every listener would warn on each one.
        logger->debug("Ignoring a database notification with an unknown command: {}", describePayload(payload));
        return;
    }
    if (status == PayloadStatus::Malformed) {
        logger->warn("Ignoring a malformed database notification ({}): {}", error, describePayload(payload));
        return;
    }
    const std::uint64_t expected = templateSize_.load();
    if (change.fingerprint != getFingerprint() && change.command == RemoteChange::Command::InsertTemplate &&
        expected != 0 && change.feature_vector.size() != expected) {
        logger->warn("Ignoring a database notification with {} elements where the collection has {}: {}",
                     change.feature_vector.size(), expected, describePayload(payload));
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (channel != listeningChannel_) return;
    queue_.push_back(std::move(change));
}

std::size_t PostgresDbManager::drainNotifications() {
    std::lock_guard<StoreMutex> lock(mutex_);
    std::size_t count = 0;
    if (connection || !connectionString.empty()) {
        pqxx::connection& c = usableConnection();
        if (templateSize_.load() == 0 && !collectionName.empty()) {
            // Another process may have recorded the collection's metadata
            // since the load: announced vectors are checked against it.
            // A metadata table dropped by another process leaves it unknown.
            try {
                pqxx::work tx(c);
                pqxx::result r = tx.exec("SELECT template_size FROM " + publicTable(tx, metadataTableName) +
                                         " ORDER BY id LIMIT 1");
                commitOrLost(tx);
                if (!r.empty()) templateSize_ = static_cast<std::uint64_t>(r[0][0].as<std::int64_t>());
            } catch (const pqxx::sql_error&) {
            }
        }
        for (;;) {
            int n = c.await_notification(0, 10);
            if (n <= 0) break;
            count += static_cast<std::size_t>(n);
        }
    }
    if (count > 0) logger->debug("Postgres notifications processed: {}", count);
    applyQueueLocked();
    return count;
}

bool PostgresDbManager::isEchoOf(const LocalWrite& write, const RemoteChange& change) {
    const bool insert = change.command == RemoteChange::Command::InsertTemplate;
    if (!insert && change.command != RemoteChange::Command::DeleteByUUID) return false;
    return write.insert == insert && write.echoesDue.count(change.UUID) != 0;
}

void PostgresDbManager::applyQueueLocked() {
    std::deque<RemoteChange> changes;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        changes.swap(queue_);
    }
    if (changes.empty()) return;
    // Applying waits for the matcher's exclusive lock (searches hold it
    // shared), not for the server.
    SilenceWatch::Pause pause(*silenceWatch_);
    faultPoint("drain:apply");
    auto* cpp = dynamic_cast<CppMatcher*>(matcher);
    for (auto& change : changes) {
        try {
            applyChangeLocked(cpp, change);
        } catch (const std::exception& e) {
            logger->warn("Applying a database notification failed: {}", e.what());
        }
    }
}

void PostgresDbManager::applyChangeLocked(CppMatcher* cpp, const RemoteChange& change) {
    using Command = RemoteChange::Command;
    if (change.fingerprint == getFingerprint()) {
        // One of our own writes, already in memory: from here on the stream
        // holds changes committed after it.
        // A transaction's announcements arrive together, so the writes
        // before it have come back whole.
        auto it = std::find_if(unechoed_.begin(), unechoed_.end(),
                               [&change](const LocalWrite& write) { return isEchoOf(write, change); });
        if (it == unechoed_.end()) return;
        it->echoesDue.erase(change.UUID);
        unechoed_.erase(unechoed_.begin(), it->echoesDue.empty() ? it + 1 : it);
        return;
    }
    if (cpp == nullptr) {
        logger->warn("Database notification dropped: no matcher to apply it to");
        return;
    }
    // Every write still in `unechoed_` was committed after this change and
    // is already in memory: the change must not undo it.
    switch (change.command) {
    case Command::InsertTemplate:
        for (const LocalWrite& write : unechoed_)
            if (write.removed.count(change.UUID) != 0) return;  // our later removal deleted it
        cpp->enrollIdentityImplLock(change.feature_vector, change.identity, change.UUID);
        break;
    case Command::DeleteByUUID:
        for (const LocalWrite& write : unechoed_)
            if (write.insert && write.UUID == change.UUID) return;
        cpp->removeByUUIDImplLock(change.UUID);
        break;
    case Command::DeleteByIdentity:
        // Only processes of older releases announce a removal by identity.
        cpp->removeByIdentityImplLock(change.identity);
        // Our later enrolments of that identity were not in its database
        // removal: they stay.
        for (const LocalWrite& write : unechoed_)
            if (write.insert && write.identity == change.identity)
                cpp->enrollIdentityImplLock(write.feature_vector, write.identity, write.UUID);
        break;
    }
}

void PostgresDbManager::recoverConnection() {
    CppMatcher* cpp = nullptr;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        cpp = dynamic_cast<CppMatcher*>(matcher);
    }
    if (cpp == nullptr) return;
    try {
        cpp->reloadFromStore(
            [this](Records& records, CollectionMetadataInternal& md, const std::string& name) {
                return reconnectInPlace(records, md, name);
            });
    } catch (const pqxx::broken_connection&) {
        connectionLost_ = true;
    } catch (const std::exception& e) {
        connectionLost_ = true;
        logger->warn("Reloading the collection after a lost connection failed: {}", e.what());
    }
}

void PostgresDbManager::checkConnection() {
    std::lock_guard<StoreMutex> lock(mutex_);
    if (!collectionReady_) return;
    pqxx::nontransaction tx(usableConnection());
    tx.exec("SELECT 1");
}

void PostgresDbManager::waitOnNotification() {
    Util::TimerKiller* killer = timerKiller.get();
    const auto period = notificationPeriod_;
    while (killer->wait_for(period)) {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard<StoreMutex> lock(mutex_);
            hook = faultHook_;
        }
        if (hook) hook("notify:wake");
        if (!connectionLost_.load()) {
            try {
                // A question each time: a connection that went silent
                // while idle is found now, not at the next call.
                checkConnection();
                drainNotifications();
                continue;
            } catch (const pqxx::broken_connection&) {
                connectionLost_ = true;
                logger->warn("Database connection lost while waiting for notifications; reconnecting and "
                             "reloading the collection");
            } catch (const std::exception& e) {
                logger->warn("Draining database notifications failed: {}", e.what());
                continue;
            } catch (...) {
                logger->warn("Draining database notifications failed");
                continue;
            }
        }
        // At the wake-up that finds the loss, and at each later one until the
        // server answers.
        recoverConnection();
    }
}

}  // namespace Zomerlin
