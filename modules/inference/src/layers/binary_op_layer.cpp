/*
 * Applies one of twelve binary operations element-wise to a first input and either a second input
 * or the float param scalar, broadcasting through three c, h, w views fixed in the params (a_view,
 * b_view, out_view). forward checks only element totals against the views, then picks the
 * operation's lambda and hands it to apply, which walks the output one row (channel, y) at a time.
 * A view dimension of 1 repeats along the output's, and a view width unlike the output's is read
 * at column 0 only.
 */
#include <algorithm>
#include <cmath>

#include "layers/fixed_shape_layer.h"

namespace ncnn::detail {

namespace {

struct View {
    int c, h, w;
    size_t total() const { return static_cast<size_t>(c) * h * w; }
};

View viewParam(const cv::dnn::LayerParams& p, const char* key) {
    const std::vector<int> v = paramInts(p, key);
    // The params must hold exactly three ints, in the order c, h, w.
    CV_Assert(v.size() == 3);
    return View{v[0], v[1], v[2]};
}

template <typename Op>
void apply(const float* a, View av, const float* b, View bv, float* out, View ov, Op op) {
    const int rows = ov.c * ov.h;
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
        for (int row = r.start; row < r.end; row++) {
            const int q = row / ov.h;
            const int y = row % ov.h;
            // A channel or height of 1 pins that index to 0, so the same row repeats: with a view
            // of 1 x 1 x 8 under an output of 3 x 4 x 8, row 5 (q 1, y 1) reads a from offset 0.
            const float* pa = a + (static_cast<size_t>(av.c == 1 ? 0 : q) * av.h + (av.h == 1 ? 0 : y)) * av.w;
            const float* pb = b + (static_cast<size_t>(bv.c == 1 ? 0 : q) * bv.h + (bv.h == 1 ? 0 : y)) * bv.w;
            float* po = out + static_cast<size_t>(row) * ov.w;
            // Width is handled per row in four cases; a side whose width is not the output's is
            // taken as one value broadcast along the row, and when both sides are, op runs once
            // per row.
            if (av.w == ov.w && bv.w == ov.w) {
                for (int x = 0; x < ov.w; x++) po[x] = op(pa[x], pb[x]);
            } else if (av.w == ov.w) {
                const float vb = pb[0];
                for (int x = 0; x < ov.w; x++) po[x] = op(pa[x], vb);
            } else if (bv.w == ov.w) {
                const float va = pa[0];
                for (int x = 0; x < ov.w; x++) po[x] = op(va, pb[x]);
            } else {
                const float v = op(pa[0], pb[0]);
                for (int x = 0; x < ov.w; x++) po[x] = v;
            }
        }
    });
}

class BinaryOpLayer : public FixedShapeLayer {
public:
    explicit BinaryOpLayer(const cv::dnn::LayerParams& params)
        : FixedShapeLayer(params),
          op_(params.get<int>("op")),
          scalar_(params.get<float>("scalar", 0.f)),
          a_(viewParam(params, "a_view")),
          b_(viewParam(params, "b_view")),
          out_(viewParam(params, "out_view")) {}

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays /*internals*/) override {
        std::vector<cv::Mat> inputs;
        cv::Mat output;
        fetch(inputsArr, outputsArr, inputs, output);
        CV_Assert(inputs.size() == 1 || inputs.size() == 2);
        CV_Assert(inputs[0].total() == a_.total() && output.total() == out_.total());
        const float* a = inputs[0].ptr<float>();
        // With one input, b points at scalar_ and b_view must total 1, so every read of b lands on
        // that one value.
        const float* b = &scalar_;
        if (inputs.size() == 2) {
            CV_Assert(inputs[1].total() == b_.total());
            b = inputs[1].ptr<float>();
        } else {
            CV_Assert(b_.total() == 1);
        }
        float* o = output.ptr<float>();
        // Cases 7, 8, 9 and 11 swap the operands of cases 1, 3, 6 and 10; any other code raises an
        // error only when forward runs, not at construction.
        switch (op_) {
        case 0: apply(a, a_, b, b_, o, out_, [](float x, float y) { return x + y; }); break;
        case 1: apply(a, a_, b, b_, o, out_, [](float x, float y) { return x - y; }); break;
        case 2: apply(a, a_, b, b_, o, out_, [](float x, float y) { return x * y; }); break;
        case 3: apply(a, a_, b, b_, o, out_, [](float x, float y) { return x / y; }); break;
        case 4: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::max(x, y); }); break;
        case 5: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::min(x, y); }); break;
        case 6: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::pow(x, y); }); break;
        case 7: apply(a, a_, b, b_, o, out_, [](float x, float y) { return y - x; }); break;
        case 8: apply(a, a_, b, b_, o, out_, [](float x, float y) { return y / x; }); break;
        case 9: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::pow(y, x); }); break;
        case 10: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::atan2(x, y); }); break;
        case 11: apply(a, a_, b, b_, o, out_, [](float x, float y) { return std::atan2(y, x); }); break;
        default: CV_Error(cv::Error::StsBadArg, "unknown BinaryOp operation");
        }
    }

private:
    int op_;
    float scalar_;
    View a_, b_, out_;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createBinaryOpLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<BinaryOpLayer>(params);
}

}  // namespace ncnn::detail
