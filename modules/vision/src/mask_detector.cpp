/*
 * Labels an RGB face chip as masked or not, using a network read from a model file under
 * models_path. detectMask normalises the chip and runs the network; decodeMask compares the first
 * two outputs.
 */
#include "mask_detector.h"

#include <utility>

#include "model_loader.h"
#include "network_output.h"

namespace Zomerlin {

ErrorCode decodeMask(const float* values, size_t count, MaskLabel& label) {
    // At least two outputs are needed; any after the first two are ignored.
    if (values == nullptr || count < 2) return ErrorCode::FAILED;
    // MASK only when the first output exceeds the second, e.g. (2.1, 0.4). Ties and NaN give
    // NO_MASK.
    label = values[0] - values[1] > 0.0f ? MaskLabel::MASK : MaskLabel::NO_MASK;
    return ErrorCode::NO_ERROR;
}

MaskDetector::MaskDetector(const ConfigurationOptions& options, unsigned int threadCount) {
    ModelBuffers buffers;
    loadModelFile(net, buffers, options.models_path, MASK_DETECTOR_V2_MODEL_NAME, MASK_DETECTOR_V2_DOWNLOAD_NAME);
    // Moving keeps the vectors' storage, which the network may use in place.
    modelBuffer = std::move(buffers.modelBuffer);
    paramBuffer = std::move(buffers.paramBuffer);
    // The thread count is cut to the caller's threadCount and kept at least 1.
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
}

MaskDetector::~MaskDetector() { net.clear(); }

ErrorCode MaskDetector::detectMask(const cv::Mat& chip, MaskLabel& label) const {
    static const float meanVals[3] = {127.5f, 127.5f, 127.5f};
    static const float normVals[3] = {0.00784313772f, 0.00784313772f, 0.00784313772f};
    if (chip.empty() || chip.type() != CV_8UC3) return ErrorCode::FAILED;
    // The chip's own channel order and size.
    ncnn::Mat in = ncnn::Mat::from_pixels(chip.data, ncnn::Mat::PIXEL_RGB, chip.cols, chip.rows,
                                          static_cast<int>(chip.step));
    // Each channel becomes (p − 127.5) × 0.0078431, so 0 maps to about −1 and 255 to about 1.
    in.substract_mean_normalize(meanVals, normVals);

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    if (ex.input("input.1", in) != 0 || ex.extract("358", out) != 0) return ErrorCode::FAILED;
    const std::vector<float> values = outputValues(out);
    return decodeMask(values.data(), values.size(), label);
}

}  // namespace Zomerlin
