// FaceRecognizerCPU: the processor backend of FaceRecognizer. Loads one of
// the four recognition networks and runs it on a face chip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/fwd.h>

#include "model_names.h"
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

class FaceRecognizerCPU {
public:
    // Loads the network of `options.fr_model`: LITE from the library itself,
    // the others from their model file in `options.models_path`. Inference
    // uses at most `threadCount` threads (and at most 4 for LITE and LITE_V2,
    // 8 for FULL and ZMV5).
    // Throws std::runtime_error "Unsupported model selected!" for an unknown
    // model, "Unable to open model file (<file>). Be sure to run <script> and
    // set the modelsPath correctly" when the model file is absent, what the
    // model-file reader throws for a broken archive, and "There was an error
    // loading the model file into memory" when the network does not load.
    FaceRecognizerCPU(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                      unsigned threadCount);
    ~FaceRecognizerCPU();
    FaceRecognizerCPU(const FaceRecognizerCPU&) = delete;
    FaceRecognizerCPU& operator=(const FaceRecognizerCPU&) = delete;

    // Reads the model file at `path`, decrypts its network and loads it into
    // `net`, keeping the decrypted buffers (the network uses them in place).
    // Throws as the constructor does.
    void decryptLoadModel(const std::string& path);

    // Runs the network on `chip` (REQUIRES: 112 x 112, CV_8UC3, RGB; the
    // facade checks) and sets `faceprint.feature_vector` to the raw output.
    // Returns FAILED, leaving `faceprint` untouched, when the network gives
    // no output. Thread-safe: each call has its own inference context.
    ErrorCode getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) const;

private:
    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
    ncnn::Net net;
    unsigned numThreads = 8;
    // Decrypted network of a model file; empty for LITE. Must outlive `net`'s use.
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
    ConfigurationOptions options;
    std::string inputName;
    std::string outputName;
};

}  // namespace Zomerlin
