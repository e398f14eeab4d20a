// SDK face detection: the detector's slot, the largest-face rule, and the
// compiled-in network on the test photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk_impl.h"
#include "test_paths.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

// LITE needs no model file, so the default models path is never searched.
ConfigurationOptions liteOptions() {
    ConfigurationOptions o;
    o.fr_model = FacialRecognitionModel::LITE;
    return o;
}

// A box 40 pixels high spanning x0 to x1; its width x1 - x0 is what selectLargestFace compares,
// and the score marks which box was chosen.
FaceBoxAndLandmarks box(float x0, float x1, float score) {
    FaceBoxAndLandmarks f{};
    f.top_left = {x0, 10};
    f.bottom_right = {x1, 50};
    f.score = score;
    return f;
}

TEST(SelectLargestFace, WidestWinsAndTheEarliestAmongEquals) {
    struct Case {
        const char* name;
        std::vector<FaceBoxAndLandmarks> faces;
        float expectedScore;
    };
    // Widths 10, 30, 20 pick the 0.8 box; 10, 20, 20 pick the first 20-wide box (0.8); 50, 20 pick
    // 0.9.
    const Case cases[] = {
        {"one face", {box(0, 10, 0.9f)}, 0.9f},
        {"widest later", {box(0, 10, 0.9f), box(100, 130, 0.8f), box(200, 220, 0.7f)}, 0.8f},
        {"equal widths keep the first", {box(0, 10, 0.9f), box(100, 120, 0.8f), box(200, 220, 0.7f)}, 0.8f},
        {"widest first", {box(0, 50, 0.9f), box(100, 120, 0.8f)}, 0.9f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceBoxAndLandmarks face{};
        bool found = false;
        selectLargestFace(c.faces, face, found);
        EXPECT_TRUE(found);
        EXPECT_EQ(face.score, c.expectedScore);
    }
    // An empty list reports not found and leaves the face exactly as it was.
    FaceBoxAndLandmarks untouched = box(1, 2, 0.5f);
    bool found = true;
    selectLargestFace({}, untouched, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(untouched.score, 0.5f);
    EXPECT_EQ(untouched.bottom_right.x, 2.f);
}

TEST(SdkDetector, IsCreatedEagerlyOnRequestElseOnFirstUseAndThenKept) {
    ConfigurationOptions eager = liteOptions();
    eager.initialize_module.face_detector = true;
    // initialize_module.face_detector makes construction create the detector, and getFaceDetector
    // returns that same one.
    SDK::Impl a(eager);
    ASSERT_NE(a.faceDetector, nullptr);
    EXPECT_EQ(a.getFaceDetector(), a.faceDetector);

    SDK::Impl b(liteOptions());
    EXPECT_EQ(b.faceDetector, nullptr);
    // Without the flag, the first getFaceDetector call creates the detector and stores it in
    // faceDetector; later calls return that same pointer.
    const std::shared_ptr<FaceDetector> first = b.getFaceDetector();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b.getFaceDetector(), first);
    EXPECT_EQ(b.faceDetector, first);
}

// With no image set, detectFaces returns nothing, and detectLargestFace reports not found and
// leaves the face untouched.
TEST(SdkDetection, WithoutAnImageNothingIsFound) {
    SDK sdk(liteOptions());
    EXPECT_TRUE(sdk.detectFaces().empty());
    FaceBoxAndLandmarks face{};
    face.score = 0.25f;
    bool found = true;
    sdk.detectLargestFace(face, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(face.score, 0.25f);
}

TEST(SdkDetection, AnImageTooSmallForTheDetectorGivesNoFace) {
    SDK sdk(liteOptions());
    // A uniform grey 400 x 15 image: setting it succeeds, but it is too short for the detector, so
    // no face is found.
    std::vector<unsigned char> pixels(15 * 400 * 3, 128);
    ASSERT_EQ(sdk.setImage(pixels.data(), 400, 15, ColorCode::rgb), ErrorCode::NO_ERROR);
    EXPECT_TRUE(sdk.detectFaces().empty());
    FaceBoxAndLandmarks face{};
    bool found = true;
    sdk.detectLargestFace(face, found);
    EXPECT_FALSE(found);
}

TEST(SdkDetection, FindsTheFacesOfTheTestPhotos) {
    SDK sdk(liteOptions());
    // Each test photo with the number of faces the detector must find in it.
    const std::pair<const char*, size_t> photos[] = {{"biden.jpg", 1},  {"biden2.jpg", 1}, {"obama.jpg", 1},
                                                     {"obama1.jpg", 1}, {"obama2.jpg", 1}, {"two_people.jpg", 2}};
    for (const auto& [name, count] : photos) {
        SCOPED_TRACE(name);
        ASSERT_EQ(sdk.setImage((zmtest::facesDir() / name).string()), ErrorCode::NO_ERROR);
        const std::vector<FaceBoxAndLandmarks> faces = sdk.detectFaces();
        ASSERT_EQ(faces.size(), count);

        FaceBoxAndLandmarks largest{};
        bool found = false;
        sdk.detectLargestFace(largest, found);
        ASSERT_TRUE(found);
        float widest = 0;
        // The largest face is the widest box of detectFaces, the same rule selectLargestFace
        // applies, and it carries 5 landmarks.
        for (const FaceBoxAndLandmarks& f : faces) widest = std::max(widest, f.bottom_right.x - f.top_left.x);
        EXPECT_EQ(largest.bottom_right.x - largest.top_left.x, widest);
        EXPECT_EQ(largest.landmarks.size(), 5u);
    }
}

}  // namespace
}  // namespace Zomerlin
