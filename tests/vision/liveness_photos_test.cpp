// Liveness with the blink network the build packs
// (blink_detector_v1.zomerlin.enc in the build's model directory), on the
// open-eyed faces of the shared test photos, with landmarks from the
// landmark network the build packs: every eye is reported open, by the
// network's score as well as by the eye aspect ratio.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_detector.h"
#include "face_landmark.h"
#include "liveness.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

// The blink check's score boundary: a score of at least this is open.
constexpr float kOpenScore = 0.3f;

ConfigurationOptions packedModels() {
    ConfigurationOptions options;
    options.models_path = zmtest::modelsDir().string();
    return options;
}

struct Models {
    FaceDetector detector{ConfigurationOptions{}, nullptr, 4};
    FaceLandmark landmarks{packedModels(), 4};
    Liveness liveness{packedModels(), nullptr, 4};
};

const Models& models() {
    static const Models instance;
    return instance;
}

TEST(LivenessPhotosTest, OpenEyesScoreAsOpen) {
    int faces = 0;
    for (const char* name : {"biden.jpg", "biden2.jpg", "obama.jpg", "obama1.jpg", "obama2.jpg", "two_people.jpg"}) {
        SCOPED_TRACE(name);
        const cv::Mat rgb = zmtest::readFacePhotoRgb(name);
        std::vector<FaceBoxAndLandmarks> found;
        ASSERT_EQ(models().detector.detectFaces(rgb, found), ErrorCode::NO_ERROR);
        ASSERT_FALSE(found.empty());
        for (const FaceBoxAndLandmarks& face : found) {
            SCOPED_TRACE("face at x " + std::to_string(face.top_left.x));
            FaceLandmarks106 points;
            ASSERT_EQ(models().landmarks.getFaceLandmarks(rgb, face, points), ErrorCode::NO_ERROR);
            BlinkState state{};
            ASSERT_EQ(models().liveness.detectBlink(rgb, points, state), ErrorCode::NO_ERROR);
            EXPECT_FALSE(state.is_left_eye_closed);
            EXPECT_FALSE(state.is_right_eye_closed);
            EXPECT_GE(state.left_eye_score, kOpenScore);
            EXPECT_GE(state.right_eye_score, kOpenScore);
            EXPECT_LE(state.left_eye_score, 1.0f);
            EXPECT_LE(state.right_eye_score, 1.0f);
            ++faces;
        }
    }
    EXPECT_EQ(faces, 7);
}

// The counterpart: eyes placed by hand on the forehead (each eye's points
// moved up by 1.8 corner distances, lids pressed onto the corner line, as on
// a closed eye) show skin and no open eye, and are reported closed, by the
// network's score as well as by the ratio.
TEST(LivenessPhotosTest, SkinWithoutAnOpenEyeScoresAsClosed) {
    for (const char* name : {"biden.jpg", "biden2.jpg", "obama.jpg", "obama1.jpg", "obama2.jpg", "two_people.jpg"}) {
        SCOPED_TRACE(name);
        const cv::Mat rgb = zmtest::readFacePhotoRgb(name);
        std::vector<FaceBoxAndLandmarks> found;
        ASSERT_EQ(models().detector.detectFaces(rgb, found), ErrorCode::NO_ERROR);
        for (const FaceBoxAndLandmarks& face : found) {
            SCOPED_TRACE("face at x " + std::to_string(face.top_left.x));
            FaceLandmarks106 points;
            ASSERT_EQ(models().landmarks.getFaceLandmarks(rgb, face, points), ErrorCode::NO_ERROR);
            for (const EyePoints& eye : {kLeftEyePoints, kRightEyePoints}) {
                const Point<float> a = points[eye.cornerA], b = points[eye.cornerB];
                const float lift = 1.8f * std::hypot(b.x - a.x, b.y - a.y);
                const Point<float> mid{(a.x + b.x) / 2, (a.y + b.y) / 2 - lift};
                points[eye.cornerA].y -= lift;
                points[eye.cornerB].y -= lift;
                // 4% of the corner distance above and below the midpoint.
                const float lid = 0.04f * std::hypot(b.x - a.x, b.y - a.y);
                points[eye.upperLid] = {mid.x, mid.y - lid};
                points[eye.lowerLid] = {mid.x, mid.y + lid};
            }
            BlinkState state{};
            ASSERT_EQ(models().liveness.detectBlink(rgb, points, state), ErrorCode::NO_ERROR);
            EXPECT_LT(state.left_eye_score, kOpenScore);
            EXPECT_LT(state.right_eye_score, kOpenScore);
            EXPECT_TRUE(state.is_left_eye_closed);
            EXPECT_TRUE(state.is_right_eye_closed);
        }
    }
}


}  // namespace
}  // namespace Zomerlin
