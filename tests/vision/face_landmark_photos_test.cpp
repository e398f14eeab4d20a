// FaceLandmark with the landmark network the build packs
// (face_landmark_detector_v2.zomerlin.enc in the build's model directory) on
// the faces the detector finds in the shared test photos: the points the
// blink and active-spoof checks read land on their parts of the face.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "face_landmark.h"
#include "model_loader.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace Zomerlin {
namespace {

// The blink check's open-eye boundary: a lid-over-corner ratio of at least
// this counts as open.
constexpr float kOpenEyeRatio = 0.22f;

const FaceDetector& detector() {
    static const FaceDetector instance(ConfigurationOptions{}, nullptr, 4);
    return instance;
}

const FaceLandmark& landmarkModel() {
    static const FaceLandmark instance = [] {
        ConfigurationOptions options;
        options.models_path = zmtest::modelsDir().string();
        return FaceLandmark(options, 4);
    }();
    return instance;
}

float distance(Point<float> a, Point<float> b) { return std::hypot(a.x - b.x, a.y - b.y); }

Point<float> centroid(const FaceLandmarks106& points, int first, int last) {
    Point<float> c{0.f, 0.f};
    for (int i = first; i <= last; ++i) {
        c.x += points[i].x;
        c.y += points[i].y;
    }
    const float n = static_cast<float>(last - first + 1);
    return {c.x / n, c.y / n};
}

// The blink check's eye aspect ratios (lid distance over corner distance).
float leftEyeRatio(const FaceLandmarks106& p) { return distance(p[33], p[40]) / distance(p[35], p[39]); }
float rightEyeRatio(const FaceLandmarks106& p) { return distance(p[94], p[87]) / distance(p[89], p[93]); }
// The active-spoof check's ratio: nose width over face width.
float spoofRatio(const FaceLandmarks106& p) { return distance(p[77], p[83]) / distance(p[10], p[26]); }

struct Found {
    FaceBoxAndLandmarks face;
    FaceLandmarks106 points;
};

std::vector<Found> landmarksOf(const cv::Mat& rgb) {
    std::vector<FaceBoxAndLandmarks> faces;
    EXPECT_EQ(detector().detectFaces(rgb, faces), ErrorCode::NO_ERROR);
    std::sort(faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.top_left.x < b.top_left.x; });
    std::vector<Found> out;
    for (const FaceBoxAndLandmarks& face : faces) {
        Found f{face, {}};
        EXPECT_EQ(landmarkModel().getFaceLandmarks(rgb, face, f.points), ErrorCode::NO_ERROR);
        out.push_back(f);
    }
    return out;
}

struct Photo {
    const char* file;
    size_t faces;
    // Lowest eye aspect ratio of its open eyes: the blink check's boundary,
    // except for a broad smile, which narrows the lids (biden2.jpg: about
    // 0.21 on one eye, where the blink network's score decides).
    float openEyeRatio;
};

const Photo kPhotos[] = {{"biden.jpg", 1, kOpenEyeRatio},  {"biden2.jpg", 1, 0.2f},
                         {"obama.jpg", 1, kOpenEyeRatio},  {"obama1.jpg", 1, kOpenEyeRatio},
                         {"obama2.jpg", 1, kOpenEyeRatio}, {"two_people.jpg", 2, kOpenEyeRatio}};

TEST(FaceLandmarkPhotos, PointsLieOnTheirPartsOfTheFace) {
    for (const Photo& photo : kPhotos) {
        SCOPED_TRACE(photo.file);
        const std::vector<Found> found = landmarksOf(zmtest::readFacePhotoRgb(photo.file));
        ASSERT_EQ(found.size(), photo.faces);
        for (size_t k = 0; k < found.size(); ++k) {
            SCOPED_TRACE("face " + std::to_string(k));
            const FaceLandmarks106& p = found[k].points;
            const std::vector<Point<float>>& five = found[k].face.landmarks;
            ASSERT_EQ(five.size(), 5u);
            const float eyes = distance(five[0], five[1]);
            // Eyes: the centre of each eye's ten points is the detector's eye.
            EXPECT_LT(distance(centroid(p, 33, 42), five[0]), eyes / 5);
            EXPECT_LT(distance(centroid(p, 87, 96), five[1]), eyes / 5);
            // Nose wings on either side of the nose tip, 77 on the first
            // eye's side.
            EXPECT_LT(p[77].x, five[2].x);
            EXPECT_GT(p[83].x, five[2].x);
            // The chin (0) is the lowest point of the contour (0..32) along
            // the face's own downward axis (square to the eye line, as heads
            // tilt), up to 5% of the eye distance: the chin's bottom is flat.
            const cv::Point2f down(five[0].y - five[1].y, five[1].x - five[0].x);  // length: eyes
            const auto depth = [&](int i) { return (down.x * p[i].x + down.y * p[i].y) / eyes; };
            for (int i = 1; i <= 32; ++i)
                EXPECT_GT(depth(0), depth(i) - 0.05f * eyes) << "contour point " << i;
            // Contour points 10 and 26 mirror each other across the face.
            EXPECT_LT(p[10].x, five[0].x);
            EXPECT_GT(p[26].x, five[1].x);
            // These eyes are open.
            EXPECT_GE(leftEyeRatio(p), photo.openEyeRatio);
            EXPECT_GE(rightEyeRatio(p), photo.openEyeRatio);
        }
    }
}

TEST(FaceLandmarkPhotos, ProportionsOfAFlatPictureDoNotChangeWithItsSize) {
    // The active-spoof check relies on this: the same picture at half size
    // gives the same nose-to-face ratio (within 5%).
    for (const Photo& photo : kPhotos) {
        SCOPED_TRACE(photo.file);
        const cv::Mat full = zmtest::readFacePhotoRgb(photo.file);
        cv::Mat half;
        cv::resize(full, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        const std::vector<Found> a = landmarksOf(full);
        const std::vector<Found> b = landmarksOf(half);
        ASSERT_EQ(a.size(), photo.faces);
        ASSERT_EQ(b.size(), a.size());
        for (size_t k = 0; k < a.size(); ++k) {
            const float ratioFull = spoofRatio(a[k].points), ratioHalf = spoofRatio(b[k].points);
            EXPECT_GT(ratioFull, 0.2f) << "face " << k;
            EXPECT_LT(ratioFull, 0.4f) << "face " << k;
            EXPECT_NEAR(ratioHalf / ratioFull, 1.0f, 0.05f) << "face " << k;
        }
    }
}

TEST(FaceLandmarkPhotos, PackedNetworkIsTheOriginalBehindTheDescribedFraming) {
    // The packed network on a view equals the original network on that
    // view's 115x115 square at (38, 54), resized to 112x112, BGR, /255, with
    // its output u mapped to (115/96) u + 38/96 - 1 (x) and + 54/96 - 1 (y).
    const cv::Mat rgb = zmtest::readFacePhotoRgb("obama.jpg");
    std::vector<FaceBoxAndLandmarks> faces;
    ASSERT_EQ(detector().detectFaces(rgb, faces), ErrorCode::NO_ERROR);
    ASSERT_EQ(faces.size(), 1u);
    cv::Matx23f m;
    ASSERT_TRUE(landmarkViewTransform(faces[0], 192, m));
    cv::Mat view;
    cv::warpAffine(rgb, view, m, cv::Size(192, 192), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));

    ModelBuffers packed = decryptModelFile((zmtest::modelsDir() / FACE_LANDMARKS_V2_MODEL_NAME).string());
    ncnn::Net packedNet;
    loadNetwork(packedNet, packed.paramBuffer, packed.modelBuffer);
    const std::vector<float> v = zmtest::matValues(zmtest::runNet(
        packedNet, "data", ncnn::Mat::from_pixels(view.data, ncnn::Mat::PIXEL_RGB, 192, 192), "fc1"));

    const std::string param = zmtest::readFile(zmtest::networksDir() / "landmark106_pfld" / "pfld-opt.param");
    const std::string bin = zmtest::readFile(zmtest::networksDir() / "landmark106_pfld" / "pfld-opt.bin");
    ncnn::Net original;
    loadNetwork(original, param.c_str(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size());
    cv::Mat square, bgr;
    view(cv::Rect(38, 54, 115, 115)).convertTo(square, CV_32FC3, 1.0 / 255);
    cv::resize(square, square, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);  // half-pixel centres, as the network's
    cv::cvtColor(square, bgr, cv::COLOR_RGB2BGR);
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    std::vector<float> values;
    for (const cv::Mat& p : planes) values.insert(values.end(), p.begin<float>(), p.end<float>());
    const std::vector<float> u =
        zmtest::matValues(zmtest::runNet(original, "input", zmtest::makeMat(112, 112, 3, values), "output"));

    ASSERT_EQ(u.size(), 212u);
    ASSERT_EQ(v.size(), 212u);
    for (size_t i = 0; i < 212; ++i) {
        const float offset = i % 2 == 0 ? 38.0f / 96 - 1 : 54.0f / 96 - 1;
        EXPECT_NEAR(v[i], 115.0f / 96 * u[i] + offset, 1e-4f) << "value " << i;
    }
}

}  // namespace
}  // namespace Zomerlin
