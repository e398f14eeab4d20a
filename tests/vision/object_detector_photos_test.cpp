// ObjectDetector and PoseEstimator with the networks the build packs
// (object_detector_v1 and body_pose_estimator_v1 in the build's model
// directory) on the shared test photos: a "person" box around every face
// the face detector finds, and the joints of the person in it on their
// places relative to the face.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "model_loader.h"
#include "object_detector.h"
#include "pose_estimator.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace Zomerlin {
namespace {

ConfigurationOptions packedModels(ObjectDetectionModel model = ObjectDetectionModel::ACCURATE) {
    ConfigurationOptions options;
    options.models_path = zmtest::modelsDir().string();
    options.obj_model = model;
    return options;
}

const FaceDetector& faceDetector() {
    static const FaceDetector instance(ConfigurationOptions{}, nullptr, 4);
    return instance;
}

const ObjectDetector& objectDetector(ObjectDetectionModel model = ObjectDetectionModel::ACCURATE) {
    static const ObjectDetector accurate(packedModels(ObjectDetectionModel::ACCURATE), 4);
    static const ObjectDetector fast(packedModels(ObjectDetectionModel::FAST), 4);
    return model == ObjectDetectionModel::FAST ? fast : accurate;
}

const PoseEstimator& poseEstimator() {
    static const PoseEstimator instance(packedModels(), 4);
    return instance;
}

bool inside(Point<float> p, float x0, float y0, float x1, float y1) {
    return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1;
}

bool inside(Point<float> p, const FaceBoxAndLandmarks& face) {
    return inside(p, face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y);
}

// The face box lies in the person box (up to a tenth of the face's size).
bool faceInPerson(const FaceBoxAndLandmarks& face, const BoundingBox& person) {
    const float slack = 0.1f * (face.bottom_right.x - face.top_left.x);
    const float x0 = person.top_left.x - slack, y0 = person.top_left.y - slack;
    const float x1 = person.top_left.x + person.width + slack, y1 = person.top_left.y + person.height + slack;
    return inside(face.top_left, x0, y0, x1, y1) && inside(face.bottom_right, x0, y0, x1, y1);
}

// The joints of the person in `box`, in pixels of `image`, found the way
// the facade does it: on a crop around the box widened by 0.3 of its width
// on every side, white beyond the image.
std::vector<Landmark> poseOf(const cv::Mat& image, const BoundingBox& box) {
    const float wc = std::min(static_cast<float>(image.cols) - box.top_left.x, box.width);
    const float hc = std::min(static_cast<float>(image.rows) - box.top_left.y, box.height);
    const float margin = static_cast<float>(wc * 0.3);
    const float left = box.top_left.x - margin, top = box.top_left.y - margin;
    const cv::Rect rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(wc + 2 * margin),
                        static_cast<int>(2 * margin + hc));
    const cv::Rect part = rect & cv::Rect(0, 0, image.cols, image.rows);
    cv::Mat crop;
    cv::copyMakeBorder(image(part), crop, part.y - rect.y, rect.br().y - part.br().y, part.x - rect.x,
                       rect.br().x - part.br().x, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255, 0));
    std::vector<Landmark> joints;
    poseEstimator().estimate(crop, joints);
    for (Landmark& j : joints) {
        j.point.x += left;
        j.point.y += top;
    }
    return joints;
}

struct Scene {
    cv::Mat image;
    std::vector<FaceBoxAndLandmarks> faces;
    std::vector<BoundingBox> persons;
};

Scene sceneOf(const std::string& file, ObjectDetectionModel model = ObjectDetectionModel::ACCURATE) {
    Scene s{zmtest::readFacePhotoRgb(file), {}, {}};
    EXPECT_EQ(faceDetector().detectFaces(s.image, s.faces), ErrorCode::NO_ERROR);
    std::vector<BoundingBox> boxes;
    objectDetector(model).detectMobilenetv2(s.image, boxes);
    for (const BoundingBox& b : boxes)
        if (ObjectDetector::getLabelAsString(b.label) == "person") s.persons.push_back(b);
    return s;
}

const char* const kPhotos[] = {"biden.jpg", "biden2.jpg", "obama.jpg", "obama1.jpg", "obama2.jpg", "two_people.jpg"};

TEST(ObjectDetectorPhotos, APersonBoxAroundEveryFace) {
    // Both input sizes: the network resizes either to its own 320x320.
    struct Case {
        const char* file;
        ObjectDetectionModel model;
    };
    std::vector<Case> cases;
    for (const char* file : kPhotos)
        for (const auto model : {ObjectDetectionModel::ACCURATE, ObjectDetectionModel::FAST})
            cases.push_back({file, model});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.model == ObjectDetectionModel::FAST ? " FAST" : " ACCURATE"));
        const Scene s = sceneOf(c.file, c.model);
        ASSERT_EQ(s.faces.size(), std::string(c.file) == "two_people.jpg" ? 2u : 1u);
        EXPECT_EQ(s.persons.size(), s.faces.size());
        // Each face in its own person box.
        std::vector<bool> used(s.persons.size(), false);
        for (const FaceBoxAndLandmarks& face : s.faces) {
            bool found = false;
            for (size_t k = 0; k < s.persons.size() && !found; ++k) {
                if (!used[k] && faceInPerson(face, s.persons[k])) used[k] = found = true;
            }
            EXPECT_TRUE(found) << "face at (" << face.top_left.x << ", " << face.top_left.y << ")";
        }
        for (const BoundingBox& p : s.persons) {
            EXPECT_GE(p.probability, 0.55f);  // the network's own threshold
            EXPECT_LE(p.probability, 1.0f);
        }
    }
}

TEST(PoseEstimatorPhotos, HeadJointsInTheFaceAndShouldersBelowIt) {
    for (const char* file : kPhotos) {
        SCOPED_TRACE(file);
        const Scene s = sceneOf(file);
        for (const FaceBoxAndLandmarks& face : s.faces) {
            const auto person = std::find_if(s.persons.begin(), s.persons.end(),
                                             [&](const BoundingBox& p) { return faceInPerson(face, p); });
            ASSERT_NE(person, s.persons.end());
            const std::vector<Landmark> joints = poseOf(s.image, *person);
            ASSERT_EQ(joints.size(), 17u);
            // Nose and eyes in the face box; the ears flank it: the box
            // stops at the cheeks, so they may lie outside it sideways by up
            // to a fifth of its width.
            const float w = face.bottom_right.x - face.top_left.x;
            for (int j : {0, 1, 2}) EXPECT_TRUE(inside(joints[j].point, face)) << joints[j].label;
            for (int j : {3, 4})
                EXPECT_TRUE(inside(joints[j].point, face.top_left.x - 0.2f * w, face.top_left.y,
                                   face.bottom_right.x + 0.2f * w, face.bottom_right.y))
                    << joints[j].label;
            for (int j : {5, 6}) EXPECT_GT(joints[j].point.y, face.bottom_right.y) << joints[j].label;
            // The person's left is the image's right.
            EXPECT_GT(joints[3].point.x, joints[1].point.x);
            EXPECT_GT(joints[1].point.x, joints[0].point.x);
            EXPECT_GT(joints[0].point.x, joints[2].point.x);
            EXPECT_GT(joints[2].point.x, joints[4].point.x);
            EXPECT_GT(joints[5].point.x, joints[6].point.x);
            for (int j = 0; j <= 6; ++j) EXPECT_GE(joints[j].score, kPoseDrawThreshold) << joints[j].label;
        }
    }
}

// Loads a packed model file of the build, or an original network.
void loadPacked(ncnn::Net& net, ModelBuffers& buffers, const char* fileName) {
    buffers = decryptModelFile((zmtest::modelsDir() / fileName).string());
    loadNetwork(net, buffers.paramBuffer, buffers.modelBuffer);
}

void loadOriginal(ncnn::Net& net, const std::string& param, const std::string& bin) {
    const std::string text = zmtest::readFile(zmtest::networksDir() / param);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / bin);
    loadNetwork(net, text.c_str(), reinterpret_cast<const unsigned char*>(weights.data()), weights.size());
}

// `image` (float, 3 channels) as an ncnn Mat, channel by channel.
ncnn::Mat planar(const cv::Mat& image) {
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    std::vector<float> values;
    for (const cv::Mat& p : planes) values.insert(values.end(), p.begin<float>(), p.end<float>());
    return zmtest::makeMat(image.cols, image.rows, 3, values);
}

TEST(PackedNetworks, PoseIsTheOriginalOnImageNetNormalisedInput) {
    // Packed: x = (v - p) / 255 under "data", heatmaps under "conv7_fwd".
    // Original: (v / 255 - m) / s under "data", heatmaps under
    // "hybridsequential0_conv7_fwd".
    cv::Mat rgb;
    cv::resize(zmtest::readFacePhotoRgb("obama.jpg"), rgb, cv::Size(192, 256), 0, 0, cv::INTER_AREA);
    cv::Mat pixels;
    rgb.convertTo(pixels, CV_32FC3);
    ModelBuffers buffers;
    ncnn::Net packed, original;
    loadPacked(packed, buffers, BODY_POSE_MODEL);
    loadOriginal(original, "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.param",
                 "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.bin");
    const std::vector<float> a = zmtest::matValues(zmtest::runNet(
        packed, "data", planar((pixels - cv::Scalar(122.4, 116.535, 103.53)) / 255.0), "conv7_fwd"));
    cv::Mat imagenet = pixels / 255.0 - cv::Scalar(0.485, 0.456, 0.406);
    cv::divide(imagenet, cv::Scalar(0.229, 0.224, 0.225), imagenet);
    const std::vector<float> b =
        zmtest::matValues(zmtest::runNet(original, "data", planar(imagenet), "hybridsequential0_conv7_fwd"));
    ASSERT_EQ(a.size(), 17u * 48 * 64);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4f) << "value " << i;
}

TEST(PackedNetworks, DetectorIsTheOriginalAtItsTrainingSize) {
    // Packed: x = (v - 127.5) / 127.5 at 480x352 under "data", rows under
    // "detection_out". Original: v / 255 resized (bilinear, half-pixel
    // centres) to 320x320 under "data", rows under "output".
    cv::Mat rgb;
    cv::resize(zmtest::readFacePhotoRgb("two_people.jpg"), rgb, cv::Size(480, 352), 0, 0, cv::INTER_AREA);
    cv::Mat pixels, small;
    rgb.convertTo(pixels, CV_32FC3);
    cv::resize(pixels / 255.0, small, cv::Size(320, 320), 0, 0, cv::INTER_LINEAR);
    ModelBuffers buffers;
    ncnn::Net packed, original;
    loadPacked(packed, buffers, OBJECT_DETECTOR_V1_MODEL_NAME);
    loadOriginal(original, "yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin");
    const std::vector<float> a = zmtest::matValues(
        zmtest::runNet(packed, "data", planar((pixels - cv::Scalar::all(127.5)) / 127.5), "detection_out"));
    const std::vector<float> b = zmtest::matValues(zmtest::runNet(original, "data", planar(small), "output"));
    ASSERT_EQ(a.size(), 2u * 6);  // two persons
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << "value " << i;
    EXPECT_EQ(a[0], 15.0f);
    EXPECT_EQ(a[6], 15.0f);
}

}  // namespace
}  // namespace Zomerlin
