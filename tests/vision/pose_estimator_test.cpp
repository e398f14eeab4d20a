// PoseEstimator on synthetic heatmaps and networks: the maximum of each
// heatmap becomes a joint in pixels of the image given, and the skeleton is
// drawn with the colours, sizes and threshold described in the header.
#include "pose_estimator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "model_loader.h"
#include "model_pack.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::Landmark;
using Zomerlin::PoseEstimator;
using zmtest::errorOf;

TEST(DecodePoseHeatmaps, FindsEachMaximumAndScalesItsCellToTheImage) {
    // Three 4x3 heatmaps, channels 16 values apart (the last 4 are padding
    // that must not be read).
    std::vector<float> values(48, 0.0f);
    float* a = values.data();
    float* b = values.data() + 16;
    float* c = values.data() + 32;
    a[1 * 4 + 2] = 0.5f;  // (2, 1)
    b[0 * 4 + 3] = 0.7f;  // (3, 0) and (1, 2): the first in row order wins
    b[2 * 4 + 1] = 0.7f;
    for (int i = 0; i < 12; ++i) c[i] = -1.0f - static_cast<float>(i);  // all negative
    for (int i = 12; i < 16; ++i) a[i] = b[i] = c[i] = 9.0f;
    std::vector<Landmark> landmarks(5);  // replaced
    Zomerlin::decodePoseHeatmaps(values.data(), 4, 3, 3, 16, 40, 30, landmarks);
    ASSERT_EQ(landmarks.size(), 3u);
    EXPECT_EQ(landmarks[0].point.x, 20.0f);
    EXPECT_EQ(landmarks[0].point.y, 10.0f);
    EXPECT_EQ(landmarks[0].score, 0.5f);
    EXPECT_EQ(landmarks[0].label, "nose");
    EXPECT_EQ(landmarks[1].point.x, 30.0f);
    EXPECT_EQ(landmarks[1].point.y, 0.0f);
    EXPECT_EQ(landmarks[1].score, 0.7f);
    EXPECT_EQ(landmarks[1].label, "left eye");
    EXPECT_EQ(landmarks[2].point.x, 0.0f);
    EXPECT_EQ(landmarks[2].point.y, 0.0f);
    EXPECT_EQ(landmarks[2].score, 0.0f);
    EXPECT_EQ(landmarks[2].label, "right eye");
}

TEST(DecodePoseHeatmaps, CellCornerOfAQuarterSizeHeatmap) {
    // A 48x64 heatmap for a 96x128 crop, maximum at column 10, row 20.
    std::vector<float> values(48 * 64, 0.1f);
    values[20 * 48 + 10] = 0.9f;
    std::vector<Landmark> landmarks;
    Zomerlin::decodePoseHeatmaps(values.data(), 48, 64, 1, values.size(), 96, 128, landmarks);
    ASSERT_EQ(landmarks.size(), 1u);
    EXPECT_EQ(landmarks[0].point.x, 20.0f);
    EXPECT_EQ(landmarks[0].point.y, 40.0f);
    // Single-precision division of the integer products: 7 * 100 / 3.
    values.assign(3 * 3, 0.0f);
    values[2 * 3 + 1] = 1.0f;
    Zomerlin::decodePoseHeatmaps(values.data(), 3, 3, 1, 9, 100, 100, landmarks);
    EXPECT_EQ(landmarks[0].point.x, 100.0f / 3.0f);
    EXPECT_EQ(landmarks[0].point.y, 200.0f / 3.0f);
}

TEST(DecodePoseHeatmaps, NamesAtMostSeventeenJoints) {
    std::vector<float> values(20, 0.5f);  // 20 heatmaps of 1x1
    std::vector<Landmark> landmarks;
    Zomerlin::decodePoseHeatmaps(values.data(), 1, 1, 20, 1, 10, 10, landmarks);
    ASSERT_EQ(landmarks.size(), 17u);
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(landmarks[i].label, Zomerlin::joints[i]);
    EXPECT_EQ(landmarks[16].label, "right ankle");
    Zomerlin::decodePoseHeatmaps(values.data(), 0, 1, 3, 1, 10, 10, landmarks);
    EXPECT_TRUE(landmarks.empty());
}

Landmark joint(float x, float y, float score) { return Landmark{{x, y}, score, ""}; }

cv::Vec3b pixel(const cv::Mat& image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

const cv::Vec3b kRed(255, 0, 0), kGreen(0, 255, 0), kBlack(0, 0, 0);

TEST(DrawPose, CirclesAndLinesAtTheThreshold) {
    struct Case {
        const char* label;
        float scoreA, scoreB;
        bool circleA, circleB, line;
    };
    const Case cases[] = {
        {"both at 0.2 exactly", 0.2f, 0.2f, true, true, true},
        {"one at 0.19", 0.19f, 0.9f, false, true, false},
        {"both below", 0.19f, 0.0f, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat image(60, 60, CV_8UC3, cv::Scalar::all(0));
        // Joints 0 (nose) and 1 (left eye) form the first pair.
        Zomerlin::drawPose(image, {joint(10, 30, c.scoreA), joint(50, 30, c.scoreB)});
        EXPECT_EQ(pixel(image, 10, 30), c.circleA ? kGreen : (c.line ? kRed : kBlack));
        EXPECT_EQ(pixel(image, 13, 30) == kGreen, c.circleA);  // radius 3
        EXPECT_EQ(pixel(image, 10, 33) == kGreen, c.circleA);
        EXPECT_EQ(pixel(image, 10, 34), kBlack);                // beyond the radius, off the line
        EXPECT_EQ(pixel(image, 50, 27) == kGreen, c.circleB);
        EXPECT_EQ(pixel(image, 30, 30) == kRed, c.line);        // middle of the line
        EXPECT_EQ(pixel(image, 30, 31) == kRed, c.line);        // thickness 2
        EXPECT_EQ(pixel(image, 30, 33), kBlack);
    }
}

TEST(DrawPose, RoundsHalvesToEvenAndDrawsOnTheCallersPixels) {
    cv::Mat image(30, 30, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat header = image;  // the same pixels, as the facade passes them
    Zomerlin::drawPose(header, {joint(10.5f, 11.5f, 1.0f)});
    // Centre (10, 12): 10.5 rounds down to 10, 11.5 up to 12.
    EXPECT_EQ(pixel(image, 10, 12), kGreen);
    EXPECT_EQ(pixel(image, 7, 12), kGreen);
    EXPECT_EQ(pixel(image, 14, 12), kBlack);
    EXPECT_EQ(pixel(image, 10, 15), kGreen);
    EXPECT_EQ(pixel(image, 10, 8), kBlack);
}

TEST(DrawPose, DrawsThePairsAShortListHolds) {
    // Three joints (0, 1, 2): the pairs (0, 1) and (0, 2) and three circles,
    // all on the top rows; the pairs that need joints 3 and 4 are left out.
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(0));
    Zomerlin::drawPose(image, {joint(50, 10, 1), joint(10, 10, 1), joint(90, 10, 1)});
    EXPECT_EQ(pixel(image, 30, 10), kRed);
    EXPECT_EQ(pixel(image, 70, 10), kRed);
    EXPECT_EQ(cv::countNonZero(image.rowRange(14, 100).reshape(1)), 0);
    cv::Mat empty(10, 10, CV_8UC3, cv::Scalar::all(0));
    Zomerlin::drawPose(empty, {});
    EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
}

class PoseEstimatorTest : public ::testing::Test {
protected:
    std::unique_ptr<PoseEstimator> load(const zmtest::TinyNet& net) {
        zmtest::packTinyNet(net, dir_ / Zomerlin::BODY_POSE_MODEL);
        return std::make_unique<PoseEstimator>(options(), 8);
    }
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }

    zmtest::TempDir dir_;
};

TEST_F(PoseEstimatorTest, NetworkSeesTheNormalisedImageInItsOwnChannelOrder) {
    // Heatmaps of 1x1: the mean of each input channel, so a constant image
    // gives (v - mean) / 255 per channel as the joints' scores.
    zmtest::TinyNet net;
    net.input("data")
        .layer("Pooling", "mean", {"data"}, {"mean"}, "0=1 4=1")
        .innerProduct("same", "mean", "values", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1})
        .layer("Reshape", "maps", {"values"}, {"conv7_fwd"}, "0=1 1=1 2=3");
    const auto estimator = load(net);
    std::vector<Landmark> landmarks;
    estimator->estimate(cv::Mat(300, 100, CV_8UC3, cv::Scalar(200, 150, 110)), landmarks);
    ASSERT_EQ(landmarks.size(), 3u);
    // The global average sums 49152 values in single precision.
    EXPECT_NEAR(landmarks[0].score, (200 - 122.4f) / 255, 1e-3);
    EXPECT_NEAR(landmarks[1].score, (150 - 116.535f) / 255, 1e-3);
    EXPECT_NEAR(landmarks[2].score, (110 - 103.53f) / 255, 1e-3);
    EXPECT_EQ(landmarks[2].label, "right eye");
}

TEST_F(PoseEstimatorTest, HeatmapMaximaBecomeJointsInTheCrop) {
    // 17 heatmaps of 48x64; heatmap c peaks at column c, row 2c.
    std::vector<float> maps(17 * 48 * 64, 0.0f);
    for (int c = 0; c < 17; ++c) maps[static_cast<size_t>(c) * 48 * 64 + static_cast<size_t>(2 * c) * 48 + c] = 0.5f;
    zmtest::TinyNet net;
    net.input("data").memoryData("conv7_fwd", 48, 64, 17, maps);
    const auto estimator = load(net);
    std::vector<Landmark> landmarks;
    estimator->estimate(cv::Mat(128, 96, CV_8UC3, cv::Scalar::all(7)), landmarks);
    ASSERT_EQ(landmarks.size(), 17u);
    for (int c = 0; c < 17; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(landmarks[c].point.x, 2.0f * c);
        EXPECT_EQ(landmarks[c].point.y, 4.0f * c);
        EXPECT_EQ(landmarks[c].score, 0.5f);
        EXPECT_EQ(landmarks[c].label, Zomerlin::joints[c]);
    }
    // The member draws as drawPose does.
    cv::Mat image(128, 96, CV_8UC3, cv::Scalar::all(0)), expected = image.clone();
    estimator->draw(image, landmarks);
    Zomerlin::drawPose(expected, landmarks);
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::countNonZero(image.reshape(1)), 0);
}

TEST_F(PoseEstimatorTest, RefusesImagesItCannotRead) {
    zmtest::TinyNet net;
    net.input("data").memoryData("conv7_fwd", 1, 1, 1, {1.0f});
    const auto estimator = load(net);
    std::vector<Landmark> landmarks(2);
    for (const cv::Mat& image : {cv::Mat(), cv::Mat(10, 10, CV_8UC4)}) {
        EXPECT_EQ(errorOf([&] { estimator->estimate(image, landmarks); }),
                  "The pose estimator needs a non-empty 8-bit, 3-channel image");
        EXPECT_EQ(landmarks.size(), 2u);
    }
    // A network without the heatmap blob gives no joints.
    zmtest::TinyNet other;
    other.input("data").memoryData("heatmaps", 1, 1, 1, {1.0f});
    load(other)->estimate(cv::Mat(10, 10, CV_8UC3), landmarks);
    EXPECT_TRUE(landmarks.empty());
}

TEST_F(PoseEstimatorTest, LoadErrorsNameTheFile) {
    EXPECT_EQ(errorOf([&] { PoseEstimator(options(), 4); }),
              "Unable to open model file (body_pose_estimator_v1.zomerlin.enc). Be sure to run "
              "download_body_pose_estimator.sh and set the modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::BODY_POSE_MODEL));
    zmtest::TinyNet unknownLayer;
    unknownLayer.input("data").layer("NoSuchLayer", "x", {"data"}, {"conv7_fwd"});
    EXPECT_EQ(errorOf([&] { load(unknownLayer); }), "There was an error loading the model file into memory");
}

}  // namespace
