/*
 * Tests Spoof by packing three small networks into its model file in a temporary directory: a chip
 * branch ending in blob "256", an image branch from "input_1_blob" to "pool5_blob", and an
 * ensemble from "input" to "4". Each test then loads them through models_path and calls
 * detectSpoof. Networks that copy chosen inputs into the score show what the ensemble was given.
 * Other cases check output widths, networks that fail to load, unreadable images, that the score
 * stays untouched on failure, and the errors for a missing file or entry.
 */
#include "spoof.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error_text.h"
#include "model_loader.h"
#include "model_pack.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::ErrorCode;
using Zomerlin::Spoof;

// A network giving a constant `width`-wide output under `output`.
zmtest::TinyNet constantNet(const char* input, const char* output, int width, float value = 0.5f) {
    zmtest::TinyNet net;
    // Whatever the input holds, the output blob is `width` copies of `value`, so only the widths
    // and names reach the checks.
    net.input(input).memoryData(output, width, 0, 0, std::vector<float>(static_cast<size_t>(width), value));
    return net;
}

// A branch whose output value k is the mean of input channel k % 3 (what the
// branch was given, normalised), `width` values.
zmtest::TinyNet channelMeansNet(const char* input, const char* output, int width) {
    // Row k of the weights has its single 1 at column k % 3, so output k repeats mean k % 3; for k
    // = 4 that is channel 1, for k = 2047 channel 1 again.
    std::vector<float> weights(static_cast<size_t>(width) * 3, 0.0f);
    for (int k = 0; k < width; ++k) weights[static_cast<size_t>(k) * 3 + k % 3] = 1.0f;
    zmtest::TinyNet net;
    net.input(input)
        .layer("Pooling", "mean", {input}, {"means"}, "0=1 4=1")
        .innerProduct("spread", "means", output, width, weights);
    return net;
}

// An ensemble whose score is its input value `index`.
zmtest::TinyNet pickNet(int index) {
    // 3072 inputs are the 2048 image-branch values followed by the 1024 chip values; the lone 1 at
    // `index` makes the score equal that input.
    std::vector<float> weights(3072, 0.0f);
    weights[static_cast<size_t>(index)] = 1.0f;
    zmtest::TinyNet net;
    net.input("input").innerProduct("pick", "input", "4", 1, weights);
    return net;
}

// packEntries takes string contents, so the weight bytes are copied into one.
std::string bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

class SpoofTest : public ::testing::Test {
protected:
    // Each network becomes a param-text entry "_p.zm" and a weight entry "_b.zm", all six packed
    // into the model file in dir_.
    void pack(const zmtest::TinyNet& cdc, const zmtest::TinyNet& resnet, const zmtest::TinyNet& ensemble) {
        zmtest::packEntries({{"cdc_p.zm", cdc.paramText()},
                             {"cdc_b.zm", bytes(cdc.weights())},
                             {"morvek_resnet_p.zm", resnet.paramText()},
                             {"morvek_resnet_b.zm", bytes(resnet.weights())},
                             {"ensemble_p.zm", ensemble.paramText()},
                             {"ensemble_b.zm", bytes(ensemble.weights())}},
                            dir_ / Zomerlin::SPOOF_MODEL_NAME);
    }
    std::unique_ptr<Spoof> load(const zmtest::TinyNet& cdc, const zmtest::TinyNet& resnet,
                                const zmtest::TinyNet& ensemble) {
        pack(cdc, resnet, ensemble);
        return std::make_unique<Spoof>(options(), nullptr, 3);
    }
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }

    zmtest::TempDir dir_;
    // Whole image and chip of one colour each, so resizing keeps the values.
    const cv::Mat image_ = cv::Mat(120, 160, CV_8UC3, cv::Scalar(200, 100, 50));
    const cv::Mat chip_ = cv::Mat(112, 112, CV_8UC3, cv::Scalar(30, 160, 250));
};

// The ensemble is given the image branch's 2048 values, then the chip
// branch's 1024; each branch sees its image in the given channel order,
// normalised its own way.
TEST_F(SpoofTest, EnsembleSeesImageBranchThenChipBranch) {
    // Image values are scaled to 0..1, then shifted and divided per channel; chip values are
    // centred on 127.5. Chip red 30 gives (30 - 127.5) / 128 = -0.76171875; image red 200 gives
    // (0.7843 - 0.485) / 0.229, about 1.307.
    const auto image = [](float v, float mean, float deviation) { return (v / 255.0f - mean) / deviation; };
    const auto chip = [](float v) { return (v - 127.5f) / 128.0f; };
    struct Case {
        const char* label;
        int index;
        float expected;
    };
    // Index 2047 is 2047 % 3 = 1, the second channel; 3071 is chip value 1023, and 1023 % 3 = 0,
    // the first channel.
    const Case cases[] = {
        {"image red", 0, image(200, 0.485f, 0.229f)},
        {"image green", 1, image(100, 0.456f, 0.224f)},
        {"image blue", 2, image(50, 0.406f, 0.225f)},
        {"image value 2047 (green)", 2047, image(100, 0.456f, 0.224f)},
        {"chip red", 2048, chip(30)},
        {"chip green", 2049, chip(160)},
        {"chip blue", 2050, chip(250)},
        {"chip value 1023 (red)", 3071, chip(30)},
    };
    const zmtest::TinyNet cdc = channelMeansNet("input", "256", 1024);
    const zmtest::TinyNet resnet = channelMeansNet("input_1_blob", "pool5_blob", 2048);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto model = load(cdc, resnet, pickNet(c.index));
        // Preset so a call that leaves the score unwritten is visible.
        float score = -99.0f;
        ASSERT_EQ(model->detectSpoof(image_, chip_, score), ErrorCode::NO_ERROR);
        // Averaging 224 x 224 values in single precision costs a few 1e-4.
        EXPECT_NEAR(score, c.expected, 1e-3f);
    }
}

// Only widths of exactly 1024, 2048 and 1 succeed; one value too few or too many in any branch
// gives FAILED and leaves the score at -99.
TEST_F(SpoofTest, OutputWidthsAreChecked) {
    struct Case {
        const char* label;
        int cdcWidth, resnetWidth, ensembleWidth;
        ErrorCode code;
    };
    const Case cases[] = {
        {"1024, 2048, 1", 1024, 2048, 1, ErrorCode::NO_ERROR},
        {"chip branch 1023", 1023, 2048, 1, ErrorCode::FAILED},
        {"chip branch 1025", 1025, 2048, 1, ErrorCode::FAILED},
        {"image branch 2047", 1024, 2047, 1, ErrorCode::FAILED},
        {"image branch 3072", 1024, 3072, 1, ErrorCode::FAILED},
        {"ensemble 2", 1024, 2048, 2, ErrorCode::FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto model = load(constantNet("input", "256", c.cdcWidth),
                                constantNet("input_1_blob", "pool5_blob", c.resnetWidth),
                                constantNet("input", "4", c.ensembleWidth, 0.75f));
        float score = -99.0f;
        EXPECT_EQ(model->detectSpoof(image_, chip_, score), c.code);
        EXPECT_EQ(score, c.code == ErrorCode::NO_ERROR ? 0.75f : -99.0f);
    }
}

TEST_F(SpoofTest, RefusesToRunWhatItCannot) {
    const zmtest::TinyNet cdc = constantNet("input", "256", 1024);
    const zmtest::TinyNet resnet = constantNet("input_1_blob", "pool5_blob", 2048);
    const zmtest::TinyNet ensemble = constantNet("input", "4", 1);
    zmtest::TinyNet broken;
    broken.input("input").layer("NoSuchLayer", "x", {"input"}, {"4"});
    zmtest::TinyNet misnamed;  // no "256" blob
    misnamed.input("input").memoryData("255", 1024, 0, 0, std::vector<float>(1024, 0.5f));

    struct Case {
        const char* label;
        zmtest::TinyNet cdc, resnet, ensemble;
        cv::Mat image, chip;
    };
    // A single-channel image, used both as chip and as whole image.
    const cv::Mat grey(112, 112, CV_8UC1, cv::Scalar(3));
    const Case cases[] = {
        // Construction does not fail on a network that does not load.
        {"chip branch does not load", broken, resnet, ensemble, image_, chip_},
        {"image branch does not load", cdc, broken, ensemble, image_, chip_},
        {"ensemble does not load", cdc, resnet, broken, image_, chip_},
        {"chip branch has no \"256\"", misnamed, resnet, ensemble, image_, chip_},
        {"empty image", cdc, resnet, ensemble, cv::Mat(), chip_},
        {"empty chip", cdc, resnet, ensemble, image_, cv::Mat()},
        {"grey chip", cdc, resnet, ensemble, image_, grey},
        {"grey image", cdc, resnet, ensemble, grey, chip_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto model = load(c.cdc, c.resnet, c.ensemble);
        float score = -99.0f;
        EXPECT_EQ(model->detectSpoof(c.image, c.chip, score), ErrorCode::FAILED);
        EXPECT_EQ(score, -99.0f);
    }
}

// A missing model file throws a message naming the file and the download script, followed by
// modelFileAdvice for the path.
TEST_F(SpoofTest, MissingFileOrEntryThrows) {
    EXPECT_EQ(zmtest::errorOf([&] { Spoof(options(), nullptr, 1); }),
              "Unable to open model file (spoof_v5.zomerlin.enc). Be sure to run download_spoof.sh and set the "
              "modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::SPOOF_MODEL_NAME));
    // One constant net fills five entries; the ensemble weights "ensemble_b.zm" are left out, and
    // construction throws naming that key.
    const zmtest::TinyNet net = constantNet("input", "4", 1);
    zmtest::packEntries({{"cdc_p.zm", net.paramText()},
                         {"cdc_b.zm", bytes(net.weights())},
                         {"morvek_resnet_p.zm", net.paramText()},
                         {"morvek_resnet_b.zm", bytes(net.weights())},
                         {"ensemble_p.zm", net.paramText()}},
                        dir_ / Zomerlin::SPOOF_MODEL_NAME);
    EXPECT_EQ(zmtest::errorOf([&] { Spoof(options(), nullptr, 1); }),
              "Unable to find archive for key: ensemble_b.zm");
}

}  // namespace
