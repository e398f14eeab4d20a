// MaskDetector: whether the face on an aligned RGB chip wears a mask.
//
// The network is read from the model file MASK_DETECTOR_V2_MODEL_NAME (not
// shipped with this library). It takes the chip at its own size, three
// channels in the chip's order, (v - 127.5) / 127.5, under "input.1" and
// gives two values under "358", the first higher for a mask.
//
//   MaskDetector::detectMask  normalise, one forward
//   decodeMask                values -> label (pure)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "model_names.h"  // MASK_DETECTOR_V2_MODEL_NAME, MASK_DETECTOR_V2_DOWNLOAD_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// With out0, out1 = values[0], values[1]: MASK when out0 - out1 > 0, else
// NO_MASK (a NaN difference gives NO_MASK). Values past the second are
// ignored. Returns ErrorCode::FAILED, leaving `label` untouched, when `count`
// is below 2 (or `values` is null); otherwise NO_ERROR.
ErrorCode decodeMask(const float* values, size_t count, MaskLabel& label);

class MaskDetector {
public:
    // Loads the network from MASK_DETECTOR_V2_MODEL_NAME in
    // `options.models_path` (the only option read) through the shared
    // model-file loading sequence (model_loader.h). Throws std::runtime_error
    // "Unable to open model file (mask_detector_v2.zomerlin.enc). Be sure to
    // run download_mask_detector_v2.sh and set the modelsPath correctly" when
    // the file is missing, the archive and cipher errors of the model-file
    // reader, and "There was an error loading the model file into memory"
    // when the network does not load. Inference asks for min(`threadCount`,
    // 4) threads, at least 1.
    MaskDetector(const ConfigurationOptions& options, unsigned int threadCount);
    ~MaskDetector();
    MaskDetector(const MaskDetector&) = delete;
    MaskDetector& operator=(const MaskDetector&) = delete;

    // Classifies `chip`, an 8-bit 3-channel image (normally the 112x112
    // aligned RGB chip; a larger one is given to the network at its own size).
    // Returns ErrorCode::FAILED, leaving `label` untouched, when the chip is
    // empty or not 8-bit 3-channel, the network cannot run or gives fewer than
    // two values; otherwise NO_ERROR (decodeMask). Thread-safe: each call runs
    // its own inference context.
    ErrorCode detectMask(const cv::Mat& chip, MaskLabel& label) const;

private:
    // Fixed after construction.
    ncnn::Net net;
    std::uint32_t numThreads = 4;
    // Decrypted weights and parameter text, kept for the object's life as the
    // inference library may use them in place.
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
};

}  // namespace Zomerlin
