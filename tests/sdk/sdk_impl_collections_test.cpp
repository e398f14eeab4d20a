// SDK collections and identification on the memory-only store: exact
// similarities and probabilities of top-1, top-N and batch searches, removal
// counts, metadata, the identities' JSON text, the checks made before the
// matcher is reached and the warning for differing options.
//
// The matcher is one per process and these tests may all run in one process:
// every SDK here uses dbms NONE and the default identity options, and every
// test starts on a collection of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "match_probability.h"
#include "sdk_impl.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

using zmtest::CaptureSink;

// Length of every synthetic faceprint in this file. Once a faceprint is enrolled, the metadata
// checks expect the collection's feature_vector_size_bytes to equal this same number.
constexpr std::size_t kDims = 8;

// Both fields are fixed for every SDK built here. NONE keeps collections only in memory, and LITE
// matches the "lite" model name that faceprint() stamps on each vector.
ConfigurationOptions memoryOnly() {
    ConfigurationOptions o;
    o.dbms = DatabaseManagementSystem::NONE;
    o.fr_model = FacialRecognitionModel::LITE;
    return o;
}

// A LITE faceprint of plain floats.
Faceprint faceprint(std::vector<float> values, const std::string& model = "lite") {
    // Builds a faceprint without running any model. The version is the running SDK's own, and
    // compression is off, so the values count as plain floats and not as packed data.
    Faceprint f;
    f.feature_vector = std::move(values);
    f.model_name = model;
    f.sdk_version = SDK::getVersion();
    f.model_options.fr_vector_compression = false;
    return f;
}

// One-hot vector of length kDims. axis must be below kDims because operator[] is unchecked. Two
// unit vectors on different axes have similarity 0, which is how the batch test makes probes that
// match nothing.
Faceprint unit(std::size_t axis) {
    std::vector<float> v(kDims, 0.0f);
    v[axis] = 1.0f;
    return faceprint(v);
}

// (s, sqrt(1 - s^2), 0, ...): its similarity with unit(0) is exactly s.
Faceprint atSimilarity(float s) {
    // Worked example: s = 0.9 gives (0.9, 0.43589, 0, ...), a unit-length vector. Its dot product
    // with unit(0) is 0.9 * 1 + 0.43589 * 0, which is exactly 0.9f. s must lie in [-1, 1];
    // otherwise sqrt receives a negative number and yields NaN.
    std::vector<float> v(kDims, 0.0f);
    v[0] = s;
    v[1] = std::sqrt(1.0f - s * s);
    return faceprint(v);
}

// Counts captured lines at exactly the given level whose message contains part anywhere. This lets
// a test check that an error was logged once and only once.
std::size_t countLines(const std::shared_ptr<CaptureSink>& sink, spdlog::level::level_enum level,
                       const std::string& part) {
    std::size_t n = 0;
    for (const zmtest::LogLine& line : sink->lines()) {
        if (line.level == level && line.message.find(part) != std::string::npos) ++n;
    }
    return n;
}

// Returns the message of a thrown std::runtime_error, or the fixed "(nothing thrown)" text. A call
// that fails to throw then fails the string comparison instead of aborting the test. Exceptions of
// other types propagate.
std::string runtimeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Each test gets a fresh SDK::Impl with its own capture sink. SetUp creates and loads a collection
// named after the test, so enrolments made by one test never appear in another test's searches.
class Collections : public ::testing::Test {
protected:
    void SetUp() override {
        // For example, the removal test's collection is
        // "collections-RemovalCountsMetadataAndIdentities", which that test spells out by hand to
        // query metadata and identities.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(sdk_.createLoadCollection("collections-" + name), ErrorCode::NO_ERROR);
    }

    // Enrols alice 0.9, bob 0.7, carol 0.5, dave 0.3 (similarities with unit(0)).
    void enrolFour() {
        // The four similarities are spaced 0.2 apart. So the thresholds used below (0.4, 0.2 and
        // 0.95) select three, four and none of them. An ASSERT failing inside this helper returns
        // only from enrolFour, not from the calling test.
        for (const auto& [name, s] : std::vector<std::pair<std::string, float>>{
                 {"alice", 0.9f}, {"bob", 0.7f}, {"carol", 0.5f}, {"dave", 0.3f}}) {
            std::string uuid;
            ASSERT_EQ(sdk_.enrollFaceprint(atSimilarity(s), name, uuid), ErrorCode::NO_ERROR);
            // A successful enrolment fills uuid with 36 characters, the length of a textual UUID.
            ASSERT_EQ(uuid.size(), 36u);
        }
    }

    // Declared before sdk_ on purpose: members are constructed in declaration order, and sdk_'s
    // initializer passes sink_ in. Swapping these two lines would hand the SDK an empty pointer.
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    // Brace form: the options first, then the list of sinks that receives the SDK's log lines.
    SDK::Impl sdk_{memoryOnly(), {sink_}};
};

TEST_F(Collections, TopCandidateCarriesExactSimilarityAndProbability) {
    enrolFour();
    Candidate candidate{};
    bool found = false;
    // Threshold 0.4 lies below 0.9, 0.7 and 0.5, so three enrolments qualify and the call must
    // return the highest one.
    ASSERT_EQ(sdk_.identifyTopCandidate(unit(0), candidate, found, 0.4f), ErrorCode::NO_ERROR);
    ASSERT_TRUE(found);
    EXPECT_EQ(candidate.identity, "alice");
    // Compared exactly, not within a tolerance. The probe and the enrolled vector make the
    // similarity come out as exactly s (see atSimilarity).
    EXPECT_EQ(candidate.similarity_measure, 0.9f);
    // The expected probability comes from the same matchProbability mapping for LITE at 0.9. The
    // test therefore checks that the SDK applies that mapping, without fixing a number.
    EXPECT_EQ(candidate.match_probability, matchProbability(FacialRecognitionModel::LITE, 0.9f));
    EXPECT_EQ(candidate.UUID.size(), 36u);
}

TEST_F(Collections, TopCandidateWithoutMatchIsZeroedAndKeepsItsTexts) {
    enrolFour();
    // Prefilled with sentinel values, and found starts true, so every field the call writes is
    // visible. Threshold 0.95 is above all four similarities.
    Candidate candidate{0.5f, 0.5f, "before", "uuid-before"};
    bool found = true;
    ASSERT_EQ(sdk_.identifyTopCandidate(unit(0), candidate, found, 0.95f), ErrorCode::NO_ERROR);
    EXPECT_FALSE(found);
    EXPECT_EQ(candidate.similarity_measure, 0.0f);  // the matcher left the threshold there
    EXPECT_EQ(candidate.match_probability, 0.0f);
    // On a miss the texts are kept, while the similarity and probability are reset. The batch form
    // below behaves differently and clears the texts too.
    EXPECT_EQ(candidate.identity, "before");
    EXPECT_EQ(candidate.UUID, "uuid-before");
}

TEST_F(Collections, TopCandidatesByCount) {
    enrolFour();
    struct Case {
        unsigned n;
        float threshold;
        ErrorCode code;
        bool found;
        std::vector<std::string> identities;
        std::vector<float> similarities;
    };
    // The n = 0 case is refused with FAILED. Any n larger than the number above the threshold
    // returns just those, so 10 at 0.4 gives three. Lowering the threshold to 0.2 admits the 0.3
    // enrolment. Results come in descending similarity.
    const Case cases[] = {
        {0, 0.4f, ErrorCode::FAILED, false, {}, {}},
        {1, 0.4f, ErrorCode::NO_ERROR, true, {"alice"}, {0.9f}},
        {1, 0.95f, ErrorCode::NO_ERROR, false, {}, {}},
        {2, 0.4f, ErrorCode::NO_ERROR, true, {"alice", "bob"}, {0.9f, 0.7f}},
        {3, 0.4f, ErrorCode::NO_ERROR, true, {"alice", "bob", "carol"}, {0.9f, 0.7f, 0.5f}},
        {10, 0.4f, ErrorCode::NO_ERROR, true, {"alice", "bob", "carol"}, {0.9f, 0.7f, 0.5f}},
        {10, 0.2f, ErrorCode::NO_ERROR, true, {"alice", "bob", "carol", "dave"}, {0.9f, 0.7f, 0.5f, 0.3f}},
        {5, 0.95f, ErrorCode::NO_ERROR, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", threshold " + std::to_string(c.threshold));
        // The stale entry and the inverted found flag prove that each call replaces the output
        // instead of appending to it, and always writes found.
        std::vector<Candidate> candidates{Candidate{1.0f, 1.0f, "stale", "stale"}};
        bool found = !c.found;
        EXPECT_EQ(sdk_.identifyTopCandidates(unit(0), candidates, found, c.n, c.threshold), c.code);
        EXPECT_EQ(found, c.found);
        // ASSERT stops this case before the index loop could read past either vector.
        ASSERT_EQ(candidates.size(), c.identities.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            EXPECT_EQ(candidates[i].identity, c.identities[i]);
            EXPECT_EQ(candidates[i].similarity_measure, c.similarities[i]);
            EXPECT_EQ(candidates[i].match_probability,
                      matchProbability(FacialRecognitionModel::LITE, c.similarities[i]));
        }
    }
    // Across all eight calls, only the n = 0 case logs this error, and it logs it exactly once.
    EXPECT_EQ(countLines(sink_, spdlog::level::err, "The number of requested candidates must be at least 1"), 1u);
}

TEST_F(Collections, BatchOfThreeWhereOnlyTheSecondMatches) {
    enrolFour();
    // Seven prefilled entries and all-true flags show that both outputs are resized to the number
    // of probes, three here, and fully rewritten.
    std::vector<Candidate> candidates(7);
    std::vector<bool> found(7, true);
    // Every enrolled vector uses only axes 0 and 1. unit(7) and unit(6) therefore score 0 against
    // all of them, below 0.4, while unit(0) finds the 0.9 enrolment.
    ASSERT_EQ(sdk_.batchIdentifyTopCandidate({unit(7), unit(0), unit(6)}, candidates, found, 0.4f),
              ErrorCode::NO_ERROR);
    EXPECT_EQ(found, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(candidates.size(), 3u);
    // In a batch, unmatched entries are cleared completely, identity and UUID included. Top-1 on a
    // miss keeps the texts.
    for (std::size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(candidates[i].similarity_measure, 0.0f);
        EXPECT_EQ(candidates[i].match_probability, 0.0f);
        EXPECT_EQ(candidates[i].identity, "");
        EXPECT_EQ(candidates[i].UUID, "");
    }
    EXPECT_EQ(candidates[1].identity, "alice");
    EXPECT_EQ(candidates[1].similarity_measure, 0.9f);
    EXPECT_EQ(candidates[1].match_probability, matchProbability(FacialRecognitionModel::LITE, 0.9f));

    // An empty batch is not an error; it simply empties both outputs.
    ASSERT_EQ(sdk_.batchIdentifyTopCandidate({}, candidates, found, 0.4f), ErrorCode::NO_ERROR);
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(found.empty());
}

TEST_F(Collections, RemovalCountsMetadataAndIdentities) {
    std::vector<std::string> erin(3), frank(1);
    // The same vector enrolled three times under one identity makes three records, each with its
    // own UUID, counted separately below.
    for (std::string& uuid : erin) ASSERT_EQ(sdk_.enrollFaceprint(unit(0), "erin", uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(sdk_.enrollFaceprint(unit(1), "frank", frank[0]), ErrorCode::NO_ERROR);

    const std::string name = "collections-RemovalCountsMetadataAndIdentities";
    CollectionMetadata metadata{};
    ASSERT_EQ(sdk_.getCollectionMetadata(name, metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.collection_name, name);
    // Two identities hold four faceprints between them: three for one name, one for the other.
    EXPECT_EQ(metadata.num_identities, 2u);
    EXPECT_EQ(metadata.num_faceprints, 4u);
    EXPECT_EQ(metadata.model_name, "lite");
    EXPECT_EQ(metadata.feature_vector_size_bytes, kDims);
    EXPECT_FALSE(metadata.model_options.fr_vector_compression);
    EXPECT_FALSE(metadata.encrypted);

    // Prefilled with a stale entry to show the list is replaced rather than appended to.
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(sdk_.getCollectionNames(names), ErrorCode::NO_ERROR);
    EXPECT_EQ(names, std::vector<std::string>{name});

    std::string json;
    ASSERT_EQ(sdk_.getCollectionIdentities(name, json), ErrorCode::NO_ERROR);
    // The text parses as a JSON object keyed by identity, each value an array of that identity's
    // UUIDs.
    const nlohmann::json parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.at("frank"), nlohmann::json(frank));
    // Both lists are sorted before comparing, so the order in which the SDK lists one identity's
    // UUIDs is not checked here.
    std::vector<std::string> erinListed = parsed.at("erin").get<std::vector<std::string>>();
    std::sort(erinListed.begin(), erinListed.end());
    std::sort(erin.begin(), erin.end());
    EXPECT_EQ(erinListed, erin);

    // Starts at 99 so both calls visibly write the count: 3 on the first removal, 0 when the
    // identity is already gone.
    unsigned int removed = 99;
    ASSERT_EQ(sdk_.removeByIdentity("erin", removed), ErrorCode::NO_ERROR);
    EXPECT_EQ(removed, 3u);
    ASSERT_EQ(sdk_.removeByIdentity("erin", removed), ErrorCode::NO_RECORD_FOUND);
    EXPECT_EQ(removed, 0u);
    // Removal by UUID reports no count. The second call finds nothing, so each UUID can be removed
    // only once.
    EXPECT_EQ(sdk_.removeByUUID(frank[0]), ErrorCode::NO_ERROR);
    EXPECT_EQ(sdk_.removeByUUID(frank[0]), ErrorCode::NO_RECORD_FOUND);

    ASSERT_EQ(sdk_.getCollectionIdentities(name, json), ErrorCode::NO_ERROR);
    // With every faceprint removed, the identities text is the JSON null literal, the same text
    // identitiesToJson gives for an empty map.
    EXPECT_EQ(json, "null");
    // An unknown collection is reported by its own code, and the text is still set to "null".
    ASSERT_EQ(sdk_.getCollectionIdentities("no-such-collection", json), ErrorCode::NO_COLLECTION_FOUND);
    EXPECT_EQ(json, "null");
    // The metadata stays fixed once the collection's first faceprint set it.
    ASSERT_EQ(sdk_.getCollectionMetadata(name, metadata), ErrorCode::NO_ERROR);
    // The faceprint count follows the removals down to 0, while the vector size recorded at the
    // first enrolment remains.
    EXPECT_EQ(metadata.num_faceprints, 0u);
    EXPECT_EQ(metadata.feature_vector_size_bytes, kDims);
}

// Each case must throw a runtime_error carrying exactly its message. After each one, the
// collection must still show zero size and zero faceprints and remain the only collection.
TEST_F(Collections, MisuseIsRefusedBeforeTheMatcherChangesAnything) {
    const std::string name = "collections-MisuseIsRefusedBeforeTheMatcherChangesAnything";
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string message;
    };
    std::string uuid;
    Candidate candidate{};
    bool found = false;
    std::vector<Candidate> candidates;
    std::vector<bool> flags;
    // empty has no values at all. badModel has a valid vector but a model name the SDK does not
    // support.
    const Faceprint empty = faceprint({});
    const Faceprint badModel = faceprint(unit(0).feature_vector, "nomodel");
    // The batch cases put a valid probe first and the faulty one second, so a fault is reported
    // even when it is not in the first probe. The two create cases check that no collection was
    // made.
    const Case cases[] = {
        {"empty collection name", [&] { sdk_.createCollection(""); }, "Collection name cannot be empty"},
        {"collection name not UTF-8", [&] { sdk_.createCollection("bad\xff"); },
         "Collection name must be valid UTF-8 text"},
        {"create-load name not UTF-8", [&] { sdk_.createLoadCollection("bad\xc3"); },
         "Collection name must be valid UTF-8 text"},
        {"identity not UTF-8", [&] { sdk_.enrollFaceprint(unit(0), "Jos\xe9", uuid); },
         "Identity must be valid UTF-8 text"},
        {"enrol empty vector", [&] { sdk_.enrollFaceprint(empty, "erin", uuid); },
         "Faceprint feature vector cannot be empty"},
        {"top-1 empty vector", [&] { sdk_.identifyTopCandidate(empty, candidate, found, 0.4f); },
         "Faceprint feature vector cannot be empty"},
        {"top-1 unknown model", [&] { sdk_.identifyTopCandidate(badModel, candidate, found, 0.4f); },
         "Unsupported model name: nomodel"},
        {"top-N unknown model", [&] { sdk_.identifyTopCandidates(badModel, candidates, found, 3, 0.4f); },
         "Unsupported model name: nomodel"},
        {"top-N empty vector", [&] { sdk_.identifyTopCandidates(empty, candidates, found, 3, 0.4f); },
         "Faceprint feature vector cannot be empty"},
        {"batch, second probe unknown model",
         [&] { sdk_.batchIdentifyTopCandidate({unit(0), badModel}, candidates, flags, 0.4f); },
         "Unsupported model name: nomodel"},
        {"batch, second probe empty", [&] { sdk_.batchIdentifyTopCandidate({unit(0), empty}, candidates, flags, 0.4f); },
         "Faceprint feature vector cannot be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(runtimeErrorOf(c.call), c.message);
        // Nothing reached the collection: no faceprint, no metadata recorded
        // from a probe, no other collection created.
        CollectionMetadata metadata{};
        EXPECT_EQ(sdk_.getCollectionMetadata(name, metadata), ErrorCode::NO_ERROR);
        EXPECT_EQ(metadata.feature_vector_size_bytes, 0u);
        EXPECT_EQ(metadata.num_faceprints, 0u);
        std::vector<std::string> names;
        ASSERT_EQ(sdk_.getCollectionNames(names), ErrorCode::NO_ERROR);
        // Still only this test's collection, so the refused create and create-load calls made
        // nothing.
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
    // The control: a valid probe searched in the empty collection finds
    // nothing and, being a read, records no metadata either; the first
    // enrolment does.
    ASSERT_EQ(sdk_.identifyTopCandidate(unit(0), candidate, found, 0.4f), ErrorCode::NO_ERROR);
    // A valid probe on the empty collection finds nothing, and as the next lines check, it records
    // no vector size.
    EXPECT_FALSE(found);
    CollectionMetadata metadata{};
    ASSERT_EQ(sdk_.getCollectionMetadata(name, metadata), ErrorCode::NO_ERROR);
    EXPECT_EQ(metadata.feature_vector_size_bytes, 0u);
    // A valid non-ASCII identity is taken, and comes back as it was written.
    ASSERT_EQ(sdk_.enrollFaceprint(unit(0), "Jos\xc3\xa9", uuid), ErrorCode::NO_ERROR);
    ASSERT_EQ(sdk_.getCollectionMetadata(name, metadata), ErrorCode::NO_ERROR);
    // The first successful enrolment is what fixes the size to kDims.
    EXPECT_EQ(metadata.feature_vector_size_bytes, kDims);
    std::string json;
    ASSERT_EQ(sdk_.getCollectionIdentities(name, json), ErrorCode::NO_ERROR);
    // Exact text: two-space indentation, one UUID per line, no trailing newline, and the
    // identity's bytes written unescaped.
    EXPECT_EQ(json, "{\n  \"Jos\xc3\xa9\": [\n    \"" + uuid + "\"\n  ]\n}");
}

TEST(CollectionsConnection, MemoryOnlyConnectionIsANoOp) {
    // Built through the public SDK class, not SDK::Impl, with the same memory-only options.
    SDK sdk(memoryOnly());
    for (const char* text : {"", "/no/such/dir/db.sqlite", "host=nowhere"}) {
        SCOPED_TRACE(text);
        // With no database, every connection text is accepted unchecked: empty, a path that does
        // not exist, or a connection string.
        EXPECT_EQ(sdk.createDatabaseConnection(text), ErrorCode::NO_ERROR);
    }
}

TEST(CollectionsOptions, AnSdkWithOtherOptionsWarnsOnceAndUsesTheFirstMatcher) {
    auto firstSink = std::make_shared<CaptureSink>();
    // The first SDK in the process: its options are the ones the shared matcher runs with.
    SDK::Impl first(memoryOnly(), {firstSink});
    ASSERT_EQ(first.createLoadCollection("collections-options"), ErrorCode::NO_ERROR);

    ConfigurationOptions other = memoryOnly();
    other.dbms = DatabaseManagementSystem::POSTGRESQL;
    other.fr_vector_compression = true;
    other.encrypt_database.enable_encryption = true;
    other.encrypt_database.key = "secret-key-text";
    auto otherSink = std::make_shared<CaptureSink>();
    // Differs from the first in dbms, compression and encryption. Yet the next call lists the
    // first SDK's collection, so it uses the first matcher and the memory-only store.
    SDK::Impl second(other, {otherSink});
    std::vector<std::string> names;
    ASSERT_EQ(second.getCollectionNames(names), ErrorCode::NO_ERROR);  // the memory-only store answers
    EXPECT_EQ(names, std::vector<std::string>{"collections-options"});
    // A second call from the same SDK must not repeat the warning, and a call from the first SDK
    // must not cause one.
    ASSERT_EQ(second.getCollectionNames(names), ErrorCode::NO_ERROR);
    ASSERT_EQ(first.getCollectionNames(names), ErrorCode::NO_ERROR);

    // Gathers the warning-level lines that mention the process-wide matcher from one sink.
    const auto warnings = [](const std::shared_ptr<CaptureSink>& sink) {
        std::vector<std::string> out;
        for (const zmtest::LogLine& line : sink->lines()) {
            if (line.level == spdlog::level::warn && line.message.find("process-wide matcher") != std::string::npos)
                out.push_back(line.message);
        }
        return out;
    };
    const std::vector<std::string> seen = warnings(otherSink);
    ASSERT_EQ(seen.size(), 1u);
    // The warning names the differing options in parentheses in this order, and the << prints the
    // whole message when the check fails.
    EXPECT_NE(seen[0].find("(differing: dbms, encryption, fr_vector_compression)"), std::string::npos) << seen[0];
    // The encryption key's text never reaches the log, even though encryption is among the
    // differences.
    EXPECT_EQ(seen[0].find("secret-key-text"), std::string::npos);
    // The SDK whose options set up the matcher logs no such warning.
    EXPECT_TRUE(warnings(firstSink).empty());
}

TEST(IdentityOptionsDiffer, NamesEachIdentityOptionButNeverTheKey) {
    const ConfigurationOptions base = memoryOnly();
    struct Case {
        const char* label;
        std::function<void(ConfigurationOptions&)> change;
        std::vector<std::string> differ;
    };
    // A key change while encryption is off counts as no difference. Paths, smallest face height
    // and the detector model are not identity options. When both compression and model differ,
    // compression is listed first.
    const Case cases[] = {
        {"same", [](ConfigurationOptions&) {}, {}},
        {"other key while encryption is off", [](ConfigurationOptions& o) { o.encrypt_database.key = "k"; }, {}},
        {"other detector and paths only",
         [](ConfigurationOptions& o) {
             o.models_path = "/elsewhere";
             o.smallest_face_height = 80;
             o.obj_model = ObjectDetectionModel::FAST;
         },
         {}},
        {"dbms", [](ConfigurationOptions& o) { o.dbms = DatabaseManagementSystem::SQLITE; }, {"dbms"}},
        {"encryption", [](ConfigurationOptions& o) { o.encrypt_database.enable_encryption = true; }, {"encryption"}},
        {"compression and model",
         [](ConfigurationOptions& o) {
             o.fr_vector_compression = true;
             o.fr_model = FacialRecognitionModel::ZMV5;
         },
         {"fr_vector_compression", "fr_model"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationOptions mine = base;
        c.change(mine);
        // The result is the list of differing option names, empty when the identity options agree.
        EXPECT_EQ(identityOptionsDiffer(mine, base), c.differ);
    }
    ConfigurationOptions a = base, b = base;
    // Both have encryption on but different keys, which is reported by the name "encryption key"
    // without either key's text.
    a.encrypt_database = {true, "key one"};
    b.encrypt_database = {true, "key two"};
    EXPECT_EQ(identityOptionsDiffer(a, b), std::vector<std::string>{"encryption key"});
}

TEST(IdentitiesToJson, NineLinesSortedKeysAndStrictUtf8) {
    std::unordered_multimap<std::string, std::string> identities;
    // An empty map gives the JSON null literal, not an empty object.
    EXPECT_EQ(identitiesToJson(identities), "null");
    identities.emplace("bob", "u1");
    identities.emplace("alice", "u3");
    // Keys are inserted out of order and one key is repeated. The output groups each key's UUIDs
    // into one array and sorts the keys; this test expects u1 before u2.
    identities.emplace("bob", "u2");
    EXPECT_EQ(identitiesToJson(identities),
              "{\n  \"alice\": [\n    \"u3\"\n  ],\n  \"bob\": [\n    \"u1\",\n    \"u2\"\n  ]\n}");
    // Byte order of the keys; non-ASCII written as it is.
    std::unordered_multimap<std::string, std::string> mixed{{"\xc3\xa9mile", "u4"}, {"Zoe", "u5"}, {"adam", "u6"}};
    EXPECT_EQ(identitiesToJson(mixed),
              "{\n  \"Zoe\": [\n    \"u5\"\n  ],\n  \"adam\": [\n    \"u6\"\n  ],\n  \"\xc3\xa9mile\": [\n    "
              "\"u4\"\n  ]\n}");
    std::unordered_multimap<std::string, std::string> invalid{{"Jos\xe9", "u7"}};
    // A key that is not valid UTF-8 makes the JSON library throw type_error instead of writing or
    // escaping it.
    EXPECT_THROW(identitiesToJson(invalid), nlohmann::json::type_error);
}

}  // namespace
}  // namespace Zomerlin
