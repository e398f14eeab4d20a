// Warping a small output from the region of the source it maps from: the
// same pixels as OpenCV's whole-image warp, and images beyond its 16-bit
// addressing.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "region_warp.h"

namespace Zomerlin {
namespace {

// Fills every channel with uniform values from a fixed seed, so each call with the same size and
// type gives the same pixels and any mismatch reproduces from run to run.
cv::Mat texturedImage(int rows, int cols, int type = CV_8UC3) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(777);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Image points to output points: rotate by `degrees` and scale about
// `centre`, which lands on the output's centre.
cv::Mat similarity(cv::Point2f centre, double degrees, double scale, cv::Size output) {
    // getRotationMatrix2D keeps `centre` fixed; the two additions move it to the output's centre.
    // For centre (200, 150) and a 112 x 112 output, x shifts by 56 - 200 = -144 and y by 56 - 150
    // = -94, so the centre lands on (56, 56).
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, scale);
    m.at<double>(0, 2) += output.width / 2.0 - centre.x;
    m.at<double>(1, 2) += output.height / 2.0 - centre.y;
    return m;
}

TEST(RegionWarp, MatchesTheWholeImageWarp) {
    const cv::Mat image = texturedImage(300, 400);
    const struct {
        const char* label;
        cv::Point2f centre;
        double degrees, scale;
        cv::Size output;
    } cases[] = {
        {"inside, upright", {200, 150}, 0, 1, {112, 112}},
        {"inside, rotated and shrunk", {180, 140}, 23, 0.6, {112, 112}},
        {"enlarged", {100, 100}, -40, 2.5, {152, 132}},
        {"across the left edge", {5, 150}, 10, 1, {112, 112}},
        {"across a corner", {395, 295}, 65, 0.8, {192, 192}},
        {"entirely outside", {-500, -500}, 0, 1, {56, 56}},
        {"whole image in view", {200, 150}, 0, 0.1, {60, 60}},
        {"mirrored", {200, 150}, 180, 1, {112, 112}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const cv::Mat m = similarity(c.centre, c.degrees, c.scale, c.output);
        cv::Mat expected;
        cv::warpAffine(image, expected, m, c.output, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        // Prefilled with 77 so that any pixel left unwritten, including those mapping outside the
        // image where the expected warp has zeros, differs from the expected image by far more
        // than one level.
        cv::Mat out(c.output, image.type(), cv::Scalar::all(77));
        ASSERT_TRUE(warpAffineFromRegion(image, m, out));
        // Shifting the translation may move a sample across one step of the
        // warp's 1/32-pixel grid: at most one level.
        EXPECT_LE(cv::norm(out, expected, cv::NORM_INF), 1.0);
    }
}

TEST(RegionWarp, SingleChannelAndFloatTransforms) {
    const cv::Mat image = texturedImage(120, 130, CV_8UC1);
    cv::Mat m;
    // Converted to single precision to check that a float transform gives the same pixels as the
    // double one.
    similarity({60, 60}, 12, 0.9, {64, 64}).convertTo(m, CV_32F);
    cv::Mat expected;
    cv::warpAffine(image, expected, m, {64, 64}, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat out(64, 64, CV_8UC1);
    ASSERT_TRUE(warpAffineFromRegion(image, m, out));
    EXPECT_LE(cv::norm(out, expected, cv::NORM_INF), 1.0);
}

// The same patch, placed where OpenCV's own warp cannot read it.
TEST(RegionWarp, ImagesBeyondTheWarpsAddressing) {
    const cv::Mat patch = texturedImage(200, 200);
    cv::Mat small = cv::Mat::zeros(240, 240, CV_8UC3);
    patch.copyTo(small(cv::Rect(20, 20, 200, 200)));
    const cv::Mat m = similarity({120, 120}, 17, 0.7, {112, 112});
    cv::Mat expected(112, 112, CV_8UC3);
    // The reference comes from the region warp on the 240 x 240 image, which the first test
    // compares with OpenCV's; the patch keeps a 20-pixel zero border on every side.
    ASSERT_TRUE(warpAffineFromRegion(small, m, expected));

    // The third image is 32767 x 511 (32767 / 64 rows), with `small` flush against its right edge
    // at x = 32527.
    const struct {
        const char* label;
        cv::Size size;
        cv::Point at;  // where `small`'s top-left corner goes
    } cases[] = {
        {"40000 wide", {40000, 300}, {39000, 30}},
        {"40000 tall", {300, 40000}, {10, 33000}},
        {"32767 square corner", {32767, 32767 / 64}, {32767 - 240, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat large = cv::Mat::zeros(c.size, CV_8UC3);
        small.copyTo(large(cv::Rect(c.at, small.size())));
        cv::Mat shifted = m.clone();
        // Subtracting the linear part applied to `at` makes the point p + at of `large` map where
        // p mapped in `small`: M(p + at) + t - M at = Mp + t.
        shifted.at<double>(0, 2) -= m.at<double>(0, 0) * c.at.x + m.at<double>(0, 1) * c.at.y;
        shifted.at<double>(1, 2) -= m.at<double>(1, 0) * c.at.x + m.at<double>(1, 1) * c.at.y;
        cv::Mat out(112, 112, CV_8UC3);
        ASSERT_TRUE(warpAffineFromRegion(large, shifted, out));
        EXPECT_LE(cv::norm(out, expected, cv::NORM_INF), 1.0);
    }
}

// Singular, zero, non-finite, wrongly shaped, or needing too wide a region: each transform must
// return false without writing.
TEST(RegionWarp, RefusesLeavingTheOutputUntouched) {
    const cv::Mat image = texturedImage(100, 100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* label;
        cv::Mat transform;
        cv::Size output;
    } cases[] = {
        {"singular", (cv::Mat_<double>(2, 3) << 1, 2, 0, 2, 4, 0), {20, 20}},
        {"zero", cv::Mat::zeros(2, 3, CV_64F), {20, 20}},
        {"not finite", (cv::Mat_<double>(2, 3) << 1, 0, nan, 0, 1, 0), {20, 20}},
        {"not 2 x 3", cv::Mat::eye(3, 3, CV_64F), {20, 20}},
        {"region of 32767 pixels", (cv::Mat_<double>(2, 3) << 1.0 / 2000, 0, 0, 0, 1.0 / 2000, 0), {20, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A region that wide needs an image that wide; one row is enough.
        const bool wide = std::string(c.label) == "region of 32767 pixels";
        // At scale 1/2000 the 20-pixel output maps back to 20 x 2000 = 40000 source pixels across.
        const cv::Mat source = wide ? cv::Mat(1, 40000, CV_8UC3, cv::Scalar::all(1)) : image;
        cv::Mat out(c.output, source.type(), cv::Scalar::all(42));
        EXPECT_FALSE(warpAffineFromRegion(source, c.transform, out));
        // reshape(1) splits the channels, so the count is zero only when every channel of every
        // pixel still holds 42.
        EXPECT_EQ(cv::countNonZero(out.reshape(1) != 42), 0);
    }
    cv::Mat empty;
    // An empty output is refused even with the identity transform.
    EXPECT_FALSE(warpAffineFromRegion(image, cv::Mat::eye(2, 3, CV_64F), empty));
}

}  // namespace
}  // namespace Zomerlin
