// Shared value types and enumerations of the library.
//
// Plain records: public fields, no invariants, no virtual operations.
// ConfigurationOptions and its three sub-records declare their defaults; every
// other record's members are value-initialised (zero, false, empty), so that a
// record made with `T x;` is as empty as one made with `T x{};` and never holds
// an indeterminate value (a Faceprint's compression flag decides how its vector
// is read).
//
// This header must stay free of OpenCV, and no translation unit that includes
// it may include zlib, minizip or jpeglib headers: their `FAR` macro would
// rewrite ActiveSpoofStage::FAR.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zomerlin {

template <typename T>
struct Point {
    T x{};  // column
    T y{};  // row
};

// One detected face. Width is bottom_right.x - top_left.x, height likewise.
struct FaceBoxAndLandmarks {
    Point<float> top_left;
    Point<float> bottom_right;
    // The detector fills exactly five: left eye, right eye, nose, left mouth
    // corner, right mouth corner.
    std::vector<Point<float>> landmarks;
    float score{};
};

// 106 landmark points in image pixels, in the landmark network's order.
using FaceLandmarks106 = std::array<Point<float>, 106>;

// Geometry of the standard aligned face chip: 112 x 112, 8-bit RGB, rows packed.
inline constexpr int kFaceChipSide = 112;
inline constexpr int kFaceChipBytes = kFaceChipSide * kFaceChipSide * 3;

struct ModelOptions {
    bool fr_vector_compression{};
};

struct Faceprint {
    // Unit-length floats, or with compression 16-bit values packed two per slot.
    std::vector<float> feature_vector;
    std::string sdk_version;
    std::string model_name;  // "lite", "lite_v2", "zmv4" or "zmv5"
    ModelOptions model_options{};

    Faceprint() = default;
    Faceprint(const Faceprint&) = default;  // member-wise deep copy
    Faceprint(Faceprint&&) = default;
    Faceprint& operator=(const Faceprint&) = default;
    Faceprint& operator=(Faceprint&&) = default;
    ~Faceprint() = default;
};

struct EnableGPU {
    bool face_detector = false;
    bool face_recognizer = false;

    EnableGPU() = default;
    explicit EnableGPU(bool val) : face_detector(val), face_recognizer(val) {}
};

struct InitializeModule {
    bool face_detector = false;
    bool face_recognizer = false;
    bool object_detector = false;
    bool bodypose_estimator = false;
    bool liveness = false;
    bool active_spoof = false;
    bool landmark_detector = false;
};

struct EncryptDatabase {
    bool enable_encryption = false;
    std::string key;
};

enum class ErrorCode : std::int32_t {
    NO_ERROR = 0,
    FILE_READ_FAIL = 2,
    UNSUPPORTED_IMAGE_FORMAT = 3,
    UNSUPPORTED_MODEL = 4,
    NO_FACE_IN_FRAME = 5,
    FAILED = 6,
    COLLECTION_CREATION_ERROR = 7,
    DATABASE_CONNECTION_ERROR = 8,
    ENROLLMENT_ERROR = 9,
    NO_RECORD_FOUND = 11,
    NO_COLLECTION_FOUND = 12,
    COLLECTION_DELETION_ERROR = 13,
    EXTREME_FACE_ANGLE = 14,
    FACE_TOO_CLOSE = 15,
    FACE_TOO_FAR = 16,
};

enum class FacialRecognitionModel : std::int32_t { LITE = 0, LITE_V2 = 1, FULL = 2, ZMV5 = 3 };

enum class FaceDetectionFilter : std::int32_t {
    HIGH_RECALL = 0,
    HIGH_PRECISION = 1,
    BALANCED = 2,
    UNFILTERED = 3,
};

enum class ObjectDetectionModel : std::int32_t { ACCURATE = 0, FAST = 1 };

enum class DatabaseManagementSystem : std::int32_t { SQLITE = 0, POSTGRESQL = 1, NONE = 2 };

enum class ColorCode : std::int32_t {
    bgr = 0,
    rgb = 1,
    bgra = 2,
    rgba = 3,
    gray = 4,
    yuv_i420 = 5,
    yuv_nv12 = 6,
};

enum class MaskLabel : std::int32_t { MASK = 0, NO_MASK = 1 };
enum class GlassesLabel : std::int32_t { GLASSES = 0, NO_GLASSES = 1 };
enum class SpoofLabel : std::int32_t { REAL = 0, FAKE = 1 };
enum class ActiveSpoofStage : std::int32_t { NEAR = 0, FAR = 1 };

enum class ObjectLabel : std::int32_t {
    background = 0,
    aeroplane = 1,
    bicycle = 2,
    bird = 3,
    boat = 4,
    bottle = 5,
    bus = 6,
    car = 7,
    cat = 8,
    chair = 9,
    cow = 10,
    diningtable = 11,
    dog = 12,
    horse = 13,
    motorbike = 14,
    person = 15,
    pottedplant = 16,
    sheep = 17,
    sofa = 18,
    train = 19,
    tvmonitor = 20,
};

// The 21 object class names, indexed by ObjectLabel value. The one table that
// the object detector, the facade and the Python module read.
inline constexpr std::array<std::string_view, 21> kObjectLabelNames = {
    "background", "aeroplane", "bicycle", "bird",  "boat",        "bottle", "bus",
    "car",        "cat",       "chair",   "cow",   "diningtable", "dog",    "horse",
    "motorbike",  "person",    "pottedplant", "sheep", "sofa",    "train",  "tvmonitor",
};

struct ConfigurationOptions {
    FacialRecognitionModel fr_model = FacialRecognitionModel::ZMV5;
    ObjectDetectionModel obj_model = ObjectDetectionModel::ACCURATE;
    // -1 selects the dynamic mode of the face detector.
    std::int32_t smallest_face_height = 40;
    FaceDetectionFilter fd_filter = FaceDetectionFilter::BALANCED;
    DatabaseManagementSystem dbms = DatabaseManagementSystem::SQLITE;
    std::string models_path = "./";
    bool fr_vector_compression = false;
    EnableGPU enable_GPU;
    std::uint32_t GPU_device_index = 0;           // carried, never read
    std::vector<std::uint32_t> batch_sizes;       // carried, never read
    InitializeModule initialize_module;
    EncryptDatabase encrypt_database;

    ConfigurationOptions() = default;
    ConfigurationOptions(const ConfigurationOptions&) = default;  // member-wise deep copy
    ConfigurationOptions(ConfigurationOptions&&) = default;
    ConfigurationOptions& operator=(const ConfigurationOptions&) = default;
    ConfigurationOptions& operator=(ConfigurationOptions&&) = default;
    ~ConfigurationOptions() = default;
};

struct Candidate {
    float similarity_measure{};
    float match_probability{};
    std::string identity;
    std::string UUID;  // 36 lower-case characters
};

struct CollectionMetadata {
    std::string collection_name;
    std::uint64_t num_identities{};
    std::uint64_t num_faceprints{};
    std::string model_name;
    // Number of 4-byte elements of each stored vector (not bytes), low 16 bits.
    std::uint16_t feature_vector_size_bytes{};
    ModelOptions model_options{};
    bool encrypted{};
};

struct ImageProperties {
    std::uint32_t width{};
    std::uint32_t height{};
    std::uint32_t channels{};
    bool is_GPU_image{};
};

struct BlinkState {
    bool is_left_eye_closed{};
    bool is_right_eye_closed{};
    float left_eye_score{};
    float right_eye_score{};
    float left_eye_aspect_ratio{};
    float right_eye_aspect_ratio{};
};

// One body joint.
struct Landmark {
    Point<float> point;
    float score{};
    std::string label;
};

// One detected object.
struct BoundingBox {
    ObjectLabel label{};
    float probability{};
    Point<float> top_left;
    float width{};
    float height{};
};

}  // namespace Zomerlin
