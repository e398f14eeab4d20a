// What a feature vector must be to be enrolled, searched for or loaded: the
// vectors callers legitimately hold pass, those that could inflate a
// similarity or wrap the 16-bit searches do not.
#include "feature_vector_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "identity_test_support.h"
#include "search_test_support.h"

namespace Zomerlin {
namespace {

using zmtest::fromValues;
using zmtest::toValues;

std::vector<float> randomUnit(std::size_t n, std::mt19937& engine) {
    const std::vector<double> direction = zmtest::randomDirection(n, engine);
    return std::vector<float>(direction.begin(), direction.end());
}

// As the recognizer packs: the low 16 bits of lroundf(32768 x v).
std::vector<float> pack(const std::vector<float>& v) {
    // Packs as the comment above says: for example 0.5 becomes 16384, and a value of exactly 1.0
    // becomes 32768, whose low 16 bits read as -32768.
    std::vector<std::int16_t> values;
    for (float x : v) values.push_back(static_cast<std::int16_t>(std::lroundf(32768.0f * x)));
    return fromValues(values);
}

// Averages element by element and needs at least one vector, since the output is sized from
// vectors[0]. Each term is divided by the count before it is added, so with two vectors out[i] =
// a[i]/2 + b[i]/2. The mean of unit vectors is never longer than 1 and gets shorter the more they
// differ.
std::vector<float> mean(const std::vector<std::vector<float>>& vectors) {
    std::vector<float> out(vectors[0].size(), 0.0f);
    for (const auto& v : vectors)
        for (std::size_t i = 0; i < v.size(); ++i) out[i] += v[i] / float(vectors.size());
    return out;
}

// Faceprints of one person: a direction plus noise, each of unit length.
std::vector<std::vector<float>> samePerson(std::size_t n, int count, std::mt19937& engine) {
    // All count faceprints share this base direction. Each one adds its own unit noise at weight
    // 0.6, so they are related but not equal, as a person's faceprints are.
    const std::vector<float> base = randomUnit(n, engine);
    std::vector<std::vector<float>> out;
    for (int k = 0; k < count; ++k) {
        std::vector<float> noise = randomUnit(n, engine);
        std::vector<float> v(n);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = base[i] + 0.6f * noise[i];
            sum += double(v[i]) * v[i];
        }
        // The squared length is summed in double over the float values and the division narrows
        // back to float, so each result is of unit length only to within float rounding.
        for (float& x : v) x = float(x / std::sqrt(sum));
        out.push_back(v);
    }
    return out;
}

// Scales by 127, rounds, clamps to [-127, 127] and scales back. For example 0.1 gives round(12.7)
// = 13, then 13/127 ≈ 0.10236, so rounding can lengthen a vector slightly.
float int8RoundTrip(float x) { return float(std::max(-127.0, std::min(127.0, std::round(x * 127.0)))) / 127.0f; }
// Rounds half away from zero, as std::round does: 0.123 becomes 0.12 and 0.125 (exact in binary)
// becomes 0.13, so these values too can come out longer than they went in.
float twoDecimals(float x) { return float(std::round(double(x) * 100.0) / 100.0); }
float bfloat16Truncated(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // Clearing the low 16 bits keeps the sign, the exponent and the top 7 mantissa bits. This
    // moves each value toward zero, so the vector never grows.
    bits &= 0xFFFF0000u;
    std::memcpy(&x, &bits, 4);
    return x;
}

// 50 vectors per round trip and size, as callers hold them; every one is
// searchable (the old check refused most of the round trips).
TEST(FeatureVectorChecks, VectorsCallersHoldAreSearchable) {
    // The packed flag says which layout the generated vector is in. It is passed to both
    // squaredLength and isSearchableFeatureVector so the two read the vector the same way.
    const struct {
        const char* name;
        std::function<std::vector<float>(std::size_t, std::mt19937&)> make;
        bool packed;
    } trips[] = {
        {"mean of two faceprints", [](std::size_t n, std::mt19937& e) { return mean(samePerson(n, 2, e)); }, false},
        {"mean of three faceprints", [](std::size_t n, std::mt19937& e) { return mean(samePerson(n, 3, e)); },
         false},
        {"int8 (x127) round trip",
         [](std::size_t n, std::mt19937& e) {
             auto v = randomUnit(n, e);
             for (float& x : v) x = int8RoundTrip(x);
             return v;
         },
         false},
        {"text with two decimals",
         [](std::size_t n, std::mt19937& e) {
             auto v = randomUnit(n, e);
             for (float& x : v) x = twoDecimals(x);
             return v;
         },
         false},
        {"bfloat16 by truncation",
         [](std::size_t n, std::mt19937& e) {
             auto v = randomUnit(n, e);
             for (float& x : v) x = bfloat16Truncated(x);
             return v;
         },
         false},
        {"packed, mean of three faceprints",
         [](std::size_t n, std::mt19937& e) { return pack(mean(samePerson(n, 3, e))); }, true},
        {"packed from text with two decimals",
         [](std::size_t n, std::mt19937& e) {
             auto v = randomUnit(n, e);
             for (float& x : v) x = twoDecimals(x);
             return pack(v);
         },
         true},
    };
    for (const auto& trip : trips) {
        for (std::size_t n : {std::size_t{128}, std::size_t{250}, std::size_t{512}}) {
            SCOPED_TRACE(std::string(trip.name) + ", " + std::to_string(n) + " values");
            // Seeding with n makes each size's 50 vectors the same on every run. The engine is
            // reseeded for every trip, so the trips draw from the same start.
            std::mt19937 engine(static_cast<unsigned>(n));
            int refused = 0;
            double longest = 0.0;
            for (int i = 0; i < 50; ++i) {
                const std::vector<float> v = trip.make(n, engine);
                // The longest length seen goes into the failure message, so a refusal shows how
                // far past the limit the vectors went.
                longest = std::max(longest, std::sqrt(squaredLength(v, trip.packed)));
                if (!isSearchableFeatureVector(v, trip.packed)) ++refused;
            }
            EXPECT_EQ(refused, 0) << "longest " << longest;
        }
    }
}

// What could inflate a similarity or wrap the searches' 16-bit arithmetic.
TEST(FeatureVectorChecks, VectorsThatCouldInflateASimilarityAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 engine(7);
    const std::vector<float> unit = randomUnit(128, engine);
    // Multiplies in double and narrows to float; scaled(3.0) gives a vector of length about 3 in
    // the same direction as unit.
    const auto scaled = [&unit](double by) {
        std::vector<float> v = unit;
        for (float& x : v) x = float(x * by);
        return v;
    };
    std::vector<float> withInf = unit;
    withInf[0] = inf;
    std::vector<float> withNaN = unit;
    withNaN[3] = std::numeric_limits<float>::quiet_NaN();
    // unit in packed layout as 16-bit values, which packedScaled rescales and rounds back, so
    // packed cases start from a realistic packed faceprint.
    std::vector<std::int16_t> values = toValues(pack(unit));
    const auto packedScaled = [&values](double by) {
        std::vector<std::int16_t> v = values;
        for (auto& x : v) x = static_cast<std::int16_t>(std::lround(x * by));
        return fromValues(v);
    };
    std::vector<std::int16_t> wrapping(128, 0);
    // At scale 32768 each -32768 stands for -1, so the expected description reports length sqrt(1
    // + 1) = 1.41421.
    wrapping[0] = wrapping[1] = -32768;  // one pair's products sum to 2^31
    const struct {
        const char* name;
        std::vector<float> vector;
        bool packed;
        // The prefix the description must start with. For "every value +32767" that is sqrt(128) ×
        // 32767/32768 ≈ 11.31.
        const char* fault;
    } cases[] = {
        {"+inf", withInf, false, "holds a value that is not finite"},
        {"NaN", withNaN, false, "holds a value that is not finite"},
        {"empty", {}, false, "is empty"},
        {"all zeros", std::vector<float>(128, 0.0f), false, "is all zeros"},
        {"twice the margin too long", scaled(1.0 + 2 * kLengthMargin), false, "has length 1.06"},
        {"length 3", scaled(3.0), false, "has length 3, longer than 1"},
        {"packed, all zeros", fromValues(std::vector<std::int16_t>(128, 0)), true, "is all zeros"},
        {"packed, twice the margin too long", packedScaled(1.0 + 2 * kLengthMargin), true, "has length 1.06"},
        {"packed, every value +32767", fromValues(std::vector<std::int16_t>(128, 32767)), true,
         "has length 11.31"},
        {"packed, a pair of -32768", fromValues(wrapping), true, "has length 1.41421, longer than 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(isSearchableFeatureVector(c.vector, c.packed));
        const std::string fault = describeUnsearchableFeatureVector(c.vector, c.packed);
        // rfind at position 0 is a starts-with test, so the description may go on after the
        // expected prefix.
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
    }
    // Shorter is fine, down to the last bit of direction.
    EXPECT_TRUE(isSearchableFeatureVector(scaled(0.25), false));
    EXPECT_TRUE(isSearchableFeatureVector({0.0f, std::numeric_limits<float>::denorm_min()}, false));
    EXPECT_TRUE(isSearchableFeatureVector(fromValues({0, 1}), true));
    // Just inside the margin: 0.99 of kLengthMargin over 1 must pass, while twice the margin over
    // is refused above.
    EXPECT_TRUE(isSearchableFeatureVector(scaled(1.0 + kLengthMargin * 0.99), false));
    // Two accepted packed vectors can never wrap a 32-bit sum of products.
    EXPECT_LT((1.0 + kLengthMargin) * (1.0 + kLengthMargin), 2.0);
}

TEST(FeatureVectorChecks, RecordsAreCheckedInTheCollectionsLayout) {
    std::mt19937 engine(5);
    const std::vector<float> plain = randomUnit(8, engine);
    DbCollectionMetadataInternal packedCollection;
    packedCollection.template_size = 8;
    packedCollection.model_options.fr_vector_compression = true;
    // Default metadata. The cases expect the configured flag to decide the layout here, and
    // packedCollection's own flag to override it otherwise.
    DbCollectionMetadataInternal none;
    std::vector<float> planted(8, 0.0f);
    // Read as plain floats this is refused. Read in packed layout the same bits make a short
    // vector that is accepted, as the next cases expect.
    planted[0] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        DbRecord record;
        const DbCollectionMetadataInternal& metadata;
        bool configuredPacked;
        const char* fault;
    } cases[] = {
        {"plain, no metadata", DbRecord(plain, "ann", "u"), none, false, ""},
        {"+inf, no metadata, configured plain", DbRecord(planted, "ann", "u"), none, false,
         "feature vector holds a value that is not finite"},
        // +inf's bits as two 16-bit values: 0 and 32640, a vector of length 0.996.
        {"+inf's bits in a packed collection", DbRecord(planted, "ann", "u"), packedCollection, false, ""},
        {"+inf's bits, no metadata, configured packed", DbRecord(planted, "ann", "u"), none, true, ""},
        {"plain floats in a packed collection", DbRecord(plain, "ann", "u"), packedCollection, false,
         "feature vector has length "},
        {"another length", DbRecord({1.0f}, "ann", "u"), packedCollection, false,
         "feature vector has 1 elements where the collection has 8"},
        {"identity not UTF-8", DbRecord(plain, "\xff", "u"), none, false, "identity is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fault =
            describeUnfitRecord(c.record.identity, c.record.feature_vector, c.metadata, c.configuredPacked);
        // An empty expected prefix means the record must be judged fit, with an empty description.
        if (std::string(c.fault).empty()) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        }
    }
}

// The verdict on a key counts how many records decrypt to fit ones: the
// bound of how often noise does must hold, and be negligible for every
// faceprint the library makes.
TEST(FeatureVectorChecks, ChanceOfNoiseMakingAFitRecordIsBounded) {
    std::mt19937 engine(11);
    const struct {
        std::size_t identityBytes, slots;
        bool packed;
    } cases[] = {{1, 2, false}, {2, 3, false}, {1, 1, true}, {3, 2, true}, {0, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.identityBytes) + " bytes, " + std::to_string(c.slots) + " slots" +
                     (c.packed ? ", packed" : ""));
        const double bound = chanceOfRandomFitRecord(c.identityBytes, c.slots, c.packed);
        const int trials = 10000;
        int fit = 0;
        DbCollectionMetadataInternal metadata;
        metadata.template_size = c.slots;
        metadata.model_options.fr_vector_compression = c.packed;
        for (int t = 0; t < trials; ++t) {
            std::string identity(c.identityBytes, '\0');
            // engine() yields 32 random bits and the cast keeps the low byte, so any byte value,
            // including ones that break UTF-8, can appear.
            for (char& b : identity) b = static_cast<char>(engine());
            std::vector<float> vector(c.slots);
            for (float& slot : vector) {
                // Random 32-bit patterns copied into floats give infinities, NaNs, huge values and
                // denormals, standing for a record decrypted with the wrong key.
                const std::uint32_t bits = engine();
                std::memcpy(&slot, &bits, 4);
            }
            // An empty description means the noise passed as a fit record, and the bool adds 1 to
            // fit.
            fit += describeUnfitRecord(identity, vector, metadata, c.packed).empty();
        }
        const double seen = double(fit) / trials;
        // Five standard deviations of the count above the bound would be a
        // broken bound, not chance.
        EXPECT_LE(seen, bound + 5.0 * std::sqrt(bound / trials)) << "bound " << bound;
        // Every case has some chance of a fit record, so the bound must never be zero for them.
        EXPECT_GT(bound, 0.0);
    }
    // Packed faceprints of 64 slots and plain ones of 128 make a fit record from noise practically
    // impossible.
    EXPECT_LT(chanceOfRandomFitRecord(1, 64, true), 1e-30);
    EXPECT_LT(chanceOfRandomFitRecord(1, 128, false), 1e-30);
    // With no slots the vector is empty, which is always refused, so the bound is exactly zero.
    EXPECT_EQ(chanceOfRandomFitRecord(5, 0, false), 0.0);
}

}  // namespace
}  // namespace Zomerlin
