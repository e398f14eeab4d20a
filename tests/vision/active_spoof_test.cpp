/*
 * Checks the active spoof step against numbers worked by hand. It covers the ratio of the
 * nose-wing distance to the face-contour width, and the near-versus-far comparison that yields a
 * score and a REAL or FAKE label. It also covers the expected face area for each capture stage,
 * and the face-size check with its one debug log line. The fixture feeds a trace-level spdlog
 * logger into a capturing sink so each test can assert on exactly what was logged, and one const
 * ActiveSpoof built from default options serves every test.
 */
#include "active_spoof.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using Zomerlin::ActiveSpoof;
using Zomerlin::ActiveSpoofStage;
using Zomerlin::ErrorCode;
using Zomerlin::FaceLandmarks106;
using Zomerlin::SpoofLabel;

// Serves as an expected score, checked with isnan because NaN never equals itself, and as a box
// width that makes the face area NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Landmarks with the nose wings (77, 83) `nose` apart and the face contour
// points (10, 26) `width` apart, on one row each.
FaceLandmarks106 face(float nose, float width) {
    FaceLandmarks106 points;
    // Every point starts at (5, 5) and only the four points the ratio reads are moved, so face(5,
    // 20) gives 5 / 20 = 0.25.
    for (auto& p : points) p = {5.0f, 5.0f};
    points[77] = {100.0f, 80.0f};
    points[83] = {100.0f + nose, 80.0f};
    points[10] = {50.0f, 60.0f};
    points[26] = {50.0f + width, 60.0f};
    return points;
}

// The top-left corner is fixed, so the area is exactly w * h; a negative w gives an inverted box
// whose area is negative.
Zomerlin::FaceBoxAndLandmarks box(float w, float h) {
    Zomerlin::FaceBoxAndLandmarks f{};
    f.top_left = {10.0f, 20.0f};
    f.bottom_right = {10.0f + w, 20.0f + h};
    return f;
}

Zomerlin::ImageProperties image(std::uint32_t height) { return {1280, height, 3, false}; }

class ActiveSpoofTest : public ::testing::Test {
protected:
    ActiveSpoofTest() { logger_->set_level(spdlog::level::trace); }
    // Members are initialised in declaration order, so sink_ and logger_ must stay above spoof_
    // for it to receive a logger that is already constructed.
    std::shared_ptr<zmtest::CaptureSink> sink_ = std::make_shared<zmtest::CaptureSink>();
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("active", sink_);
    const ActiveSpoof spoof_{Zomerlin::ConfigurationOptions{}, logger_};
};

TEST_F(ActiveSpoofTest, RatioIsNoseWidthOverFaceWidth) {
    FaceLandmarks106 points = face(0, 20);
    points[83] = {103.0f, 84.0f};  // 5 from (100, 80)
    // Points (3, 4) apart are 5 apart, and 5 / 20 is exactly 0.25 in float, so the free function
    // and the member can both be compared with exact equality.
    EXPECT_EQ(Zomerlin::computeLandmarkDistanceRatio(points), 0.25f);
    EXPECT_EQ(spoof_.computeLandmarkDistanceRatio(points), 0.25f);
}

TEST_F(ActiveSpoofTest, RealOnlyWhenNearRatioExceedsFarBy5Percent) {
    struct Case {
        const char* label;
        FaceLandmarks106 nearPoints, farPoints;
        float score;  // NaN: expect NaN
        SpoofLabel expected;
    };
    // REAL needs the score, near ratio over far ratio, to be strictly above 1.05. 21 / 20 sits on
    // the threshold and is FAKE, while 21.001 / 20 is REAL. NaN, infinite and zero scores are all
    // FAKE.
    const Case cases[] = {
        {"identical captures", face(5, 20), face(5, 20), 1.0f, SpoofLabel::FAKE},
        {"near 1.1 times far", face(5.5f, 20), face(5, 20), 1.1f, SpoofLabel::REAL},
        {"exactly the threshold", face(21, 20), face(20, 20), 1.05f, SpoofLabel::FAKE},
        {"just above the threshold", face(21.001f, 20), face(20, 20), 21.001f / 20.0f, SpoofLabel::REAL},
        {"far face width 0 and near too: NaN", face(5, 0), face(5, 0), kNaN, SpoofLabel::FAKE},
        {"far nose width 0: infinite", face(5, 20), face(0, 20), std::numeric_limits<float>::infinity(),
         SpoofLabel::FAKE},
        {"near nose width 0: zero", face(0, 20), face(5, 20), 0.0f, SpoofLabel::FAKE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        float score = -1.0f;
        // Both outputs start at values the call must overwrite, the label at the opposite of the
        // expected one, so a call that left them alone would fail.
        SpoofLabel label = c.expected == SpoofLabel::REAL ? SpoofLabel::FAKE : SpoofLabel::REAL;
        EXPECT_EQ(spoof_.detectActiveSpoof(c.nearPoints, c.farPoints, score, label), ErrorCode::NO_ERROR);
        if (std::isnan(c.score))
            EXPECT_TRUE(std::isnan(score));
        else
            EXPECT_FLOAT_EQ(score, c.score);
        EXPECT_EQ(label, c.expected);
    }
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(ActiveSpoofTest, ExpectedAreaFromTheImageHeight) {
    struct Case {
        std::uint32_t height;
        ActiveSpoofStage stage;
        float expected;
    };
    // Each value is h * ((2 * h) / 3) in integers, with h the image height for NEAR and height >>
    // 1 for FAR. So 720 gives 720 * 480 = 345600 near and 360 * 240 = 86400 far. Any stage other
    // than FAR counts as NEAR.
    const Case cases[] = {
        {720, ActiveSpoofStage::NEAR, 345600.0f},
        {720, ActiveSpoofStage::FAR, 86400.0f},
        {721, ActiveSpoofStage::FAR, 86400.0f},  // 721 >> 1 = 360
        {100, ActiveSpoofStage::NEAR, 6600.0f},  // (2 * 100) / 3 = 66
        {201, ActiveSpoofStage::FAR, 6600.0f},
        {static_cast<std::uint32_t>(100), static_cast<ActiveSpoofStage>(7), 6600.0f},  // not FAR: NEAR
        {0, ActiveSpoofStage::NEAR, 0.0f},
        // Beyond 32-bit products (H > 56,756): no overflow.
        {60000, ActiveSpoofStage::NEAR, 2400000000.0f},
        {4294967295u, ActiveSpoofStage::NEAR, static_cast<float>(4294967295.0 * 2863311530.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " stage " + std::to_string(static_cast<int>(c.stage)));
        EXPECT_EQ(Zomerlin::expectedFaceArea(c.height, c.stage), c.expected);
    }
}

TEST_F(ActiveSpoofTest, FaceSizeBands) {
    const std::string nearAdvice = " For near image, face should be 8-9 inches from camera.";
    const std::string farAdvice = " For far image, face should be ~18 inches from camera.";
    const std::string further = "Face was further away from the camera than expected.";
    const std::string closer = "Face was closer to the camera than expected.";
    struct Case {
        const char* label;
        std::uint32_t height;
        ActiveSpoofStage stage;
        Zomerlin::FaceBoxAndLandmarks face;
        ErrorCode code;
        std::string message;  // empty: none
    };
    // With E the expected area, far accepts 0.8 E to 1.1 E inclusive, 69120 to 95040 at height
    // 720, and one unit beyond either end fails. Near accepts 0.9 E and 1.4 E but rejects 300000
    // as too far and 500000 as too close. NaN and negative areas fail as too far.
    const Case cases[] = {
        {"near, 0.9 E", 720, ActiveSpoofStage::NEAR, box(576, 540), ErrorCode::NO_ERROR, ""},
        {"near, 1.4 E", 720, ActiveSpoofStage::NEAR, box(720, 672), ErrorCode::NO_ERROR, ""},
        {"near, 300,000", 720, ActiveSpoofStage::NEAR, box(600, 500), ErrorCode::FACE_TOO_FAR, further + nearAdvice},
        {"near, 500,000", 720, ActiveSpoofStage::NEAR, box(1000, 500), ErrorCode::FACE_TOO_CLOSE,
         closer + nearAdvice},
        {"far, 0.8 E", 720, ActiveSpoofStage::FAR, box(288, 240), ErrorCode::NO_ERROR, ""},
        {"far, 1.1 E", 720, ActiveSpoofStage::FAR, box(360, 264), ErrorCode::NO_ERROR, ""},
        {"far, just below", 720, ActiveSpoofStage::FAR, box(69119, 1), ErrorCode::FACE_TOO_FAR, further + farAdvice},
        {"far, just above", 720, ActiveSpoofStage::FAR, box(95041, 1), ErrorCode::FACE_TOO_CLOSE, closer + farAdvice},
        {"far, odd height 721", 721, ActiveSpoofStage::FAR, box(288, 240), ErrorCode::NO_ERROR, ""},
        {"NaN area counts as too far", 720, ActiveSpoofStage::NEAR, box(kNaN, 500), ErrorCode::FACE_TOO_FAR,
         further + nearAdvice},
        {"inverted box: negative area", 720, ActiveSpoofStage::FAR, box(-288, 240), ErrorCode::FACE_TOO_FAR,
         further + farAdvice},
        {"tall image beyond 32 bits", 60000, ActiveSpoofStage::NEAR, box(60000, 40000), ErrorCode::NO_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh sink per case keeps lines from leaking between cases; only the logger's sink
        // list is replaced, so the logger spoof_ was given stays the same object.
        sink_ = std::make_shared<zmtest::CaptureSink>();
        logger_->sinks() = {sink_};
        EXPECT_EQ(spoof_.checkSpoofImageFaceHeight(c.face, image(c.height), c.stage), c.code);
        const auto lines = sink_->lines();
        if (c.message.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // A failing case logs exactly one debug line: the direction sentence followed by the
            // stage advice, which begins with its own space.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, c.message);
            EXPECT_EQ(lines[0].level, spdlog::level::debug);
        }
    }
}

}  // namespace
