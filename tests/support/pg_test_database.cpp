/*
 * Reads the server setting from the environment and manages one uniquely named database per
 * PgTestDatabase. Creating, dropping and checking the database go through a short-lived connection
 * to the postgres maintenance database, while exec and column open a fresh connection to the
 * test's own database on each call, so no connection is held between calls. postgresAddress parses
 * the server string with libpq to find where a proxy should forward.
 */
#include "pg_test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <libpq-fe.h>

#include <pqxx/pqxx>
#include <stdexcept>

namespace zmtest {

namespace {

std::string maintenanceString(const std::string& server) {
    // The maintenance database, never template1: CREATE DATABASE copies
    // template1 and waits while anyone is connected to it.
    return server + " dbname=postgres";
}

}  // namespace

std::optional<std::string> postgresServer() {
    const char* v = std::getenv("ZM_TEST_POSTGRES");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> postgresUnavailable() {
    if (postgresServer()) return std::nullopt;
    const std::string how = "(run them under scripts/pg-test-server run ..., as scripts/test does)";
    if (postgresRequired())
        return "PostgreSQL tests cannot run: ZM_TEST_POSTGRES is not set, and CI=true requires them " + how;
    return "PostgreSQL tests skipped: ZM_TEST_POSTGRES is not set " + how;
}

bool postgresRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::pair<std::string, int> postgresAddress() {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(postgresServer().value().c_str(), &error);
    if (options == nullptr) {
        if (error != nullptr) PQfreemem(error);
        throw std::runtime_error("ZM_TEST_POSTGRES is not a libpq connection string");
    }
    std::pair<std::string, int> address{"127.0.0.1", 5432};
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (std::string(o->keyword) == "hostaddr" || std::string(o->keyword) == "host") address.first = o->val;
        if (std::string(o->keyword) == "port") address.second = std::stoi(o->val);
    }
    PQconninfoFree(options);
    return address;
}

std::string freshPostgresDatabaseName() {
    // The counter is atomic and shared by all threads, so no two names in one process repeat; the
    // pid keeps processes sharing one server apart.
    static std::atomic<int> counter{0};
    return "zmt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// value() throws std::bad_optional_access when no server is set, before any connection is made.
PgTestDatabase::PgTestDatabase(bool create)
    : server_(postgresServer().value()), name_(freshPostgresDatabaseName()) {
    pqxx::connection c(maintenanceString(server_));
    // A nontransaction is needed because PostgreSQL refuses CREATE DATABASE and DROP DATABASE
    // inside a transaction block.
    pqxx::nontransaction tx(c);
    // A database of this name can only be left over from an earlier process
    // with the same pid that was killed before its clean-up.
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
    if (create) tx.exec("CREATE DATABASE " + tx.quote_name(name_));
}

PgTestDatabase::~PgTestDatabase() {
    try {
        pqxx::connection c(maintenanceString(server_));
        pqxx::nontransaction tx(c);
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
    } catch (...) {
        // A server gone at the end of a test leaves nothing to clean.
    }
}

std::string PgTestDatabase::connectionString() const { return server_ + " dbname=" + name_; }

std::string PgTestDatabase::connectionStringThrough(int port) const {
    return connectionString() + " host=127.0.0.1 port=" + std::to_string(port);
}

bool PgTestDatabase::exists() const {
    pqxx::connection c(maintenanceString(server_));
    pqxx::nontransaction tx(c);
    return !tx.exec("SELECT 1 FROM pg_database WHERE datname = " + tx.quote(name_)).empty();
}

std::string PgTestDatabase::exec(const std::string& sql) const {
    pqxx::connection c(connectionString());
    pqxx::nontransaction tx(c);
    pqxx::result r = tx.exec(sql);
    // No rows, no columns and a NULL first field all yield "", so a caller cannot tell an empty
    // string from no result.
    if (r.empty() || r.columns() == 0 || r[0][0].is_null()) return "";
    return r[0][0].c_str();
}

std::vector<std::string> PgTestDatabase::column(const std::string& sql) const {
    pqxx::connection c(connectionString());
    pqxx::nontransaction tx(c);
    std::vector<std::string> out;
    for (const auto& row : tx.exec(sql)) out.emplace_back(row[0].is_null() ? "" : row[0].c_str());
    return out;
}

}  // namespace zmtest
