// SDK attribute, object and pose operations: the blink yaw limit, the person
// crop's geometry and pixels, the replacing JPEG write of the crop, and the
// modules' eager and lazy creation, with stand-in networks packed here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "error_text.h"
#include "log_capture.h"
#include "model_names.h"
#include "model_pack.h"
#include "sdk_impl.h"
#include "test_paths.h"
#include "tiny_net.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

// A quiet NaN and positive infinity feed the cases where blinkYawAllowed and personCrop must
// reject a value that is not finite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a box with a fixed probability of 0.9 and the person label unless another label is given.
// Only the label, top_left, width and height vary between the cases below.
BoundingBox personBox(float x, float y, float w, float h, ObjectLabel label = ObjectLabel::person) {
    BoundingBox box{};
    box.label = label;
    box.probability = 0.9f;
    box.top_left = {x, y};
    box.width = w;
    box.height = h;
    return box;
}

// Lists the names of the entries directly inside dir, sorted because directory_iterator gives no
// fixed order. The tests can then compare against an exact vector, and any leftover temporary file
// makes the comparison fail.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the test in `dir` and goes back afterwards: the person crop is written
// to the working directory.
class ScopedWorkingDirectory {
public:
    // Saves the current directory before switching, so the destructor can return to it even when
    // an assertion ends the test early.
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Restores the saved directory when the scope ends, so later tests run from where they
    // started.
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// ------------------------------------------------------------ blink yaw limit

TEST(BlinkYaw, DegreesAndTheInclusiveLimit) {
    // The degrees are the radians times 57.2958, compared exactly. 0.5 gives the float of 28.6479,
    // and -1 gives -57.2958.
    EXPECT_EQ(blinkYawDegrees(0.5f), static_cast<float>(0.5 * 57.2958));
    EXPECT_EQ(blinkYawDegrees(-1.0f), -57.2958f);
    // The limit is inclusive at plus and minus 45. The next float beyond either side is refused,
    // and so are NaN and infinity, so a non-finite yaw never passes.
    const struct {
        const char* label;
        float degrees;
        bool allowed;
    } cases[] = {
        {"0", 0.0f, true},
        {"45", 45.0f, true},
        {"-45", -45.0f, true},
        {"just above 45", std::nextafter(45.0f, 46.0f), false},
        {"just below -45", std::nextafter(-45.0f, -46.0f), false},
        {"50", 50.0f, false},
        {"-50", -50.0f, false},
        {"NaN", kNaN, false},
        {"infinite", kInf, false},
    };
    // SCOPED_TRACE tags a failure with its case's label, since every case shares one EXPECT line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(blinkYawAllowed(c.degrees), c.allowed);
    }
}

// ------------------------------------------------------------ person crop

TEST(PersonCrop, GeometryAndDegenerateBoxes) {
    // The crop width wc is the box's width cut at the image's right edge. Every border L is 0.3
    // times wc. shiftX and shiftY are the rect's corner before it is truncated to int. For
    // example, the inside case has L = 0.3 x 50 = 15, x = 200 - 15 = 185, y = 100 - 15 = 85, and
    // width 50 + 30 = 80.
    const struct {
        const char* label;
        BoundingBox box;
        bool valid;
        cv::Rect rect;
        float shiftX, shiftY;
    } cases[] = {
        // wc 100, hc 200, L 30: white 20 columns on the left and 10 rows on top.
        {"near the top-left corner", personBox(10, 20, 100, 200), true, {-20, -10, 160, 260}, -20, -10},
        // wc 40, hc 100, L 12: columns 588 to 639, then 12 white columns.
        {"clipped on the right", personBox(600, 100, 100, 100), true, {588, 88, 64, 124}, 588, 88},
        {"inside", personBox(200, 100, 50, 100), true, {185, 85, 80, 130}, 185, 85},
        // L = 0.3 x 33.3 = 9.99: truncation toward zero of each value.
        {"fractions", personBox(100.5f, 50.5f, 33.3f, 60.0f), true, {90, 40, 53, 79}, 100.5f - 9.99f, 50.5f - 9.99f},
        {"NaN x", personBox(kNaN, 20, 100, 100), false, {}, 0, 0},
        {"NaN y", personBox(10, kNaN, 100, 100), false, {}, 0, 0},
        {"NaN width", personBox(10, 20, kNaN, 100), false, {}, 0, 0},
        {"infinite height", personBox(10, 20, 100, kInf), false, {}, 0, 0},
        {"right of the image", personBox(700, 20, 100, 100), false, {}, 0, 0},
        {"at the right edge", personBox(640, 20, 100, 100), false, {}, 0, 0},
        {"below the image", personBox(10, 500, 100, 100), false, {}, 0, 0},
        {"left of the image", personBox(-300, 20, 100, 100), false, {}, 0, 0},
        {"above the image", personBox(10, -300, 100, 200), false, {}, 0, 0},
        {"zero width", personBox(10, 20, 0, 100), false, {}, 0, 0},
        {"negative height", personBox(10, 20, 100, -150), false, {}, 0, 0},
        {"wider than a JPEG holds", personBox(-1e6f, 20, 2e6f, 100), false, {}, 0, 0},
        {"beyond int", personBox(-1e12f, 20, 2e12f, 100), false, {}, 0, 0},
        // The white border on each side stays within the image's larger
        // side (640): this box touches the image but asks for a 65024 x
        // 64864 crop, 12.6 GB.
        {"border of 52192 around a 640 x 480 image", personBox(-40000, -40000, 40640, 40480), false, {}, 0, 0},
        // wc 980, L 294: white 634 columns on the left, 294 on the right,
        // 294 rows on top and 94 at the bottom; 1568 x 688 is within four
        // times the image.
        {"border of 634 on the left", personBox(-340, 0, 1000, 100), true, {-634, -294, 1568, 688}, -634, -294},
        {"border of 647 on the left", personBox(-350, 0, 1000, 100), false, {}, 0, 0},
        // wc 100, L 30, hc 700.
        {"border of 530 on top", personBox(100, -500, 100, 700), true, {70, -530, 160, 760}, 70, -530},
        {"border of 650 on top", personBox(100, -620, 100, 700), false, {}, 0, 0},
    };
    // Every case uses a 640 x 480 image.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const PersonCrop crop = personCrop(c.box, 640, 480);
        ASSERT_EQ(crop.valid, c.valid);
        // An invalid crop's rect and shift are never compared. For example, the "647 on the left"
        // case has wc 990 and L 297, which gives a left border of 350 + 297 = 647, past the
        // image's larger side of 640. The "650 on top" case gives 620 + 30.
        if (!c.valid) continue;
        EXPECT_EQ(crop.rect, c.rect);
        EXPECT_FLOAT_EQ(crop.shiftX, c.shiftX);
        EXPECT_FLOAT_EQ(crop.shiftY, c.shiftY);
    }
    // With a 0 x 0 image, even a box that is valid on 640 x 480 gives no crop.
    EXPECT_FALSE(personCrop(personBox(10, 20, 100, 200), 0, 0).valid) << "no image";
}

// The crop holds at most four times the image's pixels (or the pose
// network's 192 x 256 input, where that is more): a box, however it lies,
// cannot make an elongated image ask for gigabytes.
TEST(PersonCrop, AreaStaysWithinFourTimesTheImage) {
    // The area bound is four times cols times rows, raised to 192 x 256 = 49152 pixels where that
    // is larger.
    const struct {
        const char* label;
        int cols, rows;
        BoundingBox box;
        bool valid;
        cv::Size size;  // of a valid crop
    } cases[] = {
        // wc 40937.5, L 12281.25: 65500 x 54563 pixels, 10.7 GB, each side
        // and border within the per-side bounds.
        {"65535 x 1, box 40937.5 wide reaching 30000 rows up", 65535, 1, personBox(0, -30000, 40937.5f, 30001),
         false, {}},
        // wc 15000, hc 10501, L 4500: 24000 x 19501 pixels, 1.4 GB.
        {"15000 x 1, box 10501 rows high", 15000, 1, personBox(0, -10500, 15000, 10501), false, {}},
        // L 4500 rows above and below one row: 24000 x 9001 pixels.
        {"15000 x 1, box on the image's row", 15000, 1, personBox(0, 0, 15000, 1), false, {}},
        // L 990 rows above and below 100: 5280 x 2080 pixels, 33 times the image.
        {"3300 x 100, box across the image", 3300, 100, personBox(0, 0, 3300, 100), false, {}},
        // 1.6 x 1.6 times the box: 2.56 times the image.
        {"640 x 480, box on the whole image", 640, 480, personBox(0, 0, 640, 480), true, {1024, 864}},
        // wc 1920, L 576: 3072 x 2232 pixels, 3.3 times the image.
        {"1920 x 1080, box on the whole image", 1920, 1080, personBox(0, 0, 1920, 1080), true, {3072, 2232}},
        // Four times the image is 4915200 pixels; wc 1290, L 387: the crop
        // 2064 x 2381 = 4914384 fits, a row more does not.
        {"1280 x 960, box out of the top", 1280, 960, personBox(-10, -647, 1290, 1607), true, {2064, 2381}},
        {"1280 x 960, a row taller", 1280, 960, personBox(-10, -648, 1290, 1608), false, {}},
        // wc 25, hc 15, L 7.5: 40 x 30 pixels, six times a 20 x 10 image but
        // within the network's input.
        {"20 x 10, box around the image", 20, 10, personBox(-5, -5, 30, 20), true, {40, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // In the 20 x 10 case, the 40 x 30 = 1200 pixel crop passes. Four times the image is only
        // 800, but the network input of 49152 is the larger bound.
        const PersonCrop crop = personCrop(c.box, c.cols, c.rows);
        ASSERT_EQ(crop.valid, c.valid);
        // Only a valid crop's size is checked. For 1280 x 960 the bound is 4 x 1228800 = 4915200.
        // The box 1607 high gives 2064 x 2381 = 4914384, which fits. One row more gives 2064 x
        // 2382 = 4916448, which fails.
        if (c.valid) {
            EXPECT_EQ(crop.rect.size(), c.size);
        }
    }
}

// A 640 x 480 image whose every pixel is distinct enough to be traced.
cv::Mat tracedImage() {
    // The first channel is x mod 251, the second is y mod 241, and the third is a constant 7. A
    // crop pixel taken from a nearby wrong column or row therefore differs from image.at(y, x).
    cv::Mat image(480, 640, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<cv::Vec3b>(y, x) = {uchar(x % 251), uchar(y % 241), 7};
    return image;
}

TEST(PersonCrop, PixelsInsideAreTheImageAndWhiteOutside) {
    const cv::Mat image = tracedImage();
    const cv::Vec3b white(255, 255, 255);
    // The four boxes sit near the top-left corner, clipped on the right, wholly inside, and past
    // both the left and bottom edges.
    for (const BoundingBox& box : {personBox(10, 20, 100, 200), personBox(600, 100, 100, 100),
                                   personBox(200, 100, 50, 100), personBox(-40, 400, 100, 200)}) {
        const PersonCrop crop = personCrop(box, image.cols, image.rows);
        ASSERT_TRUE(crop.valid);
        // The result must have the rect's size even where the rect reaches outside the image. It
        // must also not share the image's buffer.
        const cv::Mat out = cutPersonCrop(image, crop);
        ASSERT_EQ(out.size(), crop.rect.size());
        ASSERT_EQ(out.type(), CV_8UC3);
        EXPECT_NE(out.data, image.data);
        int inside = 0, outside = 0;
        for (int r = 0; r < out.rows; ++r)
            for (int c = 0; c < out.cols; ++c) {
                // Each crop pixel maps back to the image through the rect's corner. A coordinate
                // outside 0 to 639 or 0 to 479 must come out white.
                const int x = crop.rect.x + c, y = crop.rect.y + r;
                const bool in = x >= 0 && y >= 0 && x < image.cols && y < image.rows;
                const cv::Vec3b expected = in ? image.at<cv::Vec3b>(y, x) : white;
                ASSERT_EQ(out.at<cv::Vec3b>(r, c), expected) << "crop pixel " << c << ", " << r;
                (in ? inside : outside)++;
            }
        EXPECT_GT(inside, 0);
        // Only the box at x 200 keeps its whole border inside the image (rect 185, 85, 80 x 130),
        // so it alone has no white pixel.
        if (box.top_left.x == 200) {
            EXPECT_EQ(outside, 0);
        }
    }
    // The second example's border: image columns 588 to 639, then 12 white.
    const cv::Mat clipped = cutPersonCrop(image, personCrop(personBox(600, 100, 100, 100), 640, 480));
    // reshape(1) turns the three channels into one. countNonZero then counts every channel value
    // in columns 52 to 63 that is not 255.
    EXPECT_EQ(cv::countNonZero(clipped.colRange(52, 64).reshape(1) != 255), 0);
    // Crop column 51 on row 0 maps to image x 588 + 51 = 639, y 88, which is the image's last
    // column.
    EXPECT_EQ(clipped.at<cv::Vec3b>(0, 51), image.at<cv::Vec3b>(88, 639));
}

// ------------------------------------------------------------ replacing JPEG write

class ReplacingWrite : public ::testing::Test {
protected:
    // The logger named "test" writes only into the capture sink, so each test can read what
    // writeJpegReplacing logged. sink_ is declared before logger_, so it already exists when the
    // constructor hands it over.
    ReplacingWrite() : logger_("test", sink_) {}
    std::shared_ptr<zmtest::CaptureSink> sink_ = std::make_shared<zmtest::CaptureSink>();
    spdlog::logger logger_;
    zmtest::TempDir dir_;
};

TEST_F(ReplacingWrite, WritesAndReplaces) {
    const cv::Mat rgb(30, 40, CV_8UC3, cv::Scalar(200, 20, 20));
    const std::string path = (dir_ / "tmp.jpg").string();
    // The path already holds other contents, so the write must replace an existing file.
    zmtest::writeFile(path, "old contents");
    ASSERT_TRUE(writeJpegReplacing(rgb, path, logger_));
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(bgr.size(), cv::Size(40, 30));
    // JPEG is lossy, hence the tolerance of 8. The Mat's first channel, 200, is taken as red, so
    // it lands in the file's last channel.
    const cv::Vec3b centre = bgr.at<cv::Vec3b>(15, 20);
    EXPECT_NEAR(centre[2], 200, 8);  // red is the last channel of the file's BGR
    EXPECT_NEAR(centre[0], 20, 8);
    // Only tmp.jpg remains, so no temporary file from the write is left in the directory.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"tmp.jpg"});
    // A successful write logs nothing.
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(ReplacingWrite, PlantedLinkIsReplacedNotFollowed) {
    const std::filesystem::path victim = dir_ / "victim";
    zmtest::writeFile(victim, "keep me");
    // tmp.jpg is made a symbolic link to another file before the write.
    std::filesystem::create_symlink(victim, dir_ / "tmp.jpg");
    ASSERT_TRUE(writeJpegReplacing(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(90)), (dir_ / "tmp.jpg").string(), logger_));
    // The link's target keeps its contents, and tmp.jpg ends up as a regular file, not a link.
    EXPECT_EQ(zmtest::readFile(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "tmp.jpg"));
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"tmp.jpg", "victim"}));
}

TEST_F(ReplacingWrite, FailuresAreLoggedAndLeaveNothing) {
    const cv::Mat rgb(8, 8, CV_8UC3, cv::Scalar::all(90));
    // A missing parent directory makes the call return false.
    EXPECT_FALSE(writeJpegReplacing(rgb, (dir_ / "missing" / "tmp.jpg").string(), logger_));
    // A directory in the way: the rename fails and the temporary file goes.
    std::filesystem::create_directory(dir_ / "occupied");
    zmtest::writeFile(dir_ / "occupied" / "inside", "x");
    // The target path is a non-empty directory, so the final rename cannot put a file there.
    EXPECT_FALSE(writeJpegReplacing(rgb, (dir_ / "occupied").string(), logger_));
    // The directory entries show no temporary file was left by either failure.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"occupied"});
    const auto lines = sink_->lines();
    // There are two warnings in all for the two failures, each starting with the same prefix.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        // rfind from position 0 only tests whether the message begins with the prefix.
        EXPECT_EQ(line.message.rfind("Failed to write ", 0), 0u) << line.message;
    }
}

// ------------------------------------------------------------ modules

class SdkAttributeModules : public ::testing::Test {
protected:
    // Every module test uses the LITE recognition model. Models are read only from models_, which
    // each test fills with packed networks or leaves empty.
    ConfigurationOptions options() const {
        ConfigurationOptions o;
        o.fr_model = FacialRecognitionModel::LITE;
        o.models_path = models_.path().string();
        return o;
    }
    // Stand-ins that give fixed values whatever their input.
    void packObjects(const std::vector<float>& rows) {
        zmtest::TinyNet net;
        net.input("data").memoryData("detection_out", 6, static_cast<int>(rows.size() / 6), 0, rows);
        zmtest::packTinyNet(net, models_ / OBJECT_DETECTOR_V1_MODEL_NAME);
    }
    // 17 heatmaps of 16 x 26 with their maximum 0.9 at column 1, row 1.
    void packPose() {
        // The index c x 26 x 16 + 16 + 1 is row 1, column 1 of map c, since each row holds 16
        // values.
        std::vector<float> maps(17 * 26 * 16, 0.0f);
        for (int c = 0; c < 17; ++c) maps[c * 26 * 16 + 16 + 1] = 0.9f;
        zmtest::TinyNet net;
        net.input("data").memoryData("conv7_fwd", 16, 26, 17, maps);
        zmtest::packTinyNet(net, models_ / BODY_POSE_MODEL);
    }
    void packLandmarks() {
        zmtest::TinyNet net;
        // This network has 212 outputs, all 0.25.
        net.input("data").memoryData("fc1", 212, 0, 0, std::vector<float>(212, 0.25f));
        zmtest::packTinyNet(net, models_ / FACE_LANDMARKS_V2_MODEL_NAME);
    }
    void packBlink() {
        zmtest::TinyNet net;
        // The input is named /input_31, and the two outputs are 0.9 and 0.1.
        net.input("/input_31").memoryData("activation1", 2, 0, 0, {0.9f, 0.1f});
        zmtest::packTinyNet(net, models_ / BLINK_DETECTOR_V1_MODEL_NAME);
    }
    // Each test gets a fresh directory, so a test that packs nothing sees no model files.
    zmtest::TempDir models_;
};

TEST_F(SdkAttributeModules, EagerCreationByFlag) {
    // All four networks are packed, so any difference between cases comes from the flag alone.
    packObjects({15, 0.9f, 0.1f, 0.1f, 0.5f, 0.5f});
    packPose();
    packLandmarks();
    packBlink();
    const struct {
        const char* label;
        // A pointer to member lets one loop set a different InitializeModule flag on a fresh copy
        // of the options in each case.
        bool InitializeModule::*flag;
        bool objects, pose, blink, landmarks, activeSpoof;
    } cases[] = {
        {"object_detector", &InitializeModule::object_detector, true, false, false, false, false},
        {"bodypose_estimator", &InitializeModule::bodypose_estimator, true, true, false, false, false},
        {"liveness", &InitializeModule::liveness, false, false, true, true, false},
        {"active_spoof", &InitializeModule::active_spoof, false, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationOptions o = options();
        o.initialize_module.*c.flag = true;
        // The constructor alone must create the modules. The pose flag also brings the object
        // detector, liveness brings the face landmarks, and active_spoof brings the landmarks too.
        const SDK::Impl impl(o);
        EXPECT_EQ(impl.objectDetector != nullptr, c.objects);
        EXPECT_EQ(impl.poseEstimator != nullptr, c.pose);
        EXPECT_EQ(impl.liveness != nullptr, c.blink);
        EXPECT_EQ(impl.faceLandmark != nullptr, c.landmarks);
        EXPECT_EQ(impl.activeSpoof != nullptr, c.activeSpoof);
        // None of the four flags creates the spoof, mask or glasses detectors.
        EXPECT_EQ(impl.spoof, nullptr);
        EXPECT_EQ(impl.maskDetector, nullptr);
        EXPECT_EQ(impl.glassesDetector, nullptr);
    }
}

// Nothing is packed here, so each flag makes construction fail. The error names the download
// script of the first model it misses.
TEST_F(SdkAttributeModules, EagerCreationFailsOnAMissingModelFile) {
    const struct {
        const char* label;
        bool InitializeModule::*flag;
        const char* script;
    } cases[] = {
        {"object_detector", &InitializeModule::object_detector, "download_object_detector_v1.sh"},
        // The pose estimator comes before the object detector.
        {"bodypose_estimator", &InitializeModule::bodypose_estimator, "download_body_pose_estimator.sh"},
        {"liveness", &InitializeModule::liveness, "download_blink_detector_v1.sh"},
        {"active_spoof", &InitializeModule::active_spoof, "download_face_landmarks_v2.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationOptions o = options();
        o.initialize_module.*c.flag = true;
        // errorOf gives the text of the error raised by the lambda. The script name may appear
        // anywhere in it.
        const std::string error = zmtest::errorOf([&] { SDK::Impl impl(o); });
        EXPECT_NE(error.find(c.script), std::string::npos) << error;
    }
}

TEST_F(SdkAttributeModules, LazyModulesAreCreatedOnceAndKept) {
    packObjects({15, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f});
    // Only the object network is packed, and no flag is set, so nothing is created at
    // construction.
    SDK::Impl impl(options());
    // With no image set, detectObjects returns no boxes but still creates the detector, as the
    // next check shows.
    EXPECT_TRUE(impl.detectObjects().empty()) << "no image";
    const auto detector = impl.objectDetector;
    ASSERT_NE(detector, nullptr);
    cv::Mat pixels(480, 640, CV_8UC3, cv::Scalar::all(90));
    ASSERT_EQ(impl.setImage(pixels.data, 640, 480, ColorCode::rgb, 0), ErrorCode::NO_ERROR);
    const std::vector<BoundingBox> boxes = impl.detectObjects();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].label, ObjectLabel::person);
    EXPECT_EQ(boxes[0].top_left.x, 160.0f);
    EXPECT_EQ(boxes[0].height, 240.0f);
    // A second call reuses the detector created by the first one.
    EXPECT_EQ(impl.objectDetector, detector);

    const std::shared_ptr<ActiveSpoof> active = impl.getActiveSpoof();
    // The properties give a 640 x 720 image. A face reaching (576, 540) is accepted at the NEAR
    // stage, and the object from getActiveSpoof is kept, not replaced.
    ImageProperties properties{640, 720, 3, false};
    FaceBoxAndLandmarks face{};
    face.bottom_right = {576.0f, 540.0f};
    EXPECT_EQ(impl.checkSpoofImageFaceSize(face, properties, ActiveSpoofStage::NEAR), ErrorCode::NO_ERROR);
    EXPECT_EQ(impl.activeSpoof, active);

    // The glasses network is compiled in: created on first use by a face that aligns.
    GlassesLabel glasses = GlassesLabel::GLASSES;
    float score = 1.0f;
    // A default face with no landmarks fails. The outputs are reset to NO_GLASSES and 0, and the
    // detector is not created.
    EXPECT_EQ(impl.detectGlasses(FaceBoxAndLandmarks{}, glasses, score), ErrorCode::FAILED);
    EXPECT_EQ(glasses, GlassesLabel::NO_GLASSES);
    EXPECT_EQ(score, 0.0f);
    EXPECT_EQ(impl.glassesDetector, nullptr);
    // With five points inside the image, the face aligns. The detector is created on this call and
    // the same one serves the next.
    face.landmarks = {{250, 200}, {350, 200}, {300, 250}, {260, 300}, {340, 300}};
    EXPECT_EQ(impl.detectGlasses(face, glasses, score), ErrorCode::NO_ERROR);
    const auto glassesDetector = impl.glassesDetector;
    ASSERT_NE(glassesDetector, nullptr);
    EXPECT_EQ(impl.detectGlasses(face, glasses, score), ErrorCode::NO_ERROR);
    EXPECT_EQ(impl.glassesDetector, glassesDetector);
}

TEST_F(SdkAttributeModules, PoseJointsComeBackToImagePixelsAndTheCropIsWritten) {
    packPose();
    zmtest::TempDir work;
    // work is declared before inWork, so inWork is destroyed first. The working directory is then
    // restored before the temporary directory is removed.
    const ScopedWorkingDirectory inWork(work.path());
    SDK::Impl impl(options());
    const cv::Mat image = tracedImage();
    ASSERT_EQ(impl.setImage(image.data, 640, 480, ColorCode::rgb, 0), ErrorCode::NO_ERROR);
    // The result has one entry per person box. The chair is skipped, so four boxes give three
    // entries, and the NaN box gives an empty one.
    const auto poses = impl.estimatePose({personBox(10, 20, 100, 200), personBox(5, 5, 5, 5, ObjectLabel::chair),
                                          personBox(kNaN, 0, 10, 10), personBox(600, 100, 100, 100)});
    ASSERT_EQ(poses.size(), 3u);
    ASSERT_EQ(poses[0].size(), 17u);
    EXPECT_TRUE(poses[1].empty()) << "degenerate";
    ASSERT_EQ(poses[2].size(), 17u);
    for (const Landmark& joint : poses[0]) {
        // The peak sits at heatmap column 1 and row 1. Each column spans 160 / 16 = 10 crop pixels
        // and each row 260 / 26 = 10. With the crop's corner at (-20, -10), every joint lands at
        // (-10, 0).
        EXPECT_EQ(joint.point.x, 160.0f / 16.0f - 20.0f);
        EXPECT_EQ(joint.point.y, 260.0f / 26.0f - 10.0f);
        EXPECT_FLOAT_EQ(joint.score, 0.9f);
    }
    EXPECT_EQ(poses[0][16].label, "right ankle");
    // The clipped-right crop is 64 x 124. Column 1 gives 64 / 16 + 588 = 592, and row 1 gives 124
    // / 26 + 88.
    EXPECT_EQ(poses[2][0].point.x, 64.0f / 16.0f + 588.0f);
    EXPECT_EQ(poses[2][0].point.y, 124.0f / 26.0f + 88.0f);
    // The last crop stays as tmp.jpg, alone.
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{"tmp.jpg"});
    const cv::Mat crop = cv::imread((work / "tmp.jpg").string(), cv::IMREAD_COLOR);
    // 64 x 124 is the last valid box's crop, so each crop overwrote the one before it.
    EXPECT_EQ(crop.size(), cv::Size(64, 124));
}

TEST_F(SdkAttributeModules, PersonCropsBeyondTheAreaBoundRunNothingAndWriteNothing) {
    packPose();
    zmtest::TempDir work;
    const ScopedWorkingDirectory inWork(work.path());
    SDK::Impl impl(options());
    cv::Mat wide(100, 3300, CV_8UC3, cv::Scalar::all(90));
    ASSERT_EQ(impl.setImage(wide.data, 3300, 100, ColorCode::rgb, 0), ErrorCode::NO_ERROR);
    // 5280 x 2080 pixels for a 3300 x 100 image.
    const auto poses = impl.estimatePose({personBox(0, 0, 3300, 100)});
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_TRUE(poses[0].empty());
    // No tmp.jpg is written, and the estimator is not created.
    EXPECT_TRUE(entries(work.path()).empty());
    EXPECT_EQ(impl.poseEstimator, nullptr);
}

TEST_F(SdkAttributeModules, DrawPoseNeedsAnImageAndLogsAFailedWrite) {
    auto sink = std::make_shared<zmtest::CaptureSink>();
    // The extra sink receives the Impl's log lines alongside its own.
    SDK::Impl impl(options(), {sink});
    zmtest::TempDir out;
    // Called before setImage, drawPose raises an error with exactly this text and writes no file.
    EXPECT_EQ(zmtest::errorOf([&] { impl.drawPose((out / "pose").string(), {}); }),
              "Error, must set image before calling SDK::drawPose");
    EXPECT_TRUE(entries(out.path()).empty());
    cv::Mat pixels(40, 60, CV_8UC3, cv::Scalar::all(90));
    ASSERT_EQ(impl.setImage(pixels.data, 60, 40, ColorCode::rgb, 0), ErrorCode::NO_ERROR);
    // An empty pose list still writes the image alone. ".jpg" is appended to the given path, and
    // the file keeps the image's 60 x 40 size.
    EXPECT_EQ(impl.drawPose((out / "pose").string(), {}), ErrorCode::NO_ERROR);
    EXPECT_EQ(cv::imread((out / "pose.jpg").string()).size(), cv::Size(60, 40));
    EXPECT_EQ(impl.poseEstimator, nullptr) << "no poses, no model";
    // A missing directory makes the write return FAILED rather than raise.
    EXPECT_EQ(impl.drawPose((out / "missing" / "pose").string(), {}), ErrorCode::FAILED);
    bool logged = false;
    for (const auto& line : sink->lines())
        logged |= line.level == spdlog::level::warn && line.message.find("Failed to write the pose drawing") == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace Zomerlin
