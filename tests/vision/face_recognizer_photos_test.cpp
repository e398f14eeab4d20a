// End to end on the shared test photos: the detector's five landmarks, the
// aligned chips, and LITE faceprints that tell the two persons apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "face_recognizer.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

const cv::Point2f kReference[5] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};

struct Face {
    std::string label;   // photo, and which face of it
    std::string person;  // who it is
    FaceBoxAndLandmarks box;
    cv::Mat image;       // the RGB photo it was found in
};

const FaceDetector& detector() {
    static const FaceDetector instance(ConfigurationOptions{}, nullptr, 4);
    return instance;
}

// Every face of the test photos, labelled; two_people.jpg shows Obama on the
// left and Biden on the right.
const std::vector<Face>& faces() {
    static const std::vector<Face> all = [] {
        std::vector<Face> out;
        const std::pair<const char*, const char*> single[] = {{"biden.jpg", "biden"}, {"biden2.jpg", "biden"},
                                                              {"obama.jpg", "obama"}, {"obama1.jpg", "obama"},
                                                              {"obama2.jpg", "obama"}};
        for (const auto& [file, person] : single) {
            const cv::Mat rgb = zmtest::readFacePhotoRgb(file);
            std::vector<FaceBoxAndLandmarks> found;
            EXPECT_EQ(detector().detectFaces(rgb, found), ErrorCode::NO_ERROR);
            EXPECT_EQ(found.size(), 1u) << file;
            if (!found.empty()) out.push_back({file, person, found[0], rgb});
        }
        const cv::Mat both = zmtest::readFacePhotoRgb("two_people.jpg");
        std::vector<FaceBoxAndLandmarks> found;
        EXPECT_EQ(detector().detectFaces(both, found), ErrorCode::NO_ERROR);
        EXPECT_EQ(found.size(), 2u) << "two_people.jpg";
        if (found.size() == 2) {
            std::sort(found.begin(), found.end(),
                      [](const auto& a, const auto& b) { return a.top_left.x < b.top_left.x; });
            out.push_back({"two_people.jpg left", "obama", found[0], both});
            out.push_back({"two_people.jpg right", "biden", found[1], both});
        }
        return out;
    }();
    return all;
}

TEST(FacePhotos, AlignedChipsPutTheLandmarksOnTheReferencePoints) {
    // Two views of the same fact. The transform's residual: aligning an
    // image whose pixels hold their own coordinates gives, at each reference
    // point of the chip, the image point the warp takes there; its distance
    // from the detected landmark (in chip pixels) is how far that landmark
    // lands from its reference point. And a second detection on a chip with
    // a wide margin (so the detector sees the whole face) must find the
    // landmarks there again, up to the detector's own precision.
    // A similarity transform cannot fit five real landmarks exactly (heads
    // turn, faces differ): on these photos the eyes land within 4 chip
    // pixels of their reference points and the nose and mouth within 6, and
    // anything like a swapped point, axis or margin misses by tens of pixels.
    constexpr int kMargin = 56;
    constexpr float kScale = 2.f;
    ASSERT_EQ(faces().size(), 7u);
    for (const Face& face : faces()) {
        SCOPED_TRACE(face.label);
        cv::Mat coordinates(face.image.size(), CV_32FC3);
        for (int y = 0; y < coordinates.rows; ++y)
            for (int x = 0; x < coordinates.cols; ++x)
                coordinates.at<cv::Vec3f>(y, x) = cv::Vec3f(static_cast<float>(x), static_cast<float>(y), 0.f);
        cv::Mat where;
        ASSERT_EQ(FaceRecognizer::alignFace(coordinates, face.box, where, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        auto sourceOf = [&](const cv::Point2f& chipPoint) {
            cv::Mat value;
            cv::getRectSubPix(where, cv::Size(1, 1), chipPoint, value, CV_32F);
            return cv::Point2f(value.at<cv::Vec3f>(0, 0)[0], value.at<cv::Vec3f>(0, 0)[1]);
        };
        const double chipPerImagePixel =
            cv::norm(kReference[0] - kReference[1]) / cv::norm(sourceOf(kReference[0]) - sourceOf(kReference[1]));

        cv::Mat chip;
        ASSERT_EQ(FaceRecognizer::alignFace(face.image, face.box, chip, kMargin, kMargin, kMargin, kMargin, kScale),
                  ErrorCode::NO_ERROR);
        ASSERT_EQ(chip.size(), cv::Size(448, 448));
        std::vector<FaceBoxAndLandmarks> again;
        ASSERT_EQ(detector().detectFaces(chip, again), ErrorCode::NO_ERROR);
        ASSERT_GE(again.size(), 1u);

        std::printf("%-22s residual", face.label.c_str());
        std::vector<double> redetected;
        for (int i = 0; i < 5; ++i) {
            const cv::Point2f landmark(face.box.landmarks[i].x, face.box.landmarks[i].y);
            const double residual = cv::norm(sourceOf(kReference[i]) - landmark) * chipPerImagePixel;
            std::printf(" %.2f", residual);
            EXPECT_LT(residual, i < 2 ? 4.0 : 7.0) << "residual of landmark " << i;
            const cv::Point2f found(again[0].landmarks[i].x / kScale - kMargin,
                                    again[0].landmarks[i].y / kScale - kMargin);
            redetected.push_back(cv::norm(found - kReference[i]));
            EXPECT_LT(redetected.back(), 7.0) << "landmark " << i << " found again at " << found;
        }
        std::printf("   found again at");
        for (double d : redetected) std::printf(" %.2f", d);
        std::printf("   (chip pixels)\n");
    }
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i) dot += double{a[i]} * b[i];
    return dot;
}

// Similarity of two packed faceprints: the dot product of their 16-bit values.
double packedCosine(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<std::int16_t> qa(a.size() * 2), qb(b.size() * 2);
    std::memcpy(qa.data(), a.data(), a.size() * 4);
    std::memcpy(qb.data(), b.data(), b.size() * 4);
    double dot = 0;
    for (size_t i = 0; i < qa.size(); ++i) dot += static_cast<double>(qa[i]) * qb[i];
    return dot / (32768.0 * 32768.0);
}

TEST(FacePhotos, LiteFaceprintsRankEverySamePersonPairAboveEveryOtherPair) {
    ConfigurationOptions plainOptions, packedOptions;
    plainOptions.fr_model = packedOptions.fr_model = FacialRecognitionModel::LITE;
    packedOptions.fr_vector_compression = true;
    const FaceRecognizer plain(plainOptions, nullptr, 4), packed(packedOptions, nullptr, 4);

    const std::vector<Face>& all = faces();
    ASSERT_EQ(all.size(), 7u);
    std::vector<Faceprint> prints(all.size()), packedPrints(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        cv::Mat chip;
        ASSERT_EQ(FaceRecognizer::alignFace(all[i].image, all[i].box, chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        ASSERT_EQ(plain.getFaceFeatureVector(chip, prints[i]), ErrorCode::NO_ERROR);
        ASSERT_EQ(packed.getFaceFeatureVector(chip, packedPrints[i]), ErrorCode::NO_ERROR);
    }

    double lowestSame = 2.0, highestOther = -2.0;
    std::printf("%-22s", "cosine similarity");
    for (const Face& f : all) std::printf(" %9.9s", f.label.c_str());
    std::printf("\n");
    for (size_t i = 0; i < all.size(); ++i) {
        std::printf("%-22s", all[i].label.c_str());
        for (size_t j = 0; j < all.size(); ++j) {
            const double s = cosine(prints[i].feature_vector, prints[j].feature_vector);
            std::printf(" %9.3f", s);
            if (j <= i) continue;
            // Packing loses at most half a step per value.
            EXPECT_NEAR(packedCosine(packedPrints[i].feature_vector, packedPrints[j].feature_vector), s, 2e-3);
            if (all[i].person == all[j].person)
                lowestSame = std::min(lowestSame, s);
            else
                highestOther = std::max(highestOther, s);
        }
        std::printf("\n");
    }
    std::printf("lowest same-person similarity %.3f, highest different-person similarity %.3f\n", lowestSame,
                highestOther);
    EXPECT_GT(lowestSame, highestOther);
}

}  // namespace
}  // namespace Zomerlin
