/*
 * Wraps the convolution kernels as an OpenCV dnn layer. The constructor reads the input and output
 * shapes, kernel, stride, padding, activation and instruction set from the layer parameters, and
 * checks the blob count against the bias and activation flags. `forward` then hands the input, the
 * blobs and a per-thread scratch buffer to the depthwise, Winograd or GEMM kernel. The blobs must
 * already be in the layout that kernel takes for `isa_`, because forward passes them on unchanged.
 */
#include "layers/conv_kernels.h"
#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

class OwnConvolutionLayer : public FixedShapeLayer {
public:
    explicit OwnConvolutionLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          depthwise_(params.get<int>("depthwise") != 0),
          winograd_(params.get<int>("winograd", 0) != 0),
          hasBias_(params.get<int>("has_bias") != 0),
          isa_(static_cast<kernels::Isa>(params.get<int>("isa"))) {
        // The output sizes come from `outShape_` entries 1..3 of the four-entry [1, outC, outH,
        // outW] shape, so `in_shape` supplies only the input.
        const std::vector<int> in = paramInts(params, "in_shape");  // c, h, w
        CV_Assert(in.size() == 3 && outShape_.size() == 4);
        shape_.c = in[0], shape_.h = in[1], shape_.w = in[2];
        shape_.outC = outShape_[1], shape_.outH = outShape_[2], shape_.outW = outShape_[3];
        shape_.kw = params.get<int>("kernel_w");
        shape_.kh = params.get<int>("kernel_h");
        shape_.stride = params.get<int>("stride");
        shape_.padLeft = params.get<int>("pad_left");
        shape_.padTop = params.get<int>("pad_top");
        shape_.padValue = params.get<float>("pad_value", 0.f);
        act_.type = params.get<int>("act_type", 0);
        act_.a = params.get<float>("act_a", 0.f);
        act_.b = params.get<float>("act_b", 0.f);
        // Blobs: weights, the bias if any, the slopes of a per-channel
        // leaky ReLU (activation 3).
        CV_Assert(blobs.size() == (hasBias_ ? 2u : 1u) + (act_.type == 3 ? 1u : 0u) && kernels::isaAvailable(isa_));
        // The slopes are always the last blob, one per output channel. With a bias that is blob 2
        // (weights, bias, slopes); without one it is blob 1.
        CV_Assert(act_.type != 3 || blobs.back().total() == static_cast<size_t>(shape_.outC));
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        // Only the element count is checked. `fetch` has already checked that the input is float
        // and continuous, which the kernels need to read it as dense [c][h][w] planes.
        CV_Assert(inputs.size() == 1 &&
                  inputs[0].total() == static_cast<size_t>(shape_.c) * shape_.h * shape_.w);
        // Padded inputs and phases live in one buffer per thread, shared by
        // every layer the thread runs (a graph runs one layer at a time).
        thread_local std::vector<float> scratch;
        const float* bias = hasBias_ ? blobs[1].ptr<float>() : nullptr;
        kernels::Activation act = act_;
        // `act_` keeps a null `slopes`. Each call fills the pointer into a local copy from the
        // last blob.
        if (act.type == 3) act.slopes = blobs.back().ptr<float>();
        // Depthwise is tested first, so a layer with both the depthwise and winograd flags set
        // runs the depthwise kernel.
        if (depthwise_)
            kernels::depthwise3x3(isa_, shape_, inputs[0].ptr<float>(), blobs[0].ptr<float>(), bias, act,
                                  output.ptr<float>(), scratch);
        else if (winograd_)
            kernels::winogradConvolution(isa_, shape_, inputs[0].ptr<float>(), blobs[0].ptr<float>(), bias, act,
                                         output.ptr<float>(), scratch);
        else
            kernels::gemmConvolution(isa_, shape_, inputs[0].ptr<float>(), blobs[0].ptr<float>(), bias, act,
                                     output.ptr<float>(), scratch);
    }

private:
    bool depthwise_, winograd_, hasBias_;
    kernels::Isa isa_;
    kernels::ConvShape shape_;
    kernels::Activation act_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createOwnConvolutionLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<OwnConvolutionLayer>(params);
}

}  // namespace ncnn::detail
