/*
 * Tests the blink check. The helpers isEyeClosed and eyeRegion are called directly, and a Liveness
 * object is built over a tiny network packed into a temporary models directory, so the score it
 * sees is known and each stage of detectBlink can be pinned. Landmark sets come from face and
 * place, which write only the four role points of each eye. The cases cover thresholds, per-eye
 * decisions, grey scaling, mirroring, levelling, bounds and unusable landmarks, and that any
 * failure leaves the caller's BlinkState as it was.
 */
#include "liveness.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "log_capture.h"
#include "model_loader.h"
#include "model_pack.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using Zomerlin::BlinkState;
using Zomerlin::ErrorCode;
using Zomerlin::FaceLandmarks106;
using Zomerlin::Liveness;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One eye: corners A and B, and the lids at `lid` pixels from the corners'
// midpoint, perpendicular to the corner line (upper on the side of smaller
// rows for a level eye).
struct Eye {
    cv::Point2f a, b;
    float up, down;
};

// The lids are placed from the corners: along is the unit vector from A to B and normal is along
// turned a quarter. For A = (40, 50), B = (65, 50), along is (1, 0) and normal is (0, -1), so up =
// 2.75 puts the upper lid at (52.5, 47.25) and the lower one at (52.5, 52.75). A and B must
// differ, since their distance divides.
void place(FaceLandmarks106& points, const Zomerlin::EyePoints& roles, const Eye& eye) {
    const cv::Point2f mid = (eye.a + eye.b) * 0.5f;
    const cv::Point2f along = (eye.b - eye.a) / static_cast<float>(cv::norm(eye.b - eye.a));
    const cv::Point2f normal(along.y, -along.x);  // toward smaller rows for a level eye
    const cv::Point2f upper = mid + normal * eye.up;
    const cv::Point2f lower = mid - normal * eye.down;
    points[roles.cornerA] = {eye.a.x, eye.a.y};
    points[roles.cornerB] = {eye.b.x, eye.b.y};
    points[roles.upperLid] = {upper.x, upper.y};
    points[roles.lowerLid] = {lower.x, lower.y};
}

// Every point starts at (1, 1), which is finite and inside the test images. Each eye then
// overwrites only the indices its role table names.
FaceLandmarks106 face(const Eye& left, const Eye& right) {
    FaceLandmarks106 points;
    for (auto& p : points) p = {1.0f, 1.0f};
    place(points, Zomerlin::kLeftEyePoints, left);
    place(points, Zomerlin::kRightEyePoints, right);
    return points;
}

// Level eyes 25 pixels wide, lids 2.75 above and below: aspect ratio
// 5.5 / 25 = 0.22 exactly in single precision.
const Eye kLeft{{40, 50}, {65, 50}, 2.75f, 2.75f};
const Eye kRight{{100, 50}, {125, 50}, 2.75f, 2.75f};

// A state no call writes: a failed call must leave it as it is.
BlinkState sentinel() { return BlinkState{false, true, -1.5f, -2.5f, -3.5f, -4.5f}; }

// The four floats from left_eye_score onward are compared as raw bytes rather than with ==, so the
// sentinel's exact values must survive bit for bit.
bool same(const BlinkState& a, const BlinkState& b) {
    return a.is_left_eye_closed == b.is_left_eye_closed && a.is_right_eye_closed == b.is_right_eye_closed &&
           std::memcmp(&a.left_eye_score, &b.left_eye_score, 4 * sizeof(float)) == 0;
}

// Blink networks: "/input_31" in, "activation1" out.
zmtest::TinyNet constantNet(float score) {
    zmtest::TinyNet net;
    // Whatever the input, the output blob holds (score, 0), and the detector reports the first
    // value as each eye's score.
    net.input("/input_31").memoryData("activation1", 2, 0, 0, {score, 0.0f});
    return net;
}
// A 1 by 1 convolution with weight 1 copies the one-channel input, and flattening puts its
// top-left value first.
zmtest::TinyNet firstPixelNet() {  // first value: the crop's top-left grey value
    zmtest::TinyNet net;
    net.input("/input_31")
        .convolution("same", "/input_31", "copy", 1, 1, {1.0f})
        .layer("Flatten", "flatten", {"copy"}, {"activation1"});
    return net;
}
// Max pooling over the whole map reduces the copied crop to its largest value, so a bright spot
// anywhere in the crop shows in the score.
zmtest::TinyNet maxNet() {  // first value: the crop's brightest grey value
    zmtest::TinyNet net;
    net.input("/input_31")
        .convolution("same", "/input_31", "copy", 1, 1, {1.0f})
        .layer("Pooling", "max", {"copy"}, {"activation1"}, "0=0 4=1");
    return net;
}

class LivenessTest : public ::testing::Test {
protected:
    // Trace level lets every message reach the sink, so messages() can see and reject any message
    // that is not at debug level.
    LivenessTest() { logger_->set_level(spdlog::level::trace); }

    // The network is packed under the blink model's file name before Liveness is built, because
    // the constructor reads that file and throws when it is missing. Each call overwrites the same
    // file.
    std::unique_ptr<Liveness> load(const zmtest::TinyNet& net, unsigned int threads = 2) {
        zmtest::packTinyNet(net, dir_ / Zomerlin::BLINK_DETECTOR_V1_MODEL_NAME);
        return std::make_unique<Liveness>(options(), logger_, threads);
    }
    Zomerlin::ConfigurationOptions options() const {
        Zomerlin::ConfigurationOptions o;
        o.models_path = dir_.path().string();
        return o;
    }
    // Returns the captured texts in order and records a failure for any line not at debug level.
    // It does not clear the sink, so tests swap in a new sink between cases.
    std::vector<std::string> messages() {
        std::vector<std::string> m;
        for (const auto& line : sink_->lines()) {
            EXPECT_EQ(line.level, spdlog::level::debug) << line.message;
            m.push_back(line.message);
        }
        return m;
    }

    zmtest::TempDir dir_;
    std::shared_ptr<zmtest::CaptureSink> sink_ = std::make_shared<zmtest::CaptureSink>();
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("blink", sink_);
    // A uniform grey image, 200 columns by 100 rows. The bounds messages report this size, and the
    // regions of kLeft and kRight lie inside it.
    const cv::Mat image_ = cv::Mat(100, 200, CV_8UC3, cv::Scalar(90, 90, 90));
};

// With thresholds 0.22 and 0.3, an eye is closed only when both values are strictly below them, so
// a ratio of 0.22 or a score of 0.3 keeps it open. A NaN counts as below its threshold: (NaN, 0.0)
// and (0.0, NaN) are closed, while (NaN, 0.3) stays open because of the score.
TEST(BlinkDecisionTest, ClosedOnlyWhenRatioAndScoreAreBothBelow) {
    struct Case {
        float ratio, score;
        bool closed;
    };
    const Case cases[] = {
        {0.2f, 0.29f, true},   {0.22f, 0.0f, false}, {0.21999f, 0.0f, true}, {0.2f, 0.3f, false},
        {0.2f, 0.2999f, true}, {0.5f, 0.9f, false},  {kNaN, 0.0f, true},     {0.0f, kNaN, true},
        {kNaN, 0.3f, false},   {-kInf, -kInf, true}, {kInf, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ratio) + " " + std::to_string(c.score));
        EXPECT_EQ(Zomerlin::isEyeClosed(c.ratio, c.score, 0.22f, 0.3f), c.closed);
    }
}

TEST(EyeRegionTest, RegionFromCornerAAndTheLids) {
    struct Case {
        const char* label;
        Eye eye;
        int margin;
        float angle;
        cv::Rect region;
    };
    // The region lies in the frame levelled about corner A. Its left edge is A's column, its top
    // and bottom are the lids' rows, and its right end is B's levelled column, each truncated
    // toward zero. For A = (40, 50), B = (50, 60), levelling puts B at column 54.14 and the lids
    // at rows 46.8 and 53.2, giving (40, 46, 14, 7). For A at column -1.5, the left edge is -1 and
    // B's 23.5 becomes 23, so the width is 24.
    const Case cases[] = {
        {"level eye: identity rotation, region from A", {{40, 50}, {65, 50}, 2.75f, 2.75f}, 0, 0.0f,
         cv::Rect(40, 47, 25, 5)},
        {"fractional corner: truncated", {{40.7f, 50.9f}, {65.7f, 50.9f}, 3.0f, 4.0f}, 0, 0.0f,
         cv::Rect(40, 47, 25, 7)},
        {"margin on every side", {{40, 50}, {65, 50}, 2.75f, 2.75f}, 3, 0.0f, cv::Rect(37, 44, 31, 11)},
        {"B below A: positive angle", {{40, 50}, {50, 60}, 3.2f, 3.2f}, 0, 45.0f, cv::Rect(40, 46, 14, 7)},
        {"B above A: negative angle", {{40, 50}, {50, 40}, 3.2f, 3.2f}, 0, -45.0f, cv::Rect(40, 46, 14, 7)},
        {"left of the image: truncated toward zero", {{-1.5f, 50}, {23.5f, 50}, 2.75f, 2.75f}, 0, 0.0f,
         cv::Rect(-1, 47, 24, 5)},
        {"-0.75 truncates to row 0", {{10, 2}, {35, 2}, 2.75f, 2.75f}, 0, 0.0f, cv::Rect(10, 0, 25, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const FaceLandmarks106 points = face(c.eye, kRight);
        Zomerlin::EyeRegion r{};
        ASSERT_TRUE(Zomerlin::eyeRegion(points, Zomerlin::kLeftEyePoints, c.margin, r));
        EXPECT_NEAR(r.angle, c.angle, 1e-4);
        // The centre is corner A truncated, which is the point the image is rotated about.
        EXPECT_EQ(r.centre, cv::Point2f(std::trunc(c.eye.a.x), std::trunc(c.eye.a.y)));
        EXPECT_EQ(r.region, c.region);
    }

    // Unusable eyes: the region is not written.
    struct Bad {
        const char* label;
        int point;  // landmark changed
        Zomerlin::Point<float> value;
    };
    // 3.0e7 is past 2^24 = 16777216, beyond which single precision no longer holds every integer.
    // Like coincident corners and non-finite points, it makes eyeRegion return false.
    const Bad bad[] = {
        {"corners coincide", 39, {40, 50}},   {"NaN corner", 35, {kNaN, 50}},
        {"infinite lid", 40, {50, kInf}},     {"NaN lid", 33, {kNaN, kNaN}},
        {"beyond 2^24", 39, {3.0e7f, 50}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.label);
        FaceLandmarks106 points = face(kLeft, kRight);
        points[b.point] = b.value;
        Zomerlin::EyeRegion r{1.0f, {2, 3}, cv::Rect(4, 5, 6, 7)};
        EXPECT_FALSE(Zomerlin::eyeRegion(points, Zomerlin::kLeftEyePoints, 0, r));
        EXPECT_EQ(r.region, cv::Rect(4, 5, 6, 7));
    }
}

TEST_F(LivenessTest, DecisionBoundariesThroughTheNetworkScore) {
    struct Case {
        const char* label;
        float lid;    // lid distance above and below the corner line; ratio = 2 * lid / 25
        float score;  // the network's constant output
        bool closed;
    };
    // With ratio = 2 * lid / 25, a lid of 2.5 gives 0.2 and a lid of 2.75 gives 0.22. The cases
    // therefore sit on the same boundaries as the direct decision test, now reached through the
    // score the network returns.
    const Case cases[] = {
        {"ratio 0.22, score 0: open", 2.75f, 0.0f, false},
        {"ratio 0.2, score 0.3: open", 2.5f, 0.3f, false},
        {"ratio 0.2, score 0.29: closed", 2.5f, 0.29f, true},
        {"ratio 0.3, score 0.9: open", 3.75f, 0.9f, false},
        {"ratio 0.04, score NaN: closed", 0.5f, kNaN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto model = load(constantNet(c.score));
        const Eye left{{40, 50}, {65, 50}, c.lid, c.lid};
        const Eye right{{100, 50}, {125, 50}, c.lid, c.lid};
        BlinkState state{};
        ASSERT_EQ(model->detectBlink(image_, face(left, right), state), ErrorCode::NO_ERROR);
        EXPECT_EQ(state.is_left_eye_closed, c.closed);
        EXPECT_EQ(state.is_right_eye_closed, c.closed);
        EXPECT_EQ(state.left_eye_aspect_ratio, 2 * c.lid / 25.0f);
        EXPECT_EQ(state.right_eye_aspect_ratio, 2 * c.lid / 25.0f);
        if (std::isnan(c.score)) {
            EXPECT_TRUE(std::isnan(state.left_eye_score) && std::isnan(state.right_eye_score));
        } else {
            EXPECT_EQ(state.left_eye_score, c.score);
            EXPECT_EQ(state.right_eye_score, c.score);
        }

        // Flags already set stay set, even for open eyes.
        BlinkState set{true, true, 0, 0, 0, 0};
        ASSERT_EQ(model->detectBlink(image_, face(left, right), set), ErrorCode::NO_ERROR);
        EXPECT_TRUE(set.is_left_eye_closed && set.is_right_eye_closed);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(LivenessTest, EyesAreDecidedSeparately) {
    // Both eyes score 0.1, which is under 0.3. The left lids at 1 give a ratio of 2 / 25 = 0.08,
    // so that eye closes. The right ratio of 0.22 is not under its threshold, so that eye stays
    // open despite the low score.
    const auto model = load(constantNet(0.1f));
    const Eye narrowLeft{{40, 50}, {65, 50}, 1.0f, 1.0f};
    BlinkState state{};
    ASSERT_EQ(model->detectBlink(image_, face(narrowLeft, kRight), state), ErrorCode::NO_ERROR);
    EXPECT_TRUE(state.is_left_eye_closed);
    EXPECT_FALSE(state.is_right_eye_closed);
    EXPECT_EQ(state.left_eye_aspect_ratio, 2.0f / 25.0f);
    EXPECT_EQ(state.right_eye_aspect_ratio, 0.22f);
}

// The network's input is ncnn's RGB-to-grey, (77 R + 150 G + 29 B) >> 8, times
// 1/255 (single precision 0.00392156886).
TEST_F(LivenessTest, ScoreInputIsGreyScaledToOne) {
    const auto model = load(firstPixelNet());
    struct Case {
        cv::Vec3b rgb;
        int grey;
    };
    const Case cases[] = {
        {{255, 0, 0}, 76},  {{0, 255, 0}, 149}, {{0, 0, 255}, 28},   {{255, 255, 255}, 255},
        {{0, 0, 0}, 0},     {{10, 200, 30}, 123}, {{128, 64, 200}, 98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rgb[0]) + "," + std::to_string(c.rgb[1]) + "," + std::to_string(c.rgb[2]));
        // The table is first checked against the formula; for example, red 255 gives 77 * 255 =
        // 19635, and 19635 >> 8 = 76.
        ASSERT_EQ((77 * c.rgb[0] + 150 * c.rgb[1] + 29 * c.rgb[2]) >> 8, c.grey);
        const float expected = static_cast<float>(c.grey) * 0.00392156886f;
        // cv::Scalar(c.rgb) fills channels 0, 1 and 2 in order, so getBlinkScore reads channel 0
        // as red. The crop is uniform, so its first value is the grey of any one pixel.
        EXPECT_EQ(model->getBlinkScore(cv::Mat(26, 34, CV_8UC3, cv::Scalar(c.rgb))), expected);

        // The same through detectBlink, on an image of that colour.
        BlinkState state{};
        // The whole image has this colour, so whatever region and rotation detectBlink picks, both
        // crops give the same grey.
        ASSERT_EQ(model->detectBlink(cv::Mat(100, 200, CV_8UC3, cv::Scalar(c.rgb)), face(kLeft, kRight), state),
                  ErrorCode::NO_ERROR);
        EXPECT_EQ(state.left_eye_score, expected);
        EXPECT_EQ(state.right_eye_score, expected);
    }
    // No score for what is no 8-bit RGB crop.
    EXPECT_TRUE(std::isnan(model->getBlinkScore(cv::Mat())));
    EXPECT_TRUE(std::isnan(model->getBlinkScore(cv::Mat(26, 34, CV_8UC1, cv::Scalar(9)))));
}

// Each eye region's right half is bright (200), the rest dark (20). The
// network reads the crop's top-left pixel: the mirrored left crop starts at
// its region's right end, the right crop at its region's left end.
TEST_F(LivenessTest, LeftEyeIsMirroredRightEyeIsNot) {
    const auto model = load(firstPixelNet());
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar::all(20));
    // Columns 53 onward lie past the left region's midpoint of 52.5, and rows 40 to 59 cover its
    // rows 47 to 51. The right block likewise starts past that region's midpoint of 112.5.
    image(cv::Rect(53, 40, 20, 20)).setTo(cv::Scalar::all(200));   // left eye: columns 40..64
    image(cv::Rect(113, 40, 20, 20)).setTo(cv::Scalar::all(200));  // right eye: columns 100..124
    BlinkState state{};
    ASSERT_EQ(model->detectBlink(image, face(kLeft, kRight), state), ErrorCode::NO_ERROR);
    // The left crop's first pixel comes from its region's last column, 64, which is bright. The
    // right crop's first pixel, column 100, is dark.
    EXPECT_EQ(state.left_eye_score, 200 * 0.00392156886f);
    EXPECT_EQ(state.right_eye_score, 20 * 0.00392156886f);
}

// A tilted eye is levelled before it is cut: a bright spot on the eye's
// middle lies outside the unrotated region's rows and inside the levelled
// one's; rotating the other way would also miss it.
TEST_F(LivenessTest, TiltedEyeIsLevelledAboutCornerA) {
    const auto model = load(maxNet());
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar::all(0));
    image(cv::Rect(44, 54, 3, 3)).setTo(cv::Scalar::all(255));  // around the midpoint (45, 55)
    const Eye tilted{{40, 50}, {50, 60}, 3.2f, 3.2f};            // region rows 46..52, columns 40..53
    BlinkState state{};
    ASSERT_EQ(model->detectBlink(image, face(tilted, kRight), state), ErrorCode::NO_ERROR);
    EXPECT_GT(state.left_eye_score, 0.5f);
    // The right eye's region holds only black, so its maximum is exactly 0.
    EXPECT_EQ(state.right_eye_score, 0.0f);

    // The same spot mirrored about the corner row, for an eye tilted upward.
    cv::Mat flipped(100, 200, CV_8UC3, cv::Scalar::all(0));
    flipped(cv::Rect(44, 44, 3, 3)).setTo(cv::Scalar::all(255));  // around (45, 45)
    const Eye up{{40, 50}, {50, 40}, 3.2f, 3.2f};
    // Levelling about A = (40, 50) brings the spot at (45, 45) onto the corner line at row 50,
    // inside rows 46 to 52.
    ASSERT_EQ(model->detectBlink(flipped, face(up, kRight), state), ErrorCode::NO_ERROR);
    EXPECT_GT(state.left_eye_score, 0.5f);

    // Unlevelled (as if the angle were ignored), the spot is missed.
    ASSERT_EQ(model->detectBlink(image, face(up, kRight), state), ErrorCode::NO_ERROR);
    // For the upward eye, the spot at (45, 55) lies 10 / sqrt(2) = 7.07 pixels off the corner line
    // x + y = 90. The levelled region's rows 46 to 52 miss it, so only black is seen.
    EXPECT_EQ(state.left_eye_score, 0.0f);
}

TEST_F(LivenessTest, RegionOutsideTheRotatedImageFailsWithFourMessages) {
    const auto model = load(constantNet(0.9f));
    struct Case {
        const char* label;
        Eye left, right;
        std::string leftRoi, rightRoi;
    };
    // Each case puts one eye out of the image. The first has column -1. The second has an upper
    // lid at 1 - 2.75 = -1.75, which truncates to row -1. The third has a right end of 205, past
    // 200 columns. The fourth has a lower lid at 101.25, which truncates to 101, past 100 rows.
    // The br values are top-left plus size, and both regions are logged even when only one is out.
    const Case cases[] = {
        {"left edge", {{-1.5f, 50}, {23.5f, 50}, 2.75f, 2.75f}, kRight, "tl:(-1, 47), br: (23, 52)",
         "tl:(100, 47), br: (125, 52)"},
        {"top edge", kLeft, {{100, 1}, {125, 1}, 2.75f, 2.75f}, "tl:(40, 47), br: (65, 52)",
         "tl:(100, -1), br: (125, 3)"},
        {"right edge", kLeft, {{180, 50}, {205, 50}, 2.75f, 2.75f}, "tl:(40, 47), br: (65, 52)",
         "tl:(180, 47), br: (205, 52)"},
        {"bottom edge", {{40, 98.5f}, {65, 98.5f}, 2.75f, 2.75f}, kRight, "tl:(40, 95), br: (65, 101)",
         "tl:(100, 47), br: (125, 52)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BlinkState state = sentinel();
        EXPECT_EQ(model->detectBlink(image_, face(c.left, c.right), state), ErrorCode::FAILED);
        EXPECT_TRUE(same(state, sentinel()));
        // The four debug messages come in a fixed order: the reason, the frame size, the right
        // region and then the left region.
        EXPECT_EQ(messages(), (std::vector<std::string>{"Eye ROI is not within rotated frame, out of bounds!",
                                                        "Rotated frame dimensions - cols: 200, rows: 100",
                                                        "Right ROI - " + c.rightRoi, "Left ROI - " + c.leftRoi}));
        // A new sink empties the capture for the next case, and replacing the logger's sink list
        // points the logger at it.
        sink_ = std::make_shared<zmtest::CaptureSink>();
        logger_->sinks() = {sink_};
    }

    // Reaching exactly the right and bottom edges is allowed.
    BlinkState state{};
    const Eye bottomRight{{175, 97}, {200, 97}, 2.75f, 2.75f};  // columns 175..199, rows 94..99
    // This region's exclusive right end, 200, equals the image width and still passes, so the
    // bounds check allows an end equal to the frame size.
    EXPECT_EQ(model->detectBlink(image_, face(kLeft, bottomRight), state), ErrorCode::NO_ERROR);
    EXPECT_TRUE(messages().empty());
}

TEST_F(LivenessTest, UnusableEyesFailLeavingTheStateUntouched) {
    const auto model = load(constantNet(0.9f));
    struct Case {
        const char* label;
        FaceLandmarks106 points;
        const char* message;  // the one debug message, or null for none
    };
    // Lids 0.3 from a corner line at row 50.5: rows 50..50, zero height.
    FaceLandmarks106 flat = face({{40, 50.5f}, {65, 50.5f}, 0.3f, 0.3f}, kRight);
    FaceLandmarks106 coincide = face(kLeft, kRight);
    coincide[93] = coincide[89];
    FaceLandmarks106 nan = face(kLeft, kRight);
    nan[35].x = kNaN;
    FaceLandmarks106 inf = face(kLeft, kRight);
    inf[87].y = kInf;
    const char* unusable = "Eye landmarks are unusable: the eye corners coincide or a point is not finite";
    // Each failure logs exactly one debug message. Zero height has its own text, while coincident
    // corners and non-finite points share one.
    const Case cases[] = {
        {"zero-height region", flat, "Eye ROI region has zero width or height"},
        {"right corners coincide", coincide, unusable},
        {"NaN corner", nan, unusable},
        {"infinite lid", inf, unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BlinkState state = sentinel();
        EXPECT_EQ(model->detectBlink(image_, c.points, state), ErrorCode::FAILED);
        EXPECT_TRUE(same(state, sentinel()));
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
        sink_ = std::make_shared<zmtest::CaptureSink>();
        logger_->sinks() = {sink_};
    }

    // Images it cannot read.
    for (const cv::Mat& image : {cv::Mat(), cv::Mat(100, 200, CV_8UC1, cv::Scalar(9)),
                                 cv::Mat(100, 200, CV_8UC4, cv::Scalar::all(9))}) {
        BlinkState state = sentinel();
        EXPECT_EQ(model->detectBlink(image, face(kLeft, kRight), state), ErrorCode::FAILED);
        EXPECT_TRUE(same(state, sentinel()));
    }
}

TEST_F(LivenessTest, NetworkWithoutTheOutputFails) {
    zmtest::TinyNet net;
    // The network outputs "prob" instead of "activation1", so the output blob the detector
    // extracts is not there.
    net.input("/input_31").memoryData("prob", 2, 0, 0, {0.5f, 0.5f});
    const auto model = load(net);
    BlinkState state = sentinel();
    EXPECT_EQ(model->detectBlink(image_, face(kLeft, kRight), state), ErrorCode::FAILED);
    EXPECT_TRUE(same(state, sentinel()));
    EXPECT_TRUE(std::isnan(model->getBlinkScore(cv::Mat(26, 34, CV_8UC3, cv::Scalar::all(9)))));
}

TEST_F(LivenessTest, MissingModelFileThrows) {
    // The expected message names the blink model's file and its download script, then appends
    // modelFileAdvice for the configured models path.
    EXPECT_EQ(zmtest::errorOf([&] { Liveness(options(), logger_, 1); }),
              "Unable to open model file (blink_detector_v1.zomerlin.enc). Be sure to run "
              "download_blink_detector_v1.sh and set the modelsPath correctly. " +
                  Zomerlin::modelFileAdvice(options().models_path, Zomerlin::BLINK_DETECTOR_V1_MODEL_NAME));
}

}  // namespace
