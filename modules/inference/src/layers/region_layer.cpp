/*
 * Copies a box out of the first batch item of its input: begin_ gives the box's start in each
 * dimension after the batch axis, and outShape_ gives its size.
 */
#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

class RegionLayer : public FixedShapeLayer {
public:
    explicit RegionLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params), begin_(paramInts(params, "begin")) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        CV_Assert(inputs.size() >= 1 && inputs[0].dims == static_cast<int>(outShape_.size()));
        // begin_ has one entry per dimension after the batch axis.
        CV_Assert(begin_.size() + 1 == outShape_.size());
        std::vector<cv::Range> ranges{cv::Range(0, 1)};
        for (size_t i = 0; i < begin_.size(); i++) {
            // The box must start at or after 0 and end within the input in that dimension.
            CV_Assert(begin_[i] >= 0 && begin_[i] + outShape_[i + 1] <= inputs[0].size[static_cast<int>(i) + 1]);
            ranges.emplace_back(begin_[i], begin_[i] + outShape_[i + 1]);
        }
        inputs[0](ranges).copyTo(output);
    }

private:
    std::vector<int> begin_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createRegionLayer(cv::dnn::LayerParams& params) { return cv::makePtr<RegionLayer>(params); }

}  // namespace ncnn::detail
