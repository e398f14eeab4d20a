// FaceRecognizer: turns an aligned face chip into a faceprint, and carries
// the network-free face geometry the rest of the library needs (alignment,
// chip quality, head orientation).
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/fwd.h>

#include "zm_types.h"

namespace Zomerlin {

class FaceRecognizerCPU;

// A faceprint's feature vector, by model and option:
//   compression off: the network's raw output scaled to unit length
//                    (LITE 128 floats, FULL 512);
//   compression on:  FULL first projected from 512 to 250 values; then
//                    unit length, packed as 16-bit values two per float slot
//                    (see feature_vector.h): LITE 64 slots, FULL 125,
//                    LITE_V2 and ZMV5 half their network's output length.
//
// Thread safety: nothing changes after construction; any number of threads
// may call the const operations at once.
// The side of an aligned chip with margins a and b around the 112 pixels:
// trunc(float(112 + a + b) * scale), the sum taken in 64 bits and converted
// to float, the product in float. Returns -1 when the side is below 1, 32,767
// or more (beyond what the warp can write) or not a number.
int alignedChipSide(int marginA, int marginB, float scale);

class FaceRecognizer {
public:
    static inline const std::string LITE_MODEL_STRING = "lite";
    static inline const std::string LITE_V2_MODEL_STRING = "lite_v2";
    static inline const std::string ZMV4_MODEL_STRING = "zmv4";
    static inline const std::string ZMV5_MODEL_STRING = "zmv5";

    // Loads the network of `options.fr_model` (see FaceRecognizerCPU for what
    // it throws) and, for compressed FULL faceprints, the compiled-in
    // projection matrix (std::runtime_error if it is not 250 x 512 float).
    // `logger` is kept for the backend; `threadCount` caps inference threads.
    FaceRecognizer(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                   unsigned threadCount);
    ~FaceRecognizer();
    FaceRecognizer(const FaceRecognizer&) = delete;
    FaceRecognizer& operator=(const FaceRecognizer&) = delete;

    // Replaces `faceprint.feature_vector` with the chip's feature vector (see
    // above) and touches nothing else.
    // Returns FAILED, leaving `faceprint` untouched, when the chip is not
    // 112 x 112 CV_8UC3, the network gives no output, the output has no
    // direction (empty, all zero, not finite), or it has an odd length while
    // compression is on. A FULL network whose output is not 512 long while
    // projecting makes the image library throw cv::Exception.
    ErrorCode getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) const;

    // The model whose name string is `name` ("lite", "lite_v2", "zmv4",
    // "zmv5"); throws std::runtime_error "Unsupported model name: <name>".
    static FacialRecognitionModel getModel(const std::string& name);
    // The name string of this recognizer's model.
    std::string getModelName() const;
    // Sets `out.fr_vector_compression` to whether faceprints are packed.
    void getModelOptions(ModelOptions& out) const;

    // ---- Face geometry: no network, no member state; reentrant.

    // Warps `image` so that the face's first five landmarks land on the
    // reference points of a 112 x 112 chip, widened by the margins (in chip
    // pixels) and then scaled: `out` becomes trunc((top + bottom + 112) *
    // scale) rows by trunc((left + right + 112) * scale) columns of the
    // image's type, pixels outside the image black.
    // `out`'s buffer is written in place when it already has that size and
    // type (so a Mat wrapping caller memory receives the chip); otherwise it
    // is reallocated. `out` may be `image` itself.
    // Only the region of `image` that the chip maps from is read, so images
    // of any size work (see region_warp.h).
    // Returns FAILED, leaving `out` untouched, when the face has fewer than
    // five landmarks, the image is empty, a chip side (alignedChipSide) is
    // refused, no similarity transform can be estimated from the landmarks
    // (e.g. all five coincide or none is finite), or the region the chip maps
    // from has a side of 32,767 pixels or more.
    static ErrorCode alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                               int leftMargin, int topMargin, int rightMargin, int bottomMargin,
                               float scale);

    // Sharpness of an RGB face chip in (0, 1): the share of low-frequency
    // cosine-transform energy beside the DC term, through a fixed logistic
    // curve. Reads no member. A chip without contrast (a constant one, black
    // included) scores 1 / (exp(30.652851) + 1), about 4.9e-14.
    // `image` must have 3 channels and even sides (the cosine transform's
    // limits): otherwise the image library throws cv::Exception and
    // `quality` is untouched.
    ErrorCode estimateFaceImageQuality(const cv::Mat& image, float& quality) const;

    // Head pose from the five landmarks of a face found in an image of
    // `width` x `height` pixels, by a perspective-three-point solve against
    // a fixed four-point face model (focal length = width). The components
    // of the solved rotation vector (axis times angle, radians) are reported
    // as pitch (x), yaw (y) and roll (z).
    // Returns FAILED, writing none of the three outputs, when the face has
    // fewer than five landmarks, a side is below 1, or the solver finds no
    // finite solution.
    static ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, int width, int height,
                                             float& yaw, float& pitch, float& roll);

private:
    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
    FacialRecognitionModel model = FacialRecognitionModel::LITE;
    bool useProjection = false;  // compression on and model FULL
    bool vectorCompression = false;
    cv::Mat projectionMatrix;  // 250 x 512 CV_32FC1 when useProjection, else empty
    // Exactly one slot is filled; calls use the first non-empty one. There is
    // only a processor backend, so the accelerated slot holds one too when
    // the caller asks for acceleration.
    std::unique_ptr<FaceRecognizerCPU> acceleratedBackend;
    std::unique_ptr<FaceRecognizerCPU> processorBackend;
};

}  // namespace Zomerlin
