/*
 * Tests reading model containers: zip archives whose entries, such as "model.zm" and "params.zm",
 * are each encrypted with ModelCrypto under the key the fixture sets in ZM_MODEL_KEY. The cases
 * cover the missing-file message and its advice, archive and container errors, and decryption of
 * named entries. They also cover loading into an ncnn::Net, refusal of models paths containing
 * NUL, and the packing tool, whose output must compute exactly what the unpacked network does.
 */
#include "model_loader.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "cipher_test_vectors.h"
#include "model_crypto.h"
#include "model_names.h"
#include "model_pack.h"
#include "ncnn/mat.h"
#include "scoped_env.h"
#include "test_archive.h"
#include "error_text.h"
#include "test_paths.h"
#include "zippy/zip_exception.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zmtest::ZipItem;

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
const std::string kScript = "download_test_model.sh";

// Builds the expected text from the parts the loader reports: the file name, the script passed in,
// and then modelFileAdvice for that path.
std::string missingMessage(const std::string& modelsPath, const std::string& fileName) {
    return "Unable to open model file (" + fileName + "). Be sure to run " + kScript +
           " and set the modelsPath correctly. " + Zomerlin::modelFileAdvice(modelsPath, fileName);
}

// A model container of `plain` under the test key.
std::string encrypted(const std::string& plain) {
    // The container is returned as a string so it can serve directly as a zip entry's content.
    Util::Cryptography::ModelCrypto cipher(zmtest::arrayFromHex<16>(kKeyHex));
    Bytes container;
    cipher.encryptBuffer(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<uint32_t>(plain.size()),
                         {}, container);
    return std::string(container.begin(), container.end());
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using zmtest::errorOf;

class ModelLoader : public ::testing::Test {
protected:
    // Sets ZM_MODEL_KEY to the test key for the fixture's lifetime, so loads in these tests
    // decrypt with the key that encrypted() used.
    zmtest::ScopedEnv key_{"ZM_MODEL_KEY", kKeyHex};
    zmtest::TempDir dir_;
};

TEST_F(ModelLoader, MissingModelFile) {
    zmtest::writeFile(dir_ / "plain-file", "x");
    std::filesystem::create_directory(dir_ / "models");
    zmtest::writeFile(dir_ / "models" / "present.zomerlin.enc", "x");
    struct Case {
        const char* label;
        std::string modelsPath;
    };
    // A missing directory, a missing file, a path through a regular file and an empty path all
    // give the same message, from readModelFile and loadModelFile alike.
    for (const Case& c : {Case{"missing directory", (dir_ / "nowhere").string()},
                          Case{"missing file", (dir_ / "models").string()},
                          Case{"through a regular file", (dir_ / "plain-file").string()},
                          Case{"empty models path", ""}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorOf([&] { Zomerlin::readModelFile(c.modelsPath, "m.zomerlin.enc", kScript); }),
                  missingMessage(c.modelsPath, "m.zomerlin.enc"));
        ncnn::Net net;
        Zomerlin::ModelBuffers buffers;
        EXPECT_EQ(errorOf([&] { Zomerlin::loadModelFile(net, buffers, c.modelsPath, "m.zomerlin.enc", kScript); }),
                  missingMessage(c.modelsPath, "m.zomerlin.enc"));
    }
    // The separator is always added, also after a trailing "/".
    const std::string models = (dir_ / "models").string() + "/";
    // modelFilePath appends "/" without checking for one already there, so a trailing "/" yields
    // "//".
    EXPECT_EQ(Zomerlin::modelFilePath(models, "present.zomerlin.enc", kScript), models + "/present.zomerlin.enc");
}

// The missing-file message names a download script this project does not
// have; what follows it says what the build offers instead.
TEST(ModelFileAdvice, SaysWhatTheBuildPacksAndWhereModelsPathMustPoint) {
    const std::string packed =
        "(blink_detector_v1.zomerlin.enc, body_pose_estimator_v1.zomerlin.enc, "
        "face_landmark_detector_v2.zomerlin.enc, object_detector_v1.zomerlin.enc) are in build/models of the "
        "build tree and in share/zmsdk/models under the installation prefix; point models_path at that directory";
    const std::string lite =
        " Face recognition needs no model file with fr_model = LITE, whose network is compiled in.";
    const struct {
        const char* file;
        const char* modelsPath;
        const char* what;  // what the build has of the file
        bool recognition;
    } cases[] = {
        {Zomerlin::FACE_LANDMARKS_V2_MODEL_NAME, "./",
         "This build packs face_landmark_detector_v2.zomerlin.enc itself", false},
        {Zomerlin::OBJECT_DETECTOR_V1_MODEL_NAME, "/opt/models",
         "This build packs object_detector_v1.zomerlin.enc itself", false},
        {Zomerlin::ZMV5_MODEL_NAME, "./", "This build does not ship face_recognition_cpu_v5.zomerlin.enc", true},
        {Zomerlin::ZMV4_MODEL_NAME, "m", "This build does not ship face_recognition_cpu_v4.zomerlin.enc", true},
        {Zomerlin::LITE_V2_MODEL_NAME, "m", "This build does not ship face_recognition_cpu_lite_v2.zomerlin.enc", true},
        {Zomerlin::MASK_DETECTOR_V2_MODEL_NAME, "m", "This build does not ship mask_detector_v2.zomerlin.enc", false},
        {Zomerlin::SPOOF_MODEL_NAME, "m", "This build does not ship spoof_v5.zomerlin.enc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The expected text is the fixed opening, what the build has of the file, the packed list
        // and the models path in quotes. For the recognition models, the LITE note follows.
        EXPECT_EQ(Zomerlin::modelFileAdvice(c.modelsPath, c.file),
                  "No download scripts come with this library. " + std::string(c.what) + ": the model files it packs " +
                      packed + " (it is \"" + c.modelsPath + "\")." + (c.recognition ? lite : ""));
    }
}

// The list the advice names is the build's: every model file it packs, and
// no other.
TEST(ModelFileAdvice, NamesExactlyTheModelFilesTheBuildPacks) {
    std::set<std::string> built;
    const std::string suffix = ".zomerlin.enc";
    for (const auto& entry : std::filesystem::directory_iterator(zmtest::modelsDir())) {
        const std::string name = entry.path().filename().string();
        // A name must be longer than the suffix and end in it, so a file called just
        // ".zomerlin.enc" is not counted.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            built.insert(name);
    }
    const std::set<std::string> named(std::begin(Zomerlin::kPackedModelFiles), std::end(Zomerlin::kPackedModelFiles));
    EXPECT_EQ(named, built);
}

TEST_F(ModelLoader, ArchiveFailures) {
    const auto path = dir_ / "m.zomerlin.enc";
    zmtest::writeFile(path, std::string(100, 'n'));
    // One hundred bytes of 'n' are not a zip archive, so opening throws ZipException naming the
    // directory and file joined with "/".
    try {
        Zomerlin::readModelFile(dir_.path().string(), "m.zomerlin.enc", kScript);
        ADD_FAILURE() << "no exception";
    } catch (const Zippy::ZipException& e) {
        EXPECT_EQ(std::string(e.what()), "Error opening archive file " + (dir_.path().string() + "/m.zomerlin.enc") + ".");
    }

    // "model.zm" is looked up first, so its absence is what is reported.
    for (const std::vector<ZipItem>& items :
         {std::vector<ZipItem>{{"params.zm", encrypted("text")}}, std::vector<ZipItem>{{"other.zm", encrypted("x")}}}) {
        zmtest::writeZip(path, items);
        EXPECT_EQ(errorOf([&] { Zomerlin::readModelFile(dir_.path().string(), "m.zomerlin.enc", kScript); }),
                  "Unable to find archive for key: model.zm");
    }
    zmtest::writeZip(path, {{"model.zm", encrypted("weights")}});
    // With "model.zm" present, decryptModelFile goes on to "params.zm" and reports that entry as
    // missing.
    EXPECT_EQ(errorOf([&] { Zomerlin::decryptModelFile(path.string()); }), "Unable to find archive for key: params.zm");

    // Thirty-nine unencrypted bytes in "model.zm" are refused as a malformed container.
    zmtest::writeZip(path, {{"model.zm", std::string(39, 'h')}, {"params.zm", encrypted("text")}});
    EXPECT_EQ(errorOf([&] { Zomerlin::decryptModelFile(path.string()); }), "Malformed model container");
}

TEST_F(ModelLoader, DecryptsTheEntriesAskedFor) {
    const auto path = dir_ / "m.zomerlin.enc";
    // The directory entry does not disturb the read. The weights keep their NUL bytes through the
    // length-10 string, and a trailing "/" on the models path is accepted.
    zmtest::writeZip(path, {{"models/", "", ZipItem::Kind::Directory},
                            {"params.zm", encrypted("7767517\nparams")},
                            {"model.zm", encrypted(std::string("\0\1\2weights", 10))},
                            {"cdc_p.zm", encrypted("cdc text")},
                            {"cdc_b.zm", encrypted("cdc weights")}});
    const Zomerlin::ModelBuffers buffers = Zomerlin::readModelFile(dir_.path().string() + "/", "m.zomerlin.enc", kScript);
    EXPECT_EQ(text(buffers.modelBuffer), std::string("\0\1\2weights", 10));
    EXPECT_EQ(text(buffers.paramBuffer), "7767517\nparams");

    // Entries come back in the order asked for, not in archive order, so "cdc_b.zm" is first.
    const auto entries = Zomerlin::decryptModelEntries(path.string(), {"cdc_b.zm", "cdc_p.zm", "model.zm"});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(text(entries[0]), "cdc weights");
    EXPECT_EQ(text(entries[1]), "cdc text");

    // Under another key the bytes are garbage of the right length: not detected.
    zmtest::ScopedEnv otherKey("ZM_MODEL_KEY", zmtest::kNistKey);
    const Zomerlin::ModelBuffers garbage = Zomerlin::decryptModelFile(path.string());
    EXPECT_EQ(garbage.paramBuffer.size(), buffers.paramBuffer.size());
    EXPECT_NE(garbage.paramBuffer, buffers.paramBuffer);
}

// A network of one constant output blob: its weights are the three floats.
const std::string kConstantParam = "7767517\n1 1\nMemoryData constant 0 1 out 0=3\n";

// Produces the raw in-memory bytes of the floats, which the tiny network reads back as its blob's
// values.
std::string floats(std::initializer_list<float> values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

TEST_F(ModelLoader, LoadsATinyNetwork) {
    const auto path = dir_ / "tiny.zomerlin.enc";
    zmtest::writeZip(path, {{"model.zm", encrypted(floats({1.5f, -2.0f, 3.25f}))},
                            {"params.zm", encrypted(kConstantParam)}});
    ncnn::Net net;
    Zomerlin::ModelBuffers buffers;
    Zomerlin::loadModelFile(net, buffers, dir_.path().string(), "tiny.zomerlin.enc", kScript);
    ncnn::Extractor ex = net.create_extractor();
    ncnn::Mat out;
    // The MemoryData blob holds exactly the three floats given as weights, in order.
    ASSERT_EQ(ex.extract("out", out), 0);
    ASSERT_EQ(out.w, 3);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(out[2], 3.25f);

    // Weights one float too long: the load consumes fewer bytes than given.
    zmtest::writeZip(path, {{"model.zm", encrypted(floats({1, 2, 3, 4}))}, {"params.zm", encrypted(kConstantParam)}});
    ncnn::Net other;
    EXPECT_EQ(errorOf([&] { Zomerlin::loadModelFile(other, buffers, dir_.path().string(), "tiny.zomerlin.enc", kScript); }),
              "There was an error loading the model file into memory");
}

TEST_F(ModelLoader, ModelsPathWithNulIsRefused) {
    // A real model file before the NUL: the path the file system would see.
    zmtest::writeZip(dir_ / "m.zomerlin.enc", {{"model.zm", encrypted(floats({1.5f, -2.0f, 3.25f}))},
                                               {"params.zm", encrypted(kConstantParam)}});
    const std::string models = dir_.path().string();
    struct Case {
        const char* label;
        std::string modelsPath;
    };
    // The NUL may be at the end, between the real model file and a further name, or first.
    // checkModelsPath and loadModelFile throw the same text in each case.
    for (const Case& c : {Case{"NUL at the end", models + std::string(1, '\0')},
                          Case{"model file, NUL, directory", models + "/m.zomerlin.enc" + std::string(1, '\0') + "/x"},
                          Case{"NUL first", std::string(1, '\0') + models}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorOf([&] { Zomerlin::checkModelsPath(c.modelsPath); }), Zomerlin::kModelsPathWithNul);
        ncnn::Net net;
        Zomerlin::ModelBuffers buffers;
        EXPECT_EQ(errorOf([&] { Zomerlin::loadModelFile(net, buffers, c.modelsPath, "m.zomerlin.enc", kScript); }),
                  Zomerlin::kModelsPathWithNul);
    }
    EXPECT_NO_THROW(Zomerlin::checkModelsPath(models));
}

TEST_F(ModelLoader, PackedMobileFaceNetRunsOneChip) {
    const auto networks = zmtest::networksDir() / "mobilefacenet";
    // runModelPack takes the output path, then name=file pairs. A pair without "=" or one naming a
    // missing file makes it return nonzero and leaves no output file.
    ASSERT_EQ(zmtest::runModelPack({(dir_ / "fr.zomerlin.enc").string(), "model.zm=" + (networks / "mobilefacenet.bin").string(),
                           "params.zm=" + (networks / "mobilefacenet.param").string()}),
              0);
    // The tool refuses what it cannot pack.
    EXPECT_NE(zmtest::runModelPack({(dir_ / "bad.zomerlin.enc").string(), "model.zm"}), 0);
    EXPECT_NE(zmtest::runModelPack({(dir_ / "bad.zomerlin.enc").string(), "a=" + (networks / "missing").string()}), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bad.zomerlin.enc"));

    ncnn::Net packed;
    Zomerlin::ModelBuffers buffers;
    Zomerlin::loadModelFile(packed, buffers, dir_.path().string(), "fr.zomerlin.enc", kScript);
    // The packed "model.zm" decrypts to the weights file byte for byte.
    EXPECT_EQ(text(buffers.modelBuffer), zmtest::readFile(networks / "mobilefacenet.bin"));

    // The same network straight from its files, for comparison.
    const std::string weightsText = zmtest::readFile(networks / "mobilefacenet.bin");
    Bytes param = [&] {
        const std::string p = zmtest::readFile(networks / "mobilefacenet.param");
        return Bytes(p.begin(), p.end());
    }();
    const Bytes weights(weightsText.begin(), weightsText.end());
    ncnn::Net direct;
    // loadNetwork takes the parameter text and weights straight from memory, with no container and
    // no key.
    Zomerlin::loadNetwork(direct, param, weights);

    // One chip: the middle of a real photo, 112 x 112 RGB.
    cv::Mat photo = cv::imread((zmtest::facesDir() / "obama.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const int side = std::min(photo.cols, photo.rows);
    cv::Mat chip;
    cv::resize(photo(cv::Rect((photo.cols - side) / 2, (photo.rows - side) / 2, side, side)), chip, cv::Size(112, 112));
    cv::cvtColor(chip, chip, cv::COLOR_BGR2RGB);
    const ncnn::Mat in = ncnn::Mat::from_pixels(chip.data, ncnn::Mat::PIXEL_RGB, 112, 112);

    // Runs one extraction from input "data" to output "fc1" and flattens the w * h * c result into
    // a vector.
    auto embed = [&](const ncnn::Net& net) {
        ncnn::Extractor ex = net.create_extractor();
        ncnn::Mat out;
        EXPECT_EQ(ex.input("data", in), 0);
        EXPECT_EQ(ex.extract("fc1", out), 0);
        return std::vector<float>(static_cast<const float*>(out.data),
                                  static_cast<const float*>(out.data) + out.w * out.h * out.c);
    };
    const std::vector<float> fromPacked = embed(packed);
    ASSERT_EQ(fromPacked.size(), 128u);
    for (float v : fromPacked) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(*std::min_element(fromPacked.begin(), fromPacked.end()),
              *std::max_element(fromPacked.begin(), fromPacked.end()));
    // Equality is exact, with no tolerance, between the packed and the directly loaded network.
    EXPECT_EQ(fromPacked, embed(direct)) << "the packed network computes what the original does";
}

}  // namespace
