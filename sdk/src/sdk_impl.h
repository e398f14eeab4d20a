// SDK::Impl: the state behind an SDK and the operations it forwards to.
// Internal to the facade (and its tests); not installed.
//
// Models are created either eagerly by the constructor (options.initialize_module)
// or on first use by their getter; a slot once filled keeps its model until the
// SDK is destroyed. A getter whose model constructor throws leaves the slot
// empty, so the next call tries again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <spdlog/logger.h>

#include "face_detector.h"
#include "face_landmark.h"
#include "face_recognizer.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace Zomerlin {

class SDK::Impl {
public:
    // See SDK::SDK(const ConfigurationOptions&). `extraSinks` receive the
    // logger's lines besides standard output (a hook for tests); the public
    // constructor passes none.
    explicit Impl(const ConfigurationOptions& options, std::vector<spdlog::sink_ptr> extraSinks = {});
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The face detector, created on first use. Throws what its constructor throws.
    std::shared_ptr<FaceDetector> getFaceDetector();

    // The face recognizer and the 106-point landmark detector, created on
    // first use. Throw what their constructors throw.
    std::shared_ptr<FaceRecognizer> getFaceRecognizer();
    std::shared_ptr<FaceLandmark> getFaceLandmark();
    // Sets sdk_version, model_name and model_options of `faceprint` from the
    // recognizer (created when needed); feature_vector is left unchanged.
    void populateFaceprintMeta(Faceprint& faceprint);

    // Contracts: the SDK methods of the same names.
    ErrorCode setImage(const std::vector<unsigned char>& encodedImage);
    ErrorCode setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                       int stride);
    ErrorCode setImage(const std::string& imagePath);
    ImageProperties getImageProperties();
    void detectLargestFace(FaceBoxAndLandmarks& face, bool& found);
    std::vector<FaceBoxAndLandmarks> detectFaces();

    // Face operations (sdk_impl_face.cpp).
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, unsigned char* buffer, int marginLeft,
                                 int marginTop, int marginRight, int marginBottom, float scale);
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, std::vector<unsigned char>& chip, int marginLeft,
                                 int marginTop, int marginRight, int marginBottom, float scale);
    ErrorCode getFaceFeatureVector(unsigned char* chip, Faceprint& faceprint);
    ErrorCode getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint);
    ErrorCode getFaceFeatureVectors(const std::vector<unsigned char*>& chips, std::vector<Faceprint>& faceprints);
    ErrorCode getLargestFaceFeatureVector(Faceprint& faceprint, bool& found);
    ErrorCode getFaceLandmarks(const FaceBoxAndLandmarks& face, FaceLandmarks106& landmarks);
    ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch, float& roll);
    ErrorCode estimateFaceImageQuality(unsigned char* chip, float& quality);
    ErrorCode saveFaceImage(unsigned char* image, const std::string& filepath, std::uint32_t height,
                            std::uint32_t width);

    // Model slots: empty until created (eagerly or by their getter).
    std::shared_ptr<FaceDetector> faceDetector;
    std::shared_ptr<FaceRecognizer> faceRecognizer;
    std::shared_ptr<FaceLandmark> faceLandmark;

    // Fixed after construction.
    std::uint32_t numThreads = 0;
    // The current image: 8-bit RGB, owned; empty until the first successful setImage.
    cv::Mat image;
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;

private:
    // Replaces `image` by `decodedBgr` converted to RGB; FAILED (silently)
    // when there is nothing to convert.
    ErrorCode storeDecoded(const cv::Mat& decodedBgr);
};

// The widest face of `faces` (width = bottom_right.x - top_left.x); among
// equally wide faces the earliest. found = false and `face` untouched when
// `faces` is empty.
void selectLargestFace(const std::vector<FaceBoxAndLandmarks>& faces, FaceBoxAndLandmarks& face, bool& found);

// Thread count for a machine reporting `hardwareThreads` (0 counts as 1) given
// the text of OMP_NUM_THREADS (null when unset): a value W read as a formatted
// unsigned extraction is used when 0 < W < the hardware count.
unsigned chooseThreadCount(const char* ompNumThreads, unsigned hardwareThreads);

// Logger level for the text of ZM_LOG_LEVEL (null when unset).
spdlog::level::level_enum logLevelFromEnvironment(const char* zmLogLevel);

}  // namespace Zomerlin
