// A PostgreSQL database of its own for each test, on the server named by the
// environment variable ZM_TEST_POSTGRES (a libpq connection string without
// dbname; scripts/pg-test-server starts one and sets it).
//
// Without the variable the PostgreSQL tests are skipped with one clear line,
// except under CI=true, where a missing server is a failure: CI must never pass
// by skipping them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zmtest {

// The server's connection string, or nothing when ZM_TEST_POSTGRES is unset.
std::optional<std::string> postgresServer();

// Why the PostgreSQL tests cannot run, or nothing when they can.
std::optional<std::string> postgresUnavailable();

// True when a missing server must fail the test (CI=true).
bool postgresRequired();

// The server's numeric host address and port (for a proxy in front of it).
// REQUIRES: postgresServer() has a value.
std::pair<std::string, int> postgresAddress();

// A fresh database name ("zmt_<pid>_<n>"), unique within the server for this
// process's life.
std::string freshPostgresDatabaseName();

// Owns one database for its lifetime and drops it WITH (FORCE) at the end, so
// connections left open by the code under test do not keep it alive.
// REQUIRES: postgresServer() has a value.
class PgTestDatabase {
public:
    // create = false only reserves the name: the code under test creates it.
    explicit PgTestDatabase(bool create = true);
    ~PgTestDatabase();
    PgTestDatabase(const PgTestDatabase&) = delete;
    PgTestDatabase& operator=(const PgTestDatabase&) = delete;

    const std::string& name() const { return name_; }
    // The server's string followed by " dbname=<name>".
    std::string connectionString() const;
    // The same through a proxy on 127.0.0.1:`port` (libpq takes the last of
    // a repeated keyword).
    std::string connectionStringThrough(int port) const;
    bool exists() const;

    // Runs statements on a connection of its own to this database (schema
    // set-up, inspection, pg_terminate_backend); returns the first field of the
    // first row, or "" when there is none. Throws what libpqxx throws.
    std::string exec(const std::string& sql) const;
    // Every row's first field, in order.
    std::vector<std::string> column(const std::string& sql) const;

private:
    std::string server_;
    std::string name_;
};

}  // namespace zmtest

// Skips (or, under CI=true, fails) the current GoogleTest test when no server
// is set. Include <gtest/gtest.h> before using it.
#define ZM_REQUIRE_POSTGRES()                                                 \
    do {                                                                       \
        if (auto why_ = ::zmtest::postgresUnavailable()) {                     \
            if (::zmtest::postgresRequired()) FAIL() << *why_;                 \
            GTEST_SKIP() << *why_;                                             \
        }                                                                      \
    } while (0)
