// What a database store does with records another writer stored: the store
// contract for collections written by an older release or another program
// (tables and rows made here with the statements the stores have always
// used), run on every store that has a database.
//
// - A record that an enrolment would refuse never enters memory: it stays in
//   the database, is not searched, and is named in one warning per load.
// - The right key always opens its collection; a wrong key is refused on every
//   collection that holds a record, at a load and at an identity listing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cpp_matcher.h"
#include "db_manager_contract.h"
#include "error_text.h"
#include "identity_test_support.h"
#include "sha256.h"
#include "template_crypto.h"

namespace zmtest {
namespace {

using Zomerlin::Candidate;
using Zomerlin::ConfigurationOptions;
using Zomerlin::CppMatcher;
using Zomerlin::DbManager;
using Zomerlin::ErrorCode;
using Zomerlin::Faceprint;
using Metadata = DbManager::CollectionMetadataInternal;
using Level = spdlog::level::level_enum;

const char* const kRightKey = "the right key";

std::string bytesOf(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The template cipher as every store derives it from a key text.
Util::Cryptography::TemplateCrypto cipherFor(const std::string& keyText) {
    std::array<unsigned char, 32> digest{};
    Util::Cryptography::sha256(keyText, digest);
    std::array<unsigned char, 16> key{};
    std::copy(digest.begin(), digest.begin() + 16, key.begin());
    return Util::Cryptography::TemplateCrypto(key);
}

// One stored faceprint; with `key` its identity and template are stored
// encrypted under that key text.
struct Row {
    std::string uuid;
    std::string identity;
    std::vector<float> vector;
    std::optional<std::string> key;
};

// Collection `name` written as the previous release wrote it: the store's
// two tables, an optional metadata row and rows of raw bytes.
void writeCollection(const RawDatabase& raw, const std::string& connection, const std::string& name,
                     const std::optional<Metadata>& metadata, const std::vector<Row>& rows) {
    raw.exec(connection, raw.createCollectionSql(name));
    if (metadata) {
        raw.exec(connection, "INSERT INTO \"" + name +
                                 "_metadata\" (template_size, model_name, model_options, encryption) VALUES (" +
                                 std::to_string(metadata->template_size) + ", '" + metadata->model_name + "', '" +
                                 DbManager::stringifyModelOptions(metadata->model_options) + "', " +
                                 (metadata->encryption ? "TRUE" : "FALSE") + ")");
    }
    std::vector<RawDatabase::Row> stored;
    for (const Row& row : rows) {
        if (!row.key) {
            stored.push_back({row.uuid, row.identity, bytesOf(row.vector)});
            continue;
        }
        auto cipher = cipherFor(*row.key);
        std::vector<unsigned char> identity;
        std::vector<float> vector;
        cipher.encryptBuffer(row.identity, identity);
        cipher.encryptBuffer(row.vector, vector);
        stored.push_back({row.uuid, std::string(identity.begin(), identity.end()), bytesOf(vector)});
    }
    raw.insertRows(connection, name, stored);
}

Metadata metadataOf(std::size_t size, bool packed, bool encrypted) {
    Metadata m;
    m.template_size = size;
    m.model_name = "zmv5";
    m.model_options.fr_vector_compression = packed;
    m.encryption = encrypted;
    return m;
}

std::string uuidOf(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "6a1f0c2e-0000-4000-8000-%012d", i);
    return text;
}

// A random direction of `n` values, of unit length; two seeds give
// unrelated faces.
std::vector<double> directionOf(std::size_t n, int seed) {
    std::mt19937 engine(static_cast<unsigned>(seed) * 7919u + 13u);
    return randomDirection(n, engine);
}

// `values` as a faceprint holds them: floats, or packed at scale 32768 two
// per slot as the recognizer packs them.
std::vector<float> storedForm(const std::vector<double>& values, bool packed) {
    if (!packed) return std::vector<float>(values.begin(), values.end());
    std::vector<std::int16_t> q;
    for (double x : values) q.push_back(static_cast<std::int16_t>(std::lround(32768.0 * x)));
    std::vector<float> out(q.size() / 2);
    std::memcpy(out.data(), q.data(), out.size() * 4);
    return out;
}

// A faceprint of `size` slots as the recognizer makes them.
std::vector<float> vectorOf(std::size_t size, int seed, bool packed) {
    return storedForm(directionOf(packed ? 2 * size : size, seed), packed);
}

// A template: the mean of two faceprints of one person, of length about 0.95.
std::vector<float> templateOf(std::size_t size, int seed, bool packed) {
    const std::vector<double> first = directionOf(packed ? 2 * size : size, seed);
    const std::vector<double> noise = directionOf(first.size(), seed + 1000);
    std::vector<double> second(first.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        second[i] = first[i] + 0.5 * noise[i];
        sum += second[i] * second[i];
    }
    std::vector<double> mean(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) mean[i] = (first[i] + second[i] / std::sqrt(sum)) / 2;
    return storedForm(mean, packed);
}

Faceprint faceprintOf(std::vector<float> vector, bool packed) {
    Faceprint f = makeFaceprint(1, 0, "zmv5", packed);
    f.feature_vector = std::move(vector);
    return f;
}

ConfigurationOptions optionsWith(bool packed, const std::optional<std::string>& key) {
    ConfigurationOptions options;
    options.dbms = Zomerlin::DatabaseManagementSystem::NONE;  // the store is handed over
    options.fr_vector_compression = packed;
    options.encrypt_database.enable_encryption = key.has_value();
    options.encrypt_database.key = key.value_or("");
    return options;
}

// A store of the case, connected, with its log captured.
struct Opened {
    Opened(const StoreCase& store, const std::string& connection, bool packed, const std::optional<std::string>& key)
        : manager(store.make(log.logger, optionsWith(packed, key))) {
        EXPECT_TRUE(manager->createConnection(connection));
    }
    CapturedLogger log;
    std::unique_ptr<DbManager> manager;
};

// What a load answers: the UUIDs read, or the exception's text.
struct Answer {
    std::set<std::string> uuids;
    std::string error;
};
Answer load(DbManager& store, const std::string& name) {
    Answer answer;
    std::vector<DbManager::Record> records;
    Metadata metadata;
    try {
        EXPECT_TRUE(zmtest::loadRecords(store, records, metadata, name));
    } catch (const std::exception& e) {
        answer.error = e.what();
    }
    for (const auto& record : records) answer.uuids.insert(record.UUID);
    return answer;
}
Answer list(DbManager& store, const std::string& name) {
    Answer answer;
    std::unordered_multimap<std::string, std::string> identities;
    try {
        EXPECT_TRUE(store.getCollectionIdentities(name, identities));
    } catch (const std::exception& e) {
        answer.error = e.what();
        EXPECT_TRUE(identities.empty());
    }
    for (const auto& [identity, uuid] : identities) answer.uuids.insert(uuid);
    return answer;
}

std::set<std::string> uuidsOf(const std::vector<Row>& rows) {
    std::set<std::string> out;
    for (const Row& row : rows) out.insert(row.uuid);
    return out;
}


// Rows an enrolment refuses (older releases enrolled +inf vectors; any writer
// of the database may store anything) were installed by loads: every probe
// then identified as a +inf row with similarity 1.0, and an identity that is
// not UTF-8 broke the Python text of every answer naming it. They are left
// out of memory, stay in the database, and one warning names them.
TEST_P(DatabaseStoreContract, RecordsAnEnrolmentRefusesAreLeftOutOfLoadsAndNamed) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> plantedInf(128, 0.0f);
    plantedInf[0] = inf;
    std::vector<float> tripled = vectorOf(128, 40, false);
    for (float& x : tripled) x *= 3;
    std::vector<float> allMax(64);
    const std::int16_t max[2] = {32767, 32767};
    for (float& slot : allMax) std::memcpy(&slot, max, 4);
    const struct {
        const char* name;
        bool packed;
        bool encrypted;
        std::string identity;
        std::vector<float> vector;
        const char* why;
    } cases[] = {
        {"+inf", false, false, "planted", plantedInf, "feature vector holds a value that is not finite"},
        {"three times unit length", false, false, "planted", tripled, "feature vector has length 3"},
        {"all zeros", false, false, "planted", std::vector<float>(128, 0.0f), "feature vector is all zeros"},
        {"another length", false, false, "planted", vectorOf(64, 41, false),
         "feature vector has 64 elements where the collection has 128"},
        {"identity not UTF-8", false, false, "pl\xff" "nted", vectorOf(128, 42, false), "identity is not UTF-8 text"},
        {"packed, every value +32767", true, false, "planted", allMax, "feature vector has length 11.3"},
        {"encrypted, +inf", false, true, "planted", plantedInf, "feature vector holds a value that is not finite"},
        {"encrypted, identity not UTF-8", false, true, "pl\xff" "nted", vectorOf(128, 43, false),
         "identity is not UTF-8 text"},
    };
    const std::size_t count = sizeof cases / sizeof cases[0];
    std::vector<std::vector<Row>> written(count);
    for (std::size_t n = 0; n < count; ++n) {
        const auto& c = cases[n];
        const std::size_t size = c.packed ? 64 : 128;
        const std::optional<std::string> key = c.encrypted ? std::optional<std::string>(kRightKey) : std::nullopt;
        for (int i = 0; i < 3; ++i)
            written[n].push_back({uuidOf(i), std::string("person ") + char('a' + i), vectorOf(size, i, c.packed), key});
        written[n].push_back({uuidOf(99), c.identity, c.vector, key});
        writeCollection(*store.raw, connection, "planted" + std::to_string(n),
                        metadataOf(size, c.packed, c.encrypted), written[n]);
    }
    // One matcher on the store, and one more store for the listings, per
    // layout and encryption setting.
    struct Reader {
        Reader(const StoreCase& store, const std::string& connection, bool packed, bool encrypted)
            : options(optionsWith(packed, encrypted ? std::optional<std::string>(kRightKey) : std::nullopt)),
              matcher(options, log.logger, store.make(log.logger, options)),
              lister(store, connection, packed, options.encrypt_database.enable_encryption
                                                   ? std::optional<std::string>(kRightKey)
                                                   : std::nullopt) {
            EXPECT_EQ(matcher.createDatabaseConnection(connection), ErrorCode::NO_ERROR);
        }
        CapturedLogger log;
        ConfigurationOptions options;
        CppMatcher matcher;
        Opened lister;
    };
    std::map<std::pair<bool, bool>, std::unique_ptr<Reader>> readers;
    for (std::size_t n = 0; n < count; ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string name = "planted" + std::to_string(n);
        const std::size_t size = c.packed ? 64 : 128;
        auto& reader = readers[{c.packed, c.encrypted}];
        if (!reader) reader = std::make_unique<Reader>(store, connection, c.packed, c.encrypted);
        CppMatcher& matcher = reader->matcher;
        const std::size_t warned = reader->log.at(Level::warn).size();
        ASSERT_EQ(matcher.loadCollection(name), ErrorCode::NO_ERROR);
        std::unordered_multimap<std::string, std::string> identities;
        ASSERT_EQ(matcher.getCollectionIdentities(name, identities), ErrorCode::NO_ERROR);
        EXPECT_EQ(identities.size(), 3u);
        EXPECT_EQ(identities.count(c.identity), 0u);

        // A stranger matches nobody; each person still finds their own record.
        Faceprint probe = faceprintOf(vectorOf(size, 77, c.packed), c.packed);
        Candidate candidate{};
        bool found = false;
        ASSERT_EQ(matcher.identifyTopCandidate(probe, candidate, found, 0.4f), ErrorCode::NO_ERROR);
        EXPECT_FALSE(found) << candidate.identity << " " << candidate.similarity_measure;
        probe.feature_vector = written[n][1].vector;
        ASSERT_EQ(matcher.identifyTopCandidate(probe, candidate, found, 0.4f), ErrorCode::NO_ERROR);
        EXPECT_EQ(candidate.UUID, uuidOf(1));

        const std::vector<std::string> warnings = reader->log.at(Level::warn);
        ASSERT_EQ(warnings.size(), warned + 1);
        const std::string expected = "Collection \"" + name + "\": 1 of 4 stored faceprints were not loaded and are "
                                     "not searched; they stay in the database as they are";
        EXPECT_EQ(warnings.back().rfind(expected, 0), 0u) << warnings.back();
        EXPECT_NE(warnings.back().find(": " + uuidOf(99) + " (" + c.why), std::string::npos) << warnings.back();
        EXPECT_EQ(store.raw->query(connection, "SELECT count(*) FROM \"" + name + "\""), "4");

        // A listing of the collection while it is not loaded says the same.
        Opened& other = reader->lister;
        const std::size_t listedBefore = other.log.at(Level::warn).size();
        EXPECT_EQ(list(*other.manager, name).uuids, uuidsOf({written[n][0], written[n][1], written[n][2]}));
        ASSERT_EQ(other.log.at(Level::warn).size(), listedBefore + 1);
        EXPECT_NE(other.log.at(Level::warn).back().find("were not listed"), std::string::npos);
    }
}

// The verdict on a key is taken over the records as a whole. The right key
// was refused when one record did not decrypt to a unit vector (a template
// averaged from faceprints, a record enrolled under another key into the
// empty collection) or when the missing metadata row made the check read a
// packed collection as floats; a wrong key must still be refused on every
// collection that holds a record the right key wrote, at a load and at an
// identity listing, with the same message.
TEST_P(DatabaseStoreContract, TheRightKeyAlwaysOpensItsCollectionAndAWrongKeyNever) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    const std::string otherKey = "the key of an earlier mistake";
    struct Case {
        std::string name;
        bool packed;
        bool withMetadata;
        std::vector<Row> rows;
        std::set<std::string> opened;  // what the right key reads
    };
    std::vector<Case> cases;
    for (bool packed : {false, true}) {
        const std::size_t size = packed ? 64 : 128;
        const std::string layout = packed ? "packed" : "plain";
        Case release{"previous release, 35 faceprints, one an averaged template (" + layout + ")", packed, true, {}, {}};
        for (int i = 0; i < 34; ++i)
            release.rows.push_back({uuidOf(i), "person " + std::to_string(i), vectorOf(size, i, packed), kRightKey});
        release.rows.push_back(
            {uuidOf(34), "person 0", templateOf(size, 0, packed), kRightKey});
        cases.push_back(release);

        Case missing{"metadata row missing (" + layout + ")", packed, false, {}, {}};
        for (int i = 0; i < 20; ++i)
            missing.rows.push_back({uuidOf(i), "person " + std::to_string(i), vectorOf(size, i, packed), kRightKey});
        cases.push_back(missing);

        Case mixed{"one faceprint under another key, then 50 under the right key (" + layout + ")", packed, true, {},
                   {}};
        mixed.rows.push_back({uuidOf(0), "mistake", vectorOf(size, 0, packed), otherKey});
        for (int i = 1; i <= 50; ++i)
            mixed.rows.push_back({uuidOf(i), "person " + std::to_string(i), vectorOf(size, i, packed), kRightKey});
        cases.push_back(mixed);

        Case single{"a single faceprint (" + layout + ")", packed, true, {{uuidOf(0), "x", vectorOf(size, 3, packed),
                                                                           kRightKey}}, {}};
        cases.push_back(single);
    }
    {
        std::vector<float> plantedInf(128, 0.0f);
        plantedInf[0] = std::numeric_limits<float>::infinity();
        Case unfit{"unfit faceprints among the right key's", false, true, {}, {}};
        for (int i = 0; i < 10; ++i)
            unfit.rows.push_back({uuidOf(i), "person " + std::to_string(i), vectorOf(128, i, false), kRightKey});
        unfit.rows.push_back({uuidOf(10), "planted", plantedInf, kRightKey});
        unfit.rows.push_back({uuidOf(11), "zero", std::vector<float>(128, 0.0f), kRightKey});
        cases.push_back(unfit);
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        Case& c = cases[n];
        const std::size_t size = c.packed ? 64 : 128;
        for (const Row& row : c.rows)
            if (row.key == std::optional<std::string>(kRightKey) && row.identity != "planted" && row.identity != "zero")
                c.opened.insert(row.uuid);
        writeCollection(*store.raw, connection, "sealed" + std::to_string(n),
                        c.withMetadata ? std::optional<Metadata>(metadataOf(size, c.packed, true)) : std::nullopt,
                        c.rows);
    }
    // One store per key and layout; every collection is read through each.
    std::map<std::pair<std::string, bool>, std::unique_ptr<Opened>> opened;
    for (const char* key : {kRightKey, "a wrong key", "the right key "})
        for (bool packed : {false, true})
            opened[{key, packed}] = std::make_unique<Opened>(store, connection, packed, std::string(key));
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string name = "sealed" + std::to_string(n);
        Opened& right = *opened[{kRightKey, c.packed}];
        const std::size_t warned = right.log.at(Level::warn).size();
        const Answer loaded = load(*right.manager, name);
        EXPECT_EQ(loaded.error, "");
        EXPECT_EQ(loaded.uuids, c.opened);
        const Answer listed = list(*right.manager, name);
        EXPECT_EQ(listed.error, "");
        EXPECT_EQ(listed.uuids, c.opened);
        // The rest is named, as any record that is not fit.
        EXPECT_EQ(right.log.at(Level::warn).size(), warned + (c.opened.size() != c.rows.size() ? 2 : 0));

        for (const char* wrong : {"a wrong key", "the right key "}) {
            SCOPED_TRACE(wrong);
            Opened& intruder = *opened[{wrong, c.packed}];
            const Answer refused = load(*intruder.manager, name);
            EXPECT_EQ(refused.error.rfind("wrong encryption key: ", 0), 0u) << refused.error;
            EXPECT_TRUE(refused.uuids.empty());
            EXPECT_FALSE(intruder.manager->isCollectionInitialized());
            EXPECT_EQ(list(*intruder.manager, name).error, refused.error);
        }
        EXPECT_EQ(store.raw->query(connection, "SELECT count(*) FROM \"" + name + "\""),
                  std::to_string(c.rows.size()));
    }
}

// Listing the identities of a collection that is not loaded decrypts the
// faceprints too: an identity of one character alone decrypts to text under
// half of all wrong keys, which were answered with an invented name.
TEST_P(DatabaseStoreContract, ListingIdentitiesWithAWrongKeyIsRefusedLikeALoad) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    // One identity of one character: half of all wrong keys decrypt it to text.
    const std::vector<Row> rows = {{uuidOf(0), "$", vectorOf(128, 0, false), kRightKey}};
    writeCollection(*store.raw, connection, "sealed", metadataOf(128, false, true), rows);
    Opened right(store, connection, false, kRightKey);
    EXPECT_EQ(list(*right.manager, "sealed").uuids, uuidsOf(rows));
    int answered = 0;
    for (int k = 0; k < 8; ++k) {
        Opened intruder(store, connection, false, "wrong key " + std::to_string(k));
        const Answer listed = list(*intruder.manager, "sealed");
        if (listed.error.rfind("wrong encryption key: ", 0) != 0) ++answered;
        EXPECT_EQ(listed.error, load(*intruder.manager, "sealed").error) << k;
    }
    EXPECT_EQ(answered, 0);
}

// Collections as the previous release left them, plain and encrypted, each
// holding a template averaged from two faceprints: they load whole and every
// faceprint finds its own record, as they did under that release.
TEST_P(DatabaseStoreContract, CollectionsOfThePreviousReleaseLoadAndAnswerAsBefore) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    for (bool encrypted : {false, true}) {
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") + (packed ? ", packed" : ", floats"));
            const std::string name = std::string(encrypted ? "sealed" : "open") + (packed ? "_packed" : "_floats");
            const std::size_t size = packed ? 64 : 128;
            const std::optional<std::string> key = encrypted ? std::optional<std::string>(kRightKey) : std::nullopt;
            std::vector<Row> rows;
            for (int i = 0; i < 34; ++i)
                rows.push_back({uuidOf(i), "person " + std::to_string(i), vectorOf(size, i, packed), key});
            rows.push_back({uuidOf(34), "person 0", templateOf(size, 0, packed), key});
            writeCollection(*store.raw, connection, name, metadataOf(size, packed, encrypted), rows);

            CapturedLogger log;
            const ConfigurationOptions options = optionsWith(packed, key);
            CppMatcher matcher(options, log.logger, store.make(log.logger, options));
            ASSERT_EQ(matcher.createDatabaseConnection(connection), ErrorCode::NO_ERROR);
            ASSERT_EQ(matcher.loadCollection(name), ErrorCode::NO_ERROR);
            EXPECT_TRUE(log.at(Level::warn).empty());
            std::unordered_multimap<std::string, std::string> identities;
            ASSERT_EQ(matcher.getCollectionIdentities(name, identities), ErrorCode::NO_ERROR);
            EXPECT_EQ(identities.size(), 35u);
            EXPECT_EQ(identities.count("person 0"), 2u);
            Zomerlin::CollectionMetadata described{};
            ASSERT_EQ(matcher.getCollectionMetadata(name, described), ErrorCode::NO_ERROR);
            EXPECT_EQ(described.num_faceprints, 35u);
            for (const Row& row : rows) {
                const Faceprint probe = faceprintOf(row.vector, packed);
                Candidate candidate{};
                bool found = false;
                ASSERT_EQ(matcher.identifyTopCandidate(probe, candidate, found, 0.8f), ErrorCode::NO_ERROR);
                EXPECT_TRUE(found);
                EXPECT_EQ(candidate.identity, row.identity) << row.uuid;
            }
            // A new faceprint of the averaged person's is enrolled beside them.
            std::string uuid;
            EXPECT_EQ(matcher.enrollIdentity(faceprintOf(vectorOf(size, 60, packed), packed), "person 0", uuid),
                      ErrorCode::NO_ERROR);
        }
    }
}

// Metadata that no faceprint backs bound the collection for good: recorded
// from a probe by the previous release, or a row left alone by a half pair
// repaired. While a collection holds no faceprint the first enrolment
// replaces it; once one is stored, the row stands.
TEST_P(DatabaseStoreContract, MetadataNoFaceprintBacksBindsNothing) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    Metadata probe = metadataOf(6, false, false);
    Metadata orphan = metadataOf(64, true, false);
    orphan.model_name = "lite";
    writeCollection(*store.raw, connection, "probed", probe, {});
    writeCollection(*store.raw, connection, "orphaned", orphan, {});
    writeCollection(*store.raw, connection, "backed", metadataOf(128, false, false),
                    {{uuidOf(0), "ann", vectorOf(128, 0, false), std::nullopt}});
    CapturedLogger log;
    const ConfigurationOptions options = optionsWith(false, std::nullopt);
    CppMatcher matcher(options, log.logger, store.make(log.logger, options));
    ASSERT_EQ(matcher.createDatabaseConnection(connection), ErrorCode::NO_ERROR);
    for (const char* name : {"probed", "orphaned"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(matcher.loadCollection(name), ErrorCode::NO_ERROR);
        std::string uuid;
        ASSERT_EQ(matcher.enrollIdentity(faceprintOf(vectorOf(128, 1, false), false), "bob", uuid),
                  ErrorCode::NO_ERROR);
        Zomerlin::CollectionMetadata described{};
        ASSERT_EQ(matcher.getCollectionMetadata(name, described), ErrorCode::NO_ERROR);
        EXPECT_EQ(described.feature_vector_size_bytes, 128u);
        EXPECT_EQ(described.num_faceprints, 1u);
        EXPECT_EQ(store.raw->query(connection, "SELECT count(*) FROM \"" + std::string(name) + "_metadata\""), "1");
    }
    ASSERT_EQ(matcher.loadCollection("backed"), ErrorCode::NO_ERROR);
    std::string uuid;
    Faceprint other = faceprintOf(vectorOf(64, 1, true), true);
    EXPECT_EQ(errorOf([&] { matcher.enrollIdentity(other, "bob", uuid); }).rfind(
                  "[Error] Faceprint metadata does not match metadata in collection\n", 0),
              0u);
    EXPECT_EQ(store.raw->query(connection, "SELECT template_size FROM \"backed_metadata\""), "128");
}


bool tableExists(const RawDatabase& raw, const std::string& connection, const std::string& table) {
    try {
        raw.query(connection, "SELECT count(*) FROM \"" + table + "\"");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Beside collection "y" the name "y_metadata" is y's metadata table: a new
// collection of that name went unlisted and later stopped "y" from being made
// (with a raw server error). Such names are refused for new collections; one
// stored by an older release keeps working; and a collection operation that
// the database refuses answers its error code with the database's reason
// logged, never an exception.
TEST_P(DatabaseStoreContract, CollectionNamesThatNameMetadataTables) {
    const StoreCase& store = GetParam();
    const std::string connection = store.freshDatabase();
    const RawDatabase& raw = *store.raw;
    writeCollection(raw, connection, "kept_metadata", metadataOf(4, false, false),
                    {{uuidOf(1), "ann", vectorOf(4, 1, false), std::nullopt}});
    raw.exec(connection, raw.createCollectionSql("other"));
    raw.exec(connection, "CREATE INDEX \"taken_metadata\" ON \"other\" (uuid)");
    CapturedLogger log;
    const ConfigurationOptions options = optionsWith(false, std::nullopt);
    CppMatcher matcher(options, log.logger, store.make(log.logger, options));
    ASSERT_EQ(matcher.createDatabaseConnection(connection), ErrorCode::NO_ERROR);

    const struct {
        const char* label;
        const char* name;
        ErrorCode code;
        std::string logged;  // the error line, or its start
    } cases[] = {
        {"a new name ending in _metadata", "y_metadata", ErrorCode::COLLECTION_CREATION_ERROR,
         DbManager::metadataSuffixRefusal("y_metadata")},
        {"its owner, made afterwards", "y", ErrorCode::NO_ERROR, ""},
        {"the owner's metadata table", "y_metadata", ErrorCode::COLLECTION_CREATION_ERROR,
         "Collection name \"y_metadata\" names the metadata table of collection \"y\""},
        {"a stored collection of such a name", "kept_metadata", ErrorCode::NO_ERROR, ""},
        {"an index holds the metadata table's name", "taken", ErrorCode::COLLECTION_CREATION_ERROR,
         "Cannot create collection. Collection \"taken\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = log.at(Level::err).size();
        ErrorCode code = ErrorCode::FAILED;
        EXPECT_EQ(errorOf([&] { code = matcher.createCollection(c.name); }), "no exception");
        EXPECT_EQ(code, c.code);
        const std::vector<std::string> errors = log.at(Level::err);
        if (c.logged.empty()) {
            EXPECT_EQ(errors.size(), before);
        } else {
            ASSERT_EQ(errors.size(), before + 1);
            EXPECT_EQ(errors.back().rfind(c.logged, 0), 0u) << errors.back();
        }
    }
    EXPECT_FALSE(tableExists(raw, connection, "y_metadata_metadata"));
    EXPECT_FALSE(tableExists(raw, connection, "taken"));
    std::vector<std::string> names;
    ASSERT_EQ(matcher.getCollectionNames(names), ErrorCode::NO_ERROR);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"kept_metadata", "other", "y"}));
    ASSERT_EQ(matcher.loadCollection("kept_metadata"), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher.getCollectionIdentities("kept_metadata", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 1u);

    // Made at the same moment by two processes: one collection, one refusal.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string owner = "race" + std::to_string(round);
        CapturedLogger otherLog;
        CppMatcher other(options, otherLog.logger, store.make(otherLog.logger, options));
        ASSERT_EQ(other.createDatabaseConnection(connection), ErrorCode::NO_ERROR);
        std::string ownerError, suffixError;
        ErrorCode ownerCode = ErrorCode::FAILED, suffixCode = ErrorCode::FAILED;
        std::thread first([&] { ownerError = errorOf([&] { ownerCode = matcher.createCollection(owner); }); });
        suffixError = errorOf([&] { suffixCode = other.createCollection(owner + "_metadata"); });
        first.join();
        EXPECT_EQ(ownerError, "no exception");
        EXPECT_EQ(suffixError, "no exception");
        EXPECT_EQ(ownerCode, ErrorCode::NO_ERROR);
        EXPECT_EQ(suffixCode, ErrorCode::COLLECTION_CREATION_ERROR);
        EXPECT_FALSE(tableExists(raw, connection, owner + "_metadata_metadata"));
    }
}

}  // namespace
}  // namespace zmtest
