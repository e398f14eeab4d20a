// Face alignment, chip quality and head orientation, on synthetic images and
// landmarks whose right answers are known in closed form.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognizer.h"

namespace Zomerlin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const std::vector<Point<float>> kReference = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};

FaceBoxAndLandmarks faceWith(std::vector<Point<float>> landmarks) {
    FaceBoxAndLandmarks face{};
    face.landmarks = std::move(landmarks);
    return face;
}

// A textured 8-bit RGB image: no two neighbouring pixels alike, so a shifted
// or rescaled warp cannot pass for the expected one.
cv::Mat texturedImage(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(20240601);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

// ------------------------------------------------------------------ alignFace

TEST(AlignFace, ReferenceLandmarksGiveTheImagesOwnBlock) {
    const cv::Mat image = texturedImage(200, 180);
    struct Case {
        const char* name;
        int left, top, right, bottom;
        float scale;
        int rows, cols;
        int shiftX, shiftY;  // where the image's top-left corner lands in the chip
    };
    const Case cases[] = {
        {"plain chip", 0, 0, 0, 0, 1.f, 112, 112, 0, 0},
        {"margins", 10, 20, 10, 20, 1.f, 152, 132, 10, 20},
        {"half scale", 0, 0, 0, 0, 0.5f, 56, 56, 0, 0},
        {"margins and half scale", 10, 20, 10, 20, 0.5f, 76, 66, 5, 10},
        {"truncated size", 0, 0, 1, 1, 0.5f, 56, 56, 0, 0},  // 113 * 0.5 = 56.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat chip;
        ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), chip, c.left, c.top, c.right, c.bottom,
                                            c.scale),
                  ErrorCode::NO_ERROR);
        ASSERT_EQ(chip.rows, c.rows);
        ASSERT_EQ(chip.cols, c.cols);
        ASSERT_EQ(chip.type(), image.type());
        // The transform is (a subsampling of) a pure translation: every chip
        // pixel is an image pixel, up to the warp's fixed-point rounding.
        const float step = 1.f / c.scale;
        for (int y = 0; y < chip.rows; ++y) {
            for (int x = 0; x < chip.cols; ++x) {
                const float sx = static_cast<float>(x - c.shiftX) * step;
                const float sy = static_cast<float>(y - c.shiftY) * step;
                const cv::Vec3b got = chip.at<cv::Vec3b>(y, x);
                if (x < c.shiftX || y < c.shiftY) {
                    ASSERT_EQ(got, cv::Vec3b(0, 0, 0)) << "border pixel " << x << "," << y;
                    continue;
                }
                const cv::Vec3b want = image.at<cv::Vec3b>(static_cast<int>(sy), static_cast<int>(sx));
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(got[k], want[k], 1) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST(AlignFace, RotatedAndScaledFaceLandsOnTheReferencePoints) {
    // Place the reference face in a larger image rotated by 20 degrees and
    // scaled by 1.7; the chip must undo both.
    const cv::Mat chipRef = texturedImage(112, 112);
    const cv::Mat forward = cv::getRotationMatrix2D(cv::Point2f(56.f, 72.f), 20.0, 1.7);
    cv::Mat shifted = forward.clone();
    shifted.at<double>(0, 2) += 150.0;
    shifted.at<double>(1, 2) += 120.0;
    cv::Mat image;
    cv::warpAffine(chipRef, image, shifted, cv::Size(480, 400), cv::INTER_LINEAR);
    std::vector<Point<float>> moved;
    for (const auto& p : kReference) {
        const double* r0 = shifted.ptr<double>(0);
        const double* r1 = shifted.ptr<double>(1);
        moved.push_back({static_cast<float>(r0[0] * p.x + r0[1] * p.y + r0[2]),
                         static_cast<float>(r1[0] * p.x + r1[1] * p.y + r1[2])});
    }
    cv::Mat chip;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(moved), chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    // Two bilinear resamplings blur the texture; compare the centre, away
    // from the black corners the rotation brings in.
    const cv::Rect centre(20, 20, 72, 72);
    cv::Mat diff;
    cv::absdiff(chip(centre), chipRef(centre), diff);
    EXPECT_LT(cv::mean(diff)[0], 40.0);
    // A 2-pixel misplacement of uniform noise would differ by about 85 on
    // average; check the fit is far better than that by comparing with it.
    cv::Mat off;
    cv::absdiff(chip(centre), chipRef(centre + cv::Point(2, 0)), off);
    EXPECT_LT(cv::mean(diff)[0] * 1.5, cv::mean(off)[0]);
}

TEST(AlignFace, FailuresLeaveTheOutputUntouched) {
    const cv::Mat image = texturedImage(150, 150);
    const std::vector<Point<float>> same(5, Point<float>{40.f, 40.f});
    const std::vector<Point<float>> nan(5, Point<float>{kNaN, kNaN});
    std::vector<Point<float>> four(kReference.begin(), kReference.begin() + 4);
    struct Case {
        const char* name;
        cv::Mat image;
        FaceBoxAndLandmarks face;
        int left, top, right, bottom;
        float scale;
    };
    const Case cases[] = {
        {"default face, no landmarks", image, FaceBoxAndLandmarks{}, 0, 0, 0, 0, 1.f},
        {"four landmarks", image, faceWith(four), 0, 0, 0, 0, 1.f},
        {"five identical points", image, faceWith(same), 0, 0, 0, 0, 1.f},
        {"five NaN points", image, faceWith(nan), 0, 0, 0, 0, 1.f},
        {"empty image", cv::Mat(), faceWith(kReference), 0, 0, 0, 0, 1.f},
        {"zero width", image, faceWith(kReference), -56, 0, -56, 0, 1.f},
        {"zero height", image, faceWith(kReference), 0, -100, 0, -12, 1.f},
        {"side truncated to zero", image, faceWith(kReference), 0, 0, 0, 0, 0.008f},
        {"zero scale", image, faceWith(kReference), 0, 0, 0, 0, 0.f},
        {"negative scale", image, faceWith(kReference), 0, 0, 0, 0, -1.f},
        {"NaN scale", image, faceWith(kReference), 0, 0, 0, 0, kNaN},
        {"side beyond int", image, faceWith(kReference), 0, 0, 0, 0, 1e30f},
        {"side of 32767, beyond the warp", image, faceWith(kReference), 32655, 0, 0, 0, 1.f},
        {"margins whose int sum overflows", image, faceWith(kReference), 2147483647, 0, 2147483647, 0, 1.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out(7, 9, CV_8UC1, cv::Scalar(42));
        const uchar* before = out.data;
        EXPECT_EQ(FaceRecognizer::alignFace(c.image, c.face, out, c.left, c.top, c.right, c.bottom, c.scale),
                  ErrorCode::FAILED);
        EXPECT_EQ(out.data, before);
        EXPECT_EQ(out.size(), cv::Size(9, 7));
        EXPECT_EQ(cv::countNonZero(out != 42), 0);
    }
}

// Only the region the chip maps from is warped: a face in an image beyond
// OpenCV's 16-bit warp addressing gives the chip it gives in a small image.
TEST(AlignFace, ImagesBeyondTheWarpsAddressing) {
    const cv::Mat small = texturedImage(200, 180);
    cv::Mat expected;
    ASSERT_EQ(FaceRecognizer::alignFace(small, faceWith(kReference), expected, 5, 5, 5, 5, 1.f),
              ErrorCode::NO_ERROR);
    const struct {
        const char* label;
        cv::Size size;
        cv::Point at;  // where the small image's top-left corner goes
    } cases[] = {
        {"33000 wide", {33000, 200}, {32800, 0}},
        {"33000 tall", {180, 33000}, {0, 32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat large = cv::Mat::zeros(c.size, CV_8UC3);
        small.copyTo(large(cv::Rect(c.at, small.size())));
        std::vector<Point<float>> shifted = kReference;
        for (auto& p : shifted) p = {p.x + c.at.x, p.y + c.at.y};
        cv::Mat chip;
        ASSERT_EQ(FaceRecognizer::alignFace(large, faceWith(shifted), chip, 5, 5, 5, 5, 1.f), ErrorCode::NO_ERROR);
        ASSERT_EQ(chip.size(), expected.size());
        // Landmarks near 32,800 carry about 0.002 pixels of float rounding.
        EXPECT_LE(maxAbsDiff(chip, expected), 3.0);
    }
    // The largest chip the warp can write.
    cv::Mat widest;
    ASSERT_EQ(FaceRecognizer::alignFace(small, faceWith(kReference), widest, 32654, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(widest.size(), cv::Size(32766, 112));
}

TEST(AlignFace, WritesIntoTheCallersBufferWhenSizeAndTypeMatch) {
    const cv::Mat image = texturedImage(200, 200);
    cv::Mat expected;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), expected, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);

    {
        SCOPED_TRACE("owned buffer of the right size");
        cv::Mat out(112, 112, CV_8UC3, cv::Scalar(7, 7, 7));
        const uchar* before = out.data;
        ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), out, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        EXPECT_EQ(out.data, before);
        EXPECT_EQ(maxAbsDiff(out, expected), 0.0);
    }
    {
        SCOPED_TRACE("caller memory wrapped by a Mat");
        std::vector<unsigned char> memory(kFaceChipBytes, 7);
        cv::Mat out(112, 112, CV_8UC3, memory.data());
        ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), out, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        EXPECT_EQ(out.data, memory.data());
        EXPECT_EQ(maxAbsDiff(cv::Mat(112, 112, CV_8UC3, memory.data()), expected), 0.0);
    }
    {
        SCOPED_TRACE("wrong type is replaced");
        cv::Mat out(112, 112, CV_8UC1, cv::Scalar(7));
        ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), out, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        EXPECT_EQ(out.type(), CV_8UC3);
        EXPECT_EQ(maxAbsDiff(out, expected), 0.0);
    }
    {
        SCOPED_TRACE("the image itself as output");
        cv::Mat both = image(cv::Rect(0, 0, 112, 112)).clone();
        cv::Mat expectedInPlace;
        ASSERT_EQ(FaceRecognizer::alignFace(both, faceWith(kReference), expectedInPlace, 0, 0, 0, 0, 1.f),
                  ErrorCode::NO_ERROR);
        ASSERT_EQ(FaceRecognizer::alignFace(both, faceWith(kReference), both, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        EXPECT_EQ(maxAbsDiff(both, expectedInPlace), 0.0);
    }
}

TEST(AlignFace, ReadsOnlyTheFirstFiveLandmarks) {
    const cv::Mat image = texturedImage(200, 200);
    std::vector<Point<float>> more = kReference;
    more.push_back({190.f, 3.f});
    more.push_back({kNaN, kNaN});
    cv::Mat five, seven;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(kReference), five, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(more), seven, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(maxAbsDiff(five, seven), 0.0);
}

// ------------------------------------------------------------------ quality

// The quality score needs a recognizer object but none of its state; the
// compiled-in network is the one that is always there.
ConfigurationOptions liteOptions() {
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;
    return options;
}

const FaceRecognizer& recognizer() {
    static const FaceRecognizer instance(liteOptions(), nullptr, 1);
    return instance;
}

float quality(const cv::Mat& chip) {
    float q = -1.f;
    EXPECT_EQ(recognizer().estimateFaceImageQuality(chip, q), ErrorCode::NO_ERROR);
    return q;
}

// 1 / (exp(ln(r) * slope + intercept) + 1)
float qualityOfRatio(float r) { return 1.f / (std::exp(std::log(r) * -8.4763975f + 30.652851f) + 1.f); }

TEST(FaceImageQuality, ConstantAndBlackChips) {
    // Only the DC term: r = 1, quality = 1 / (exp(30.652851) + 1). A black
    // chip (what the alignment gives for a face it cannot align) has no DC
    // term either, 0 / 0: it is as flat as any constant chip and scores the
    // same, not NaN, which every threshold test would let through.
    for (int level : {0, 1, 128, 255}) {
        SCOPED_TRACE(level);
        const float q = quality(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(level)));
        EXPECT_NEAR(q, 4.88e-14f, 4.88e-14f * 0.01f);
    }
}

TEST(FaceImageQuality, OnlyCoefficientsWithXPlusYAtMost61Count) {
    // A chip whose cosine transform is a DC term plus one coefficient: that
    // coefficient raises the quality exactly when it lies inside the
    // low-frequency triangle. Built in float so no 8-bit rounding spreads
    // energy over other coefficients.
    const float dc = 40.f, probe = 40.f;
    struct Case {
        int x, y;
        bool inside;
    };
    const Case cases[] = {{0, 1, true}, {61, 0, true}, {0, 61, true}, {30, 31, true}, {20, 41, true},
                          {62, 0, false},   {0, 62, false}, {31, 31, false}, {40, 30, false}, {111, 111, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "coefficient x=" << c.x << " y=" << c.y);
        cv::Mat plane = cv::Mat::zeros(112, 112, CV_32F);
        plane.at<float>(0, 0) = dc;
        plane.at<float>(c.y, c.x) = probe;
        cv::Mat intensity;
        cv::idct(plane, intensity);
        cv::Mat gray = intensity * 255.0;
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{gray, gray, gray}, rgb);
        // Float round-off leaves faint energy in every coefficient, and the
        // square roots amplify it: compare on a log scale, where inside
        // (r = 2) and outside (r = 1) lie 5.9 apart.
        const float want = qualityOfRatio(c.inside ? 1.f + std::sqrt(probe / dc) : 1.f);
        EXPECT_NEAR(std::log(quality(rgb)), std::log(want), 0.5);
    }
}

TEST(FaceImageQuality, SharperChipsScoreHigher) {
    const cv::Mat sharp = texturedImage(112, 112);
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 3.0);
    const float qs = quality(sharp), qb = quality(blurred);
    EXPECT_GT(qs, 0.f);
    EXPECT_LT(qs, 1.f);
    EXPECT_GT(qs, qb);
}

TEST(FaceImageQuality, ImageLibraryRejectsWhatTheTransformCannotTake) {
    float q = 0.5f;
    EXPECT_THROW(recognizer().estimateFaceImageQuality(cv::Mat(112, 112, CV_8UC1, cv::Scalar(9)), q),
                 cv::Exception);
    EXPECT_THROW(recognizer().estimateFaceImageQuality(cv::Mat(111, 112, CV_8UC3, cv::Scalar::all(9)), q),
                 cv::Exception);
    EXPECT_EQ(q, 0.5f);
}

// ------------------------------------------------------------------ orientation

// The five landmarks a camera (focal length = width, centred principal
// point) sees of the face model at the given rotation; the mouth corners
// straddle the model's mouth point.
FaceBoxAndLandmarks projectedFace(cv::Vec3d rotation, int width, int height) {
    const std::vector<cv::Point3f> model = {{0, 0, 0}, {66, 0, 0}, {33, 35, 35}, {18, 65, 0}, {48, 65, 0}};
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << width, 0, width * 0.5, 0, width, height * 0.5, 0, 0, 1);
    std::vector<cv::Point2f> image;
    cv::projectPoints(model, rotation, cv::Vec3d(-33, -32, 400), camera, cv::noArray(), image);
    std::vector<Point<float>> landmarks;
    for (const auto& p : image) landmarks.push_back({p.x, p.y});
    return faceWith(landmarks);
}

TEST(HeadOrientation, RotationVectorComponentsAreReportedAsAngles) {
    struct Case {
        const char* name;
        cv::Vec3d rotation;  // pitch (x), yaw (y), roll (z)
    };
    const Case cases[] = {
        {"frontal", {0, 0, 0}},
        {"yaw", {0, 0.3, 0}},
        {"pitch", {-0.2, 0, 0}},
        {"roll", {0, 0, 0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float yaw = 9.f, pitch = 9.f, roll = 9.f;
        ASSERT_EQ(FaceRecognizer::estimateHeadOrientation(projectedFace(c.rotation, 640, 480), 640, 480, yaw, pitch,
                                                          roll),
                  ErrorCode::NO_ERROR);
        EXPECT_NEAR(pitch, c.rotation[0], 2e-3);
        EXPECT_NEAR(yaw, c.rotation[1], 2e-3);
        EXPECT_NEAR(roll, c.rotation[2], 2e-3);
    }
}

TEST(HeadOrientation, LandmarksTurnedTenDegreesInTheImageGiveThatRoll) {
    // Turning the image points about the principal point is a camera roll.
    const FaceBoxAndLandmarks frontal = projectedFace({0, 0, 0}, 640, 480);
    const double angle = 10.0 * CV_PI / 180.0;
    FaceBoxAndLandmarks turned = frontal;
    for (auto& p : turned.landmarks) {
        const double x = p.x - 320.0, y = p.y - 240.0;
        p.x = static_cast<float>(320.0 + x * std::cos(angle) - y * std::sin(angle));
        p.y = static_cast<float>(240.0 + x * std::sin(angle) + y * std::cos(angle));
    }
    float yaw = 9.f, pitch = 9.f, roll = 9.f;
    ASSERT_EQ(FaceRecognizer::estimateHeadOrientation(turned, 640, 480, yaw, pitch, roll), ErrorCode::NO_ERROR);
    EXPECT_NEAR(roll, 0.1745f, 1e-3);
    EXPECT_NEAR(yaw, 0.f, 1e-3);
    EXPECT_NEAR(pitch, 0.f, 1e-3);
}

TEST(HeadOrientation, FailuresWriteNoOutput) {
    const FaceBoxAndLandmarks frontal = projectedFace({0, 0, 0}, 640, 480);
    std::vector<Point<float>> four(frontal.landmarks.begin(), frontal.landmarks.begin() + 4);
    struct Case {
        const char* name;
        FaceBoxAndLandmarks face;
        int width, height;
    };
    const Case cases[] = {
        {"default face, no landmarks", FaceBoxAndLandmarks{}, 640, 480},
        {"four landmarks", faceWith(four), 640, 480},
        {"zero width", frontal, 0, 480},
        {"negative height", frontal, 640, -1},
        {"NaN landmarks", faceWith(std::vector<Point<float>>(5, Point<float>{kNaN, kNaN})), 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float yaw = 9.f, pitch = 8.f, roll = 7.f;
        EXPECT_EQ(FaceRecognizer::estimateHeadOrientation(c.face, c.width, c.height, yaw, pitch, roll),
                  ErrorCode::FAILED);
        EXPECT_EQ(yaw, 9.f);
        EXPECT_EQ(pitch, 8.f);
        EXPECT_EQ(roll, 7.f);
    }
}

}  // namespace
}  // namespace Zomerlin
