/*
 * Pins the public value types of zm_types. At compile time it checks the enumerations' underlying
 * type, their lack of implicit conversion to int, chosen enumerator numbers and label names, and
 * that records with declared copy constructors still move without throwing. At run time it checks
 * the defaults of ConfigurationOptions, that copies are independent of their source, and that
 * value-initialisation zeroes the plain records. The OverGarbage helper then builds each record
 * over storage filled with a known byte pattern, to show that plain default-initialisation leaves
 * no member holding leftover bytes.
 */
#include "zm_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <type_traits>

namespace Zomerlin {
namespace {

// The enumeration values are part of the external interface (Python, pickles).
static_assert(std::is_same_v<std::underlying_type_t<ErrorCode>, std::int32_t>);
// ErrorCode is a scoped enumeration, so every comparison below needs static_cast; code relying on
// an implicit conversion would not compile.
static_assert(!std::is_convertible_v<ErrorCode, int>);
// Enumerators keep their numbers, so a new one may only be appended; inserting one before these
// would shift them and fail the build.
static_assert(static_cast<int>(ErrorCode::NO_ERROR) == 0 && static_cast<int>(ErrorCode::FILE_READ_FAIL) == 2 &&
              static_cast<int>(ErrorCode::FAILED) == 6 && static_cast<int>(ErrorCode::ENROLLMENT_ERROR) == 9 &&
              static_cast<int>(ErrorCode::NO_RECORD_FOUND) == 11 && static_cast<int>(ErrorCode::FACE_TOO_FAR) == 16);
static_assert(static_cast<int>(FacialRecognitionModel::FULL) == 2 && static_cast<int>(FacialRecognitionModel::ZMV5) == 3);
static_assert(static_cast<int>(FaceDetectionFilter::UNFILTERED) == 3);
static_assert(static_cast<int>(DatabaseManagementSystem::NONE) == 2);
static_assert(static_cast<int>(ColorCode::yuv_nv12) == 6);
static_assert(static_cast<int>(SpoofLabel::FAKE) == 1 && static_cast<int>(ActiveSpoofStage::FAR) == 1);
static_assert(static_cast<int>(ObjectLabel::person) == 15 && static_cast<int>(ObjectLabel::tvmonitor) == 20);
// The names table is indexed by a label's integer value and can be read at compile time.
static_assert(kObjectLabelNames[static_cast<int>(ObjectLabel::person)] == "person");
static_assert(kObjectLabelNames[static_cast<int>(ObjectLabel::diningtable)] == "diningtable");
// Declared copy constructors must not cost the move operations.
static_assert(std::is_nothrow_move_constructible_v<Faceprint>);
// std::vector relocates its elements by move only when the move constructor is noexcept, and by
// copy otherwise.
static_assert(std::is_nothrow_move_constructible_v<ConfigurationOptions>);

TEST(ConfigurationOptions, DefaultsAreTheDocumentedOnes) {
    const ConfigurationOptions o;
    EXPECT_EQ(o.fr_model, FacialRecognitionModel::ZMV5);
    EXPECT_EQ(o.obj_model, ObjectDetectionModel::ACCURATE);
    EXPECT_EQ(o.smallest_face_height, 40);
    EXPECT_EQ(o.fd_filter, FaceDetectionFilter::BALANCED);
    EXPECT_EQ(o.dbms, DatabaseManagementSystem::SQLITE);
    EXPECT_EQ(o.models_path, "./");
    EXPECT_FALSE(o.fr_vector_compression);
    EXPECT_FALSE(o.enable_GPU.face_detector);
    EXPECT_FALSE(o.enable_GPU.face_recognizer);
    EXPECT_EQ(o.GPU_device_index, 0u);
    EXPECT_TRUE(o.batch_sizes.empty());
    // All seven module flags start off, checked with one combined expression.
    const InitializeModule& m = o.initialize_module;
    EXPECT_FALSE(m.face_detector || m.face_recognizer || m.object_detector || m.bodypose_estimator ||
                 m.liveness || m.active_spoof || m.landmark_detector);
    EXPECT_FALSE(o.encrypt_database.enable_encryption);
    EXPECT_TRUE(o.encrypt_database.key.empty());
}

// EnableGPU is built from a single bool that sets the detector flag and the recognizer flag alike.
TEST(EnableGPU, BoolConstructorSetsBothFlags) {
    for (bool value : {true, false}) {
        SCOPED_TRACE(value);
        const EnableGPU g(value);
        EXPECT_EQ(g.face_detector, value);
        EXPECT_EQ(g.face_recognizer, value);
    }
}

// Changing a copy's vectors and strings must leave the source as it was, for Faceprint and for
// ConfigurationOptions, including its nested key.
TEST(Copies, OwnTheirTextsAndLists) {
    Faceprint source{};
    source.feature_vector = {1.0f, 2.0f};
    source.model_name = "lite";
    Faceprint copy(source);
    copy.feature_vector[0] = 9.0f;
    copy.model_name += "_v2";
    EXPECT_EQ(source.feature_vector[0], 1.0f);
    EXPECT_EQ(source.model_name, "lite");

    ConfigurationOptions options;
    options.batch_sizes = {1, 2};
    ConfigurationOptions other(options);
    other.models_path = "/elsewhere";
    other.batch_sizes.push_back(3);
    other.encrypt_database.key = "secret";
    EXPECT_EQ(options.models_path, "./");
    EXPECT_EQ(options.batch_sizes.size(), 2u);
    EXPECT_TRUE(options.encrypt_database.key.empty());
}

// Empty braces must zero numbers and flags and leave strings empty.
TEST(PlainRecords, ValueInitialiseToZero) {
    const Candidate c{};
    EXPECT_EQ(c.similarity_measure, 0.0f);
    EXPECT_EQ(c.match_probability, 0.0f);
    EXPECT_TRUE(c.identity.empty() && c.UUID.empty());
    const CollectionMetadata m{};
    EXPECT_EQ(m.num_identities, 0u);
    EXPECT_EQ(m.num_faceprints, 0u);
    EXPECT_TRUE(m.model_name.empty());
    EXPECT_FALSE(m.encrypted);
    const Faceprint f{};
    EXPECT_FALSE(f.model_options.fr_vector_compression);
}

// `T x;` (default-initialisation) must not leave a member indeterminate: it is
// made here over memory full of 0xA5 bytes, which any member without an
// initialiser would keep.
template <class T>
class OverGarbage {
public:
    // The bytes are filled first, then T is default-initialised in place without parentheses, so
    // any member lacking an initialiser keeps the 0xA5 pattern and fails the checks.
    OverGarbage() {
        std::memset(storage_, 0xA5, sizeof storage_);
        value_ = new (storage_) T;
    }
    // The object was made with placement new, so it is destroyed by an explicit destructor call;
    // the storage belongs to this object and is not freed.
    ~OverGarbage() { value_->~T(); }
    // Copying is deleted because value_ points into this instance's own storage_.
    OverGarbage(const OverGarbage&) = delete;
    OverGarbage& operator=(const OverGarbage&) = delete;
    const T& operator*() const { return *value_; }

private:
    // Aligned for T so that the placement new may construct a T here.
    alignas(T) unsigned char storage_[sizeof(T)];
    T* value_;
};

TEST(PlainRecords, DefaultInitialisedHoldNoIndeterminateValue) {
    {
        // The flag decides whether the vector is read as floats or as packed
        // 16-bit values.
        OverGarbage<Faceprint> f;
        EXPECT_FALSE((*f).model_options.fr_vector_compression);
        OverGarbage<ModelOptions> o;
        EXPECT_FALSE((*o).fr_vector_compression);
    }
    {
        OverGarbage<Candidate> c;
        EXPECT_EQ((*c).similarity_measure, 0.0f);
        EXPECT_EQ((*c).match_probability, 0.0f);
    }
    {
        OverGarbage<CollectionMetadata> m;
        EXPECT_EQ((*m).num_identities, 0u);
        EXPECT_EQ((*m).num_faceprints, 0u);
        EXPECT_EQ((*m).feature_vector_size_bytes, 0u);
        EXPECT_FALSE((*m).model_options.fr_vector_compression);
        EXPECT_FALSE((*m).encrypted);
    }
    {
        OverGarbage<ImageProperties> p;
        EXPECT_EQ((*p).width + (*p).height + (*p).channels, 0u);
        EXPECT_FALSE((*p).is_GPU_image);
    }
    {
        OverGarbage<BlinkState> b;
        EXPECT_FALSE((*b).is_left_eye_closed || (*b).is_right_eye_closed);
        EXPECT_EQ((*b).left_eye_score + (*b).right_eye_score + (*b).left_eye_aspect_ratio +
                      (*b).right_eye_aspect_ratio,
                  0.0f);
    }
    {
        OverGarbage<FaceBoxAndLandmarks> box;
        EXPECT_EQ((*box).top_left.x + (*box).top_left.y + (*box).bottom_right.x + (*box).bottom_right.y, 0.0f);
        EXPECT_EQ((*box).score, 0.0f);
        OverGarbage<Landmark> joint;
        EXPECT_EQ((*joint).point.x + (*joint).point.y + (*joint).score, 0.0f);
        OverGarbage<BoundingBox> object;
        // An unset label must read as background, not as whatever the bytes spell.
        EXPECT_EQ((*object).label, ObjectLabel::background);
        EXPECT_EQ((*object).probability + (*object).top_left.x + (*object).top_left.y + (*object).width +
                      (*object).height,
                  0.0f);
    }
}

}  // namespace
}  // namespace Zomerlin
