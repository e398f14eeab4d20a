/*
 * Tests the similarity kernel sets against the scalar reference. The first tests fix the
 * reference's arithmetic: the 16-bit dot product wraps modulo 2^32, and the float dot product is
 * summed in 32 fixed lanes. Each SIMD set (avx2, avx512) then has to match the reference bit for
 * bit on random, extreme and special inputs; a set the processor lacks is skipped. The inputs
 * cover single pairs, strided or indexed rows, staged rows in three regions with a skip mask,
 * early-stopping stages and a per-lane top-one search. StagedFixture builds the staged data shared
 * by the last three parameterised tests.
 */
#include "similarity_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Zomerlin {
namespace {

namespace K = SimilarityKernels;

// Copies the float's bit pattern, so a comparison sees -0.0f against 0.0f and any last-bit
// rounding difference, both of which operator== would hide.
std::uint32_t bits(float value) {
    std::uint32_t b;
    std::memcpy(&b, &value, 4);
    return b;
}

// Bit equality; two NaNs count as equal (the payload is not specified).
void expectSameFloat(float expected, float actual) {
    // NaN is handled apart from the rest: == never holds for NaN, and bit comparison would fail
    // whenever the two NaN bit patterns differ.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
        return;
    }
    // Every value other than NaN must match exactly, sign of zero included.
    EXPECT_EQ(bits(expected), bits(actual)) << expected << " vs " << actual;
}

// Draws uniformly over the whole int16 range, -32768 included, whose square alone is 2^30, so
// longer sums often wrap.
std::vector<std::int16_t> randomInt16(std::mt19937& engine, std::size_t n) {
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> v(n);
    for (auto& x : v) x = static_cast<std::int16_t>(value(engine));
    return v;
}

// Normally distributed with standard deviation `scale`. At 1e20 the products (about 1e40) overflow
// float to infinity, and at 1e-20 they (about 1e-40) fall into the denormal range.
std::vector<float> randomFloat(std::mt19937& engine, std::size_t n, float scale) {
    std::normal_distribution<float> value(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = value(engine);
    return v;
}

// Lengths around every unrolling boundary of the kernels, and the faceprint
// lengths (64, 125, 128, 250, 512 values).
const std::size_t kLengths[] = {0,  1,  2,   3,   7,   8,   9,   15,  16,  17,  31,  32,
                                33, 47, 63,  64,  65,  100, 125, 127, 128, 129, 208, 250,
                                255, 256, 257, 511, 512, 513, 1000};

// Each expected value is the true sum reduced modulo 2^32. Two squares of -32768 give 2 * 2^30 =
// 2^31, which reads as INT32_MIN. Four give 2^32, which is 0. Three squares of 32767 give
// 3221028867, which is above INT32_MAX and so reads as negative.
TEST(SimilarityKernelsTest, Int16ReferenceWrapsModulo2To32) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> a, b;
        std::int32_t expected;
    };
    const std::int16_t kMin = -32768, kMax = 32767;
    const Case cases[] = {
        {"empty", {}, {}, 0},
        {"one product", {3}, {-5}, -15},
        {"min squared", {kMin}, {kMin}, 1 << 30},
        {"two min squared reach 2^31 and wrap", {kMin, kMin}, {kMin, kMin}, std::numeric_limits<std::int32_t>::min()},
        {"four min squared wrap to 0", {kMin, kMin, kMin, kMin}, {kMin, kMin, kMin, kMin}, 0},
        {"max times min", {kMax, kMax}, {kMin, kMin}, -2 * 32767 * 32768},
        {"max squared three times",
         {kMax, kMax, kMax}, {kMax, kMax, kMax},
         static_cast<std::int32_t>(3u * 32767u * 32767u)},  // 3221028867 wraps negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the reference and the set in use must give the same wrapped result. Integer
        // addition modulo 2^32 does not depend on order, so any lane layout has to agree exactly.
        EXPECT_EQ(c.expected, K::scalarKernels().dotInt16(c.a.data(), c.b.data(), c.a.size()));
        EXPECT_EQ(c.expected, K::kernels().dotInt16(c.a.data(), c.b.data(), c.a.size()));
    }
}

// The reference is checked directly here, because every SIMD test below takes its results as the
// truth.
TEST(SimilarityKernelsTest, FloatReferenceSumsInThirtyTwoLanes) {
    // A large value and its negative in one lane cancel before the other
    // lanes are folded in; a left-to-right sum would lose the 1s added in
    // between. The fixed order is what makes the SIMD result reproducible.
    std::vector<float> a(64, 1.0f), b(64, 1.0f);
    EXPECT_EQ(64.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 64));
    a[0] = 1e8f;
    a[32] = -1e8f;  // same lane: cancels before the 1s of other lanes are folded in
    // Lane k holds elements k and k+32. Lane 0 sums to 1e8 - 1e8 = 0 and lanes 1..31 sum to 2
    // each, giving 62. A left-to-right sum would instead absorb the 1s at indices 1..31 into 1e8
    // (the float spacing there is 8), drop to 0 at index 32 and end at 31.
    EXPECT_EQ(62.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 64));
    // A length of zero reads nothing and yields zero.
    EXPECT_EQ(0.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 0));
}

// Every vector set against the reference, each on the processors that have
// it (the others are skipped, and the reference runs everywhere).
class SimdAgainstReference : public ::testing::TestWithParam<std::string> {
protected:
    // The accessors return null when the processor lacks the set. Any parameter other than
    // "avx512" selects avx2. Skipping in SetUp keeps the test body from running with a null simd_.
    void SetUp() override {
        simd_ = GetParam() == "avx512" ? K::avx512Kernels() : K::avx2Kernels();
        if (!simd_) GTEST_SKIP() << "no " << GetParam() << " on this processor";
    }
    // Stays null until SetUp and is non-null in every test body that runs.
    const K::KernelSet* simd_ = nullptr;
    const K::KernelSet& ref_ = K::scalarKernels();
};
// The name generator uses the parameter itself, so results read as .../avx2 and .../avx512.
INSTANTIATE_TEST_SUITE_P(Sets, SimdAgainstReference, ::testing::Values("avx2", "avx512"),
                         [](const auto& info) { return info.param; });

// kernels() must return the very object of the widest set, compared by address: avx512 if present,
// else avx2, else the scalar reference.
TEST(SimilarityKernelsTest, TheSetInUseIsTheWidestAvailable) {
    const K::KernelSet* widest = K::avx512Kernels() ? K::avx512Kernels() : K::avx2Kernels();
    EXPECT_EQ(widest ? widest : &K::scalarKernels(), &K::kernels());
}

// For each length this runs three checks: one random pair, all nine pairings of constant vectors
// of 32767, -32767 and -32768, and a random mix of those extremes with 0.
TEST_P(SimdAgainstReference, Int16RandomAndExtremeValues) {
    std::mt19937 engine(16);
    for (std::size_t n : kLengths) {
        SCOPED_TRACE(n);
        const auto a = randomInt16(engine, n), b = randomInt16(engine, n);
        EXPECT_EQ(ref_.dotInt16(a.data(), b.data(), n), simd_->dotInt16(a.data(), b.data(), n));
        // A constant pair gives n*x*y. For example n = 3 with x = y = -32768 gives 3 * 2^30, which
        // wraps. This exercises overflow in every lane and every tail length at once.
        for (std::int16_t x : {std::int16_t{32767}, std::int16_t{-32767}, std::int16_t{-32768}}) {
            for (std::int16_t y : {std::int16_t{32767}, std::int16_t{-32767}, std::int16_t{-32768}}) {
                const std::vector<std::int16_t> fa(n, x), fb(n, y);
                EXPECT_EQ(ref_.dotInt16(fa.data(), fb.data(), n), simd_->dotInt16(fa.data(), fb.data(), n))
                    << x << " * " << y;
            }
        }
        // Extremes mixed at random positions.
        std::vector<std::int16_t> ma(n), mb(n);
        const std::int16_t extremes[] = {32767, -32767, -32768, 0};
        for (std::size_t i = 0; i < n; ++i) {
            ma[i] = extremes[engine() % 4];
            mb[i] = extremes[engine() % 4];
        }
        EXPECT_EQ(ref_.dotInt16(ma.data(), mb.data(), n), simd_->dotInt16(ma.data(), mb.data(), n));
    }
}

// Matching bit for bit, not approximately, means each SIMD set must reproduce the reference's lane
// assignment and its folding order.
TEST_P(SimdAgainstReference, FloatRandomBitForBit) {
    std::mt19937 engine(17);
    for (std::size_t n : kLengths) {
        SCOPED_TRACE(n);
        // The four scales cover small, unit, overflowing and underflowing products.
        for (float scale : {1.0f / 16, 1.0f, 1e20f, 1e-20f}) {
            const auto a = randomFloat(engine, n, scale), b = randomFloat(engine, n, scale);
            expectSameFloat(ref_.dotFloat(a.data(), b.data(), n), simd_->dotFloat(a.data(), b.data(), n));
        }
    }
}

// Each case places one special product at n/2 among products of 0.125. The lengths 1, 9, 40 and 77
// put it in different lanes and in unrolled or tail positions.
TEST_P(SimdAgainstReference, FloatSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min();
    struct Case {
        const char* name;
        float a, b;
    };
    const Case cases[] = {{"infinity", inf, 2.0f},         {"infinity times zero", inf, 0.0f},
                          {"NaN", nan, 1.0f},              {"negative zero", -0.0f, 1.0f},
                          {"denormal", denormal, 0.5f},    {"opposite infinities", inf, -1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t n : {1, 9, 40, 77}) {
            std::vector<float> a(n, 0.25f), b(n, 0.5f);
            a[n / 2] = c.a;
            b[n / 2] = c.b;
            // -inf from the middle element plus +inf (inf * 0.5) at the end gives NaN. At n = 1
            // both indexes are 0, so only -inf results.
            if (std::string(c.name) == "opposite infinities") a[n - 1] = inf;
            expectSameFloat(ref_.dotFloat(a.data(), b.data(), n), simd_->dotFloat(a.data(), b.data(), n));
        }
    }
}

// Rows sit `stride` values apart. A null index list means rows 0..count-1 in order; otherwise
// output j is row list[j], here out of order and not contiguous. Each output must equal the
// single-pair dot product of its row and also the reference row kernel's output.
TEST_P(SimdAgainstReference, RowKernelsGiveTheSinglePairValues) {
    std::mt19937 engine(18);
    const std::size_t rows = 40;
    for (std::size_t n : {std::size_t{32}, std::size_t{64}, std::size_t{125}, std::size_t{208}}) {
        SCOPED_TRACE(n);
        // The 16 random values between rows must never enter a row's sum, so reading past n would
        // show up as a mismatch.
        const std::size_t stride = n + 16;
        const auto base16 = randomInt16(engine, rows * stride);
        const auto probe16 = randomInt16(engine, n);
        const auto baseF = randomFloat(engine, rows * stride, 1.0f);
        const auto probeF = randomFloat(engine, n, 1.0f);
        const std::vector<std::size_t> picked = {3, 4, 17, 39, 0};
        // Runs once without an index list (nullptr) and once with `picked`.
        for (const std::vector<std::size_t>* index : {static_cast<const std::vector<std::size_t>*>(nullptr), &picked}) {
            const std::size_t count = index ? index->size() : rows;
            const std::size_t* list = index ? index->data() : nullptr;
            std::vector<std::int32_t> out16(count), ref16(count);
            std::vector<float> outF(count), refF(count);
            simd_->dotInt16Rows(base16.data(), stride, list, count, probe16.data(), n, out16.data());
            ref_.dotInt16Rows(base16.data(), stride, list, count, probe16.data(), n, ref16.data());
            simd_->dotFloatRows(baseF.data(), stride, list, count, probeF.data(), n, outF.data());
            ref_.dotFloatRows(baseF.data(), stride, list, count, probeF.data(), n, refF.data());
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t r = list ? list[j] : j;
                EXPECT_EQ(ref_.dotInt16(base16.data() + r * stride, probe16.data(), n), out16[j]);
                EXPECT_EQ(ref16[j], out16[j]);
                expectSameFloat(ref_.dotFloat(baseF.data() + r * stride, probeF.data(), n), outF[j]);
                expectSameFloat(refF[j], outF[j]);
            }
        }
    }
}

// Staged rows for the staged kernels: `rows` rows of the three regions, every
// value random or, in a quarter of the rows, an extreme that makes the 32-bit
// sums wrap; the padding of the rest rows stays zero as in the arena, and each
// region ends in the slack the kernels may read.
struct StagedFixture {
    // One array per staged region. Row r of region k starts at r * kStagedStrides[k].
    std::vector<std::int16_t> region[K::kStagedRegions];
    // A nonzero entry marks a row the kernels must leave out of every result. Here that is rows 0,
    // 5, 10 and so on.
    std::vector<unsigned char> skip;
    std::vector<std::int32_t> pairs;  // kStagedPairs x kProbeBlock

    // Builds random data whose sums fall around the 32-bit limits, a skip mask, and packed probe
    // pairs with extreme and zero lanes. It also copies row 6 over row 41; neither is skipped or
    // extreme, so the two rows tie exactly.
    StagedFixture(std::mt19937& engine, std::size_t rows) : skip(rows, 0), pairs(K::kStagedPairs * K::kProbeBlock) {
        // Values of about a unit vector's size (so sums fall around the
        // limits), and extremes.
        std::uniform_int_distribution<int> small(-4000, 4000), any(-32768, 32767);
        // Only this many leading values of each row are filled; the rest of each row stays zero.
        const std::size_t used[K::kStagedRegions] = {50, 50, 150};
        for (int k = 0; k < K::kStagedRegions; ++k) {
            // Sized for every row plus kStagedReadValues[k], so reads that run past the last row
            // stay inside the vector and see zeros.
            region[k].assign(rows * K::kStagedStrides[k] + K::kStagedReadValues[k], 0);
            // Rows 3, 7, 11 and so on take only -32768 or 32767, chosen by the sign of a random
            // draw, so their sums wrap.
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t i = 0; i < used[k]; ++i)
                    region[k][r * K::kStagedStrides[k] + i] =
                        static_cast<std::int16_t>(r % 4 == 3 ? (any(engine) < 0 ? -32768 : 32767) : small(engine));
        }
        // This mask makes the kept count in the early-stopping test exactly predictable.
        for (std::size_t r = 0; r < rows; r += 5) skip[r] = 1;
        // Each int32 packs two int16 values through memcpy, in native byte order.
        for (auto& p : pairs) {
            const std::int16_t two[2] = {static_cast<std::int16_t>(small(engine)),
                                         static_cast<std::int16_t>(small(engine))};
            std::memcpy(&p, two, 4);
        }
        // A few lanes with extremes and one all zero.
        for (std::size_t q = 0; q < K::kStagedPairs; ++q) {
            // Lane 5 of every pair row holds (-32768, -32768), and lane 9 holds zero.
            const std::int16_t extreme[2] = {-32768, -32768};
            std::memcpy(&pairs[q * K::kProbeBlock + 5], extreme, 4);
            pairs[q * K::kProbeBlock + 9] = 0;
        }
        // Duplicate rows give ties.
        for (int k = 0; k < K::kStagedRegions; ++k)
            std::copy_n(region[k].begin() + 6 * K::kStagedStrides[k], K::kStagedStrides[k],
                        region[k].begin() + 41 * K::kStagedStrides[k]);
    }
    // Returns a view that holds pointers into this fixture's vectors, so the fixture must outlive
    // every use of the result.
    K::StagedRows rows(std::size_t first, std::size_t count) const {
        return {{region[0].data(), region[1].data(), region[2].data()}, skip.data(), first, count};
    }
};

// Each output j must be the sum, wrapped modulo 2^32, of the three regions' dot products of row
// first+j against the probe over the full stride. The counts 0, 7, 16 and rows-first test partial
// blocks and empty input.
TEST_P(SimdAgainstReference, WholeStagedRows) {
    std::mt19937 engine(21);
    const std::size_t rows = 203;  // not a multiple of 8 or 16
    const StagedFixture f(engine, rows);
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> probe[K::kStagedRegions];
    for (int k = 0; k < K::kStagedRegions; ++k) {
        // Zero past the row (where a kernel reads on into the next row); a
        // rest row's own padding meets random values.
        probe[k].assign(K::kStagedReadValues[k], 0);
        // The probe is random over the whole stride, so a row's zero padding is multiplied by
        // nonzero values and must still add nothing.
        for (std::size_t i = 0; i < K::kStagedStrides[k]; ++i) probe[k][i] = static_cast<std::int16_t>(value(engine));
    }
    const std::int16_t* const probes[K::kStagedRegions] = {probe[0].data(), probe[1].data(), probe[2].data()};
    for (std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
        SCOPED_TRACE(first);
        for (std::size_t count : {rows - first, std::size_t{16}, std::size_t{7}, std::size_t{0}}) {
            SCOPED_TRACE(count);
            // The extra element holds 12345, which must survive if nothing is written beyond
            // `count`.
            std::vector<std::int32_t> ref(count + 1, 12345), simd(count + 1, 12345);
            ref_.stagedDotRows(f.rows(first, count), probes, ref.data());
            simd_->stagedDotRows(f.rows(first, count), probes, simd.data());
            EXPECT_EQ(ref, simd);
            EXPECT_EQ(12345, simd[count]) << "written past the rows";
            for (std::size_t j = 0; j < count; ++j) {
                // Accumulating in unsigned wraps modulo 2^32 as the kernels do, without the
                // undefined behaviour of signed overflow.
                std::uint32_t sum = 0;
                for (int k = 0; k < K::kStagedRegions; ++k)
                    sum += static_cast<std::uint32_t>(ref_.dotInt16(
                        f.region[k].data() + (first + j) * K::kStagedStrides[k], probes[k], K::kStagedStrides[k]));
                // Stops at the first mismatching row rather than reporting every later row too.
                ASSERT_EQ(static_cast<std::int32_t>(sum), ref[j]) << j;
            }
        }
    }
}

// The first two stages (stage 3 gathered afterwards) and the first three
// (stage 3 streamed).
TEST_P(SimdAgainstReference, EarlyStoppingStreamedStages) {
    // The same fixture and limit cases run with 2 and 3 stages and from three first rows. Kept row
    // indices and sums must match the reference exactly.
    std::mt19937 engine(19);
    const std::size_t rows = 203;  // not a multiple of 8 or 16
    const StagedFixture f(engine, rows);
    std::uniform_int_distribution<int> value(-4000, 4000);
    // Each stage's values where the row holds them, zero elsewhere.
    std::vector<std::int16_t> probe1(64, 0), probe2(64, 0), probe3(64, 0);
    // probe1 is nonzero only at values 0..24, probe2 only at 25..49, and probe3 at 0..49.
    for (int i = 0; i < 25; ++i) {
        probe1[i] = static_cast<std::int16_t>(value(engine));
        probe2[25 + i] = static_cast<std::int16_t>(value(engine));
    }
    for (int i = 0; i < 50; ++i) probe3[i] = static_cast<std::int16_t>(value(engine));
    struct Case {
        const char* name;
        float limits[3];
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN limit makes no row pass the stage it belongs to. "NaN third limit" therefore drops
    // everything only when three stages run.
    const Case cases[] = {{"bounds", {-0.049f, 0.0249f, 0.1f}},  {"everything passes", {-10.0f, -10.0f, -10.0f}},
                          {"nothing passes", {10.0f, 10.0f, 10.0f}}, {"tight", {0.0f, 0.01f, 0.02f}},
                          {"only stage 3 drops", {-10.0f, -10.0f, 0.0f}}, {"NaN first limit", {nan, -10.0f, -10.0f}},
                          {"NaN third limit", {-10.0f, -10.0f, nan}}};
    const std::int16_t* const probe[3] = {probe1.data(), probe2.data(), probe3.data()};
    for (const auto& c : cases) {
        for (int stages : {2, 3}) {
            for (std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(stages) + " stages, from row " +
                             std::to_string(first));
                const std::size_t count = rows - first;
                std::vector<std::size_t> refRows(count), simdRows(count);
                std::vector<float> refSums(count), simdSums(count);
                const K::StagedRows r = f.rows(first, count);
                const std::size_t refKept =
                    ref_.earlyStages(r, stages, probe, c.limits, refRows.data(), refSums.data());
                const std::size_t simdKept =
                    simd_->earlyStages(r, stages, probe, c.limits, simdRows.data(), simdSums.data());
                // Asserted, because the loop below indexes both outputs up to refKept.
                ASSERT_EQ(refKept, simdKept);
                for (std::size_t j = 0; j < refKept; ++j) {
                    EXPECT_EQ(refRows[j], simdRows[j]);
                    expectSameFloat(refSums[j], simdSums[j]);
                    // Output rows are absolute indices: they are never skipped rows and never
                    // below `first`.
                    EXPECT_EQ(0, f.skip[refRows[j]]);
                    EXPECT_GE(refRows[j], first);
                }
                const std::string name = c.name;
                if (name == "everything passes") {
                    // The skipped rows are the multiples of 5 in [first, rows). For rows = 203 and
                    // first = 64 that is 41 - 13 = 28, so 139 - 28 = 111 rows are kept.
                    EXPECT_EQ(count - ((rows + 4) / 5 - (first + 4) / 5), refKept);  // every fifth row skipped
                }
                if (name == "nothing passes" || name == "NaN first limit" ||
                    (name == "NaN third limit" && stages == 3)) {
                    EXPECT_EQ(0u, refKept);
                }
                // These limits must drop some rows but not all, so the limit comparison actually
                // decides.
                if (name == "bounds" || name == "tight" || name == "only stage 3 drops") {
                    EXPECT_GT(refKept, 0u);
                    EXPECT_LT(refKept, count);
                }
            }
        }
    }
}

// Each of the kProbeBlock lanes keeps its best similarity and its row, starting from the threshold
// and 0xFFFFFFFF (no row). Both sets must leave the same best and row in every lane.
TEST_P(SimdAgainstReference, StagedBlockTopOne) {
    std::mt19937 engine(20);
    const std::size_t rows = 203;  // not a multiple of any tile
    const StagedFixture f(engine, rows);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        bool early;
        float limits[4];
        float threshold;
    };
    const Case cases[] = {
        {"whole rows", false, {}, -2.0f},
        {"whole rows, high threshold", false, {}, 0.05f},
        {"whole rows, NaN threshold", false, {}, nan},
        {"stages at the bounds", true, {-0.049f, 0.0249f, 0.1f, 0.2f}, -0.3f},
        {"stages, everything passes", true, {-10, -10, -10, -10}, -10.0f},
        {"stages, nothing passes stage 2", true, {-10, 10, 10, 10}, -10.0f},
        {"stages, threshold is the limit", true, {-0.01f, -0.01f, -0.01f, -0.01f}, -0.01f},
        {"stages, NaN limit", true, {nan, -10, -10, -10}, -10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
            SCOPED_TRACE(first);
            // Lane 7 starts from an earlier block's winner, which only a
            // strictly higher similarity replaces.
            std::vector<float> refBest(K::kProbeBlock, c.threshold), simdBest(K::kProbeBlock, c.threshold);
            // 0xFFFFFFFF marks a lane with no row found yet.
            std::vector<std::uint32_t> refRow(K::kProbeBlock, 0xFFFFFFFFu), simdRow(K::kProbeBlock, 0xFFFFFFFFu);
            // Row 1 is neither skipped nor extreme, and lane 7 is left out of the `found` count.
            refBest[7] = simdBest[7] = 0.001f;
            refRow[7] = simdRow[7] = 1;
            const K::StagedRows r = f.rows(first, rows - first);
            // A null limits pointer selects whole-row comparison. Otherwise four stage limits
            // apply.
            const float* limits = c.early ? c.limits : nullptr;
            ref_.stagedTopOneBlock(r, f.pairs.data(), limits, refBest.data(), refRow.data());
            simd_->stagedTopOneBlock(r, f.pairs.data(), limits, simdBest.data(), simdRow.data());
            std::size_t found = 0;
            for (std::size_t j = 0; j < K::kProbeBlock; ++j) {
                SCOPED_TRACE(j);
                EXPECT_EQ(refRow[j], simdRow[j]);
                expectSameFloat(refBest[j], simdBest[j]);
                // Found rows must be unskipped absolute indices at or after `first`.
                if (refRow[j] != 0xFFFFFFFFu && j != 7) {
                    ++found;
                    EXPECT_EQ(0, f.skip[refRow[j]]);
                    EXPECT_GE(refRow[j], first);
                }
            }
            const std::string name = c.name;
            // With a threshold of -2 or limits of -10, every lane except 7 is expected to take
            // some row.
            if (name == "whole rows" || name == "stages, everything passes") {
                EXPECT_EQ(K::kProbeBlock - 1, found);
            }
            // A NaN threshold or limit, or an unpassable stage 2, must leave every lane without a
            // row.
            if (name.find("nothing") != std::string::npos || name.find("NaN") != std::string::npos) {
                EXPECT_EQ(0u, found);
            }
        }
    }
}

// A packed slot is a float whose bytes hold two int16 values. The packed similarity is their
// 32-bit dot product times 2^-30; the plain similarity is the float dot product.
TEST(SimilarityKernelsTest, SimilarityOfPackedAndPlainVectors) {
    // Packed: slot 0 holds (16384, -16384), slot 1 holds (32767, 0).
    auto pack = [](std::vector<std::int16_t> values) {
        std::vector<float> slots(values.size() / 2);
        std::memcpy(slots.data(), values.data(), values.size() * 2);
        return slots;
    };
    const auto a = pack({16384, -16384, 32767, 0});
    const auto b = pack({16384, 16384, 1, 7});
    // 16384^2 - 16384^2 + 32767 = 32767 -> times 2^-30.
    EXPECT_EQ(32767.0f * 0x1p-30f, K::similarity(a.data(), b.data(), 2, true));
    const std::vector<float> x = {0.5f, 0.25f, -1.0f}, y = {0.5f, 4.0f, 0.125f};
    // The products 0.25, 1.0 and -0.125 are exact in float, so the sum 1.125 is exact.
    EXPECT_EQ(0.25f + 1.0f - 0.125f, K::similarity(x.data(), y.data(), 3, false));
    // A length of zero gives 0 even in the packed measure.
    EXPECT_EQ(0.0f, K::similarity(x.data(), y.data(), 0, true));
}

}  // namespace
}  // namespace Zomerlin
