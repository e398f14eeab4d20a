// The PostgreSQL store against a real server (scripts/pg-test-server): one
// database per test, dropped at the end.
#include "postgres_db_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pqxx/pqxx>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "cpp_matcher.h"
#include "db_manager_contract.h"
#include "log_capture.h"
#include "pg_test_database.h"

namespace Zomerlin {
namespace {

using Md = DbManager::CollectionMetadataInternal;
using Records = std::vector<DbManager::Record>;

// Shared by every PostgreSQL test below. The loggers of all stores made here write into one
// capture sink. logged() matches the exact level and message, while anyLogHolds() searches the
// whole formatted line and is used for secrets that must appear nowhere.
struct StoreFixture {
    std::shared_ptr<zmtest::CaptureSink> sink = std::make_shared<zmtest::CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("pg", sink);

    // Trace level is needed so that the debug and trace lines checked by
    // TraceLineEveryTenThousandRows reach the sink.
    StoreFixture() { logger->set_level(spdlog::level::trace); }

    // Each call gives a store with no connection yet. The key matters only when encrypt is true.
    std::unique_ptr<PostgresDbManager> makeStore(bool encrypt = false, const std::string& key = "k3y") {
        ConfigurationOptions o;
        o.dbms = DatabaseManagementSystem::POSTGRESQL;
        o.encrypt_database.enable_encryption = encrypt;
        o.encrypt_database.key = key;
        return std::make_unique<PostgresDbManager>(logger, o);
    }

    bool logged(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& l : sink->lines())
            if (l.level == level && l.message == text) return true;
        return false;
    }
    bool anyLogHolds(const std::string& text) {
        for (const auto& l : sink->lines())
            if (l.formatted.find(text) != std::string::npos) return true;
        return false;
    }
};

// A unit vector (as the recognizer makes them) that `seed` tells apart.
Faceprint makeFaceprint(float seed, std::size_t n = 8) {
    // Element i starts as seed + 0.125·i + 0.0625 and is then divided by the vector's length. For
    // example, seed 1 with n 2 gives 1.0625 and 1.1875, a length of about 1.593, and so about
    // 0.667 and 0.745. Different seeds give different directions.
    Faceprint f;
    f.feature_vector.resize(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        f.feature_vector[i] = seed + 0.125f * static_cast<float>(i) + 0.0625f;
        // The sum of squares is kept in double, and the division narrows back to float.
        sum += double(f.feature_vector[i]) * f.feature_vector[i];
    }
    for (float& x : f.feature_vector) x = float(x / std::sqrt(sum));
    f.sdk_version = "1.2.3";
    f.model_name = "zmv5";
    f.model_options = ModelOptions{false};
    return f;
}

// Describes f as a collection's metadata would. template_size is the number of floats, so the
// default faceprint gives 8.
Md metadataFor(const Faceprint& f, bool encrypted = false) {
    Md md;
    md.template_size = f.feature_vector.size();
    md.model_name = f.model_name;
    md.model_options = f.model_options;
    md.encryption = encrypted;
    return md;
}

// A multiset, so comparisons ignore order but still count duplicates.
std::multiset<std::string> identitiesOf(const Records& records) {
    std::multiset<std::string> out;
    for (const auto& r : records) out.insert(r.identity);
    return out;
}

// ---------------------------------------------------------------- connection strings (no server)

TEST(PostgresConnectionString, DatabaseNameByLibpqRules) {
    // Each case gives the database name libpq would connect to. Values may be quoted or
    // backslash-escaped, spaces may surround '=', the last dbname wins, and a URI gives its path.
    // An empty value is returned as "" here and refused only at connection time.
    struct Case {
        const char* label;
        std::string text;
        std::string dbname;
    } cases[] = {
        {"host user dbname", "host=h user=u dbname=faces", "faces"},
        {"dbname alone", "dbname=faces", "faces"},
        {"quoted value", "dbname='faces'", "faces"},
        {"quoted value with space", "host=h dbname='my faces'", "my faces"},
        {"quoted value with escaped quote", R"(dbname='it\'s')", "it's"},
        {"backslash escape unquoted", R"(dbname=fa\ ces)", "fa ces"},
        {"spaces around =", "host = h dbname = faces", "faces"},
        {"two spaces between words", "host=h  dbname=faces", "faces"},
        {"last dbname counts, as for the connection", "dbname=first dbname=second", "second"},
        {"quoted password before dbname", "password='a b=c' dbname=faces", "faces"},
        {"empty dbname value", "dbname=", ""},
        {"uri", "postgresql://127.0.0.1:5432/faces", "faces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PostgresDbManager::parseConnectionString(c.text), c.dbname);
    }
}

// Messages are compared by their start only, because the text after the prefix varies.
TEST(PostgresConnectionString, Refusals) {
    struct Case {
        const char* label;
        std::string text;
        std::string messageStart;
    } cases[] = {
        {"empty", "", "Error, must specify database name"},
        {"no dbname", "host=h user=u", "Error, must specify database name"},
        {"word without =", "host h dbname=faces", "Error, poorly formed database connection string: "},
        {"unterminated quote", "dbname='faces", "Error, poorly formed database connection string: "},
        {"unknown keyword", "colour=red dbname=faces", "Error, poorly formed database connection string: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            PostgresDbManager::parseConnectionString(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 matches only at the start of the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
        }
    }
}

// The string is malformed because of the bare word "host". The quoted password before it must not
// appear in the error.
TEST(PostgresConnectionString, PasswordIsNeverInTheMessage) {
    try {
        PostgresDbManager::parseConnectionString("password='s3cret' host");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
}

TEST(PostgresConnectionString, MalformedStringsNameTheFaultWithoutQuotingTheText) {
    // libpq's own messages quote the text next to the fault, which may be
    // the tail of a password.
    struct Case {
        const char* label;
        std::string text;
        std::string secret;
    } cases[] = {
        {"unquoted password with a space", "host=h password=open sesame dbname=faces", "sesame"},
        {"unknown keyword inside a password", "password=first secondhalf=1 dbname=faces", "secondhalf"},
        {"unterminated quote", "dbname=faces password='hiddenword", "hiddenword"},
        {"URI query without =", "postgresql://u:pw@h/faces?sslmode=require&hiddenword", "hiddenword"},
        {"URI bad percent escape", "postgresql://u:p%zzhiddenword@h/faces", "hiddenword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            PostgresDbManager::parseConnectionString(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            // Each message starts with the fixed prefix, holds none of the secret text and fits on
            // one line.
            EXPECT_EQ(message.rfind("Error, poorly formed database connection string: ", 0), 0u) << message;
            EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// ---------------------------------------------------------------- connecting

class PostgresStoreTest : public ::testing::Test, public StoreFixture {
protected:
    // Every test of this fixture, and of the fixtures derived from it, needs the test server. This
    // guard decides whether the test goes on.
    void SetUp() override { ZM_REQUIRE_POSTGRES(); }
};

// Each case first connects to a good database, so the refused attempt must also drop a connection
// the store already holds. Afterwards the store is uninitialized and gives no connection string.
// Quoting the empty name as '' reaches the template-database refusal.
TEST_F(PostgresStoreTest, RefusedDatabaseNamesLeaveNoConnection) {
    zmtest::PgTestDatabase db;
    auto store = makeStore();
    const std::string server = *zmtest::postgresServer();
    struct Case {
        const char* label;
        std::string dbname;
        std::string log;
    } cases[] = {
        {"upper case", "Faces", "Database name must be all lowercase"},
        {"template1", "template1", "Database name must name a database of its own, not a template database"},
        {"template0", "template0", "Database name must name a database of its own, not a template database"},
        {"empty", "''", "Database name must name a database of its own, not a template database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(store->createConnection(db.connectionString()));
        EXPECT_FALSE(store->createConnection(server + " dbname=" + c.dbname));
        EXPECT_FALSE(store->isInitialized());
        EXPECT_TRUE(logged(spdlog::level::err, c.log));
        std::string text;
        EXPECT_FALSE(store->getDatabaseConnectionString(text));
    }
}

// create=false gives a database name with no database behind it, so createConnection has to create
// it. Afterwards the returned connection string is the one given, unchanged.
TEST_F(PostgresStoreTest, CreatesTheDatabaseOnceAndConnectsToIt) {
    zmtest::PgTestDatabase db(/*create=*/false);
    ASSERT_FALSE(db.exists());
    auto first = makeStore();
    ASSERT_TRUE(first->createConnection(db.connectionString()));
    EXPECT_TRUE(db.exists());
    EXPECT_TRUE(first->isInitialized());
    std::string text;
    ASSERT_TRUE(first->getDatabaseConnectionString(text));
    EXPECT_EQ(text, db.connectionString());

    Md md;
    ASSERT_TRUE(first->createCollection(md, "faces"));
    // A second store finds the database (with its collection) and creates
    // nothing; the quoted form of the name reaches the same database.
    auto second = makeStore();
    // The quoted dbname form must reach the same database, so the second store sees "faces"
    // without creating anything.
    ASSERT_TRUE(second->createConnection(*zmtest::postgresServer() + " dbname='" + db.name() + "'"));
    std::vector<std::string> names;
    ASSERT_TRUE(second->getCollectionNames(names));
    EXPECT_EQ(names, std::vector<std::string>{"faces"});
    // Nothing was ever created in template1.
    pqxx::connection t1(*zmtest::postgresServer() + " dbname=template1");
    pqxx::nontransaction tx(t1);
    EXPECT_EQ(tx.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0].as<int>(), 0);
}

// Runs three rounds, each on a fresh missing database. In each round, four stores try to create it
// and connect at once, and every one must report "connected". An exception's text would show up in
// outcome instead.
TEST_F(PostgresStoreTest, ProcessesStartingTogetherOnAMissingDatabaseAllConnect) {
    // Each store has its own connections, as separate processes would: the
    // race is the server's (one CREATE DATABASE copying template1 while
    // another store looks at it).
    constexpr int kStores = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        zmtest::PgTestDatabase db(/*create=*/false);
        std::vector<std::unique_ptr<PostgresDbManager>> stores;
        for (int i = 0; i < kStores; ++i) stores.push_back(makeStore());
        std::atomic<int> waiting{kStores};
        std::vector<std::string> outcome(kStores);
        std::vector<std::thread> threads;
        for (int i = 0; i < kStores; ++i) {
            threads.emplace_back([&, i] {
                // A spin barrier. Each thread decrements the counter and waits until all have done
                // so, so the four createConnection calls start together.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                try {
                    outcome[i] = stores[i]->createConnection(db.connectionString()) ? "connected" : "refused";
                } catch (const std::exception& e) {
                    outcome[i] = e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kStores; ++i) EXPECT_EQ(outcome[i], "connected") << "store " << i;
        EXPECT_TRUE(db.exists());
    }
}

// Nothing listens on port 1, and connect_timeout=2 bounds the wait. The failure surfaces as
// pqxx::broken_connection rather than as false, and no connection string is kept.
TEST_F(PostgresStoreTest, UnreachableServerThrowsBrokenConnectionAndKeepsNoConnection) {
    auto store = makeStore();
    EXPECT_THROW(store->createConnection("host=127.0.0.1 port=1 user=postgres dbname=faces connect_timeout=2"),
                 pqxx::broken_connection);
    EXPECT_FALSE(store->isInitialized());
    std::string text;
    EXPECT_FALSE(store->getDatabaseConnectionString(text));
}

// The TCP sockets of this process connected to the test server's port.
std::set<int> socketsToTheServer() {
    // Walks /proc/self/fd. getpeername fails for descriptors that are not connected sockets, so
    // those are skipped. Only the peer port is compared, for IPv4 and IPv6, so callers take the
    // difference between two scans to find a new store's sockets.
    const int port = zmtest::postgresAddress().second;
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        int peerPort = -1;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        if (peerPort == port) found.insert(fd);
    }
    return found;
}

// Returns -1 when getsockopt fails, after recording the failure.
int socketOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// A dead or silent peer is found through the socket: every connection the
// store opens carries keepalives and a user timeout, unless the connection
// string chose its own.
TEST_F(PostgresStoreTest, ConnectionsCarryKeepalivesUnlessTheStringSetsThem) {
    // In the default case, keepalives alone would find a dead peer after 10 + 4 × 5 = 30 s, the
    // same as the 30,000 ms user timeout. In the second case the string's own values must win over
    // the defaults.
    zmtest::PgTestDatabase db;
    struct Case {
        const char* label;
        std::string extra;
        int keepalive, idle, interval, count, userTimeout;
    } cases[] = {
        {"defaults", "", 1, 10, 5, 4, 30000},
        {"the string's own values", " keepalives_idle=7 keepalives_interval=3 keepalives_count=2 tcp_user_timeout=12000",
         1, 7, 3, 2, 12000},
        // The client library sets the user timeout together with the
        // keepalives only; the silence watch still bounds such a connection.
        {"keepalives switched off", " keepalives=0", 0, -1, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Sockets already open before this case, such as the database fixture's own, are left out
        // of the check.
        const std::set<int> before = socketsToTheServer();
        auto store = makeStore();
        ASSERT_TRUE(store->createConnection(db.connectionString() + c.extra));
        std::set<int> opened;
        for (int fd : socketsToTheServer())
            if (before.count(fd) == 0) opened.insert(fd);
        ASSERT_FALSE(opened.empty()) << "the test server is reached over TCP";
        for (int fd : opened) {
            // With keepalives off, only SO_KEEPALIVE and the user timeout are checked. The idle,
            // interval and count values are not read.
            EXPECT_EQ(socketOption(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepalive != 0);
            if (c.keepalive) {
                EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
                EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
                EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
            }
            EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeout);
        }
    }
}

// The key and the password must appear in no formatted log line through connect, create, load,
// enrolment and a refused reconnect. The last createConnection returns without throwing, so the
// upper-case dbname is refused, with its error logged, before port 1 is tried.
TEST_F(PostgresStoreTest, ConnectionStringIsNeverLogged) {
    zmtest::PgTestDatabase db;
    auto store = makeStore(true, "very-secret-key");
    const std::string text = db.connectionString() + " password=pw-never-logged";
    ASSERT_TRUE(store->createConnection(text));
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    std::string uuid;
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(1), "alice", uuid));
    store->createConnection("host=127.0.0.1 port=1 password=pw-never-logged dbname=Upper");
    EXPECT_FALSE(anyLogHolds("pw-never-logged"));
    EXPECT_FALSE(anyLogHolds("very-secret-key"));
}

// ---------------------------------------------------------------- collections

class PostgresCollectionTest : public PostgresStoreTest {
protected:
    // The base SetUp only returns when it skips or fails, so this check stops before a database is
    // made. In that case db and store stay null. Otherwise each test gets its own fresh database
    // and a store connected to it.
    void SetUp() override {
        PostgresStoreTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        db = std::make_unique<zmtest::PgTestDatabase>();
        store = makeStore();
        ASSERT_TRUE(store->createConnection(db->connectionString()));
    }
    // Starts empty, so the result is exactly what getCollectionNames lists.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        EXPECT_TRUE(store->getCollectionNames(out));
        return out;
    }
    // Every user table as "schema.table". Tests compare this set before and after an operation to
    // show that it created or dropped nothing.
    std::set<std::string> allTables() {
        auto v = db->column("SELECT schemaname || '.' || tablename FROM pg_tables "
                            "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')");
        return {v.begin(), v.end()};
    }

    std::unique_ptr<zmtest::PgTestDatabase> db;
    std::unique_ptr<PostgresDbManager> store;
};

// createCollection on a new name resets template_size and model_name but keeps the encryption
// flag. On an existing name it leaves md alone. Until a collection is loaded,
// isCollectionInitialized is false.
TEST_F(PostgresCollectionTest, Lifecycle) {
    Md md = metadataFor(makeFaceprint(0));
    md.encryption = true;
    ASSERT_TRUE(store->createCollection(md, "abc"));
    EXPECT_EQ(md.template_size, 0u);
    EXPECT_EQ(md.model_name, "");
    EXPECT_TRUE(md.encryption) << "createCollection leaves the encryption flag";
    EXPECT_EQ(names(), std::vector<std::string>{"abc"});
    EXPECT_FALSE(store->isCollectionInitialized());

    Md again = metadataFor(makeFaceprint(0));
    ASSERT_TRUE(store->createCollection(again, "abc"));
    EXPECT_EQ(again.template_size, 8u) << "an existing collection leaves md untouched";

    CollectionMetadata cm{};
    cm.collection_name = "untouched";
    // Without any enrolment, the metadata query succeeds but leaves cm untouched and logs a
    // warning.
    EXPECT_TRUE(store->getCollectionMetadata("abc", cm));
    EXPECT_EQ(cm.collection_name, "untouched");
    EXPECT_TRUE(logged(spdlog::level::warn,
                       "No templates have been enrolled into collection, therefore collection has no metadata"));

    Records records;
    Md loaded;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, loaded, "abc"));
    EXPECT_TRUE(store->isCollectionInitialized());
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(loaded.template_size, 0u);

    Faceprint a = makeFaceprint(1), b = makeFaceprint(2);
    // Written before the first enrolment, so the first metadata row describes a (8 floats).
    ASSERT_TRUE(store->writeCollectionMetadata(metadataFor(a)));
    std::string ua, ub, ub2;
    ASSERT_TRUE(store->enrollIdentity(a, "alice", ua));
    Md other = metadataFor(a);
    other.template_size = 99;
    ASSERT_TRUE(store->writeCollectionMetadata(other));  // a faceprint is stored: the first row stays
    ASSERT_TRUE(store->enrollIdentity(b, "bob", ub));
    // Bob twice and alice once give 2 identities and 3 faceprints. Enrolling the same faceprint
    // again gives a new UUID.
    ASSERT_TRUE(store->enrollIdentity(b, "bob", ub2));
    EXPECT_EQ(ua.size(), 36u);
    EXPECT_NE(ua, ub);

    ASSERT_TRUE(store->getCollectionMetadata("abc", cm));
    EXPECT_EQ(cm.collection_name, "abc");
    EXPECT_EQ(cm.num_identities, 2u);
    EXPECT_EQ(cm.num_faceprints, 3u);
    EXPECT_EQ(cm.feature_vector_size_bytes, 8u);
    EXPECT_EQ(cm.model_name, "zmv5");
    EXPECT_FALSE(cm.encrypted);

    // getCollectionIdentities adds to the map without clearing it: the seeded entry plus 3 gives
    // 4.
    std::unordered_multimap<std::string, std::string> ids{{"kept", "x"}};
    ASSERT_TRUE(store->getCollectionIdentities("abc", ids));
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count("bob"), 2u);

    // Removing a UUID or identity that matches no row still returns true.
    ASSERT_TRUE(store->removeByUUID(ub));
    ASSERT_TRUE(store->removeByUUID("no-such-uuid"));
    ASSERT_TRUE(store->removeByIdentity("nobody"));

    // Only ub is gone. The test expects alice first and ub2 second, in enrolment order, and the
    // loaded metadata to come from the first row (8, not 99).
    Records reloaded;
    ASSERT_TRUE(zmtest::loadRecords(*store, reloaded, loaded, "abc"));
    ASSERT_EQ(reloaded.size(), 2u);
    EXPECT_EQ(reloaded[0].UUID, ua);
    EXPECT_EQ(reloaded[0].identity, "alice");
    EXPECT_EQ(reloaded[0].feature_vector, a.feature_vector);
    EXPECT_EQ(reloaded[1].UUID, ub2);
    EXPECT_EQ(loaded.template_size, 8u);
    EXPECT_EQ(loaded.model_name, "zmv5");

    // Removing bob takes his remaining row, leaving alice's only.
    ASSERT_TRUE(store->removeByIdentity("bob"));
    EXPECT_EQ(db->exec("SELECT count(*) FROM abc"), "1");

    // Deleting unloads the collection. Every later call on the name then fails and logs its own
    // warning naming the collection.
    ASSERT_TRUE(store->deleteCollection("abc"));
    EXPECT_FALSE(store->isCollectionInitialized());
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(store->deleteCollection("abc"));
    EXPECT_TRUE(logged(spdlog::level::warn, "Cannot delete collection. Collection \"abc\" does not exist!"));
    EXPECT_FALSE(zmtest::loadRecords(*store, reloaded, loaded, "abc"));
    EXPECT_TRUE(logged(spdlog::level::warn, "Cannot load collection. Collection \"abc\" does not exist!"));
    EXPECT_FALSE(store->getCollectionMetadata("abc", cm));
    EXPECT_TRUE(logged(spdlog::level::warn, "Cannot read collection metadata. Collection \"abc\" does not exist!"));
    EXPECT_FALSE(store->getCollectionIdentities("abc", ids));
    EXPECT_TRUE(logged(spdlog::level::warn, "Cannot get identities. Collection \"abc\" does not exist!"));
}

// A collection needs both X and X_metadata in schema public. "lone" lacks its metadata table,
// "orphan" lacks its data table, and the pair in schema other is ignored. The names are added
// after the caller's entries, sorted ("a" before "b" although "b" was created first).
TEST_F(PostgresCollectionTest, NamesListNeedsBothTablesInSchemaPublic) {
    db->exec("CREATE TABLE lone (x int); CREATE TABLE orphan_metadata (x int);"
             "CREATE SCHEMA other; CREATE TABLE other.hidden (x int); CREATE TABLE other.hidden_metadata (x int)");
    Md md;
    ASSERT_TRUE(store->createCollection(md, "b"));
    ASSERT_TRUE(store->createCollection(md, "a"));
    std::vector<std::string> out{"given"};
    ASSERT_TRUE(store->getCollectionNames(out));
    EXPECT_EQ(out, (std::vector<std::string>{"given", "a", "b"}));
    Records r;
    EXPECT_FALSE(zmtest::loadRecords(*store, r, md, "hidden")) << "only schema public holds collections";
}

// Refused names log an error, leave md untouched (template_size stays 8) and create no table. The
// 54-byte limit plus the 9 bytes of "_metadata" gives 63 bytes, PostgreSQL's default limit for a
// table name.
TEST_F(PostgresCollectionTest, RefusedCollectionNames) {
    struct Case {
        const char* label;
        std::string name;
        std::string log;
    } cases[] = {
        {"upper case", "Faces", "Collection name must be all lowercase"},
        {"empty", "", "Collection name must be 1 to 54 bytes long and hold no NUL byte"},
        {"55 bytes", std::string(55, 'q'), "Collection name must be 1 to 54 bytes long and hold no NUL byte"},
        {"NUL", std::string("ab\0cd", 5), "Collection name must be 1 to 54 bytes long and hold no NUL byte"},
    };
    const auto before = allTables();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Md md = metadataFor(makeFaceprint(0));
        EXPECT_FALSE(store->createCollection(md, c.name));
        EXPECT_EQ(md.template_size, 8u);
        EXPECT_TRUE(logged(spdlog::level::err, c.log));
    }
    EXPECT_EQ(allTables(), before);
    Md md;
    ASSERT_TRUE(store->createCollection(md, std::string(54, 'q'))) << "54 bytes still fit beside _metadata";
    EXPECT_EQ(names(), std::vector<std::string>{std::string(54, 'q')});
    Records r;
    // The upper-case name is refused on load as well.
    EXPECT_FALSE(zmtest::loadRecords(*store, r, md, "Faces"));
}

// The name of x's metadata table is refused for every operation, with one error naming x. Tables
// and x's metadata row stay as they were. y_metadata, whose own tables both exist, keeps working
// as a collection.
TEST_F(PostgresCollectionTest, AnotherCollectionsMetadataTableIsNoCollection) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "x"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "x"));
    const Faceprint f = makeFaceprint(1);
    ASSERT_TRUE(store->writeCollectionMetadata(metadataFor(f)));
    std::string uuid;
    ASSERT_TRUE(store->enrollIdentity(f, "alice", uuid));
    // A collection whose own name ends in "_metadata", stored by an older
    // release (a new one cannot take such a name), keeps working.
    db->exec("CREATE TABLE y_metadata_metadata ( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,"
             "model_name TEXT NOT NULL,model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL);"
             "CREATE TABLE y_metadata ( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,"
             "sdk_version TEXT,template bytea NOT NULL)");
    ASSERT_TRUE(store->createCollection(md, "y_metadata"));
    const auto tablesBefore = allTables();
    const auto metadataBefore = db->column("SELECT template_size || ' ' || model_name FROM x_metadata");

    CollectionMetadata cm{};
    std::unordered_multimap<std::string, std::string> ids;
    Records none;
    EXPECT_FALSE(store->createCollection(md, "x_metadata"));
    EXPECT_FALSE(zmtest::loadRecords(*store, none, md, "x_metadata"));
    EXPECT_FALSE(store->getCollectionMetadata("x_metadata", cm));
    EXPECT_FALSE(store->getCollectionIdentities("x_metadata", ids));
    EXPECT_FALSE(store->deleteCollection("x_metadata"));
    EXPECT_TRUE(logged(spdlog::level::err, "Collection name \"x_metadata\" names the metadata table of collection \"x\""));
    EXPECT_EQ(allTables(), tablesBefore);
    EXPECT_EQ(db->column("SELECT template_size || ' ' || model_name FROM x_metadata"), metadataBefore);
    // A refused load is a failed load: nothing stays loaded, so no enrolment
    // can reach the collection loaded before it.
    EXPECT_FALSE(store->isCollectionInitialized());

    records.clear();
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "x"));
    EXPECT_EQ(records.size(), 1u);
    // Reloading x brings its template size back from x's metadata row.
    EXPECT_EQ(md.template_size, f.feature_vector.size());
    records.clear();
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "y_metadata"));
    // After y_metadata is loaded, the enrolment lands in table y_metadata, not in any metadata
    // table.
    ASSERT_TRUE(store->enrollIdentity(f, "bob", uuid));
    EXPECT_EQ(db->exec("SELECT count(*) FROM y_metadata"), "1");
    EXPECT_TRUE(store->deleteCollection("y_metadata"));
}

// A reserved word, a space, quotes, SQL text and non-ASCII must each work through the whole cycle
// and reach the server only as a table name. After each cycle, victim still holds its row and is
// the only table left.
TEST_F(PostgresCollectionTest, HostileNamesChangeNothingElse) {
    db->exec("CREATE TABLE victim (x int); INSERT INTO victim VALUES (7)");
    const std::string hostile[] = {
        "select", "a b", "x'y", "t(a int); drop table victim", "q\"; drop table victim; --", "ünïcode",
    };
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        Md md;
        ASSERT_TRUE(store->createCollection(md, name));
        Records records;
        ASSERT_TRUE(zmtest::loadRecords(*store, records, md, name));
        Faceprint f = makeFaceprint(3);
        ASSERT_TRUE(store->writeCollectionMetadata(metadataFor(f)));
        std::string uuid;
        ASSERT_TRUE(store->enrollIdentity(f, "id", uuid));
        CollectionMetadata cm{};
        ASSERT_TRUE(store->getCollectionMetadata(name, cm));
        EXPECT_EQ(cm.num_faceprints, 1u);
        std::unordered_multimap<std::string, std::string> ids;
        ASSERT_TRUE(store->getCollectionIdentities(name, ids));
        EXPECT_EQ(ids.size(), 1u);
        ASSERT_TRUE(store->removeByIdentity("id"));
        // The UUID was already removed with its identity, so this is a removal of nothing, which
        // still returns true.
        ASSERT_TRUE(store->removeByUUID(uuid));
        auto list = names();
        EXPECT_NE(std::find(list.begin(), list.end(), name), list.end());
        ASSERT_TRUE(store->deleteCollection(name));
        EXPECT_EQ(db->exec("SELECT x FROM victim"), "7");
        EXPECT_EQ(allTables(), std::set<std::string>{"public.victim"});
    }
}

// Identities that resemble bytea escape input must be compared as their literal bytes. Removing
// them must leave the plain identity "A" in place.
TEST_F(PostgresCollectionTest, BackslashEscapeIdentityDeletesOnlyItself) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    std::string u1, u2, u3;
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(1), "A", u1));
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(2), "\\x41", u2));
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(3), "back\\slash", u3));
    ASSERT_TRUE(store->removeByIdentity("\\x41"));
    ASSERT_TRUE(store->removeByIdentity("back\\slash"));
    Records after;
    ASSERT_TRUE(zmtest::loadRecords(*store, after, md, "c"));
    EXPECT_EQ(identitiesOf(after), std::multiset<std::string>{"A"});
}

// Identities go back byte for byte, including the empty one, surrounding spaces, a tab, quotes and
// SQL text. A NUL byte is refused at enrolment with a warning, though the out UUID is still set,
// and is refused again at removal.
TEST_F(PostgresCollectionTest, IdentitiesKeepTheirBytesAndNulIsRefused) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    const std::string kept[] = {"", "  two  spaces ", "tab\there", "ünï", "quote'\"", "x; drop table c"};
    for (const auto& id : kept) {
        std::string uuid;
        EXPECT_TRUE(store->enrollIdentity(makeFaceprint(1), id, uuid)) << id;
    }
    std::string uuid;
    EXPECT_FALSE(store->enrollIdentity(makeFaceprint(1), std::string("a\0b", 3), uuid));
    EXPECT_EQ(uuid.size(), 36u) << "the out UUID is filled also on failure";
    EXPECT_TRUE(logged(spdlog::level::warn, "Cannot enroll an identity that holds a NUL byte"));
    EXPECT_FALSE(store->removeByIdentity(std::string("a\0b", 3)));
    Records after;
    ASSERT_TRUE(zmtest::loadRecords(*store, after, md, "c"));
    EXPECT_EQ(identitiesOf(after), std::multiset<std::string>(std::begin(kept), std::end(kept)));
}

// A faceprint of 1100 floats makes the announcement too large. The row inserted in the same
// transaction must be rolled back, so the table stays empty.
TEST_F(PostgresCollectionTest, FailedStatementRollsBackAndReturnsFalse) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    // A payload over the server's 8,000-byte limit fails the announcement:
    // the insert before it must not stay.
    std::string uuid;
    EXPECT_FALSE(store->enrollIdentity(makeFaceprint(1, 1100), "big", uuid));
    EXPECT_EQ(db->exec("SELECT count(*) FROM c"), "0");
    // A table gone under the store: the prepared insert fails.
    db->exec("DROP TABLE c");
    EXPECT_FALSE(store->enrollIdentity(makeFaceprint(1), "x", uuid));
    // Uses the UUID left by the failed enrolment. With the table gone, removals return false
    // instead of throwing.
    EXPECT_FALSE(store->removeByUUID(uuid));
    EXPECT_FALSE(store->removeByIdentity("x"));
    std::string again;
    db->exec("CREATE TABLE c (id BIGSERIAL, uuid TEXT NOT NULL, identity bytea NOT NULL, sdk_version TEXT, "
             "template bytea NOT NULL)");
    // The table is made again by hand. The same store then enrols, so the earlier failures left
    // its connection usable.
    EXPECT_TRUE(store->enrollIdentity(makeFaceprint(1), "x", again)) << "the store stays usable";
}

// Six stores, each with its own connection, create one collection at the same time. Every call
// must return true and none may throw. The collection is listed once.
TEST_F(PostgresCollectionTest, ConcurrentCreationOfOneCollection) {
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<PostgresDbManager>> stores;
    for (int i = 0; i < kThreads; ++i) {
        stores.push_back(makeStore());
        ASSERT_TRUE(stores.back()->createConnection(db->connectionString()));
    }
    // -1 means the thread never set a result, 1 means true, 0 means false and 2 means an
    // exception.
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            Md md;
            try {
                results[i] = stores[i]->createCollection(md, "shared") ? 1 : 0;
            } catch (const std::exception&) {
                results[i] = 2;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
    EXPECT_EQ(names(), std::vector<std::string>{"shared"});
}

// Of processes deleting one collection at once, one deletes it and the others
// find it gone (false: COLLECTION_DELETION_ERROR); none throws (the second
// DROP used to fail with 'table "shared" does not exist').
TEST_F(PostgresCollectionTest, ConcurrentDeletionOfOneCollection) {
    // Four stores delete one collection at the same time, in four rounds, behind a spin barrier.
    // Exactly one result is 1 and the other three are 0.
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<PostgresDbManager>> stores;
    for (int i = 0; i < kThreads; ++i) {
        stores.push_back(makeStore());
        ASSERT_TRUE(stores.back()->createConnection(db->connectionString()));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Md md;
        ASSERT_TRUE(stores[0]->createCollection(md, "shared"));
        std::vector<int> results(kThreads, -1);
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                try {
                    results[i] = stores[i]->deleteCollection("shared") ? 1 : 0;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    results[i] = 2;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::count(results.begin(), results.end(), 1), 1);
        EXPECT_EQ(std::count(results.begin(), results.end(), 0), kThreads - 1);
        EXPECT_TRUE(names().empty());
    }
}

// In the old layout, identity is TEXT and the metadata has no encryption column. Load, metadata
// write, enrolment, removal and listing all work on it. The expected metadata shows options
// written as "none" and encryption reported as off.
TEST_F(PostgresCollectionTest, OldSchemaCollection) {
    db->exec("CREATE TABLE old ( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity TEXT NOT NULL,"
             "sdk_version TEXT,template bytea NOT NULL);"
             "CREATE TABLE old_metadata ( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,"
             "model_name TEXT NOT NULL,model_options TEXT NOT NULL);"
             "INSERT INTO old (uuid, identity, template) VALUES ('u-1', 'carol', '\\x9a99193fcdcc4c3f')");
    Records records;
    Md md;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "old"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, "carol");
    EXPECT_EQ(records[0].feature_vector, (std::vector<float>{0.6f, 0.8f}));
    Faceprint f = makeFaceprint(1, 2);
    ASSERT_TRUE(store->writeCollectionMetadata(metadataFor(f)));
    EXPECT_EQ(db->exec("SELECT template_size || ' ' || model_name || ' ' || model_options FROM old_metadata"),
              "2 zmv5 none");
    std::string uuid;
    ASSERT_TRUE(store->enrollIdentity(f, "dave", uuid));
    // The identity must be readable as plain text, as the old column type requires.
    EXPECT_EQ(db->exec("SELECT identity FROM old WHERE uuid = '" + uuid + "'"), "dave");
    ASSERT_TRUE(store->removeByIdentity("carol"));
    std::unordered_multimap<std::string, std::string> ids;
    ASSERT_TRUE(store->getCollectionIdentities("old", ids));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.begin()->first, "dave");
    CollectionMetadata cm{};
    ASSERT_TRUE(store->getCollectionMetadata("old", cm));
    EXPECT_FALSE(cm.encrypted);
    EXPECT_EQ(cm.feature_vector_size_bytes, 2u);

    // With encryption on: a recorded old-schema collection is refused at load
    // and its identities cannot be listed (the load's verdict), and one
    // without metadata loads but takes no enrolment.
    auto enc = makeStore(true);
    ASSERT_TRUE(enc->createConnection(db->connectionString()));
    Records r2;
    Md md2;
    try {
        zmtest::loadRecords(*enc, r2, md2, "old");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    }
    try {
        enc->getCollectionIdentities("old", ids);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    }
    // LIKE copies the structure without rows, so old2 is an old-layout collection with no metadata
    // row and no faceprints.
    db->exec("CREATE TABLE old2 (LIKE old INCLUDING ALL); CREATE TABLE old2_metadata (LIKE old_metadata)");
    ASSERT_TRUE(zmtest::loadRecords(*enc, r2, md2, "old2"));
    std::unordered_multimap<std::string, std::string> none;
    EXPECT_TRUE(enc->getCollectionIdentities("old2", none)) << "an empty old-schema table lists nothing";
    EXPECT_TRUE(none.empty());
    // The enrolment throws and writes nothing to old2 or old.
    try {
        enc->enrollIdentity(f, "eve", uuid);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected code path reached!. Encryption enabled but using old schema format");
    }
    EXPECT_EQ(db->exec("SELECT count(*) FROM old2"), "0") << "nothing written";
    EXPECT_EQ(db->exec("SELECT count(*) FROM old"), "1") << "nothing written";
}

// The stored lengths are the plain lengths plus 16 bytes: "alice" gives 5 + 16 = 21, and 8 floats
// give 32 + 16 = 48. The plain name is not found in the stored identity.
TEST_F(PostgresCollectionTest, EncryptedCollection) {
    auto enc = makeStore(true, "key one");
    ASSERT_TRUE(enc->createConnection(db->connectionString()));
    Md md;
    ASSERT_TRUE(enc->createCollection(md, "secret"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*enc, records, md, "secret"));
    Faceprint f = makeFaceprint(5);
    ASSERT_TRUE(enc->writeCollectionMetadata(metadataFor(f, true)));
    std::string uuid;
    ASSERT_TRUE(enc->enrollIdentity(f, "alice", uuid));
    EXPECT_EQ(db->exec("SELECT length(identity) || ' ' || length(template) FROM secret"), "21 48");
    EXPECT_EQ(db->exec("SELECT position('alice'::bytea in identity) FROM secret"), "0");
    // The store itself refuses removal by identity under encryption. The matcher instead removes
    // such a collection one UUID at a time.
    EXPECT_THROW(enc->removeByIdentity("alice"), std::runtime_error);

    // A second store with the same key reads the identity and vector back unchanged.
    auto other = makeStore(true, "key one");
    ASSERT_TRUE(other->createConnection(db->connectionString()));
    Records back;
    ASSERT_TRUE(zmtest::loadRecords(*other, back, md, "secret"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].identity, "alice");
    EXPECT_EQ(back[0].feature_vector, f.feature_vector);
    std::unordered_multimap<std::string, std::string> ids;
    ASSERT_TRUE(other->getCollectionIdentities("secret", ids));
    EXPECT_EQ(ids.count("alice"), 1u);

    Records none;
    // The unencrypted fixture store refuses the encrypted collection. The encrypted store refuses
    // "plain" once plain has a metadata row marking it as unencrypted.
    try {
        zmtest::loadRecords(*store, none, md, "secret");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error, trying to load encrypted database. Must enable encryption in SDK.");
    }
    Md plainMd;
    ASSERT_TRUE(store->createCollection(plainMd, "plain"));
    ASSERT_TRUE(zmtest::loadRecords(*store, none, plainMd, "plain"));
    ASSERT_TRUE(store->writeCollectionMetadata(metadataFor(f)));
    try {
        zmtest::loadRecords(*enc, none, md, "plain");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    }
}

// A row whose lengths cannot hold a record is never read past its columns:
// it is left out of the load, named with why, and stays in the table.
TEST_F(PostgresCollectionTest, CorruptStoredLengthsAreRefused) {
    struct Case {
        const char* label;
        bool encrypted;
        std::string identityHex;
        std::string templateHex;
        std::string why;
    } cases[] = {
        {"plain template of 10 bytes", false, "41", std::string(20, '0'), "template is of unexpected size 10 bytes"},
        {"encrypted template shorter than the IV", true, std::string(40, '0'), std::string(8, '0'),
         "template is of unexpected size 4 bytes"},
        {"encrypted template of 16 + 3 bytes", true, std::string(40, '0'), std::string(38, '0'),
         "template is of unexpected size 19 bytes"},
        {"encrypted identity shorter than the IV", true, "4142", std::string(40, '0'),
         "identity is of unexpected size 2 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = makeStore(c.encrypted);
        ASSERT_TRUE(s->createConnection(db->connectionString()));
        Md md;
        ASSERT_TRUE(s->createCollection(md, "bad"));
        // Bypasses the store with a hex bytea literal, so the lengths are exactly those of the
        // case.
        db->exec("INSERT INTO bad (uuid, identity, template) VALUES ('u', '\\x" + c.identityHex + "', '\\x" +
                 c.templateHex + "')");
        Records records;
        // The load still succeeds. The bad row is skipped, counted as 1 of 1, named by its UUID
        // and reason, and left in the table.
        ASSERT_TRUE(zmtest::loadRecords(*s, records, md, "bad"));
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(logged(spdlog::level::warn,
                           std::string("Collection \"bad\": 1 of 1 stored faceprints were not loaded and are not "
                                       "searched; they stay in the database as they are") +
                               (c.encrypted ? " (a faceprint enrolled under another key decrypts to values like these)"
                                            : "") +
                               ": u (" + c.why + ")"));
        EXPECT_EQ(db->exec("SELECT count(*) FROM bad"), "1");
        ASSERT_TRUE(s->deleteCollection("bad"));
    }
}

// With 20,000 rows, the total is logged once at debug level and progress at trace level at 10,000
// and at 20,000.
TEST_F(PostgresCollectionTest, TraceLineEveryTenThousandRows) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "many"));
    db->exec("INSERT INTO many (uuid, identity, template) "
             "SELECT 'u' || g, 'id', '\\x0000803f' FROM generate_series(1, 20000) g");
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "many"));
    EXPECT_EQ(records.size(), 20000u);
    EXPECT_TRUE(logged(spdlog::level::debug, "Loading 20000 templates from database into memory."));
    EXPECT_TRUE(logged(spdlog::level::trace, "Loaded 10000 / 20000 templates."));
    EXPECT_TRUE(logged(spdlog::level::trace, "Loaded 20000 / 20000 templates."));
}

// ---------------------------------------------------------------- lost connections (store level)

std::string terminateOtherBackends(const zmtest::PgTestDatabase& db) {
    // Ends every other session on this database, which means the store's connections, and returns
    // how many as text. The helper's own session is kept by pg_backend_pid().
    return db.exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                   "WHERE datname = current_database() AND pid <> pg_backend_pid()");
}

// A lost connection makes calls throw pqxx::broken_connection instead of returning false. The
// connection string survives, so reconnecting, reloading and enrolling works again.
TEST_F(PostgresCollectionTest, LostConnectionIsSeenNotHidden) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    // At this point the store holds exactly one session on this database.
    EXPECT_EQ(terminateOtherBackends(*db), "1");
    std::string uuid;
    EXPECT_THROW(store->enrollIdentity(makeFaceprint(1), "a", uuid), pqxx::broken_connection);
    EXPECT_THROW(store->removeByUUID(uuid), pqxx::broken_connection);
    std::string text;
    ASSERT_TRUE(store->getDatabaseConnectionString(text));
    ASSERT_TRUE(store->createConnection(text));
    ASSERT_TRUE(zmtest::loadRecords(*store, records, md, "c"));
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(1), "a", uuid));
    EXPECT_EQ(db->exec("SELECT count(*) FROM c"), "1");
}

// The three points at which an enrolment can lose its connection. After the
// reconnect, reload and retry that the matcher performs, the faceprint is
// stored once and is in memory once.
TEST_F(PostgresCollectionTest, EnrolmentRetriedAfterLossIsStoredExactlyOnce) {
    // begin and commit cut the connection before the commit takes effect. committed lets the
    // commit happen and then throws as if its reply were lost. In every case enrollIdentity throws
    // pqxx::broken_connection.
    struct Case {
        const char* point;
        bool simulateLostReply;  // the commit went through, its answer did not
    } cases[] = {{"enroll:begin", false}, {"enroll:commit", false}, {"enroll:committed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        Md md;
        ASSERT_TRUE(store->createCollection(md, "c"));
        Records memory;
        ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
        const Faceprint f = makeFaceprint(7);
        bool fired = false;
        store->setFaultHookForTesting([&](std::string_view point) {
            if (fired || point != c.point) return;
            fired = true;
            terminateOtherBackends(*db);
            if (c.simulateLostReply) throw pqxx::in_doubt_error("reply lost");
        });
        std::string uuid;
        EXPECT_THROW(store->enrollIdentity(f, "zed", uuid), pqxx::broken_connection);
        EXPECT_TRUE(fired);
        store->setFaultHookForTesting(nullptr);

        // What the matcher's wrapper does: reconnect, reload, run again.
        std::string text;
        ASSERT_TRUE(store->getDatabaseConnectionString(text));
        ASSERT_TRUE(store->createConnection(text));
        memory.clear();
        ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
        std::string retried;
        // After a lost reply, the retry returns the committed row's UUID instead of inserting
        // again. After the other cuts, nothing was committed, so the retry stores the row for the
        // first time.
        ASSERT_TRUE(store->enrollIdentity(f, "zed", retried));
        // As the matcher's memory does: a UUID it holds is not added again.
        if (std::none_of(memory.begin(), memory.end(), [&](const auto& r) { return r.UUID == retried; }))
            memory.emplace_back(f.feature_vector, "zed", retried);

        EXPECT_EQ(db->exec("SELECT count(*) FROM c"), "1");
        EXPECT_EQ(memory.size(), 1u);
        EXPECT_EQ(db->exec("SELECT uuid FROM c"), retried);
        if (c.simulateLostReply) {
            EXPECT_EQ(retried, uuid) << "the committed enrolment is reported, not repeated";
        }
        ASSERT_TRUE(store->deleteCollection("c"));
    }
}

// The hook stays in place for the one call and is then removed. Both reloads find the committed
// row once, with its UUID and identity.
TEST_F(PostgresCollectionTest, InDoubtEnrolmentNeverRetriedIsInTheNextLoad) {
    // The reconnection attempts ran out: the caller reconnects and loads by
    // itself, and never enrols that faceprint again.
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records memory;
    ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
    store->setFaultHookForTesting([&](std::string_view point) {
        if (point == "enroll:committed") {
            terminateOtherBackends(*db);
            throw pqxx::in_doubt_error("reply lost");
        }
    });
    std::string uuid;
    EXPECT_THROW(store->enrollIdentity(makeFaceprint(1), "committed", uuid), pqxx::broken_connection);
    store->setFaultHookForTesting(nullptr);
    std::string text;
    ASSERT_TRUE(store->getDatabaseConnectionString(text));
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        ASSERT_TRUE(store->createConnection(text));
        memory.clear();
        ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
        ASSERT_EQ(memory.size(), 1u);
        EXPECT_EQ(memory[0].UUID, uuid);
        EXPECT_EQ(memory[0].identity, "committed");
    }
}

// The row committed before the lost reply is loaded like any other. A following enrolment of a
// different faceprint gets a new UUID and adds a second row.
TEST_F(PostgresCollectionTest, InDoubtRowReachesMemoryWhenTheNextEnrolmentIsAnother) {
    Md md;
    ASSERT_TRUE(store->createCollection(md, "c"));
    Records memory;
    ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
    store->setFaultHookForTesting([&](std::string_view point) {
        if (point == "enroll:committed") {
            terminateOtherBackends(*db);
            throw pqxx::in_doubt_error("reply lost");
        }
    });
    std::string uuid;
    EXPECT_THROW(store->enrollIdentity(makeFaceprint(1), "first", uuid), pqxx::broken_connection);
    store->setFaultHookForTesting(nullptr);
    std::string text;
    ASSERT_TRUE(store->getDatabaseConnectionString(text));
    ASSERT_TRUE(store->createConnection(text));
    memory.clear();
    ASSERT_TRUE(zmtest::loadRecords(*store, memory, md, "c"));
    ASSERT_EQ(memory.size(), 1u) << "a committed row is loaded like any other";
    EXPECT_EQ(memory[0].UUID, uuid);
    std::string other;
    ASSERT_TRUE(store->enrollIdentity(makeFaceprint(2), "second", other));
    EXPECT_NE(other, uuid);
    EXPECT_EQ(db->exec("SELECT count(*) FROM c"), "2");
}


// ---------------------------------------------------------------- lost connections through the matcher

// A matcher on its own PostgreSQL store; `store` stays valid while `matcher` lives.
struct MatcherOnStore {
    // Points at the store the matcher owns, so tests can set fault hooks on it or drain its
    // notifications.
    PostgresDbManager* store = nullptr;
    std::unique_ptr<CppMatcher> matcher;
};

// The 50 ms reconnect delay keeps the matcher's retries short. The key is used only when encrypt
// is true.
MatcherOnStore makeMatcher(StoreFixture& fx, bool encrypt = false) {
    ConfigurationOptions o;
    o.dbms = DatabaseManagementSystem::POSTGRESQL;
    o.encrypt_database.enable_encryption = encrypt;
    o.encrypt_database.key = "k3y";
    auto store = std::make_unique<PostgresDbManager>(fx.logger, o);
    MatcherOnStore out;
    out.store = store.get();
    out.matcher = std::make_unique<CppMatcher>(o, fx.logger, std::move(store));
    out.matcher->setReconnectDelay(std::chrono::milliseconds(50));
    return out;
}

// Reads the UUIDs the matcher holds in memory. A multiset, so an entry held twice shows up against
// the table.
std::multiset<std::string> memoryUUIDs(CppMatcher& m, const std::string& collection) {
    std::unordered_multimap<std::string, std::string> ids;
    EXPECT_EQ(m.getCollectionIdentities(collection, ids), ErrorCode::NO_ERROR);
    std::multiset<std::string> out;
    for (const auto& kv : ids) out.insert(kv.second);
    return out;
}

// Starts from one row. Each case adds one faceprint, with its own seed, through a cut connection,
// so after case k the table holds k + 1 rows. Memory must equal the table, the new UUID must be
// stored once, and the matcher's reconnect warning must be logged.
TEST_F(PostgresCollectionTest, MatcherRecoversFromTerminatedBackendsWithEveryFaceprintOnce) {
    auto m = makeMatcher(*this);
    ASSERT_EQ(m.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::string uuid;
    ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(0), "before-all", uuid), ErrorCode::NO_ERROR);

    struct Case {
        const char* label;
        const char* point;  // nullptr: cut before the call
        bool lostReply;
    } cases[] = {{"before the enrolment", nullptr, false},
                 {"during the enrolment", "enroll:begin", false},
                 {"at commit", "enroll:commit", false},
                 {"after the commit, reply lost", "enroll:committed", true}};
    // Counts the rows the table should hold after each case, starting from the "before-all" row.
    int expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool fired = false;
        if (c.point == nullptr) {
            // The cut comes before the call, so the matcher's first statement finds the connection
            // lost.
            EXPECT_NE(terminateOtherBackends(*db), "0");
        } else {
            m.store->setFaultHookForTesting([&, point = std::string(c.point)](std::string_view at) {
                if (fired || at != point) return;
                fired = true;
                terminateOtherBackends(*db);
                if (c.lostReply) throw pqxx::in_doubt_error("reply lost");
            });
        }
        ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(static_cast<float>(expected)), c.label, uuid),
                  ErrorCode::NO_ERROR);
        m.store->setFaultHookForTesting(nullptr);
        if (c.point != nullptr) {
            EXPECT_TRUE(fired);
        }
        ++expected;
        auto stored = db->column("SELECT uuid FROM c");
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(expected));
        EXPECT_EQ(memoryUUIDs(*m.matcher, "c"), std::multiset<std::string>(stored.begin(), stored.end()));
        EXPECT_EQ(db->exec("SELECT count(*) FROM c WHERE uuid = '" + uuid + "'"), "1");
    }
    EXPECT_TRUE(logged(spdlog::level::warn, "Database connection lost. Attempting to reconnect to database."));
}


// The connection is cut just before the removal commits. The matcher runs the removal again, and
// table and memory then hold only u2.
TEST_F(PostgresCollectionTest, RemovalWhoseCommitIsCutIsRunAgain) {
    auto m = makeMatcher(*this);
    ASSERT_EQ(m.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::string u1, u2;
    ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(1), "a", u1), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(2), "b", u2), ErrorCode::NO_ERROR);
    bool fired = false;
    m.store->setFaultHookForTesting([&](std::string_view at) {
        if (fired || at != "remove:commit") return;
        fired = true;
        terminateOtherBackends(*db);
    });
    EXPECT_EQ(m.matcher->removeByUUID(u1), ErrorCode::NO_ERROR);
    m.store->setFaultHookForTesting(nullptr);
    EXPECT_TRUE(fired);
    EXPECT_EQ(db->column("SELECT uuid FROM c"), std::vector<std::string>{u2});
    EXPECT_EQ(memoryUUIDs(*m.matcher, "c"), std::multiset<std::string>{u2});
}


// Two faults in one enrolment: the commit's reply is lost, and the look-up that settles it loses
// its connection too. The faceprint must still be stored exactly once, and memory must match.
TEST_F(PostgresCollectionTest, InDoubtSettlementThatLosesItsConnectionStoresOnce) {
    auto m = makeMatcher(*this);
    ASSERT_EQ(m.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    // The commit's reply is lost, and so is the connection of the look-up
    // that settles it.
    std::set<std::string> fired;
    m.store->setFaultHookForTesting([&](std::string_view at) {
        const std::string point(at);
        if (fired.count(point) != 0) return;
        if (point == "enroll:committed") {
            fired.insert(point);
            terminateOtherBackends(*db);
            throw pqxx::in_doubt_error("reply lost");
        }
        if (point == "enroll:settle") {
            fired.insert(point);
            terminateOtherBackends(*db);
        }
    });
    std::string uuid;
    ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(3), "once", uuid), ErrorCode::NO_ERROR);
    m.store->setFaultHookForTesting(nullptr);
    EXPECT_EQ(fired, (std::set<std::string>{"enroll:committed", "enroll:settle"}));
    const auto stored = db->column("SELECT uuid FROM c");
    EXPECT_EQ(stored, std::vector<std::string>{uuid});
    EXPECT_EQ(memoryUUIDs(*m.matcher, "c"), std::multiset<std::string>(stored.begin(), stored.end()));
}

// The removal commits but its reply is lost. The matcher must return NO_ERROR, report how many
// faceprints it removed, and leave only "y" in table and memory. Each case uses its own database.
TEST_F(PostgresCollectionTest, RemovalWhoseCommitReplyIsLostReportsWhatItRemoved) {
    struct Case {
        const char* label;
        bool encrypt;
        bool byIdentity;
        int faceprints;  // of identity "x"
    } cases[] = {{"by UUID", false, false, 1},
                 {"by identity", false, true, 2},
                 {"by identity, encrypted (one UUID at a time)", true, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zmtest::PgTestDatabase own;
        auto m = makeMatcher(*this, c.encrypt);
        ASSERT_EQ(m.matcher->createDatabaseConnection(own.connectionString()), ErrorCode::NO_ERROR);
        ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        std::vector<std::string> uuids(c.faceprints);
        for (int i = 0; i < c.faceprints; ++i)
            ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(static_cast<float>(i)), "x", uuids[i]), ErrorCode::NO_ERROR);
        std::string kept;
        ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(9), "y", kept), ErrorCode::NO_ERROR);
        bool fired = false;
        m.store->setFaultHookForTesting([&](std::string_view at) {
            if (fired || at != "remove:committed") return;
            fired = true;
            terminateOtherBackends(own);
            throw pqxx::in_doubt_error("reply lost");
        });
        unsigned int removed = 0;
        const ErrorCode code = c.byIdentity ? m.matcher->removeByIdentity("x", removed)
                                            : m.matcher->removeByUUID(uuids[0]);
        m.store->setFaultHookForTesting(nullptr);
        EXPECT_TRUE(fired);
        EXPECT_EQ(code, ErrorCode::NO_ERROR);
        if (c.byIdentity) {
            EXPECT_EQ(removed, static_cast<unsigned int>(c.faceprints));
        }
        EXPECT_EQ(own.column("SELECT uuid FROM c"), std::vector<std::string>{kept});
        EXPECT_EQ(memoryUUIDs(*m.matcher, "c"), std::multiset<std::string>{kept});
    }
}

// An enrolment commits, its answer is lost, and before its retry another
// process removes the faceprint (and says so: NO_ERROR, 1). The retry must
// answer the committed enrolment, and store nothing again: the row's absence
// does not mean that the commit failed.
TEST_F(PostgresCollectionTest, CommittedEnrolmentRemovedByAnotherProcessBeforeItsRetryIsNotStoredAgain) {
    // Runs once plain and once encrypted. In A's lost-reply hook, B waits up to 250 × 20 ms = 5 s
    // for the notification to show the row in its memory, then removes identity "x". A's retry
    // must report the committed UUID, store nothing, and leave its memory empty.
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        zmtest::PgTestDatabase own;
        auto a = makeMatcher(*this, encrypt);
        auto b = makeMatcher(*this, encrypt);
        for (auto* m : {&a, &b}) {
            ASSERT_EQ(m->matcher->createDatabaseConnection(own.connectionString()), ErrorCode::NO_ERROR);
            ASSERT_EQ(m->matcher->createCollection("c"), ErrorCode::NO_ERROR);
            ASSERT_EQ(m->matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        }
        std::string committed;
        ErrorCode removal = ErrorCode::FAILED;
        unsigned int removed = 0;
        bool fired = false;
        a.store->setFaultHookForTesting([&](std::string_view at) {
            if (fired || at != "enroll:committed") return;
            fired = true;
            committed = own.exec("SELECT uuid FROM c");
            // B removes it as its memory holds it (with encryption, by its UUID).
            for (int i = 0; i < 250 && memoryUUIDs(*b.matcher, "c").count(committed) == 0; ++i) {
                b.store->drainNotifications();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            removal = b.matcher->removeByIdentity("x", removed);
            terminateOtherBackends(own);
            throw pqxx::in_doubt_error("reply lost");
        });
        std::string uuid;
        EXPECT_EQ(a.matcher->enrollIdentity(makeFaceprint(1), "x", uuid), ErrorCode::NO_ERROR);
        a.store->setFaultHookForTesting(nullptr);
        ASSERT_TRUE(fired);
        EXPECT_EQ(removal, ErrorCode::NO_ERROR);
        EXPECT_EQ(removed, 1u);
        EXPECT_EQ(uuid, committed) << "the committed enrolment is answered";
        EXPECT_EQ(own.exec("SELECT count(*) FROM c"), "0") << "stored again after a removal that reported success";
        EXPECT_TRUE(memoryUUIDs(*a.matcher, "c").empty());
    }
}

// Another process deletes the loaded collection and makes it again (no
// metadata row). An enrolment then stores its faceprint with a metadata row
// that describes it, in the same transaction; once another process has
// recorded a faceprint of another length there, the enrolment is refused and
// stores nothing.
TEST_F(PostgresCollectionTest, CollectionDeletedAndMadeAgainByAnotherProcess) {
    // mine still has "c" loaded after theirs deletes and remakes it. mine's enrolment of bob
    // writes a metadata row describing bob's faceprint, and ann is gone with the old table. Once
    // theirs records a 16-float faceprint first, mine's 8-float enrolment is refused and the table
    // is left as it was.
    auto mine = makeMatcher(*this);
    auto theirs = makeMatcher(*this);
    for (auto* m : {&mine, &theirs}) {
        ASSERT_EQ(m->matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
        ASSERT_EQ(m->matcher->createCollection("c"), ErrorCode::NO_ERROR);
    }
    ASSERT_EQ(mine.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::string old;
    ASSERT_EQ(mine.matcher->enrollIdentity(makeFaceprint(1), "ann", old), ErrorCode::NO_ERROR);

    ASSERT_EQ(theirs.matcher->deleteCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    std::string uuid;
    ASSERT_EQ(mine.matcher->enrollIdentity(makeFaceprint(2), "bob", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(db->column("SELECT concat_ws('|', template_size, model_name, model_options, encryption) "
                         "FROM c_metadata"),
              std::vector<std::string>{"8|zmv5|none|f"});
    EXPECT_EQ(db->column("SELECT convert_from(identity, 'UTF8') FROM c"), std::vector<std::string>{"bob"});
    CollectionMetadata described{};
    ASSERT_EQ(theirs.matcher->getCollectionMetadata("c", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.num_faceprints, 1u);

    // Made again, and a faceprint of another length recorded there first.
    ASSERT_EQ(theirs.matcher->deleteCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs.matcher->enrollIdentity(makeFaceprint(3, 16), "cy", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(mine.matcher->enrollIdentity(makeFaceprint(4), "dee", uuid), ErrorCode::ENROLLMENT_ERROR);
    EXPECT_TRUE(anyLogHolds("Cannot enrol into collection \"c\": its metadata in the database (size 16, model zmv5, "
                            "options none, encryption off) does not describe the faceprint (size 8,"));
    EXPECT_EQ(db->column("SELECT convert_from(identity, 'UTF8') FROM c"), std::vector<std::string>{"cy"});
    EXPECT_EQ(db->column("SELECT template_size FROM c_metadata"), std::vector<std::string>{"16"});
}

// With this 128-float faceprint, a 6,800-byte identity can be announced and a 7,000-byte one
// cannot. The refused enrolment is ENROLLMENT_ERROR and leaves one row in the table and one UUID
// in memory.
TEST_F(PostgresCollectionTest, AnIdentityTooLongToAnnounceIsAnEnrolmentError) {
    // The server refuses notification payloads of 8,000 bytes or more.
    auto m = makeMatcher(*this);
    ASSERT_EQ(m.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    const Faceprint f = makeFaceprint(1, 128);
    std::string uuid;
    EXPECT_EQ(m.matcher->enrollIdentity(f, std::string(6800, 'a'), uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(m.matcher->enrollIdentity(f, std::string(7000, 'b'), uuid), ErrorCode::ENROLLMENT_ERROR);
    EXPECT_EQ(db->exec("SELECT count(*) FROM c"), "1");
    EXPECT_EQ(memoryUUIDs(*m.matcher, "c").size(), 1u);
}

// The first faceprint's metadata write is the first statement on a lost
// connection: it reconnects, reloads and succeeds like every other operation.
TEST_F(PostgresCollectionTest, ConnectionLostBeforeTheFirstFaceprintIsMended) {
    // The sessions are ended after the load, so the metadata write of the first enrolment meets
    // the lost connection. The matcher must mend it and store the row, the metadata (8) and the
    // memory entry.
    auto m = makeMatcher(*this);
    ASSERT_EQ(m.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    EXPECT_NE(terminateOtherBackends(*db), "0");
    std::string uuid;
    ASSERT_EQ(m.matcher->enrollIdentity(makeFaceprint(1), "first", uuid), ErrorCode::NO_ERROR);
    EXPECT_EQ(db->column("SELECT uuid FROM c"), std::vector<std::string>{uuid});
    EXPECT_EQ(db->exec("SELECT template_size FROM c_metadata"), "8");
    EXPECT_EQ(memoryUUIDs(*m.matcher, "c"), std::multiset<std::string>{uuid});
}

// The schema "postgres" comes before public on the default search path and already holds a table
// "abc". The store must work on public.abc and leave postgres.abc's row in place, even after
// deleting the collection.
TEST_F(PostgresCollectionTest, CollectionsLiveInSchemaPublicWhateverTheSearchPath) {
    // A schema named after the role comes first on the default search path.
    db->exec("CREATE SCHEMA postgres; CREATE TABLE postgres.abc (x int); INSERT INTO postgres.abc VALUES (1)");
    auto fresh = makeStore();
    ASSERT_TRUE(fresh->createConnection(db->connectionString()));
    Md md;
    ASSERT_TRUE(fresh->createCollection(md, "abc"));
    Records records;
    ASSERT_TRUE(zmtest::loadRecords(*fresh, records, md, "abc"));
    std::string uuid;
    ASSERT_TRUE(fresh->enrollIdentity(makeFaceprint(1), "a", uuid));
    EXPECT_EQ(db->exec("SELECT count(*) FROM public.abc"), "1");
    EXPECT_EQ(db->exec("SELECT count(*) FROM postgres.abc"), "1");
    ASSERT_TRUE(fresh->deleteCollection("abc"));
    EXPECT_EQ(db->exec("SELECT x FROM postgres.abc"), "1");
}

}  // namespace
}  // namespace Zomerlin
