// FaceRecognizer: model names and options, construction messages, chip
// checks, and faceprints of the compiled-in LITE network.
#include "face_recognizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_recognizer_cpu.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

ConfigurationOptions optionsFor(FacialRecognitionModel model, bool compression, const std::string& modelsPath = "./") {
    ConfigurationOptions options;
    options.fr_model = model;
    options.fr_vector_compression = compression;
    options.models_path = modelsPath;
    return options;
}

// The message of the std::runtime_error that `f` throws ("" if none).
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

cv::Mat texturedChip(std::uint64_t seed = 1) {
    cv::Mat chip(kFaceChipSide, kFaceChipSide, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(chip, cv::RNG::UNIFORM, 0, 256);
    return chip;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::vector<std::int16_t> unpack(const std::vector<float>& packed) {
    std::vector<std::int16_t> q(packed.size() * 2);
    if (!packed.empty()) std::memcpy(q.data(), packed.data(), packed.size() * sizeof(float));
    return q;
}

double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double{x} * x;
    return std::sqrt(s);
}

// ------------------------------------------------------------ names and options

TEST(FaceRecognizerModels, NamesMapToModels) {
    const std::pair<const char*, FacialRecognitionModel> known[] = {
        {"lite", FacialRecognitionModel::LITE},
        {"lite_v2", FacialRecognitionModel::LITE_V2},
        {"zmv4", FacialRecognitionModel::FULL},
        {"zmv5", FacialRecognitionModel::ZMV5},
    };
    for (const auto& [name, model] : known) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FaceRecognizer::getModel(name), model);
    }
    for (const char* name : {"FULL", "LITE", "", "zmv4 ", "Lite", "zmv6"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(thrownMessage([&] { FaceRecognizer::getModel(name); }), std::string("Unsupported model name: ") + name);
    }
}

TEST(FaceRecognizerModels, LiteReportsItsNameAndCompression) {
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression);
        const FaceRecognizer recognizer(optionsFor(FacialRecognitionModel::LITE, compression), nullptr, 2);
        EXPECT_EQ(recognizer.getModelName(), "lite");
        ModelOptions out{!compression};
        recognizer.getModelOptions(out);
        EXPECT_EQ(out.fr_vector_compression, compression);
    }
}

TEST(FaceRecognizerModels, ConstructionMessages) {
    zmtest::TempDir empty;
    struct Case {
        const char* name;
        FacialRecognitionModel model;
        std::string message;
    };
    const Case cases[] = {
        {"LITE_V2 file missing", FacialRecognitionModel::LITE_V2,
         "Unable to open model file (face_recognition_cpu_lite_v2.zomerlin.enc). Be sure to run "
         "download_face_recognition_lite_v2_cpu.sh and set the modelsPath correctly"},
        {"FULL file missing", FacialRecognitionModel::FULL,
         "Unable to open model file (face_recognition_cpu_v4.zomerlin.enc). Be sure to run "
         "download_face_recognition_zmv4_cpu.sh and set the modelsPath correctly"},
        {"ZMV5 file missing", FacialRecognitionModel::ZMV5,
         "Unable to open model file (face_recognition_cpu_v5.zomerlin.enc). Be sure to run "
         "download_face_recognition_zmv5_cpu.sh and set the modelsPath correctly"},
        {"model out of range", static_cast<FacialRecognitionModel>(4), "Unsupported model selected!"},
        {"negative model", static_cast<FacialRecognitionModel>(-1), "Unsupported model selected!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool compression : {false, true}) {
            EXPECT_EQ(thrownMessage([&] {
                          FaceRecognizer r(optionsFor(c.model, compression, empty.path().string()), nullptr, 1);
                      }),
                      c.message);
        }
    }
}

// ------------------------------------------------------------ LITE faceprints

TEST(FaceRecognizerLite, FaceprintIsUnitLengthAndPacksToHalfAsManySlots) {
    const FaceRecognizer plain(optionsFor(FacialRecognitionModel::LITE, false), nullptr, 1);
    const FaceRecognizer packed(optionsFor(FacialRecognitionModel::LITE, true), nullptr, 1);
    const cv::Mat chip = texturedChip();

    Faceprint a;
    a.model_name = "kept";
    a.sdk_version = "kept too";
    ASSERT_EQ(plain.getFaceFeatureVector(chip, a), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.feature_vector.size(), 128u);
    EXPECT_NEAR(norm(a.feature_vector), 1.0, 1e-5);
    EXPECT_EQ(a.model_name, "kept");
    EXPECT_EQ(a.sdk_version, "kept too");

    Faceprint b;
    ASSERT_EQ(packed.getFaceFeatureVector(chip, b), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.feature_vector.size(), 64u);
    // The packed values are the plain ones quantised: same network, same chip.
    const std::vector<std::int16_t> q = unpack(b.feature_vector);
    for (size_t i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i], static_cast<std::int16_t>(static_cast<std::uint16_t>(std::lroundf(32768.f * a.feature_vector[i]))));
    }
}

TEST(FaceRecognizerLite, ChipRowsMayBeAView) {
    const FaceRecognizer recognizer(optionsFor(FacialRecognitionModel::LITE, false), nullptr, 1);
    const cv::Mat big = texturedChip(3);
    cv::Mat wide(200, 300, CV_8UC3, cv::Scalar::all(9));
    big.copyTo(wide(cv::Rect(50, 40, 112, 112)));
    Faceprint fromView, fromCopy;
    ASSERT_EQ(recognizer.getFaceFeatureVector(wide(cv::Rect(50, 40, 112, 112)), fromView), ErrorCode::NO_ERROR);
    ASSERT_EQ(recognizer.getFaceFeatureVector(big, fromCopy), ErrorCode::NO_ERROR);
    EXPECT_TRUE(sameBits(fromView.feature_vector, fromCopy.feature_vector));
}

TEST(FaceRecognizerLite, ChipsThatAreNot112By112RgbAreRefusedUntouched) {
    const FaceRecognizer recognizer(optionsFor(FacialRecognitionModel::LITE, true), nullptr, 1);
    struct Case {
        const char* name;
        cv::Mat chip;
    };
    const Case cases[] = {
        {"empty", cv::Mat()},
        {"111 rows", cv::Mat(111, 112, CV_8UC3, cv::Scalar::all(50))},
        {"113 columns", cv::Mat(112, 113, CV_8UC3, cv::Scalar::all(50))},
        {"grey", cv::Mat(112, 112, CV_8UC1, cv::Scalar(50))},
        {"four channels", cv::Mat(112, 112, CV_8UC4, cv::Scalar::all(50))},
        {"float pixels", cv::Mat(112, 112, CV_32FC3, cv::Scalar::all(50))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Faceprint faceprint;
        faceprint.feature_vector = {1.f, 2.f, 3.f};
        EXPECT_EQ(recognizer.getFaceFeatureVector(c.chip, faceprint), ErrorCode::FAILED);
        EXPECT_EQ(faceprint.feature_vector, (std::vector<float>{1.f, 2.f, 3.f}));
    }
}

}  // namespace
}  // namespace Zomerlin
