// Similarity calibration: the one table of intercepts and slopes, and
// SDK::getSimilarity over plain and packed vectors, clamping, NaN and the
// model row of the first faceprint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "error_text.h"
#include "match_probability.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const char* const kModelNames[] = {"lite", "lite_v2", "zmv4", "zmv5"};

Faceprint plain(std::vector<float> v, const std::string& model = "lite") {
    Faceprint f{};
    f.feature_vector = std::move(v);
    f.model_name = model;
    return f;
}

// A packed faceprint holding these 16-bit values, two per slot.
Faceprint packed(const std::vector<std::int16_t>& q, const std::string& model = "lite") {
    Faceprint f{};
    f.feature_vector.resize(q.size() / 2);
    std::memcpy(f.feature_vector.data(), q.data(), f.feature_vector.size() * sizeof(float));
    f.model_name = model;
    f.model_options.fr_vector_compression = true;
    return f;
}

// Probabilities at the edge similarities, to six digits.
TEST(MatchProbability, EachModelsRowAtTheEdgeSimilarities) {
    struct Case {
        FacialRecognitionModel model;
        float similarity;
        float expected;
        float tolerance;
    };
    const Case cases[] = {
        {FacialRecognitionModel::LITE, 0.f, 0.0171521f, 1e-7f},
        {FacialRecognitionModel::LITE_V2, 0.f, 3.97018e-05f, 1e-10f},
        {FacialRecognitionModel::FULL, 0.f, 0.00133780f, 1e-8f},
        {FacialRecognitionModel::ZMV5, 0.f, 0.000364290f, 1e-9f},
        {FacialRecognitionModel::LITE, 0.4f, 0.736628f, 1e-6f},
        {FacialRecognitionModel::LITE_V2, 0.4f, 0.966978f, 1e-6f},
        {FacialRecognitionModel::FULL, 0.4f, 0.962408f, 1e-6f},
        {FacialRecognitionModel::ZMV5, 0.4f, 0.925844f, 1e-6f},
        {FacialRecognitionModel::LITE, 1.f, 0.999824f, 1e-6f},
        {FacialRecognitionModel::LITE_V2, 1.f, 1.f, 0.f},
        {FacialRecognitionModel::FULL, 1.f, 1.f, 0.f},
        {FacialRecognitionModel::ZMV5, 1.f, 1.f, 0.f},
        {FacialRecognitionModel::LITE, -kInf, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kModelNames[static_cast<int>(c.model)]) + " at " + std::to_string(c.similarity));
        EXPECT_NEAR(matchProbability(c.model, c.similarity), c.expected, c.tolerance);
    }
}

TEST(MatchProbability, OneHalfWhereTheCurveCrosses) {
    const float crossings[] = {0.3190f, 0.3000f, 0.2684f, 0.3033f};
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(kModelNames[m]);
        const MatchCalibration& row = kMatchCalibration[m];
        EXPECT_NEAR(-row.intercept / row.slope, crossings[m], 1e-4f);
        EXPECT_NEAR(matchProbability(static_cast<FacialRecognitionModel>(m), -row.intercept / row.slope), 0.5f,
                    1e-6f);
    }
}

// The calibration is by the first faceprint's model; the same pair under
// each model gives that model's curve.
TEST(SdkSimilarity, PlainVectorsGiveTheDotProductAndItsProbability) {
    struct Case {
        const char* label;
        std::vector<float> a, b;
        float similarity;
    };
    const Case cases[] = {
        {"orthogonal", {1.f, 0.f}, {0.f, 1.f}, 0.f},
        {"0.4", {1.f, 0.f}, {0.4f, 0.916515f}, 0.4f},
        {"opposite", {0.f, 1.f}, {0.f, -1.f}, -1.f},
        {"identical", {0.6f, 0.8f}, {0.6f, 0.8f}, 0.6f * 0.6f + 0.8f * 0.8f},
        {"rounding above 1 is clamped", {1.f}, {1.0005f}, 1.f},
    };
    for (int m = 0; m < 4; ++m) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kModelNames[m]) + ", " + c.label);
            float probability = -7.f, similarity = -7.f;
            ASSERT_EQ(SDK::getSimilarity(plain(c.a, kModelNames[m]), plain(c.b, "unread"), probability, similarity),
                      ErrorCode::NO_ERROR);
            EXPECT_EQ(similarity, std::min(c.similarity, 1.f));
            EXPECT_EQ(probability, matchProbability(static_cast<FacialRecognitionModel>(m), similarity));
        }
    }
}

TEST(SdkSimilarity, PackedVectorsCompareTheirSixteenBitValues) {
    struct Case {
        const char* label;
        std::vector<std::int16_t> a, b;
        float similarity;
    };
    // Unit vectors at scale 32768, as the recognizer packs them.
    const Case cases[] = {
        {"a half", {16384, 16384, 16384, 16384}, {32767, 0, 0, 0}, 16384.f * 32767 / 1073741824.f},
        {"signalling NaN pattern (1000, -100)", {1000, -100, 32752, 0}, {1000, -100, 32752, 0},
         (1000.f * 1000 + 100 * 100 + 32752.f * 32752) / 1073741824.f},
        {"quiet NaN pattern (4660, -50)", {4660, -50, 32434, 0}, {4660, -50, 32434, 0},
         (4660.f * 4660 + 50 * 50 + 32434.f * 32434) / 1073741824.f},
        {"opposite", {-32768, 0}, {32767, 0}, -32768.f * 32767 / 1073741824.f},
        {"summed over slots", {16384, 16384, 16384, 16384}, {16384, -16384, 16384, 16384}, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        float probability = -7.f, similarity = -7.f;
        ASSERT_EQ(SDK::getSimilarity(packed(c.a), packed(c.b), probability, similarity), ErrorCode::NO_ERROR);
        EXPECT_FLOAT_EQ(similarity, c.similarity);
        EXPECT_EQ(probability, matchProbability(FacialRecognitionModel::LITE, similarity));
    }
    // The first faceprint's flag chooses the reading: the same slots read
    // as floats are NaN patterns here.
    float probability = -7.f, similarity = -7.f;
    Faceprint asFloats = packed({1000, -100, 32752, 0});
    asFloats.model_options.fr_vector_compression = false;
    EXPECT_EQ(SDK::getSimilarity(asFloats, packed({1000, -100, 32752, 0}), probability, similarity), ErrorCode::FAILED);
    EXPECT_EQ(SDK::getSimilarity(packed({1000, -100, 32752, 0}), asFloats, probability, similarity),
              ErrorCode::NO_ERROR);
}

// FAILED leaves both outputs 0: never an uninitialised value, and never a
// NaN turned into a certain match.
TEST(SdkSimilarity, FailuresReportZeros) {
    struct Case {
        const char* label;
        Faceprint a, b;
    };
    const Case cases[] = {
        {"unequal lengths", plain({1.f, 0.f}), plain({1.f})},
        {"plain against packed of another byte length", plain({1.f, 0.f}), packed({1, 2})},
        {"NaN element", plain({1.f, 0.f}), plain({kNaN, 0.f})},
        {"infinities that cancel", plain({kInf, kInf}), plain({1.f, -1.f})},
        // Vectors that could inflate a similarity: one holding +inf, or
        // longer than unit length, would otherwise be a certain match; the
        // zero vector has no direction.
        {"infinite element", plain({1.f}), plain({kInf})},
        {"scaled past unit length", plain({1.f}), plain({1.5f})},
        {"empty vectors", plain({}), plain({})},
        {"all zeros", plain({1.f, 0.f}), plain({0.f, 0.f})},
        {"packed, scaled to length 1.25", packed({32767, 16384}), packed({32767, 16384})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        float probability = -7.f, similarity = -7.f;
        EXPECT_EQ(SDK::getSimilarity(c.a, c.b, probability, similarity), ErrorCode::FAILED);
        EXPECT_EQ(probability, 0.f);
        EXPECT_EQ(similarity, 0.f);
    }
}

TEST(SdkSimilarity, UnknownModelNameOfTheFirstFaceprintThrows) {
    const struct {
        const char* name;
        Faceprint second;
    } cases[] = {
        {"", plain({1.f})},
        {"LITE", plain({1.f})},
        {"zmv4 ", plain({1.f})},
        {"", plain({1.f, 2.f})},  // thrown before the lengths are compared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        float probability = -7.f, similarity = -7.f;
        EXPECT_EQ(zmtest::errorOf([&] { SDK::getSimilarity(plain({1.f}, c.name), c.second, probability, similarity); }),
                  std::string("Unsupported model name: ") + c.name);
    }
    // The second faceprint's name is never read.
    float probability = 0.f, similarity = 0.f;
    EXPECT_EQ(SDK::getSimilarity(plain({1.f}), plain({1.f}, ""), probability, similarity), ErrorCode::NO_ERROR);
}

}  // namespace
}  // namespace Zomerlin
