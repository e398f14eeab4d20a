// FaceRecognizer: model names and options, construction messages, chip
// checks, faceprints of the compiled-in LITE network, and the model-file
// networks on synthetic networks packed into model files.
#include "face_recognizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedded/mobilefacenet_bin.h"
#include "embedded/mobilefacenet_param.h"
#include "embedded/pca_250d_tiff.h"
#include "face_recognizer_cpu.h"
#include "feature_vector.h"
#include "model_loader.h"
#include "model_names.h"
#include "test_paths.h"
#include "model_pack.h"
#include "tiny_net.h"
#include "zippy/zip_exception.h"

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
    // Only std::runtime_error is caught here, so any other exception type escapes to the test
    // framework and fails the test instead of being compared as an empty message.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The fixed seed makes each chip the same on every run, and uniform noise over all three channels
// means no two chips from different seeds look alike to a network.
cv::Mat texturedChip(std::uint64_t seed = 1) {
    cv::Mat chip(kFaceChipSide, kFaceChipSide, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(chip, cv::RNG::UNIFORM, 0, 256);
    return chip;
}

// Comparing bytes rather than values makes NaN equal to itself and +0 differ from -0, so only
// bit-identical faceprints pass; the empty check keeps memcmp away from a possibly null data
// pointer.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Each packed float slot holds two 16-bit values, so n floats become 2n int16s in memory order;
// memcpy reinterprets the bytes without any numeric conversion (64 slots give 128 values).
std::vector<std::int16_t> unpack(const std::vector<float>& packed) {
    std::vector<std::int16_t> q(packed.size() * 2);
    if (!packed.empty()) std::memcpy(q.data(), packed.data(), packed.size() * sizeof(float));
    return q;
}

// Squares are summed in double so 512 float components lose no precision before the length is
// compared against 1.
double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double{x} * x;
    return std::sqrt(s);
}

// ------------------------------------------------------------ names and options

TEST(FaceRecognizerModels, NamesMapToModels) {
    // Only these lower-case spellings are accepted, and "zmv4" names the FULL model rather than a
    // ZMV4 enumerator.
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
    // Enum spellings, case changes, a trailing space, the empty string and an unknown version all
    // fail, each with the name echoed verbatim after the fixed prefix.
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
        // Starting from the opposite flag means a getModelOptions that wrote nothing would fail
        // the check below.
        ModelOptions out{!compression};
        recognizer.getModelOptions(out);
        EXPECT_EQ(out.fr_vector_compression, compression);
    }
}

TEST(FaceRecognizerModels, ConstructionMessages) {
    // A fresh empty directory guarantees every model file is absent, and its path is what
    // modelFileAdvice must embed in the expected message.
    zmtest::TempDir empty;
    struct Case {
        const char* name;
        FacialRecognitionModel model;
        std::string message;
    };
    // The two casts give values that are not among the named models; both expect the generic
    // message rather than a file-specific one.
    const Case cases[] = {
        {"LITE_V2 file missing", FacialRecognitionModel::LITE_V2,
         "Unable to open model file (face_recognition_cpu_lite_v2.zomerlin.enc). Be sure to run "
         "download_face_recognition_lite_v2_cpu.sh and set the modelsPath correctly. " +
             modelFileAdvice(empty.path().string(), LITE_V2_MODEL_NAME)},
        {"FULL file missing", FacialRecognitionModel::FULL,
         "Unable to open model file (face_recognition_cpu_v4.zomerlin.enc). Be sure to run "
         "download_face_recognition_zmv4_cpu.sh and set the modelsPath correctly. " +
             modelFileAdvice(empty.path().string(), ZMV4_MODEL_NAME)},
        {"ZMV5 file missing", FacialRecognitionModel::ZMV5,
         "Unable to open model file (face_recognition_cpu_v5.zomerlin.enc). Be sure to run "
         "download_face_recognition_zmv5_cpu.sh and set the modelsPath correctly. " +
             modelFileAdvice(empty.path().string(), ZMV5_MODEL_NAME)},
        {"model out of range", static_cast<FacialRecognitionModel>(4), "Unsupported model selected!"},
        {"negative model", static_cast<FacialRecognitionModel>(-1), "Unsupported model selected!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The compression flag must not change the message, so each case is tried both ways.
        for (bool compression : {false, true}) {
            EXPECT_EQ(thrownMessage([&] {
                          // Construction alone has to throw; the object is never used.
                          FaceRecognizer r(optionsFor(c.model, compression, empty.path().string()), nullptr, 1);
                      }),
                      c.message);
        }
    }
}

// ------------------------------------------------------------ LITE faceprints

TEST(FaceRecognizerLite, CompiledInNetworkIsTheDescribedOne) {
    // Both lengths pin the embedded network, and the parameter text must begin with exactly the
    // two shown lines, which rfind at position 0 checks as a prefix.
    EXPECT_EQ(mobilefacenet_param_len, 20288u);
    EXPECT_EQ(mobilefacenet_bin_len, 4091592u);
    const std::string text(reinterpret_cast<const char*>(mobilefacenet_param), mobilefacenet_param_len);
    EXPECT_EQ(text.rfind("7767517\n160 172\n", 0), 0u);
    // This reads the byte at index param_len, one past the counted bytes, so it passes only if the
    // generated array stores a zero there.
    EXPECT_EQ(mobilefacenet_param[mobilefacenet_param_len], 0) << "handed on as a C string";
    // The text must mention fc1 with 0=128, tying the embedded network to the 128-value faceprint
    // checked in the next test.
    EXPECT_NE(text.find(" fc1 0=128"), std::string::npos);
}

TEST(FaceRecognizerLite, FaceprintIsUnitLengthAndPacksToHalfAsManySlots) {
    const FaceRecognizer plain(optionsFor(FacialRecognitionModel::LITE, false), nullptr, 1);
    const FaceRecognizer packed(optionsFor(FacialRecognitionModel::LITE, true), nullptr, 1);
    const cv::Mat chip = texturedChip();

    // Both strings are preset to show that getFaceFeatureVector fills only feature_vector and
    // leaves the other fields alone.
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
    // 64 slots hold the 128 quantised values, two int16s per float.
    ASSERT_EQ(b.feature_vector.size(), 64u);
    // The packed values are the plain ones quantised: same network, same chip.
    const std::vector<std::int16_t> q = unpack(b.feature_vector);
    for (size_t i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        // The expected value is round(32768 * v) passed through uint16 to int16, so v = 0.5 gives
        // 16384, v = -0.25 gives -8192, and v = 1.0 gives 32768, which wraps to -32768.
        EXPECT_EQ(q[i], static_cast<std::int16_t>(static_cast<std::uint16_t>(std::lroundf(32768.f * a.feature_vector[i]))));
    }
}

TEST(FaceRecognizerLite, ChipRowsMayBeAView) {
    const FaceRecognizer recognizer(optionsFor(FacialRecognitionModel::LITE, false), nullptr, 1);
    const cv::Mat big = texturedChip(3);
    // The wide Mat has 900-byte rows while the 112-column view needs only 336, so a recognizer
    // that assumed contiguous rows would read the constant 9 border and produce a different
    // faceprint.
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
    // Each case breaks exactly one property (emptiness, rows, columns, channel count or depth), so
    // every check is exercised on its own.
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
        // The vector is prefilled so the test can see that a refused chip leaves it unchanged.
        faceprint.feature_vector = {1.f, 2.f, 3.f};
        EXPECT_EQ(recognizer.getFaceFeatureVector(c.chip, faceprint), ErrorCode::FAILED);
        EXPECT_EQ(faceprint.feature_vector, (std::vector<float>{1.f, 2.f, 3.f}));
    }
}

// ------------------------------------------------------------ model-file networks

// Writes `net` as a model file named `fileName` in `dir` with the packing tool.
void packModelFile(const zmtest::TempDir& dir, const std::string& fileName, const zmtest::TinyNet& net) {
    zmtest::packTinyNet(net, dir / fileName);
}

// A network that ignores its input and always answers `values` on `output`.
zmtest::TinyNet constantNet(const std::string& input, const std::string& output, const std::vector<float>& values) {
    zmtest::TinyNet net;
    // The declared input is never connected, so the network returns the same vector whatever the
    // chip, which lets tests choose the raw output exactly.
    net.input(input).memoryData(output, static_cast<int>(values.size()), 0, 0, values);
    return net;
}

// A network answering the mean of each input channel (R, G, B) on `output`
// (through an identity convolution: a model file needs weights).
zmtest::TinyNet channelMeanNet(const std::string& input, const std::string& output) {
    zmtest::TinyNet net;
    // The nine weights form a 3x3 identity over channels, so each convolution output channel
    // copies one input channel before pooling.
    net.input(input)
        .convolution("identity", input, "same", 3, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1})
        .layer("Pooling", "mean", {"same"}, {output}, "0=1 4=1");
    return net;
}

// Every model other than LITE_V2 and FULL, LITE included, maps to the ZMV5 file name.
std::string fileNameOf(FacialRecognitionModel model) {
    switch (model) {
        case FacialRecognitionModel::LITE_V2: return LITE_V2_MODEL_NAME;
        case FacialRecognitionModel::FULL: return ZMV4_MODEL_NAME;
        default: return ZMV5_MODEL_NAME;
    }
}

// Each test gets its own temporary directory; every recognizer() call repacks the model file
// before constructing, so the recognizer is built on the net just passed.
class ModelFileRecognizer : public ::testing::Test {
protected:
    // Packs `net` as the model file of `model` and builds a recognizer on it.
    std::unique_ptr<FaceRecognizer> recognizer(FacialRecognitionModel model, bool compression,
                                               const zmtest::TinyNet& net, bool accelerated = false) {
        packModelFile(dir_, fileNameOf(model), net);
        ConfigurationOptions options = optionsFor(model, compression, dir_.path().string());
        // The acceleration flag is the only option that differs between otherwise identical
        // recognizers.
        options.enable_GPU.face_recognizer = accelerated;
        return std::make_unique<FaceRecognizer>(options, nullptr, 2);
    }

    zmtest::TempDir dir_;
    // One noise chip with seed 1 is shared by every test; the constant networks ignore it anyway.
    const cv::Mat chip_ = texturedChip();
};

TEST_F(ModelFileRecognizer, NamesAndOptions) {
    struct Case {
        FacialRecognitionModel model;
        const char* input;
        const char* output;
        const char* name;
    };
    // LITE_V2 reads blob "input.1" and writes "1115", while FULL and ZMV5 use "data" and "fc1";
    // nets with other blob names fail, as OutputsThatCannotBeAFaceprintFail shows.
    const Case cases[] = {{FacialRecognitionModel::LITE_V2, "input.1", "1115", "lite_v2"},
                          {FacialRecognitionModel::FULL, "data", "fc1", "zmv4"},
                          {FacialRecognitionModel::ZMV5, "data", "fc1", "zmv5"}};
    for (const Case& c : cases) {
        for (bool compression : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (compression ? " packed" : " plain"));
            // 512 ones is an arbitrary valid output, since only names and options are checked
            // here.
            const auto r = recognizer(c.model, compression, constantNet(c.input, c.output, std::vector<float>(512, 1.f)));
            EXPECT_EQ(r->getModelName(), c.name);
            ModelOptions out{!compression};
            r->getModelOptions(out);
            EXPECT_EQ(out.fr_vector_compression, compression);
        }
    }
}

TEST_F(ModelFileRecognizer, FullPackedIsProjectedTo125Slots) {
    // The raw vector 3 x (row k of the projection) projects to 3 e_k: after
    // scaling, a single 1.0 (stored as -32768, the wrap) and zeros elsewhere.
    const cv::Mat p = decodeProjectionMatrix(pca_250d_tiff, pca_250d_tiff_len);
    for (int k : {0, 17, 249}) {
        SCOPED_TRACE(k);
        std::vector<float> raw(512);
        // The factor 3 disappears when the result is scaled to unit length, leaving 1.0 at slot k,
        // which quantises to 32768 and wraps to -32768.
        for (int i = 0; i < 512; ++i) raw[i] = 3.f * p.at<float>(k, i);
        const auto r = recognizer(FacialRecognitionModel::FULL, true, constantNet("data", "fc1", raw));
        Faceprint faceprint;
        ASSERT_EQ(r->getFaceFeatureVector(chip_, faceprint), ErrorCode::NO_ERROR);
        // 250 projected values packed two per float give 125 slots.
        ASSERT_EQ(faceprint.feature_vector.size(), 125u);
        const auto q = unpack(faceprint.feature_vector);
        for (int i = 0; i < 250; ++i) ASSERT_EQ(q[i], i == k ? -32768 : 0) << i;
    }
}

TEST_F(ModelFileRecognizer, FullPlainIsTheUnitRawVector) {
    std::vector<float> raw(512);
    // The repeating values -3 to 3 mix signs and zeros; the plain FULL output is raw / |raw| with
    // no projection, still 512 long.
    for (int i = 0; i < 512; ++i) raw[i] = static_cast<float>(i % 7) - 3.f;
    const auto r = recognizer(FacialRecognitionModel::FULL, false, constantNet("data", "fc1", raw));
    Faceprint faceprint;
    ASSERT_EQ(r->getFaceFeatureVector(chip_, faceprint), ErrorCode::NO_ERROR);
    ASSERT_EQ(faceprint.feature_vector.size(), 512u);
    const double length = norm(raw);
    for (int i = 0; i < 512; ++i) ASSERT_NEAR(faceprint.feature_vector[i], raw[i] / length, 1e-6) << i;
}

TEST_F(ModelFileRecognizer, FullPackedNeedsA512ValueOutput) {
    // 500 values cannot be multiplied by the 512-column projection, so OpenCV throws cv::Exception
    // instead of the method returning FAILED, and the prefilled vector survives.
    const auto r = recognizer(FacialRecognitionModel::FULL, true, constantNet("data", "fc1", std::vector<float>(500, 1.f)));
    Faceprint faceprint;
    faceprint.feature_vector = {4.f};
    EXPECT_THROW(r->getFaceFeatureVector(chip_, faceprint), cv::Exception);
    EXPECT_EQ(faceprint.feature_vector, std::vector<float>{4.f});
}

TEST_F(ModelFileRecognizer, PackedSlotsAreHalfTheRawLength) {
    struct Case {
        FacialRecognitionModel model;
        const char* input;
        const char* output;
        int rawLength;
    };
    // Packing halves any even length, and ZMV5 at 512 gives 256 slots, not FULL's projected 125.
    const Case cases[] = {{FacialRecognitionModel::LITE_V2, "input.1", "1115", 6},
                          {FacialRecognitionModel::ZMV5, "data", "fc1", 10},
                          {FacialRecognitionModel::ZMV5, "data", "fc1", 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << fileNameOf(c.model) << " " << c.rawLength);
        std::vector<float> raw(c.rawLength, 0.f);
        // Scaling -2 alone gives exactly -1.0, and -1.0 * 32768 = -32768 needs no wrap, so slot 1
        // is the only nonzero value.
        raw[1] = -2.f;  // one component: -1 after scaling
        const auto r = recognizer(c.model, true, constantNet(c.input, c.output, raw));
        Faceprint faceprint;
        ASSERT_EQ(r->getFaceFeatureVector(chip_, faceprint), ErrorCode::NO_ERROR);
        ASSERT_EQ(faceprint.feature_vector.size(), static_cast<size_t>(c.rawLength / 2));
        const auto q = unpack(faceprint.feature_vector);
        for (int i = 0; i < c.rawLength; ++i) ASSERT_EQ(q[i], i == 1 ? -32768 : 0) << i;
    }
}

TEST_F(ModelFileRecognizer, OnlyLiteV2NormalisesItsInput) {
    // Channel means of a constant chip (R 255, G 0, B 191): LITE_V2 sees
    // (x - 127.5) * 0.00784..., the others the raw pixels, in R, G, B order.
    const cv::Mat chip(112, 112, CV_8UC3, cv::Scalar(255, 0, 191));
    struct Case {
        FacialRecognitionModel model;
        const char* input;
        const char* output;
        std::vector<double> direction;
    };
    const Case cases[] = {{FacialRecognitionModel::LITE_V2, "input.1", "1115", {127.5, -127.5, 63.5}},
                          {FacialRecognitionModel::ZMV5, "data", "fc1", {255, 0, 191}},
                          {FacialRecognitionModel::FULL, "data", "fc1", {255, 0, 191}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fileNameOf(c.model));
        const auto r = recognizer(c.model, false, channelMeanNet(c.input, c.output));
        Faceprint faceprint;
        ASSERT_EQ(r->getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
        ASSERT_EQ(faceprint.feature_vector.size(), 3u);
        // For the raw models this is sqrt(255² + 191²) ≈ 318.6, giving expected components of
        // about 0.800, 0, 0.600.
        const double length = std::sqrt(c.direction[0] * c.direction[0] + c.direction[1] * c.direction[1] +
                                         c.direction[2] * c.direction[2]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(faceprint.feature_vector[i], c.direction[i] / length, 1e-5) << i;
    }
}

TEST_F(ModelFileRecognizer, OutputsThatCannotBeAFaceprintFail) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        FacialRecognitionModel model;
        bool compression;
        zmtest::TinyNet net;
    };
    // Each case defeats one step: zero length cannot be normalised, NaN propagates, 1e30 squared
    // overflows float to infinity, an odd count cannot pair into int16 slots (channelMeanNet
    // yields 3), a missing blob name, and a zero vector after projection.
    const Case cases[] = {
        {"all zero", FacialRecognitionModel::ZMV5, false, constantNet("data", "fc1", std::vector<float>(8, 0.f))},
        {"NaN", FacialRecognitionModel::ZMV5, false, constantNet("data", "fc1", {1.f, kNaN})},
        {"infinite", FacialRecognitionModel::LITE_V2, false, constantNet("input.1", "1115", {1.f, 1e30f, 1e30f, 0.f})},
        {"odd length packed", FacialRecognitionModel::ZMV5, true, constantNet("data", "fc1", {1.f, 2.f, 3.f})},
        {"odd length packed, from the chip", FacialRecognitionModel::LITE_V2, true, channelMeanNet("input.1", "1115")},
        {"no such output blob", FacialRecognitionModel::ZMV5, false, constantNet("data", "other", {1.f, 2.f})},
        {"no such input blob", FacialRecognitionModel::LITE_V2, false, channelMeanNet("data", "1115")},
        {"all zero projected", FacialRecognitionModel::FULL, true, constantNet("data", "fc1", std::vector<float>(512, 0.f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = recognizer(c.model, c.compression, c.net);
        Faceprint faceprint;
        faceprint.feature_vector = {5.f, 6.f};
        EXPECT_EQ(r->getFaceFeatureVector(chip_, faceprint), ErrorCode::FAILED);
        // Every failure must leave the caller's vector exactly as it was.
        EXPECT_EQ(faceprint.feature_vector, (std::vector<float>{5.f, 6.f}));
    }
}

TEST_F(ModelFileRecognizer, AcceleratedSlotGivesTheSameFaceprint) {
    // Four values pack into two slots, so the comparison also covers quantisation.
    const auto net = constantNet("data", "fc1", {0.5f, -1.5f, 2.f, 7.f});
    Faceprint a, b;
    ASSERT_EQ(recognizer(FacialRecognitionModel::ZMV5, true, net, false)->getFaceFeatureVector(chip_, a),
              ErrorCode::NO_ERROR);
    ASSERT_EQ(recognizer(FacialRecognitionModel::ZMV5, true, net, true)->getFaceFeatureVector(chip_, b),
              ErrorCode::NO_ERROR);
    EXPECT_TRUE(sameBits(a.feature_vector, b.feature_vector));
}

TEST_F(ModelFileRecognizer, BrokenModelFiles) {
    // Not a zip archive: the archive reader's exception.
    zmtest::writeFile(dir_ / ZMV5_MODEL_NAME, std::string(64, 'x'));
    try {
        FaceRecognizer r(optionsFor(FacialRecognitionModel::ZMV5, false, dir_.path().string()), nullptr, 1);
        // Reached only if the constructor returned normally.
        ADD_FAILURE() << "no exception";
    } catch (const Zippy::ZipException& e) {
        // Only the message prefix is pinned, since the path that follows depends on the temporary
        // directory.
        EXPECT_EQ(std::string(e.what()).rfind("Error opening archive file ", 0), 0u) << e.what();
    }
    // A parameter text the inference layer refuses, and weights too short.
    zmtest::TinyNet badText;
    // This net has no input layer and an unknown layer type.
    badText.layer("NoSuchLayer", "x", {}, {"fc1"});
    zmtest::TinyNet shortWeights = constantNet("data", "fc1", {1.f, 2.f});
    // The second MemoryData layer is declared with no values, so the weight data runs short of
    // what the text declares.
    shortWeights.layer("MemoryData", "more", {}, {"more"}, "0=4");
    for (const zmtest::TinyNet* net : {&badText, &shortWeights}) {
        // Both failures surface as the same runtime_error message, whatever the cause underneath.
        EXPECT_EQ(thrownMessage([&] { recognizer(FacialRecognitionModel::FULL, true, *net); }),
                  "There was an error loading the model file into memory");
    }
}

}  // namespace
}  // namespace Zomerlin
