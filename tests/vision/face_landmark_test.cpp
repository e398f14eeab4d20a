#include "face_landmark.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model_loader.h"
#include "model_pack.h"
#include "error_text.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::ErrorCode;
using Zomerlin::FaceLandmark;
using Zomerlin::FaceLandmarks106;

Zomerlin::FaceBoxAndLandmarks box(float x0, float y0, float x1, float y1) {
    Zomerlin::FaceBoxAndLandmarks face{};
    face.top_left = {x0, y0};
    face.bottom_right = {x1, y1};
    return face;
}

// Landmarks no call writes: a failed call must leave them as they are.
FaceLandmarks106 sentinel() {
    FaceLandmarks106 points;
    for (size_t i = 0; i < points.size(); ++i) points[i] = {-7.25f - static_cast<float>(i), 1234.5f};
    return points;
}

bool same(const FaceLandmarks106& a, const FaceLandmarks106& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

// A landmark network whose "fc1" is the constant `values` (w x h), beside
// the "data" input it ignores.
zmtest::TinyNet constantNet(int w, int h, const std::vector<float>& values) {
    zmtest::TinyNet net;
    net.input("data").memoryData("fc1", w, h, 0, values);
    return net;
}

using zmtest::errorOf;

class FaceLandmarkTest : public ::testing::Test {
protected:
    // Packs `net` as the landmark model file and loads it.
    std::unique_ptr<FaceLandmark> load(const zmtest::TinyNet& net, unsigned int threads = 4) {
        zmtest::packTinyNet(net, dir_ / Zomerlin::FACE_LANDMARKS_V2_MODEL_NAME);
        return std::make_unique<FaceLandmark>(options(), threads);
    }
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }

    zmtest::TempDir dir_;
    const cv::Mat image_ = cv::Mat(200, 200, CV_8UC3, cv::Scalar(10, 20, 30));
};

TEST_F(FaceLandmarkTest, MapsNetworkValuesBackIntoTheImage) {
    // Value k is k/32 - 1, which lands on view pixel 3k; two values past the
    // 212 read are ignored. Every value and product below is exact in
    // single precision, so the results are compared exactly.
    std::vector<float> values(214);
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k) / 32.0f - 1.0f;
    // Landmarks 0 and 1 at the view's corner and centre.
    values[0] = values[1] = -1.0f;
    values[2] = values[3] = 0.0f;
    const auto viewPixel = [&](size_t k) { return (static_cast<double>(values[k]) + 1.0) * 96.0; };
    // A thread count of 0 runs on one thread.
    const auto model = load(constantNet(214, 0, values), 0);

    struct Case {
        const char* label;
        Zomerlin::FaceBoxAndLandmarks face;
        double s, tx, ty;  // the expected map: view = s * image + t
    };
    const Case cases[] = {
        {"square side 128 centred at (96, 96): identity", box(32, 32, 160, 160), 1, 0, 0},
        {"twice as wide as tall: scale from the width", box(0, 0, 64, 32), 2, 32, 64},
        {"twice as tall as wide, off centre", box(10, 20, 42, 84), 2, 44, -8},
        {"across the top-left image corner", box(-40, -40, 24, 24), 2, 112, 112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Matx23f m;
        ASSERT_TRUE(Zomerlin::landmarkViewTransform(c.face, 192, m));
        EXPECT_EQ(m, cv::Matx23f(c.s, 0, c.tx, 0, c.s, c.ty));

        FaceLandmarks106 points = sentinel();
        ASSERT_EQ(model->getFaceLandmarks(image_, c.face, points), ErrorCode::NO_ERROR);
        for (size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE("landmark " + std::to_string(i));
            EXPECT_EQ(points[i].x, static_cast<float>((viewPixel(2 * i) - c.tx) / c.s));
            EXPECT_EQ(points[i].y, static_cast<float>((viewPixel(2 * i + 1) - c.ty) / c.s));
        }
    }

    FaceLandmarks106 points = sentinel();
    ASSERT_EQ(model->getFaceLandmarks(image_, box(32, 32, 160, 160), points), ErrorCode::NO_ERROR);
    for (size_t i = 2; i < points.size(); ++i) {
        ASSERT_EQ(points[i].x, 3.0f * (2 * i)) << i;
        ASSERT_EQ(points[i].y, 3.0f * (2 * i + 1)) << i;
    }
    // s = 2: the view's centre is the box centre, its corner lies outside the
    // image and is returned as it is.
    ASSERT_EQ(model->getFaceLandmarks(image_, box(0, 0, 64, 32), points), ErrorCode::NO_ERROR);
    EXPECT_EQ(points[1].x, 32.0f);
    EXPECT_EQ(points[1].y, 16.0f);
    EXPECT_EQ(points[0].x, -16.0f);
    EXPECT_EQ(points[0].y, -32.0f);
}

// The network sees the 192x192 view itself: "fc1" holds the mean of each
// 16x16 block of the view, channel by channel (red's 144 blocks, then the
// first 68 of green's), so the landmarks reveal what the network was given.
TEST_F(FaceLandmarkTest, NetworkSeesTheViewBlackOutsideTheImage) {
    constexpr int kBlock = 16, kBlocks = 192 / kBlock;
    std::vector<float> weights(3 * 3 * kBlock * kBlock, 0.0f);
    for (int o = 0; o < 3; ++o)
        for (int p = 0; p < kBlock * kBlock; ++p) weights[(o * 3 + o) * kBlock * kBlock + p] = 1.0f / 256.0f;
    zmtest::TinyNet net;
    net.input("data")
        .convolution("blocks", "data", "block_means", 3, kBlock, weights, {}, "3=16")
        .layer("Flatten", "flatten", {"block_means"}, {"fc1"});
    const auto model = load(net);

    // 150 rows by 100 columns, every pixel different in each channel.
    cv::Mat image(150, 100, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b((7 * x + 3 * y) % 251, (x + 5 * y) % 253, 255 - (x + y) % 200);

    // The image sampled at (u, v) as bilinear interpolation does, black
    // outside.
    const auto sample = [&](double u, double v, int ch) {
        const auto pixel = [&](int x, int y) {
            return x < 0 || y < 0 || x >= image.cols || y >= image.rows ? 0.0 : image.at<cv::Vec3b>(y, x)[ch];
        };
        const int x = static_cast<int>(std::floor(u)), y = static_cast<int>(std::floor(v));
        const double a = u - x, b = v - y;
        return (1 - a) * (1 - b) * pixel(x, y) + a * (1 - b) * pixel(x + 1, y) + (1 - a) * b * pixel(x, y + 1) +
               a * b * pixel(x + 1, y + 1);
    };

    struct Case {
        const char* label;
        Zomerlin::FaceBoxAndLandmarks face;
        double s, tx, ty;  // the expected map: view = s * image + t
        double tolerance;  // on block means: 8-bit rounding of interpolated pixels
    };
    const Case cases[] = {
        {"the image's top-left 192x192 region", box(32, 32, 160, 160), 1, 0, 0, 1e-5},
        {"shifted right by 16 and up by 16", box(48, 16, 176, 144), 1, -16, 16, 1e-5},
        {"half a pixel to the left", box(32.5f, 32, 160.5f, 160), 1, -0.5, 0, 0.5},
        {"scaled by 2", box(0, 0, 64, 64), 2, 32, 32, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The block means of the view, computed by hand.
        std::vector<double> means;
        for (int ch = 0; ch < 3; ++ch)
            for (int by = 0; by < kBlocks; ++by)
                for (int bx = 0; bx < kBlocks; ++bx) {
                    double sum = 0;
                    for (int y = by * kBlock; y < (by + 1) * kBlock; ++y)
                        for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x)
                            sum += sample((x - c.tx) / c.s, (y - c.ty) / c.s, ch);
                    means.push_back(sum / (kBlock * kBlock));
                }
        // 100 columns and 150 rows are no whole number of blocks: blocks on
        // the image's edge are part black.
        int black = 0;
        for (size_t k = 0; k < 144; ++k) black += means[k] == 0;
        ASSERT_GT(black, 20) << "the view must reach beyond the image";

        FaceLandmarks106 points = sentinel();
        ASSERT_EQ(model->getFaceLandmarks(image, c.face, points), ErrorCode::NO_ERROR);
        // What the network gave, recovered from the landmarks.
        for (size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE("landmark " + std::to_string(i));
            EXPECT_NEAR((c.s * points[i].x + c.tx) / 96 - 1, means[2 * i], c.tolerance);
            EXPECT_NEAR((c.s * points[i].y + c.ty) / 96 - 1, means[2 * i + 1], c.tolerance);
        }
    }
}

// The warp reads only the region the view maps from, so images with a side
// beyond OpenCV's 16-bit warp addressing give the same landmarks as a small
// image holding the same face.
TEST_F(FaceLandmarkTest, ImagesBeyondTheWarpsAddressingWork) {
    std::vector<float> values(212, 0.25f);
    const auto model = load(constantNet(212, 0, values));
    const auto face = box(32, 32, 160, 160);
    FaceLandmarks106 expected = sentinel();
    ASSERT_EQ(model->getFaceLandmarks(image_, face, expected), ErrorCode::NO_ERROR);
    const struct {
        const char* label;
        cv::Mat image;
    } cases[] = {
        {"32767 wide", cv::Mat(200, 32767, CV_8UC3, cv::Scalar::all(9))},
        {"32767 tall", cv::Mat(32767, 200, CV_8UC3, cv::Scalar::all(9))},
        {"one row 40000 wide", cv::Mat(1, 40000, CV_8UC3, cv::Scalar::all(9))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FaceLandmarks106 points = sentinel();
        ASSERT_EQ(model->getFaceLandmarks(c.image, face, points), ErrorCode::NO_ERROR);
        EXPECT_TRUE(same(points, expected));
    }
}

TEST_F(FaceLandmarkTest, FailsLeavingTheLandmarksUntouched) {
    std::vector<float> values(212, 0.25f);
    const auto model = load(constantNet(212, 0, values));
    const auto face = box(32, 32, 160, 160);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        const char* label;
        cv::Mat image;
        Zomerlin::FaceBoxAndLandmarks face;
    };
    const Case cases[] = {
        {"grey image", cv::Mat(200, 200, CV_8UC1, cv::Scalar(9)), face},
        {"four channels", cv::Mat(200, 200, CV_8UC4, cv::Scalar::all(9)), face},
        {"float pixels", cv::Mat(200, 200, CV_32FC3, cv::Scalar::all(9)), face},
        {"16-bit pixels", cv::Mat(200, 200, CV_16UC3, cv::Scalar::all(9)), face},
        {"no image", cv::Mat(), face},
        {"empty 3-channel image", cv::Mat(0, 0, CV_8UC3), face},
        {"box wider than the warp can read", cv::Mat(1, 40000, CV_8UC3, cv::Scalar::all(9)), box(0, 0, 40000, 1)},
        {"zero width", image_, box(50, 40, 50, 90)},
        {"zero height", image_, box(40, 50, 90, 50)},
        {"a point", image_, box(50, 50, 50, 50)},
        {"NaN corner", image_, box(nan, 40, 90, 90)},
        {"infinite corner", image_, box(40, 40, 90, inf)},
        {"negative infinite corner", image_, box(-inf, 40, 90, 90)},
        {"sides beyond single precision", image_, box(-3e38f, -3e38f, 3e38f, 3e38f)},
        {"sides too small for a finite scale", image_, box(0, 0, 1e-44f, 1e-44f)},
        {"sides too small for a finite determinant", image_, box(0, 0, 1e-18f, 1e-18f)},
        {"side 1e22: a subnormal determinant", image_, box(0, 0, 1e22f, 10)},
        {"side 1e25: the determinant is 0", image_, box(0, 0, 1e25f, 1e25f)},
        {"side 1e25 around the image", image_, box(-5e24f, -5e24f, 5e24f, 5e24f)},
        {"side 1e30, height 1", image_, box(0, 0, 1e30f, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaceLandmarks106 points = sentinel();
        EXPECT_EQ(model->getFaceLandmarks(c.image, c.face, points), ErrorCode::FAILED);
        EXPECT_TRUE(same(points, sentinel()));
    }

    // Networks that cannot give 212 values in the first row of "fc1".
    struct NetCase {
        const char* label;
        zmtest::TinyNet net;
    };
    zmtest::TinyNet noData;
    noData.memoryData("fc1", 212, 0, 0, values);
    const NetCase netCases[] = {
        {"211 values", constantNet(211, 0, std::vector<float>(211, 0.25f))},
        {"212 values in two rows", constantNet(106, 2, values)},
        {"no fc1", [&] {
             zmtest::TinyNet n;
             n.input("data").memoryData("other", 212, 0, 0, values);
             return n;
         }()},
        {"no data input", noData},
    };
    for (const NetCase& c : netCases) {
        SCOPED_TRACE(c.label);
        const auto short_model = load(c.net);
        FaceLandmarks106 points = sentinel();
        EXPECT_EQ(short_model->getFaceLandmarks(image_, face, points), ErrorCode::FAILED);
        EXPECT_TRUE(same(points, sentinel()));
    }
    // The pure decode step refuses short outputs on its own.
    FaceLandmarks106 points = sentinel();
    EXPECT_EQ(Zomerlin::decodeFaceLandmarks(values.data(), 211, cv::Matx23f(1, 0, 0, 0, 1, 0), 192, points),
              ErrorCode::FAILED);
    EXPECT_EQ(Zomerlin::decodeFaceLandmarks(nullptr, 212, cv::Matx23f(1, 0, 0, 0, 1, 0), 192, points),
              ErrorCode::FAILED);
    // ... and maps it cannot invert: all zeros, a determinant that single
    // precision rounds to 0, one that is not finite.
    for (const cv::Matx23f& m : {cv::Matx23f::zeros(), cv::Matx23f(1.28e-23f, 0, 96, 0, 1.28e-23f, 96),
                                 cv::Matx23f(1e20f, 0, 0, 0, 1e20f, 0), cv::Matx23f(1, 2, 0, 2, 4, 0)}) {
        SCOPED_TRACE(testing::PrintToString(m));
        EXPECT_EQ(Zomerlin::decodeFaceLandmarks(values.data(), 212, m, 192, points), ErrorCode::FAILED);
    }
    EXPECT_TRUE(same(points, sentinel()));
}

TEST_F(FaceLandmarkTest, LoadErrors) {
    EXPECT_STREQ(Zomerlin::FACE_LANDMARKS_V2_MODEL_NAME, "face_landmark_detector_v2.zomerlin.enc");
    EXPECT_EQ(errorOf([&] { FaceLandmark(options(), 4); }),
              "Unable to open model file (face_landmark_detector_v2.zomerlin.enc). Be sure to run "
              "download_face_landmarks_v2.sh and set the modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::FACE_LANDMARKS_V2_MODEL_NAME));

    // Weights one float longer than the network reads.
    zmtest::TinyNet extra = constantNet(212, 0, std::vector<float>(212, 0.0f));
    extra.weightsRaw({1.0f});
    EXPECT_EQ(errorOf([&] { load(extra); }), "There was an error loading the model file into memory");

    zmtest::TinyNet unknownLayer;
    unknownLayer.input("data").layer("NoSuchLayer", "x", {"data"}, {"fc1"});
    EXPECT_EQ(errorOf([&] { load(unknownLayer); }), "There was an error loading the model file into memory");
}

}  // namespace
