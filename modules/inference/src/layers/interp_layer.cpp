/*
 * Resizes each channel plane of a 4-D float tensor to the height and width in outShape_, by
 * nearest-neighbour lookup (mode 1) or bilinear blending (mode 2); other modes fail an assertion.
 * linearCoeffs precomputes, once per axis, each destination's left source index and its two tap
 * weights. forward then works over the channels in parallel, blending two source rows horizontally
 * into buffers before mixing them vertically.
 */
#include <cmath>

#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

// Source index and weights of each destination position for bilinear
// sampling: half-pixel centres (or corners aligned), clamped to the edge.
void linearCoeffs(int in, int out, bool alignCorner, std::vector<int>& ofs, std::vector<float>& alpha) {
    ofs.resize(out);
    alpha.resize(2 * static_cast<size_t>(out));
    double scale = static_cast<double>(in) / out;
    // Aligned corners map end to end: in 4, out 7 gives scale 0.5; a single output gets scale 0
    // and reads source 0.
    if (alignCorner) scale = out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0;
    for (int d = 0; d < out; d++) {
        // Half-pixel example, in 4, out 8 (scale 0.5): d 3 gives 3.5*0.5-0.5 = 1.25, so s 1 with
        // weight 0.25 on element 2.
        float f = alignCorner ? static_cast<float>(d * scale) : static_cast<float>((d + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        // Before the first centre (d 0 gives -0.25) all the weight goes to element 0.
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        // From the last element on, the pair becomes (in-2, in-1) with all weight on the right
        // tap, which keeps s+1 inside; d 7 gives 3.25 and lands here.
        if (s >= in - 1) {
            s = in - 2;
            f = 1.f;
        }
        if (in == 1) {  // a single source element: both taps on it
            s = 0;
            f = 0.f;
        }
        ofs[d] = s;
        alpha[2 * d] = 1.f - f;
        alpha[2 * d + 1] = f;
    }
}

class InterpLayer : public FixedShapeLayer {
public:
    explicit InterpLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          mode_(params.get<int>("mode")),
          hs_(params.get<float>("hs", 1.f)),
          ws_(params.get<float>("ws", 1.f)),
          alignCorner_(params.get<int>("align_corner", 0) != 0) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        CV_Assert(!inputs.empty() && inputs[0].dims == 4 && outShape_.size() == 4);
        const cv::Mat& in = inputs[0];
        const int c = in.size[1], h = in.size[2], w = in.size[3];
        const int oh = outShape_[2], ow = outShape_[3];
        // Only height and width change; the channel count must match the input's.
        CV_Assert(outShape_[1] == c && h > 0 && w > 0);
        const float* src = in.ptr<float>();
        float* dst = output.ptr<float>();
        const size_t inPlane = static_cast<size_t>(h) * w;
        const size_t outPlane = static_cast<size_t>(oh) * ow;

        if (mode_ == 1) {
            std::vector<int> xofs(ow), yofs(oh);
            // The destination index times ws_ (hs_ below), truncated and clamped to the last
            // column, so a scale that reaches past the input repeats the edge.
            for (int x = 0; x < ow; x++) xofs[x] = std::min(static_cast<int>(x * ws_), w - 1);
            for (int y = 0; y < oh; y++) yofs[y] = std::min(static_cast<int>(y * hs_), h - 1);
            cv::parallel_for_(cv::Range(0, c), [&](const cv::Range& r) {
                for (int q = r.start; q < r.end; q++) {
                    const float* s = src + q * inPlane;
                    float* d = dst + q * outPlane;
                    for (int y = 0; y < oh; y++) {
                        const float* srow = s + static_cast<size_t>(yofs[y]) * w;
                        for (int x = 0; x < ow; x++) d[static_cast<size_t>(y) * ow + x] = srow[xofs[x]];
                    }
                }
            });
            return;
        }
        CV_Assert(mode_ == 2);
        std::vector<int> xofs, yofs;
        std::vector<float> alpha, beta;
        linearCoeffs(w, ow, alignCorner_, xofs, alpha);
        linearCoeffs(h, oh, alignCorner_, yofs, beta);
        // Offset of the second tap: 0 for a one-wide input, where linearCoeffs put all the weight
        // on index 0, so sx + x1 stays in the row.
        const int x1 = w > 1 ? 1 : 0;
        const int y1 = h > 1 ? 1 : 0;
        cv::parallel_for_(cv::Range(0, c), [&](const cv::Range& r) {
            // The row buffers live inside the lambda so each parallel range has its own.
            std::vector<float> rows0(ow), rows1(ow);
            for (int q = r.start; q < r.end; q++) {
                const float* s = src + q * inPlane;
                float* d = dst + q * outPlane;
                for (int y = 0; y < oh; y++) {
                    const float* s0 = s + static_cast<size_t>(yofs[y]) * w;
                    const float* s1 = s0 + static_cast<size_t>(y1) * w;
                    for (int x = 0; x < ow; x++) {
                        const int sx = xofs[x];
                        const float a0 = alpha[2 * x], a1 = alpha[2 * x + 1];
                        rows0[x] = s0[sx] * a0 + s0[sx + x1] * a1;
                        rows1[x] = s1[sx] * a0 + s1[sx + x1] * a1;
                    }
                    const float b0 = beta[2 * y], b1 = beta[2 * y + 1];
                    float* drow = d + static_cast<size_t>(y) * ow;
                    for (int x = 0; x < ow; x++) drow[x] = rows0[x] * b0 + rows1[x] * b1;
                }
            }
        });
    }

private:
    int mode_;
    float hs_, ws_;
    bool alignCorner_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createInterpLayer(cv::dnn::LayerParams& params) { return cv::makePtr<InterpLayer>(params); }

}  // namespace ncnn::detail
