/*
 * Registers the project's layer creators with OpenCV's layer factory. It also converts between
 * std::vector and the DictValue arrays that carry layer configuration in LayerParams. The creators
 * are declared here and defined in the layer files.
 */
#include "layers/custom_layers.h"

#include <mutex>

namespace ncnn::detail {

cv::Ptr<cv::dnn::Layer> createBinaryOpLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createRegionLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createInterpLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createPoolingLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createActivationLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createDetectionOutputLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createYolov3DetectionOutputLayer(cv::dnn::LayerParams& params);
cv::Ptr<cv::dnn::Layer> createOwnConvolutionLayer(cv::dnn::LayerParams& params);

void registerCustomLayers() {
    static std::once_flag once;
    // call_once runs the registrations exactly once, even when several threads call at the same
    // time. Later callers wait for the first to finish.
    std::call_once(once, [] {
        using cv::dnn::LayerFactory;
        LayerFactory::registerLayer(kBinaryOpLayer, createBinaryOpLayer);
        LayerFactory::registerLayer(kRegionLayer, createRegionLayer);
        LayerFactory::registerLayer(kInterpLayer, createInterpLayer);
        LayerFactory::registerLayer(kPoolingLayer, createPoolingLayer);
        LayerFactory::registerLayer(kActivationLayer, createActivationLayer);
        LayerFactory::registerLayer(kDetectionOutputLayer, createDetectionOutputLayer);
        LayerFactory::registerLayer(kYolov3DetectionOutputLayer, createYolov3DetectionOutputLayer);
        LayerFactory::registerLayer(kOwnConvolutionLayer, createOwnConvolutionLayer);
    });
}

cv::dnn::DictValue intArray(const std::vector<int>& v) {
    return cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size()));
}

// DictValue keeps real arrays as doubles, so floats are widened here. Narrowing them back in
// paramFloats returns the same float values.
cv::dnn::DictValue floatArray(const std::vector<float>& v) {
    std::vector<double> d(v.begin(), v.end());
    return cv::dnn::DictValue::arrayReal(d.data(), static_cast<int>(d.size()));
}

// A missing key gives an empty vector instead of an error. Callers detect absence or a wrong
// length by the size, as the convolution layer's three-entry check on `in_shape` does.
std::vector<int> paramInts(const cv::dnn::LayerParams& p, const char* key) {
    std::vector<int> out;
    if (!p.has(key)) return out;
    const cv::dnn::DictValue& v = p.get(key);
    for (int i = 0; i < v.size(); i++) out.push_back(v.get<int>(i));
    return out;
}

std::vector<float> paramFloats(const cv::dnn::LayerParams& p, const char* key) {
    std::vector<float> out;
    if (!p.has(key)) return out;
    const cv::dnn::DictValue& v = p.get(key);
    // The values are read as double, matching the real arrays floatArray stores, then narrowed.
    for (int i = 0; i < v.size(); i++) out.push_back(static_cast<float>(v.get<double>(i)));
    return out;
}

}  // namespace ncnn::detail
