// The SQLite store against files made in the tests: its lifecycle and
// messages, the file it writes (checked through a second, raw connection),
// files of the older metadata layout, damaged rows, hostile collection names
// and another connection holding the write lock.
#include "sqlite_db_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "cpp_matcher.h"
#include "db_manager_contract.h"
#include "error_text.h"
#include "log_capture.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

using Metadata = DbManager::CollectionMetadataInternal;

// Appended to "CREATE TABLE name" by every raw setup here, and compared byte for byte with the
// text SQLite keeps in sqlite_master for a table the store made, so each space and comma has to
// match the store's own statement exactly.
const char* const kCollectionColumns =
    "( id                INTEGER PRIMARY KEY         ,uuid              TEXT                NOT NULL,identity          "
    "TEXT                NOT NULL,sdk_version       TEXT                NOT NULL,template          BLOB                "
    "NOT NULL)";
// The current metadata layout, with encryption as the fifth column. The raw "INSERT INTO
// ..._metadata VALUES (id, size, model, options, encryption)" statements below give no column
// names, so they depend on this order.
const char* const kMetadataColumns =
    "( id                INTEGER PRIMARY KEY         ,template_size     INTEGER             NOT NULL,model_name        "
    "TEXT                NOT NULL,model_options     TEXT                NOT NULL,encryption        INTEGER             "
    "NOT NULL)";
// The older layout: no encryption column.
const char* const kOldMetadataColumns =
    "( id                INTEGER PRIMARY KEY         ,template_size     INTEGER             NOT NULL,model_name        "
    "TEXT                NOT NULL,model_options     TEXT                NOT NULL)";

// A second connection to the same file, as another program would open it.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        // sqlite3_open creates the file when it is missing. That is why a RawDb can set up a
        // collection before any store has touched the path, and why a failure throws here, before
        // the destructor could ever run.
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
        // Waits out the store's own short locks (its writes, its busy retries).
        sqlite3_busy_timeout(db_, 10000);
    }
    // sqlite3_close refuses to close while statements are still prepared. rows and insertRow
    // finalize theirs before they return or throw, so on those paths nothing is left for the close
    // to find.
    ~RawDb() { sqlite3_close(db_); }
    // A copy would share db_, and both destructors would then close the same handle, so copying
    // and assignment are removed.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // sqlite3_exec runs every statement in the text in turn. Callers rely on this to send "DROP
    // TABLE a; DROP TABLE b" or two CREATEs as a single call.
    void exec(const std::string& sql) {
        char* error = nullptr;
        // Any result other than SQLITE_OK throws. The trigger test and the setup blocks therefore
        // stop at the first SQL that SQLite rejects, instead of going on against a half-built
        // file.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite may fail without giving a message; "?" is used then. The message buffer
            // belongs to SQLite and is released with sqlite3_free before the exception is thrown.
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text + " in " + sql);
        }
    }
    // Each row's columns as raw bytes, joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        // The length -1 makes SQLite read the SQL up to its terminating NUL. A prepare that fails
        // throws with the connection's error text added.
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
        std::vector<std::string> out;
        // Rows are collected until the first step result that is not SQLITE_ROW. A query with no
        // rows therefore returns an empty vector, which many checks compare against directly.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // A '|' goes in front of every column except the first. Bytes inside a column are
                // not escaped, so splitting a row is only sound when the fields cannot hold '|'
                // themselves.
                if (c) row += '|';
                // sqlite3_column_blob is called before sqlite3_column_bytes, the order in which
                // SQLite reports the length of the converted value. An INTEGER comes back as its
                // decimal text, so a metadata row reads "125|zmv5|none|0".
                const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
                // A NULL or zero-length value gives a null pointer. "" with the reported length 0
                // keeps append from reading through null, and the column adds nothing to the row.
                row.append(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
            }
            out.push_back(row);
        }
        // The statement is finalized on every path that reaches here, including the one where step
        // stopped because of an error.
        sqlite3_finalize(stmt);
        return out;
    }
    // Inserts one collection row with the given raw identity and template bytes.
    void insertRow(const std::string& table, const std::string& uuid, const std::string& identity,
                   const std::string& templateBytes) {
        // The table name goes through the store's own quoteIdentifier. Rows can then be inserted
        // into collections with hostile names exactly as the store would address them.
        sqlite3_stmt* stmt = nullptr;
        // id is left out, so SQLite assigns the next rowid; the loads later in the file come back
        // in that order. sdk_version is always '0.1' for rows written this way.
        const std::string sql = "INSERT INTO " + SqliteDbManager::quoteIdentifier(table) +
                                " (uuid, identity, sdk_version, template) VALUES (?, ?, '0.1', ?)";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
        // Text is bound with an explicit length and SQLITE_TRANSIENT, so SQLite takes its own copy
        // of the bytes. Embedded NULs and bytes that are not UTF-8 reach the file exactly as
        // given.
        sqlite3_bind_text(stmt, 1, uuid.data(), static_cast<int>(uuid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
        // A blob, also when empty (a null pointer would bind NULL).
        sqlite3_bind_blob(stmt, 3, templateBytes.empty() ? "" : templateBytes.data(),
                          static_cast<int>(templateBytes.size()), SQLITE_TRANSIENT);
        // The statement is finalized before the result is tested. A failed insert therefore leaves
        // no prepared statement behind, and the destructor can still close the connection.
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        // Every result except SQLITE_DONE throws, for example a NOT NULL violation or a constraint
        // raised by a trigger.
        if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    }
    // Every schema object except those of `except`, as "type name sql".
    std::vector<std::string> schemaExcept(const std::vector<std::string>& except) {
        // Used to show that operations on one collection leave the rest of the schema as it was.
        // The SQL text is part of each row, so a changed definition counts as a difference.
        std::vector<std::string> out;
        // Sorting by name keeps two snapshots comparable even when an object is dropped and then
        // made again in another position.
        for (const auto& row : rows("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
            // The name is the text between the first and second '|'. For "table|victim|CREATE
            // TABLE victim (v TEXT)" the first '|' sits at 5 and the second at 12, so substr(6, 12
            // - 5 - 1) yields "victim".
            const std::string name = row.substr(row.find('|') + 1, row.find('|', row.find('|') + 1) - row.find('|') - 1);
            // Objects whose name is listed in except are dropped from the result. Comparing with
            // an empty list keeps every object.
            if (std::find(except.begin(), except.end(), name) == except.end()) out.push_back(row);
        }
        return out;
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Tests compare through these bytes rather than with float ==. -0.f then differs from 0.f, and a
// NaN equals itself, so the checks are bit-for-bit.
std::string bytesOf(const std::vector<float>& v) {
    // A float is four bytes here (sizeof(float)), so a 125-element vector gives 500 bytes. That
    // figure is the plain template length checked in the cipher test.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// A random unit vector, as the recognizer makes them.
Faceprint makeFaceprint(size_t size, unsigned seed) {
    // A fixed seed makes each (size, seed) pair always give the same vector. Tests call
    // makeFaceprint(4, 1) more than once and expect both calls to describe the same faceprint.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    Faceprint f;
    f.feature_vector.resize(size);
    // The squared norm is summed in double, and each element is divided by its square root, so the
    // result has length 1.
    double sum = 0.0;
    for (auto& x : f.feature_vector) {
        x = value(engine);
        sum += double(x) * x;
    }
    for (auto& x : f.feature_vector) x = float(x / std::sqrt(sum));
    // The stored rows are checked against this sdk_version text, and the metadata row against
    // "zmv5". ModelOptions{false} is written to the file as "none".
    f.sdk_version = "0.33.13848";
    f.model_name = "zmv5";
    f.model_options = ModelOptions{false};
    return f;
}

Metadata metadataOf(const Faceprint& f, bool encryption) {
    Metadata m;
    // template_size counts floats, not bytes, so a 125-element faceprint records 125. The metadata
    // row then reads "125|zmv5|none|0".
    m.template_size = f.feature_vector.size();
    m.model_name = f.model_name;
    m.model_options = f.model_options;
    m.encryption = encryption;
    return m;
}

// One store on a file of its own temporary directory, its log captured.
class SqliteStoreTest : public ::testing::Test {
protected:
    // Every store gets the fixture's logger, so all its messages land in sink_. The default key is
    // not empty because encryption with an empty key throws at construction.
    std::unique_ptr<SqliteDbManager> makeStore(bool encryption, const std::string& key = "secret key") {
        ConfigurationOptions options;
        options.encrypt_database.enable_encryption = encryption;
        // The key is set even when encryption is off. The empty-key rule is only tested together
        // with enable_encryption.
        options.encrypt_database.key = key;
        // Construction alone opens nothing; a file appears only after createConnection.
        return std::make_unique<SqliteDbManager>(logger_, options);
    }
    std::unique_ptr<SqliteDbManager> connectedStore(bool encryption) {
        auto store = makeStore(encryption);
        // EXPECT rather than ASSERT, so a failed connection is reported and the store is still
        // returned for the caller's own checks.
        EXPECT_TRUE(store->createConnection(file_.string()));
        return store;
    }
    // Creates and loads `name`, enrols `faceprints` under `identities`,
    // recording the metadata from the first; returns the UUIDs.
    std::vector<std::string> fill(SqliteDbManager& store, const std::string& name, bool encryption,
                                  const std::vector<Faceprint>& faceprints, const std::vector<std::string>& identities) {
        // createCollection resets the fields of the record it is handed. A throwaway record is
        // passed, and the metadata that gets stored comes from metadataOf instead.
        Metadata scratch;
        EXPECT_TRUE(store.createCollection(scratch, name));
        std::vector<DbManager::Record> records;
        Metadata metadata;
        // The load makes name the current collection. writeCollectionMetadata and enrollIdentity
        // both act on that current collection, so this step has to come before them.
        EXPECT_TRUE(zmtest::loadRecords(store, records, metadata, name));
        // With no faceprints no metadata row is written. The collection then exists with empty
        // tables, as several tests need.
        if (!faceprints.empty()) {
            // Only the first faceprint's metadata is recorded. The faceprints of one call should
            // therefore share its size and model.
            EXPECT_TRUE(store.writeCollectionMetadata(metadataOf(faceprints[0], encryption)));
        }
        std::vector<std::string> uuids;
        // identities is read in step with faceprints, so it needs at least faceprints.size()
        // entries.
        for (size_t i = 0; i < faceprints.size(); ++i) {
            std::string uuid;
            // Each UUID the store draws is collected in enrolment order, matching the rowid order
            // in which the rows are later read back.
            EXPECT_TRUE(store.enrollIdentity(faceprints[i], identities[i], uuid));
            uuids.push_back(uuid);
        }
        return uuids;
    }
    // The messages of one level, from the `from`th line on.
    std::vector<std::string> messages(spdlog::level::level_enum level, size_t from = 0) {
        // Filtering by level lets a test compare the warnings alone, even though trace and debug
        // lines are captured as well.
        std::vector<std::string> out;
        // A test saves sink_->lines().size() before a step and passes it as from, so only the
        // lines that step logged are compared.
        const auto lines = sink_->lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].level == level) out.push_back(lines[i].message);
        return out;
    }
    // No statement may outlive the operation that prepared it, on any path.
    static void expectNoOpenStatement(const SqliteDbManager& store) {
        // connectionHandle is null before any connection. A null handle is passed over, since
        // SQLite has no statements to report then.
        if (store.connectionHandle() != nullptr) {
            // sqlite3_next_stmt with a null second argument returns the first statement still
            // prepared on the connection, so null means none is left.
            EXPECT_EQ(sqlite3_next_stmt(store.connectionHandle(), nullptr), nullptr);
        }
    }

    // Members are built in declaration order. dir_ comes before file_, which is formed from it,
    // and sink_ comes before logger_, which writes to it.
    zmtest::TempDir dir_;
    // Every fixture gets its own temporary directory, so each test starts from a file that does
    // not exist yet.
    std::filesystem::path file_ = dir_ / "faces.db";
    std::shared_ptr<zmtest::CaptureSink> sink_ = std::make_shared<zmtest::CaptureSink>();
    // The lambda captures this to reach sink_, which is already built at this point. It runs once
    // while the fixture is being constructed.
    std::shared_ptr<spdlog::logger> logger_ = [this] {
        auto logger = std::make_shared<spdlog::logger>("sqlite_test", sink_);
        // Level trace keeps every message, including the trace progress lines of the load test.
        logger->set_level(spdlog::level::trace);
        return logger;
    }();
};

// ---------------------------------------------------------------- lifecycle

TEST_F(SqliteStoreTest, NotConnectedStoreHoldsNothingAndRefusesListings) {
    // No connection is made in this test.
    auto store = makeStore(false);
    EXPECT_FALSE(store->isInitialized());
    EXPECT_FALSE(store->isCollectionInitialized());
    // A sentinel value shows that the failed getter leaves its output argument as it found it.
    std::string connection = "untouched";
    EXPECT_FALSE(store->getDatabaseConnectionString(connection));
    // The getter returns false and changes nothing, while the listing calls that follow throw.
    EXPECT_EQ(connection, "untouched");
    std::vector<std::string> names;
    EXPECT_EQ(zmtest::errorOf([&] { store->getCollectionNames(names); }),
              "Error, must connect to database before calling getCollectionNames");
    // The public listing calls throw with the name of the refused call; errorOf hands back the
    // thrown text for comparison.
    CollectionMetadata described{};
    EXPECT_EQ(zmtest::errorOf([&] { store->getCollectionMetadata("faces", described); }),
              "Error, must connect to database before calling getCollectionMetadata");
    // The store's own helpers answer false rather than touch a missing handle.
    std::uint64_t count = 0;
    // Preset to true so that a call which did change exists would not pass unnoticed.
    bool exists = true;
    Metadata metadata;
    // The calls from here on each return false with no connection, one call per helper.
    EXPECT_FALSE(store->getNumFaceprints("faces", count));
    EXPECT_FALSE(store->doesEncryptionColExist("faces_metadata", exists));
    EXPECT_FALSE(store->loadCollectionMetadata("faces_metadata", metadata));
    EXPECT_FALSE(store->doesCollectionExist("faces"));
    EXPECT_FALSE(store->createCollectionTable("faces"));
    EXPECT_FALSE(store->dropTable("faces"));
    std::string uuid;
    EXPECT_FALSE(store->enrollIdentity(makeFaceprint(4, 1), "ann", uuid));
    EXPECT_FALSE(store->writeCollectionMetadata(metadata));
    EXPECT_FALSE(std::filesystem::exists(file_));  // construction opens nothing
    // The check runs in the constructor. A store that encrypts but was given an empty key is never
    // built.
    EXPECT_EQ(zmtest::errorOf([&] { makeStore(true, ""); }), "Must provide encryption key if encryption is enabled");
}

TEST_F(SqliteStoreTest, ConnectionOpensOneFileAtATime) {
    // The connection string handed back is the path exactly as it was passed in.
    auto store = makeStore(false);
    ASSERT_TRUE(store->createConnection(file_.string()));
    EXPECT_TRUE(std::filesystem::exists(file_));
    EXPECT_TRUE(store->isInitialized());
    std::string connection;
    EXPECT_TRUE(store->getDatabaseConnectionString(connection));
    EXPECT_EQ(connection, file_.string());

    // A second connection replaces the first: the collection made now lives
    // in the second file only, and nothing of the first stays current.
    fill(*store, "first", false, {}, {});
    // Only a load makes a collection current; creating it alone is not enough.
    ASSERT_TRUE(store->isCollectionInitialized());
    const auto second = dir_ / "second.db";
    // The second connection takes the place of the first.
    ASSERT_TRUE(store->createConnection(second.string()));
    // Switching files drops the current collection, because it belonged to the file that was
    // closed.
    EXPECT_FALSE(store->isCollectionInitialized());
    Metadata scratch;
    // Made through the second connection, so it has to show up in second.db alone.
    ASSERT_TRUE(store->createCollection(scratch, "other"));
    // A temporary RawDb opens, queries and closes within this one expression.
    EXPECT_EQ(RawDb(second).rows("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"other", "other_metadata"}));
    // The first file still holds its own collection and has gained nothing from the second.
    EXPECT_EQ(RawDb(file_).rows("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"first", "first_metadata"}));

    // A path in a missing directory fails and leaves the store unconnected.
    EXPECT_FALSE(store->createConnection((dir_ / "missing" / "x.db").string()));
    // The failed attempt also drops the connection that was open before it, and no connection
    // string is left to report.
    EXPECT_FALSE(store->isInitialized());
    EXPECT_FALSE(store->getDatabaseConnectionString(connection));
    // The length 6 keeps the embedded NUL. Built from a C string, the path would end at "a" and
    // name a different file.
    EXPECT_FALSE(store->createConnection(std::string("a\0b.db", 6)));
    EXPECT_FALSE(store->isInitialized());
}

// A connection that fails says why in the log: the file cannot be opened,
// and, where that is the reason, that its directory is missing.
TEST_F(SqliteStoreTest, FailedConnectionLogsWhy) {
    // A regular file used as a path component, so that a path through it cannot be a directory.
    zmtest::writeFile(dir_ / "plain-file", "x");
    // Each case gives the exact list of warnings the store must log: nothing more and nothing
    // less.
    const struct {
        const char* label;
        std::string path;
        std::vector<std::string> warnings;
    } cases[] = {
        {"missing directory", (dir_ / "missing" / "x.db").string(),
         {"Unable to open the SQLite database \"" + (dir_ / "missing" / "x.db").string() +
          "\": unable to open database file (the directory \"" + (dir_ / "missing").string() +
          "\" does not exist; SQLite creates the file, not its directory)"}},
        {"a regular file on the way", (dir_ / "plain-file" / "x.db").string(),
         {"Unable to open the SQLite database \"" + (dir_ / "plain-file" / "x.db").string() +
          "\": unable to open database file (\"" + (dir_ / "plain-file").string() + "\" is not a directory)"}},
        {"a directory", dir_.path().string(),
         {"Unable to open the SQLite database \"" + dir_.path().string() + "\": unable to open database file"}},
        {"a NUL in the path", std::string("a\0b.db", 6),
         {"Unable to open the SQLite database: its path holds a NUL character"}},
    };
    // Every case gets a new store, so one case's failure cannot affect the state the next one
    // sees.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = makeStore(false);
        // The current line count is taken first, so only this attempt's warnings are compared.
        const size_t from = sink_->lines().size();
        EXPECT_FALSE(store->createConnection(c.path));
        EXPECT_FALSE(store->isInitialized());
        // A directory as the path gets only SQLite's own message and no explanation about a
        // missing or non-directory parent.
        EXPECT_EQ(messages(spdlog::level::warn, from), c.warnings);
    }
}

// Creating a collection does not load it.
TEST_F(SqliteStoreTest, NewCollectionHasBothTablesAndNoMetadata) {
    auto store = connectedStore(false);
    Metadata handed;
    // Non-default values in every field, to show which fields createCollection resets.
    handed.template_size = 128;
    handed.model_name = "lite";
    handed.model_options = ModelOptions{true};
    handed.encryption = true;
    // The collection is new, so the handed record's size, model and compression are cleared.
    ASSERT_TRUE(store->createCollection(handed, "faces"));
    EXPECT_EQ(handed.template_size, 0u);
    EXPECT_EQ(handed.model_name, "");
    EXPECT_FALSE(handed.model_options.fr_vector_compression);
    // encryption is kept, unlike the other three fields.
    EXPECT_TRUE(handed.encryption);  // left as it was
    // Not current until a load.
    EXPECT_FALSE(store->isCollectionInitialized());

    // The tables are made by exactly these texts (other programs read them).
    EXPECT_EQ(RawDb(file_).rows("SELECT name, sql FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{std::string("faces|CREATE TABLE \"faces\"") + kCollectionColumns,
                                        std::string("faces_metadata|CREATE TABLE \"faces_metadata\"") +
                                            kMetadataColumns}));

    // An existing collection: true, and the handed record is untouched.
    Metadata again = metadataOf(makeFaceprint(4, 1), false);
    // The collection already exists, so the call succeeds without creating anything or touching
    // the record.
    ASSERT_TRUE(store->createCollection(again, "faces"));
    EXPECT_EQ(again.template_size, 4u);

    std::vector<DbManager::Record> records;
    // A record full of values, to show that loading a collection with no metadata row resets it.
    Metadata loaded = metadataOf(makeFaceprint(4, 1), false);
    ASSERT_TRUE(zmtest::loadRecords(*store, records, loaded, "faces"));
    EXPECT_TRUE(records.empty());
    // With no metadata row the loaded size is 0.
    EXPECT_EQ(loaded.template_size, 0u);
    // The load is what makes the collection current.
    EXPECT_TRUE(store->isCollectionInitialized());

    // Preset, to show that the successful call below leaves it unchanged.
    CollectionMetadata described{};
    described.collection_name = "untouched";
    // The call returns true even though there is no metadata to describe.
    ASSERT_TRUE(store->getCollectionMetadata("faces", described));
    EXPECT_EQ(described.collection_name, "untouched");
    // The only warning in the whole test, logged by this metadata request.
    EXPECT_EQ(messages(spdlog::level::warn),
              (std::vector<std::string>{"No templates have been enrolled into collection, therefore collection has no "
                                        "metadata"}));
    // Each of the calls above finalized its statements.
    expectNoOpenStatement(*store);
}

TEST_F(SqliteStoreTest, MissingCollectionsAreWarnedAboutAndRefused) {
    // Each call on the missing collection logs one warning, in the order the calls were made.
    auto store = connectedStore(false);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    CollectionMetadata described{};
    std::unordered_multimap<std::string, std::string> identities;
    // A failed load leaves no collection current, which is checked right after these calls.
    EXPECT_FALSE(zmtest::loadRecords(*store, records, metadata, "ghost"));
    EXPECT_FALSE(store->deleteCollection("ghost"));
    EXPECT_FALSE(store->getCollectionMetadata("ghost", described));
    EXPECT_FALSE(store->getCollectionIdentities("ghost", identities));
    EXPECT_FALSE(store->isCollectionInitialized());
    // Four calls give exactly four warnings, and the missing name is quoted in each.
    EXPECT_EQ(messages(spdlog::level::warn),
              (std::vector<std::string>{"Cannot load collection. Collection \"ghost\" does not exist!",
                                        "Cannot delete collection. Collection \"ghost\" does not exist!",
                                        "Cannot read collection metadata. Collection \"ghost\" does not exist!",
                                        "Cannot get identities. Collection \"ghost\" does not exist!"}));
    expectNoOpenStatement(*store);
}

// "others" is filled last, so it is the current collection until "faces" is loaded again.
TEST_F(SqliteStoreTest, DeletingTheCurrentCollectionLeavesNoneCurrent) {
    auto store = connectedStore(false);
    fill(*store, "faces", false, {makeFaceprint(8, 1)}, {"ann"});
    // No faceprints, so "others" gets empty tables and no metadata row.
    fill(*store, "others", false, {}, {});
    // Loading "faces" again makes it current; deleting "others" keeps it so.
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // "faces" becomes current again.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    // Deleting a collection that is not current leaves the current one in place.
    ASSERT_TRUE(store->deleteCollection("others"));
    EXPECT_TRUE(store->isCollectionInitialized());
    // SQLite matches names without regard to ASCII case: "FACES" is "faces".
    ASSERT_TRUE(store->deleteCollection("FACES"));
    // The current collection was removed, so none is current any more.
    EXPECT_FALSE(store->isCollectionInitialized());
    // Both tables of both collections are gone from the file.
    EXPECT_TRUE(RawDb(file_).rows("SELECT name FROM sqlite_master").empty());
    expectNoOpenStatement(*store);
}

// ---------------------------------------------------------------- contents

struct CipherCase {
    // The label names the case in test names and in failure messages.
    const char* label;
    bool encryption;
    // Compared with length(CAST(identity AS BLOB)) in the file: 0 for plain storage and 16 for
    // encrypted storage.
    size_t identityOverhead;  // bytes stored beyond the identity text
    // The stored template length is the element count times 4 plus this: 500 or 516 bytes for 125
    // floats.
    size_t templateOverhead;  // bytes stored beyond the vector's bytes
};
// GoogleTest prints a parameter through this function, so failures show the label instead of the
// struct's raw bytes.
void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.label; }

// A fixture with a parameter: each TEST_P runs once for every value in the instantiation below.
class SqliteStoreCipherTest : public SqliteStoreTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SqliteStoreCipherTest, EnrolledFaceprintsLoadBackBitForBitInOrder) {
    // The case is copied out, so the lambdas in the test can use it.
    const CipherCase c = GetParam();
    // Three different vectors of one size, so a mix-up in order would be caught.
    std::vector<Faceprint> faceprints = {makeFaceprint(125, 1), makeFaceprint(125, 2), makeFaceprint(125, 3)};
    // As a float -0.f equals 0.f; only the byte comparison tells the two apart.
    faceprints[1].feature_vector[7] = -0.f;  // bit patterns survive, not just values
    // Text, as the library hands it over, NUL included (a stored identity
    // that is not UTF-8 is left out of a load).
    const std::vector<std::string> identities = {"ann", std::string("b\0b\xc3\xa9", 5), "ann"};
    // The UUIDs are filled in by the first store and checked against both the file and the reload.
    std::vector<std::string> uuids;
    {
        // The block ends this store, so the later reload goes through a new store and a new
        // connection.
        auto store = connectedStore(c.encryption);
        uuids = fill(*store, "faces", c.encryption, faceprints, identities);
        expectNoOpenStatement(*store);
    }
    // A raw connection reads the file exactly as another program would see it.
    RawDb raw(file_);
    // The CAST makes length count bytes, so the NUL and the non-ASCII bytes of the second identity
    // count one each.
    const auto stored = raw.rows("SELECT uuid, sdk_version, length(CAST(identity AS BLOB)), length(template) FROM faces"
                                 " ORDER BY id");
    // Three rows in rowid order, one for each enrolment.
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // 36 characters: the length of the UUID text the store draws.
        EXPECT_EQ(uuids[i].size(), 36u);
        // For "ann" with encryption the row reads uuid|0.33.13848|19|516: 3 + 16 identity bytes
        // and 500 + 16 template bytes. Without encryption it reads 3 and 500.
        EXPECT_EQ(stored[i], uuids[i] + "|0.33.13848|" + std::to_string(identities[i].size() + c.identityOverhead) + "|" +
                                 std::to_string(125 * 4 + c.templateOverhead));
    }
    // A single metadata row, with its encryption flag set from the case.
    EXPECT_EQ(raw.rows("SELECT template_size, model_name, model_options, encryption FROM faces_metadata"),
              (std::vector<std::string>{std::string("125|zmv5|none|") + (c.encryption ? "1" : "0")}));

    // A new store in a new connection reads the same faceprints back.
    auto store = connectedStore(c.encryption);
    // Filled by the reload through a second store.
    std::vector<DbManager::Record> records;
    Metadata metadata;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    EXPECT_EQ(metadata.template_size, 125u);
    EXPECT_EQ(metadata.model_name, "zmv5");
    // The encryption flag read from the file matches how the data was written.
    EXPECT_EQ(metadata.encryption, c.encryption);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Vectors, identities and UUIDs come back in enrolment order and bit for bit, the -0.f
        // element included.
        EXPECT_EQ(bytesOf(records[i].feature_vector), bytesOf(faceprints[i].feature_vector));
        EXPECT_EQ(records[i].identity, identities[i]);
        EXPECT_EQ(records[i].UUID, uuids[i]);
    }
    std::unordered_multimap<std::string, std::string> listed;
    // The listing gives every stored row, so both "ann" rows appear even when their ciphertexts
    // differ.
    ASSERT_TRUE(store->getCollectionIdentities("faces", listed));
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.count("ann"), 2u);
    // The UUID is found under the identity that holds a NUL, so the full identity survives the
    // round trip.
    EXPECT_EQ(listed.find(identities[1])->second, uuids[1]);

    // The other encryption setting refuses the collection and leaves none
    // current.
    auto other = connectedStore(!c.encryption);
    // Cleared, so the check after the failure shows that nothing was appended.
    records.clear();
    // The message tells which way the settings disagree: an encrypted file opened by a store that
    // does not encrypt, or the reverse.
    EXPECT_EQ(zmtest::errorOf([&] { zmtest::loadRecords(*other, records, metadata, "faces"); }),
              c.encryption ? "Error, trying to load encrypted database. Must enable encryption in SDK."
                           : "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    // The refused load leaves no collection current.
    EXPECT_FALSE(other->isCollectionInitialized());
    EXPECT_TRUE(records.empty());
    // Both stores, the one that loaded and the one that refused, have no statement left.
    expectNoOpenStatement(*store);
    expectNoOpenStatement(*other);
}

// With encryption every stored identity is a distinct ciphertext, so the
// stored-value count of identities equals the number of faceprints.
TEST_P(SqliteStoreCipherTest, MetadataCountsStoredIdentities) {
    // The same faceprint three times under one identity.
    const CipherCase c = GetParam();
    auto store = connectedStore(c.encryption);
    const auto f = makeFaceprint(64, 5);
    // Three enrolments under the same name.
    fill(*store, "faces", c.encryption, {f, f, f}, {"ann", "ann", "ann"});
    CollectionMetadata described{};
    ASSERT_TRUE(store->getCollectionMetadata("faces", described));
    EXPECT_EQ(described.collection_name, "faces");
    // Plain storage stores "ann" three times as one value, so it counts 1 distinct identity, while
    // encryption stores three different values.
    EXPECT_EQ(described.num_identities, c.encryption ? 3u : 1u);
    EXPECT_EQ(described.num_faceprints, 3u);
    EXPECT_EQ(described.model_name, "zmv5");
    // A 64-element vector is reported as 64 here, the element count as stored in template_size.
    EXPECT_EQ(described.feature_vector_size_bytes, 64u);
    EXPECT_FALSE(described.model_options.fr_vector_compression);
    // The reported flag follows the store's setting.
    EXPECT_EQ(described.encrypted, c.encryption);
    expectNoOpenStatement(*store);
}

TEST_P(SqliteStoreCipherTest, RemovalsRunInTheCurrentCollection) {
    const CipherCase c = GetParam();
    // Removals act on the collection the last load made current.
    auto store = connectedStore(c.encryption);
    const auto uuids = fill(*store, "faces", c.encryption, {makeFaceprint(4, 1), makeFaceprint(4, 2), makeFaceprint(4, 3)},
                            {"ann", "bob", "ann"});
    // A UUID no row holds: the call still reports success.
    EXPECT_TRUE(store->removeByUUID("00000000-0000-0000-0000-000000000000"));  // nothing matched: still true
    // Removes bob's row, leaving the two "ann" rows.
    EXPECT_TRUE(store->removeByUUID(uuids[1]));
    RawDb raw(file_);
    // The two remaining rows keep their rowid order.
    EXPECT_EQ(raw.rows("SELECT uuid FROM faces ORDER BY id"), (std::vector<std::string>{uuids[0], uuids[2]}));
    if (c.encryption) {
        // With encryption the identities are stored as distinct values, so removal by identity
        // throws and points to removal by UUID.
        EXPECT_EQ(zmtest::errorOf([&] { store->removeByIdentity("ann"); }),
                  "Cannot use SqliteDbManager::removeByIdentity function with encrypted database, must call "
                  "SqliteDbManager::removeByUUID instead");
        // Nothing was removed by the call that threw.
        EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM faces"), (std::vector<std::string>{"2"}));
    } else {
        // Without encryption both "ann" rows are removed at once.
        EXPECT_TRUE(store->removeByIdentity("ann"));
        EXPECT_TRUE(raw.rows("SELECT uuid FROM faces").empty());
    }
    expectNoOpenStatement(*store);
}

// The name generator uses the label, giving test names such as SqliteStoreCipherTest.Name/plain
// and /encrypted.
INSTANTIATE_TEST_SUITE_P(Cipher, SqliteStoreCipherTest,
                         ::testing::Values(CipherCase{"plain", false, 0, 0}, CipherCase{"encrypted", true, 16, 16}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SqliteStoreTest, CollectionNamesNeedBothTablesAndKeepListingOrder) {
    // Three collections made by the store and two lone tables made raw.
    auto store = connectedStore(false);
    Metadata scratch;
    ASSERT_TRUE(store->createCollection(scratch, "zeta"));
    ASSERT_TRUE(store->createCollection(scratch, "alpha"));
    {
        RawDb raw(file_);
        // A collection table with no metadata table, so it is not listed.
        raw.exec(std::string("CREATE TABLE lonely") + kCollectionColumns);
        // A metadata table whose collection table is missing, so it is not listed either.
        raw.exec(std::string("CREATE TABLE orphan_metadata") + kMetadataColumns);
    }
    // Made after the raw tables, to check that they do not disturb the listing order.
    ASSERT_TRUE(store->createCollection(scratch, "mid"));
    std::vector<std::string> names;
    ASSERT_TRUE(store->getCollectionNames(names));
    // Listed in the order the collections were made, not sorted by name.
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    expectNoOpenStatement(*store);
}

// ---------------------------------------------------------------- metadata

TEST_F(SqliteStoreTest, MetadataIsWrittenOnceAndTheFirstStands) {
    // The first enrolment records metadata for 125 elements.
    auto store = connectedStore(false);
    const auto f = makeFaceprint(125, 1);
    fill(*store, "faces", false, {f}, {"ann"});
    // Conflicting metadata: a different size and model name.
    Metadata later = metadataOf(makeFaceprint(64, 2), false);
    later.model_name = "lite";
    Metadata stored;
    // The call succeeds without overwriting and hands the stored record back in its second
    // argument.
    EXPECT_TRUE(store->writeCollectionMetadata(later, stored));
    EXPECT_EQ(stored.template_size, 125u) << "the stored record is handed back";
    EXPECT_EQ(stored.model_name, "zmv5");
    // The file still holds the first row only.
    EXPECT_EQ(RawDb(file_).rows("SELECT template_size, model_name FROM faces_metadata"),
              (std::vector<std::string>{"125|zmv5"}));
    expectNoOpenStatement(*store);
}

// Files written before size-0 records were refused may hold one: it is no
// metadata, and the first real record replaces it.
TEST_F(SqliteStoreTest, MetadataRowOfSizeZeroIsReplaced) {
    {
        // Built raw, as such a file would be found.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE faces") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE faces_metadata") + kMetadataColumns);
        // A row of size 0 in the current layout.
        raw.exec("INSERT INTO faces_metadata VALUES (1, 0, 'lite', 'none', 0)");
    }
    auto store = connectedStore(false);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // The load accepts the file and reports size 0, as for a collection with no metadata.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    EXPECT_EQ(metadata.template_size, 0u);
    Metadata stored;
    // This write takes the place of the size-0 row instead of standing beside it.
    ASSERT_TRUE(store->writeCollectionMetadata(metadataOf(makeFaceprint(64, 2), false), stored));
    EXPECT_EQ(stored.template_size, 64u);
    // One row remains, the new one.
    EXPECT_EQ(RawDb(file_).rows("SELECT template_size, model_name FROM faces_metadata"),
              (std::vector<std::string>{"64|zmv5"}));
    // A second load into the same vectors reads the new size.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    EXPECT_EQ(metadata.template_size, 64u);
}

TEST_F(SqliteStoreTest, SeveralMetadataRowsAreReadInIdOrder) {
    // Files written before the single-row rule may hold several rows: the
    // last one written stands, and any row marked encrypted marks the file.
    {
        // Built raw, with rows entered out of id order.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE faces") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE faces_metadata") + kMetadataColumns);
        // id 5 is inserted first but read last, since rows are read by id, so its values are the
        // ones that stand.
        raw.exec("INSERT INTO faces_metadata VALUES (5, 64, 'lite', 'matchSpeedOpt', 0)");
        // id 2 is read first; its encryption 1 still marks the whole file as encrypted.
        raw.exec("INSERT INTO faces_metadata VALUES (2, 128, 'zmv4', 'none', 1)");
    }
    // An encrypting store, because the file counts as encrypted.
    auto store = connectedStore(true);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    // The values come from the id-5 row: 64 elements, model "lite".
    EXPECT_EQ(metadata.template_size, 64u);
    EXPECT_EQ(metadata.model_name, "lite");
    // The options text "matchSpeedOpt" reads as compression switched on.
    EXPECT_TRUE(metadata.model_options.fr_vector_compression);
    // Set by the id-2 row even though the id-5 row stands for the rest.
    EXPECT_TRUE(metadata.encryption);
}

TEST_F(SqliteStoreTest, OldMetadataLayoutOpensAndLoads) {
    // A file as the older layout made it: unquoted names, no encryption column.
    auto f = makeFaceprint(64, 3);
    // Changed so that the loaded model name can only come from the row.
    f.model_name = "lite";
    {
        // No quotes around the table names, unlike the tables the store makes.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE Legacy") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE Legacy_metadata") + kOldMetadataColumns);
        // No encryption value can be given, because the column does not exist.
        raw.exec("INSERT INTO Legacy_metadata (template_size, model_name, model_options) VALUES (64, 'lite', 'none')");
        // One faceprint written straight into the old table.
        raw.insertRow("Legacy", "11111111-2222-3333-4444-555555555555", "ann", bytesOf(f.feature_vector));
    }
    auto store = connectedStore(false);
    std::vector<std::string> names;
    // A collection in the old layout is listed under the name as it was created.
    ASSERT_TRUE(store->getCollectionNames(names));
    EXPECT_EQ(names, (std::vector<std::string>{"Legacy"}));
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // Preset to true, so the check below shows that the load set it to false.
    metadata.encryption = true;
    // Loaded as "legacy" although the table is named "Legacy".
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "legacy"));  // any case, as SQLite matches names
    EXPECT_EQ(metadata.template_size, 64u);
    EXPECT_EQ(metadata.model_name, "lite");
    EXPECT_FALSE(metadata.encryption);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(bytesOf(records[0].feature_vector), bytesOf(f.feature_vector));
    EXPECT_EQ(records[0].identity, "ann");
    std::string uuid;
    // Enrolment works on a table in the old layout.
    EXPECT_TRUE(store->enrollIdentity(f, "bob", uuid));
    CollectionMetadata described{};
    // Two faceprints now, and with no encryption column the collection counts as not encrypted.
    ASSERT_TRUE(store->getCollectionMetadata("Legacy", described));
    EXPECT_EQ(described.num_faceprints, 2u);
    EXPECT_FALSE(described.encrypted);
    // The store never adds the column.
    EXPECT_EQ(RawDb(file_).rows("SELECT COUNT(*) FROM pragma_table_info('Legacy_metadata')"),
              (std::vector<std::string>{"4"}));

    // An encrypting store refuses the plain collection.
    auto encrypting = connectedStore(true);
    // Cleared before the refused load.
    records.clear();
    // With no encryption column the file counts as plain, so an encrypting store refuses it.
    EXPECT_EQ(zmtest::errorOf([&] { zmtest::loadRecords(*encrypting, records, metadata, "Legacy"); }),
              "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    expectNoOpenStatement(*store);
    expectNoOpenStatement(*encrypting);
}

// The options text is read literally, with case.
TEST_F(SqliteStoreTest, UnknownModelOptionsTextThrows) {
    {
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE faces") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE faces_metadata") + kMetadataColumns);
        // "MatchSpeedOpt" differs in case from the "matchSpeedOpt" accepted earlier, so it counts
        // as unknown.
        raw.exec("INSERT INTO faces_metadata VALUES (1, 64, 'lite', 'MatchSpeedOpt', 0)");
    }
    auto store = connectedStore(false);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // The unknown text throws, and the message quotes it.
    EXPECT_EQ(zmtest::errorOf([&] { zmtest::loadRecords(*store, records, metadata, "faces"); }),
              "Unexpected model option: MatchSpeedOpt");
    // The failed load leaves no collection current.
    EXPECT_FALSE(store->isCollectionInitialized());
    expectNoOpenStatement(*store);
}

// ---------------------------------------------------------------- damaged rows

struct DamageCase {
    const char* label;
    bool encryption;
    // In encrypted stores this is the raw byte length, the ciphertext being stored as it is.
    size_t identityBytes;  // stored identity length (encrypted stores: raw bytes)
    // The stored template length in bytes.
    size_t templateBytes;
    // The text the store's warning must give as the reason, after the row's UUID.
    const char* why;
};
// Prints the label, as for the other case types.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

// A fixture with a parameter, over the damage cases.
class SqliteStoreDamageTest : public SqliteStoreTest, public ::testing::WithParamInterface<DamageCase> {};

// A row whose lengths cannot hold a record is never read past its columns:
// it is left out of the load and the listing, named with why, and stays in
// the file; the rest loads.
TEST_P(SqliteStoreDamageTest, StoredLengthsAreCheckedBeforeUse) {
    // One case per damaged row.
    const DamageCase c = GetParam();
    auto store = connectedStore(c.encryption);
    // A valid 16-element faceprint that has to load alongside the damaged row.
    const auto good = makeFaceprint(16, 9);
    const auto uuids = fill(*store, "faces", c.encryption, {good}, {"ann"});
    // The damaged row is written straight to the file under UUID "bad", its identity made of 'x'
    // bytes and its template of 0x7f bytes.
    RawDb(file_).insertRow("faces", "bad", std::string(c.identityBytes, 'x'), std::string(c.templateBytes, '\x7f'));

    std::vector<DbManager::Record> records;
    // A record the caller already holds, showing that a load appends and never clears.
    records.emplace_back(std::vector<float>{1.f}, "kept", "kept-uuid");
    Metadata metadata;
    // Lines before the load are ignored.
    const size_t before = sink_->lines().size();
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    // The caller's record plus the good faceprint; the damaged row is not among them.
    ASSERT_EQ(records.size(), 2u);  // appended after the caller's
    EXPECT_EQ(records[0].identity, "kept");
    EXPECT_EQ(records[1].UUID, uuids[0]);
    EXPECT_EQ(bytesOf(records[1].feature_vector), bytesOf(good.feature_vector));
    // The warning counts the rows left out against all stored rows and lists each one as UUID
    // (reason).
    const std::string left = std::string("Collection \"faces\": 1 of 2 stored faceprints were not loaded and are not "
                                         "searched; they stay in the database as they are") +
                             (c.encryption ? " (a faceprint enrolled under another key decrypts to values like these)"
                                           : "") +
                             ": bad (" + c.why + ")";
    // Exactly one warning, and the encrypted form adds the note about another key.
    EXPECT_EQ(messages(spdlog::level::warn, before), std::vector<std::string>{left});
    // A row that was left out does not stop the load from making the collection current.
    EXPECT_TRUE(store->isCollectionInitialized());
    expectNoOpenStatement(*store);

    std::unordered_multimap<std::string, std::string> listed;
    ASSERT_TRUE(store->getCollectionIdentities("faces", listed));
    // The identity listing leaves out the damaged row as well.
    EXPECT_EQ(listed, (std::unordered_multimap<std::string, std::string>{{"ann", uuids[0]}}));
    // The row is left in the file; it is neither deleted nor rewritten.
    EXPECT_EQ(RawDb(file_).rows("SELECT COUNT(*) FROM faces WHERE uuid = 'bad'"), std::vector<std::string>{"1"});
    expectNoOpenStatement(*store);
}

// In order: 7 plain bytes are not a multiple of 4; 15 and 0 are below the 16 bytes an encrypted
// value carries beyond its content; 22 is 16 plus 6, not 16 plus a multiple of 4; and a 15-byte
// identity is refused on its own, with a 32-byte template.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SqliteStoreDamageTest,
    ::testing::Values(DamageCase{"plain_not_multiple_of_4", false, 3, 7, "template is of unexpected size 7 bytes"},
                      DamageCase{"encrypted_below_iv", true, 20, 15, "template is of unexpected size 15 bytes"},
                      DamageCase{"encrypted_empty", true, 20, 0, "template is of unexpected size 0 bytes"},
                      DamageCase{"encrypted_not_iv_plus_4k", true, 20, 22, "template is of unexpected size 22 bytes"},
                      DamageCase{"encrypted_identity_below_iv", true, 15, 32, "identity is of unexpected size 15 bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

// A row that is empty in both columns.
TEST_F(SqliteStoreTest, EmptyPlainRowsAreLeftOut) {
    // Zero bytes is a multiple of 4, so the row is read, but an empty vector
    // is no faceprint: it is left out like any vector an enrolment refuses.
    auto store = connectedStore(false);
    // Made and loaded with no metadata row.
    fill(*store, "faces", false, {}, {});
    // The empty strings are bound as empty values, not NULL, so the NOT NULL columns accept them.
    RawDb(file_).insertRow("faces", "u", "", "");
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // The load still succeeds.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    // The empty row is left out.
    EXPECT_TRUE(records.empty());
    // The reason given is the empty vector, not the size.
    EXPECT_EQ(messages(spdlog::level::warn).back(),
              "Collection \"faces\": 1 of 1 stored faceprints were not loaded and are not searched; they stay in the "
              "database as they are: u (feature vector is empty)");
}

// ---------------------------------------------------------------- progress

TEST_F(SqliteStoreTest, LoadReportsProgressEvery10000Rows) {
    {
        // The first row and the metadata row come from the store, so that the collection is valid.
        auto store = connectedStore(false);
        fill(*store, "faces", false, {makeFaceprint(4, 1)}, {"ann"});
    }
    {
        // Inside one transaction the 24999 inserts cost a single commit.
        RawDb raw(file_);
        raw.exec("BEGIN");
        const std::string bytes = bytesOf(makeFaceprint(4, 2).feature_vector);
        // Starting at 1, the rows added here are 24999, so together with the store's row there are
        // 25000.
        for (int i = 1; i < 25000; ++i) raw.insertRow("faces", "u" + std::to_string(i), "id", bytes);
        raw.exec("COMMIT");
    }
    // A new store loads the whole file.
    auto store = connectedStore(false);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    const size_t before = sink_->lines().size();
    ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, "faces"));
    // Every row is loaded.
    EXPECT_EQ(records.size(), 25000u);
    // One debug line, logged before the rows are read, gives the total.
    EXPECT_EQ(messages(spdlog::level::debug, before),
              (std::vector<std::string>{"Loading 25000 templates from database into memory."}));
    // A trace line after every 10000 rows: two lines for 25000, and none for the last, partial
    // step.
    EXPECT_EQ(messages(spdlog::level::trace, before), (std::vector<std::string>{"Loaded 10000 / 25000 templates.",
                                                                        "Loaded 20000 / 25000 templates."}));
}

// ---------------------------------------------------------------- locking

struct LockCase {
    const char* label;
    // How long the other connection keeps its write lock.
    int holdMs;
    // Whether the enrolment is expected to succeed.
    bool enrolled;
};
// Prints the label.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

// A fixture with a parameter, over the lock cases.
class SqliteStoreLockTest : public SqliteStoreTest, public ::testing::WithParamInterface<LockCase> {};

// Another connection holds the write lock for a while; the store's 2000 ms
// busy timeout lets an enrolment wait out a short hold and fails on a long one.
TEST_P(SqliteStoreLockTest, BusyTimeoutAbsorbsShortLocks) {
    // The lock case.
    const LockCase c = GetParam();
    auto store = connectedStore(false);
    // The collection is loaded and its tables are empty.
    fill(*store, "faces", false, {}, {});
    // Fulfilled only once the lock is held, so the enrolment below cannot start before the lock
    // exists.
    std::promise<void> locked;
    std::thread holder([&] {
        // The RawDb is opened inside the thread, so the lock belongs to a connection of its own.
        RawDb raw(file_);
        // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
        raw.exec("BEGIN IMMEDIATE");
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        // The commit releases the lock.
        raw.exec("COMMIT");
    });
    // The enrolment meets the lock.
    locked.get_future().wait();
    std::string uuid;
    // With 1000 ms the lock is released within the 2000 ms limit; with 3000 ms it is not.
    const bool enrolled = store->enrollIdentity(makeFaceprint(4, 1), "ann", uuid);
    // The join comes before the checks, so the lock is released and the counts below are final.
    holder.join();
    EXPECT_EQ(enrolled, c.enrolled);
    EXPECT_EQ(uuid.size(), 36u);  // drawn also when the insert fails
    // Zero rows when the insert failed, so the failure left nothing half written.
    EXPECT_EQ(RawDb(file_).rows("SELECT COUNT(*) FROM faces"), (std::vector<std::string>{c.enrolled ? "1" : "0"}));
    // The failed insert left no statement prepared.
    expectNoOpenStatement(*store);
    // The connection stays usable after the failure.
    EXPECT_TRUE(store->enrollIdentity(makeFaceprint(4, 1), "ann", uuid));
}

// One hold shorter and one longer than the store's 2000 ms limit.
INSTANTIATE_TEST_SUITE_P(Hold, SqliteStoreLockTest,
                         ::testing::Values(LockCase{"one_second", 1000, true}, LockCase{"three_seconds", 3000, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- atomicity

TEST_F(SqliteStoreTest, CreateAndDeleteAreAllOrNothing) {
    // The blocking objects are created before the store acts.
    auto store = connectedStore(false);
    {
        RawDb raw(file_);
        raw.exec("CREATE TABLE other (x INTEGER)");
        // An index named half_metadata, so the store can create "half" but not "half_metadata".
        raw.exec("CREATE INDEX half_metadata ON other(x)");  // blocks the second CREATE
        raw.exec(std::string("CREATE TABLE lone") + kCollectionColumns);
        // A view named lone_metadata, which DROP TABLE cannot remove.
        raw.exec("CREATE VIEW lone_metadata AS SELECT 1");  // blocks the second DROP
    }
    Metadata scratch;
    // The creation fails and "half" is not kept.
    EXPECT_FALSE(store->createCollection(scratch, "half"));
    // The deletion fails and "lone" is kept.
    EXPECT_FALSE(store->deleteCollection("lone"));
    // The schema holds only what was made raw.
    EXPECT_EQ(RawDb(file_).rows("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"half_metadata", "lone", "lone_metadata", "other"}));
    // sqlite3_get_autocommit is nonzero outside a transaction, so nothing is left open.
    EXPECT_TRUE(sqlite3_get_autocommit(store->connectionHandle()));  // no transaction left open
    expectNoOpenStatement(*store);
    // The connection still works after both failures.
    ASSERT_TRUE(store->createCollection(scratch, "fine"));
}

TEST_F(SqliteStoreTest, FailedStatementsLeaveTheConnectionUsable) {
    // Filled and loaded.
    auto store = connectedStore(false);
    fill(*store, "faces", false, {makeFaceprint(4, 1)}, {"ann"});
    // Dropped by another connection.
    RawDb(file_).exec("DROP TABLE faces; DROP TABLE faces_metadata");  // gone under the store's feet
    std::string uuid;
    // The insert has no table to go to.
    EXPECT_FALSE(store->enrollIdentity(makeFaceprint(4, 1), "ann", uuid));
    // Removals fail on the missing table.
    EXPECT_FALSE(store->removeByUUID(uuid));
    EXPECT_FALSE(store->removeByIdentity("ann"));
    // None of the failed calls left a statement.
    expectNoOpenStatement(*store);
    // Filling again recreates and loads the collection.
    fill(*store, "faces", false, {makeFaceprint(4, 1)}, {"ann"});
    // Only the new row is stored.
    EXPECT_EQ(RawDb(file_).rows("SELECT identity FROM faces"), (std::vector<std::string>{"ann"}));
}

// Other programs change the file between the store's calls: what exists is
// always read from the file, never from a stale copy of its schema.
TEST_F(SqliteStoreTest, OtherConnectionsChangesAreSeenAtOnce) {
    // The store is connected and "faces" is loaded.
    auto store = connectedStore(false);
    fill(*store, "faces", false, {}, {});
    // The raw connection stays open for the rest of the test.
    RawDb raw(file_);
    // Both statements go in one exec call.
    raw.exec(std::string("CREATE TABLE theirs") + kCollectionColumns + "; CREATE TABLE theirs_metadata" +
             kMetadataColumns);
    std::vector<DbManager::Record> records;
    Metadata metadata;
    // Tables made by the other connection can be loaded at once.
    EXPECT_TRUE(zmtest::loadRecords(*store, records, metadata, "theirs"));
    // Dropped by the other connection.
    raw.exec("DROP TABLE faces; DROP TABLE faces_metadata");
    Metadata scratch;
    // A nonzero size, so the check can tell a new collection from an existing one.
    scratch.template_size = 7;
    // The tables are made anew.
    ASSERT_TRUE(store->createCollection(scratch, "faces"));
    // Reset to 0, as only a new collection resets it.
    EXPECT_EQ(scratch.template_size, 0u);  // made anew, not found stale
    // Two objects: the table and its metadata table.
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'faces%'"), (std::vector<std::string>{"2"}));
    raw.exec("DROP TABLE theirs; DROP TABLE theirs_metadata");
    // The dropped collection is found missing and the deletion refused.
    EXPECT_FALSE(store->deleteCollection("theirs"));
    // Warned about as any missing collection.
    EXPECT_EQ(messages(spdlog::level::warn).back(), "Cannot delete collection. Collection \"theirs\" does not exist!");
    expectNoOpenStatement(*store);
}

// The matcher chooses this store for SQLITE: what one matcher enrols, a
// second one (as in a new process) finds in the file, loads and identifies.
TEST_F(SqliteStoreTest, MatcherOnSqliteKeepsCollectionsAcrossInstances) {
    // The matcher chooses its store from the dbms option.
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::SQLITE;
    // Two different vectors of 125 elements.
    const auto f = makeFaceprint(125, 8);
    const auto other = makeFaceprint(125, 9);
    // Filled by the first matcher, checked against the second.
    std::vector<std::string> uuids(2);
    {
        // The block ends this matcher, so the second one starts from the file alone.
        CppMatcher matcher(options, logger_);
        ASSERT_EQ(matcher.createDatabaseConnection(file_.string()), ErrorCode::NO_ERROR);
        // Created and loaded before the enrolments.
        ASSERT_EQ(matcher.createCollection("people"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.loadCollection("people"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.enrollIdentity(f, "ann", uuids[0]), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.enrollIdentity(other, "bob", uuids[1]), ErrorCode::NO_ERROR);
    }
    // A matcher with nothing in memory.
    CppMatcher matcher(options, logger_);
    ASSERT_EQ(matcher.createDatabaseConnection(file_.string()), ErrorCode::NO_ERROR);
    std::vector<std::string> names;
    // Only the collection that was made.
    ASSERT_EQ(matcher.getCollectionNames(names), ErrorCode::NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"people"}));
    // The load is needed for identification.
    ASSERT_EQ(matcher.loadCollection("people"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher.getCollectionIdentities("people", identities), ErrorCode::NO_ERROR);
    // Both identities are listed with their UUIDs.
    EXPECT_EQ(identities, (std::unordered_multimap<std::string, std::string>{{"ann", uuids[0]}, {"bob", uuids[1]}}));
    CollectionMetadata described{};
    ASSERT_EQ(matcher.getCollectionMetadata("people", described), ErrorCode::NO_ERROR);
    EXPECT_EQ(described.num_faceprints, 2u);
    // 125 for 125 elements.
    EXPECT_EQ(described.feature_vector_size_bytes, 125u);
    // The reloaded records are searched: each faceprint finds its own identity.
    Candidate best{};
    // Set by the identification.
    bool found = false;
    // The same unit vector as the one enrolled, so it matches at 0.5.
    ASSERT_EQ(matcher.identifyTopCandidate(f, best, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
    EXPECT_EQ(best.identity, "ann");
    EXPECT_EQ(best.UUID, uuids[0]);
    // The second identity is found too.
    ASSERT_EQ(matcher.identifyTopCandidate(other, best, found, 0.5f), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
    EXPECT_EQ(best.identity, "bob");
    // The recorded metadata came back with the load: a faceprint of another
    // length is refused.
    std::string uuid;
    // errorOf returns "no exception" when nothing is thrown, so a different result means the
    // enrolment threw.
    EXPECT_NE(zmtest::errorOf([&] { matcher.enrollIdentity(makeFaceprint(64, 1), "cy", uuid); }), "no exception");
    // Set by the removal.
    unsigned int removed = 0;
    ASSERT_EQ(matcher.removeByIdentity("ann", removed), ErrorCode::NO_ERROR);
    // Removed one row.
    EXPECT_EQ(removed, 1u);
    // The file holds only bob.
    EXPECT_EQ(RawDb(file_).rows("SELECT identity FROM people"), (std::vector<std::string>{"bob"}));
}

// A collection that lost one of its two tables (another program, an older
// version) can be repaired by creating it and removed by deleting it.
TEST_F(SqliteStoreTest, CollectionWithOneOfItsTablesCanBeRepairedAndDeleted) {
    // For each case one of the two tables is dropped.
    const struct {
        const char* name;
        const char* kept;
    } cases[] = {
        {"only the collection table", "faces"},
        {"only the metadata table", "faces_metadata"},
    };
    // Every case is combined with both actions.
    for (const auto& c : cases) {
        for (const char* action : {"create", "delete"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + action);
            // A new file for each combination.
            std::filesystem::remove(file_);
            {
                RawDb raw(file_);
                raw.exec(std::string("CREATE TABLE faces") + kCollectionColumns);
                raw.exec(std::string("CREATE TABLE faces_metadata") + kMetadataColumns);
                // The table named in kept stays and the other one is dropped.
                raw.exec(std::string("DROP TABLE ") + (std::string(c.kept) == "faces" ? "faces_metadata" : "faces"));
            }
            // A store connected to the file with one table.
            auto store = connectedStore(false);
            Metadata scratch;
            std::vector<DbManager::Record> records;
            if (std::string(action) == "create") {
                // The missing table is created and the existing one is kept.
                EXPECT_TRUE(store->createCollection(scratch, "faces"));
                EXPECT_EQ(RawDb(file_).rows("SELECT name FROM sqlite_master ORDER BY name"),
                          (std::vector<std::string>{"faces", "faces_metadata"}));
                // The repaired collection loads.
                EXPECT_TRUE(zmtest::loadRecords(*store, records, scratch, "faces"));
                std::string uuid;
                // Metadata and an enrolment go into the repaired collection.
                EXPECT_TRUE(store->writeCollectionMetadata(metadataOf(makeFaceprint(4, 1), false)));
                EXPECT_TRUE(store->enrollIdentity(makeFaceprint(4, 1), "ann", uuid));
            } else {
                // The remaining table is dropped.
                EXPECT_TRUE(store->deleteCollection("faces"));
                // Nothing is left.
                EXPECT_TRUE(RawDb(file_).rows("SELECT name FROM sqlite_master").empty());
                // The second deletion finds nothing to delete.
                EXPECT_FALSE(store->deleteCollection("faces"));
            }
            expectNoOpenStatement(*store);
        }
    }
}

// A matcher on this store: deleting the loaded collection under any spelling
// SQLite takes for its name unloads it from memory too.
TEST_F(SqliteStoreTest, DeletingTheLoadedCollectionUnderAnotherCaseUnloadsIt) {
    // Uses the SQLite store.
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::SQLITE;
    // Each spelling deletes the collection made as "faces".
    for (const char* spelling : {"faces", "FACES", "Faces"}) {
        SCOPED_TRACE(spelling);
        // A new file for each spelling.
        std::filesystem::remove(file_);
        CppMatcher matcher(options, logger_);
        ASSERT_EQ(matcher.createDatabaseConnection(file_.string()), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.createCollection("faces"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.loadCollection("faces"), ErrorCode::NO_ERROR);
        std::string uuid;
        ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(8, 1), "ann", uuid), ErrorCode::NO_ERROR);
        // The deletion matches the name in any case.
        ASSERT_EQ(matcher.deleteCollection(spelling), ErrorCode::NO_ERROR);
        std::unordered_multimap<std::string, std::string> identities;
        // The matcher no longer holds the collection.
        EXPECT_EQ(matcher.getCollectionIdentities("faces", identities), ErrorCode::NO_COLLECTION_FOUND);
        EXPECT_TRUE(identities.empty());
        Candidate best{};
        bool found = false;
        // Identification needs a loaded collection and throws without one.
        EXPECT_EQ(zmtest::errorOf([&] { matcher.identifyTopCandidate(makeFaceprint(8, 1), best, found, 0.5f); }),
                  "Error: createLoadCollection must be called before running identification function");
    }
}

// After a load that failed, enrolments are refused: they must not reach the
// collection loaded before.
TEST_F(SqliteStoreTest, EnrolmentAfterAFailedLoadIsRefused) {
    // Uses the SQLite store.
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::SQLITE;
    const struct {
        const char* name;
        // Each makes one load fail in its own way.
        std::function<void(CppMatcher&)> failLoad;
    } cases[] = {
        {"missing collection",
         [](CppMatcher& m) { EXPECT_EQ(m.loadCollection("typo"), ErrorCode::NO_COLLECTION_FOUND); }},
        {"another encryption setting",
         [this](CppMatcher& m) {
             // Created through the matcher and then marked as encrypted raw.
             ASSERT_EQ(m.createCollection("sealed"), ErrorCode::NO_ERROR);
             // A metadata row with encryption 1 in a plain store.
             RawDb(file_).exec("INSERT INTO sealed_metadata VALUES (1, 8, 'zmv5', 'none', 1)");
             // The plain store refuses it.
             EXPECT_THROW(m.loadCollection("sealed"), std::runtime_error);
         }},
        {"unknown model options",
         [this](CppMatcher& m) {
             // Created and then given unknown options text.
             ASSERT_EQ(m.createCollection("odd"), ErrorCode::NO_ERROR);
             // "fast" is no options text the store knows.
             RawDb(file_).exec("INSERT INTO odd_metadata VALUES (1, 8, 'zmv5', 'fast', 0)");
             // The unknown text makes the load throw.
             EXPECT_THROW(m.loadCollection("odd"), std::runtime_error);
         }},
    };
    // Each case runs on a new file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file_);
        CppMatcher matcher(options, logger_);
        ASSERT_EQ(matcher.createDatabaseConnection(file_.string()), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.createCollection("faces"), ErrorCode::NO_ERROR);
        // "faces" is loaded before the failure.
        ASSERT_EQ(matcher.loadCollection("faces"), ErrorCode::NO_ERROR);
        // A failed load of another collection.
        c.failLoad(matcher);
        std::string uuid = "stale";
        // The enrolment is refused, since no collection is loaded.
        EXPECT_EQ(zmtest::errorOf([&] { matcher.enrollIdentity(makeFaceprint(8, 1), "ann", uuid); }),
                  "Error: createLoadCollection must be called before enrolling identity into collection");
        // "faces" stays empty.
        EXPECT_TRUE(RawDb(file_).rows("SELECT uuid FROM faces").empty());
    }
}

// ---------------------------------------------------------------- names

TEST_F(SqliteStoreTest, HostileNamesAreJustNames) {
    // Quotes, spaces, a keyword and SQL fragments used as collection names.
    const std::vector<std::string> hostile = {"select", "a b", "x'y", "t(a int); DROP TABLE victim", "q\"q",
                                              "faces_metadata\"; DROP TABLE victim; --"};
    {
        RawDb raw(file_);
        // A table that must survive every name.
        raw.exec("CREATE TABLE victim (v TEXT)");
        raw.exec("INSERT INTO victim VALUES ('still here')");
    }
    // The schema before any collection exists.
    const auto before = RawDb(file_).schemaExcept({});
    auto store = connectedStore(false);
    const auto f = makeFaceprint(8, 4);
    // Each name is created, used and deleted in turn.
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        // The second identity holds a quote and SQL text.
        const auto uuids = fill(*store, name, false, {f, f}, {"ann", "x'); DROP TABLE victim; --"});
        std::vector<std::string> names;
        // Only this name is listed, since the collection made for the previous name was deleted.
        ASSERT_TRUE(store->getCollectionNames(names));
        EXPECT_EQ(names, (std::vector<std::string>{name}));
        std::vector<DbManager::Record> records;
        Metadata metadata;
        // Both rows are loaded.
        ASSERT_TRUE(zmtest::loadRecords(*store, records, metadata, name));
        ASSERT_EQ(records.size(), 2u);
        // The identity comes back as it was entered.
        EXPECT_EQ(records[1].identity, "x'); DROP TABLE victim; --");
        CollectionMetadata described{};
        // Two faceprints are described.
        ASSERT_TRUE(store->getCollectionMetadata(name, described));
        EXPECT_EQ(described.num_faceprints, 2u);
        std::unordered_multimap<std::string, std::string> identities;
        // Both identities are listed.
        ASSERT_TRUE(store->getCollectionIdentities(name, identities));
        EXPECT_EQ(identities.size(), 2u);
        // The identity text is treated as a value.
        EXPECT_TRUE(store->removeByIdentity("x'); DROP TABLE victim; --"));
        // The first faceprint is removed.
        EXPECT_TRUE(store->removeByUUID(uuids[0]));
        {
            // A raw view of the file.
            RawDb raw(file_);
            // No rows remain.
            EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM " + SqliteDbManager::quoteIdentifier(name)),
                      (std::vector<std::string>{"0"}));
            // Apart from this collection's two tables the schema is unchanged.
            EXPECT_EQ(raw.schemaExcept({name, name + "_metadata"}), before);
            // The victim row is still there.
            EXPECT_EQ(raw.rows("SELECT v FROM victim"), (std::vector<std::string>{"still here"}));
        }
        // The deletion succeeds.
        ASSERT_TRUE(store->deleteCollection(name));
        // The schema is back to its first state.
        EXPECT_EQ(RawDb(file_).schemaExcept({}), before);
        // No statement is left.
        expectNoOpenStatement(*store);
    }
}

// An empty name and a name holding a NUL.
TEST_F(SqliteStoreTest, EmptyOrNulNamesAreRefused) {
    // Connected.
    auto store = connectedStore(false);
    // The NUL name has length 3.
    for (const std::string& name : {std::string(), std::string("a\0b", 3)}) {
        // The length, 0 or 3, identifies the case.
        SCOPED_TRACE(name.size());
        Metadata scratch;
        std::vector<DbManager::Record> records;
        CollectionMetadata described{};
        std::unordered_multimap<std::string, std::string> identities;
        // Every call refuses both names.
        EXPECT_FALSE(store->createCollection(scratch, name));
        EXPECT_FALSE(zmtest::loadRecords(*store, records, scratch, name));
        EXPECT_FALSE(store->deleteCollection(name));
        EXPECT_FALSE(store->getCollectionMetadata(name, described));
        EXPECT_FALSE(store->getCollectionIdentities(name, identities));
        // No collection is current.
        EXPECT_FALSE(store->isCollectionInitialized());
    }
    // Nothing was made in the file.
    EXPECT_TRUE(RawDb(file_).rows("SELECT name FROM sqlite_master").empty());
    // The first warning comes from the refused creation.
    EXPECT_EQ(messages(spdlog::level::warn).front(),
              "Cannot create collection. Collection name must not be empty or hold a NUL character");
}

// ---------------------------------------------------------------- other processes

// A matcher on the file with its own connection, as another process has one.
std::unique_ptr<CppMatcher> matcherOn(const std::filesystem::path& file, std::shared_ptr<spdlog::logger> logger) {
    // Uses the SQLite store.
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::SQLITE;
    // Each matcher opens its own connection.
    auto matcher = std::make_unique<CppMatcher>(options, std::move(logger));
    // EXPECT, so the matcher is returned even when the connection fails.
    EXPECT_EQ(matcher->createDatabaseConnection(file.string()), ErrorCode::NO_ERROR);
    // The caller owns it.
    return matcher;
}

// Processes making or deleting one collection at the same moment: every
// creation succeeds ("an existing collection is left as it is"), and of the
// deletions one succeeds and the others find nothing to delete; none throws.
TEST_F(SqliteStoreTest, ProcessesCreatingOrDeletingOneCollectionAtOnce) {
    // Four matchers, each with a connection of its own.
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<CppMatcher>> matchers;
    // All are connected to the same file.
    for (int p = 0; p < kProcesses; ++p) matchers.push_back(matcherOn(file_, logger_));
    // All threads start their call together, at the latch.
    const auto together = [&](const std::function<ErrorCode(CppMatcher&)>& call) {
        // Each slot starts as FAILED, so a thread that throws leaves FAILED and the comparison of
        // codes fails.
        std::vector<ErrorCode> codes(kProcesses, ErrorCode::FAILED);
        // A countdown that every thread waits on.
        std::atomic<int> waiting{kProcesses};
        // One thread for each matcher.
        std::vector<std::thread> threads;
        // Each thread gets its own index.
        for (int p = 0; p < kProcesses; ++p)
            threads.emplace_back([&, p] {
                // Each thread counts itself down and spins until all have arrived, so the calls
                // start together.
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                // An exception is reported as a failure instead of ending the test run.
                try {
                    // Each thread writes only its own slot.
                    codes[p] = call(*matchers[p]);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "threw: " << e.what();
                }
            });
        // All threads are joined before the codes are read.
        for (auto& t : threads) t.join();
        // The codes in matcher order.
        return codes;
    };
    // Eight rounds, each with a new name.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "race" + std::to_string(round);
        // Creation followed by a load.
        const auto created = together([&](CppMatcher& m) {
            const ErrorCode code = m.createCollection(name);
            return code == ErrorCode::NO_ERROR ? m.loadCollection(name) : code;
        });
        // Every process succeeds.
        EXPECT_EQ(created, std::vector<ErrorCode>(kProcesses, ErrorCode::NO_ERROR));
        std::string uuid;
        // A faceprint, so the collection has content when it is deleted.
        EXPECT_EQ(matchers[1]->enrollIdentity(makeFaceprint(8, round), "ann", uuid), ErrorCode::NO_ERROR);
        // Every process deletes at once.
        const auto deleted = together([&](CppMatcher& m) { return m.deleteCollection(name); });
        // One deletion succeeds.
        EXPECT_EQ(std::count(deleted.begin(), deleted.end(), ErrorCode::NO_ERROR), 1);
        // The other three get COLLECTION_DELETION_ERROR.
        EXPECT_EQ(std::count(deleted.begin(), deleted.end(), ErrorCode::COLLECTION_DELETION_ERROR), kProcesses - 1);
    }
    // Nothing is left.
    EXPECT_TRUE(RawDb(file_).rows("SELECT name FROM sqlite_master").empty());
}

// Another process deletes the collection this one has loaded and makes it
// again. An enrolment here still leaves a metadata row that describes its
// faceprint (the row was skipped: the cached metadata said it was there),
// and a removal reports what it deleted in the file, not what memory held.
// When the other process has recorded other metadata since, nothing is
// written.
TEST_F(SqliteStoreTest, CollectionDeletedAndMadeAgainByAnotherProcess) {
    // Two matchers on one file.
    auto mine = matcherOn(file_, logger_);
    auto theirs = matcherOn(file_, logger_);
    // Mine creates and loads "c".
    ASSERT_EQ(mine->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(mine->loadCollection("c"), ErrorCode::NO_ERROR);
    std::string old;
    // The first faceprint, under UUID old.
    ASSERT_EQ(mine->enrollIdentity(makeFaceprint(8, 1), "ann", old), ErrorCode::NO_ERROR);

    // Theirs deletes "c" and makes it again.
    ASSERT_EQ(theirs->deleteCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs->createCollection("c"), ErrorCode::NO_ERROR);
    std::string uuid;
    // Mine enrols into the new table.
    ASSERT_EQ(mine->enrollIdentity(makeFaceprint(8, 2), "bob", uuid), ErrorCode::NO_ERROR);
    // The metadata row describes the new faceprint.
    EXPECT_EQ(RawDb(file_).rows("SELECT template_size, model_name, model_options, encryption FROM c_metadata"),
              std::vector<std::string>{"8|zmv5|none|0"});
    CollectionMetadata described{};
    // Theirs reads the file.
    ASSERT_EQ(theirs->getCollectionMetadata("c", described), ErrorCode::NO_ERROR);
    // Only bob's faceprint is there.
    EXPECT_EQ(described.num_faceprints, 1u);
    // The old row is gone from the file.
    EXPECT_EQ(mine->removeByUUID(old), ErrorCode::NO_RECORD_FOUND) << "nothing of it is in the file";
    // The file holds bob.
    EXPECT_EQ(RawDb(file_).rows("SELECT identity FROM c"), std::vector<std::string>{"bob"});

    // Made again, and a faceprint of another length recorded there first.
    ASSERT_EQ(theirs->deleteCollection("c"), ErrorCode::NO_ERROR);
    // Theirs makes "c" anew.
    ASSERT_EQ(theirs->createCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(theirs->loadCollection("c"), ErrorCode::NO_ERROR);
    // A 16-element faceprint, with its metadata recorded.
    ASSERT_EQ(theirs->enrollIdentity(makeFaceprint(16, 3), "cy", uuid), ErrorCode::NO_ERROR);
    // Only the warnings from here on are compared.
    const size_t before = sink_->lines().size();
    // Mine's 8-element faceprint does not match the metadata in the file.
    EXPECT_EQ(mine->enrollIdentity(makeFaceprint(8, 4), "dee", uuid), ErrorCode::ENROLLMENT_ERROR);
    // The UUID is cleared on this failure.
    EXPECT_EQ(uuid, "");
    const auto warned = messages(spdlog::level::warn, before);
    // Exactly one warning.
    ASSERT_EQ(warned.size(), 1u);
    // rfind(prefix, 0) == 0 checks that the warning starts with the prefix.
    EXPECT_EQ(warned[0].rfind("Cannot enrol into collection \"c\": its metadata in the database (size 16, model "
                              "zmv5, options none, encryption off) does not describe the faceprint (size 8,",
                              0),
              0u)
        << warned[0];
    // Only cy's faceprint is stored.
    EXPECT_EQ(RawDb(file_).rows("SELECT identity FROM c"), std::vector<std::string>{"cy"});
    // The size 16 is kept.
    EXPECT_EQ(RawDb(file_).rows("SELECT template_size FROM c_metadata"), std::vector<std::string>{"16"});
}

// A collection whose metadata table has the older layout (no encryption
// column) takes its first faceprint: the row is written in that layout. A
// metadata write that fails says why.
TEST_F(SqliteStoreTest, OlderMetadataLayoutTakesAFaceprintAndFailedWritesSayWhy) {
    {
        // A collection in the older layout, made raw.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE old") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE old_metadata") + kOldMetadataColumns);
    }
    // A matcher on the file.
    auto matcher = matcherOn(file_, logger_);
    // The old layout loads.
    ASSERT_EQ(matcher->loadCollection("old"), ErrorCode::NO_ERROR);
    std::string uuid;
    // The first faceprint is enrolled.
    ASSERT_EQ(matcher->enrollIdentity(makeFaceprint(8, 1), "ann", uuid), ErrorCode::NO_ERROR);
    // The row is written in four columns: id, size, model, options.
    EXPECT_EQ(RawDb(file_).rows("SELECT * FROM old_metadata"), std::vector<std::string>{"1|8|zmv5|none"});
    // The collection loads again.
    ASSERT_EQ(matcher->loadCollection("old"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher->getCollectionIdentities("old", identities), ErrorCode::NO_ERROR);
    // One identity.
    EXPECT_EQ(identities.size(), 1u);

    // Another program refuses every metadata row.
    {
        // A collection with a trigger, made raw.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE locked") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE locked_metadata") + kMetadataColumns);
        // The trigger refuses every insert into the metadata table.
        raw.exec("CREATE TRIGGER no_rows BEFORE INSERT ON locked_metadata BEGIN "
                 "SELECT RAISE(ABORT, 'metadata rows are kept elsewhere'); END");
    }
    // The load succeeds.
    ASSERT_EQ(matcher->loadCollection("locked"), ErrorCode::NO_ERROR);
    const size_t before = sink_->lines().size();
    // The enrolment fails.
    EXPECT_EQ(matcher->enrollIdentity(makeFaceprint(8, 1), "ann", uuid), ErrorCode::ENROLLMENT_ERROR);
    // The warning carries the trigger's message.
    EXPECT_EQ(messages(spdlog::level::warn, before),
              std::vector<std::string>{"Cannot record the metadata of collection \"locked\" (inserting it): metadata "
                                       "rows are kept elsewhere"});
    // The collection table stays empty.
    EXPECT_TRUE(RawDb(file_).rows("SELECT * FROM locked").empty());
}

TEST_F(SqliteStoreTest, AnotherCollectionsMetadataTableIsNoCollection) {
    // Connected.
    auto store = connectedStore(false);
    const Faceprint f = makeFaceprint(8, 1);
    // "x" holds one faceprint.
    fill(*store, "x", false, {f}, {"alice"});
    // A collection whose own name ends in "_metadata", stored by an older
    // release (a new one cannot take such a name), keeps working.
    {
        // A collection named "y_metadata", made raw.
        RawDb raw(file_);
        raw.exec(std::string("CREATE TABLE y_metadata") + kCollectionColumns);
        raw.exec(std::string("CREATE TABLE y_metadata_metadata") + kMetadataColumns);
    }
    // It can be filled like any collection.
    fill(*store, "y_metadata", false, {f}, {"bob"});
    // The schema before the refused calls.
    const auto schemaBefore = RawDb(file_).rows("SELECT name FROM sqlite_master ORDER BY name");
    Metadata scratch;
    std::vector<DbManager::Record> records;
    CollectionMetadata described{};
    std::unordered_multimap<std::string, std::string> identities;
    // Every call on "x_metadata" is refused, because it names x's metadata table.
    EXPECT_FALSE(store->createCollection(scratch, "x_metadata"));
    EXPECT_FALSE(zmtest::loadRecords(*store, records, scratch, "x_metadata"));
    EXPECT_FALSE(store->deleteCollection("x_metadata"));
    EXPECT_FALSE(store->getCollectionMetadata("x_metadata", described));
    EXPECT_FALSE(store->getCollectionIdentities("x_metadata", identities));
    // The refusal is logged at error level.
    EXPECT_EQ(messages(spdlog::level::err).back(),
              "Collection name \"x_metadata\" names the metadata table of collection \"x\"");
    // Unchanged.
    EXPECT_EQ(RawDb(file_).rows("SELECT name FROM sqlite_master ORDER BY name"), schemaBefore);
    records.clear();
    // "x" still loads.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, scratch, "x"));
    EXPECT_EQ(records.size(), 1u);
    // With its size from the metadata.
    EXPECT_EQ(scratch.template_size, f.feature_vector.size());
    records.clear();
    // "y_metadata" loads as a collection.
    ASSERT_TRUE(zmtest::loadRecords(*store, records, scratch, "y_metadata"));
    EXPECT_EQ(records.size(), 1u);
    // It can be deleted.
    EXPECT_TRUE(store->deleteCollection("y_metadata"));
}

// quoteIdentifier wraps the name in double quotes and doubles each inner double quote.
TEST(SqliteQuoteIdentifier, DoublesInnerQuotes) {
    // A plain name, an inner quote, a lone quote and a single quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"faces", "\"faces\""}, {"q\"q", "\"q\"\"q\""}, {"\"", "\"\"\"\""}, {"x'y", "\"x'y\""}};
    // Each pair is checked.
    for (const auto& [name, quoted] : cases) {
        SCOPED_TRACE(name);
        // A single quote stays as it is.
        EXPECT_EQ(SqliteDbManager::quoteIdentifier(name), quoted);
    }
}

}  // namespace
}  // namespace Zomerlin

// The suite is registered under its own namespace, so it is joined from there.
namespace zmtest {
namespace {

// The file as another program reaches it, through a connection of its own.
RawDatabase rawSqlite() {
    using Zomerlin::RawDb;
    // Every callable opens a new RawDb for its call.
    RawDatabase raw;
    // Runs the SQL on the file.
    raw.exec = [](const std::string& file, const std::string& sql) { RawDb(file).exec(sql); };
    // Gives the first column of the first row, or an empty string when there are no rows.
    raw.query = [](const std::string& file, const std::string& sql) {
        const auto rows = RawDb(file).rows(sql);
        return rows.empty() ? std::string() : rows[0].substr(0, rows[0].find('|'));
    };
    // All rows go in one transaction.
    raw.insertRows = [](const std::string& file, const std::string& table, const std::vector<RawDatabase::Row>& rows) {
        // One connection for the whole batch.
        RawDb db(file);
        db.exec("BEGIN");
        for (const auto& row : rows) db.insertRow(table, row.uuid, row.identity, row.templateBytes);
        db.exec("COMMIT");
    };
    // Two CREATE statements with quoted names, run through exec.
    raw.createCollectionSql = [](const std::string& name) {
        using Zomerlin::SqliteDbManager;
        return "CREATE TABLE " + SqliteDbManager::quoteIdentifier(name) + Zomerlin::kCollectionColumns +
               "; CREATE TABLE " + SqliteDbManager::quoteIdentifier(name + "_metadata") + Zomerlin::kMetadataColumns;
    };
    // Handed to the contract suite.
    return raw;
}

// The SQLite case for the shared contract.
StoreCase sqliteStore() {
    return StoreCase{
        "SqliteDbManager",
        [](std::shared_ptr<spdlog::logger> logger, const Zomerlin::ConfigurationOptions& options) {
            // Returned as the base type.
            return std::unique_ptr<Zomerlin::DbManager>(std::make_unique<Zomerlin::SqliteDbManager>(std::move(logger), options));
        },
        [] {
            // Static, so the directory lasts for the whole run; the counter gives each call a new
            // file name: contract0.db, contract1.db and so on.
            static TempDir dir;
            static int next = 0;
            return (dir / ("contract" + std::to_string(next++) + ".db")).string();
        },
        true, true, rawSqlite()};
}

// The shared store contract, each test on a new file of its own.
INSTANTIATE_TEST_SUITE_P(Sqlite, DbManagerContract, ::testing::Values(sqliteStore()),
                         [](const auto& info) { return info.param.name; });
// The second contract suite, over the same case.
INSTANTIATE_TEST_SUITE_P(Sqlite, DatabaseStoreContract, ::testing::Values(sqliteStore()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zmtest
