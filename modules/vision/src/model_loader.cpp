/*
 * Turns model sources into loaded ncnn networks. Compiled-in networks go straight to loadNetwork.
 * File-based ones pass through modelFilePath, which checks the path, then decryptModelEntries,
 * which decrypts named archive entries, then loadNetwork. loadModelFile chains these steps and
 * returns the buffers through its argument so the caller can keep them alive while the network is
 * in use.
 */
#include "model_loader.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "archive_extractor.h"
#include "model_crypto.h"
#include "model_names.h"

namespace Zomerlin {

namespace {
constexpr const char* kLoadError = "There was an error loading the model file into memory";
}

void loadNetwork(ncnn::Net& net, const char* paramText, const unsigned char* weights, size_t weightsLength) {
    // The parameter text must be NUL-terminated; on a failed load the network is cleared before
    // the throw.
    if (paramText == nullptr || net.load_param_mem(paramText) != 0) {
        net.clear();
        throw std::runtime_error(kLoadError);
    }
    // load_model returns the number of bytes it consumed; anything short of the full length counts
    // as a failed load.
    if (weights == nullptr || net.load_model(weights, weightsLength) != weightsLength) {
        net.clear();
        throw std::runtime_error(kLoadError);
    }
}

void loadNetwork(ncnn::Net& net, std::vector<unsigned char>& paramBuffer,
                 const std::vector<unsigned char>& modelBuffer) {
    // Appends a terminator when the decrypted text lacks one, which is why this buffer is taken by
    // non-const reference.
    if (paramBuffer.empty() || paramBuffer.back() != 0) paramBuffer.push_back(0);
    loadNetwork(net, reinterpret_cast<const char*>(paramBuffer.data()), modelBuffer.data(), modelBuffer.size());
}

void checkModelsPath(const std::string& modelsPath) {
    // An embedded NUL would cut the path short at the system call, so such a path is refused.
    if (modelsPath.find('\0') != std::string::npos) throw std::runtime_error(kModelsPathWithNul);
}

std::string modelFileAdvice(const std::string& modelsPath, const std::string& fileName) {
    std::string packed;
    bool packedHere = false;
    for (const char* file : kPackedModelFiles) {
        // Builds a comma-separated list, e.g. "a, b" for two files, and notes whether fileName is
        // among them.
        packed += (packed.empty() ? "" : ", ") + std::string(file);
        packedHere = packedHere || fileName == file;
    }
    std::string advice = "No download scripts come with this library. ";
    advice += packedHere ? "This build packs " + fileName + " itself" : "This build does not ship " + fileName;
    advice += ": the model files it packs (" + packed +
              ") are in build/models of the build tree and in share/zmsdk/models under the installation "
              "prefix; point models_path at that directory (it is \"" + modelsPath + "\").";
    if (fileName == ZMV5_MODEL_NAME || fileName == ZMV4_MODEL_NAME || fileName == LITE_V2_MODEL_NAME)
        advice += " Face recognition needs no model file with fr_model = LITE, whose network is compiled in.";
    return advice;
}

std::string modelFilePath(const std::string& modelsPath, const std::string& fileName,
                          const std::string& downloadScript) {
    checkModelsPath(modelsPath);
    const std::string path = modelsPath + "/" + fileName;
    std::error_code ec;
    // This overload reports errors through ec instead of throwing, and an unreadable status is
    // treated as a missing file.
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        throw std::runtime_error("Unable to open model file (" + fileName + "). Be sure to run " + downloadScript +
                                 " and set the modelsPath correctly. " + modelFileAdvice(modelsPath, fileName));
    }
    return path;
}

std::vector<std::vector<unsigned char>> decryptModelEntries(const std::string& path,
                                                            const std::vector<std::string>& entryNames) {
    const Util::Archive::ArchiveExtractor archive(path);
    const Util::Cryptography::ModelCrypto cipher;
    std::vector<std::vector<unsigned char>> plain;
    plain.reserve(entryNames.size());
    std::array<unsigned char, 16> tag;
    for (const std::string& name : entryNames) {
        const unsigned char* data = archive.getArchiveData(name);
        const size_t size = archive.getArchiveSize(name);
        // A container states its length in 32 bits: a larger entry is refused
        // rather than read in part.
        if (size > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Malformed model container");
        // Each plaintext goes into its own new vector, so the results stay in the order of
        // entryNames.
        plain.emplace_back();
        cipher.decryptBuffer(data, static_cast<uint32_t>(size), plain.back(), tag);
    }
    return plain;
}

ModelBuffers decryptModelFile(const std::string& path) {
    // The order of the names fixes which buffer is which: plain[0] comes from model.zm and
    // plain[1] from params.zm.
    auto plain = decryptModelEntries(path, {"model.zm", "params.zm"});
    return ModelBuffers{std::move(plain[0]), std::move(plain[1])};
}

ModelBuffers readModelFile(const std::string& modelsPath, const std::string& fileName,
                           const std::string& downloadScript) {
    return decryptModelFile(modelFilePath(modelsPath, fileName, downloadScript));
}

void loadModelFile(ncnn::Net& net, ModelBuffers& buffers, const std::string& modelsPath,
                   const std::string& fileName, const std::string& downloadScript) {
    // loadNetwork may append a terminator to buffers.paramBuffer, which the caller then keeps.
    buffers = readModelFile(modelsPath, fileName, downloadScript);
    loadNetwork(net, buffers.paramBuffer, buffers.modelBuffer);
}

}  // namespace Zomerlin
