/*
 * Detects closed eyes from a 106-point landmark set and the frame. For each eye, eyeRegion derives
 * a box and the angle of the corner line; eyeCrop rotates the frame about the eye, then cuts and
 * resizes that box; scoreEye runs the blink network on a grey version of the crop. detectBlink
 * checks both boxes against the frame before any warp and mirrors the left crop. An eye is marked
 * closed only when both its score and its aspect ratio fall below their thresholds.
 */
#include "liveness.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "model_loader.h"
#include "network_output.h"

namespace Zomerlin {

namespace {

// Beyond this magnitude a coordinate is no pixel of any image the warp can
// take, and truncating sums of such values to int could overflow.
constexpr float kCoordinateLimit = 16777216.0f;  // 2^24

bool usable(const Point<float>& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) <= kCoordinateLimit &&
           std::fabs(p.y) <= kCoordinateLimit;
}

float distance(const Point<float>& a, const Point<float>& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Assumes non-negative sides, which eyeRegion's min/max corners provide.
bool insideFrame(const cv::Rect& r, const cv::Mat& frame) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= frame.cols && r.y + r.height <= frame.rows;
}

// For the debug log, e.g. "tl:(97, 42), br: (123, 57)".
std::string corners(const cv::Rect& r) {
    return "tl:(" + std::to_string(r.x) + ", " + std::to_string(r.y) + "), br: (" + std::to_string(r.x + r.width) +
           ", " + std::to_string(r.y + r.height) + ")";
}

// The eye cut from `image` rotated as `eye` says, resized to the network's
// crop size.
cv::Mat eyeCrop(const cv::Mat& image, const EyeRegion& eye) {
    // Rotating about corner a by the corner line's angle levels the eye. The output keeps the
    // frame's size, so the region checked in detectBlink lies inside it.
    const cv::Mat rotation = cv::getRotationMatrix2D(eye.centre, eye.angle, 1.0);
    cv::Mat rotated;
    // Pixels rotated in from outside the frame are black.
    cv::warpAffine(image, rotated, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat crop;
    cv::resize(rotated(eye.region), crop, cv::Size(kEyeCropWidth, kEyeCropHeight), 0, 0, cv::INTER_LINEAR);
    return crop;
}

}  // namespace

bool eyeRegion(const FaceLandmarks106& landmarks, const EyePoints& eye, int margin, EyeRegion& out) {
    const Point<float>& a = landmarks[eye.cornerA];
    const Point<float>& b = landmarks[eye.cornerB];
    const Point<float>& upper = landmarks[eye.upperLid];
    const Point<float>& lower = landmarks[eye.lowerLid];
    // Returns false without touching out when a point is unusable or the two corners coincide.
    if (!usable(a) || !usable(b) || !usable(upper) || !usable(lower)) return false;
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    if (dx == 0.0f && dy == 0.0f) return false;

    const Point<float> mid{(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f};
    const float d = distance(a, b);
    const float up = distance(upper, mid);
    const float down = distance(lower, mid);
    const float m = static_cast<float>(margin);
    // The box is anchored at corner a, not at the midpoint. Example: a = (100, 50), b = (120, 50),
    // lids 5 above and 4 below, and margin 3 give d = 20, x from 97 to 123 and y from 42 to 57.
    const int x1 = static_cast<int>(a.x - m);
    const int x2 = static_cast<int>(a.x + d + m);
    const int y1 = static_cast<int>(a.y - up - m);
    const int y2 = static_cast<int>(a.y + m + down);

    // A vertical eye (dx = 0) gives atan(+-inf) = +-90 degrees.
    out.angle = static_cast<float>(std::atan(dy / dx) * 180.0f / static_cast<float>(CV_PI));
    out.centre = cv::Point2f(std::trunc(a.x), std::trunc(a.y));
    // min/max order the corners, so even a negative margin gives a box with non-negative sides.
    out.region = cv::Rect(cv::Point(std::min(x1, x2), std::min(y1, y2)), cv::Point(std::max(x1, x2), std::max(y1, y2)));
    return true;
}

float eyeAspectRatio(const FaceLandmarks106& landmarks, const EyePoints& eye) {
    // Lid distance divided by corner distance. Coinciding corners must be ruled out first, as
    // detectBlink does through eyeRegion.
    return distance(landmarks[eye.lowerLid], landmarks[eye.upperLid]) /
           distance(landmarks[eye.cornerA], landmarks[eye.cornerB]);
}

bool isEyeClosed(float aspectRatio, float score, float ratioThreshold, float scoreThreshold) {
    // The negated >= makes a NaN ratio or score count as below its threshold; both must be below
    // for the eye to be closed.
    return !(aspectRatio >= ratioThreshold) && !(score >= scoreThreshold);
}

Liveness::Liveness(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger_,
                   unsigned int threadCount)
    : logger(std::move(logger_)) {
    ModelBuffers buffers;
    loadModelFile(net, buffers, options.models_path, BLINK_DETECTOR_V1_MODEL_NAME, BLINK_DETECTOR_V1_DOWNLOAD_NAME);
    // Moving keeps the vectors' storage, which the network may use in place.
    modelBuffer = std::move(buffers.modelBuffer);
    paramBuffer = std::move(buffers.paramBuffer);
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
}

Liveness::~Liveness() { net.clear(); }

ErrorCode Liveness::detectBlink(const cv::Mat& image, const FaceLandmarks106& landmarks, BlinkState& state) const {
    if (image.empty() || image.type() != CV_8UC3) return ErrorCode::FAILED;
    // OpenCV's warp addresses source pixels with 16-bit coordinates and
    // refuses larger images.
    if (image.cols >= SHRT_MAX || image.rows >= SHRT_MAX) return ErrorCode::FAILED;

    EyeRegion left{}, right{};
    if (!eyeRegion(landmarks, kLeftEyePoints, eyeRoiMargin, left) ||
        !eyeRegion(landmarks, kRightEyePoints, eyeRoiMargin, right)) {
        if (logger) logger->debug("Eye landmarks are unusable: the eye corners coincide or a point is not finite");
        return ErrorCode::FAILED;
    }
    // Each rotated image has the image's own size, so the regions can be
    // tested before anything is warped.
    if (!insideFrame(left.region, image) || !insideFrame(right.region, image)) {
        if (logger) {
            logger->debug("Eye ROI is not within rotated frame, out of bounds!");
            logger->debug("Rotated frame dimensions - cols: " + std::to_string(image.cols) +
                          ", rows: " + std::to_string(image.rows));
            logger->debug("Right ROI - " + corners(right.region));
            logger->debug("Left ROI - " + corners(left.region));
        }
        return ErrorCode::FAILED;
    }
    // An empty region would make the resize in eyeCrop fail, so it is refused here.
    if (left.region.empty() || right.region.empty()) {
        if (logger) logger->debug("Eye ROI region has zero width or height");
        return ErrorCode::FAILED;
    }

    cv::Mat leftCrop;
    // Mirrored, so the network sees both eyes facing the same way.
    cv::flip(eyeCrop(image, left), leftCrop, 1);
    const cv::Mat rightCrop = eyeCrop(image, right);

    float leftScore = 0.0f, rightScore = 0.0f;
    // Either failure returns before any field of state is written.
    if (!scoreEye(leftCrop, leftScore) || !scoreEye(rightCrop, rightScore)) return ErrorCode::FAILED;
    const float leftRatio = eyeAspectRatio(landmarks, kLeftEyePoints);
    const float rightRatio = eyeAspectRatio(landmarks, kRightEyePoints);

    state.left_eye_score = leftScore;
    state.right_eye_score = rightScore;
    state.left_eye_aspect_ratio = leftRatio;
    state.right_eye_aspect_ratio = rightRatio;
    // These flags are only ever set to true here, so an eye found open leaves the value state
    // already held.
    if (isEyeClosed(leftRatio, leftScore, eyeAspectRatioThreshold, eyeScoreThreshold)) state.is_left_eye_closed = true;
    if (isEyeClosed(rightRatio, rightScore, eyeAspectRatioThreshold, eyeScoreThreshold))
        state.is_right_eye_closed = true;
    return ErrorCode::NO_ERROR;
}

float Liveness::getBlinkScore(const cv::Mat& eyeCrop) const {
    float score = 0.0f;
    // NaN marks a failed score, which a caller can tell apart from a real score with isnan.
    return scoreEye(eyeCrop, score) ? score : std::nanf("");
}

bool Liveness::scoreEye(const cv::Mat& crop, float& score) const {
    // Scales grey values from 0..255 to about 0..1, with no mean subtracted.
    static const float normVals[1] = {0.00392156886f};
    if (crop.empty() || crop.type() != CV_8UC3) return false;
    // The conversion gives the network a single grey channel from the RGB crop.
    ncnn::Mat in = ncnn::Mat::from_pixels(crop.data, ncnn::Mat::PIXEL_RGB2GRAY, crop.cols, crop.rows,
                                          static_cast<int>(crop.step));
    in.substract_mean_normalize(nullptr, normVals);

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    if (ex.input("/input_31", in) != 0 || ex.extract("activation1", out) != 0) return false;
    const std::vector<float> values = outputValues(out);
    if (values.empty()) return false;
    // Only the first output value is taken as the eye's score.
    score = values.front();
    return true;
}

}  // namespace Zomerlin
