// Liveness: whether each eye of one face is closed (blink detection).
//
// For each eye, the image is rotated about the eye's corner A so that its
// corner B comes level with it; the eye region is cut from the rotated image,
// resized to 34x26 (the left eye's crop mirrored, so both eyes face the same
// way), turned into grey scaled to 0..1 and scored by the network read from
// BLINK_DETECTOR_V1_MODEL_NAME (input "/input_31"; the first value of
// "activation1" is the probability that the eye is open). An eye is closed
// when both its score and its aspect ratio (lid distance over corner
// distance) are below their thresholds.
//
//   eyeRegion           landmarks -> rotation and region of one eye (pure)
//   eyeAspectRatio      landmarks -> lid distance / corner distance (pure)
//   isEyeClosed         ratio, score -> decision (pure)
//   Liveness::detectBlink  bounds checks, warps, crops, two forwards
//
// Landmark roles (106-point scheme of FaceLandmark):
//   eye    corner A  corner B  upper lid  lower lid
//   left      35        39        40         33
//   right     89        93        94         87
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/fwd.h>

#include "model_names.h"  // BLINK_DETECTOR_V1_MODEL_NAME, BLINK_DETECTOR_V1_DOWNLOAD_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// Landmark indices of one eye.
struct EyePoints {
    int cornerA;  // rotation centre and start of the region
    int cornerB;
    int upperLid;
    int lowerLid;
};
inline constexpr EyePoints kLeftEyePoints{35, 39, 40, 33};
inline constexpr EyePoints kRightEyePoints{89, 93, 94, 87};

// Size of the eye crop the network is given.
inline constexpr int kEyeCropWidth = 34;
inline constexpr int kEyeCropHeight = 26;

// Where one eye is cut from.
struct EyeRegion {
    float angle;          // degrees, atan(dy / dx) of B - A; positive turns the picture counter-clockwise
    cv::Point2f centre;   // rotation centre: corner A truncated toward zero
    cv::Rect region;      // in the rotated image; may lie partly outside it
};

// The rotation and region of the eye `eye` of `landmarks` (with `margin`
// pixels added on every side): with d = |B - A|, P the midpoint of A and B,
// up = |upper lid - P| and down = |lower lid - P|, every value truncated
// toward zero, the region spans columns trunc(A.x - m) .. trunc(A.x + d + m)
// and rows trunc(A.y - up - m) .. trunc(A.y + m + down), ends exclusive.
// Returns false, leaving `out` untouched, when the eye's corners coincide or
// one of its four points is not finite or beyond 2^24 in magnitude (no image
// is that large; the limit keeps the truncation to int defined).
bool eyeRegion(const FaceLandmarks106& landmarks, const EyePoints& eye, int margin, EyeRegion& out);

// |upper lid - lower lid| / |A - B| in single precision (NaN or infinity for
// coinciding corners).
float eyeAspectRatio(const FaceLandmarks106& landmarks, const EyePoints& eye);

// Closed when the ratio is not at least `ratioThreshold` and the score not at
// least `scoreThreshold` (a NaN counts as below).
bool isEyeClosed(float aspectRatio, float score, float ratioThreshold, float scoreThreshold);

class Liveness {
public:
    // Loads the network from BLINK_DETECTOR_V1_MODEL_NAME in
    // `options.models_path` (the only option read) through the shared
    // model-file loading sequence (model_loader.h); throws as it does
    // ("Unable to open model file (blink_detector_v1.zomerlin.enc). Be sure to
    // run download_blink_detector_v1.sh and set the modelsPath correctly",
    // archive and cipher errors, "There was an error loading the model file
    // into memory"). `logger` is kept; every message is written at debug
    // level. Inference asks for min(`threadCount`, 4) threads, at least 1.
    Liveness(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger, unsigned int threadCount);
    ~Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // Scores both eyes of the face whose landmarks are `landmarks`, in the
    // stored 8-bit 3-channel RGB `image`. On NO_ERROR both scores and both
    // aspect ratios are written, and an eye's flag is set to true when the eye
    // is closed (isEyeClosed with 0.22 and 0.3); an open eye leaves its flag
    // as it was. Returns ErrorCode::FAILED, writing nothing to `state`, when
    // the image is empty or not 8-bit 3-channel; when an eye's landmarks are
    // unusable (eyeRegion); when either eye region is not within its rotated
    // image (four debug messages) or is empty (one); or when the network
    // cannot run or gives no value. Thread-safe: each score runs its own
    // inference context on the shared, read-only network.
    ErrorCode detectBlink(const cv::Mat& image, const FaceLandmarks106& landmarks, BlinkState& state) const;

    // The network's first "activation1" value for one 8-bit RGB eye crop
    // (normally 34x26), given as grey (ncnn's RGB-to-grey conversion) times
    // 1/255 under "/input_31". Returns NaN when the crop is empty or not 8-bit
    // 3-channel, or the network cannot run or gives no value.
    float getBlinkScore(const cv::Mat& eyeCrop) const;

private:
    // The score, or false when there is none.
    bool scoreEye(const cv::Mat& eyeCrop, float& score) const;

    // Fixed after construction.
    ncnn::Net net;
    std::shared_ptr<spdlog::logger> logger;
    std::uint32_t numThreads = 4;
    // Decrypted weights and parameter text, kept for the object's life as the
    // inference library may use them in place.
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
    float eyeAspectRatioThreshold = 0.22f;
    float eyeScoreThreshold = 0.3f;
    std::int32_t eyeRoiMargin = 0;
};

}  // namespace Zomerlin
