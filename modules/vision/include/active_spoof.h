// ActiveSpoof: the active check that tells a live face from a presented
// picture by comparing two captures of the same face, one near the camera and
// one far from it. The proportions of a real face change with the distance
// (the nose widens relative to the face when near), those of a flat picture
// do not. It also checks that the face in each capture has the size expected
// for its stage. No network.
#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/fwd.h>

#include "zm_types.h"

namespace Zomerlin {

// |landmark 77 - landmark 83| / |landmark 10 - landmark 26| (nose width over
// face width), Euclidean, single precision.
float computeLandmarkDistanceRatio(const FaceLandmarks106& landmarks);

// The expected face-box area of a stage: with H the image height (`NEAR`, or
// any value other than `FAR`) or the height halved rounding down (`FAR`),
// H * ((2 * H) / 3), the division truncating, in 64-bit integers so no height
// overflows; then converted to float.
float expectedFaceArea(std::uint32_t imageHeight, ActiveSpoofStage stage);

class ActiveSpoof {
public:
    // Keeps `logger` (messages at debug level; null writes none). `options`
    // is not read.
    ActiveSpoof(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);

    // score = ratio(near) / ratio(far) (computeLandmarkDistanceRatio); label
    // REAL when the score is finite and greater than the threshold 1.05, else
    // FAKE (equal, NaN or infinite scores are FAKE). Writes both; always
    // returns NO_ERROR.
    ErrorCode detectActiveSpoof(const FaceLandmarks106& nearLandmarks, const FaceLandmarks106& farLandmarks,
                                float& score, SpoofLabel& label) const;

    float computeLandmarkDistanceRatio(const FaceLandmarks106& landmarks) const {
        return Zomerlin::computeLandmarkDistanceRatio(landmarks);
    }

    // Whether the face box's area lies within the stage's band of the
    // expected area E (expectedFaceArea, from the image height only):
    // NEAR 0.9 E .. 1.4 E, FAR 0.8 E .. 1.1 E, both ends included. Returns
    // NO_ERROR inside; below the band (or a NaN area) FACE_TOO_FAR, above it
    // FACE_TOO_CLOSE, each with one debug message.
    ErrorCode checkSpoofImageFaceHeight(const FaceBoxAndLandmarks& face, ImageProperties imageProperties,
                                        ActiveSpoofStage stage) const;

private:
    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
    float threshold = 1.05f;
};

}  // namespace Zomerlin
