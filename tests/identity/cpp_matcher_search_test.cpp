// The searches and getSimilarity through CppMatcher on the memory-only store:
// candidates (identity, UUID, clamped similarity), the messages, and the
// search arena kept in step with every change of the records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <atomic>
#include <map>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "cpp_matcher.h"
#include "error_text.h"
#include "identity_test_support.h"
#include "memory_only.h"
#include "search_test_support.h"
#include "similarity_kernels.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

using namespace zmtest;

// A NaN threshold compares false with every similarity, so the cases that use it expect no match,
// and they check the candidate's similarity with std::isnan because NaN never equals itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Exact text expected when a search runs while the store reports no current collection; it is
// compared both with the refusal's message and with the error log.
const std::string kNotLoaded = "Error: createLoadCollection must be called before running identification function";
// Exact warning text expected once for each search whose threshold is above 1.
// LoadedMatcher::warnings counts it, so a threshold of 1.5 must leave one such line per search and
// a NaN threshold none.
const std::string kAboveOne =
    "Identification threshold has been set to more than 1 which means there will never be a match. For "
    "information on choosing a threshold visit: https://zomerlin.example/docs/choosing-a-threshold";

// Maps a Measure onto matcher options on the memory-only store: packed sets the vector
// compression, and the model is FULL for early stopping, else LITE when slots is 64, else ZMV5. A
// measure with earlyStopping false and slots 64 therefore gets LITE.
ConfigurationOptions optionsFor(const Measure& m) {
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    options.fr_vector_compression = m.packed;
    options.fr_model = m.earlyStopping ? FacialRecognitionModel::FULL
                                       : (m.slots == 64 ? FacialRecognitionModel::LITE : FacialRecognitionModel::ZMV5);
    return options;
}

// Wraps a raw vector as a faceprint whose compression flag comes from the same Measure as
// optionsFor, so probes and enrolled records carry the representation the matcher was configured
// for.
Faceprint faceprintOf(const Measure& m, std::vector<float> vector) {
    Faceprint faceprint;
    faceprint.sdk_version = "0.33.13848";
    faceprint.model_name = "zmv5";
    faceprint.model_options.fr_vector_compression = m.packed;
    faceprint.feature_vector = std::move(vector);
    return faceprint;
}

// One record to enrol: the identity, the similarity it should reach against the probe, and how
// many slots its vector has beyond or below the measure's length.
struct Rec {
    std::string identity;
    double similarity;
    // With +1 the vector has slots + 1 values and with -1 it has slots - 1; the search cases
    // expect such records to be skipped even when their similarity is the highest.
    int lengthDelta = 0;  // arrives as another process's change, unchecked
};

// A matcher on the memory-only store with collection "c" loaded.
struct LoadedMatcher {
    // The matcher is built from optionsFor(m), on the store passed in when there is one and
    // otherwise through the two-argument constructor.
    explicit LoadedMatcher(const Measure& m, std::unique_ptr<DbManager> store = nullptr) : measure(m) {
        matcher = store ? std::make_unique<CppMatcher>(optionsFor(m), log.logger, std::move(store))
                        : std::make_unique<CppMatcher>(optionsFor(m), log.logger);
        if (store == nullptr && matcher->createCollection("c") == ErrorCode::NO_ERROR) matcher->loadCollection("c");
    }

    // Enrols the records in order; returns their UUIDs.
    std::vector<std::string> enroll(const std::vector<Rec>& records) {
        // A fixed seed makes every run enrol the same vectors, so the expected winners and exact
        // similarities are reproducible.
        std::mt19937 noise(11);
        std::vector<std::string> uuids;
        for (const auto& rec : records) {
            // The vector's length is slots plus the record's delta, e.g. 129 values for a 128-slot
            // measure with delta 1.
            auto vector = recordFor(measure, q(rec.similarity), measure.slots + rec.lengthDelta, noise);
            std::string uuid;
            // A record of the wrong length would not pass enrollIdentity, so it is put in memory
            // through the lock-taking path a remote change uses, with a UUID built from the count
            // so far: the second record gets ...-100000000001.
            if (rec.lengthDelta != 0) {
                uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + uuids.size());
                matcher->enrollIdentityImplLock(vector, rec.identity, uuid);
            } else {
                // Records of the right length go through the public enrolment, which fills uuid.
                EXPECT_EQ(ErrorCode::NO_ERROR, matcher->enrollIdentity(faceprintOf(measure, vector), rec.identity, uuid));
            }
            // UUIDs are kept in record order so the cases can look up the expected UUID by the
            // record's index.
            uuids.push_back(uuid);
        }
        return uuids;
    }

    // Every case's similarities are stated against this probe; it is rebuilt from probeFor on each
    // call.
    Faceprint probe() const { return faceprintOf(measure, probeFor(measure)); }

    // Counts warning lines equal to the whole message. The log keeps every line since the matcher
    // was built, so a caller testing one call compares against the count taken before it.
    std::size_t warnings(const std::string& message) {
        const auto lines = log.at(spdlog::level::warn);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
    }

    Measure measure;
    // Declared before matcher so it is constructed before the constructor body hands log.logger to
    // the matcher and destroyed only after the matcher.
    CapturedLogger log;
    std::unique_ptr<CppMatcher> matcher;
};

// The search tests run each case once per representation in this list, so a rule must hold for
// float vectors, packed vectors and early stopping alike.
const Measure kAllMeasures[] = {kFloat, kPacked64, kPacked125, kEarly};

TEST(CppMatcherSearchTest, IdentifyTopCandidate) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        float threshold;
        int winner;  // index into records, -1: none
        double similarity;
    };
    // Worked cases: a record exactly at the threshold does not match, so the single search needs a
    // similarity strictly above it; with B and C both at 0.75 the earlier B wins; in X Y X Z the
    // second X at 0.7 wins at index 2; in "unequal lengths skipped" B (0.9) and C (0.95) have the
    // wrong length, so A at 0.5 wins.
    const Case cases[] = {
        {"empty collection", {}, 0.3f, -1, 0},
        {"equal to the threshold is no match", {{"A", 0.5}}, 0.5f, -1, 0},
        {"ties keep the earliest record", {{"A", 0.25}, {"B", 0.75}, {"C", 0.75}}, 0.5f, 1, 0.75},
        {"slightly above 1 is reported as 1", {{"A", 1 + 1 / 65536.0}}, 0.5f, 0, 1.0},
        {"X Y X Z", {{"X", 0.5}, {"Y", 0.6}, {"X", 0.7}, {"Z", 0.65}}, 0.3f, 2, 0.7},
        {"one identity with three faceprints", {{"A", 0.5}, {"A", 0.8}, {"A", 0.6}}, 0.3f, 1, 0.8},
        {"unequal lengths skipped", {{"A", 0.5}, {"B", 0.9, 1}, {"C", 0.95, -1}}, 0.3f, 0, 0.5},
        {"NaN threshold never matches", {{"A", 0.9}}, kNaN, -1, 0},
        {"threshold 1.5 warns and finds nothing", {{"A", 1.0}}, 1.5f, -1, 0},
    };
    for (const Measure& m : kAllMeasures) {
        SCOPED_TRACE(m.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh matcher per case so no records or warning lines from an earlier case count.
            LoadedMatcher setup(m);
            const auto uuids = setup.enroll(c.records);
            // Sentinel values show which fields the search writes; the fields are
            // similarity_measure, match_probability, identity and UUID in that order.
            Candidate candidate{0.0f, 0.25f, "untouched", "untouched-uuid"};
            // found starts opposite to the expected result so the assertion proves the call wrote
            // it.
            bool found = !(c.winner >= 0);
            ASSERT_EQ(ErrorCode::NO_ERROR, setup.matcher->identifyTopCandidate(setup.probe(), candidate, found, c.threshold));
            EXPECT_EQ(c.winner >= 0, found);
            // The search never writes match_probability: it stays 0.25 whether or not a record
            // matched.
            EXPECT_EQ(0.25f, candidate.match_probability);
            // On no match the candidate's similarity becomes the threshold itself, while identity
            // and UUID keep their sentinels.
            if (c.winner < 0) {
                if (std::isnan(c.threshold)) EXPECT_TRUE(std::isnan(candidate.similarity_measure));
                else EXPECT_EQ(c.threshold, candidate.similarity_measure);
                EXPECT_EQ("untouched", candidate.identity);
                EXPECT_EQ("untouched-uuid", candidate.UUID);
            } else {
                // Exact equality: the reported similarity must be the very value given to
                // recordFor for the winning record, except above 1, where the case expects 1.
                EXPECT_EQ(q(c.similarity), candidate.similarity_measure);
                EXPECT_EQ(c.records[c.winner].identity, candidate.identity);
                EXPECT_EQ(uuids[c.winner], candidate.UUID);
            }
            // NaN > 1 is false, so the NaN case expects no warning; only the 1.5 case expects
            // exactly one.
            EXPECT_EQ(c.threshold > 1 ? 1u : 0u, setup.warnings(kAboveOne));
        }
    }
}

TEST(CppMatcherSearchTest, IdentifyTopCandidates) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        unsigned n;
        float threshold;
        std::vector<std::pair<int, double>> expected;  // record index, similarity
    };
    // Unlike the single search, a record equal to the threshold is a match here. Only the best
    // record of each identity is listed: with three A records and n = 3 the list holds just A at
    // 0.8; in X Y X Z with n = 2 the list is X 0.7 then Z 0.65, dropping Y 0.6 and the first X;
    // equal similarities list the later record first.
    const Case cases[] = {
        {"empty collection", {}, 2, 0.3f, {}},
        {"equal to the threshold is a match", {{"A", 0.5}}, 2, 0.5f, {{0, 0.5}}},
        {"A B C: C then B", {{"A", 0.5}, {"B", 0.5}, {"C", 0.6}}, 2, 0.3f, {{2, 0.6}, {1, 0.5}}},
        {"X Y X Z", {{"X", 0.5}, {"Y", 0.6}, {"X", 0.7}, {"Z", 0.65}}, 2, 0.3f, {{2, 0.7}, {3, 0.65}}},
        {"one identity with three faceprints", {{"A", 0.5}, {"A", 0.8}, {"A", 0.6}}, 3, 0.3f, {{1, 0.8}}},
        {"ties of two identities: the later first", {{"A", 0.5}, {"B", 0.5}}, 2, 0.3f, {{1, 0.5}, {0, 0.5}}},
        {"slightly above 1 is reported as 1", {{"A", 1 + 1 / 65536.0}, {"B", 0.5}}, 2, 0.3f, {{0, 1.0}, {1, 0.5}}},
        {"unequal lengths skipped", {{"A", 0.5}, {"B", 0.9, 1}, {"C", 0.9, -1}}, 3, 0.3f, {{0, 0.5}}},
        {"NaN threshold never matches", {{"A", 0.9}}, 2, kNaN, {}},
        {"threshold 1.5 warns and finds nothing", {{"A", 1.0}}, 2, 1.5f, {}},
    };
    // The same four measures as kAllMeasures, written out in place.
    for (const Measure& m : {kFloat, kPacked64, kPacked125, kEarly}) {
        SCOPED_TRACE(m.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            LoadedMatcher setup(m);
            const auto uuids = setup.enroll(c.records);
            // The list is appended to, never cleared.
            std::vector<Candidate> list = {Candidate{0.125f, 0.0f, "earlier", "earlier-uuid"}};
            // found starts opposite to the expected result so the assertion proves the call wrote
            // it.
            bool found = c.expected.empty();
            ASSERT_EQ(ErrorCode::NO_ERROR,
                      setup.matcher->identifyTopCandidates(setup.probe(), list, found, c.n, c.threshold));
            EXPECT_EQ(!c.expected.empty(), found);
            // The one earlier entry stays at the front and exactly the expected matches follow it,
            // in order.
            ASSERT_EQ(1 + c.expected.size(), list.size());
            EXPECT_EQ("earlier", list[0].identity);
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                const auto& [index, similarity] = c.expected[i];
                EXPECT_EQ(c.records[index].identity, list[1 + i].identity) << i;
                EXPECT_EQ(uuids[index], list[1 + i].UUID) << i;
                EXPECT_EQ(q(similarity), list[1 + i].similarity_measure) << i;
            }
            EXPECT_EQ(c.threshold > 1 ? 1u : 0u, setup.warnings(kAboveOne));
        }
    }
}

// Every change of the records reaches the search arena: after each step the
// best candidate is the expected record.
TEST(CppMatcherSearchTest, SearchesFollowEveryChangeOfTheRecords) {
    for (const Measure& m : kAllMeasures) {
        SCOPED_TRACE(m.name);
        LoadedMatcher setup(m);
        // Four records, the best being B at 0.9 (uuids[1]); the second B at 0.4 only shows after
        // every better record is gone.
        auto uuids = setup.enroll({{"A", 0.5}, {"B", 0.9}, {"C", 0.7}, {"B", 0.4}});
        // Runs both searches with threshold 0.3, checks they agree on whether anything was found
        // and on the top UUID, and returns "identity similarity" with two decimals, or "none".
        auto best = [&]() -> std::string {
            Candidate candidate{};
            bool found = false;
            setup.matcher->identifyTopCandidate(setup.probe(), candidate, found, 0.3f);
            std::vector<Candidate> list;
            bool foundN = false;
            setup.matcher->identifyTopCandidates(setup.probe(), list, foundN, 1, 0.3f);
            EXPECT_EQ(found, foundN);
            if (!found) return "none";
            EXPECT_EQ(candidate.UUID, list.at(0).UUID);
            char similarity[16];
            std::snprintf(similarity, sizeof similarity, "%.2f", candidate.similarity_measure);
            return candidate.identity + " " + similarity;
        };
        struct Step {
            const char* name;
            std::function<void()> apply;
            std::string expected;
        };
        // Trace: removing B 0.9 leaves C 0.7 best; removing identity C leaves A 0.5; remote D at
        // 0.8 wins until it is removed; removing A remotely leaves the second B at 0.4; loading
        // "d", which holds nothing, empties the search; E at 0.6 is then the only record; a new
        // connection empties memory again.
        const Step steps[] = {
            {"enrolled", [] {}, "B 0.90"},
            {"remove the best by UUID", [&] { EXPECT_EQ(ErrorCode::NO_ERROR, setup.matcher->removeByUUID(uuids[1])); },
             "C 0.70"},
            {"remove an identity",
             [&] {
                 // Identity C has one record, so exactly one removal is reported.
                 unsigned removed = 0;
                 EXPECT_EQ(ErrorCode::NO_ERROR, setup.matcher->removeByIdentity("C", removed));
                 EXPECT_EQ(1u, removed);
             },
             "A 0.50"},
            {"another process enrols",
             [&] {
                 std::mt19937 noise(3);
                 // A fixed UUID lets the next step remove this same record by UUID.
                 setup.matcher->enrollIdentityImplLock(recordFor(m, q(0.8), m.slots, noise), "D",
                                                       "00000000-0000-4000-8000-000000000001");
             },
             "D 0.80"},
            {"another process removes by UUID",
             [&] { setup.matcher->removeByUUIDImplLock("00000000-0000-4000-8000-000000000001"); }, "A 0.50"},
            {"another process removes by identity", [&] { setup.matcher->removeByIdentityImplLock("A"); }, "B 0.40"},
            {"load another collection (the memory-only store has nothing to load)",
             [&] { EXPECT_EQ(ErrorCode::NO_ERROR, setup.matcher->loadCollection("d")); }, "none"},
            {"enrol after the reload", [&] { uuids = setup.enroll({{"E", 0.6}}); }, "E 0.60"},
            {"a new connection empties memory",
             [&] { EXPECT_EQ(ErrorCode::NO_ERROR, setup.matcher->createDatabaseConnection("")); }, "none"},
        };
        // The steps run in order and each expectation depends on the state every earlier step
        // left.
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.apply();
            EXPECT_EQ(step.expected, best());
        }
    }
}

// A collection read back from a store replaces memory and the arena at once:
// a second matcher loads what the first enrolled and finds the same records.
TEST(CppMatcherSearchTest, LoadedCollectionIsSearched) {
    for (const Measure& m : kAllMeasures) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const std::string path = (dir / "faces.db").string();
        ConfigurationOptions options = optionsFor(m);
        // SQLite keeps the records in the file, so a second matcher can load what the first
        // enrolled.
        options.dbms = DatabaseManagementSystem::SQLITE;
        // Records 1 and 3 tie at 0.9; the two searches resolve the tie in opposite ways.
        const std::vector<double> similarities = {0.5, 0.9, 0.7, 0.9};
        std::vector<std::string> uuids;
        {
            CapturedLogger log;
            CppMatcher writer(options, log.logger);
            ASSERT_EQ(ErrorCode::NO_ERROR, writer.createDatabaseConnection(path));
            ASSERT_EQ(ErrorCode::NO_ERROR, writer.createCollection("faces"));
            ASSERT_EQ(ErrorCode::NO_ERROR, writer.loadCollection("faces"));
            std::mt19937 noise(5);
            for (std::size_t i = 0; i < similarities.size(); ++i) {
                std::string uuid;
                ASSERT_EQ(ErrorCode::NO_ERROR,
                          writer.enrollIdentity(faceprintOf(m, recordFor(m, q(similarities[i]), m.slots, noise)),
                                                "P" + std::to_string(i), uuid));
                uuids.push_back(uuid);
            }
        }
        CapturedLogger log;
        CppMatcher reader(options, log.logger);
        ASSERT_EQ(ErrorCode::NO_ERROR, reader.createDatabaseConnection(path));
        ASSERT_EQ(ErrorCode::NO_ERROR, reader.loadCollection("faces"));
        const Faceprint probe = faceprintOf(m, probeFor(m));
        Candidate candidate{};
        bool found = false;
        ASSERT_EQ(ErrorCode::NO_ERROR, reader.identifyTopCandidate(probe, candidate, found, 0.3f));
        ASSERT_TRUE(found);
        EXPECT_EQ(uuids[1], candidate.UUID);  // the earlier of the two 0.9s
        EXPECT_EQ(q(0.9), candidate.similarity_measure);
        std::vector<Candidate> list;
        // Identities P0 to P3 are distinct, so n = 3 keeps 0.9, 0.9 and 0.7 and drops P0 at 0.5.
        ASSERT_EQ(ErrorCode::NO_ERROR, reader.identifyTopCandidates(probe, list, found, 3, 0.3f));
        ASSERT_EQ(3u, list.size());
        EXPECT_EQ(uuids[3], list[0].UUID);  // equal similarities: the later first
        EXPECT_EQ(uuids[1], list[1].UUID);
        EXPECT_EQ(uuids[2], list[2].UUID);
    }
}

// Searches on several threads while another process's changes are applied:
// every candidate must pair a record's identity with that record's own
// similarity (the identity names it), whatever the moment of the search.
TEST(CppMatcherSearchTest, SearchesRunWhileRemoteChangesAreApplied) {
    for (const Measure& m : {kPacked125, kEarly, kFloat}) {
        SCOPED_TRACE(m.name);
        LoadedMatcher setup(m);
        // Each identity is "S" plus the first six characters of its similarity's text:
        // std::to_string(0.3125) gives "0.312500", so the identity is "S0.3125".
        setup.enroll({{"S0.3125", 0.3125}});
        const Faceprint probe = setup.probe();
        std::atomic<bool> stop{false};
        std::atomic<int> mismatches{0};
        auto search = [&] {
            while (!stop.load()) {
                Candidate candidate{};
                bool found = false;
                setup.matcher->identifyTopCandidate(probe, candidate, found, 0.3f);
                // A candidate pairing one record's identity with another record's similarity would
                // produce a different text and count as a mismatch.
                if (found && candidate.identity != "S" + std::to_string(candidate.similarity_measure).substr(0, 6))
                    ++mismatches;
                std::vector<Candidate> list;
                setup.matcher->identifyTopCandidates(probe, list, found, 3, 0.3f);
                for (const Candidate& c : list)
                    if (c.identity != "S" + std::to_string(c.similarity_measure).substr(0, 6)) ++mismatches;
            }
        };
        // Two searching threads run against the one thread below that enrols and removes records.
        std::thread a(search), b(search);
        std::mt19937 noise(8);
        for (int i = 0; i < 300; ++i) {
            // Similarities 0.3125 .. 0.9375 in steps of 1/16: exact, and
            // their six-character text is the identity.
            const double similarity = 0.3125 + (i % 11) / 16.0;
            // The counter makes each UUID distinct, e.g. iteration 7 gives ...-100000000007.
            const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            setup.matcher->enrollIdentityImplLock(recordFor(m, q(similarity), m.slots, noise),
                                                  "S" + std::to_string(similarity).substr(0, 6), uuid);
            // Every third record is removed right after it is enrolled, so searches see records
            // appear and vanish.
            if (i % 3 == 0) setup.matcher->removeByUUIDImplLock(uuid);
            // Every fiftieth iteration removes all records of the identity with the highest
            // similarity, 0.3125 + 10/16 = 0.9375.
            if (i % 50 == 49) setup.matcher->removeByIdentityImplLock("S0.9375");
        }
        // The searchers stop only after all 300 changes are applied, and are joined before the
        // count is read.
        stop = true;
        a.join();
        b.join();
        EXPECT_EQ(0, mismatches.load());
    }
}

// A memory-only store that always reports no current collection, so every search reaches the "not
// loaded" refusal.
class NoCurrentCollection : public MemoryOnly {
public:
    using MemoryOnly::MemoryOnly;
    bool isCollectionInitialized() override { return false; }
};

TEST(CppMatcherSearchTest, SearchWithoutACollectionIsRefused) {
    CapturedLogger log;
    const ConfigurationOptions options = optionsFor(kFloat);
    LoadedMatcher setup(kFloat, std::make_unique<NoCurrentCollection>(log.logger, options));
    Candidate candidate{0.5f, 0.5f, "untouched", "u"};
    // found starts true to show that a refused search leaves it as it was.
    bool found = true;
    EXPECT_EQ(kNotLoaded,
              errorOf([&] { setup.matcher->identifyTopCandidate(setup.probe(), candidate, found, 0.3f); }));
    std::vector<Candidate> list;
    EXPECT_EQ(kNotLoaded,
              errorOf([&] { setup.matcher->identifyTopCandidates(setup.probe(), list, found, 2, 0.3f); }));
    // A refusal writes nothing: found, the candidate and the list keep their earlier values.
    EXPECT_TRUE(found);
    EXPECT_EQ("untouched", candidate.identity);
    EXPECT_EQ(0.5f, candidate.similarity_measure);
    EXPECT_TRUE(list.empty());
    // Exactly two error lines, one for each refused search.
    EXPECT_EQ(2u, setup.log.at(spdlog::level::err).size());
    EXPECT_TRUE(setup.log.has(spdlog::level::err, kNotLoaded));
}

TEST(CppMatcherSearchTest, ProbeThatDoesNotFitTheCollectionIsRefused) {
    for (const Measure& m : kAllMeasures) {
        SCOPED_TRACE(m.name);
        LoadedMatcher setup(m);
        setup.enroll({{"A", 0.5}});
        Faceprint probe = setup.probe();
        // One value short of the collection's length, so the probe's metadata no longer matches
        // the collection's.
        probe.feature_vector.pop_back();
        Candidate candidate{};
        bool found = false;
        const std::string message = errorOf([&] { setup.matcher->identifyTopCandidate(probe, candidate, found, 0.3f); });
        // find returning 0 means the message starts with this line; the two searches must then
        // give identical text.
        EXPECT_EQ(0u, message.find("[Error] Faceprint metadata does not match metadata in collection\n")) << message;
        std::vector<Candidate> list;
        EXPECT_EQ(message, errorOf([&] { setup.matcher->identifyTopCandidates(probe, list, found, 1, 0.3f); }));
    }
}

TEST(CppMatcherSearchTest, BatchGivesEachProbeTheSingleSearchResult) {
    // D lies above 1, F has the wrong length and is skipped, G has a negative similarity, and B
    // and C tie at 0.75.
    const std::vector<Rec> records = {{"A", 0.25}, {"B", 0.75}, {"C", 0.75}, {"D", 1 + 1 / 65536.0},
                                      {"E", 0.5},  {"F", 0.9, 1},  {"G", -0.5}};
    for (const Measure& m : kAllMeasures) {
        SCOPED_TRACE(m.name);
        LoadedMatcher setup(m);
        setup.enroll(records);
        // The made-to-measure probe, its opposite and records' vectors (other
        // similarities), all of unit length as the library's faceprints are.
        std::vector<Faceprint> probes;
        std::mt19937 noise(11);
        // Scale -1 builds the probe's opposite; packed vectors are negated on their 16-bit values
        // and then packed again.
        for (double scale : {1.0, -1.0}) {
            auto values = probeFor(m);
            if (m.packed) {
                auto v16 = toValues(values);
                for (auto& x : v16) x = static_cast<std::int16_t>(x * scale);
                values = fromValues(v16);
            } else {
                for (auto& x : values) x = static_cast<float>(x * scale);
            }
            probes.push_back(faceprintOf(m, values));
        }
        probes.push_back(faceprintOf(m, recordFor(m, q(0.6), m.slots, noise)));
        probes.push_back(faceprintOf(m, recordFor(m, q(0.3), m.slots, noise)));
        // Thresholds below every record, an ordinary one, one equal to the B and C tie, one above
        // 1 that warns, and NaN.
        for (float threshold : {-1.0f, 0.3f, 0.75f, 1.5f, kNaN}) {
            SCOPED_TRACE(threshold);
            // The batch starts with one sentinel entry and must end with one entry per probe.
            std::vector<Candidate> batch(1, Candidate{0.0f, 0.25f, "untouched", "untouched-uuid"});
            std::vector<bool> found;
            // Warnings are counted before the call: a threshold above 1 must add one warning per
            // probe.
            const std::size_t warned = setup.warnings(kAboveOne);
            ASSERT_EQ(ErrorCode::NO_ERROR,
                      setup.matcher->identifyTopCandidateBatch(probes, batch, found, threshold));
            ASSERT_EQ(probes.size(), batch.size());
            ASSERT_EQ(probes.size(), found.size());
            EXPECT_EQ(warned + (threshold > 1 ? probes.size() : 0u), setup.warnings(kAboveOne));
            for (std::size_t i = 0; i < probes.size(); ++i) {
                SCOPED_TRACE(i);
                // The batch compares as if entry 0 kept its sentinel and later entries began
                // empty, so each single search starts from the matching state.
                Candidate alone = i == 0 ? Candidate{0.0f, 0.25f, "untouched", "untouched-uuid"} : Candidate{};
                bool aloneFound = false;
                ASSERT_EQ(ErrorCode::NO_ERROR,
                          setup.matcher->identifyTopCandidate(probes[i], alone, aloneFound, threshold));
                EXPECT_EQ(aloneFound, found[i]);
                // On no match the similarity is the threshold, and a NaN threshold must come back
                // as NaN in both results.
                if (std::isnan(alone.similarity_measure)) {
                    EXPECT_TRUE(std::isnan(batch[i].similarity_measure));
                } else {
                    EXPECT_EQ(alone.similarity_measure, batch[i].similarity_measure);
                }
                EXPECT_EQ(alone.match_probability, batch[i].match_probability);
                EXPECT_EQ(alone.identity, batch[i].identity);
                EXPECT_EQ(alone.UUID, batch[i].UUID);
            }
        }
    }
}

TEST(CppMatcherSearchTest, BatchChecksEveryProbeBeforeSearching) {
    LoadedMatcher setup(kEarly);
    setup.enroll({{"A", 0.5}});
    // The good probe comes first, so the batch must check the bad one before searching any probe.
    Faceprint bad = setup.probe();
    bad.feature_vector.pop_back();
    std::vector<Candidate> candidates;
    std::vector<bool> found;
    const std::string message = errorOf(
        [&] { setup.matcher->identifyTopCandidateBatch({setup.probe(), bad}, candidates, found, 0.3f); });
    EXPECT_EQ(0u, message.find("[Error] Faceprint metadata does not match metadata in collection\n")) << message;
    // The refused batch either leaves found empty or reports no probe as found.
    EXPECT_TRUE(found.empty() || found == std::vector<bool>(2, false));

    CapturedLogger log;
    // With no current collection, the batch is refused with the same text as the single searches.
    LoadedMatcher none(kFloat, std::make_unique<NoCurrentCollection>(log.logger, optionsFor(kFloat)));
    EXPECT_EQ(kNotLoaded,
              errorOf([&] { none.matcher->identifyTopCandidateBatch({none.probe()}, candidates, found, 0.3f); }));
    EXPECT_TRUE(none.log.has(spdlog::level::err, kNotLoaded));
}

TEST(CppMatcherSearchTest, GetSimilarity) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        bool quantized;
        ErrorCode code;
        float similarity;  // when NO_ERROR
    };
    // Builds the packed vector representation from 16-bit values.
    const auto packed = [](std::vector<std::int16_t> v) { return fromValues(v); };
    const float inf = std::numeric_limits<float>::infinity();
    // Worked values: float 0.25 - 0.25 + 0.25 + 0.25 = 0.5; packed 16384·16384 = 2^28 per slot
    // with signs + - + - sums to 0; packed (16384, 0) with itself is 2^28·2^-30 = 0.25; (-32768,
    // -32768) with itself is 2·2^30·2^-30 = 2, past unit length, so it fails; a template (0.5, 0)
    // against (0.6, 0.8) gives 0.3.
    const Case cases[] = {
        {"different lengths, float", {1, 0}, {1, 0, 0}, false, ErrorCode::FAILED, 0},
        {"different lengths, 16-bit", packed({32767, 0}), packed({32767, 0, 0, 0}), true, ErrorCode::FAILED, 0},
        {"float dot product", {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f, 0.5f}, false, ErrorCode::NO_ERROR, 0.5f},
        {"16-bit values times 2^-30", packed({16384, -16384, 16384, 16384}), packed({16384, 16384, 16384, -16384}),
         true, ErrorCode::NO_ERROR, 0.0f},
        {"16-bit, a quarter", packed({16384, 16384, 16384, 16384}), packed({32767, 0, 0, 0}), true,
         ErrorCode::NO_ERROR, 16384.0f * 32767.0f * 0x1p-30f},
        {"unit vector with itself", packed({32767, 0}), packed({32767, 0}), true, ErrorCode::NO_ERROR,
         32767.0f * 32767.0f * 0x1p-30f},
        // Vectors the library never makes: no similarity.
        {"empty vectors", {}, {}, true, ErrorCode::FAILED, 0},
        {"+inf slot", {1, 0}, {inf, 0}, false, ErrorCode::FAILED, 0},
        {"NaN slot", {kNaN, 0}, {1, 0}, false, ErrorCode::FAILED, 0},
        {"scaled past unit length", {3, 0}, {1, 0}, false, ErrorCode::FAILED, 0},
        {"all zeros", {0, 0}, {1, 0}, false, ErrorCode::FAILED, 0},
        {"packed, scaled past unit length", packed({-32768, -32768}), packed({-32768, -32768}), true,
         ErrorCode::FAILED, 0},
        // Shorter vectors (templates averaged from several faceprints) have
        // a similarity, shorter too.
        {"a template of length 0.5", {0.5f, 0}, {0.6f, 0.8f}, false, ErrorCode::NO_ERROR, 0.3f},
        {"packed, a template of length 0.5", packed({16384, 0}), packed({16384, 0}), true, ErrorCode::NO_ERROR,
         0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float similarity = 42.0f;
        // On FAILED the output is never written, so it must still hold 42.
        EXPECT_EQ(c.code, Matcher::getSimilarity(c.a, c.b, similarity, c.quantized));
        EXPECT_EQ(c.code == ErrorCode::NO_ERROR ? c.similarity : 42.0f, similarity);
    }
}

// One float kernel: a search reports exactly getSimilarity's value.
TEST(CppMatcherSearchTest, SearchAndGetSimilarityAgreeBitForBit) {
    // 125 slots is included with the 128 and 512 lengths, covering a length that is not a multiple
    // of eight.
    for (std::size_t slots : {std::size_t{128}, std::size_t{512}, std::size_t{125}}) {
        SCOPED_TRACE(slots);
        Measure m = kFloat;
        m.slots = slots;
        LoadedMatcher setup(m);
        std::mt19937 engine(9);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        // Normalises in double so each vector has length 1 up to float rounding.
        const auto unit = [](std::vector<float> v) {
            double sum = 0.0;
            for (float x : v) sum += double(x) * x;
            for (float& x : v) x = float(x / std::sqrt(sum));
            return v;
        };
        std::vector<float> probe(slots);
        for (auto& x : probe) x = normal(engine);
        probe = unit(probe);
        std::map<std::string, std::vector<float>> byUuid;
        for (int i = 0; i < 20; ++i) {
            std::vector<float> record(slots);
            for (auto& x : record) x = normal(engine);
            record = unit(record);
            std::string uuid;
            ASSERT_EQ(ErrorCode::NO_ERROR,
                      setup.matcher->enrollIdentity(faceprintOf(m, record), "P" + std::to_string(i), uuid));
            byUuid[uuid] = record;
        }
        std::vector<Candidate> all;
        bool found = false;
        // A threshold of -10 lies below any similarity and n = 100 exceeds the 20 distinct
        // identities, so every record is listed.
        setup.matcher->identifyTopCandidates(faceprintOf(m, probe), all, found, 100, -10.0f);
        ASSERT_EQ(20u, all.size());
        for (const Candidate& candidate : all) {
            float direct = 0;
            // Recomputes each candidate's similarity from the vector stored under its UUID; it
            // must be bit for bit the search's value.
            ASSERT_EQ(ErrorCode::NO_ERROR, Matcher::getSimilarity(probe, byUuid.at(candidate.UUID), direct, false));
            EXPECT_EQ(direct, candidate.similarity_measure) << candidate.identity;
        }
        Candidate top{};
        setup.matcher->identifyTopCandidate(faceprintOf(m, probe), top, found, -10.0f);
        EXPECT_EQ(all[0].UUID, top.UUID);
        EXPECT_EQ(all[0].similarity_measure, top.similarity_measure);
    }
}

// A vector holding +inf, or longer than unit length, would outscore every
// genuine match, and the zero vector has no direction: they are refused by
// enrolment and both searches, and have no similarity.
TEST(CppMatcherSearchTest, VectorsThatCouldInflateASimilarityAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto scaled = [](std::vector<float> v, float by) {
        for (float& x : v) x *= by;
        return v;
    };
    // Scales the 16-bit values and rounds them; a factor of 0 gives the packed zero vector.
    const auto scaledValues = [](std::vector<float> slots, double by) {
        std::vector<std::int16_t> values = toValues(slots);
        for (auto& v : values) v = static_cast<std::int16_t>(std::lround(v * by));
        return fromValues(values);
    };
    std::mt19937 noise(3);
    const std::vector<float> floatRecord = recordFor(kFloat, 0.5f, kFloat.slots, noise);
    const std::vector<float> packedRecord = recordFor(kPacked64, 0.5f, kPacked64.slots, noise);
    std::vector<float> withInf = floatRecord;
    withInf[3] = inf;
    std::vector<float> withNaN = floatRecord;
    withNaN[5] = kNaN;
    const struct {
        const char* name;
        const Measure& measure;
        std::vector<float> vector;
    } cases[] = {
        {"+inf slot", kFloat, withInf},
        {"NaN slot", kFloat, withNaN},
        {"scaled to length 3", kFloat, scaled(floatRecord, 3.0f)},
        {"scaled to length 1.06", kFloat, scaled(floatRecord, 1.06f)},
        {"all zero", kFloat, std::vector<float>(kFloat.slots, 0.0f)},
        {"packed, all zero", kPacked64, scaledValues(packedRecord, 0.0)},
        {"packed, scaled to length 1.06", kPacked64, scaledValues(packedRecord, 1.06)},
        {"packed, every value +32767", kPacked64, fromValues(std::vector<std::int16_t>(2 * kPacked64.slots, 32767))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedMatcher setup(c.measure);
        setup.enroll({{"A", 0.9}});
        const Faceprint bad = faceprintOf(c.measure, c.vector);
        std::string uuid = "stale";
        // Enrolment must be refused with a message starting "Faceprint feature vector " (rfind at
        // 0 is a prefix test) and must clear the UUID from "stale" to empty.
        const std::string enrolled = errorOf([&] { setup.matcher->enrollIdentity(bad, "planted", uuid); });
        EXPECT_EQ(enrolled.rfind("Faceprint feature vector ", 0), 0u) << enrolled;
        EXPECT_EQ(uuid, "");
        Candidate candidate{};
        bool found = false;
        // Each search refuses the same vector with exactly the enrolment's message.
        EXPECT_EQ(errorOf([&] { setup.matcher->identifyTopCandidate(bad, candidate, found, 0.3f); }), enrolled);
        std::vector<Candidate> candidates;
        EXPECT_EQ(errorOf([&] { setup.matcher->identifyTopCandidates(bad, candidates, found, 3, 0.3f); }), enrolled);
        EXPECT_TRUE(candidates.empty());
        std::vector<bool> flags;
        // A good probe placed first does not let the batch through.
        EXPECT_EQ(errorOf([&] {
                      setup.matcher->identifyTopCandidateBatch({setup.probe(), bad}, candidates, flags, 0.3f);
                  }),
                  enrolled);
        // Nothing was planted: the genuine record is still the one found.
        ASSERT_EQ(ErrorCode::NO_ERROR, setup.matcher->identifyTopCandidate(setup.probe(), candidate, found, 0.3f));
        EXPECT_TRUE(found);
        EXPECT_EQ("A", candidate.identity);
        float similarity = 42.0f;
        // getSimilarity refuses the vector too and leaves its output at 42.
        EXPECT_EQ(ErrorCode::FAILED, Matcher::getSimilarity(setup.probe().feature_vector, c.vector, similarity,
                                                            c.measure.packed));
        EXPECT_EQ(42.0f, similarity);
    }
}

// What callers legitimately hold is enrolled and found: the mean of a
// person's faceprints (a template shorter than 1) and round trips through
// int8, two-decimal text and bfloat16. Before, each was refused with "has
// length ... instead of 1".
TEST(CppMatcherSearchTest, TemplatesAndRoundTrippedVectorsAreEnrolledAndFound) {
    std::mt19937 noise(21);
    const std::vector<float> a = recordFor(kFloat, 0.8f, kFloat.slots, noise);
    const std::vector<float> b = recordFor(kFloat, 0.6f, kFloat.slots, noise);
    const auto each = [](std::vector<float> v, float (*f)(float)) {
        for (float& x : v) x = f(x);
        return v;
    };
    // The mean of two unit-length records is shorter than 1 unless the two are equal.
    std::vector<float> average(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) average[i] = (a[i] + b[i]) / 2;
    const struct {
        const char* name;
        std::vector<float> vector;
    } cases[] = {
        {"mean of two faceprints", average},
        {"int8 (x127) round trip", each(a, [](float x) { return float(std::lround(x * 127.0f)) / 127.0f; })},
        {"text with two decimals", each(a, [](float x) { return float(std::round(double(x) * 100) / 100); })},
        {"bfloat16 by truncation", each(a, [](float x) {
             // Keeping only the upper 16 bits of the float drops mantissa bits, which never raises
             // a value's magnitude; memcpy moves the bits between float and integer.
             std::uint32_t bits;
             std::memcpy(&bits, &x, 4);
             bits &= 0xFFFF0000u;
             std::memcpy(&x, &bits, 4);
             return x;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedMatcher setup(kFloat);
        // "other" at 0.1 lies below the 0.3 threshold, so only the record enrolled below can
        // match.
        setup.enroll({{"other", 0.1}});
        std::string uuid;
        ASSERT_EQ(ErrorCode::NO_ERROR, setup.matcher->enrollIdentity(faceprintOf(kFloat, c.vector), "person", uuid));
        Candidate candidate{};
        bool found = false;
        // The probe must find the new record, and so must the record's own vector used as a probe.
        ASSERT_EQ(ErrorCode::NO_ERROR, setup.matcher->identifyTopCandidate(setup.probe(), candidate, found, 0.3f));
        EXPECT_TRUE(found);
        EXPECT_EQ(candidate.UUID, uuid);
        ASSERT_EQ(ErrorCode::NO_ERROR,
                  setup.matcher->identifyTopCandidate(faceprintOf(kFloat, c.vector), candidate, found, 0.3f));
        EXPECT_EQ(candidate.UUID, uuid);
    }
}

}  // namespace
}  // namespace Zomerlin
