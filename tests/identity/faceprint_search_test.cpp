/*
 * Checks the faceprint searches against plain definitions: the single best match (searchTopOne and
 * its early-stopping form), the best match per identity up to N (searchTopN), per-row similarities
 * (forEachSimilarity) and the many-probe batch (searchTopOneBatch). Collections are built in a
 * FaceprintArena from records whose similarity to the probe is chosen in advance with the zmtest
 * helpers, so expected rows and similarities can be written as literals. Random collections are
 * checked against reference loops written here. The early-stopping search sums five stages of
 * 16-bit dot products and drops a row after any of the first four whose running sum is below the
 * lower of the threshold and that stage's bound in kBounds. Batch results are compared probe by
 * probe with the single search run on the scalar kernels, for each kernel set the processor
 * offers.
 */
#include "faceprint_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search_test_support.h"
#include "similarity_kernels.h"

namespace Zomerlin {
namespace {

namespace K = SimilarityKernels;

// Used as a threshold, where every case expects no match, and as a slot value in a float record.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// One bound for each of the first four early-stopping stages; after stage s a row is kept only
// while its running sum is at least min(threshold, kBounds[s]), as referenceEarlyStopping spells
// out. The bounds ascend, which the stage-limit test relies on.
const std::array<float, 4> kBounds = {-0.049f, 0.0249f, 0.1f, 0.2f};

using namespace zmtest;

// One record to build: its identity, the similarity it should have to the probe, and a slot count
// offset from the probe's; a nonzero lengthDelta makes a row of another length, which the searches
// skip.
struct Rec {
    std::string identity;
    double similarity;
    int lengthDelta = 0;  // slots more (or fewer) than the probe
};

// An arena with a parallel list of identities indexed by row, which the searchTopN tests hand to
// the search through a lambda.
struct Collection {
    FaceprintArena arena;
    std::vector<std::string> identities;
};

// Appends one row per record in order, so row r is records[r]. The noise engine is seeded afresh
// on each call, which makes every collection reproducible; the similarity goes through q before
// recordFor, and the tests compare against q of the same value.
void fill(Collection& c, const Measure& m, const std::vector<Rec>& records) {
    std::mt19937 noise(7);
    for (const auto& rec : records) {
        c.arena.append(recordFor(m, q(rec.similarity), m.slots + rec.lengthDelta, noise));
        c.identities.push_back(rec.identity);
    }
}

// 700 rows whose similarities cycle 0, 0.01, up to 0.49, with rows 650 and 651 raised to 0.9 as a
// tied clear best. TopOne must return 650, the earlier one, and TopN with n = 2 must return 651
// then 650.
std::vector<Rec> manyRecords() {
    std::vector<Rec> records;
    for (int i = 0; i < 700; ++i) records.push_back({"P" + std::to_string(i), (i % 50) / 100.0});
    records[650].similarity = 0.9;
    records[651].similarity = 0.9;
    return records;
}

// The early-stopping search takes no packed flag and always uses kBounds; the other measures run
// the plain search with their own packing.
TopMatch topOne(const Measure& m, const FaceprintArena& arena, float threshold) {
    if (m.earlyStopping) return searchTopOneEarlyStopping(arena, probeFor(m), threshold, kBounds);
    return searchTopOne(arena, probeFor(m), m.packed, threshold);
}

TEST(FaceprintSearchTest, TopOne) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        float threshold;
        bool found;
        std::size_t row;
        double similarity;
    };
    // The cases set the single search's rules: a row must be strictly above the threshold, ties go
    // to the earliest row, rows whose length differs from the probe's are skipped, identities play
    // no part, and similarities above 1 come back unchanged. In "probe length only among
    // outliers", rows 0 and 1 are at 0.9 but one slot longer, so row 2 at 0.7 wins.
    const Case cases[] = {
        {"empty collection", {}, 0.3f, false, 0, 0},
        {"equal to the threshold is no match", {{"A", 0.5}}, 0.5f, false, 0, 0},
        {"ties keep the earliest record", {{"A", 0.25}, {"B", 0.75}, {"C", 0.75}}, 0.5f, true, 1, 0.75},
        {"above 1 is returned raw", {{"A", 1 + 1 / 65536.0}}, 0.5f, true, 0, 1 + 1 / 65536.0},
        {"X Y X Z", {{"X", 0.5}, {"Y", 0.6}, {"X", 0.7}, {"Z", 0.65}}, 0.3f, true, 2, 0.7},
        {"one identity with three faceprints", {{"A", 0.5}, {"A", 0.8}, {"A", 0.6}}, 0.3f, true, 1, 0.8},
        {"unequal lengths skipped", {{"A", 0.5}, {"B", 0.9, 1}, {"C", 0.95, -1}}, 0.3f, true, 0, 0.5},
        {"probe length only among outliers", {{"A", 0.9, 1}, {"B", 0.9, 1}, {"C", 0.7}}, 0.3f, true, 2, 0.7},
        {"NaN threshold never matches", {{"A", 0.9}}, kNaN, false, 0, 0},
        {"threshold above 1", {{"A", 0.99}}, 1.5f, false, 0, 0},
        {"negative threshold", {{"A", -0.25}, {"B", -0.5}}, -1.0f, true, 0, -0.25},
        {"all below the threshold", {{"A", 0.1}, {"B", 0.29}}, 0.3f, false, 0, 0},
        {"more than one batch of rows", manyRecords(), 0.3f, true, 650, 0.9},
    };
    // Every case runs under each measure, early stopping included, so the same expectations hold
    // for float, both packed widths and the early-stopping path.
    for (const Measure& m : {kFloat, kPacked64, kPacked125, kEarly}) {
        SCOPED_TRACE(m.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Collection col;
            fill(col, m, c.records);
            const TopMatch match = topOne(m, col.arena, c.threshold);
            // A batch gives each probe the single search's answer.
            const auto batch = searchTopOneBatch(col.arena, {probeFor(m), probeFor(m)}, m.packed, c.threshold,
                                                 m.earlyStopping ? std::optional(kBounds) : std::nullopt);
            // Both copies of the probe must get exactly the single search's answer, compared even
            // when nothing is found, so the not-found row and similarity must agree too.
            ASSERT_EQ(2u, batch.size());
            for (const TopMatch& b : batch) {
                EXPECT_EQ(match.found, b.found);
                EXPECT_EQ(match.row, b.row);
                EXPECT_EQ(match.similarity, b.similarity);
            }
            EXPECT_EQ(c.found, match.found);
            // Row and similarity only carry meaning on a match; a found/not-found disagreement was
            // already reported above.
            if (!c.found || !match.found) continue;
            EXPECT_EQ(c.row, match.row);
            // The expected similarity passes through q just as the record's did, so exact equality
            // is required.
            EXPECT_EQ(q(c.similarity), match.similarity);
        }
    }
}

TEST(FaceprintSearchTest, FloatSimilarityThatIsNaNNeverWins) {
    Collection col;
    fill(col, kFloat, {{"A", 0.0}, {"B", 0.6}});
    // Row 0 holds a NaN in its first slot and row 1 is the 0.6 record from col; the NaN row must
    // neither win nor take a place, even at threshold -1.
    std::vector<float> nanRecord(kFloat.slots, 0.0f);
    nanRecord[0] = kNaN;
    FaceprintArena arena;
    arena.append(nanRecord);
    arena.append(col.arena.vectorAt(1));
    for (float threshold : {0.3f, -1.0f}) {
        const TopMatch match = searchTopOne(arena, probeFor(kFloat), false, threshold);
        ASSERT_TRUE(match.found);
        EXPECT_EQ(1u, match.row);
        // With n = 2 there is room for both rows, so a single result shows the NaN row is left
        // out, not merely outranked.
        const auto top = searchTopN(arena, probeFor(kFloat), false, 2, threshold,
                                    [](std::size_t r) { return r ? "B" : "A"; });
        ASSERT_EQ(1u, top.size());
        EXPECT_EQ(1u, top[0].row);
    }
}

TEST(FaceprintSearchTest, TopN) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        std::size_t n;
        float threshold;
        std::vector<std::pair<std::size_t, double>> expected;  // row, similarity
    };
    // Unlike the single search, the threshold here is inclusive (0.5 against 0.5 matches), each
    // identity appears once with its best row, and tied identities list the later row first. "A B
    // C" traced: A and B are kept at 0.5; C at 0.6 is strictly above the lowest kept, A, which
    // entered first and is evicted. That gives C then B, where sorting all rows and cutting at two
    // would give C then A.
    const Case cases[] = {
        {"empty collection", {}, 2, 0.3f, {}},
        {"equal to the threshold is a match", {{"A", 0.5}}, 2, 0.5f, {{0, 0.5}}},
        {"A B C: streaming, not sort-and-cut", {{"A", 0.5}, {"B", 0.5}, {"C", 0.6}}, 2, 0.3f, {{2, 0.6}, {1, 0.5}}},
        {"X Y X Z", {{"X", 0.5}, {"Y", 0.6}, {"X", 0.7}, {"Z", 0.65}}, 2, 0.3f, {{2, 0.7}, {3, 0.65}}},
        {"one identity with three faceprints", {{"A", 0.5}, {"A", 0.8}, {"A", 0.6}}, 3, 0.3f, {{1, 0.8}}},
        {"equal best keeps the earliest record", {{"A", 0.5}, {"A", 0.5}}, 2, 0.3f, {{0, 0.5}}},
        {"ties of two identities: the later first", {{"A", 0.5}, {"B", 0.5}}, 2, 0.3f, {{1, 0.5}, {0, 0.5}}},
        {"equal to the lowest kept does not displace it", {{"A", 0.5}, {"B", 0.6}, {"C", 0.5}}, 2, 0.3f,
         {{1, 0.6}, {0, 0.5}}},
        {"an evicted identity comes back as new", {{"A", 0.5}, {"B", 0.6}, {"A", 0.7}}, 1, 0.3f, {{2, 0.7}}},
        {"fewer identities than wanted", {{"A", 0.5}, {"B", 0.7}}, 10, 0.3f, {{1, 0.7}, {0, 0.5}}},
        {"unequal lengths skipped", {{"A", 0.5}, {"B", 0.9, 1}, {"C", 0.9, -1}}, 3, 0.3f, {{0, 0.5}}},
        {"below the threshold passed over", {{"A", 0.2}, {"B", 0.4}}, 2, 0.3f, {{1, 0.4}}},
        {"NaN threshold never matches", {{"A", 0.9}}, 2, kNaN, {}},
        {"above 1 is returned raw", {{"A", 1 + 1 / 65536.0}}, 1, 0.3f, {{0, 1 + 1 / 65536.0}}},
        {"more than one batch of rows", manyRecords(), 2, 0.3f, {{651, 0.9}, {650, 0.9}}},
    };
    for (const Measure& m : {kFloat, kPacked64, kPacked125}) {
        SCOPED_TRACE(m.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Collection col;
            fill(col, m, c.records);
            // The identity callback returns a view into col.identities, which outlives the call.
            // In "an evicted identity comes back as new", n = 1: A 0.5 is kept, B 0.6 evicts it,
            // and A 0.7 is no longer among the kept rows, so it enters as a new identity and
            // evicts B, leaving row 2.
            const auto ranked = searchTopN(col.arena, probeFor(m), m.packed, c.n, c.threshold,
                                           [&](std::size_t r) { return std::string_view(col.identities[r]); });
            ASSERT_EQ(c.expected.size(), ranked.size());
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                EXPECT_EQ(c.expected[i].first, ranked[i].row) << i;
                EXPECT_EQ(q(c.expected[i].second), ranked[i].similarity) << i;
            }
        }
    }
}

// The top-N streaming rules written out with a plain list in place of the
// ordered multiset; compared with searchTopN on random collections full of
// ties and repeated identities.
std::vector<std::size_t> referenceTopN(const std::vector<float>& similarity, const std::vector<std::string>& identity,
                                       std::size_t n, float threshold) {
    struct Kept {
        float similarity;
        std::size_t row;
    };
    std::vector<Kept> kept;  // ascending similarity, equals in insertion order
    // Inserts after every element not greater than k, so among equal similarities the newest sits
    // last and the front is the lowest, earliest-inserted one; reversing at the end then lists
    // equal ones later first.
    auto insert = [&](Kept k) {
        auto it = kept.begin();
        while (it != kept.end() && !(k.similarity < it->similarity)) ++it;
        kept.insert(it, k);
    };
    for (std::size_t row = 0; row < similarity.size(); ++row) {
        const float s = similarity[row];
        // Written as a negated >= so that a NaN similarity or a NaN threshold skips the row, while
        // equality with the threshold is kept.
        if (!(s >= threshold)) continue;
        // Looks for the kept entry of the same identity; an identity that was evicted is not found
        // here and is treated as new.
        auto same = kept.begin();
        while (same != kept.end() && identity[same->row] != identity[row]) ++same;
        if (same != kept.end()) {
            // Only a strictly higher similarity replaces an identity's kept row, so an equal later
            // row leaves the earlier in place; the replacement is reinserted to keep the order.
            if (s > same->similarity) {
                kept.erase(same);
                insert({s, row});
            }
        } else if (kept.size() < n) {
            insert({s, row});
        } else if (s > kept.front().similarity) {
            kept.erase(kept.begin());
            insert({s, row});
        }
    }
    std::vector<std::size_t> rows;
    // kept is ascending, so walking it backwards gives the highest first.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) rows.push_back(it->row);
    return rows;
}

TEST(FaceprintSearchTest, TopNMatchesTheStreamingRulesOnRandomCollections) {
    std::mt19937 engine(606);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        // Up to 40 rows over up to 8 one-letter identities with n up to 5, so repeats, evictions
        // and returning identities are common.
        const std::size_t rows = 1 + engine() % 40;
        const std::size_t identities = 1 + engine() % 8;
        const std::size_t n = 1 + engine() % 5;
        // Thresholds run from -0.25 to 0.25 in steps of 1/8, on the same grid as the similarities
        // (-0.5 to 0.5), so rows often sit exactly on the threshold.
        const float threshold = q(static_cast<double>(engine() % 5) / 8 - 0.25);
        Collection col;
        std::vector<float> similarity;
        std::mt19937 noise(trial);
        for (std::size_t r = 0; r < rows; ++r) {
            similarity.push_back(q(static_cast<double>(engine() % 9) / 8 - 0.5));  // many ties
            col.identities.push_back(std::string(1, static_cast<char>('A' + engine() % identities)));
            // The reference is fed the same quantized value the record was built for, so both
            // sides rank the same numbers.
            col.arena.append(recordFor(kPacked64, similarity.back(), kPacked64.slots, noise));
        }
        const auto ranked = searchTopN(col.arena, probeFor(kPacked64), true, n, threshold,
                                       [&](std::size_t r) { return std::string_view(col.identities[r]); });
        const auto expected = referenceTopN(similarity, col.identities, n, threshold);
        ASSERT_EQ(expected.size(), ranked.size());
        // Only rows are compared, but their order, ties between identities included, must match
        // the reference exactly.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], ranked[i].row) << i;
    }
}

// ---------------------------------------------------------------- early stopping limits

// The early-stopping probe here: in each stage, the first value 1 and the
// others 32767, so any stage sum D is reachable by a record.
const std::size_t kStageBegin[6] = {0, 25, 50, 100, 125, 250};

// With 1 at each stage's first value and 32767 elsewhere, the stages cover values 0–25, 25–50,
// 50–100, 100–125 and 125–250 of the 250.
std::vector<std::int16_t> stageProbe() {
    std::vector<std::int16_t> p(250, 32767);
    for (int s = 0; s < 5; ++s) p[kStageBegin[s]] = 1;
    return p;
}

// Record values whose stage sums with stageProbe() are exactly d[0..4].
std::vector<std::int16_t> recordWithStageSums(const std::int64_t d[5]) {
    // Each stage sum is split as d = quotient·32767 + remainder. The remainder goes against the
    // probe's 1 and the quotient is spread over the other values; division truncates toward zero,
    // so the remainder keeps d's sign and stays under 32767 in size. Example: d = 100000 gives
    // quotient 3 and remainder 1699; in stage 1 (24 other values) the shares are 0 until the last
    // three, which get 1 each, and 1699 + 3·32767 = 100000.
    std::vector<std::int16_t> r(250, 0);
    for (int s = 0; s < 5; ++s) {
        std::int64_t quotient = d[s] / 32767, remainder = d[s] % 32767;
        r[kStageBegin[s]] = static_cast<std::int16_t>(remainder);
        const std::size_t others = kStageBegin[s + 1] - kStageBegin[s] - 1;
        for (std::size_t i = 0; i < others; ++i) {
            // Dividing what is left by the number of values left spreads the quotient evenly and
            // uses it up exactly at the last value.
            const std::int64_t share = quotient / static_cast<std::int64_t>(others - i);
            r[kStageBegin[s] + 1 + i] = static_cast<std::int16_t>(share);
            quotient -= share;
        }
    }
    return r;
}

// One stage of the early-stopping sum, in the same order as referenceEarlyStopping: the integer
// stage sum converted through int32 to float, scaled by K::kInt16Scale and added to the running
// float sum, so the tests can predict the search's result bit for bit.
float afterStage(float running, std::int64_t d) {
    float sum = running;
    sum += static_cast<float>(static_cast<std::int32_t>(d)) * K::kInt16Scale;
    return sum;
}

// The smallest stage sum D that brings `running` to at least `target`.
std::int64_t stageSumReaching(float running, float target) {
    // Binary search over half the int32 range for the smallest D with afterStage(running, D) >=
    // target. It relies on afterStage never decreasing as D grows. When no D lands exactly on the
    // target the result overshoots it, which the stage-limit test asserts against.
    std::int64_t lo = std::numeric_limits<std::int32_t>::min() / 2, hi = std::numeric_limits<std::int32_t>::max() / 2;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (afterStage(running, mid) >= target) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

TEST(FaceprintSearchTest, EarlyStoppingStageLimits) {
    struct Case {
        std::string name;
        float threshold;
        int stage;     // 0..3: the stage whose running sum is set at its limit
        bool exactly;  // at the limit, else the largest sum below it
        bool found;
    };
    std::vector<Case> cases;
    // For each of the first four stages, one case puts the running sum exactly on its limit (kept,
    // found) and one on the largest reachable value below it (dropped, not found); threshold 0.5
    // is above every bound, so there the limit is the bound itself.
    for (int stage = 0; stage < 4; ++stage) {
        cases.push_back({"exactly at the bound of stage " + std::to_string(stage + 1), 0.5f, stage, true, true});
        cases.push_back({"just below the bound of stage " + std::to_string(stage + 1), 0.5f, stage, false, false});
    }
    // A threshold below a stage's bound becomes the limit: -0.5 under stage 1's bound, 0.15 under
    // stage 4's.
    cases.push_back({"threshold below bound 1 is the limit, exactly", -0.5f, 0, true, true});
    cases.push_back({"threshold below bound 1 is the limit, just below", -0.5f, 0, false, false});
    cases.push_back({"threshold below bound 4 is the limit, exactly", 0.15f, 3, true, true});
    cases.push_back({"threshold below bound 4 is the limit, just below", 0.15f, 3, false, false});

    const auto probe = fromValues(stageProbe());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same min(threshold, bound) the search applies after the stage under test.
        const float limit = std::min(c.threshold, kBounds[c.stage]);
        std::int64_t d[5];
        float running = 0.0f;
        for (int s = 0; s < 5; ++s) {
            // Up to the stage under test the running sum sits on its limit
            // (which passes every earlier limit), then comfortably above
            // every limit; the total ends well above the threshold.
            float target = s == 4 ? 0.75f : 0.25f;
            if (s <= c.stage) target = limit;
            d[s] = stageSumReaching(running, target);
            if (s == c.stage) {
                // Asserts that some integer sum lands exactly on the limit; otherwise the
                // "exactly" case would test a sum above it.
                ASSERT_EQ(limit, afterStage(running, d[s])) << "no stage sum lands on the limit";
                if (!c.exactly) {
                    // Because d[s] is the smallest sum reaching the limit, one less gives the
                    // largest reachable running sum below it.
                    --d[s];
                    ASSERT_LT(afterStage(running, d[s]), limit);
                }
            }
            running = afterStage(running, d[s]);
        }
        // Later stages lift the total above the threshold, so a row that survives the stage checks
        // must be found.
        ASSERT_GT(running, c.threshold);
        const auto record = recordWithStageSums(d);
        const auto p = stageProbe();
        // Confirms with the scalar kernel that recordWithStageSums realised every planned stage
        // sum exactly.
        for (int s = 0; s < 5; ++s)
            ASSERT_EQ(d[s], K::scalarKernels().dotInt16(p.data() + kStageBegin[s], record.data() + kStageBegin[s],
                                                       kStageBegin[s + 1] - kStageBegin[s]));
        FaceprintArena arena;
        arena.append(fromValues(record));
        const TopMatch match = searchTopOneEarlyStopping(arena, probe, c.threshold, kBounds);
        EXPECT_EQ(c.found, match.found);
        if (match.found) {
            // The stage-by-stage float sum, accumulated in the search's order, must equal the
            // reported similarity to the bit.
            EXPECT_EQ(running, match.similarity);
        }
        // The plain search sees the whole sum and always finds it.
        EXPECT_TRUE(searchTopOne(arena, probe, true, c.threshold).found);
    }
}

TEST(FaceprintSearchTest, EmptyVectorsHaveSimilarityZero) {
    FaceprintArena arena;
    arena.append({});
    arena.append({});
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        // Two empty rows and an empty probe give similarity 0. That is strictly above -0.5, so row
        // 0 wins the tie, but not above 0; top-N's inclusive threshold keeps both rows, as
        // different identities with the later first.
        const TopMatch below = searchTopOne(arena, {}, packed, -0.5f);
        ASSERT_TRUE(below.found);
        EXPECT_EQ(0u, below.row);
        EXPECT_EQ(0.0f, below.similarity);
        EXPECT_FALSE(searchTopOne(arena, {}, packed, 0.0f).found);
        const auto top = searchTopN(arena, {}, packed, 2, 0.0f, [](std::size_t r) { return r ? "B" : "A"; });
        ASSERT_EQ(2u, top.size());
        EXPECT_EQ(1u, top[0].row);
    }
}

TEST(FaceprintSearchTest, EarlyStoppingRefusesOtherProbeLengths) {
    FaceprintArena arena;
    // The arena is empty, so the throw comes from the 64-slot probe's length alone.
    EXPECT_THROW(searchTopOneEarlyStopping(arena, std::vector<float>(64), 0.3f, kBounds), std::invalid_argument);
}

// ---------------------------------------------------------------- random collections

std::vector<float> randomUnitPacked(std::mt19937& engine, std::size_t values) {
    // Draws a normal vector, scales it to unit length, rounds 32768 times each component to an
    // integer and packs the 16-bit values with fromValues. values counts 16-bit values, so 2 *
    // slots makes a record of slots slots, as the 125-slot size check below expects.
    std::normal_distribution<float> normal;
    std::vector<float> v(values);
    float norm = 0;
    for (auto& x : v) {
        x = normal(engine);
        norm += x * x;
    }
    std::vector<std::int16_t> packed(values);
    for (std::size_t i = 0; i < values; ++i)
        packed[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(std::lroundf(32768 * v[i] / std::sqrt(norm))));
    return fromValues(packed);
}

// The early-stopping search written plainly, record by record.
TopMatch referenceEarlyStopping(const std::vector<std::vector<float>>& records, const std::vector<float>& probe,
                                float threshold) {
    // Works on the unpacked 16-bit values and sums stage by stage with the scalar kernel, in the
    // order afterStage uses.
    const auto p = toValues(probe);
    TopMatch match;
    // Starting best at the threshold makes the final comparison strict and keeps the earliest of
    // equal rows; with a NaN threshold, sum > best is never true.
    float best = threshold;
    for (std::size_t r = 0; r < records.size(); ++r) {
        // Only 125-slot rows are searched; others are skipped rather than dropped by a stage.
        if (records[r].size() != 125) continue;
        const auto v = toValues(records[r]);
        float sum = 0.0f;
        bool dropped = false;
        for (int s = 0; s < 5 && !dropped; ++s) {
            sum += static_cast<float>(K::scalarKernels().dotInt16(p.data() + kStageBegin[s], v.data() + kStageBegin[s],
                                                                 kStageBegin[s + 1] - kStageBegin[s])) *
                   K::kInt16Scale;
            // After each of the first four stages the row is dropped unless its running sum
            // reaches min(threshold, bound), and the negation also drops it on NaN; the fifth
            // stage has no bound.
            if (s < 4 && !(sum >= std::min(threshold, kBounds[s]))) dropped = true;
        }
        if (!dropped && sum > best) {
            best = sum;
            match = {true, r, sum};
        }
    }
    return match;
}

TEST(FaceprintSearchTest, RandomCollectionsMatchThePlainDefinitions) {
    std::mt19937 engine(2101);
    for (std::size_t slots : {std::size_t{64}, std::size_t{125}}) {
        SCOPED_TRACE(slots);
        std::vector<std::vector<float>> records;
        // 1500 rows per width, plus one row made two slots longer as an outlier that every search
        // must skip.
        for (int i = 0; i < 1500; ++i) records.push_back(randomUnitPacked(engine, 2 * slots));
        records[700] = randomUnitPacked(engine, 2 * slots + 2);  // an outlier
        FaceprintArena arena;
        for (const auto& r : records) arena.append(r);
        // A probe near record 900, so that some records pass every stage.
        auto probe = records[900];
        auto values = toValues(probe);
        // Halving every third value keeps the probe close to record 900 but not equal to it.
        for (std::size_t i = 0; i < values.size(); i += 3) values[i] = static_cast<std::int16_t>(values[i] / 2);
        probe = fromValues(values);

        std::size_t visited = 0;
        // forEachSimilarity must report each same-length row once, with exactly the kernel's
        // value; the outlier is the one row not visited.
        forEachSimilarity(arena, probe, true, [&](std::size_t row, float s) {
            ++visited;
            const float expected = K::similarity(probe.data(), records[row].data(), slots, true);
            ASSERT_EQ(expected, s) << row;
        });
        EXPECT_EQ(records.size() - 1, visited);

        for (float threshold : {-0.2f, 0.0f, 0.05f, 0.15f, 0.3f, 0.6f}) {
            SCOPED_TRACE(threshold);
            // Early stopping is checked only at 125 slots, against the reference, on every kernel
            // set present and with both ways of reading stage 3.
            if (slots == 125) {
                const TopMatch expected = referenceEarlyStopping(records, probe, threshold);
                for (const K::KernelSet* set : {&K::scalarKernels(), K::avx2Kernels(), K::avx512Kernels()}) {
                    if (!set) continue;  // not on this processor
                    for (StageThreeReads reads : {StageThreeReads::kStreamed, StageThreeReads::kGathered}) {
                        SCOPED_TRACE(std::string(set->name) +
                                     (reads == StageThreeReads::kGathered ? ", stage 3 gathered" : ", streamed"));
                        const TopMatch actual =
                            searchTopOneEarlyStopping(arena, probe, threshold, kBounds, EarlyStoppingPlan{set, reads});
                        EXPECT_EQ(expected.found, actual.found);
                        EXPECT_EQ(expected.row, actual.row);
                        EXPECT_EQ(expected.similarity, actual.similarity);
                    }
                }
            }
            // The plain single search against a direct scan: same-length rows only, strictly above
            // the running best, so the earliest tie wins.
            float best = threshold;
            TopMatch plain;
            for (std::size_t r = 0; r < records.size(); ++r) {
                if (records[r].size() != slots) continue;
                const float s = K::similarity(probe.data(), records[r].data(), slots, true);
                if (s > best) {
                    best = s;
                    plain = {true, r, s};
                }
            }
            const TopMatch actual = searchTopOne(arena, probe, true, threshold);
            EXPECT_EQ(plain.found, actual.found);
            EXPECT_EQ(plain.row, actual.row);
            EXPECT_EQ(plain.similarity, actual.similarity);
        }
    }
}

TEST(FaceprintSearchTest, FloatSearchOverStagedRowsEqualsTheKernel) {
    // A 125-slot collection searched with the float measure (rows rebuilt
    // from the staged layout).
    std::mt19937 engine(5);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> records(300, std::vector<float>(125));
    for (auto& r : records)
        for (auto& x : r) x = normal(engine);
    FaceprintArena arena;
    for (const auto& r : records) arena.append(r);
    // 125-slot float rows are still staged, so the per-row similarities must equal the float
    // kernel on the original rows.
    ASSERT_TRUE(arena.staged());
    const auto& probe = records[17];
    forEachSimilarity(arena, probe, false, [&](std::size_t row, float s) {
        ASSERT_EQ(K::similarity(probe.data(), records[row].data(), 125, false), s) << row;
    });
    // The probe is record 17 itself, and the test expects it to beat every other row at threshold
    // 0.
    const TopMatch match = searchTopOne(arena, probe, false, 0.0f);
    ASSERT_TRUE(match.found);
    EXPECT_EQ(17u, match.row);
}

// ---------------------------------------------------------------- batches

std::vector<float> randomUnitFloat(std::mt19937& engine, std::size_t slots) {
    // A normal vector scaled to unit length, for the float layouts.
    std::normal_distribution<float> normal;
    std::vector<float> v(slots);
    float norm = 0;
    for (auto& x : v) {
        x = normal(engine);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// A vector close to v (similarity well above the random ones').
std::vector<float> near(const std::vector<float>& v, bool packed) {
    // Halves every third component, in floats or in the unpacked 16-bit values, so the result
    // stays near v in the same layout.
    if (!packed) {
        auto w = v;
        for (std::size_t i = 0; i < w.size(); i += 3) w[i] *= 0.5f;
        return w;
    }
    auto values = toValues(v);
    for (std::size_t i = 0; i < values.size(); i += 3) values[i] = static_cast<std::int16_t>(values[i] / 2);
    return fromValues(values);
}

// The single search with the reference kernels: what a batch must equal.
TopMatch alone(const FaceprintArena& arena, const std::vector<float>& probe, bool packed, float threshold,
               bool early) {
    // The scalar kernels, with stage 3 streamed under early stopping, fix one reference that every
    // kernel set's batch must equal exactly.
    if (early)
        return searchTopOneEarlyStopping(arena, probe, threshold, kBounds,
                                         EarlyStoppingPlan{&K::scalarKernels(), StageThreeReads::kStreamed});
    return searchTopOne(arena, probe, packed, threshold, K::scalarKernels());
}

void expectBatchEqualsAlone(const FaceprintArena& arena, const std::vector<std::vector<float>>& probes, bool packed,
                            float threshold, bool early, const K::KernelSet& set) {
    // Bounds are passed only for early stopping; std::nullopt selects the plain search, as in the
    // TopOne test.
    const auto batch = searchTopOneBatch(arena, probes, packed, threshold,
                                         early ? std::optional(kBounds) : std::nullopt, set);
    ASSERT_EQ(probes.size(), batch.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        const TopMatch expected = alone(arena, probes[i], packed, threshold, early);
        EXPECT_EQ(expected.found, batch[i].found);
        EXPECT_EQ(expected.row, batch[i].row);
        EXPECT_EQ(expected.similarity, batch[i].similarity);
    }
}

// Every kernel set the processor has, and the reference everywhere.
class BatchSearchTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Any parameter other than scalar or avx512 selects avx2. The AVX sets come back null
        // where the processor lacks them, and the test is then skipped.
        set_ = GetParam() == "scalar"   ? &K::scalarKernels()
               : GetParam() == "avx512" ? K::avx512Kernels()
                                        : K::avx2Kernels();
        if (!set_) GTEST_SKIP() << "no " << GetParam() << " on this processor";
    }
    const K::KernelSet* set_ = nullptr;
};
// Each instantiation is named after its kernel set.
INSTANTIATE_TEST_SUITE_P(Sets, BatchSearchTest, ::testing::Values("scalar", "avx2", "avx512"),
                         [](const auto& info) { return info.param; });

TEST_P(BatchSearchTest, EqualsOneProbeAtATimeOnRandomCollections) {
    struct Layout {
        const char* name;
        std::size_t slots;
        bool packed;
        bool early;
    };
    // Float at 37 slots, packed at 64 slots, packed at 125 slots (staged by the arena), and early
    // stopping over 125-slot rows.
    const Layout layouts[] = {{"float, 37 slots", 37, false, false},
                              {"16-bit, 64 slots (plain rows)", 64, true, false},
                              {"16-bit, 125 slots (staged rows)", 125, true, false},
                              {"early stopping", 125, true, true}};
    std::mt19937 engine(3606);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        auto make = [&](std::size_t slots) {
            return layout.packed ? randomUnitPacked(engine, 2 * slots) : randomUnitFloat(engine, slots);
        };
        // More than two blocks of staged rows; copies of record 20 tie with
        // it across blocks; two outliers of other lengths.
        std::vector<std::vector<float>> records;
        for (int i = 0; i < 1100; ++i) records.push_back(make(layout.slots));
        records[40] = make(layout.slots + 1);
        records[600] = make(layout.slots - 1);
        records[530] = records[20];
        records[1090] = records[20];
        FaceprintArena arena;
        for (const auto& r : records) arena.append(r);

        // Two blocks of probes, the second partly filled: probes near
        // records (so that some rows pass every stage), random ones, a copy
        // of the tied record, a repeated probe, and (where the search allows
        // them) probes of an outlier's length and of a length no row has.
        std::vector<std::vector<float>> probes;
        // Every third of the first 36 probes is near record (k·97) mod 1100, spread across the
        // collection; the rest are random.
        for (int k = 0; k < 36; ++k) probes.push_back(k % 3 == 0 ? near(records[(k * 97) % 1100], layout.packed)
                                                                 : make(layout.slots));
        probes.push_back(records[20]);
        // probes[3] is near record 291, so the repeated probe also has strong matches.
        probes.push_back(probes[3]);
        // Early stopping throws on other probe lengths, so those probes are added only for the
        // plain layouts.
        if (!layout.early) {
            probes.push_back(make(layout.slots + 1));
            probes.push_back(make(layout.slots + 3));
        }
        // A threshold equal to the best similarity of probe 0 (no match for
        // it) and to that of the tied copy.
        const float atSimilarity = alone(arena, probes[0], layout.packed, -1.0f, layout.early).similarity;
        const float atTie = alone(arena, records[20], layout.packed, -1.0f, layout.early).similarity;
        // 1.5 and NaN admit nothing; the fixed values cut through the similarities of the random
        // and near probes.
        for (float threshold : {-0.2f, 0.0f, 0.05f, 0.3f, 1.5f, kNaN, atSimilarity, atTie}) {
            SCOPED_TRACE(threshold);
            expectBatchEqualsAlone(arena, probes, layout.packed, threshold, layout.early, *set_);
        }
        const auto tied = searchTopOneBatch(arena, {records[20]}, layout.packed, 0.3f,
                                            layout.early ? std::optional(kBounds) : std::nullopt, *set_);
        // Row 20 must win over its copies at 530 and 1090.
        EXPECT_EQ(20u, tied[0].row);
    }
}

// The early-stopping batch where many rows reach the last stages: near-copies
// of the probes (more than a tile's worth in some runs of rows), rows that
// pass stages 1 to 3 but are dropped by stage 4 although their whole
// similarity is the highest, and copies that tie, among random rows, over
// more than one block of rows.
TEST_P(BatchSearchTest, EarlyStoppingEqualsOneProbeAtATimeWhereRowsReachTheLastStages) {
    std::mt19937 engine(4404);
    std::vector<std::vector<std::int16_t>> bases;
    // Four random unit bases; the near rows, the traps and most probes derive from them.
    for (int k = 0; k < 4; ++k) bases.push_back(toValues(randomUnitPacked(engine, 250)));
    std::uniform_int_distribution<int> noise(-300, 300);
    auto nearBase = [&](int k) {
        auto values = bases[static_cast<std::size_t>(k)];
        // Uniform noise within ±300 on each value, clamped to the int16 range, keeps a near row
        // close to its base.
        for (auto& x : values) x = static_cast<std::int16_t>(std::clamp(x + noise(engine), -32768, 32767));
        return values;
    };
    // Stages 1 to 3 as the base, stage 4 three times against it, stage 5 three
    // times along it (values stay small: a unit vector's are about 2,000).
    auto droppedAtStageFour = [&](int k) {
        auto values = bases[static_cast<std::size_t>(k)];
        // Values 100 to 124 are stage 4 and 125 to 249 are stage 5.
        for (std::size_t i = 100; i < 125; ++i) values[i] = static_cast<std::int16_t>(-3 * values[i]);
        for (std::size_t i = 125; i < 250; ++i) values[i] = static_cast<std::int16_t>(3 * values[i]);
        return values;
    };
    std::vector<std::vector<float>> records;
    // Rows 100–179 are near-copies in one run. Elsewhere rows divisible by 53 (row 0 included) are
    // stage-4 traps, rows divisible by 37 are near-copies, and the rest are random.
    for (int i = 0; i < 700; ++i) {
        const int k = i % 4;
        if (i >= 100 && i < 180)
            records.push_back(fromValues(nearBase(k)));  // 80 rows in a run
        else if (i % 53 == 0)
            records.push_back(fromValues(droppedAtStageFour(k)));
        else if (i % 37 == 0)
            records.push_back(fromValues(nearBase(k)));
        else
            records.push_back(randomUnitPacked(engine, 250));
    }
    records[600] = records[130];  // ties with an earlier row, in another block of rows
    FaceprintArena arena;
    for (const auto& r : records) arena.append(r);

    // 40 probes: a full block and a partial one.
    std::vector<std::vector<float>> probes;
    // Four of every five probes are near a base and every fifth is random; records[130] is
    // appended as probe 40.
    for (int j = 0; j < 40; ++j)
        probes.push_back(j % 5 == 4 ? randomUnitPacked(engine, 250) : fromValues(nearBase(j % 4)));
    probes.push_back(records[130]);
    const float atTie = alone(arena, records[130], true, -1.0f, true).similarity;
    for (float threshold : {-0.2f, 0.3f, 0.9f, atTie, kNaN}) {
        SCOPED_TRACE(threshold);
        expectBatchEqualsAlone(arena, probes, true, threshold, true, *set_);
    }
    const auto tied = searchTopOneBatch(arena, {records[130]}, true, 0.3f, kBounds, *set_);
    // Row 130 must win over its copy at 600.
    EXPECT_EQ(130u, tied.at(0).row);
    // The stage-4 trap is the most similar row to its own base, whole, but
    // never the answer.
    const std::vector<float> trapBase = fromValues(bases[53 % 4]);
    // Over the whole vector the tripled stage 5 lifts the trap's similarity above 1, yet its
    // negated stage 4 has it dropped, so row 53 must not be the answer.
    EXPECT_GT(K::similarity(trapBase.data(), records[53].data(), 125, true), 1.0f);
    EXPECT_NE(53u, searchTopOneBatch(arena, {trapBase}, true, 0.3f, kBounds, *set_).at(0).row);
}

TEST_P(BatchSearchTest, EmptyAndOddCollections) {
    std::mt19937 engine(3607);
    std::vector<std::vector<float>> probes125, probes64;
    for (int k = 0; k < 3; ++k) {
        probes125.push_back(randomUnitPacked(engine, 250));
        probes64.push_back(randomUnitPacked(engine, 128));
    }
    struct Case {
        const char* name;
        std::vector<std::size_t> rowSlots;  // the length of each record
    };
    // Empty, single-row, mixed 64/125-slot and nearly-all-outlier collections; a probe matches
    // only rows of its own length.
    const Case cases[] = {
        {"empty collection", {}},
        {"one row", {125}},
        {"rows of 64 slots with 125-slot outliers", {64, 125, 64, 64, 125, 64}},
        {"every row an outlier but one", {125, 64, 64, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaceprintArena arena;
        std::vector<std::vector<float>> records;
        for (std::size_t slots : c.rowSlots) arena.append(randomUnitPacked(engine, 2 * slots));
        // Near-copies of the rows make matches likely.
        auto probes = probes125;
        for (std::size_t r = 0; r < c.rowSlots.size(); ++r)
            if (c.rowSlots[r] == 125) probes.push_back(near(arena.vectorAt(r), true));
        for (float threshold : {-0.5f, 0.3f}) {
            SCOPED_TRACE(threshold);
            // Early stopping gets only 125-slot probes; the plain search is also given the 64-slot
            // ones mixed in, which can match the 64-slot rows.
            expectBatchEqualsAlone(arena, probes, true, threshold, true, *set_);
            expectBatchEqualsAlone(arena, probes, true, threshold, false, *set_);
            auto mixed = probes;
            mixed.insert(mixed.end(), probes64.begin(), probes64.end());
            expectBatchEqualsAlone(arena, mixed, true, threshold, false, *set_);
        }
        if (c.rowSlots.empty()) {
            // Even at threshold -0.5, an empty collection finds nothing for any probe.
            for (const TopMatch& m : searchTopOneBatch(arena, probes, true, -0.5f, std::nullopt, *set_))
                EXPECT_FALSE(m.found);
        }
    }
    FaceprintArena arena;
    // An empty probe list gives an empty result.
    EXPECT_TRUE(searchTopOneBatch(arena, {}, true, 0.3f, kBounds, *set_).empty());
    // A 64-slot probe in an early-stopping batch throws, even on an empty arena.
    EXPECT_THROW(searchTopOneBatch(arena, {probes125[0], probes64[0]}, true, 0.3f, kBounds, *set_),
                 std::invalid_argument);
}

}  // namespace
}  // namespace Zomerlin
