// SDK face operations: chip sizes and the two alignment forms, faceprints
// from chips, faces and the largest face, the modules' lazy and eager
// creation, landmarks, head orientation, chip quality, saved chips and the
// faceprint JSON, on synthetic inputs and the shared test photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "error_text.h"
#include "log_capture.h"
#include "model_loader.h"
#include "model_names.h"
#include "model_pack.h"
#include "sdk_impl.h"
#include "test_paths.h"
#include "tiny_net.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

// Quiet NaN: used as a scale every size check must refuse, and as a prefill that a call must
// overwrite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// LITE options. packed turns fr_vector_compression on.
ConfigurationOptions liteOptions(bool packed = false) {
    ConfigurationOptions o;
    o.fr_model = FacialRecognitionModel::LITE;
    o.fr_vector_compression = packed;
    return o;
}

// Full path of a file in the shared test-photo directory.
std::string photo(const char* name) { return (zmtest::facesDir() / name).string(); }

// Bitwise comparison through memcmp, stricter than ==. -0.0 and 0.0 differ, and two NaNs match if
// their bits match.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ------------------------------------------------------------ chip sizes

TEST(AlignedFaceSize, FloatRuleFormulaAndRefusals) {
    struct Case {
        const char* label;
        int left, top, right, bottom;
        float scale;
        bool usable;
        int width, height;
        bool matchesFormula;
    };
    // Width is int(float(112 + left + right) * scale). For example, left 5 at 1.5 gives 175.5,
    // which becomes 175; height is 112 * 1.5 = 168. Scale 0.008 gives 0.896, which truncates to 0
    // and is unusable. Margins of 32654 reach 32766, still usable, while 32767 is refused. Two int
    // margins that overflow are refused, but ones that cancel in 64 bits give 112 again.
    const Case cases[] = {
        {"default", 0, 0, 0, 0, 1.f, true, 112, 112, true},
        {"scale 0.5", 0, 0, 0, 0, 0.5f, true, 56, 56, true},
        {"margins 10", 10, 10, 10, 10, 1.f, true, 132, 132, true},
        {"left 5, scale 1.5", 5, 0, 0, 0, 1.5f, true, 175, 168, true},
        {"truncated", 0, 0, 1, 1, 0.5f, true, 56, 56, true},
        // float(120) * 2.05f rounds to 246.0 in single precision; the
        // documented formula in double gives 245.99999..., so 245.
        {"2.05: float rule above the formula", 4, 0, 4, 0, 2.05f, true, 246, 229, false},
        {"widest the warp writes", 32654, 0, 0, 0, 1.f, true, 32766, 112, true},
        {"side of 32767", 32655, 0, 0, 0, 1.f, false, 0, 0, false},
        {"zero width", -56, 0, -56, 0, 1.f, false, 0, 0, false},
        {"negative height", 0, -200, 0, 0, 1.f, false, 0, 0, false},
        {"truncated to zero", 0, 0, 0, 0, 0.008f, false, 0, 0, false},
        {"zero scale", 0, 0, 0, 0, 0.f, false, 0, 0, false},
        {"negative scale", 0, 0, 0, 0, -1.f, false, 0, 0, false},
        {"NaN scale", 0, 0, 0, 0, kNaN, false, 0, 0, false},
        {"margins overflowing an int", 2147483647, 0, 2147483647, 0, 1.f, false, 0, 0, false},
        {"margins cancelling in 64 bits", 2147483647, 0, -2147483647, 0, 1.f, true, 112, 112, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AlignedFaceSize size = alignedFaceSize(c.left, c.top, c.right, c.bottom, c.scale);
        EXPECT_EQ(size.usable, c.usable);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(size.matchesFormula, c.matchesFormula);
        // Three bytes per pixel, so an unusable size reports 0 bytes.
        EXPECT_EQ(size.bytes(), static_cast<size_t>(c.width) * c.height * 3);
    }
}

// ------------------------------------------------------------ on a photo

class SdkFacePhoto : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture runs on the largest face detected in the shared portrait
        // photo.
        ASSERT_EQ(sdk_.setImage(photo("obama.jpg")), ErrorCode::NO_ERROR);
        bool found = false;
        // Only found is checked; the return code of the detection is not.
        sdk_.detectLargestFace(face_, found);
        ASSERT_TRUE(found);
    }
    SDK sdk_{liteOptions()};
    FaceBoxAndLandmarks face_{};
};

TEST_F(SdkFacePhoto, AddressAndVectorFormsGiveTheSameChip) {
    const struct {
        const char* label;
        int left, top, right, bottom;
        float scale;
    } cases[] = {{"standard", 0, 0, 0, 0, 1.f}, {"margins", 10, 20, 10, 20, 1.f}, {"half", 0, 0, 0, 0, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const AlignedFaceSize size = alignedFaceSize(c.left, c.top, c.right, c.bottom, c.scale);
        std::vector<unsigned char> chip;
        ASSERT_EQ(sdk_.extractAlignedFace(face_, chip, c.left, c.top, c.right, c.bottom, c.scale),
                  ErrorCode::NO_ERROR);
        // The vector form resizes its output to exactly the size the chip rule gives.
        ASSERT_EQ(chip.size(), size.bytes());
        // One guard byte past the chip: the address form writes exactly the chip.
        std::vector<unsigned char> buffer(size.bytes() + 1, 0xA5);
        ASSERT_EQ(sdk_.extractAlignedFace(face_, buffer.data(), c.left, c.top, c.right, c.bottom, c.scale),
                  ErrorCode::NO_ERROR);
        // The guard byte is untouched, then removed so the comparison sees only the chip.
        EXPECT_EQ(buffer.back(), 0xA5);
        buffer.pop_back();
        EXPECT_EQ(buffer, chip);
        // At least one nonzero byte, so two blank outputs cannot pass the equality check above.
        EXPECT_GT(std::count_if(chip.begin(), chip.end(), [](unsigned char v) { return v != 0; }), 0);
    }
}

TEST_F(SdkFacePhoto, AddressFormRefusesWithoutWriting) {
    FaceBoxAndLandmarks noLandmarks = face_;
    noLandmarks.landmarks.clear();
    const struct {
        const char* label;
        FaceBoxAndLandmarks face;
        int left, right;
        float scale;
        bool nullBuffer;
    } cases[] = {
        {"null buffer", face_, 0, 0, 1.f, true},
        {"2.05: the caller's buffer would be too small", face_, 4, 4, 2.05f, false},
        {"side of 32767", face_, 32655, 0, 1.f, false},
        {"zero width", face_, -56, -56, 1.f, false},
        {"NaN scale", face_, 0, 0, kNaN, false},
        {"no landmarks", noLandmarks, 0, 0, 1.f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // 270000 prefilled bytes, more than any chip these cases could produce. Any write would
        // land inside the buffer and break the all-0xA5 check.
        std::vector<unsigned char> buffer(300 * 300 * 3, 0xA5);
        EXPECT_EQ(sdk_.extractAlignedFace(c.face, c.nullBuffer ? nullptr : buffer.data(), c.left, 0, c.right, 0,
                                          c.scale),
                  ErrorCode::FAILED);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char v) { return v == 0xA5; }));
    }
}

// A caller sizes the buffer by the documented formula, int((112 + left +
// right) * scale) by int((112 + top + bottom) * scale), with its own scale in
// double (Python's float): formulaSizedChipBuffer gives that buffer, and the
// form with the buffer's sides takes it. The chip is cut with the scale
// rounded to single precision, which for scales just below or above an
// integer product can be a pixel larger (or smaller) than the formula's:
// then the call must refuse and leave the buffer alone. Guard bytes after the
// buffer catch any write past it (the warp runs in the image library, which
// the sanitizers do not see into).
TEST_F(SdkFacePhoto, AddressFormStaysInsideABufferSizedByTheFormula) {
    const struct {
        const char* label;
        int left, top, right, bottom;
        double scale;
        bool cut;  // NO_ERROR with the chip filling the buffer, else FAILED with nothing written
    } cases[] = {
        {"standard", 0, 0, 0, 0, 1.0, true},
        {"0.3, margins 4: 36 x 36 either way", 4, 4, 4, 4, 0.3, true},
        {"0.29999999999, margins 4: formula 35, single precision 36", 4, 4, 4, 4, 0.29999999999, false},
        {"0.30000000001, margins 4", 4, 4, 4, 4, 0.30000000001, true},
        {"0.49999999999: formula 55, single precision 56", 0, 0, 0, 0, 0.49999999999, false},
        {"0.5", 0, 0, 0, 0, 0.5, true},
        {"0.50000000001", 0, 0, 0, 0, 0.50000000001, true},
        {"2.05, margins 4: formula 245 x 245, single precision 246 x 246", 4, 4, 4, 4, 2.05, false},
        {"2.0499999999, margins 4", 4, 4, 4, 4, 2.0499999999, false},
        {"2.0500000001, margins 4: 246 x 246 either way", 4, 4, 4, 4, 2.0500000001, true},
        {"2.05 without margins: 229 x 229 either way", 0, 0, 0, 0, 2.05, true},
        {"2.9999999999: formula 335, single precision 336", 0, 0, 0, 0, 2.9999999999, false},
        {"3.0000000001", 0, 0, 0, 0, 3.0000000001, true},
        {"only the width disagrees", 4, 0, 4, 0, 0.29999999999, false},
        {"only the height disagrees", 0, 4, 0, 4, 0.29999999999, false},
        // float(31/112 + 1e-9) x 112 stays below 31: a chip a pixel smaller
        // than the buffer, whose rows the caller would read sheared.
        {"31/112 + 1e-9: formula 31, single precision 30", 0, 0, 0, 0, 31.0 / 112 + 1e-9, false},
        {"margins 10, 1.5", 10, 20, 10, 20, 1.5, true},
        {"0.7, margins 10", 10, 10, 10, 10, 0.7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Computed in double, as the caller would. For example, with scale 0.49999999999, 112 *
        // scale is 55.99999999888 and truncates to 55. The single-precision scale rounds up to 0.5
        // and gives 56.
        const int width = static_cast<int>((112 + c.left + c.right) * c.scale);
        const int height = static_cast<int>((112 + c.top + c.bottom) * c.scale);
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
        // Room for the whole chip the single-precision rule gives, and more.
        const AlignedFaceSize cut = alignedFaceSize(c.left, c.top, c.right, c.bottom, chipScale(c.scale));
        ASSERT_TRUE(cut.usable);
        // Worked example: at 2.05 with margins 4, the formula needs 245 * 245 * 3 = 180075 bytes
        // and the chip is 246 * 246 * 3 = 181548. That is 1473 extra, plus 4096, so even a whole
        // chip's overrun stays inside the prefilled area.
        const std::size_t guard = std::max(cut.bytes(), bytes) - bytes + 4096;
        std::vector<unsigned char> buffer(bytes + guard, 0xA5);

        // Wraps the pointer with the formula's sides. The two asserts confirm those sides match
        // the double computation above.
        const FaceChipBuffer sized =
            formulaSizedChipBuffer(buffer.data(), c.left, c.top, c.right, c.bottom, c.scale);
        ASSERT_EQ(sized.width, width);
        ASSERT_EQ(sized.height, height);
        const ErrorCode code =
            sdk_.extractAlignedFace(face_, sized, c.left, c.top, c.right, c.bottom, chipScale(c.scale));

        // Checked in every case, success or refusal: no byte beyond the formula-sized region may
        // change.
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(bytes), buffer.end(),
                                [](unsigned char v) { return v == 0xA5; }))
            << "written past the " << width << " x " << height << " buffer";
        if (!c.cut) {
            EXPECT_EQ(code, ErrorCode::FAILED);
            // A refusal leaves the whole buffer untouched, the formula-sized part included.
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char v) { return v == 0xA5; }));
            continue;
        }
        EXPECT_EQ(code, ErrorCode::NO_ERROR);
        // In every accepted case here, the float rule and the formula give the same sides.
        ASSERT_EQ(cut.width, width);
        ASSERT_EQ(cut.height, height);
        std::vector<unsigned char> chip;
        ASSERT_EQ(sdk_.extractAlignedFace(face_, chip, c.left, c.top, c.right, c.bottom, chipScale(c.scale)),
                  ErrorCode::NO_ERROR);
        // Drops the guard so the comparison covers only the chip, against the vector form's
        // output.
        buffer.resize(bytes);
        EXPECT_TRUE(buffer == chip) << "the buffer does not hold the chip";
    }
}

// Every scale has a buffer the address form fills: one of the chip's own
// size, given with its sides (the size the vector form returns). A buffer of
// any other size is refused with nothing written and a warning naming both
// sizes; so is the float form when the formula misses the chip.
TEST(SdkFaceChipBuffer, TheChipsOwnSizeIsAcceptedAnyOtherRefusedWithBothSizesLogged) {
    auto sink = std::make_shared<zmtest::CaptureSink>();
    // Impl form with a capture sink, so the refusal warnings can be read.
    SDK::Impl sdk(liteOptions(), {sink});
    ASSERT_EQ(sdk.setImage(photo("obama.jpg")), ErrorCode::NO_ERROR);
    FaceBoxAndLandmarks face{};
    bool found = false;
    sdk.detectLargestFace(face, found);
    ASSERT_TRUE(found);
    const struct {
        const char* label;
        int margins;
        float scale;
        int width, height;  // the buffer's sides
        bool cut;
        const char* logged;  // a piece of the warning, or null: none
    } cases[] = {
        {"2.05, margins 4: the chip's 246 x 246", 4, 2.05f, 246, 246, true, nullptr},
        {"2.05, margins 4: the formula's 245 x 245", 4, 2.05f, 245, 245, false,
         "The face chip buffer is 245 x 245 pixels, but margins 4, 4, 4, 4 and scale 2.05 give a chip of 246 x 246 "
         "pixels"},
        {"2.05, margins 4: one side off", 4, 2.05f, 246, 245, false, "buffer is 246 x 245 pixels"},
        {"standard chip", 0, 1.f, 112, 112, true, nullptr},
        {"standard chip, sides swapped with another", 0, 1.f, 56, 224, false, "buffer is 56 x 224 pixels"},
        {"no usable chip", 0, 0.f, 112, 112, false, "give no usable face chip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int m = c.margins;
        std::vector<unsigned char> chip;
        // The vector form's chip is the reference. Its code is checked only in the accepted cases.
        const ErrorCode vectorCode = sdk.extractAlignedFace(face, chip, m, m, m, m, c.scale);
        const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 3;
        std::vector<unsigned char> buffer(bytes + 4096, 0xA5);
        // Counted before the call, so each case sees only the lines its own call adds.
        const std::size_t before = sink->lines().size();
        const ErrorCode code =
            sdk.extractAlignedFace(face, FaceChipBuffer{buffer.data(), c.width, c.height}, m, m, m, m, c.scale);
        const std::vector<zmtest::LogLine> lines = sink->lines();
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(bytes), buffer.end(),
                                [](unsigned char v) { return v == 0xA5; }));
        if (c.cut) {
            ASSERT_EQ(code, ErrorCode::NO_ERROR);
            ASSERT_EQ(vectorCode, ErrorCode::NO_ERROR);
            buffer.resize(bytes);
            EXPECT_TRUE(buffer == chip) << "the buffer does not hold the vector form's chip";
            // An accepted call logs nothing.
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        EXPECT_EQ(code, ErrorCode::FAILED);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char v) { return v == 0xA5; }));
        // A refusal logs exactly one warning containing the case's expected piece.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().level, spdlog::level::warn);
        EXPECT_NE(lines.back().message.find(c.logged), std::string::npos) << lines.back().message;
    }
    // The float form sizes the buffer by the formula: at 2.05 with margins 4
    // it refuses, and says why.
    std::vector<unsigned char> formulaSized(245 * 245 * 3 + 4096, 0xA5);
    const std::size_t before = sink->lines().size();
    // The float-scale address form assumes the formula's 245 x 245, which disagrees with the 246 x
    // 246 chip. So it refuses and leaves the buffer alone.
    EXPECT_EQ(sdk.extractAlignedFace(face, formulaSized.data(), 4, 4, 4, 4, 2.05f), ErrorCode::FAILED);
    EXPECT_TRUE(std::all_of(formulaSized.begin(), formulaSized.end(), [](unsigned char v) { return v == 0xA5; }));
    ASSERT_EQ(sink->lines().size(), before + 1);
    EXPECT_NE(sink->lines().back().message.find("245 x 245 pixels, but margins 4, 4, 4, 4 and scale 2.05 give a "
                                                "chip of 246 x 246"),
              std::string::npos);
}

TEST_F(SdkFacePhoto, VectorFormIsZeroWhereNothingWasAligned) {
    std::vector<unsigned char> chip(5, 9);
    // Margins 4, 0, 4, 0 at 2.05 resize the 5-byte vector to 246 * 229 * 3 = 169002 bytes.
    EXPECT_EQ(sdk_.extractAlignedFace(face_, chip, 4, 0, 4, 0, 2.05f), ErrorCode::NO_ERROR);
    EXPECT_EQ(chip.size(), 246u * 229u * 3u);  // the float rule
    FaceBoxAndLandmarks noLandmarks = face_;
    noLandmarks.landmarks.clear();
    // Alignment fails without landmarks. With the default arguments, the vector still comes back
    // as kFaceChipBytes of zeros.
    EXPECT_EQ(sdk_.extractAlignedFace(noLandmarks, chip), ErrorCode::FAILED);
    ASSERT_EQ(chip.size(), static_cast<size_t>(kFaceChipBytes));
    EXPECT_TRUE(std::all_of(chip.begin(), chip.end(), [](unsigned char v) { return v == 0; }));
    // An unusable size (scale 0) leaves the vector empty instead of zero-filled.
    EXPECT_EQ(sdk_.extractAlignedFace(face_, chip, 0, 0, 0, 0, 0.f), ErrorCode::FAILED);
    EXPECT_TRUE(chip.empty());
}

TEST_F(SdkFacePhoto, FaceprintsFromChipFaceAndLargestFaceAgree) {
    std::vector<unsigned char> chip;
    ASSERT_EQ(sdk_.extractAlignedFace(face_, chip), ErrorCode::NO_ERROR);
    Faceprint fromChip{}, fromFace{}, largest{};
    // The chip-pointer form reads one default-size chip from the address.
    ASSERT_EQ(sdk_.getFaceFeatureVector(chip.data(), fromChip), ErrorCode::NO_ERROR);
    ASSERT_EQ(sdk_.getFaceFeatureVector(face_, fromFace), ErrorCode::NO_ERROR);
    bool found = false;
    ASSERT_EQ(sdk_.getLargestFaceFeatureVector(largest, found), ErrorCode::NO_ERROR);
    EXPECT_TRUE(found);
    for (const Faceprint* f : {&fromChip, &fromFace, &largest}) {
        EXPECT_EQ(f->sdk_version, SDK::getVersion());
        EXPECT_EQ(f->model_name, "lite");
        EXPECT_FALSE(f->model_options.fr_vector_compression);
        // LITE gives 128 values, and the faceprints from the chip, the face and the largest face
        // match bit for bit.
        ASSERT_EQ(f->feature_vector.size(), 128u);
        EXPECT_TRUE(sameBytes(f->feature_vector, fromChip.feature_vector));
    }
    float norm = 0.f;
    for (float v : fromChip.feature_vector) norm += v * v;
    // The squared length is 1 within 1e-5, so the vectors come out unit length.
    EXPECT_NEAR(norm, 1.f, 1e-5f);

    // A list: one faceprint per chip in order, a null chip keeping an
    // empty vector but its descriptive fields, and NO_ERROR all the same.
    std::vector<unsigned char> other(kFaceChipBytes, 128);
    std::vector<Faceprint> list(3);
    ASSERT_EQ(sdk_.getFaceFeatureVectors({chip.data(), nullptr, other.data()}, list), ErrorCode::NO_ERROR);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(sameBytes(list[0].feature_vector, fromChip.feature_vector));
    // The null chip gets an empty vector yet keeps model_name, and the call as a whole still
    // returns NO_ERROR.
    EXPECT_TRUE(list[1].feature_vector.empty());
    EXPECT_EQ(list[1].model_name, "lite");
    EXPECT_EQ(list[2].feature_vector.size(), 128u);
    // A constant chip of 128s yields a different vector from the face's chip.
    EXPECT_FALSE(sameBytes(list[2].feature_vector, fromChip.feature_vector));
}

TEST_F(SdkFacePhoto, FailedAlignmentLeavesTheFaceprint) {
    FaceBoxAndLandmarks noLandmarks = face_;
    noLandmarks.landmarks.clear();
    Faceprint f{};
    f.model_name = "kept";
    // A failed alignment returns FAILED before the faceprint is touched, so model_name keeps the
    // caller's text.
    EXPECT_EQ(sdk_.getFaceFeatureVector(noLandmarks, f), ErrorCode::FAILED);
    EXPECT_EQ(f.model_name, "kept");

    Faceprint meta{};
    // The cast selects the chip-pointer overload; a bare nullptr could match other overloads too.
    EXPECT_EQ(sdk_.getFaceFeatureVector(static_cast<unsigned char*>(nullptr), meta), ErrorCode::FAILED);
    EXPECT_EQ(meta.model_name, "lite");  // set before the chip is read
    EXPECT_TRUE(meta.feature_vector.empty());
}

TEST_F(SdkFacePhoto, HeadOrientationAndQuality) {
    // NaN prefill, so each angle must be written by the call.
    float yaw = kNaN, pitch = kNaN, roll = kNaN;
    ASSERT_EQ(sdk_.estimateHeadOrientation(face_, yaw, pitch, roll), ErrorCode::NO_ERROR);
    // A frontal portrait: every angle well under a quarter turn.
    for (float a : {yaw, pitch, roll}) EXPECT_LT(std::fabs(a), 0.8f);

    FaceBoxAndLandmarks four = face_;
    // With only four landmarks the estimate fails and sets all three angles to 0.
    four.landmarks.resize(4);
    yaw = pitch = roll = kNaN;
    EXPECT_EQ(sdk_.estimateHeadOrientation(four, yaw, pitch, roll), ErrorCode::FAILED);
    EXPECT_EQ(yaw, 0.f);
    EXPECT_EQ(pitch, 0.f);
    EXPECT_EQ(roll, 0.f);

    std::vector<unsigned char> chip;
    ASSERT_EQ(sdk_.extractAlignedFace(face_, chip), ErrorCode::NO_ERROR);
    float quality = kNaN;
    // The quality of a real chip lies strictly between 0 and 1.
    ASSERT_EQ(sdk_.estimateFaceImageQuality(chip.data(), quality), ErrorCode::NO_ERROR);
    EXPECT_GT(quality, 0.f);
    EXPECT_LT(quality, 1.f);
    quality = kNaN;
    // A null chip fails and sets quality to 0.
    EXPECT_EQ(sdk_.estimateFaceImageQuality(nullptr, quality), ErrorCode::FAILED);
    EXPECT_EQ(quality, 0.f);
}

TEST(SdkFace, LargestFaceWithoutAFace) {
    SDK sdk(liteOptions());
    // cv::Mat takes rows first (200), while setImage below takes width 240 and then height 200.
    cv::Mat grey(200, 240, CV_8UC3, cv::Scalar::all(128));
    ASSERT_EQ(sdk.setImage(grey.data, 240, 200, ColorCode::rgb), ErrorCode::NO_ERROR);
    Faceprint f{};
    f.model_name = "stale";
    f.feature_vector = {1.f};
    bool found = true;
    // With no face found, the faceprint is cleared completely. A failed alignment, by contrast,
    // leaves it as it was.
    EXPECT_EQ(sdk.getLargestFaceFeatureVector(f, found), ErrorCode::NO_FACE_IN_FRAME);
    EXPECT_FALSE(found);
    EXPECT_TRUE(f.feature_vector.empty());
    EXPECT_TRUE(f.model_name.empty());
    EXPECT_TRUE(f.sdk_version.empty());
}

TEST(SdkFace, BeforeAnyImage) {
    SDK sdk(liteOptions());
    FaceBoxAndLandmarks face{};
    // Landmarks are given by hand, yet with no image set, extraction and head orientation both
    // fail.
    face.landmarks = {{38.f, 51.f}, {73.f, 51.f}, {56.f, 71.f}, {41.f, 92.f}, {70.f, 92.f}};
    std::vector<unsigned char> buffer(kFaceChipBytes, 1);
    EXPECT_EQ(sdk.extractAlignedFace(face, buffer.data()), ErrorCode::FAILED);
    float yaw = 1, pitch = 1, roll = 1;
    EXPECT_EQ(sdk.estimateHeadOrientation(face, yaw, pitch, roll), ErrorCode::FAILED);
    Faceprint f{};
    bool found = true;
    // Before any image, the largest-face call reports no face in frame.
    EXPECT_EQ(sdk.getLargestFaceFeatureVector(f, found), ErrorCode::NO_FACE_IN_FRAME);
}

// ------------------------------------------------------------ modules

class SdkFaceModules : public ::testing::Test {
protected:
    // Points models_path at the test's temporary directory, so only model files the test packs
    // there can be loaded.
    ConfigurationOptions options(FacialRecognitionModel model) {
        ConfigurationOptions o;
        o.fr_model = model;
        o.models_path = models_.path().string();
        return o;
    }
    // A landmark network whose 212 outputs are all 0.25.
    void packLandmarkModel() {
        zmtest::TinyNet net;
        // The output layer "fc1" emits 212 constant values: two for each of the 106 points read
        // back below.
        net.input("data").memoryData("fc1", 212, 0, 0, std::vector<float>(212, 0.25f));
        // Written under the landmark model's file name, inside the temporary models directory.
        zmtest::packTinyNet(net, models_ / FACE_LANDMARKS_V2_MODEL_NAME);
    }
    zmtest::TempDir models_;
};

TEST_F(SdkFaceModules, RecognizerIsCreatedOnFirstNeedAndKept) {
    SDK::Impl impl(options(FacialRecognitionModel::LITE));
    std::vector<Faceprint> list(2);
    // An empty chip list returns NO_ERROR and empties the list without creating a recognizer.
    EXPECT_EQ(impl.getFaceFeatureVectors({}, list), ErrorCode::NO_ERROR);
    EXPECT_TRUE(list.empty());
    float yaw, pitch, roll;
    (void)impl.estimateHeadOrientation(FaceBoxAndLandmarks{}, yaw, pitch, roll);
    EXPECT_EQ(impl.faceRecognizer, nullptr);

    std::vector<unsigned char> chip(kFaceChipBytes, 100);
    Faceprint f{};
    EXPECT_EQ(impl.getFaceFeatureVector(chip.data(), f), ErrorCode::NO_ERROR);
    // The first call that needs the recognizer creates it. The quality call must reuse this same
    // pointer.
    const auto first = impl.faceRecognizer;
    ASSERT_NE(first, nullptr);
    float quality = 0;
    EXPECT_EQ(impl.estimateFaceImageQuality(chip.data(), quality), ErrorCode::NO_ERROR);
    EXPECT_EQ(impl.faceRecognizer, first);

    ConfigurationOptions eager = options(FacialRecognitionModel::LITE);
    eager.initialize_module.face_recognizer = true;
    // The eager flag creates the LITE recognizer at construction, even with an empty models
    // directory.
    EXPECT_NE(SDK::Impl(eager).faceRecognizer, nullptr);
}

// Every call that needs a recognizer whose model file is missing throws the
// missing-file message and leaves the slot empty; the next call tries again.
TEST_F(SdkFaceModules, MissingRecognitionModelThrowsOnEveryCallThatNeedsIt) {
    // ZMV5 with an empty models directory, so its model file cannot be found.
    SDK::Impl impl(options(FacialRecognitionModel::ZMV5));
    ASSERT_EQ(impl.setImage(photo("obama.jpg")), ErrorCode::NO_ERROR);
    FaceBoxAndLandmarks face{};
    bool found = false;
    impl.detectLargestFace(face, found);
    ASSERT_TRUE(found);
    // The expected text is the fixed missing-file sentence followed by modelFileAdvice for this
    // directory and model.
    const std::string message =
        "Unable to open model file (face_recognition_cpu_v5.zomerlin.enc). Be sure to run "
        "download_face_recognition_zmv5_cpu.sh and set the modelsPath correctly. " +
        modelFileAdvice(models_.path().string(), ZMV5_MODEL_NAME);
    std::vector<unsigned char> chip(kFaceChipBytes, 100);
    Faceprint f{};
    std::vector<Faceprint> list;
    float quality = 0;
    bool foundToo = false;
    const struct {
        const char* label;
        std::function<void()> call;
    } calls[] = {
        {"chip", [&] { impl.getFaceFeatureVector(chip.data(), f); }},
        {"face", [&] { impl.getFaceFeatureVector(face, f); }},
        {"chips", [&] { impl.getFaceFeatureVectors({chip.data()}, list); }},
        {"largest face", [&] { impl.getLargestFaceFeatureVector(f, foundToo); }},
        {"quality", [&] { impl.estimateFaceImageQuality(chip.data(), quality); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(zmtest::errorOf(c.call), message);
        // The slot stays null after each throw, so the next call tries to load the model again.
        EXPECT_EQ(impl.faceRecognizer, nullptr);
    }
    // Calls that need no recognizer still succeed: an empty list, head orientation and alignment.
    EXPECT_EQ(impl.getFaceFeatureVectors({}, list), ErrorCode::NO_ERROR);
    float yaw, pitch, roll;
    EXPECT_EQ(impl.estimateHeadOrientation(face, yaw, pitch, roll), ErrorCode::NO_ERROR);
    std::vector<unsigned char> aligned;
    EXPECT_EQ(impl.extractAlignedFace(face, aligned, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
}

TEST_F(SdkFaceModules, LandmarkDetectorLazyAndEager) {
    {
        // Scoped so this Impl is destroyed before the landmark model is packed into the directory.
        SDK::Impl impl(options(FacialRecognitionModel::ZMV5));
        FaceLandmarks106 points{};
        EXPECT_EQ(zmtest::errorOf([&] { impl.getFaceLandmarks(FaceBoxAndLandmarks{}, points); }),
                  "Unable to open model file (face_landmark_detector_v2.zomerlin.enc). Be sure to run "
                  "download_face_landmarks_v2.sh and set the modelsPath correctly. " +
                      modelFileAdvice(models_.path().string(), FACE_LANDMARKS_V2_MODEL_NAME));
        // The failed load leaves faceLandmark null.
        EXPECT_EQ(impl.faceLandmark, nullptr);
    }
    packLandmarkModel();
    SDK::Impl impl(options(FacialRecognitionModel::ZMV5));
    cv::Mat image(200, 200, CV_8UC3, cv::Scalar(10, 20, 30));
    ASSERT_EQ(impl.setImage(image.data, 200, 200, ColorCode::rgb, 0), ErrorCode::NO_ERROR);
    FaceBoxAndLandmarks face{};
    // A box from 32 to 160 on both axes, centred at 96.
    face.top_left = {32, 32};
    face.bottom_right = {160, 160};
    FaceLandmarks106 points{};
    ASSERT_EQ(impl.getFaceLandmarks(face, points), ErrorCode::NO_ERROR);
    const auto first = impl.faceLandmark;
    ASSERT_NE(first, nullptr);
    // Box centre (96, 96), s = 1: network value 0.25 is view pixel 120.
    EXPECT_FLOAT_EQ(points[0].x, 120.f);
    EXPECT_FLOAT_EQ(points[105].y, 120.f);
    // The second call reuses the detector created by the first.
    EXPECT_EQ(impl.getFaceLandmarks(face, points), ErrorCode::NO_ERROR);
    EXPECT_EQ(impl.faceLandmark, first);

    const struct {
        const char* label;
        // A pointer to member, so one loop can set each flag in turn.
        bool InitializeModule::*flag;
    } flags[] = {{"liveness", &InitializeModule::liveness},
                 {"active_spoof", &InitializeModule::active_spoof},
                 {"landmark_detector", &InitializeModule::landmark_detector}};
    // The liveness flag creates the blink model first, which needs its file.
    zmtest::TinyNet blink;
    blink.input("/input_31").memoryData("activation1", 1, 0, 0, {0.9f});
    zmtest::packTinyNet(blink, models_ / BLINK_DETECTOR_V1_MODEL_NAME);
    for (const auto& c : flags) {
        SCOPED_TRACE(c.label);
        ConfigurationOptions eager = options(FacialRecognitionModel::ZMV5);
        eager.initialize_module.*c.flag = true;
        SDK::Impl eagerImpl(eager);
        // Each flag on its own creates the landmark detector at construction, while the recognizer
        // stays null.
        EXPECT_NE(eagerImpl.faceLandmark, nullptr);
        EXPECT_EQ(eagerImpl.faceRecognizer, nullptr);
    }
}

// ------------------------------------------------------------ saved chips

TEST(SdkSaveFaceImage, WritesAJpegOrLogsWhyNot) {
    zmtest::TempDir dir;
    auto sink = std::make_shared<zmtest::CaptureSink>();
    SDK::Impl impl(liteOptions(), {sink});
    // The lines logged at construction are counted here, so the later checks exclude them.
    const size_t constructionLines = sink->lines().size();  // the LITE warning
    std::vector<unsigned char> chip(kFaceChipBytes);
    // Every third byte is 200, starting at 0: the first channel of each pixel, red in the chip's
    // order.
    for (size_t i = 0; i < chip.size(); i += 3) chip[i] = 200;  // pure red
    ASSERT_EQ(impl.saveFaceImage(chip.data(), (dir / "chip").string(), 112, 112), ErrorCode::NO_ERROR);
    const cv::Mat read = cv::imread((dir / "chip.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(read.size(), cv::Size(112, 112));
    const cv::Vec3b centre = read.at<cv::Vec3b>(56, 56);  // BGR in the file
    // JPEG is lossy, hence the tolerance of 8 on red and the limit of 8 on blue.
    EXPECT_NEAR(centre[2], 200, 8);
    EXPECT_LE(centre[0], 8);

    std::vector<unsigned char> wide(30 * 40 * 3, 90);
    // Height 30 comes before width 40 in the arguments. The file reads back as cv::Size(40, 30)
    // because cv::Size is width first.
    ASSERT_EQ(impl.saveFaceImage(wide.data(), (dir / "wide").string(), 30, 40), ErrorCode::NO_ERROR);
    EXPECT_EQ(cv::imread((dir / "wide.jpg").string()).size(), cv::Size(40, 30));
    // Successful saves log nothing.
    EXPECT_EQ(sink->lines().size(), constructionLines);

    const struct {
        const char* label;
        unsigned char* data;
        std::string path;
        std::uint32_t height, width;
    } failures[] = {
        {"missing directory", chip.data(), (dir / "no" / "such" / "chip").string(), 112, 112},
        {"null image", nullptr, (dir / "null").string(), 112, 112},
        {"zero height", chip.data(), (dir / "zero").string(), 0, 112},
        {"beyond JPEG", chip.data(), (dir / "huge").string(), 1, 70000},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.label);
        const size_t before = sink->lines().size();
        // Each failure returns FAILED and logs one warning naming the path with ".jpg". No file is
        // left behind.
        EXPECT_EQ(impl.saveFaceImage(c.data, c.path, c.height, c.width), ErrorCode::FAILED);
        ASSERT_EQ(sink->lines().size(), before + 1);
        EXPECT_EQ(sink->lines().back().level, spdlog::level::warn);
        EXPECT_NE(sink->lines().back().message.find(c.path + ".jpg"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(c.path + ".jpg"));
    }
}

// ------------------------------------------------------------ JSON

TEST(SdkFaceprintJson, RoundTripsBitForBit) {
    Faceprint packed{};
    const std::int16_t q[] = {1000, -100, 4660, -50, -32768, 32767, 0, -1};
    packed.feature_vector.resize(4);
    // Eight 16-bit values, the extremes included, fill the bytes of four floats. With compression
    // on, the JSON must carry those bytes back unchanged.
    std::memcpy(packed.feature_vector.data(), q, sizeof q);
    packed.model_name = "lite";
    packed.sdk_version = SDK::getVersion();
    packed.model_options.fr_vector_compression = true;
    Faceprint plain = packed;
    plain.model_options.fr_vector_compression = false;
    // Plain floats such as 0.1 and 1.5e-05, whose text form must round-trip to the same bits.
    plain.feature_vector = {0.1f, -1.f, 1.5e-05f, 0.f};
    for (const Faceprint* f : {&packed, &plain}) {
        Faceprint back{};
        ASSERT_EQ(SDK::jsonToFaceprint(SDK::faceprintToJson(*f), back), ErrorCode::NO_ERROR);
        EXPECT_TRUE(sameBytes(back.feature_vector, f->feature_vector));
        EXPECT_EQ(back.model_name, f->model_name);
        EXPECT_EQ(back.sdk_version, f->sdk_version);
        EXPECT_EQ(back.model_options.fr_vector_compression, f->model_options.fr_vector_compression);
    }
    Faceprint untouched = plain;
    // JSON without a feature_vector, and with model_options as a string, is refused, and the
    // faceprint's vector is left unchanged.
    EXPECT_EQ(SDK::jsonToFaceprint(R"({"model_name":"lite","model_options":"none","sdk_version":"x"})", untouched),
              ErrorCode::FAILED);
    EXPECT_TRUE(sameBytes(untouched.feature_vector, plain.feature_vector));
    // Malformed JSON throws; errorOf reports the error instead of its no-exception text.
    EXPECT_NE(zmtest::errorOf([&] { SDK::jsonToFaceprint("{not json", untouched); }), "no exception");
}

}  // namespace
}  // namespace Zomerlin
