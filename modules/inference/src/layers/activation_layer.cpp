/*
 * Computes one of three element-wise functions over a single float blob, chosen by the integer
 * param kind: 0 gives x * alpha + beta clamped to 0..1, 1 gives x times that clamped value, and
 * any other kind gives x * tanh(log(exp(x) + 1)); alpha and beta default to 0.2 and 0.5.
 */
#include <cmath>

#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

class ActivationLayer : public FixedShapeLayer {
public:
    explicit ActivationLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          kind_(params.get<int>("kind")),
          alpha_(params.get<float>("alpha", 0.2f)),
          beta_(params.get<float>("beta", 0.5f)) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        CV_Assert(inputs.size() == 1 && inputs[0].total() == output.total());
        const float* src = inputs[0].ptr<float>();
        float* dst = output.ptr<float>();
        const int n = static_cast<int>(output.total());
        // The hard functions switch exactly at lower and upper, as the
        // piecewise definition does.
        const float lower = -beta_ / alpha_;
        // With the defaults alpha 0.2 and beta 0.5, lower is -2.5 and upper is 5 - 2.5 = 2.5, the
        // points where x * alpha + beta reaches exactly 0 and 1.
        const float upper = (1.f / alpha_) + lower;
        const int kind = kind_;
        const float alpha = alpha_, beta = beta_;
        // The last argument asks for about one stripe per 65536 elements and never fewer than one,
        // so a blob of 200000 floats gets about three.
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; i++) {
                const float x = src[i];
                float y;
                if (kind == 0) {
                    y = x < lower ? 0.f : x > upper ? 1.f : x * alpha + beta;
                } else if (kind == 1) {
                    y = x < lower ? 0.f : x > upper ? x : x * (x * alpha + beta);
                } else {
                    y = x * std::tanh(std::log(std::exp(x) + 1.f));
                }
                dst[i] = y;
            }
        }, std::max(1.0, n / 65536.0));
    }

private:
    int kind_;
    float alpha_, beta_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createActivationLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<ActivationLayer>(params);
}

}  // namespace ncnn::detail
