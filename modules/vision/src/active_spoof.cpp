/*
 * Scores a near and a far capture by how much the ratio of two landmark distances changes, and
 * checks that a face box's area fits the distance expected at each capture stage. The ratio
 * divides the distance between landmarks 77 and 83 by that between landmarks 10 and 26. The score
 * is the near ratio over the far ratio, labelled REAL only when it is finite and above the member
 * threshold.
 */
#include "active_spoof.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace Zomerlin {

namespace {

float distance(const Point<float>& a, const Point<float>& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

float computeLandmarkDistanceRatio(const FaceLandmarks106& landmarks) {
    return distance(landmarks[77], landmarks[83]) / distance(landmarks[10], landmarks[26]);
}

// FAR halves the height by an integer shift. The area is h times floor(2h / 3), computed in 64
// bits so large heights do not overflow. Example: height 720 gives 720 x 480 = 345600 near and 360
// x 240 = 86400 far.
float expectedFaceArea(std::uint32_t imageHeight, ActiveSpoofStage stage) {
    const std::uint64_t h = stage == ActiveSpoofStage::FAR ? imageHeight >> 1 : imageHeight;
    return static_cast<float>(h * ((2 * h) / 3));
}

ActiveSpoof::ActiveSpoof(const ConfigurationOptions& /*options*/, std::shared_ptr<spdlog::logger> logger_)
    : logger(std::move(logger_)) {}

ErrorCode ActiveSpoof::detectActiveSpoof(const FaceLandmarks106& nearLandmarks,
                                         const FaceLandmarks106& farLandmarks, float& score,
                                         SpoofLabel& label) const {
    // Always returns NO_ERROR. A NaN score (0/0 or infinity over infinity) also fails the
    // finiteness test and is labelled FAKE.
    score = Zomerlin::computeLandmarkDistanceRatio(nearLandmarks) /
            Zomerlin::computeLandmarkDistanceRatio(farLandmarks);
    // An infinite score (a far ratio of 0) says nothing about a live face.
    label = std::isfinite(score) && score > threshold ? SpoofLabel::REAL : SpoofLabel::FAKE;
    return ErrorCode::NO_ERROR;
}

ErrorCode ActiveSpoof::checkSpoofImageFaceHeight(const FaceBoxAndLandmarks& face, ImageProperties imageProperties,
                                                 ActiveSpoofStage stage) const {
    const bool far = stage == ActiveSpoofStage::FAR;
    const float area = (face.bottom_right.x - face.top_left.x) * (face.bottom_right.y - face.top_left.y);
    const float expected = expectedFaceArea(imageProperties.height, stage);
    // Near accepts 0.9 to 1.4 times the expected area, far 0.8 to 1.1 times; for a 720-row near
    // capture that is 311040 to 483840.
    const float lower = (far ? 0.8f : 0.9f) * expected;
    const float upper = (far ? 1.1f : 1.4f) * expected;
    if (area >= lower && area <= upper) return ErrorCode::NO_ERROR;

    // A NaN area fails both bounds and is reported as too far.
    const bool tooFar = !(area >= lower);
    if (logger) {
        const char* advice = far ? " For far image, face should be ~18 inches from camera."
                                 : " For near image, face should be 8-9 inches from camera.";
        logger->debug(std::string(tooFar ? "Face was further away from the camera than expected."
                                         : "Face was closer to the camera than expected.") +
                      advice);
    }
    return tooFar ? ErrorCode::FACE_TOO_FAR : ErrorCode::FACE_TOO_CLOSE;
}

}  // namespace Zomerlin
