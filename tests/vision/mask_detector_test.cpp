/*
 * Tests mask detection. decodeMask turns a network's first two output values into a label.
 * MaskDetector, built on tiny networks packed into a temporary models directory, is checked for
 * what reaches the network: channel order, the (v - 127.5) / 127.5 scaling, and the absence of
 * resizing. Further cases check that failures leave the caller's label as it was, and that
 * construction throws for a model file that is missing or does not load.
 */
#include "mask_detector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "model_loader.h"
#include "model_pack.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::ErrorCode;
using Zomerlin::MaskDetector;
using Zomerlin::MaskLabel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// MASK needs the first value strictly above the second, so equal values give NO_MASK. A NaN first
// value compares false and also gives NO_MASK. Fewer than two values fail, and a third value is
// ignored.
TEST(MaskDecodeTest, MaskWhenTheFirstValueIsHigher) {
    struct Case {
        const char* label;
        std::vector<float> values;
        ErrorCode code;
        MaskLabel expected;  // NO_MASK is also the sentinel a failure keeps
    };
    const Case cases[] = {
        {"(0.7, 0.3)", {0.7f, 0.3f}, ErrorCode::NO_ERROR, MaskLabel::MASK},
        {"(0.3, 0.7)", {0.3f, 0.7f}, ErrorCode::NO_ERROR, MaskLabel::NO_MASK},
        {"(0.5, 0.5)", {0.5f, 0.5f}, ErrorCode::NO_ERROR, MaskLabel::NO_MASK},
        {"values past the second ignored", {0.7f, 0.3f, 99.0f}, ErrorCode::NO_ERROR, MaskLabel::MASK},
        {"NaN difference", {kNaN, 0.3f}, ErrorCode::NO_ERROR, MaskLabel::NO_MASK},
        {"one value", {0.7f}, ErrorCode::FAILED, MaskLabel::NO_MASK},
        {"no value", {}, ErrorCode::FAILED, MaskLabel::NO_MASK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MaskLabel label = MaskLabel::NO_MASK;
        EXPECT_EQ(Zomerlin::decodeMask(c.values.data(), c.values.size(), label), c.code);
        EXPECT_EQ(label, c.expected);
    }
    // A failure leaves a MASK label as it was, too.
    MaskLabel label = MaskLabel::MASK;
    const float one[] = {0.0f};
    EXPECT_EQ(Zomerlin::decodeMask(one, 1, label), ErrorCode::FAILED);
    EXPECT_EQ(label, MaskLabel::MASK);
}

class MaskDetectorTest : public ::testing::Test {
protected:
    // Packs the network under the mask model's file name, then builds a detector with two threads
    // that reads that file.
    std::unique_ptr<MaskDetector> load(const zmtest::TinyNet& net) {
        zmtest::packTinyNet(net, dir_ / Zomerlin::MASK_DETECTOR_V2_MODEL_NAME);
        return std::make_unique<MaskDetector>(options(), 2);
    }
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }
    zmtest::TempDir dir_;
};

// The network averages each channel of what it is given and compares one
// channel's mean with a constant c: "358" = (mean of channel k, c). A chip of
// one colour then says MASK exactly when that channel, normalised as
// (v - 127.5) / 127.5, is above c, which pins both the channel order and the
// normalisation.
TEST_F(MaskDetectorTest, NetworkSeesTheChipNormalisedInItsOwnChannelOrder) {
    struct Case {
        const char* label;
        int channel;
        float c;
        cv::Vec3b colour;  // chip pixels, in the order given (RGB)
        MaskLabel expected;
    };
    // (191 - 127.5) / 127.5 = 0.498, (192 - 127.5) / 127.5 = 0.506.
    const Case cases[] = {
        {"red 191 below 0.5", 0, 0.5f, {191, 255, 255}, MaskLabel::NO_MASK},
        {"red 192 above 0.5", 0, 0.5f, {192, 0, 0}, MaskLabel::MASK},
        {"green is the second channel", 1, 0.5f, {0, 192, 0}, MaskLabel::MASK},
        {"blue is the third channel", 2, 0.5f, {255, 255, 191}, MaskLabel::NO_MASK},
        {"0 is -1", 0, -0.999f, {0, 0, 0}, MaskLabel::NO_MASK},
        {"255 is 1", 0, 0.999f, {255, 0, 0}, MaskLabel::MASK},
    };
    // In the blue case the other channels are 255, yet the label follows blue's 191, so only
    // channel k decides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Row 0 of the 2 by 3 weights picks channel k with weight 1, row 1 is zero, and the bias
        // is (0, c), so the two outputs are (mean of channel k, c).
        std::vector<float> weights(6, 0.0f);
        weights[c.channel] = 1.0f;
        zmtest::TinyNet net;
        net.input("input.1")
            .layer("Pooling", "mean", {"input.1"}, {"means"}, "0=1 4=1")
            .innerProduct("pick", "means", "358", 2, weights, {0.0f, c.c}, "1=1");
        const auto model = load(net);
        for (const cv::Size size : {cv::Size(112, 112), cv::Size(150, 200)}) {
            SCOPED_TRACE(size);
            // The label starts opposite to the expected one, so a pass shows that detectMask wrote
            // it.
            MaskLabel label = c.expected == MaskLabel::MASK ? MaskLabel::NO_MASK : MaskLabel::MASK;
            EXPECT_EQ(model->detectMask(cv::Mat(size, CV_8UC3, cv::Scalar(c.colour)), label), ErrorCode::NO_ERROR);
            EXPECT_EQ(label, c.expected);
        }
    }
}

// The chip is not resized: "358" is the first two values of the input
// itself, red of pixels (0, 0) and (1, 0), whatever the chip's size.
TEST_F(MaskDetectorTest, ChipIsGivenAtItsOwnSize) {
    zmtest::TinyNet net;
    // The three-channel 1 by 1 convolution with identity weights copies the chip. Flattening lists
    // channel 0 row by row, so its first two values are red at cv::Mat positions (0, 0) and (0,
    // 1).
    net.input("input.1")
        .convolution("same", "input.1", "copy", 3, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1})
        .layer("Flatten", "flatten", {"copy"}, {"358"});
    const auto model = load(net);
    for (const cv::Size size : {cv::Size(112, 112), cv::Size(300, 240)}) {
        SCOPED_TRACE(size);
        cv::Mat chip(size, CV_8UC3, cv::Scalar(0, 0, 0));
        chip.at<cv::Vec3b>(0, 0) = {200, 0, 0};
        MaskLabel label = MaskLabel::NO_MASK;
        EXPECT_EQ(model->detectMask(chip, label), ErrorCode::NO_ERROR);
        // Scaled, 200 becomes 0.569 and the 0 beside it becomes -1, giving MASK. Once that
        // neighbour is 201 (0.576), the second value is higher and the label turns to NO_MASK.
        EXPECT_EQ(label, MaskLabel::MASK);
        chip.at<cv::Vec3b>(0, 1) = {201, 0, 0};
        EXPECT_EQ(model->detectMask(chip, label), ErrorCode::NO_ERROR);
        EXPECT_EQ(label, MaskLabel::NO_MASK);
    }
}

TEST_F(MaskDetectorTest, FailsLeavingTheLabelUntouched) {
    struct Case {
        const char* label;
        zmtest::TinyNet net;
        cv::Mat chip;
    };
    zmtest::TinyNet oneValue, noOutput, good;
    oneValue.input("input.1").memoryData("358", 1, 0, 0, {5.0f});
    noOutput.input("input.1").memoryData("other", 2, 0, 0, {5.0f, 1.0f});
    good.input("input.1").memoryData("358", 2, 0, 0, {5.0f, 1.0f});
    const cv::Mat chip(112, 112, CV_8UC3, cv::Scalar::all(7));
    const Case cases[] = {
        {"one output value", oneValue, chip},
        {"no \"358\" blob", noOutput, chip},
        {"empty chip", good, cv::Mat()},
        {"grey chip", good, cv::Mat(112, 112, CV_8UC1, cv::Scalar(7))},
        {"float chip", good, cv::Mat(112, 112, CV_32FC3, cv::Scalar::all(7))},
    };
    // Each case builds its own model because the networks differ. The good network shows that the
    // chip checks alone cause the last three failures.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto model = load(c.net);
        MaskLabel label = MaskLabel::NO_MASK;
        EXPECT_EQ(model->detectMask(c.chip, label), ErrorCode::FAILED);
        EXPECT_EQ(label, MaskLabel::NO_MASK);
    }
}

TEST_F(MaskDetectorTest, MissingOrBrokenModelFileThrows) {
    EXPECT_EQ(zmtest::errorOf([&] { MaskDetector(options(), 1); }),
              "Unable to open model file (mask_detector_v2.zomerlin.enc). Be sure to run "
              "download_mask_detector_v2.sh and set the modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::MASK_DETECTOR_V2_MODEL_NAME));
    zmtest::TinyNet broken;
    // An unknown layer type still packs, but the network cannot be loaded. That gives the load
    // error rather than the missing-file message.
    broken.input("input.1").layer("NoSuchLayer", "x", {"input.1"}, {"358"});
    zmtest::packTinyNet(broken, dir_ / Zomerlin::MASK_DETECTOR_V2_MODEL_NAME);
    EXPECT_EQ(zmtest::errorOf([&] { MaskDetector(options(), 1); }),
              "There was an error loading the model file into memory");
}

}  // namespace
