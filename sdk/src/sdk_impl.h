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
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/utils/logger.defines.hpp>
#include <spdlog/logger.h>

#include "active_spoof.h"
#include "face_detector.h"
#include "face_landmark.h"
#include "face_recognizer.h"
#include "glasses_detector.h"
#include "liveness.h"
#include "mask_detector.h"
#include "matcher.h"
#include "object_detector.h"
#include "pose_estimator.h"
#include "spoof.h"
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
    // The attribute, object and pose models, created on first use. Throw what
    // their constructors throw.
    std::shared_ptr<ObjectDetector> getObjectDetector();
    std::shared_ptr<PoseEstimator> getPoseEstimator();
    std::shared_ptr<Liveness> getLiveness();
    std::shared_ptr<Spoof> getSpoof();
    std::shared_ptr<MaskDetector> getMaskDetector();
    std::shared_ptr<GlassesDetector> getGlassesDetector();
    std::shared_ptr<ActiveSpoof> getActiveSpoof();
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
    ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, const FaceChipBuffer& buffer, int marginLeft,
                                 int marginTop, int marginRight, int marginBottom, float scale);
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

    // The process-wide matcher (MatcherFactory::getMatcher with this SDK's
    // options and logger), created by the first call of the process from any
    // SDK and kept until the process ends; not owned. The first call of this
    // SDK logs a warning when the matcher was created with other identity
    // options (identityOptionsDiffer). Throws what the matcher's construction
    // throws.
    Matcher* getMatcher() const;

    // Collections and identification (sdk_impl_collections.cpp). Contracts:
    // the SDK methods of the same names.
    ErrorCode createDatabaseConnection(const std::string& connection);
    ErrorCode createCollection(const std::string& name);
    ErrorCode loadCollection(const std::string& name);
    ErrorCode createLoadCollection(const std::string& name);
    ErrorCode deleteCollection(const std::string& name);
    ErrorCode removeByUUID(const std::string& UUID);
    ErrorCode removeByIdentity(const std::string& identity, unsigned int& numRemoved);
    ErrorCode getCollectionNames(std::vector<std::string>& names);
    ErrorCode getCollectionMetadata(const std::string& name, CollectionMetadata& metadata);
    ErrorCode getCollectionIdentities(const std::string& name, std::string& json);
    ErrorCode enrollFaceprint(const Faceprint& faceprint, const std::string& identity, std::string& UUID);
    ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found, float threshold);
    ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                    unsigned int numCandidates, float threshold);
    ErrorCode batchIdentifyTopCandidate(const std::vector<Faceprint>& probes, std::vector<Candidate>& candidates,
                                        std::vector<bool>& found, float threshold);

    // Attributes, objects and pose (sdk_impl_attributes.cpp).
    std::vector<BoundingBox> detectObjects();
    std::vector<std::vector<Landmark>> estimatePose(const std::vector<BoundingBox>& boxes);
    ErrorCode drawPose(const std::string& filepath, const std::vector<std::vector<Landmark>>& landmarks);
    ErrorCode detectBlink(const FaceBoxAndLandmarks& face, BlinkState& state);
    ErrorCode checkSpoofImageFaceSize(const FaceBoxAndLandmarks& face, ImageProperties properties,
                                      ActiveSpoofStage stage);
    ErrorCode detectActiveSpoof(const FaceLandmarks106& nearLandmarks, const FaceLandmarks106& farLandmarks,
                                float& score, SpoofLabel& label);
    ErrorCode detectSpoof(const FaceBoxAndLandmarks& face, float threshold, SpoofLabel& label, float& score);
    ErrorCode detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label);
    ErrorCode detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label, float& score);

    // Model slots: empty until created (eagerly or by their getter).
    std::shared_ptr<ObjectDetector> objectDetector;
    std::shared_ptr<PoseEstimator> poseEstimator;
    std::shared_ptr<FaceDetector> faceDetector;
    std::shared_ptr<FaceRecognizer> faceRecognizer;
    std::shared_ptr<Liveness> liveness;
    std::shared_ptr<Spoof> spoof;
    std::shared_ptr<FaceLandmark> faceLandmark;
    std::shared_ptr<MaskDetector> maskDetector;
    std::shared_ptr<GlassesDetector> glassesDetector;
    std::shared_ptr<ActiveSpoof> activeSpoof;

    // Fixed after construction.
    std::uint32_t numThreads = 0;
    // The current image: 8-bit RGB, owned; empty until the first successful setImage.
    cv::Mat image;
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;

private:
    // Whether getMatcher has compared the matcher's options with this SDK's
    // (done once; calls on one SDK do not overlap).
    mutable bool matcherOptionsChecked = false;

    // The standard 112 x 112 chip of `face` in a buffer of its own; the
    // alignment's code (FAILED leaves `chip` empty).
    ErrorCode alignStandardChip(const FaceBoxAndLandmarks& face, cv::Mat& chip) const;

    // Replaces `image` by `decodedBgr` converted to RGB; FAILED (silently)
    // when there is nothing to convert.
    ErrorCode storeDecoded(const cv::Mat& decodedBgr);
};

// The names of the identity options in which `mine` differs from `inUse`
// (the options the process-wide matcher keeps): "dbms", "encryption",
// "encryption key" (compared only when both enable encryption),
// "fr_vector_compression", "fr_model"; empty when none differs. Never the
// key itself.
std::vector<std::string> identityOptionsDiffer(const ConfigurationOptions& mine, const ConfigurationOptions& inUse);

// The JSON text of a collection's identities (SDK::getCollectionIdentities)
// from the matcher's multimap. Throws nlohmann's type error (a
// std::exception) for a text that is not valid UTF-8.
std::string identitiesToJson(const std::unordered_multimap<std::string, std::string>& identities);

// The widest face of `faces` (width = bottom_right.x - top_left.x); among
// equally wide faces the earliest. found = false and `face` untouched when
// `faces` is empty.
void selectLargestFace(const std::vector<FaceBoxAndLandmarks>& faces, FaceBoxAndLandmarks& face, bool& found);

// Thread count for a process that may use `availableCpus` (0 counts as 1)
// given the text of OMP_NUM_THREADS (null when unset): a value W read as a
// formatted unsigned extraction is used when 0 < W < that count.
unsigned chooseThreadCount(const char* ompNumThreads, unsigned availableCpus);

// The CPUs this process may use, at least 1: those of the calling thread's
// affinity mask (taskset, a container's CPU set; the hardware threads when
// the mask cannot be read), lowered to the CPU quota of its cgroup and its
// ancestors where one is set (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up. More threads than this make the image
// library's thread pool warn on standard error and only contend.
unsigned availableCpuCount();

// Whole CPUs, rounded up, of a cgroup v2 "cpu.max" text ("150000 100000":
// 2); 0 for no limit ("max 100000") or a text that is not such a line.
unsigned cpuLimitFromCpuMax(const std::string& cpuMax);
// The same from cgroup v1 texts of cpu.cfs_quota_us ("-1": no limit) and
// cpu.cfs_period_us.
unsigned cpuLimitFromCfs(const std::string& quota, const std::string& period);

// Logger level for the text of ZM_LOG_LEVEL (null when unset).
spdlog::level::level_enum logLevelFromEnvironment(const char* zmLogLevel);

// The image library's log level for this library's `level`: the quieter of
// the two, so that ZM_LOG_LEVEL=OFF silences the image library's own
// warnings (an unreadable file) and a lower level never makes it chattier
// than `openCvOwn` (its level before any SDK, which OPENCV_LOG_LEVEL sets).
cv::utils::logging::LogLevel openCvLogLevel(spdlog::level::level_enum level, cv::utils::logging::LogLevel openCvOwn);

// ---- Pieces of the attribute operations, exposed for their tests.

// The head yaw limit of blink detection, in degrees either side, inclusive.
inline constexpr float kBlinkYawLimitDegrees = 45.0f;
// `yawRadians` in degrees: the product with 57.2958 in double, rounded to float.
float blinkYawDegrees(float yawRadians);
// Whether blink detection goes on at `yawDegrees`: from -45 to 45 inclusive
// (NaN does not).
bool blinkYawAllowed(float yawDegrees);

// The crop that pose estimation cuts around a person box in an image of
// imageCols x imageRows pixels. With (x, y) the box's top-left corner, w and
// h its size, all in single precision: wc = min(imageCols - x, w), hc =
// min(imageRows - y, h), margin L = float(double(wc) * 0.3); the crop is
// left trunc(x - L), top trunc(y - L), width trunc(wc + (L + L)), height
// trunc((L + L) + hc), and the joints found in it move back by (x - L, y - L)
// (unrounded). Pixels of the crop outside the image are white.
struct PersonCrop {
    // False for a degenerate box: a value that is not finite or beyond int,
    // a box with no part inside the image (wc or hc not positive, or the box
    // ending left of or above the image), a crop side below 1 or above
    // 65,500 (what tmp.jpg can hold), a white border on any side wider than
    // the image's larger side (max(imageCols, imageRows)), or a crop of more
    // pixels than four times the image's (or than the pose network's
    // 192 x 256 input, when that is more), which bounds the crop by the
    // image. Nothing else is then set.
    bool valid = false;
    cv::Rect rect;        // may reach past the image
    float shiftX = 0.0f;  // x - L
    float shiftY = 0.0f;  // y - L
};
PersonCrop personCrop(const BoundingBox& box, int imageCols, int imageRows);

// The W x H RGB crop of `image` at `crop` (valid), pixels outside the image
// white: a copy of its own.
cv::Mat cutPersonCrop(const cv::Mat& image, const PersonCrop& crop);

// Writes the RGB image `rgb` as a JPEG file at `path`, first under a unique
// name in the same directory, then renamed over `path`: a reader never sees
// half a file, and a link planted at `path` is replaced, not followed.
// Returns false, logging a warning and leaving `path` as it was, when the
// image cannot be encoded or the file cannot be written.
bool writeJpegReplacing(const cv::Mat& rgb, const std::string& path, spdlog::logger& logger);

}  // namespace Zomerlin
