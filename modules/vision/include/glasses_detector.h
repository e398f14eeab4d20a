// GlassesDetector: whether the face on an aligned 112x112 RGB chip wears
// glasses, with a score.
//
// The network is compiled into the library (no model file): a small
// convolutional classifier that sees only the chip's eye band, rows 25 to 74,
// in grey, and gives two values under "hybridsequential0_dense1_fwd". This
// build carries no trained weights for it: the weights are generated from a
// fixed seed at build time, so the load path, the eye band and the decode run
// as designed but the answers carry no meaning; construction says so in a
// warning.
//
//   glassesEyeBand  chip -> the 112x50 band the network sees (a view)
//   GlassesDetector::detectGlasses  band to grey, normalise, one forward
//   decodeGlasses   two values -> label and score (pure)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <spdlog/fwd.h>

#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// The eye band of `chip`: column 0, row 25, 112 wide and 50 high, a view
// into the chip (no copy). A chip under 112 columns or 75 rows makes OpenCV's
// region check throw cv::Exception.
cv::Mat glassesEyeBand(const cv::Mat& chip);

// With out0, out1 = values[0], values[1]: label GLASSES when out1 > out0,
// else NO_GLASSES (equal values or a NaN give NO_GLASSES); score =
// out1 - out0. Returns ErrorCode::FAILED, leaving both untouched, unless
// `count` is exactly 2 (and `values` non-null); otherwise NO_ERROR.
ErrorCode decodeGlasses(const float* values, size_t count, GlassesLabel& label, float& score);

class GlassesDetector {
public:
    // Loads the compiled-in network; throws std::runtime_error "There was an
    // error loading the model file into memory" when it does not load. Writes
    // one warning to `logger` (when not null; it is not kept) that this
    // build's glasses network is untrained. Inference asks for
    // min(`threadCount`, 4) threads, at least 1.
    GlassesDetector(std::shared_ptr<spdlog::logger> logger, unsigned int threadCount);
    ~GlassesDetector();
    GlassesDetector(const GlassesDetector&) = delete;
    GlassesDetector& operator=(const GlassesDetector&) = delete;

    // Classifies the eye band of `chip`, an 8-bit 3-channel RGB image at
    // least 112x75 (normally the 112x112 aligned chip): grey by
    // cv::COLOR_RGB2GRAY, then (v - 110.1) * 0.0176056344 per pixel.
    // Returns ErrorCode::FAILED, leaving `label` and `score` untouched, when
    // the chip is not 8-bit 3-channel, the network cannot run or does not give
    // exactly two values; otherwise NO_ERROR with both written (decodeGlasses).
    // A chip smaller than the band throws cv::Exception (glassesEyeBand).
    // Thread-safe: each call runs its own inference context.
    ErrorCode detectGlasses(const cv::Mat& chip, GlassesLabel& label, float& score) const;

private:
    // Fixed after construction. The weights are the library's own data, used
    // in place.
    ncnn::Net net;
    std::uint32_t numThreads = 4;
};

}  // namespace Zomerlin
