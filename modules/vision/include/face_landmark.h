// FaceLandmark: the 106 facial landmark points of one face.
//
// The face's box is cut out of the image as a square view of `inputSize`
// pixels (192) by an affine map that scales the box's longer side to 2/3 of
// the view and puts the box centre on the view centre; the landmark network
// gives 212 values in -1..1 of the view (x, y alternating) under the output
// blob "fc1", which are mapped back into image pixels by the inverse map.
//
// The work is split so that every step is testable on its own:
//   landmarkViewTransform  face box -> image-to-view map (pure)
//   FaceLandmark::getFaceLandmarks  warp, one forward of the network
//   decodeFaceLandmarks  network values + map -> landmarks (pure)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "model_names.h"  // FACE_LANDMARKS_V2_MODEL_NAME, FACE_LANDMARKS_V2_DOWNLOAD_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// Number of values the landmark network must give in the first row of "fc1".
inline constexpr size_t kFaceLandmarkValues = 2 * std::tuple_size<FaceLandmarks106>::value;

// The map from image pixels to the `inputSize` x `inputSize` view of the face
// (top two rows of a 3x3 matrix, single precision):
//   s = inputSize * 0.6666667 / max(w, h)   (w, h: the box's width and height)
//   [[s, 0, inputSize/2 - s*cx], [0, s, inputSize/2 - s*cy]]
// with (cx, cy) the box centre. Only `top_left` and `bottom_right` are read.
// Returns false, leaving `transform` untouched, when the box has a zero width
// or height or a non-finite corner, or when the map is not finite and
// invertible in single precision: its determinant s*s must be a normal float,
// so sides from about 7e-18 to about 1.2e21 pixels are mapped (beyond, the
// inverse would come back all zeros or not finite).
bool landmarkViewTransform(const FaceBoxAndLandmarks& face, int inputSize, cv::Matx23f& transform);

// Maps network values back into image pixels: each value v becomes
// (v + 1) * (inputSize / 2) in view pixels, and landmark i is the inverse of
// `transform` applied to (value 2i, value 2i + 1), in single precision; the
// points are not clamped to the image. Values past the first 212 are ignored.
// Returns ErrorCode::FAILED, leaving `landmarks` untouched, when `count` is
// below 212 (or `values` is null) or `transform` cannot be inverted in single
// precision (as landmarkViewTransform refuses); otherwise NO_ERROR with all
// 106 written.
ErrorCode decodeFaceLandmarks(const float* values, size_t count, const cv::Matx23f& transform, int inputSize,
                              FaceLandmarks106& landmarks);

class FaceLandmark {
public:
    // Loads the network from FACE_LANDMARKS_V2_MODEL_NAME in
    // `options.models_path` (the only option read) through the shared
    // model-file loading sequence (model_loader.h). Throws std::runtime_error
    // "Unable to open model file (face_landmark_detector_v2.zomerlin.enc). Be
    // sure to run download_face_landmarks_v2.sh and set the modelsPath
    // correctly" when the file is missing, the archive and cipher errors of
    // the model-file reader, and "There was an error loading the model file
    // into memory" when the network does not load.
    // Inference asks for min(`threadCount`, 4) threads, at least 1.
    FaceLandmark(const ConfigurationOptions& options, unsigned int threadCount);
    ~FaceLandmark();
    FaceLandmark(const FaceLandmark&) = delete;
    FaceLandmark& operator=(const FaceLandmark&) = delete;

    // Writes the 106 landmarks of `face` in pixels of `image` (an 8-bit,
    // 3-channel image in the channel order the network was trained on: RGB
    // for the facade's stored image). Points may lie outside the image.
    // Only the region of `image` that the view maps from is read, so images
    // of any size work (see region_warp.h).
    // Returns ErrorCode::FAILED, leaving `landmarks` untouched, when the image
    // is empty or not 8-bit 3-channel, when the box gives no usable map
    // (landmarkViewTransform), when the region the view maps from has a side
    // of 32,767 pixels or more (a box of that size), when the network cannot
    // run, or when "fc1" has fewer than 212 values in its first row;
    // otherwise NO_ERROR.
    // Thread-safe: each call runs its own inference context on the shared,
    // read-only network.
    ErrorCode getFaceLandmarks(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                               FaceLandmarks106& landmarks) const;

private:
    // Fixed after construction.
    ncnn::Net net;
    std::uint32_t numThreads = 4;
    // Decrypted weights and parameter text, kept for the object's life as the
    // inference library may use them in place.
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
    std::int32_t inputSize = 192;
};

}  // namespace Zomerlin
