// The store contract of db_manager.h, run against every store of the table
// (and against stores that instantiate the suite from their own files).
#include "db_manager_contract.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "identity_test_support.h"
#include "memory_only.h"

namespace zmtest {
namespace {

using Zomerlin::CollectionMetadata;
using Zomerlin::ConfigurationOptions;
using Zomerlin::DbManager;
using Zomerlin::Faceprint;
using Metadata = DbManager::CollectionMetadataInternal;
using Level = spdlog::level::level_enum;

// One store, connected to the test's database.
struct Subject {
    // Builds the options before calling make, because the store receives them only at
    // construction. A failed connection is recorded as a test failure, but the object is still
    // built, so any later calls run on an unconnected store.
    Subject(const StoreCase& store, const std::string& connection, bool encryption = false,
            const std::string& key = "contract key text") {
        options.dbms = Zomerlin::DatabaseManagementSystem::NONE;
        options.encrypt_database.enable_encryption = encryption;
        options.encrypt_database.key = key;
        // The store logs into the captured logger, so tests can look up its warnings through
        // log.has.
        manager = store.make(log.logger, options);
        EXPECT_TRUE(manager->createConnection(connection));
    }
    // Declared before manager, so the logger exists before the store is made and is destroyed
    // after it.
    CapturedLogger log;
    ConfigurationOptions options;
    std::unique_ptr<DbManager> manager;
};

// Every field that sameMetadata compares is set away from its default. A test can then tell
// whether a call reset the handed record, overwrote it or left it alone.
Metadata junkMetadata() {
    Metadata metadata;
    metadata.template_size = 7;
    metadata.model_name = "junk";
    metadata.model_options.fr_vector_compression = true;
    metadata.encryption = true;
    return metadata;
}

// Compares only the four fields the tests set; any other members of the record are ignored.
bool sameMetadata(const Metadata& a, const Metadata& b) {
    return a.template_size == b.template_size && a.model_name == b.model_name &&
           a.model_options.fr_vector_compression == b.model_options.fr_vector_compression &&
           a.encryption == b.encryption;
}

// Records by UUID: stores need not keep the row order.
std::map<std::string, DbManager::Record> byUuid(const std::vector<DbManager::Record>& records) {
    // emplace keeps the first record of a repeated UUID, so a map smaller than its input reveals
    // duplicate UUIDs.
    std::map<std::string, DbManager::Record> out;
    for (const auto& record : records) out.emplace(record.UUID, record);
    return out;
}

TEST_P(DbManagerContract, ConnectionMakesTheStoreInitialisedAndKeepsTheText) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    CapturedLogger log;
    ConfigurationOptions options;
    auto manager = store.make(log.logger, options);
    // Before any connection, a store that keeps data reports itself uninitialised and answers
    // false without touching the out text. The memory-only store is not held to this.
    if (store.keepsData) {
        EXPECT_FALSE(manager->isInitialized());
        std::string text = "untouched";
        EXPECT_FALSE(manager->getDatabaseConnectionString(text));
        EXPECT_EQ(text, "untouched");
    }
    ASSERT_TRUE(manager->createConnection(connection));
    EXPECT_TRUE(manager->isInitialized());
    std::string text = "untouched";
    EXPECT_TRUE(manager->getDatabaseConnectionString(text));
    // The memory-only store answers true here but leaves the text as it was.
    EXPECT_EQ(text, store.keepsData ? connection : "untouched");
}

TEST_P(DbManagerContract, CreatingACollectionResetsTheHandedRecordOnlyWhenItIsNew) {
    const StoreCase& store = GetParam();
    Subject subject(store, store.freshDatabase());
    Metadata metadata = junkMetadata();
    ASSERT_TRUE(subject.manager->createCollection(metadata, "faces"));
    if (store.keepsData) {
        Metadata reset;
        // A default record with only encryption set to true. Matching it means creating a new
        // collection reset template_size, model_name and compression, but kept the encryption flag
        // from junkMetadata.
        reset.encryption = true;  // left as it was
        EXPECT_TRUE(sameMetadata(metadata, reset));
        EXPECT_FALSE(subject.manager->isCollectionInitialized()) << "creating makes nothing current";
    } else {
        EXPECT_TRUE(sameMetadata(metadata, junkMetadata()));
    }
    metadata = junkMetadata();
    // The same name a second time still succeeds, but the record handed in must come back
    // unchanged.
    EXPECT_TRUE(subject.manager->createCollection(metadata, "faces"));
    EXPECT_TRUE(sameMetadata(metadata, junkMetadata())) << "an existing collection leaves the record alone";

    std::vector<std::string> names;
    ASSERT_TRUE(subject.manager->getCollectionNames(names));
    // Exactly one name after two creates, so creating an existing collection adds no duplicate.
    EXPECT_EQ(names, std::vector<std::string>{"faces"});
}

TEST_P(DbManagerContract, LoadingAMissingCollectionIsRefusedWithAWarning) {
    const StoreCase& store = GetParam();
    Subject subject(store, store.freshDatabase());
    std::vector<DbManager::Record> records;
    Metadata metadata;
    const bool loaded = zmtest::loadRecords(*subject.manager, records, metadata, "nope");
    // The memory-only store answers true for any name, so none of the refusal checks below apply
    // to it.
    if (!store.keepsData) {
        EXPECT_TRUE(loaded);
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(records.empty());
    // The warning text must match exactly, quotes and all.
    EXPECT_TRUE(subject.log.has(Level::warn, "Cannot load collection. Collection \"nope\" does not exist!"));
    EXPECT_FALSE(subject.manager->isCollectionInitialized());
}

TEST_P(DbManagerContract, EnrolledFaceprintsAndMetadataComeBackOnLoad) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    // Both passes share one database under different collection names, so a plain and an encrypted
    // collection live side by side.
    for (bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encrypted" : "plain");
        const std::string name = encryption ? "sealed" : "faces";
        Subject subject(store, connection, encryption);
        Metadata metadata;
        ASSERT_TRUE(subject.manager->createCollection(metadata, name));
        std::vector<DbManager::Record> records;
        // Loading right after creating makes the collection current; the metadata write and the
        // enrolments below act on it.
        ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, name));
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(subject.manager->isCollectionInitialized());

        Metadata recorded;
        recorded.template_size = 8;
        recorded.model_name = "zmv5";
        recorded.encryption = encryption;
        EXPECT_TRUE(subject.manager->writeCollectionMetadata(recorded));

        // The middle identity is built with an explicit length of 3, because a literal alone would
        // stop at its NUL byte. The last identity holds non-ASCII UTF-8 bytes.
        std::vector<std::string> identities = {"alice", std::string("b\0b", 3), "\xc3\xa9mile"};
        // A store that refuses NUL must answer false for it. That identity is then dropped, so the
        // loop below enrols only the two others.
        if (!store.acceptsNulInIdentity) {
            std::string unused;
            EXPECT_FALSE(subject.manager->enrollIdentity(makeFaceprint(8, 9), identities[1], unused));
            identities.erase(identities.begin() + 1);
        }
        std::vector<DbManager::Record> enrolled;
        for (std::size_t i = 0; i < identities.size(); ++i) {
            // Size 8 matches recorded.template_size. Each identity gets a faceprint built from its
            // own index.
            const Faceprint faceprint = makeFaceprint(8, int(i));
            std::string uuid;
            ASSERT_TRUE(subject.manager->enrollIdentity(faceprint, identities[i], uuid));
            EXPECT_TRUE(isLowerUuid(uuid)) << uuid;
            enrolled.emplace_back(faceprint.feature_vector, identities[i], uuid);
        }
        // byUuid keeps one record per UUID, so a repeated UUID makes its map smaller than the
        // vector.
        ASSERT_EQ(byUuid(enrolled).size(), enrolled.size()) << "UUIDs must differ";
        if (!store.keepsData) continue;

        // A second store object from the same options reads the same data.
        Subject reader(store, connection, encryption);
        // read starts as junk, so the load must overwrite every compared field with what was
        // recorded.
        std::vector<DbManager::Record> loaded;
        Metadata read = junkMetadata();
        ASSERT_TRUE(zmtest::loadRecords(*reader.manager, loaded, read, name));
        EXPECT_TRUE(sameMetadata(read, recorded));
        const auto expected = byUuid(enrolled);
        const auto actual = byUuid(loaded);
        // Compared by UUID because stores need not keep row order.
        ASSERT_EQ(actual.size(), expected.size());
        for (const auto& [uuid, record] : expected) {
            SCOPED_TRACE(uuid);
            ASSERT_EQ(actual.count(uuid), 1u);
            EXPECT_EQ(actual.at(uuid).identity, record.identity);
            EXPECT_TRUE(sameBits(actual.at(uuid).feature_vector, record.feature_vector));
        }
    }
}

TEST_P(DbManagerContract, RemovalsRunAlsoWhenNothingMatches) {
    const StoreCase& store = GetParam();
    Subject subject(store, store.freshDatabase());
    Metadata metadata;
    ASSERT_TRUE(subject.manager->createCollection(metadata, "faces"));
    std::vector<DbManager::Record> records;
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, "faces"));
    std::string first, second, third;
    ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(4, 1), "x", first));
    ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(4, 2), "x", second));
    ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(4, 3), "y", third));

    // An all-zero UUID and an unknown identity match no row, yet both calls must still answer
    // true.
    EXPECT_TRUE(subject.manager->removeByUUID("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(subject.manager->removeByIdentity("nobody"));
    EXPECT_TRUE(subject.manager->removeByUUID(third));
    // Removes both "x" faceprints. With the "y" one already gone by UUID, the reload below must
    // find nothing.
    EXPECT_TRUE(subject.manager->removeByIdentity("x"));
    if (!store.keepsData) return;
    // Cleared first because loadRecords appends to what it is given.
    records.clear();
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, "faces"));
    EXPECT_TRUE(records.empty());
}

TEST_P(DbManagerContract, MetadataAndIdentitiesDescribeTheNamedCollection) {
    const StoreCase& store = GetParam();
    Subject subject(store, store.freshDatabase());
    Metadata metadata;
    ASSERT_TRUE(subject.manager->createCollection(metadata, "faces"));
    std::vector<DbManager::Record> records;
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, "faces"));

    // "untouched" is a sentinel. With no metadata recorded, the call answers true but must leave
    // the struct as it was.
    CollectionMetadata described{};
    described.collection_name = "untouched";
    ASSERT_TRUE(subject.manager->getCollectionMetadata("faces", described));
    EXPECT_EQ(described.collection_name, "untouched") << "no metadata recorded yet";
    if (store.keepsData) {
        EXPECT_TRUE(subject.log.has(
            Level::warn, "No templates have been enrolled into collection, therefore collection has no metadata"));
    }

    Metadata recorded;
    recorded.template_size = 6;
    recorded.model_name = "lite_v2";
    recorded.model_options.fr_vector_compression = true;
    ASSERT_TRUE(subject.manager->writeCollectionMetadata(recorded));
    std::string uuid;
    // Three enrolments, two under "x". The faceprints match the recorded size, model and
    // compression; uuid is simply overwritten each time.
    for (const char* identity : {"x", "x", "y"})
        ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(6, 0, "lite_v2", true), identity, uuid));

    std::unordered_multimap<std::string, std::string> identities;
    const bool listed = subject.manager->getCollectionIdentities("faces", identities);
    CollectionMetadata unknown{};
    unknown.collection_name = "untouched";
    // An unknown collection answers false and leaves the out values untouched, for the memory-only
    // store too.
    EXPECT_FALSE(subject.manager->getCollectionMetadata("other", unknown));
    EXPECT_EQ(unknown.collection_name, "untouched");
    std::unordered_multimap<std::string, std::string> none;
    EXPECT_FALSE(subject.manager->getCollectionIdentities("other", none));
    EXPECT_TRUE(none.empty());
    if (!store.keepsData) {
        // listed was taken before the "other" checks, so the memory-only store's false here
        // concerns "faces" itself.
        EXPECT_FALSE(listed) << "the memory-only store leaves identities to the matcher";
        return;
    }
    ASSERT_TRUE(listed);
    // The multimap holds one entry per faceprint: 3 in all, 2 of them under "x".
    EXPECT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities.count("x"), 2u);
    EXPECT_TRUE(subject.log.has(Level::warn, "Cannot read collection metadata. Collection \"other\" does not exist!"));
    EXPECT_TRUE(subject.log.has(Level::warn, "Cannot get identities. Collection \"other\" does not exist!"));

    ASSERT_TRUE(subject.manager->getCollectionMetadata("faces", described));
    EXPECT_EQ(described.collection_name, "faces");
    // Two distinct identities ("x", "y") across three faceprints.
    EXPECT_EQ(described.num_identities, 2u);
    EXPECT_EQ(described.num_faceprints, 3u);
    EXPECT_EQ(described.model_name, "lite_v2");
    EXPECT_EQ(described.feature_vector_size_bytes, 6u);
    EXPECT_TRUE(described.model_options.fr_vector_compression);
    // Subject defaults to no encryption, and recorded.encryption kept its default of false.
    EXPECT_FALSE(described.encrypted);
}

TEST_P(DbManagerContract, DeletingTheCurrentCollectionLeavesNoneCurrent) {
    const StoreCase& store = GetParam();
    Subject subject(store, store.freshDatabase());
    Metadata metadata;
    // The same record is passed to both creates; each new collection resets it anyway.
    ASSERT_TRUE(subject.manager->createCollection(metadata, "keep"));
    ASSERT_TRUE(subject.manager->createCollection(metadata, "faces"));
    std::vector<DbManager::Record> records;
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, "faces"));
    ASSERT_TRUE(subject.manager->deleteCollection("faces"));
    std::vector<std::string> names;
    ASSERT_TRUE(subject.manager->getCollectionNames(names));
    // Holds for both kinds of store; the exact list is checked only for stores that keep data.
    EXPECT_EQ(std::count(names.begin(), names.end(), "faces"), 0);
    if (!store.keepsData) return;
    EXPECT_EQ(names, std::vector<std::string>{"keep"});
    EXPECT_FALSE(subject.manager->isCollectionInitialized());
    // A second delete of the same name is refused and logged.
    EXPECT_FALSE(subject.manager->deleteCollection("faces"));
    EXPECT_TRUE(subject.log.has(Level::warn, "Cannot delete collection. Collection \"faces\" does not exist!"));
}

TEST_P(DbManagerContract, ReconnectingForgetsTheCurrentCollection) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    Subject subject(store, connection);
    Metadata metadata;
    ASSERT_TRUE(subject.manager->createCollection(metadata, "faces"));
    std::vector<DbManager::Record> records;
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, "faces"));
    // Reconnecting to the same text keeps the store initialised but must drop the collection
    // loaded before.
    ASSERT_TRUE(subject.manager->createConnection(connection));
    EXPECT_TRUE(subject.manager->isInitialized());
    if (store.keepsData) {
        EXPECT_FALSE(subject.manager->isCollectionInitialized());
    }
}

// A collection created and loaded empty, with its metadata recorded as
// `recorded` when that has a size.
void loadEmpty(Subject& subject, const std::string& name, const Metadata& recorded = {}) {
    // The collection is created, then loaded so it becomes current, before any metadata write.
    Metadata metadata;
    ASSERT_TRUE(subject.manager->createCollection(metadata, name));
    std::vector<DbManager::Record> records;
    ASSERT_TRUE(zmtest::loadRecords(*subject.manager, records, metadata, name));
    // A template_size of 0 (the default argument) means no record, matching the rule that a size-0
    // record is never written.
    if (recorded.template_size != 0) {
        ASSERT_TRUE(subject.manager->writeCollectionMetadata(recorded));
    }
}

// template_size is the element count of the faceprint's feature_vector, so a record built here
// matches the faceprint enrolled alongside it.
Metadata metadataOf(const Faceprint& faceprint, bool encryption = false) {
    Metadata metadata;
    metadata.template_size = faceprint.feature_vector.size();
    metadata.model_name = faceprint.model_name;
    metadata.model_options = faceprint.model_options;
    metadata.encryption = encryption;
    return metadata;
}

// The metadata write keeps the first record once a faceprint is stored and
// hands back what is stored, also to a second store object that loaded the
// collection while it was empty (another process); until a faceprint is
// stored a later record replaces it; a record of size 0 is never written.
TEST_P(DbManagerContract, MetadataWriteKeepsTheFirstRecordAndHandsItBack) {
    // Both store objects share one database. second loads "faces" while it is still empty, like
    // another process would.
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    Subject first(store, connection);
    Subject second(store, connection);
    loadEmpty(first, "faces");
    std::vector<DbManager::Record> records;
    Metadata loaded;
    ASSERT_TRUE(zmtest::loadRecords(*second.manager, records, loaded, "faces"));

    Metadata empty;
    empty.model_name = "zmv5";
    Metadata stored = junkMetadata();
    // A record of size 0 is refused, and stored keeps its junk values.
    EXPECT_FALSE(first.manager->writeCollectionMetadata(empty, stored)) << "size 0 is no metadata";
    EXPECT_TRUE(sameMetadata(stored, junkMetadata()));

    const Metadata sixteen = metadataOf(makeFaceprint(16, 1));
    const Metadata thirtyTwo = metadataOf(makeFaceprint(32, 1, "lite"));
    // The first real write, made by second, is handed back as written.
    ASSERT_TRUE(second.manager->writeCollectionMetadata(thirtyTwo, stored));
    EXPECT_TRUE(sameMetadata(stored, thirtyTwo));
    // Still no faceprint is stored, so first's later record replaces the one second wrote.
    ASSERT_TRUE(first.manager->writeCollectionMetadata(sixteen, stored));
    EXPECT_TRUE(sameMetadata(stored, sixteen)) << "no faceprint backed the first record: it binds nothing";
    std::string uuid;
    // Enrolling a 16-sized faceprint binds the sixteen record.
    ASSERT_TRUE(first.manager->enrollIdentity(makeFaceprint(16, 1), "x", uuid));
    // The write still answers true. For stores that keep data, the record handed back is the
    // stored sixteen, not the thirtyTwo that was offered.
    ASSERT_TRUE(second.manager->writeCollectionMetadata(thirtyTwo, stored));
    if (!store.keepsData) return;
    EXPECT_TRUE(sameMetadata(stored, sixteen)) << "the record a faceprint backs is handed back";

    // A third store object reading afresh confirms that sixteen is what the database holds.
    Subject reader(store, connection);
    Metadata read;
    records.clear();
    ASSERT_TRUE(zmtest::loadRecords(*reader.manager, records, read, "faces"));
    EXPECT_TRUE(sameMetadata(read, sixteen));
}

// The entries of one identity are adjacent and keep their enrolment order.
TEST_P(DbManagerContract, IdentitiesOfOnePersonKeepEnrolmentOrder) {
    const StoreCase& store = GetParam();
    // Returns at once for the memory-only store; the test checks nothing for it.
    if (!store.keepsData) return;  // the matcher lists a memory-only collection
    Subject subject(store, store.freshDatabase());
    // Metadata is recorded up front, so each enrolment below matches it.
    loadEmpty(subject, "faces", metadataOf(makeFaceprint(8, 0)));
    std::vector<std::string> enrolled;
    // Each "x" enrolment is followed by a distinct "y0".."y4". In enrolment order the "x" entries
    // are separated, and the listing must still show them in that order.
    for (int i = 0; i < 5; ++i) {
        std::string uuid;
        ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(8, i), "x", uuid));
        enrolled.push_back(uuid);
        ASSERT_TRUE(subject.manager->enrollIdentity(makeFaceprint(8, 10 + i), "y" + std::to_string(i), uuid));
    }
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_TRUE(subject.manager->getCollectionIdentities("faces", identities));
    std::vector<std::string> listed;
    // equal_range yields the "x" entries, and their UUIDs must equal the enrolment order.
    const auto range = identities.equal_range("x");
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    EXPECT_EQ(listed, enrolled);
}

// A load that fails or throws leaves no collection current, so nothing can
// be written into the collection loaded before it.
TEST_P(DbManagerContract, FailedLoadLeavesNoCollectionCurrent) {
    const StoreCase& store = GetParam();
    // Skipped for the memory-only store, whose loads succeed for any name.
    if (!store.keepsData) return;  // the memory-only store always has a current collection
    const std::string connection = store.freshDatabase();
    {
        Subject sealer(store, connection, /*encryption=*/true);
        loadEmpty(sealer, "sealed", metadataOf(makeFaceprint(8, 0), true));
        std::string uuid;
        ASSERT_TRUE(sealer.manager->enrollIdentity(makeFaceprint(8, 0), "x", uuid));
    }
    // A name that does not exist must answer false. An encrypted collection loaded by a store
    // without encryption must throw std::runtime_error.
    const struct {
        const char* name;
        const char* collection;
        bool throws;
    } cases[] = {
        {"missing collection", "typo", false},
        {"encryption differs", "sealed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store without encryption per case. loadEmpty makes "faces" current first, so the
        // check at the end shows the failed load dropped it. In the second case "faces" already
        // exists, which createCollection accepts.
        Subject subject(store, connection);
        loadEmpty(subject, "faces");
        std::vector<DbManager::Record> records;
        Metadata metadata;
        if (c.throws) {
            EXPECT_THROW(zmtest::loadRecords(*subject.manager, records, metadata, c.collection), std::runtime_error);
        } else {
            EXPECT_FALSE(zmtest::loadRecords(*subject.manager, records, metadata, c.collection));
        }
        EXPECT_FALSE(subject.manager->isCollectionInitialized());
    }
}

// The template cipher carries no authentication: a wrong key is found by
// what it decrypts to, and the load is refused before anything is handed over.
TEST_P(DbManagerContract, WrongEncryptionKeyIsRefusedAtLoad) {
    const StoreCase& store = GetParam();
    if (!store.keepsData) return;
    const std::string connection = store.freshDatabase();
    {
        // The owner enrols three faceprints under the right key and is destroyed at the end of the
        // block.
        Subject owner(store, connection, true, "the right key");
        loadEmpty(owner, "sealed", metadataOf(makeFaceprint(8, 0), true));
        for (int i = 0; i < 3; ++i) {
            std::string uuid;
            ASSERT_TRUE(owner.manager->enrollIdentity(makeFaceprint(8, i), "person " + std::to_string(i), uuid));
        }
    }
    // Same encryption setting, different key.
    Subject intruder(store, connection, true, "a wrong key");
    std::vector<DbManager::Record> records;
    Metadata metadata;
    std::string message;
    // If the load does not throw, message stays empty and the prefix check below fails.
    try {
        zmtest::loadRecords(*intruder.manager, records, metadata, "sealed");
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // An rfind at position 0 returning 0 means the message starts with "wrong encryption key".
    EXPECT_EQ(message.rfind("wrong encryption key", 0), 0u) << message;
    // records started empty, and loadRecords leaves them unchanged after a throw, so nothing was
    // handed over.
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(intruder.manager->isCollectionInitialized());

    // A store with the right key still loads all three, so the data itself is intact.
    Subject owner(store, connection, true, "the right key");
    records.clear();
    ASSERT_TRUE(zmtest::loadRecords(*owner.manager, records, metadata, "sealed"));
    EXPECT_EQ(records.size(), 3u);
}

// Fields in order: name, make, freshDatabase, keepsData, acceptsNulInIdentity, raw. The
// memory-only store ignores the connection text, keeps no data, accepts NUL and has no raw
// database.
const StoreCase kStores[] = {
    {"MemoryOnly",
     [](std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options) {
         // Converted explicitly, so the lambda's deduced return type is the base-class pointer
         // that make expects.
         return std::unique_ptr<DbManager>(std::make_unique<Zomerlin::MemoryOnly>(std::move(logger), options));
     },
     [] { return std::string("ignored by the memory-only store"); }, false, true, std::nullopt},
};

// The name generator appends the store name to each test, for example
// Stores/DbManagerContract.RemovalsRunAlsoWhenNothingMatches/MemoryOnly.
INSTANTIATE_TEST_SUITE_P(Stores, DbManagerContract, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zmtest
