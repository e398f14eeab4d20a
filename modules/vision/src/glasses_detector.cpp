/*
 * Classifies an aligned face chip as with or without glasses from a grey band across the eyes.
 * detectGlasses cuts the band, converts it to grey, normalises it and runs the compiled-in
 * network. decodeGlasses turns the two outputs into a label and a signed score. Each call makes
 * its own extractor.
 */
#include "glasses_detector.h"

#include <utility>

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "embedded/glasses_bin.h"
#include "embedded/glasses_param.h"
#include "model_loader.h"
#include "network_output.h"

namespace Zomerlin {

namespace {
constexpr int kBandTop = 25;
constexpr int kBandWidth = 112;
constexpr int kBandHeight = 50;
}  // namespace

// The chip must be at least 112 wide and 75 tall; a smaller one makes the ROI constructor throw.
cv::Mat glassesEyeBand(const cv::Mat& chip) { return chip(cv::Rect(0, kBandTop, kBandWidth, kBandHeight)); }

ErrorCode decodeGlasses(const float* values, size_t count, GlassesLabel& label, float& score) {
    if (values == nullptr || count != 2) return ErrorCode::FAILED;
    const float out0 = values[0];
    const float out1 = values[1];
    // Ties and NaN give NO_GLASSES. The score is positive exactly when the label is GLASSES: for
    // example, outputs (0.2, 1.5) give GLASSES with a score of 1.3.
    label = out1 > out0 ? GlassesLabel::GLASSES : GlassesLabel::NO_GLASSES;
    score = out1 - out0;
    return ErrorCode::NO_ERROR;
}

GlassesDetector::GlassesDetector(std::shared_ptr<spdlog::logger> logger, unsigned int threadCount) {
    loadNetwork(net, reinterpret_cast<const char*>(glasses_param), glasses_bin, glasses_bin_len);
    // The thread count only shrinks toward the caller's threadCount and never falls below 1.
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
    if (logger)
        logger->warn(
            "The glasses network of this build is untrained (generated weights): detectGlasses results carry no "
            "meaning");
}

GlassesDetector::~GlassesDetector() { net.clear(); }

ErrorCode GlassesDetector::detectGlasses(const cv::Mat& chip, GlassesLabel& label, float& score) const {
    static const float mean_vals[1] = {110.1f};
    static const float norm_vals[1] = {0.0176056344f};
    if (chip.type() != CV_8UC3) return ErrorCode::FAILED;
    const cv::Mat band = glassesEyeBand(chip);
    cv::Mat grey;
    cv::cvtColor(band, grey, cv::COLOR_RGB2GRAY);
    ncnn::Mat in = ncnn::Mat::from_pixels(grey.data, ncnn::Mat::PIXEL_GRAY, grey.cols, grey.rows,
                                          static_cast<int>(grey.step));
    in.substract_mean_normalize(mean_vals, norm_vals);

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    if (ex.input("data", in) != 0 || ex.extract("hybridsequential0_dense1_fwd", out) != 0) return ErrorCode::FAILED;
    const std::vector<float> values = outputValues(out);
    return decodeGlasses(values.data(), values.size(), label, score);
}

}  // namespace Zomerlin
