// The PostgreSQL store's connection: the connection string's rules, opening
// (with the liveness defaults) and reopening, the database's creation, and
// what a lost connection leaves. The schema and collections are in
// postgres_collections.cpp, the writes in postgres_writes.cpp, the change
// feed in postgres_change_feed.cpp.
#include "postgres_db_manager.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <pqxx/pqxx>
#include <stdexcept>

#include "postgres_sql.h"
#include "silence_watch.h"
#include "timer_killer.h"
#include "zomerlin_notification_receiver.h"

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
// 5 s apart (30 s), data unacknowledged for 30 s, and 5 s to open one (the
// pause between reconnection attempts, so that the attempts keep their pace
// when the network is silent).
const std::pair<const char*, const char*> kLivenessDefaults[] = {
    {"keepalives", "1"},        {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "4"},  {"tcp_user_timeout", "30000"}, {"connect_timeout", "5"},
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

}  // namespace Zomerlin
