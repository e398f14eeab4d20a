// Spoof: the passive check that tells a live face from a presented picture
// in one capture.
//
// Three networks, read from the one model file SPOOF_MODEL_NAME (not shipped
// with this library), each from its own two archive entries:
//   chip branch    "cdc_p.zm"/"cdc_b.zm": the aligned chip at 256x256,
//                  (v - 127.5) / 128, "input" -> 1024 values under "256";
//   image branch   "morvek_resnet_p.zm"/"morvek_resnet_b.zm": the whole image
//                  at 224x224, v / 255 then ImageNet mean and deviation per
//                  channel, "input_1_blob" -> 2048 values under "pool5_blob";
//   ensemble       "ensemble_p.zm"/"ensemble_b.zm": the image branch's 2048
//                  values followed by the chip branch's 1024 under "input" ->
//                  one score under "4" (higher: more likely live).
// Both branches take the images in their own channel order (RGB as stored).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/fwd.h>

#include "model_names.h"  // SPOOF_MODEL_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// The branch output widths the ensemble is built for.
inline constexpr int kSpoofChipFeatures = 1024;
inline constexpr int kSpoofImageFeatures = 2048;

// The archive entries, in the order they are decrypted.
inline const std::array<const char*, 6> kSpoofEntries = {"cdc_p.zm",           "cdc_b.zm",
                                                         "morvek_resnet_p.zm", "morvek_resnet_b.zm",
                                                         "ensemble_p.zm",      "ensemble_b.zm"};

class Spoof {
public:
    // Reads SPOOF_MODEL_NAME in `options.models_path` (the only option read)
    // and decrypts its six entries (model_loader.h). Throws
    // std::runtime_error "Unable to open model file (spoof_v5.zomerlin.enc).
    // Be sure to run download_spoof.sh and set the modelsPath correctly" when
    // the file is missing, and the archive and cipher errors of the model-file
    // reader (a missing entry: "Unable to find archive for key: " + name).
    // A network that does not load does not make construction fail: it is
    // remembered, and detectSpoof then refuses to run. `logger` is kept (this
    // class writes no message). Inference asks for min(`threadCount`, 8)
    // threads, at least 1.
    Spoof(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger, unsigned int threadCount);
    ~Spoof();
    Spoof(const Spoof&) = delete;
    Spoof& operator=(const Spoof&) = delete;

    // Scores the capture: `image` is the whole 8-bit 3-channel RGB image,
    // `chip` its aligned face chip (normally 112x112 RGB). Runs the chip
    // branch first, then the image branch, then the ensemble. Returns
    // ErrorCode::FAILED, leaving `score` untouched, when any network failed
    // to load, either image is empty or not 8-bit 3-channel, a network cannot
    // run, the chip branch's output is not 1024 wide (checked before the image
    // branch runs), the image branch's is not 2048 wide, or the ensemble's is
    // not 1 wide; otherwise NO_ERROR with the ensemble's value in `score`.
    // Thread-safe: each branch runs its own inference context.
    ErrorCode detectSpoof(const cv::Mat& image, const cv::Mat& chip, float& score) const;

private:
    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
    ncnn::Net cdcNet;
    ncnn::Net resnetNet;
    ncnn::Net ensembleNet;
    std::uint32_t numThreads = 8;
    bool networksLoaded = false;  // all three loaded
    // Decrypted parameter texts and weights, kept for the object's life as
    // the inference library may use them in place.
    std::vector<unsigned char> cdcParamBuffer;
    std::vector<unsigned char> cdcModelBuffer;
    std::vector<unsigned char> resnetParamBuffer;
    std::vector<unsigned char> resnetModelBuffer;
    std::vector<unsigned char> ensembleParamBuffer;
    std::vector<unsigned char> ensembleModelBuffer;
};

}  // namespace Zomerlin
