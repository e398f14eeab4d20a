// ObjectDetector on synthetic networks whose detection rows are chosen here:
// the input size table, the rows turned into boxes in pixels of the image
// given, class names and the load errors.
#include "object_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "model_loader.h"
#include "model_pack.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::BoundingBox;
using Zomerlin::ObjectDetectionModel;
using Zomerlin::ObjectDetector;
using Zomerlin::ObjectLabel;
using zmtest::errorOf;

// Each image size is checked against the expected network input twice: once through the size-only
// function and once through ResizeShortWithin on a real Mat. For example, 640x480 with short side
// 352 gives a long side near 469, which lands on 480. For 1920x1080, a 352 short side would push
// the long side past 512, so the long side is capped at 512 and the short side becomes
// 1080*512/1920 = 288.
TEST(ResizeShortWithin, GivesTheNetworkSizesOfTheTable) {
    // The accurate column uses sizes 352 and 512, and the fast column uses 224 and 288; both align
    // to 32.
    struct Case {
        int cols, rows;
        cv::Size accurate, fast;
    };
    const Case cases[] = {
        {640, 480, {480, 352}, {288, 224}},   {1920, 1080, {512, 288}, {288, 160}},
        {1280, 720, {512, 288}, {288, 160}},  {480, 640, {352, 480}, {224, 288}},
        {100, 100, {352, 352}, {224, 224}},
        // So elongated that the short side rounds to 0: it is kept at 1 pixel.
        {3300, 100, {512, 1}, {288, 1}},      {100, 3300, {1, 512}, {1, 288}},
        {10000, 10, {512, 1}, {288, 1}},      {65535, 1, {512, 1}, {288, 1}},
        {1, 65535, {1, 512}, {1, 288}},
    };
    // The extreme entries include 65535 paired with 1. They check that the long side still stops
    // at its cap when the short side is already as small as it can be.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        EXPECT_EQ(Zomerlin::resizeShortWithinSize(c.cols, c.rows, 352, 512, 32), c.accurate);
        EXPECT_EQ(Zomerlin::resizeShortWithinSize(c.cols, c.rows, 224, 288, 32), c.fast);
        const cv::Mat image(c.rows, c.cols, CV_8UC3, cv::Scalar(1, 2, 3));
        EXPECT_EQ(Zomerlin::ResizeShortWithin(image, 352, 512, 32).size(), c.accurate);
        EXPECT_EQ(Zomerlin::ResizeShortWithin(image, 224, 288, 32).size(), c.fast);
    }
}

// Each call trips one precondition: an empty Mat, a zero width, or a zero alignment. The exact
// messages confirm the argument checks run before any division by the width or by the alignment.
TEST(ResizeShortWithin, EmptyImagesThrowBeforeDividing) {
    EXPECT_EQ(errorOf([] { Zomerlin::ResizeShortWithin(cv::Mat(), 352, 512, 32); }),
              "ResizeShortWithin: the image is empty");
    EXPECT_EQ(errorOf([] { Zomerlin::resizeShortWithinSize(0, 480, 352, 512, 32); }),
              "ResizeShortWithin: the image is empty");
    EXPECT_EQ(errorOf([] { Zomerlin::resizeShortWithinSize(640, 480, 352, 512, 0); }),
              "ResizeShortWithin: alignment must be positive");
}

// Each row is label, probability, x0, y0, x1, y1, with coordinates as fractions of the image. In
// the first row, x = 0.25*640 = 160, y = 0.5*480 = 240, width = (0.75-0.25)*640 = 320 and height =
// (1.0-0.5)*480 = 240.
TEST(DecodeDetections, TurnsRowsIntoBoxesInImagePixels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float rows[] = {
        15.0f, 0.9f,  0.25f, 0.5f,  0.75f, 1.0f,   // the 640x480 example
        15.9f, 0.5f,  0.0f,  0.0f,  0.5f,  0.5f,   // truncated toward zero
        -0.7f, 0.1f,  -0.25f, -0.5f, 1.25f, 1.5f,  // outside 0..1: kept
        21.0f, 0.3f,  0.0f,  0.0f,  1.0f,  1.0f,   // no such class (named later)
        nan,   0.3f,  0.0f,  0.0f,  1.0f,  1.0f,   // no class at all
        3e9f,  0.3f,  0.0f,  0.0f,  1.0f,  1.0f,   // beyond int
    };
    std::vector<BoundingBox> boxes;
    // The two 6s are the row width and the row count; 640 and 480 are the image size that the
    // fractions scale to.
    Zomerlin::decodeDetections(rows, 6, 6, 640, 480, boxes);
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[0].label, ObjectLabel::person);
    EXPECT_EQ(boxes[0].probability, 0.9f);
    EXPECT_EQ(boxes[0].top_left.x, 160.0f);
    EXPECT_EQ(boxes[0].top_left.y, 240.0f);
    EXPECT_EQ(boxes[0].width, 320.0f);
    EXPECT_EQ(boxes[0].height, 240.0f);
    EXPECT_EQ(boxes[1].label, ObjectLabel::person);
    // The label -0.7 truncates to 0, which is background. The box keeps its negative origin:
    // -0.25*640 = -160, and its width is (1.25+0.25)*640 = 960.
    EXPECT_EQ(boxes[2].label, ObjectLabel::background);
    EXPECT_EQ(boxes[2].top_left.x, -160.0f);
    EXPECT_EQ(boxes[2].top_left.y, -240.0f);
    EXPECT_EQ(boxes[2].width, 960.0f);
    EXPECT_EQ(boxes[2].height, 960.0f);
    // An out-of-range label that still fits an int stays in the box as 21. NaN and 3e9, which
    // cannot become an int, both come out as -1.
    EXPECT_EQ(static_cast<int>(boxes[3].label), 21);
    EXPECT_EQ(static_cast<int>(boxes[4].label), -1);
    EXPECT_EQ(static_cast<int>(boxes[5].label), -1);
}

// Only a row width of exactly 6 decodes. Widths 0, 5, 7 and 12 yield nothing, and so do a row
// count of zero or a null data pointer.
TEST(DecodeDetections, OnlyRowsOfSixAreDetections) {
    const float values[12] = {15, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f, 15, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f};
    std::vector<BoundingBox> boxes;
    for (int width : {0, 5, 7, 12}) {
        SCOPED_TRACE(width);
        // The same vector is reused each time, so it staying empty also shows that no earlier call
        // left boxes behind.
        Zomerlin::decodeDetections(values, width, 1, 640, 480, boxes);
        EXPECT_TRUE(boxes.empty());
    }
    Zomerlin::decodeDetections(values, 6, 0, 640, 480, boxes);
    Zomerlin::decodeDetections(nullptr, 6, 2, 640, 480, boxes);
    EXPECT_TRUE(boxes.empty());
}

TEST(ObjectDetectorLabels, NamesEveryClassAndRefusesOthers) {
    const char* names[] = {"background", "aeroplane", "bicycle", "bird",  "boat",        "bottle", "bus",
                           "car",        "cat",       "chair",   "cow",   "diningtable", "dog",    "horse",
                           "motorbike",  "person",    "pottedplant", "sheep", "sofa",    "train",  "tvmonitor"};
    // The labels 0 to 20 map in order to the 21 names. Anything outside that range throws instead
    // of returning a name.
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(ObjectDetector::getLabelAsString(static_cast<ObjectLabel>(i)), names[i]);
    for (int bad : {-1, 21, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { ObjectDetector::getLabelAsString(static_cast<ObjectLabel>(bad)); }),
                  "Unexpected object class encountered!");
    }
}

// Detection rows computed from the input: the global mean of each channel
// (a constant image gives its normalised colour n = (r, g, b)), then one
// fully connected layer to the six values of one row.
zmtest::TinyNet meanRowNet(const std::vector<float>& weights) {
    // The pooling step's parameters ask for global average pooling, which reduces each channel to
    // one value; the fully connected layer then maps those three values to six outputs.
    zmtest::TinyNet net;
    net.input("data")
        .layer("Pooling", "mean", {"data"}, {"mean"}, "0=1 4=1")
        .innerProduct("row", "mean", "detection_out", 6, weights);
    return net;
}

// Each test packs its own synthetic network into a fresh temporary directory, under the file name
// the detector loads. Because of that, the detector built there only ever sees that network.
class ObjectDetectorTest : public ::testing::Test {
protected:
    // The network has to be packed before the ObjectDetector is constructed, because the model
    // file is loaded in the constructor.
    std::unique_ptr<ObjectDetector> load(const zmtest::TinyNet& net,
                                         ObjectDetectionModel model = ObjectDetectionModel::ACCURATE) {
        zmtest::packTinyNet(net, dir_ / Zomerlin::OBJECT_DETECTOR_V1_MODEL_NAME);
        Zomerlin::ConfigurationOptions o = options();
        o.obj_model = model;
        return std::make_unique<ObjectDetector>(o, 4);
    }
    // The options point only at the temporary directory; every other field keeps its default.
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }

    // Each test object gets its own directory, so a file packed by one test is never seen by
    // another.
    zmtest::TempDir dir_;
};

TEST_F(ObjectDetectorTest, NetworkSeesTheNormalisedImageInItsOwnChannelOrder) {
    // RGB (255, 0, 51) normalises to (1, -1, -0.6): the row is
    // (15 r, -0.9 g, 0.25 r, 0.5 r, 0.75 r, r) = the 640x480 example, and
    // any other channel order or normalisation gives another row.
    const std::vector<float> weights = {15, 0, 0, 0, -0.9f, 0, 0.25f, 0, 0, 0.5f, 0, 0, 0.75f, 0, 0, 1, 0, 0};
    // The check is repeated for FAST as well as ACCURATE. The network's output depends only on the
    // mean colour, so both input sizes must produce the same row.
    for (ObjectDetectionModel model : {ObjectDetectionModel::ACCURATE, ObjectDetectionModel::FAST}) {
        SCOPED_TRACE(static_cast<int>(model));
        const auto detector = load(meanRowNet(weights), model);
        std::vector<BoundingBox> boxes(3);  // replaced
        detector->detectMobilenetv2(cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 0, 51)), boxes);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].label, ObjectLabel::person);
        EXPECT_NEAR(boxes[0].probability, 0.9f, 1e-5);
        EXPECT_NEAR(boxes[0].top_left.x, 160.0f, 1e-3);
        EXPECT_NEAR(boxes[0].top_left.y, 240.0f, 1e-3);
        EXPECT_NEAR(boxes[0].width, 320.0f, 1e-3);
        EXPECT_NEAR(boxes[0].height, 240.0f, 1e-3);
    }
}

// The image is one solid colour, so shrinking it to a 1-pixel short side leaves the mean
// unchanged. The row therefore still scales to each image's own size: for 3300x100, x = 0.25*3300
// = 825 and height = 0.5*100 = 50.
TEST_F(ObjectDetectorTest, ElongatedImagesGiveTheirBoxes) {
    // The row is the 640x480 example's, in pixels of each image given.
    const std::vector<float> weights = {15, 0, 0, 0, -0.9f, 0, 0.25f, 0, 0, 0.5f, 0, 0, 0.75f, 0, 0, 1, 0, 0};
    for (ObjectDetectionModel model : {ObjectDetectionModel::ACCURATE, ObjectDetectionModel::FAST}) {
        const auto detector = load(meanRowNet(weights), model);
        for (const cv::Size size : {cv::Size(3300, 100), cv::Size(100, 3300), cv::Size(10000, 10)}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(model) << ": " << size);
            std::vector<BoundingBox> boxes;
            ASSERT_NO_THROW(detector->detectMobilenetv2(cv::Mat(size, CV_8UC3, cv::Scalar(255, 0, 51)), boxes));
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].label, ObjectLabel::person);
            EXPECT_NEAR(boxes[0].top_left.x, 0.25f * size.width, 1e-2);
            EXPECT_NEAR(boxes[0].height, 0.5f * size.height, 1e-2);
        }
    }
}

// The memory-data blob sends the same two rows whatever the input, so only decoding and ordering
// are under test here. The second row gives x = 0.5*640 = 320 and height = (1-0.5)*480 = 240.
TEST_F(ObjectDetectorTest, RowsOfTheNetworkBecomeBoxesInOrder) {
    zmtest::TinyNet net;
    net.input("data").memoryData("detection_out", 6, 2, 0,
                                 {15.9f, 0.8f, 0.0f, 0.0f, 0.5f, 0.5f, 21.0f, 0.6f, 0.5f, 0.5f, 1.0f, 1.0f});
    const auto detector = load(net);
    std::vector<BoundingBox> boxes;
    detector->detectMobilenetv2(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), boxes);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].label, ObjectLabel::person);
    EXPECT_EQ(boxes[0].probability, 0.8f);
    EXPECT_EQ(static_cast<int>(boxes[1].label), 21);
    EXPECT_EQ(boxes[1].top_left.x, 320.0f);
    EXPECT_EQ(boxes[1].height, 240.0f);
    // A label kept as 21 in a box is still refused when it is named, so callers that look up names
    // have to handle the exception.
    EXPECT_EQ(errorOf([&] { ObjectDetector::getLabelAsString(boxes[1].label); }),
              "Unexpected object class encountered!");
}

// Output that cannot be read as detection rows gives an empty list: rows five wide, or no blob
// named detection_out. The list is pre-filled with two boxes, so each run also shows it being
// cleared.
TEST_F(ObjectDetectorTest, OutputsThatAreNoRowsGiveNoBoxes) {
    const std::vector<std::pair<const char*, zmtest::TinyNet>> nets = [] {
        zmtest::TinyNet five, noOutput;
        five.input("data").memoryData("detection_out", 5, 2, 0, std::vector<float>(10, 1.0f));
        noOutput.input("data").memoryData("something_else", 6, 1, 0, std::vector<float>(6, 1.0f));
        return std::vector<std::pair<const char*, zmtest::TinyNet>>{{"rows of five", five},
                                                                     {"no detection_out", noOutput}};
    }();
    for (const auto& [label, net] : nets) {
        SCOPED_TRACE(label);
        const auto detector = load(net);
        std::vector<BoundingBox> boxes(2);
        detector->detectMobilenetv2(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(0)), boxes);
        EXPECT_TRUE(boxes.empty());
    }
}

// Both bad images throw, and both leave the output list empty. The list is refilled between the
// two calls so the second clearing can be seen.
TEST_F(ObjectDetectorTest, RefusesImagesItCannotRead) {
    zmtest::TinyNet net;
    net.input("data").memoryData("detection_out", 6, 1, 0, {15, 0.9f, 0, 0, 1, 1});
    const auto detector = load(net);
    std::vector<BoundingBox> boxes(2);
    EXPECT_EQ(errorOf([&] { detector->detectMobilenetv2(cv::Mat(), boxes); }), "ResizeShortWithin: the image is empty");
    EXPECT_TRUE(boxes.empty());
    boxes.resize(1);
    EXPECT_EQ(errorOf([&] { detector->detectMobilenetv2(cv::Mat(10, 10, CV_8UC1), boxes); }),
              "The object detector needs an 8-bit, 3-channel image");
    EXPECT_TRUE(boxes.empty());
}

// The fresh directory contains no packed file, so the first error names the expected file name and
// appends the advice text for this models path. A packed network with an unknown layer type fails
// later, at the load step, with a generic message.
TEST_F(ObjectDetectorTest, LoadErrorsNameTheFile) {
    EXPECT_EQ(errorOf([&] { ObjectDetector(options(), 4); }),
              "Unable to open model file (object_detector_v1.zomerlin.enc). Be sure to run "
              "download_object_detector_v1.sh and set the modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::OBJECT_DETECTOR_V1_MODEL_NAME));
    zmtest::TinyNet unknownLayer;
    unknownLayer.input("data").layer("NoSuchLayer", "x", {"data"}, {"detection_out"});
    EXPECT_EQ(errorOf([&] { load(unknownLayer); }), "There was an error loading the model file into memory");
}

}  // namespace
