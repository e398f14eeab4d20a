/*
 * Checks the store used with DatabaseManagementSystem::NONE, which remembers the name of the
 * collection it created and otherwise answers with success without keeping data. Each test builds
 * a store on a CapturedLogger so that the warnings it writes can be compared. The helpers call the
 * store with output arguments seeded with sentinel values, which shows which outputs it clears and
 * which it never fills.
 */
#include "memory_only.h"

#include <gtest/gtest.h>

#include <set>

#include "db_manager_contract.h"
#include "error_text.h"
#include "identity_test_support.h"

namespace zmtest {
namespace {

using Zomerlin::CollectionMetadata;
using Zomerlin::ConfigurationOptions;
using Zomerlin::DbManager;
using Zomerlin::MemoryOnly;
using Level = spdlog::level::level_enum;

// The warning text, compared word for word, that the store logs when metadata is asked for a name
// other than the collection it holds.
const char kOtherName[] = "Can only get metadata for current collection when using DatabaseManagementSystem::NONE";

// The vector starts with "stale". A fresh store must give {}, so getCollectionNames clears what it
// is given before it lists.
std::vector<std::string> names(MemoryOnly& store) {
    std::vector<std::string> out = {"stale"};
    EXPECT_TRUE(store.getCollectionNames(out));
    return out;
}

bool metadataOf(MemoryOnly& store, const std::string& name) {
    CollectionMetadata metadata{};
    metadata.collection_name = "untouched";
    const bool answer = store.getCollectionMetadata(name, metadata);
    EXPECT_EQ(metadata.collection_name, "untouched") << "the store never fills the record";
    return answer;
}

TEST(MemoryOnly, RemembersOneCollectionName) {
    CapturedLogger log;
    MemoryOnly store(log.logger, ConfigurationOptions{});
    EXPECT_EQ(names(store), std::vector<std::string>{});

    DbManager::CollectionMetadataInternal metadata;
    metadata.template_size = 9;
    ASSERT_TRUE(store.createCollection(metadata, "A"));
    // createCollection leaves the caller's metadata as it was: 9 stays 9.
    EXPECT_EQ(metadata.template_size, 9u);
    EXPECT_EQ(names(store), std::vector<std::string>{"A"});
    EXPECT_TRUE(metadataOf(store, "A"));
    EXPECT_TRUE(log.at(Level::warn).empty());

    // Loading another name succeeds and changes nothing.
    std::vector<DbManager::Record> records{{{1.0f}, "kept", "uuid"}};
    // Loading a second name returns true yet keeps "A" as the current collection. Only the
    // metadata query for "B" warns.
    ASSERT_TRUE(zmtest::loadRecords(store, records, metadata, "B"));
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(metadata.template_size, 9u);
    EXPECT_FALSE(metadataOf(store, "B"));
    EXPECT_EQ(log.at(Level::warn), std::vector<std::string>{kOtherName});

    // Deleting a name the store does not hold still succeeds, and "A" stays.
    EXPECT_TRUE(store.deleteCollection("B"));
    EXPECT_EQ(names(store), std::vector<std::string>{"A"});
    EXPECT_TRUE(store.deleteCollection("A"));
    EXPECT_EQ(names(store), std::vector<std::string>{});
}

TEST(MemoryOnly, AnswersYesWithoutStoringAndLeavesIdentitiesToTheMatcher) {
    CapturedLogger log;
    MemoryOnly store(log.logger, ConfigurationOptions{});
    std::string text = "untouched";
    EXPECT_TRUE(store.getDatabaseConnectionString(text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(store.createConnection("anything at all"));
    EXPECT_TRUE(store.isInitialized());
    EXPECT_TRUE(store.isCollectionInitialized()) << "enrolment works before any load";
    EXPECT_TRUE(store.removeByUUID("x"));
    EXPECT_TRUE(store.removeByIdentity("x"));
    DbManager::CollectionMetadataInternal metadata;
    // A template size of 0 is refused and 4 is accepted. Nothing is stored either way.
    EXPECT_FALSE(store.writeCollectionMetadata(metadata)) << "no faceprint has length 0";
    metadata.template_size = 4;
    EXPECT_TRUE(store.writeCollectionMetadata(metadata));

    std::unordered_multimap<std::string, std::string> identities{{"kept", "uuid"}};
    // Returns false and leaves the caller's entry in place, so identities have to come from the
    // matcher.
    EXPECT_FALSE(store.getCollectionIdentities("", identities));
    EXPECT_EQ(identities.size(), 1u);

    std::set<std::string> uuids;
    for (int i = 0; i < 3; ++i) {
        std::string uuid;
        ASSERT_TRUE(store.enrollIdentity(makeFaceprint(4, i), "x", uuid));
        EXPECT_TRUE(isLowerUuid(uuid)) << uuid;
        uuids.insert(uuid);
    }
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_TRUE(log.at(Level::warn).empty());
}

TEST(MemoryOnly, RefusesEncryptionWithoutAKey) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.encrypt_database.enable_encryption = true;
    // errorOf returns the text of what the lambda throws. Enabling encryption with no key set in
    // the options is refused at construction.
    EXPECT_EQ(errorOf([&] { MemoryOnly store(log.logger, options); }),
              "Must provide encryption key if encryption is enabled");
}

}  // namespace
}  // namespace zmtest
