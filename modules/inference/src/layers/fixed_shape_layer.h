// Base of the custom layers: one output whose shape the graph builder fixed.
#pragma once

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <vector>

#include "layers/custom_layers.h"

namespace ncnn::detail {

class FixedShapeLayer : public cv::dnn::Layer {
public:
    explicit FixedShapeLayer(const cv::dnn::LayerParams& params)
        : cv::dnn::Layer(params), outShape_(paramInts(params, "out_shape")) {}

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& /*inputs*/, const int /*requiredOutputs*/,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& /*internals*/) const override {
        outputs.assign(1, outShape_);
        return false;
    }

protected:
    // The inputs and the one output, checked to be float and of the output shape.
    void fetch(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, std::vector<cv::Mat>& inputs,
               cv::Mat& output) const {
        inputsArr.getMatVector(inputs);
        std::vector<cv::Mat> outputs;
        outputsArr.getMatVector(outputs);
        CV_Assert(outputs.size() == 1 && outputs[0].type() == CV_32F && outputs[0].isContinuous());
        CV_Assert(cv::dnn::shape(outputs[0]) == outShape_);
        for (const cv::Mat& m : inputs) CV_Assert(m.type() == CV_32F && m.isContinuous());
        output = outputs[0];
    }

    cv::dnn::MatShape outShape_;
};

}  // namespace ncnn::detail
