/*
 * Tests for the glasses detector and its compiled-in network. The free function decodeGlasses
 * turns the network's two output values into a label and a score. The layer shapes of the embedded
 * network are checked one blob at a time. A GlassesDetector is checked against that same network
 * fed by hand with the grey, normalised eye band, so its cropping and scaling must match. Other
 * tests cover the construction warning and what happens to chips it cannot read. Every detector
 * call goes through run, which presets sentinel outputs so that untouched results can be seen.
 */
#include "glasses_detector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "embedded/glasses_bin.h"
#include "embedded/glasses_param.h"
#include "log_capture.h"
#include "ncnn/net.h"
#include "tiny_net.h"

namespace {

using Zomerlin::ErrorCode;
using Zomerlin::GlassesDetector;
using Zomerlin::GlassesLabel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 112x112 RGB chip, every pixel different, from a fixed seed.
cv::Mat randomChip() {
    cv::Mat chip(112, 112, CV_8UC3);
    // A fixed seed, so every call gives the same chip and the base score can be compared exactly.
    cv::RNG rng(20261214);
    rng.fill(chip, cv::RNG::UNIFORM, 0, 256);
    return chip;
}

struct Result {
    ErrorCode code;
    GlassesLabel label;
    float score;
};

Result run(const GlassesDetector& detector, const cv::Mat& chip) {
    // Preset sentinels, so a failing call can be seen to leave both outputs untouched.
    Result r{ErrorCode::NO_ERROR, GlassesLabel::GLASSES, -123.0f};
    r.code = detector.detectGlasses(chip, r.label, r.score);
    return r;
}

TEST(GlassesDecodeTest, LabelAndScoreFromTheTwoValues) {
    struct Case {
        const char* label;
        std::vector<float> values;
        ErrorCode code;
        GlassesLabel expected;
        float score;  // expected score; NaN: compare as NaN
    };
    const Case cases[] = {
        {"second higher", {0.2f, 0.9f}, ErrorCode::NO_ERROR, GlassesLabel::GLASSES, 0.9f - 0.2f},
        {"first higher", {0.9f, 0.2f}, ErrorCode::NO_ERROR, GlassesLabel::NO_GLASSES, 0.2f - 0.9f},
        {"equal", {0.5f, 0.5f}, ErrorCode::NO_ERROR, GlassesLabel::NO_GLASSES, 0.0f},
        {"negative values", {-3.0f, -1.0f}, ErrorCode::NO_ERROR, GlassesLabel::GLASSES, 2.0f},
        {"NaN first", {kNaN, 1.0f}, ErrorCode::NO_ERROR, GlassesLabel::NO_GLASSES, kNaN},
        {"NaN second", {1.0f, kNaN}, ErrorCode::NO_ERROR, GlassesLabel::NO_GLASSES, kNaN},
        {"one value", {0.2f}, ErrorCode::FAILED, GlassesLabel::GLASSES, -123.0f},
        {"three values", {0.2f, 0.9f, 0.1f}, ErrorCode::FAILED, GlassesLabel::GLASSES, -123.0f},
        {"no values", {}, ErrorCode::FAILED, GlassesLabel::GLASSES, -123.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Failures leave the sentinels (GLASSES, -123).
        GlassesLabel label = GlassesLabel::GLASSES;
        float score = -123.0f;
        // The score is second minus first. The label is GLASSES only when the second is strictly
        // greater, so equal values and any NaN, where the comparison is false, give NO_GLASSES.
        // Any count other than two fails.
        EXPECT_EQ(Zomerlin::decodeGlasses(c.values.data(), c.values.size(), label, score), c.code);
        EXPECT_EQ(label, c.expected);
        if (std::isnan(c.score))
            EXPECT_TRUE(std::isnan(score));
        else
            EXPECT_EQ(score, c.score);
    }
    // Confirms that the exact float difference used as the expected score in the first case is
    // about 0.7.
    EXPECT_FLOAT_EQ(0.9f - 0.2f, 0.7f);
    GlassesLabel label = GlassesLabel::GLASSES;
    float score = 1.0f;
    // A null pointer fails even with a valid count, and the score is left as it was.
    EXPECT_EQ(Zomerlin::decodeGlasses(nullptr, 2, label, score), ErrorCode::FAILED);
    EXPECT_EQ(score, 1.0f);
}

TEST(GlassesDetectorTest, CompiledInNetworkHasTheDescribedShape) {
    EXPECT_EQ(glasses_bin_len, 62904u);
    // Building the string stops at the first NUL, so equal sizes show the terminator sits right
    // after the text and nowhere inside it.
    const std::string text(reinterpret_cast<const char*>(glasses_param));
    EXPECT_EQ(text.size(), glasses_param_len) << "NUL-terminated right after the text";
    // rfind with position 0 is a prefix test: the text must start with these two lines.
    EXPECT_EQ(text.rfind("7767517\n22 22\n", 0), 0u);

    // The map sizes of the described chain: 200 values reach the first fully
    // connected layer, two leave the last.
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(text.c_str()), 0);
    // The load result is compared with the blob length, so every weight byte must be consumed.
    ASSERT_EQ(net.load_model(glasses_bin, glasses_bin_len), glasses_bin_len);
    // Input 112 wide, 50 high, one channel: the size of the eye band.
    const ncnn::Mat in = zmtest::makeMat(112, 50, 1, std::vector<float>(112 * 50, 0.25f));
    struct Blob {
        const char* name;
        int w, h, c;
    };
    // Each convolution trims 2 from both sides (112×50 to 110×48) and each pool halves with floor
    // (53 to 26, 11 to 5... here 9 to 4). The last map, 10×2×10, flattens to 200.
    const Blob blobs[] = {
        {"hybridsequential0_conv0_fwd", 110, 48, 5},    {"hybridsequential0_pool0_fwd", 55, 24, 5},
        {"hybridsequential0_conv1_fwd", 53, 22, 10},    {"hybridsequential0_pool1_fwd", 26, 11, 10},
        {"hybridsequential0_conv2_fwd", 24, 9, 10},     {"hybridsequential0_pool2_fwd", 12, 4, 10},
        {"hybridsequential0_conv3_fwd", 10, 2, 10},     {"hybridsequential0_flatten0_flatten0", 200, 1, 1},
        {"hybridsequential0_dense0_fwd", 64, 1, 1},     {"hybridsequential0_dense1_fwd", 2, 1, 1},
    };
    for (const Blob& b : blobs) {
        SCOPED_TRACE(b.name);
        const ncnn::Mat out = zmtest::runNet(net, "data", in, b.name);
        EXPECT_EQ(out.w, b.w);
        EXPECT_EQ(out.h, b.h);
        EXPECT_EQ(out.c, b.c);
    }
}

TEST(GlassesDetectorTest, ConstructionWarnsThatTheNetworkIsUntrained) {
    auto sink = std::make_shared<zmtest::CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("glasses", sink);
    logger->set_level(spdlog::level::trace);
    const GlassesDetector detector(logger, 2);
    const auto lines = sink->lines();
    // Exactly one log line, at warn level, naming the network as untrained.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].message.find("untrained"), std::string::npos) << lines[0].message;

    // No logger: no message and nothing to fail.
    EXPECT_NO_THROW(GlassesDetector(nullptr, 0));
}

// The detector gives the network the band's grey values, (v - 110.1) / 56.8:
// the same network fed that input by hand gives the same two values.
TEST(GlassesDetectorTest, NetworkSeesTheEyeBandInGreyNormalised) {
    const GlassesDetector detector(nullptr, 4);
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(reinterpret_cast<const char*>(glasses_param)), 0);
    ASSERT_EQ(net.load_model(glasses_bin, glasses_bin_len), glasses_bin_len);

    const cv::Mat chip = randomChip();
    // The band rows 25..74 in grey, as OpenCV converts RGB.
    cv::Mat grey;
    // rowRange has an exclusive end, so 25..75 selects rows 25 through 74, which is 50 rows.
    cv::cvtColor(chip.rowRange(25, 75), grey, cv::COLOR_RGB2GRAY);
    std::vector<float> input;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 112; ++x) input.push_back((static_cast<float>(grey.at<uchar>(y, x)) - 110.1f) * 0.0176056344f);
    const std::vector<float> out = zmtest::matValues(
        zmtest::runNet(net, "data", zmtest::makeMat(112, 50, 1, input), "hybridsequential0_dense1_fwd"));
    ASSERT_EQ(out.size(), 2u);

    const Result r = run(detector, chip);
    ASSERT_EQ(r.code, ErrorCode::NO_ERROR);
    // The tolerance grows with the size of the difference, allowing for a different operation
    // order in the detector.
    EXPECT_NEAR(r.score, out[1] - out[0], 1e-4f * (1.0f + std::fabs(out[1] - out[0])));
    EXPECT_EQ(r.label, out[1] > out[0] ? GlassesLabel::GLASSES : GlassesLabel::NO_GLASSES);
}

TEST(GlassesDetectorTest, OnlyRows25To74ReachTheNetwork) {
    const GlassesDetector detector(nullptr, 4);
    const cv::Mat chip = randomChip();
    const Result base = run(detector, chip);
    ASSERT_EQ(base.code, ErrorCode::NO_ERROR);

    struct Case {
        const char* label;
        std::vector<cv::Range> rows;  // rows overwritten with white
        bool changes;
    };
    const Case cases[] = {
        {"top 25 rows", {{0, 25}}, false},
        {"bottom 37 rows", {{75, 112}}, false},
        {"both outside the band", {{0, 25}, {75, 112}}, false},
        {"first band row", {{25, 26}}, true},
        {"a middle band row", {{50, 51}}, true},
        {"the whole band", {{25, 75}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat changed = chip.clone();
        for (const cv::Range& rows : c.rows) changed.rowRange(rows).setTo(cv::Scalar(255, 255, 255));
        const Result r = run(detector, changed);
        ASSERT_EQ(r.code, ErrorCode::NO_ERROR);
        if (c.changes) {
            // Whitening any band row must move the score. Whitening rows outside the band must
            // leave score and label exactly equal.
            EXPECT_NE(r.score, base.score);
        } else {
            EXPECT_EQ(r.score, base.score);
            EXPECT_EQ(r.label, base.label);
        }
    }

    // A larger chip: still the band at rows 25..74 of the first 112 columns.
    cv::Mat wide(120, 150, CV_8UC3, cv::Scalar(1, 2, 3));
    // The extra area is filled with other values. An equal score shows the detector reads only
    // rows 25..74 of columns 0..111.
    chip.copyTo(wide(cv::Rect(0, 0, 112, 112)));
    EXPECT_EQ(run(detector, wide).score, base.score);
}

TEST(GlassesDetectorTest, RefusesWhatItCannotRead) {
    const GlassesDetector detector(nullptr, 4);
    // Not 8-bit three-channel: FAILED with the results untouched.
    for (const cv::Mat& chip : {cv::Mat(112, 112, CV_8UC1, cv::Scalar(9)), cv::Mat(112, 112, CV_32FC3),
                                cv::Mat(112, 112, CV_8UC4, cv::Scalar::all(9)), cv::Mat()}) {
        SCOPED_TRACE(chip.type());
        const Result r = run(detector, chip);
        EXPECT_EQ(r.code, ErrorCode::FAILED);
        EXPECT_EQ(r.label, GlassesLabel::GLASSES);
        EXPECT_EQ(r.score, -123.0f);
    }
    // Smaller than the band: OpenCV's region check throws.
    EXPECT_THROW(run(detector, cv::Mat(74, 112, CV_8UC3, cv::Scalar::all(0))), cv::Exception);
    EXPECT_THROW(run(detector, cv::Mat(112, 111, CV_8UC3, cv::Scalar::all(0))), cv::Exception);
    EXPECT_NO_THROW(run(detector, cv::Mat(75, 112, CV_8UC3, cv::Scalar::all(0))));
}

}  // namespace
