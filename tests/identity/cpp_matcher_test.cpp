// The matcher's collection operations against a scripted store: codes, texts,
// memory, metadata recording, the retry wrapper and remote changes.
#include "cpp_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "error_text.h"
#include "fake_store.h"
#include "identity_test_support.h"

namespace zmtest {
namespace {

using Zomerlin::CollectionMetadata;
using Zomerlin::ConfigurationOptions;
using Zomerlin::CppMatcher;
using Zomerlin::DatabaseManagementSystem;
using Zomerlin::DbRecord;
using Zomerlin::ErrorCode;
using Zomerlin::Faceprint;
using Identities = std::unordered_multimap<std::string, std::string>;
using Level = spdlog::level::level_enum;
using Strings = std::vector<std::string>;

// These texts must match exactly, both the thrown error and the one error-log line; each names the
// call that was skipped before creating, loading or deleting a collection.
const char kNoDatabaseCreate[] =
    "Database has not been initialized. Be sure to call createDatabaseConnection before creating a collection.";
const char kNoDatabaseLoad[] =
    "Database has not been initialized. Be sure to call createDatabaseConnection before calling loadCollection.";
const char kNoDatabaseDelete[] =
    "Database has not been initialized. Be sure to call createDatabaseConnection before calling deleteCollection.";
// These two are expected when the database is up but no collection is loaded; removal by UUID and
// removal by identity share one text.
const char kNotLoadedEnrol[] = "Error: createLoadCollection must be called before enrolling identity into collection";
const char kNotLoadedRemove[] =
    "Error: createLoadCollection must be called before removing faceprint from collection";

// Builds a UUID in the canonical 36-character form whose last group is n, zero-padded to 12
// digits: uuid(3) gives "11111111-0000-0000-0000-000000000003". Distinct n up to twelve digits
// give distinct UUIDs.
std::string uuid(int n) {
    // 36 characters plus the terminating NUL; snprintf never writes past the buffer.
    char text[37];
    std::snprintf(text, sizeof text, "11111111-0000-0000-0000-%012d", n);
    return text;
}

// A matcher on a scripted store whose collection "c" holds identities x, y, x
// with 8-element "zmv5" faceprints and recorded metadata.
struct Bench {
    // Seeds three records with UUIDs uuid(0), uuid(1), uuid(2). The stored metadata is written to
    // fit those 8-element "zmv5" faceprints, and its encryption flag copies the configured one, so
    // the recorded metadata and the matcher's options agree.
    explicit Bench(ConfigurationOptions configured = postgres()) : script(std::make_shared<FakeScript>()) {
        // Only index 1 gets "y", so "x" holds two records (uuid(0) and uuid(2)) and "y" holds one.
        for (int i = 0; i < 3; ++i)
            script->collection.emplace_back(makeFaceprint(8, i).feature_vector, i == 1 ? "y" : "x", uuid(i));
        script->stored.template_size = 8;
        script->stored.model_name = "zmv5";
        script->stored.encryption = configured.encrypt_database.enable_encryption;
        // The store and the test share one script, so setting answers, failures or losses on
        // script after construction steers every later store call. The matcher takes sole
        // ownership of the store.
        matcher = std::make_unique<CppMatcher>(configured, log.logger,
                                               std::make_unique<FakeStore>(script, log.logger, configured));
        // A zero pause keeps the reconnect tests from sleeping; the test that measures pauses sets
        // its own delay.
        matcher->setReconnectDelay(std::chrono::milliseconds(0));
    }
    // The default options for a Bench: PostgreSQL as the database system and otherwise
    // default-constructed settings.
    static ConfigurationOptions postgres() {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::POSTGRESQL;
        return options;
    }
    // Loads "c" and forgets the calls made so far.
    Bench& loaded() {
        // Each test starts from a successful load of "c". Clearing the log afterwards means later
        // checks of script->log() and count() see only the calls the test itself causes.
        EXPECT_EQ(matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        script->clearLog();
        return *this;
    }
    // The loaded collection's memory as "identity:UUID" in memory order
    // (identities of the current name come from memory).
    Strings memory() {
        Strings out;
        Identities identities;
        // Asks for the identities under whichever name currentName finds, so the answer comes from
        // memory and not from the store. Sorting the result keeps comparisons with literal lists
        // independent of the multimap's iteration order.
        EXPECT_EQ(matcher->getCollectionIdentities(currentName(), identities), ErrorCode::NO_ERROR);
        return sorted(identities);
    }
    // Probes "c", then "d", then "" (the name when nothing is loaded). A name counts as current
    // only when the call succeeds without touching the store. Returns "?" when no probe qualifies,
    // which makes any comparison fail.
    std::string currentName() {
        // The current name is the one whose identities need no store call.
        for (const char* name : {"c", "d", ""}) {
            script->clearLog();
            Identities ignored;
            // The store's answer is turned off for the probe, so a name the matcher sends to the
            // store is also refused. The saved answer is put back afterwards so the probe leaves
            // the script as the test set it.
            const bool answer = script->answers["getCollectionIdentities"];
            script->answers["getCollectionIdentities"] = false;
            const ErrorCode code = matcher->getCollectionIdentities(name, ignored);
            script->answers["getCollectionIdentities"] = answer;
            // The count is read before the log is cleared; clearing it afterwards keeps the
            // probe's own calls out of the test's later log checks.
            const bool askedStore = script->count("getCollectionIdentities") > 0;
            script->clearLog();
            if (code == ErrorCode::NO_ERROR && !askedStore) return name;
        }
        return "?";
    }
    // Flattens the multimap into "identity:UUID" strings in lexicographic order. For example,
    // {x→uuid(2), x→uuid(0)} gives {"x:…000000000000", "x:…000000000002"}.
    static Strings sorted(const Identities& identities) {
        Strings out;
        for (const auto& [identity, id] : identities) out.push_back(identity + ":" + id);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declaration order matters. The logger and the script are built before the matcher that is
    // given them, and destruction runs in reverse, so the matcher and its store go while both are
    // still alive.
    CapturedLogger log;
    std::shared_ptr<FakeScript> script;
    std::unique_ptr<CppMatcher> matcher;
};

// Each store operation is run once with the store answering false and once with it answering true.
// The test checks the code each answer maps to, that there is exactly one store call (no retry on
// a plain refusal), and that nothing is logged as an error.
TEST(CppMatcher, StoreAnswersBecomeCodes) {
    // operation is both the key in the script's answers map and the name counted in the call log.
    const struct {
        const char* operation;
        std::function<ErrorCode(CppMatcher&)> call;
        ErrorCode onFalse;
        ErrorCode onTrue;
    } cases[] = {
        {"createConnection", [](CppMatcher& m) { return m.createDatabaseConnection("host=db"); },
         ErrorCode::DATABASE_CONNECTION_ERROR, ErrorCode::NO_ERROR},
        {"createCollection", [](CppMatcher& m) { return m.createCollection("d"); },
         ErrorCode::COLLECTION_CREATION_ERROR, ErrorCode::NO_ERROR},
        {"loadCollection", [](CppMatcher& m) { return m.loadCollection("c"); }, ErrorCode::NO_COLLECTION_FOUND,
         ErrorCode::NO_ERROR},
        {"deleteCollection", [](CppMatcher& m) { return m.deleteCollection("d"); },
         ErrorCode::COLLECTION_DELETION_ERROR, ErrorCode::NO_ERROR},
        {"enrollIdentity",
         [](CppMatcher& m) {
             // A new identity whose 8-element default faceprint fits the stored metadata, so only
             // the store's answer decides the code.
             std::string id;
             return m.enrollIdentity(makeFaceprint(8, 5), "z", id);
         },
         ErrorCode::ENROLLMENT_ERROR, ErrorCode::NO_ERROR},
        {"removeByUUID", [](CppMatcher& m) { return m.removeByUUID(uuid(0)); }, ErrorCode::FAILED,
         ErrorCode::NO_ERROR},
        {"removeByIdentity",
         [](CppMatcher& m) {
             // The starting value 99 shows the count is always overwritten: 2 on success (x's
             // records uuid(0) and uuid(2)), 0 on refusal.
             unsigned int n = 99;
             const ErrorCode code = m.removeByIdentity("x", n);
             EXPECT_EQ(n, code == ErrorCode::NO_ERROR ? 2u : 0u);
             return code;
         },
         ErrorCode::FAILED, ErrorCode::NO_ERROR},
        {"getCollectionNames",
         [](CppMatcher& m) {
             Strings names;
             const ErrorCode code = m.getCollectionNames(names);
             // The fake store lists "a" and "b" on success; after a refusal the output must be
             // left empty.
             EXPECT_EQ(names, code == ErrorCode::NO_ERROR ? (Strings{"a", "b"}) : Strings{});
             return code;
         },
         ErrorCode::FAILED, ErrorCode::NO_ERROR},
        {"getCollectionMetadata",
         [](CppMatcher& m) {
             CollectionMetadata metadata{};
             return m.getCollectionMetadata("c", metadata);
         },
         ErrorCode::NO_COLLECTION_FOUND, ErrorCode::NO_ERROR},
        {"getCollectionIdentities",
         [](CppMatcher& m) {
             // "other" is not the loaded name, so the store is asked. The stale entry must be gone
             // either way: three records on success, none on refusal.
             Identities identities{{"stale", "entry"}};
             const ErrorCode code = m.getCollectionIdentities("other", identities);
             EXPECT_EQ(identities.size(), code == ErrorCode::NO_ERROR ? 3u : 0u);
             return code;
         },
         ErrorCode::NO_COLLECTION_FOUND, ErrorCode::NO_ERROR},
    };
    for (const auto& c : cases) {
        for (bool answer : {false, true}) {
            SCOPED_TRACE(std::string(c.operation) + (answer ? " true" : " false"));
            Bench bench;
            // The collection is loaded before the answer is scripted, so the load uses the default
            // answer and its calls are cleared from the log.
            bench.loaded();
            bench.script->answers[c.operation] = answer;
            EXPECT_EQ(c.call(*bench.matcher), answer ? c.onTrue : c.onFalse);
            EXPECT_EQ(bench.script->count(c.operation), 1);
            EXPECT_TRUE(bench.log.at(Level::err).empty());
            if (!answer) {
                // A refusal comes back as a code only; it adds no warning.
                EXPECT_TRUE(bench.log.at(Level::warn).empty()) << "a refusal is not logged";
            }
        }
    }
}

// After a successful load, each case clears one script flag: initialized for create, load and
// delete, and collectionInitialized for enrolment and removal. The call must throw the exact
// message, log it once at error level, make no logged store call and leave the three records in
// memory.
TEST(CppMatcher, MisuseIsLoggedAndThrownWithoutReachingTheStore) {
    const struct {
        bool database;
        std::function<void(CppMatcher&)> call;
        const char* message;
    } cases[] = {
        {false, [](CppMatcher& m) { m.createCollection("c"); }, kNoDatabaseCreate},
        {false, [](CppMatcher& m) { m.loadCollection("c"); }, kNoDatabaseLoad},
        {false, [](CppMatcher& m) { m.deleteCollection("c"); }, kNoDatabaseDelete},
        {true,
         [](CppMatcher& m) {
             std::string id;
             m.enrollIdentity(makeFaceprint(8, 1), "x", id);
         },
         kNotLoadedEnrol},
        {true, [](CppMatcher& m) { m.removeByUUID(uuid(0)); }, kNotLoadedRemove},
        {true,
         [](CppMatcher& m) {
             unsigned int n = 5;
             m.removeByIdentity("x", n);
             EXPECT_EQ(n, 0u);
         },
         kNotLoadedRemove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Bench bench;
        bench.loaded();
        (c.database ? bench.script->collectionInitialized : bench.script->initialized) = false;
        // errorOf returns the text of the exception the callable throws, which is compared with
        // the expected message.
        EXPECT_EQ(errorOf([&] { c.call(*bench.matcher); }), c.message);
        EXPECT_EQ(bench.log.at(Level::err), Strings{c.message});
        EXPECT_TRUE(bench.script->log().empty());
        EXPECT_EQ(bench.memory().size(), 3u) << "memory unchanged";
    }
}

// Both a refused connection and a throwing one must leave nothing loaded and memory empty. They
// must also drop the cached metadata, so a later enrolment of a different shape is recorded as
// new.
TEST(CppMatcher, ConnectingEmptiesMemoryEvenWhenItFails) {
    for (const char* outcome : {"false", "throw"}) {
        SCOPED_TRACE(outcome);
        Bench bench;
        bench.loaded();
        if (std::string(outcome) == "false") {
            bench.script->answers["createConnection"] = false;
            EXPECT_EQ(bench.matcher->createDatabaseConnection("host=other"), ErrorCode::DATABASE_CONNECTION_ERROR);
        } else {
            bench.script->failures["createConnection"] = "could not connect";
            // The store's exception reaches the caller with its own message, not wrapped.
            EXPECT_EQ(errorOf([&] { bench.matcher->createDatabaseConnection("host=other"); }), "could not connect");
        }
        EXPECT_EQ(bench.currentName(), "");
        EXPECT_TRUE(bench.memory().empty());
        // The cached metadata went too: a faceprint of another size is recorded.
        std::string id;
        // The connection answer and failures are restored so that nothing scripted for connecting
        // affects the enrolment that follows.
        bench.script->answers["createConnection"] = true;
        bench.script->failures.clear();
        // A 3-element "lite" faceprint, which the cached 8-element "zmv5" metadata would reject,
        // succeeds and is written as the collection's first metadata.
        EXPECT_EQ(bench.matcher->enrollIdentity(makeFaceprint(3, 1, "lite"), "z", id), ErrorCode::NO_ERROR);
        ASSERT_EQ(bench.script->writtenMetadata().size(), 1u);
        EXPECT_EQ(bench.script->writtenMetadata()[0].template_size, 3u);
    }
}

// Encryption is enabled with key "k" on a collection with no recorded metadata. Both paths must
// write one record: the size, the model name and the option flag come from the faceprint, and the
// encryption flag comes from the options.
TEST(CppMatcher, FirstFaceprintRecordsTheMetadataOnEnrolmentAndOnSearch) {
    for (const char* path : {"enrolment", "search"}) {
        SCOPED_TRACE(path);
        ConfigurationOptions options = Bench::postgres();
        options.encrypt_database.enable_encryption = true;
        options.encrypt_database.key = "k";
        Bench bench(options);
        bench.script->stored = {};  // a new collection: nothing recorded
        bench.loaded();
        // The fourth argument shows up as model_options.fr_vector_compression in the written
        // metadata.
        const Faceprint first = makeFaceprint(6, 1, "lite_v2", true);
        if (std::string(path) == "enrolment") {
            bench.script->answers["enrollIdentity"] = false;  // recorded even when the store refuses
            std::string id;
            EXPECT_EQ(bench.matcher->enrollIdentity(first, "x", id), ErrorCode::ENROLLMENT_ERROR);
        } else {
            bench.matcher->checkTemplateHomogeneity(first);  // what a search runs first
        }
        // The result is taken as a copy, because writtenMetadata is read again after more calls.
        const auto written = bench.script->writtenMetadata();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].template_size, 6u);
        EXPECT_EQ(written[0].model_name, "lite_v2");
        EXPECT_TRUE(written[0].model_options.fr_vector_compression);
        EXPECT_TRUE(written[0].encryption);
        // From now on faceprints are compared, not recorded.
        bench.matcher->checkTemplateHomogeneity(first);
        EXPECT_THROW(bench.matcher->checkTemplateHomogeneity(makeFaceprint(7, 1, "lite_v2", true)),
                     std::runtime_error);
        EXPECT_EQ(bench.script->writtenMetadata().size(), 1u);
    }
}

// Each case differs from the stored metadata (8, "zmv5", no options, unencrypted) in exactly one
// field. The message must show the faceprint's values after "[Got]" and the stored ones after
// "[Expected]", on separate lines.
TEST(CppMatcher, MismatchNamesWhatWasGotAndWhatWasExpected) {
    const std::string expected =
        "\n[Expected] Size: 8, Model Name: zmv5, Model Options: none, Database encryption: false";
    // got is the "[Got]" line that is expected; its encryption part follows the configured option,
    // not the faceprint.
    const struct {
        Faceprint faceprint;
        bool encryption;
        std::string got;
    } cases[] = {
        {makeFaceprint(9, 1), false, "Size: 9, Model Name: zmv5, Model Options: none, Database encryption: false"},
        {makeFaceprint(8, 1, "zmv4"), false,
         "Size: 8, Model Name: zmv4, Model Options: none, Database encryption: false"},
        {makeFaceprint(8, 1, "zmv5", true), false,
         "Size: 8, Model Name: zmv5, Model Options: matchSpeedOpt, Database encryption: false"},
        {makeFaceprint(8, 1), true, "Size: 8, Model Name: zmv5, Model Options: none, Database encryption: true"},
    };
    // Encryption is configured per case with key "k"; only the last case enables it, and that
    // mismatch alone triggers the error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.got);
        ConfigurationOptions options = Bench::postgres();
        options.encrypt_database.enable_encryption = c.encryption;
        options.encrypt_database.key = "k";
        Bench bench(options);
        bench.script->stored.encryption = false;  // the collection was filled without encryption
        bench.loaded();
        std::string id = "untouched";
        // The mismatch throws before any store call, so enrollIdentity is never counted and memory
        // keeps its three records.
        EXPECT_EQ(errorOf([&] { bench.matcher->enrollIdentity(c.faceprint, "x", id); }),
                  "[Error] Faceprint metadata does not match metadata in collection\n[Got]      " + c.got + expected);
        EXPECT_EQ(bench.script->count("enrollIdentity"), 0);
        EXPECT_TRUE(bench.log.at(Level::err).empty()) << "the mismatch is not logged";
        EXPECT_EQ(bench.memory().size(), 3u);
    }
}

// With encryption on, removing by identity issues one store removal per record of that identity,
// in the order shown. The count reports how many removals succeeded.
TEST(CppMatcher, EncryptedRemovalByIdentityGoesOneUuidAtATimeInMemoryOrder) {
    ConfigurationOptions options = Bench::postgres();
    options.encrypt_database.enable_encryption = true;
    options.encrypt_database.key = "k";
    {
        Bench bench(options);
        // Adds a third "x" record, uuid(3), so removing "x" should make three calls: uuid(0),
        // uuid(2), uuid(3).
        bench.script->collection.emplace_back(makeFaceprint(8, 3).feature_vector, "x", uuid(3));
        bench.loaded();
        unsigned int removed = 0;
        EXPECT_EQ(bench.matcher->removeByIdentity("x", removed), ErrorCode::NO_ERROR);
        EXPECT_EQ(removed, 3u);
        EXPECT_EQ(bench.script->log(), (Strings{"removeByUUID(" + uuid(0) + ")", "removeByUUID(" + uuid(2) + ")",
                                                "removeByUUID(" + uuid(3) + ")"}));
        // Only y's record remains.
        EXPECT_EQ(bench.memory(), Strings{"y:" + uuid(1)});
    }
    {
        // The first refusal ends the removal; the count is what was removed.
        Bench bench(options);
        bench.loaded();
        // Every removeByUUID is refused, so the first call ends the loop: code FAILED, count 0,
        // one call.
        bench.script->answers["removeByUUID"] = false;
        unsigned int removed = 0;
        EXPECT_EQ(bench.matcher->removeByIdentity("x", removed), ErrorCode::FAILED);
        EXPECT_EQ(removed, 0u);
        EXPECT_EQ(bench.script->count("removeByUUID"), 1);
    }
}

// A UUID absent from memory is still sent to the store, and the store's not-found becomes
// NO_RECORD_FOUND with a warning. Removing an unknown identity also returns NO_RECORD_FOUND,
// resets the count to 0 and warns. The warnings are checked in call order.
TEST(CppMatcher, RemovingWhatMemoryLacksAsksTheStoreThenWarns) {
    Bench bench;
    bench.loaded();
    EXPECT_EQ(bench.matcher->removeByUUID("nope"), ErrorCode::NO_RECORD_FOUND);
    EXPECT_EQ(bench.script->log(), Strings{"removeByUUID(nope)"});
    unsigned int removed = 7;
    EXPECT_EQ(bench.matcher->removeByIdentity("nobody", removed), ErrorCode::NO_RECORD_FOUND);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(bench.log.at(Level::warn),
              (Strings{"Unable to remove Faceprint by UUID, no Faceprint found for UUID: nope",
                       "Unable to remove Faceprint by identity, no Faceprint found for identity: nobody"}));
    // Removing a UUID that memory does hold drops just that record, leaving x's two.
    EXPECT_EQ(bench.matcher->removeByUUID(uuid(1)), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.memory(), (Strings{"x:" + uuid(0), "x:" + uuid(2)}));
}

// The enrolment's first run is scripted to lose the connection once. The expected log shows the
// recovery in order: the failed enrolment, the connection string lookup, a reconnect with that
// string, a reload of "c" and a second enrolment that succeeds.
TEST(CppMatcher, LostConnectionReconnectsReloadsAndRunsAgain) {
    Bench bench;
    bench.loaded();
    bench.script->losses["enrollIdentity"] = 1;
    std::string id;
    EXPECT_EQ(bench.matcher->enrollIdentity(makeFaceprint(8, 9), "z", id), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.script->log(), (Strings{"enrollIdentity(z)", "getDatabaseConnectionString",
                                            "createConnection(host=db)", "loadCollection(c)", "enrollIdentity(z)"}));
    EXPECT_EQ(bench.log.at(Level::warn), Strings{"Database connection lost. Attempting to reconnect to database."});
    // Attempts are numbered from 0; one successful attempt logs these three info lines.
    EXPECT_EQ(bench.log.at(Level::info), (Strings{"Trying to reconnect to database.", "Attempt: 0",
                                                  "Database connection re-established."}));
    // Memory is the reloaded collection plus the enrolment that then succeeded.
    EXPECT_EQ(bench.memory().size(), 4u);
    EXPECT_EQ(bench.currentName(), "c");
}

// When the operation that lost the connection is itself a load, the reconnect is followed directly
// by the rerun load, with no separate reload before it.
TEST(CppMatcher, LossDuringALoadReconnectsWithoutAReload) {
    Bench bench;
    bench.loaded();
    bench.script->losses["loadCollection"] = 1;
    EXPECT_EQ(bench.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.script->log(), (Strings{"loadCollection(c)", "getDatabaseConnectionString",
                                            "createConnection(host=db)", "loadCollection(c)"}));
    // Memory holds three records, not six, so nothing read by the interrupted load was kept.
    EXPECT_EQ(bench.memory().size(), 3u) << "no records of the interrupted run";
}

// Every run of removeByUUID loses the connection. Each loss is followed by a successful reconnect
// and reload, giving five runs, five connects and five reloads; after that the matcher throws the
// intermittent-connection error with memory still intact.
TEST(CppMatcher, FiveLostRunsMakeTheConnectionIntermittent) {
    Bench bench;
    bench.loaded();
    bench.script->losses["removeByUUID"] = 100;
    EXPECT_EQ(errorOf([&] { bench.matcher->removeByUUID(uuid(0)); }), "Database connection is intermittent.");
    EXPECT_EQ(bench.script->count("removeByUUID"), 5);
    EXPECT_EQ(bench.script->count("createConnection"), 5);
    EXPECT_EQ(bench.script->count("loadCollection"), 5);
    EXPECT_EQ(bench.memory().size(), 3u);
}

// Connecting keeps failing, by refusal or by exception. The matcher makes exactly twelve attempts,
// never reloads, and rethrows the original broken_connection.
TEST(CppMatcher, ReconnectionThatNeverSucceedsRethrowsTheLoss) {
    for (const char* how : {"false", "throw"}) {
        SCOPED_TRACE(how);
        Bench bench;
        bench.loaded();
        bench.script->losses["getCollectionNames"] = 1;
        if (std::string(how) == "false")
            bench.script->answers["createConnection"] = false;
        else
            bench.script->failures["createConnection"] = "server refused";
        Strings names;
        EXPECT_THROW(bench.matcher->getCollectionNames(names), pqxx::broken_connection);
        EXPECT_EQ(bench.script->count("createConnection"), 12);
        EXPECT_EQ(bench.script->count("loadCollection"), 0);
        // One header line, then per attempt its number from 0, the connection's exception text
        // when it threw, and the pause line. The pause reads 0 ms because Bench sets a zero delay.
        Strings expected = {"Trying to reconnect to database."};
        for (int i = 0; i < 12; ++i) {
            expected.push_back("Attempt: " + std::to_string(i));
            if (std::string(how) == "throw") expected.push_back("Connection threw execption with message: server refused");
            expected.push_back("Unable to establish connection, sleeping for: 0 ms.");
        }
        EXPECT_EQ(bench.log.at(Level::info), expected);
    }
}

// An attempt that waited out its connect timeout (a silent network) has used
// up its pause: the next starts at once, so twelve attempts take the policy's
// minute however the server fails to answer.
TEST(CppMatcher, AnAttemptSlowerThanThePauseIsFollowedAtOnce) {
    Bench bench;
    bench.loaded();
    // Each failed connect attempt sleeps 25 ms before reaching the store, longer than the 20 ms
    // pause, so nothing of the pause is left. All twelve pause lines must read 0 ms.
    bench.matcher->setReconnectDelay(std::chrono::milliseconds(20));
    bench.script->losses["getCollectionNames"] = 1;
    bench.script->answers["createConnection"] = false;
    bench.script->beforeStoreMutex["createConnection"] = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    Strings names;
    EXPECT_THROW(bench.matcher->getCollectionNames(names), pqxx::broken_connection);
    const Strings& info = bench.log.at(Level::info);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Unable to establish connection, sleeping for: 0 ms."), 12);
}

// Two losses that cannot be mended. With no connection text, only the lookup happens before the
// rethrow. With a reload that is refused, deleteCollection is not rerun and nothing stays loaded.
TEST(CppMatcher, LossWithoutAConnectionTextOrAFailedReloadIsRethrown) {
    {
        Bench bench;
        bench.loaded();
        bench.script->hasConnection = false;
        bench.script->losses["deleteCollection"] = 1;
        EXPECT_THROW(bench.matcher->deleteCollection("d"), pqxx::broken_connection);
        // No createConnection follows the empty connection-string lookup.
        EXPECT_EQ(bench.script->log(), (Strings{"deleteCollection(d)", "getDatabaseConnectionString"}));
    }
    {
        Bench bench;
        bench.loaded();
        bench.script->losses["deleteCollection"] = 1;
        bench.script->answers["loadCollection"] = false;
        EXPECT_THROW(bench.matcher->deleteCollection("d"), pqxx::broken_connection);
        EXPECT_EQ(bench.script->count("deleteCollection"), 1);
        EXPECT_EQ(bench.currentName(), "") << "the failed reload left nothing loaded";
    }
}

// After "d" is created, the 8-element metadata of the loaded "c" still applies: a 5-element
// faceprint is rejected, nothing is written and c's three records stay in memory.
TEST(CppMatcher, CreatingACollectionKeepsTheLoadedCollectionsMetadata) {
    Bench bench;
    bench.loaded();
    ASSERT_EQ(bench.matcher->createCollection("d"), ErrorCode::NO_ERROR);  // the store resets what it is handed
    EXPECT_THROW(bench.matcher->checkTemplateHomogeneity(makeFaceprint(5, 1)), std::runtime_error);
    EXPECT_TRUE(bench.script->writtenMetadata().empty());
    EXPECT_EQ(bench.memory().size(), 3u);
}

// The store reads a 4-element size and then fails the load of "d", by refusal or by exception.
// Nothing is loaded and memory is empty, yet the metadata the store read now governs: 4 elements
// pass and 8 are rejected.
TEST(CppMatcher, FailedLoadInstallsNoPartialRecordsAndKeepsTheStoresMetadata) {
    for (const char* how : {"false", "throw"}) {
        SCOPED_TRACE(how);
        Bench bench;
        bench.loaded();
        bench.script->stored.template_size = 4;  // what the store read before it failed
        if (std::string(how) == "false") {
            bench.script->answers["loadCollection"] = false;
            EXPECT_EQ(bench.matcher->loadCollection("d"), ErrorCode::NO_COLLECTION_FOUND);
        } else {
            bench.script->failures["loadCollection"] = "Error, trying to load encrypted database. Must enable encryption in SDK.";
            EXPECT_EQ(errorOf([&] { bench.matcher->loadCollection("d"); }),
                      "Error, trying to load encrypted database. Must enable encryption in SDK.");
        }
        EXPECT_EQ(bench.currentName(), "");
        EXPECT_TRUE(bench.memory().empty());
        bench.matcher->checkTemplateHomogeneity(makeFaceprint(4, 1));
        EXPECT_THROW(bench.matcher->checkTemplateHomogeneity(makeFaceprint(8, 1)), std::runtime_error);
    }
}

// Deleting another name leaves memory alone. Deleting the loaded "c" empties memory and unloads
// it.
TEST(CppMatcher, DeletingTheLoadedCollectionEmptiesMemory) {
    Bench bench;
    bench.loaded();
    EXPECT_EQ(bench.matcher->deleteCollection("other"), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.memory().size(), 3u);
    EXPECT_EQ(bench.matcher->deleteCollection("c"), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.currentName(), "");
    EXPECT_TRUE(bench.memory().empty());
    // The cached metadata stays until the next load or connection.
    EXPECT_THROW(bench.matcher->checkTemplateHomogeneity(makeFaceprint(5, 1)), std::runtime_error);
}

// Before any load, a remote enrolment is dropped with a debug line. After loading, a remote
// enrolment of w, a removal of uuid(1) and a removal of identity "x" (uuid(0) and uuid(2)) leave
// only w, and none of them makes a store call.
TEST(CppMatcher, RemoteChangesApplyOnlyToALoadedCollection) {
    Bench bench;
    bench.matcher->enrollIdentityImplLock({1.0f}, "early", uuid(50));
    EXPECT_TRUE(bench.log.has(Level::debug, "Remote enrolment of " + uuid(50) + " dropped: no collection is loaded"));
    bench.loaded();
    bench.matcher->enrollIdentityImplLock(makeFaceprint(8, 7).feature_vector, "w", uuid(7));
    bench.matcher->removeByUUIDImplLock(uuid(1));
    bench.matcher->removeByIdentityImplLock("x");
    EXPECT_EQ(bench.memory(), Strings{"w:" + uuid(7)});
    EXPECT_TRUE(bench.script->log().empty()) << "remote changes never call the store";
}

// Other processes' enrolments (and an enrolment of this one settled after its
// commit's answer was lost) reach memory through enrollIdentityImplLock:
// each is checked as a load checks the records it reads, in the
// collection's layout, and one that fails is left out with a warning.
TEST(CppMatcher, RemoteEnrolmentsAreCheckedAsLoadsCheckRecords) {
    // Each case feeds one vector through a remote enrolment; why is the expected reason, or empty
    // when the record should be applied.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> plantedInf(8, 0.0f);
    plantedInf[0] = inf;  // read as packed: the 16-bit values 0 and 32640
    // Every element is scaled by 3, which the expected warning reports as length 3.
    std::vector<float> tripled = makeFaceprint(8, 4).feature_vector;
    for (float& x : tripled) x *= 3;
    const struct {
        const char* name;
        bool packedCollection;
        std::string identity;
        std::vector<float> vector;
        const char* why;  // "" when it is applied
    } cases[] = {
        {"a faceprint", false, "w", makeFaceprint(8, 7).feature_vector, ""},
        {"+inf", false, "w", plantedInf, "feature vector holds a value that is not finite"},
        {"three times unit length", false, "w", tripled, "feature vector has length 3, longer than 1"},
        {"another length", false, "w", makeFaceprint(4, 7).feature_vector,
         "feature vector has 4 elements where the collection has 8"},
        {"identity not UTF-8", false, "\xc3", makeFaceprint(8, 7).feature_vector, "identity is not UTF-8 text"},
        {"+inf's bits in a packed collection", true, "w", plantedInf, ""},
        {"packed, every value -32768", true, "w", std::vector<float>(8, -0.0f) /* replaced below */,
         "feature vector has length 4, longer than 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        // The stored option flag is set before loading, so the loaded collection uses the packed
        // layout.
        bench.script->stored.model_options.fr_vector_compression = c.packedCollection;
        bench.loaded();
        std::vector<float> vector = c.vector;
        if (std::string(c.name) == "packed, every value -32768") {
            // memcpy copies four bytes, two 16-bit values, into each float slot, so the eight
            // slots carry sixteen packed values, all -32768.
            const std::int16_t low[2] = {-32768, -32768};
            for (float& slot : vector) std::memcpy(&slot, low, 4);
        }
        bench.matcher->enrollIdentityImplLock(vector, c.identity, uuid(7));
        const bool applied = std::string(c.why).empty();
        // An applied record adds a fourth entry and logs no warning; a rejected one leaves three
        // entries and logs exactly this warning with its reason.
        EXPECT_EQ(bench.memory().size(), applied ? 4u : 3u);
        const std::string warning = "Remote enrolment of " + uuid(7) + " left out of memory and not searched: " + c.why;
        EXPECT_EQ(bench.log.has(Level::warn, warning), !applied);
    }
}

// With no database, identities are served from memory. With nothing loaded, the empty name
// succeeds and clears the output. Metadata and identities exist only for the loaded collection,
// and metadata stays unset until the first enrolment.
TEST(CppMatcher, MemoryOnlyAnswersMetadataAndIdentitiesFromMemory) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    CppMatcher matcher(options, log.logger);
    Identities identities{{"stale", "entry"}};
    EXPECT_EQ(matcher.getCollectionIdentities("", identities), ErrorCode::NO_ERROR);
    EXPECT_TRUE(identities.empty());

    ASSERT_EQ(matcher.createDatabaseConnection("ignored"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.createCollection("A"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.loadCollection("A"), ErrorCode::NO_ERROR);
    CollectionMetadata metadata{};
    metadata.collection_name = "untouched";
    // Before any enrolment the call still returns NO_ERROR, but it leaves the output untouched and
    // warns.
    EXPECT_EQ(matcher.getCollectionMetadata("A", metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.collection_name, "untouched");
    EXPECT_EQ(log.at(Level::warn),
              Strings{"No templates have been enrolled into collection, therefore collection has no metadata"});

    std::string first, second;
    ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, 1, "zmv4", true), "a", first), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, 2, "zmv4", true), "a", second), ErrorCode::NO_ERROR);
    EXPECT_EQ(matcher.getCollectionMetadata("A", metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.collection_name, "A");
    // Two faceprints of one identity "a" give 1 identity and 2 faceprints; the 6-element "zmv4"
    // faceprint with its option flag sets the model, the size and the flag.
    EXPECT_EQ(metadata.num_identities, 1u);
    EXPECT_EQ(metadata.num_faceprints, 2u);
    EXPECT_EQ(metadata.model_name, "zmv4");
    EXPECT_EQ(metadata.feature_vector_size_bytes, 6u);
    EXPECT_TRUE(metadata.model_options.fr_vector_compression);
    EXPECT_FALSE(metadata.encrypted);
    // Any name other than the loaded one is NO_COLLECTION_FOUND.
    EXPECT_EQ(matcher.getCollectionMetadata("B", metadata), ErrorCode::NO_COLLECTION_FOUND);

    EXPECT_EQ(matcher.getCollectionIdentities("B", identities), ErrorCode::NO_COLLECTION_FOUND);
    EXPECT_TRUE(log.has(Level::warn,
                        "Can only get identities for current collection when using DatabaseManagementSystem::NONE"));

    // Loading the current collection again keeps it: the store holds no copy.
    ASSERT_EQ(matcher.loadCollection("A"), ErrorCode::NO_ERROR);
    EXPECT_EQ(matcher.getCollectionIdentities("A", identities), ErrorCode::NO_ERROR);
    // min and max put the two UUIDs in the order sorted() produces, which depends on their text.
    EXPECT_EQ(Bench::sorted(identities), (Strings{"a:" + std::min(first, second), "a:" + std::max(first, second)}));
    // The reload kept the metadata, so another 6-element "zmv4" faceprint with the flag is
    // accepted.
    matcher.checkTemplateHomogeneity(makeFaceprint(6, 3, "zmv4", true));

    // Another name starts empty, with no metadata recorded.
    ASSERT_EQ(matcher.loadCollection("B"), ErrorCode::NO_ERROR);
    EXPECT_EQ(matcher.getCollectionIdentities("B", identities), ErrorCode::NO_ERROR);
    EXPECT_TRUE(identities.empty());
    std::string third;
    // A 3-element faceprint is accepted in B, which shows A's metadata did not carry over.
    EXPECT_EQ(matcher.enrollIdentity(makeFaceprint(3, 1), "b", third), ErrorCode::NO_ERROR);
    unsigned int removed = 0;
    EXPECT_EQ(matcher.removeByIdentity("b", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 1u);
}

// With no database, enrolment and removal work with nothing created or loaded. The returned id is
// a lower-case UUID, and a second removal of it finds nothing.
TEST(CppMatcher, MemoryOnlyEnrolsAndRemovesBeforeAnyLoad) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    CppMatcher matcher(options, log.logger);
    std::string id;
    ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(4, 1), "a", id), ErrorCode::NO_ERROR);
    EXPECT_TRUE(isLowerUuid(id));
    EXPECT_EQ(matcher.removeByUUID(id), ErrorCode::NO_ERROR);
    EXPECT_EQ(matcher.removeByUUID(id), ErrorCode::NO_RECORD_FOUND);
}

TEST(CppMatcher, ConstructionFailuresLeaveNoMatcher) {
    CapturedLogger log;
    ConfigurationOptions options;
    // A dbms value outside the ones the constructor accepts makes it throw std::invalid_argument;
    // ADD_FAILURE runs only if construction got through.
    options.dbms = static_cast<DatabaseManagementSystem>(7);
    try {
        CppMatcher matcher(options, log.logger);
        ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unsupported database management system");
    }
    options.dbms = DatabaseManagementSystem::NONE;
    // Encryption enabled with an empty key fails construction with this message.
    options.encrypt_database.enable_encryption = true;
    EXPECT_EQ(errorOf([&] { CppMatcher matcher(options, log.logger); }),
              "Must provide encryption key if encryption is enabled");
}

// Later calls to either the factory or getInstance return the same instance, even with options
// that could not construct one. That instance logs through the first caller's logger only.
TEST(CppMatcher, TheProcessWideInstanceKeepsTheFirstCallersOptions) {
    CapturedLogger first, second;
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    ConfigurationOptions broken = options;
    broken.dbms = static_cast<DatabaseManagementSystem>(7);
    Zomerlin::Matcher* matcher = Zomerlin::MatcherFactory::getMatcher(options, first.logger);
    EXPECT_EQ(Zomerlin::MatcherFactory::getMatcher(broken, second.logger), matcher);
    EXPECT_EQ(CppMatcher::getInstance(broken, second.logger), matcher);
    unsigned int removed = 0;
    EXPECT_EQ(matcher->removeByIdentity("nobody", removed), ErrorCode::NO_RECORD_FOUND);
    // One warning for the unknown identity, logged through the first logger.
    EXPECT_EQ(first.at(Level::warn).size(), 1u) << "the first caller's logger";
    EXPECT_TRUE(second.at(Level::warn).empty());
}

// The fake store's destructor hook makes a remote enrolment into the matcher while the matcher is
// being destroyed; the test passes if that does not crash.
TEST(CppMatcher, TheStoreStopsBeforeTheMatchersMembersGo) {
    Bench bench;
    bench.loaded();
    // A late remote change from the store's shutdown reaches live members.
    bench.script->onDestroy = [script = bench.script.get()] {
        // script->matcher is cast to CppMatcher so the remote-enrolment entry point can be called.
        static_cast<CppMatcher*>(script->matcher)->enrollIdentityImplLock({1.0f}, "late", uuid(99));
    };
    bench.matcher.reset();
    SUCCEED();
}

// An enrolment that stored nothing hands back no UUID, however it failed.
TEST(CppMatcher, FailedEnrolmentLeavesTheUuidEmpty) {
    // Three ways an enrolment fails: the store refuses, the store throws, or the faceprint's 9
    // elements do not match the collection's 8. In each the id, preset to "stale", must come back
    // empty and memory must keep its three records.
    const struct {
        const char* name;
        std::function<void(FakeScript&)> script;
        Faceprint faceprint;
        bool throws;
    } cases[] = {
        {"store refuses", [](FakeScript& s) { s.answers["enrollIdentity"] = false; }, makeFaceprint(8, 5), false},
        {"store throws", [](FakeScript& s) { s.failures["enrollIdentity"] = "disk full"; }, makeFaceprint(8, 5),
         true},
        {"faceprint does not fit", [](FakeScript&) {}, makeFaceprint(9, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.loaded();
        c.script(*bench.script);
        std::string id = "stale";
        if (c.throws) {
            // Both the store's "disk full" failure and the metadata mismatch surface as
            // std::runtime_error.
            EXPECT_THROW(bench.matcher->enrollIdentity(c.faceprint, "z", id), std::runtime_error);
        } else {
            EXPECT_EQ(bench.matcher->enrollIdentity(c.faceprint, "z", id), ErrorCode::ENROLLMENT_ERROR);
        }
        EXPECT_EQ(id, "");
        EXPECT_EQ(bench.memory().size(), 3u);
    }
}

// A search is a read: on a collection without metadata it records none, so
// the first enrolment still decides the collection's metadata.
TEST(CppMatcher, SearchesRecordNoMetadata) {
    // Each case searches an empty collection that has no metadata with a 5-element "lite" probe.
    // found starts true to show it is set to false.
    const struct {
        const char* name;
        std::function<void(CppMatcher&, const Faceprint&)> search;
    } cases[] = {
        {"top candidate",
         [](CppMatcher& m, const Faceprint& probe) {
             Zomerlin::Candidate candidate{};
             bool found = true;
             EXPECT_EQ(m.identifyTopCandidate(probe, candidate, found, 0.5f), ErrorCode::NO_ERROR);
             EXPECT_FALSE(found);
         }},
        {"top candidates",
         [](CppMatcher& m, const Faceprint& probe) {
             std::vector<Zomerlin::Candidate> candidates;
             bool found = true;
             // Asks for up to 3 candidates at a 0.5 threshold.
             EXPECT_EQ(m.identifyTopCandidates(probe, candidates, found, 3, 0.5f), ErrorCode::NO_ERROR);
             EXPECT_FALSE(found);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.script->stored = {};
        bench.script->collection.clear();
        bench.loaded();
        c.search(*bench.matcher, makeFaceprint(5, 1, "lite"));
        // The search wrote no metadata, so the later 8-element "zmv5" enrolment is the one
        // recorded.
        EXPECT_TRUE(bench.script->writtenMetadata().empty());
        std::string id;
        EXPECT_EQ(bench.matcher->enrollIdentity(makeFaceprint(8, 1), "x", id), ErrorCode::NO_ERROR);
        ASSERT_EQ(bench.script->writtenMetadata().size(), 1u);
        EXPECT_EQ(bench.script->writtenMetadata()[0].template_size, 8u);
        EXPECT_EQ(bench.script->writtenMetadata()[0].model_name, "zmv5");
    }
}

// The first enrolment asks the store to record the metadata; when the
// collection already has some (another process recorded it since this one
// loaded the collection), the faceprint is checked against what is stored.
TEST(CppMatcher, FirstEnrolmentIsCheckedAgainstMetadataAlreadyStored) {
    // fits says whether the faceprint matches the 8-element "zmv5" metadata another process
    // recorded after this one loaded.
    const struct {
        const char* name;
        Faceprint faceprint;
        bool fits;
    } cases[] = {
        {"same metadata", makeFaceprint(8, 4), true},
        {"other length", makeFaceprint(16, 4), false},
        {"other model", makeFaceprint(8, 4, "lite"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        const FakeScript::Metadata stored = bench.script->stored;  // 8 elements of "zmv5"
        bench.script->stored = {};                                 // empty when this process loaded it
        bench.loaded();
        // From here on the store reports that metadata as already recorded, in place of this
        // process's write.
        bench.script->alreadyRecorded = stored;
        std::string id;
        if (c.fits) {
            EXPECT_EQ(bench.matcher->enrollIdentity(c.faceprint, "z", id), ErrorCode::NO_ERROR);
            EXPECT_EQ(bench.memory().size(), 4u);
        } else {
            const std::string message = errorOf([&] { bench.matcher->enrollIdentity(c.faceprint, "z", id); });
            // The message must start with the mismatch header and show the stored values as
            // expected; the enrolment never reaches the store.
            EXPECT_EQ(message.rfind("[Error] Faceprint metadata does not match metadata in collection\n", 0), 0u)
                << message;
            EXPECT_NE(message.find("[Expected] Size: 8, Model Name: zmv5,"), std::string::npos) << message;
            EXPECT_EQ(bench.script->count("enrollIdentity"), 0);
            EXPECT_EQ(bench.memory().size(), 3u);
        }
        // Either way the stored metadata is what later faceprints are held to.
        EXPECT_THROW(bench.matcher->checkTemplateHomogeneity(makeFaceprint(16, 1)), std::runtime_error);
        // One write request was made in every case, including the ones that ended in a mismatch.
        EXPECT_EQ(bench.script->writtenMetadata().size(), 1u);
    }
}

// The metadata write of the first enrolment is a store call like any other:
// a lost connection reconnects, reloads and runs it again.
TEST(CppMatcher, LostConnectionAtTheFirstMetadataWriteIsMended) {
    Bench bench;
    bench.script->stored = {};
    bench.loaded();
    // The first metadata write loses the connection once; the log shows it rerun after the
    // reconnect and the reload, and then the enrolment itself.
    bench.script->losses["writeCollectionMetadata"] = 1;
    std::string id;
    EXPECT_EQ(bench.matcher->enrollIdentity(makeFaceprint(8, 9), "z", id), ErrorCode::NO_ERROR);
    EXPECT_EQ(bench.script->log(),
              (Strings{"writeCollectionMetadata(zmv5)", "getDatabaseConnectionString", "createConnection(host=db)",
                       "loadCollection(c)", "writeCollectionMetadata(zmv5)", "enrollIdentity(z)"}));
    EXPECT_EQ(bench.memory().size(), 4u);
}

// In memory-only mode the metadata of a collection is that of the loaded
// collection's memory only under its own name.
TEST(CppMatcher, MemoryOnlyMetadataBelongsToTheLoadedCollectionOnly) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    CppMatcher matcher(options, log.logger);
    ASSERT_EQ(matcher.createCollection("A"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.loadCollection("A"), ErrorCode::NO_ERROR);
    std::string id;
    ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, 1), "a", id), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, 2), "b", id), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.createCollection("B"), ErrorCode::NO_ERROR);

    CollectionMetadata b{};
    b.collection_name = "untouched";
    const ErrorCode codeB = matcher.getCollectionMetadata("B", b);
    // Both codes are accepted; what matters is that B reports no faceprints.
    EXPECT_TRUE(codeB == ErrorCode::NO_ERROR || codeB == ErrorCode::NO_COLLECTION_FOUND);
    EXPECT_EQ(b.collection_name, "untouched") << "B holds no faceprint";
    // b was value-initialized, so 0 here means the call did not fill it.
    EXPECT_EQ(b.num_faceprints, 0u);

    CollectionMetadata a{};
    ASSERT_EQ(matcher.getCollectionMetadata("A", a), ErrorCode::NO_ERROR);
    EXPECT_EQ(a.collection_name, "A");
    EXPECT_EQ(a.num_identities, 2u);
    EXPECT_EQ(a.num_faceprints, 2u);
    EXPECT_EQ(a.feature_vector_size_bytes, 6u);
}

// Entries of one identity are adjacent and in enrolment order.
TEST(CppMatcher, IdentitiesOfOnePersonKeepEnrolmentOrder) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    CppMatcher matcher(options, log.logger);
    ASSERT_EQ(matcher.createCollection("A"), ErrorCode::NO_ERROR);
    ASSERT_EQ(matcher.loadCollection("A"), ErrorCode::NO_ERROR);
    Strings enrolled;
    for (int i = 0; i < 5; ++i) {
        std::string id;
        ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, i), "x", id), ErrorCode::NO_ERROR);
        enrolled.push_back(id);
        ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(6, 10 + i), "y" + std::to_string(i), id), ErrorCode::NO_ERROR);
    }
    Identities identities;
    ASSERT_EQ(matcher.getCollectionIdentities("A", identities), ErrorCode::NO_ERROR);
    Strings listed;
    // equal_range yields the entries stored under "x", which are compared in iteration order with
    // the UUIDs in the order they were returned.
    const auto range = identities.equal_range("x");
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    EXPECT_EQ(listed, enrolled);
}

}  // namespace
}  // namespace zmtest
