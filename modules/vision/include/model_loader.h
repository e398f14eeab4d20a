// Loading networks into an ncnn::Net: the one place that hands parameter text
// and weights to the inference layer and checks both results, and the one
// model-file loading sequence every model class follows:
//   1. path = models path + "/" + file name (the separator is always added);
//   2. no file status for the path: "Unable to open model file (...)";
//   3-5. read the archive, decrypt its entries with the model cipher
//        ("model.zm" into the weights, then "params.zm" into the text);
//   6. load the network from the two buffers.
// The model object keeps the buffers for its whole life: the network uses the
// weights in place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ncnn/net.h"

namespace Zomerlin {

// Loads the parameter text, then the weights. `paramText` must be
// NUL-terminated; `weights` is read only within its `weightsLength` bytes.
// The weights must stay alive as long as the network (the inference layer may
// use them in place).
// Throws std::runtime_error "There was an error loading the model file into
// memory" when the text is refused or the weights load consumes a byte count
// other than `weightsLength`.
void loadNetwork(ncnn::Net& net, const char* paramText, const unsigned char* weights, size_t weightsLength);

// The same for decrypted buffers. A zero byte is appended to `paramBuffer`
// when it does not end in one (so the text is handed on NUL-terminated without
// reading past the buffer); hence the non-const reference.
void loadNetwork(ncnn::Net& net, std::vector<unsigned char>& paramBuffer,
                 const std::vector<unsigned char>& modelBuffer);

// The decrypted entries "model.zm" (weights) and "params.zm" (parameter text).
struct ModelBuffers {
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
};

// Refuses a models path the file system would read as another: one holding a
// NUL character, where every file name appended after it would be cut off (so
// every model would open the same file). Throws std::runtime_error
// kModelsPathWithNul then.
inline constexpr const char* kModelsPathWithNul = "The models path must not contain a NUL character";
void checkModelsPath(const std::string& modelsPath);

// What this build offers in place of a download script, for a model file
// that is missing from `modelsPath`: whether the build packs `fileName`, the
// model files it does pack and where they are, the models path searched, and
// for a recognition model file that fr_model = LITE needs none. Sentences
// ending in a full stop, without a leading separator.
std::string modelFileAdvice(const std::string& modelsPath, const std::string& fileName);

// Steps 1 and 2: the model file's path, checked to have a file status.
// Throws std::runtime_error kModelsPathWithNul for a models path holding a
// NUL character (checkModelsPath), and "Unable to open model file (" +
// fileName + "). Be sure to run " + downloadScript + " and set the
// modelsPath correctly" followed by ". " and modelFileAdvice (the scripts
// named are not part of this project) when the file system reports no
// status (missing file, a directory on the way that is missing, unreadable
// or a regular file).
std::string modelFilePath(const std::string& modelsPath, const std::string& fileName,
                          const std::string& downloadScript);

// Steps 3 to 5 for any entries: reads the model file at `path` and decrypts
// the named entries in the order given, returning their plain content in that
// order. Entry names are only looked up in the archive, never used as paths.
// Throws the Zippy::ZipException of an unreadable archive, std::runtime_error
// "Unable to find archive for key: " + name for the first name missing,
// "Malformed model container" for an entry the cipher cannot parse (or over
// 4 GiB), and the cipher's key errors (Util::Cryptography::ModelCrypto).
std::vector<std::vector<unsigned char>> decryptModelEntries(const std::string& path,
                                                            const std::vector<std::string>& entryNames);

// Steps 3 to 5 for "model.zm" and "params.zm" (throws as above).
ModelBuffers decryptModelFile(const std::string& path);

// Steps 1 to 5 (throws as modelFilePath, then as decryptModelFile).
ModelBuffers readModelFile(const std::string& modelsPath, const std::string& fileName,
                           const std::string& downloadScript);

// Steps 1 to 6: fills `buffers` (which must then outlive `net` and stay
// unchanged) and loads `net` from them. Throws as readModelFile and
// loadNetwork; after a failure `net` is not loaded.
void loadModelFile(ncnn::Net& net, ModelBuffers& buffers, const std::string& modelsPath,
                   const std::string& fileName, const std::string& downloadScript);

}  // namespace Zomerlin
