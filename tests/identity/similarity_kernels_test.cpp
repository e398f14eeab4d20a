#include "similarity_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace Zomerlin {
namespace {

namespace K = SimilarityKernels;

std::uint32_t bits(float value) {
    std::uint32_t b;
    std::memcpy(&b, &value, 4);
    return b;
}

// Bit equality; two NaNs count as equal (the payload is not specified).
void expectSameFloat(float expected, float actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
        return;
    }
    EXPECT_EQ(bits(expected), bits(actual)) << expected << " vs " << actual;
}

std::vector<std::int16_t> randomInt16(std::mt19937& engine, std::size_t n) {
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> v(n);
    for (auto& x : v) x = static_cast<std::int16_t>(value(engine));
    return v;
}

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
        EXPECT_EQ(c.expected, K::scalarKernels().dotInt16(c.a.data(), c.b.data(), c.a.size()));
        EXPECT_EQ(c.expected, K::kernels().dotInt16(c.a.data(), c.b.data(), c.a.size()));
    }
}

TEST(SimilarityKernelsTest, FloatReferenceSumsInThirtyTwoLanes) {
    // A large value and its negative in one lane cancel before the other
    // lanes are folded in; a left-to-right sum would lose the 1s added in
    // between. The fixed order is what makes the SIMD result reproducible.
    std::vector<float> a(64, 1.0f), b(64, 1.0f);
    EXPECT_EQ(64.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 64));
    a[0] = 1e8f;
    a[32] = -1e8f;  // same lane: cancels before the 1s of other lanes are folded in
    EXPECT_EQ(62.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 64));
    EXPECT_EQ(0.0f, K::scalarKernels().dotFloat(a.data(), b.data(), 0));
}

class SimdAgainstReference : public ::testing::Test {
protected:
    void SetUp() override {
        simd_ = K::avx2Kernels();
        if (!simd_) GTEST_SKIP() << "no AVX2 on this processor";
    }
    const K::KernelSet* simd_ = nullptr;
    const K::KernelSet& ref_ = K::scalarKernels();
};

TEST_F(SimdAgainstReference, Int16RandomAndExtremeValues) {
    std::mt19937 engine(16);
    for (std::size_t n : kLengths) {
        SCOPED_TRACE(n);
        const auto a = randomInt16(engine, n), b = randomInt16(engine, n);
        EXPECT_EQ(ref_.dotInt16(a.data(), b.data(), n), simd_->dotInt16(a.data(), b.data(), n));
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

TEST_F(SimdAgainstReference, FloatRandomBitForBit) {
    std::mt19937 engine(17);
    for (std::size_t n : kLengths) {
        SCOPED_TRACE(n);
        for (float scale : {1.0f / 16, 1.0f, 1e20f, 1e-20f}) {
            const auto a = randomFloat(engine, n, scale), b = randomFloat(engine, n, scale);
            expectSameFloat(ref_.dotFloat(a.data(), b.data(), n), simd_->dotFloat(a.data(), b.data(), n));
        }
    }
}

TEST_F(SimdAgainstReference, FloatSpecialValues) {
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
            if (std::string(c.name) == "opposite infinities") a[n - 1] = inf;
            expectSameFloat(ref_.dotFloat(a.data(), b.data(), n), simd_->dotFloat(a.data(), b.data(), n));
        }
    }
}

TEST_F(SimdAgainstReference, RowKernelsGiveTheSinglePairValues) {
    std::mt19937 engine(18);
    const std::size_t rows = 40;
    for (std::size_t n : {std::size_t{32}, std::size_t{64}, std::size_t{125}, std::size_t{208}}) {
        SCOPED_TRACE(n);
        const std::size_t stride = n + 16;
        const auto base16 = randomInt16(engine, rows * stride);
        const auto probe16 = randomInt16(engine, n);
        const auto baseF = randomFloat(engine, rows * stride, 1.0f);
        const auto probeF = randomFloat(engine, n, 1.0f);
        const std::vector<std::size_t> picked = {3, 4, 17, 39, 0};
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
    EXPECT_EQ(0.25f + 1.0f - 0.125f, K::similarity(x.data(), y.data(), 3, false));
    EXPECT_EQ(0.0f, K::similarity(x.data(), y.data(), 0, true));
}

}  // namespace
}  // namespace Zomerlin
