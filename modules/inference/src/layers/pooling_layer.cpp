/*
 * Max pooling (type 0) or average pooling (any other type) of each channel plane of a 4-D float
 * tensor, run channel by channel in parallel. With global set, every channel reduces to one value.
 * Otherwise forward asks window for the input rows and columns under each output position, and
 * pool reduces that rectangle. Windows either follow kernel, stride and leading padding, clipped
 * to the input, or, with adaptive set, split the input into overlapping near-equal spans.
 */
#include <cfloat>

#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

class PoolingLayer : public FixedShapeLayer {
public:
    explicit PoolingLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          type_(params.get<int>("type")),
          global_(params.get<int>("global", 0) != 0),
          adaptive_(params.get<int>("adaptive", 0) != 0),
          kernelW_(params.get<int>("kernel_w", 1)),
          kernelH_(params.get<int>("kernel_h", 1)),
          strideW_(params.get<int>("stride_w", 1)),
          strideH_(params.get<int>("stride_h", 1)),
          padLeft_(params.get<int>("pad_left", 0)),
          padTop_(params.get<int>("pad_top", 0)),
          countIncludePad_(params.get<int>("count_include_pad", 0) != 0) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        CV_Assert(inputs.size() == 1 && inputs[0].dims == 4);
        const int c = inputs[0].size[1], h = inputs[0].size[2], w = inputs[0].size[3];
        const float* src = inputs[0].ptr<float>();
        float* dst = output.ptr<float>();
        const size_t plane = static_cast<size_t>(h) * w;

        if (global_) {
            // The global output holds exactly one value per channel, whatever its declared shape.
            CV_Assert(output.total() == static_cast<size_t>(c));
            cv::parallel_for_(cv::Range(0, c), [&](const cv::Range& r) {
                for (int q = r.start; q < r.end; q++) {
                    const float* s = src + q * plane;
                    if (type_ == 0) {
                        float m = s[0];
                        // The max is seeded with the first element, while pool seeds with
                        // -FLT_MAX.
                        for (size_t i = 1; i < plane; i++) m = std::max(m, s[i]);
                        dst[q] = m;
                    } else {
                        float sum = 0.f;
                        for (size_t i = 0; i < plane; i++) sum += s[i];
                        dst[q] = sum / static_cast<float>(plane);
                    }
                }
            });
            return;
        }

        // Output height and width come from outShape_, so they must already agree with the window
        // settings.
        CV_Assert(outShape_.size() == 4 && outShape_[1] == c);
        const int oh = outShape_[2], ow = outShape_[3];
        cv::parallel_for_(cv::Range(0, c), [&](const cv::Range& r) {
            for (int q = r.start; q < r.end; q++) {
                const float* s = src + q * plane;
                float* d = dst + q * static_cast<size_t>(oh) * ow;
                for (int i = 0; i < oh; i++) {
                    int y0, y1;
                    window(i, h, oh, kernelH_, strideH_, padTop_, y0, y1);
                    for (int j = 0; j < ow; j++) {
                        int x0, x1;
                        window(j, w, ow, kernelW_, strideW_, padLeft_, x0, x1);
                        d[static_cast<size_t>(i) * ow + j] = pool(s, w, y0, y1, x0, x1);
                    }
                }
            }
        });
    }

private:
    // The input range [lo, hi) covered by output position i.
    void window(int i, int in, int out, int kernel, int stride, int padBefore, int& lo, int& hi) const {
        if (adaptive_) {
            // Adaptive spans run from floor(i*in/out) to ceil((i+1)*in/out), computed in 64 bits
            // so the products cannot overflow: in 5, out 3 gives [0,2), [1,4), [3,5).
            lo = static_cast<int>(static_cast<long long>(i) * in / out);
            hi = static_cast<int>((static_cast<long long>(i + 1) * in + out - 1) / out);
            return;
        }
        // Padding is never read: with kernel 3, stride 2 and pad 1, position 0 starts at -1 and
        // covers only [0, 2).
        const int start = i * stride - padBefore;
        lo = std::max(start, 0);
        hi = std::min(start + kernel, in);
    }

    float pool(const float* s, int w, int y0, int y1, int x0, int x1) const {
        if (type_ == 0) {
            float m = -FLT_MAX;
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++) m = std::max(m, s[static_cast<size_t>(y) * w + x]);
            return m;
        }
        float sum = 0.f;
        int area = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                sum += s[static_cast<size_t>(y) * w + x];
                area++;
            }
        // With count_include_pad the divisor is the full kernel area, even where padding or the
        // right edge cut the window; adaptive windows always divide by their own element count.
        if (countIncludePad_ && !adaptive_) area = kernelW_ * kernelH_;
        return sum / static_cast<float>(area);
    }

    int type_;
    bool global_, adaptive_;
    int kernelW_, kernelH_, strideW_, strideH_, padLeft_, padTop_;
    bool countIncludePad_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createPoolingLayer(cv::dnn::LayerParams& params) { return cv::makePtr<PoolingLayer>(params); }

}  // namespace ncnn::detail
