// The own convolution kernels: every instruction set against the scalar
// reference (the same arithmetic in plain loops, so equal value for value),
// and the graph built with them against the graph built with OpenCV's
// Convolution only, on tables of shapes that stress the edges (widths not a
// multiple of the vector width, 4- and 20-channel heads, one-row maps,
// asymmetric pads, strides); shapes the kernels do not take must fall back
// to OpenCV's layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "graph_builder.h"
#include "layers/conv_kernels.h"
#include "layers/custom_layers.h"
#include "ncnn/net.h"
#include "raw_graph.h"
#include "tiny_net.h"

namespace {

namespace k = ncnn::detail::kernels;

struct ConvCase {
    std::string name;
    int c, h, w, outC, kernel, stride;
    int padL, padT, padR, padB;
    bool depthwise;
    int act;             // ncnn's fused activation code (9=): 0 none, 1 ReLU, 2 leaky, 3 clip, 4 sigmoid;
                         // 5: a leaky slope per output channel (as a folded PReLU; kernels only)
    float padValue = 0.f;
    int dilation = 1;
    int group = 1;  // for non-depthwise grouped fallbacks
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

int outSize(int in, int padA, int padB, int kernel, int stride, int dilation = 1) {
    return (in + padA + padB - (dilation * (kernel - 1) + 1)) / stride + 1;
}

std::vector<float> randomValues(size_t n, int seed, float lo = -1.f, float hi = 1.f) {
    std::vector<float> v(n);
    cv::RNG rng(seed);
    for (float& x : v) x = rng.uniform(lo, hi);
    return v;
}

const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> table = {
        // name, c, h, w, outC, kernel, stride, pads l t r b, depthwise, act
        {"dw_s1_12x16", 8, 12, 16, 8, 3, 1, 1, 1, 1, 1, true, 1},
        {"dw_s1_w19", 5, 7, 19, 5, 3, 1, 1, 1, 1, 1, true, 0},
        {"dw_s1_w1", 3, 5, 1, 3, 3, 1, 1, 1, 1, 1, true, 2},
        {"dw_s1_h1", 6, 1, 40, 6, 3, 1, 1, 1, 1, 1, true, 1},
        {"dw_s2_h1", 6, 1, 41, 6, 3, 2, 1, 1, 1, 1, true, 1},
        {"dw_s2_w33", 4, 9, 33, 4, 3, 2, 1, 1, 1, 1, true, 3},
        {"dw_s2_nopad", 3, 8, 18, 3, 3, 2, 0, 0, 0, 0, true, 0},
        {"dw_s2_same_upper", 7, 10, 21, 7, 3, 2, 0, 0, 1, 1, true, 1},
        {"dw_s1_pad_value", 4, 6, 17, 4, 3, 1, 1, 1, 1, 1, true, 0, 0.75f},
        {"dw_s1_sigmoid", 4, 6, 9, 4, 3, 1, 1, 1, 1, 1, true, 4},
        {"dw_s2_wide", 16, 6, 70, 16, 3, 2, 1, 1, 1, 1, true, 1},
        {"dw_s2_wide_same_upper", 5, 4, 99, 5, 3, 2, 0, 0, 1, 1, true, 0},
        {"pw_20_head", 16, 9, 13, 20, 1, 1, 0, 0, 0, 0, false, 0},
        {"pw_4_head_h1", 8, 1, 37, 4, 1, 1, 0, 0, 0, 0, false, 0},
        {"pw_relu_exact_tile", 12, 4, 6, 16, 1, 1, 0, 0, 0, 0, false, 1},
        {"pw_one_pixel", 9, 1, 1, 5, 1, 1, 0, 0, 0, 0, false, 2},
        {"pw_s2", 8, 10, 11, 12, 1, 2, 0, 0, 0, 0, false, 1},
        {"pw_padded", 4, 5, 7, 5, 1, 1, 1, 1, 1, 1, false, 0},
        {"c3_s1_20_head", 16, 7, 29, 20, 3, 1, 1, 1, 1, 1, false, 0},
        {"c3_s2_first_layer", 3, 17, 23, 8, 3, 2, 1, 1, 1, 1, false, 1},
        {"c3_s2_same_upper", 5, 12, 12, 9, 3, 2, 0, 0, 1, 1, false, 3},
        {"c3_s2_wide", 6, 5, 67, 10, 3, 2, 1, 1, 1, 1, false, 1},
        {"c3_s1_one_output", 4, 3, 3, 4, 3, 1, 0, 0, 0, 0, false, 0},
        {"c3_s1_h1", 8, 1, 50, 16, 3, 1, 1, 1, 1, 1, false, 2},
        {"c3_s1_deep", 64, 6, 10, 32, 3, 1, 1, 1, 1, 1, false, 1},
        {"c3_s1_pad_value", 3, 6, 8, 4, 3, 1, 2, 1, 0, 2, false, 0, -0.5f},
        {"c3_s1_sigmoid", 4, 5, 19, 6, 3, 1, 1, 1, 1, 1, false, 4},
        // Many blocks of output channels over tiles that straddle output rows
        // (packed panels), and a 1x1 whose last tile ends inside the blob.
        {"pw_many_blocks_rows", 24, 5, 13, 41, 1, 1, 0, 0, 0, 0, false, 1},
        {"c3_s2_many_blocks_rows", 16, 9, 21, 33, 3, 2, 1, 1, 1, 1, false, 2},
        {"c3_s1_many_blocks_wide", 40, 3, 45, 36, 3, 1, 1, 1, 1, 1, false, 0},
        // Depthwise: pads above 1, a pad value, rows not a multiple of four,
        // vectors wholly inside and wholly in the padding.
        {"dw_s1_pad2_wide", 3, 7, 50, 3, 3, 1, 2, 2, 2, 2, true, 1, 0.25f},
        {"dw_s2_pad2_wide", 3, 6, 75, 3, 3, 2, 2, 3, 2, 0, true, 0, -1.f},
        {"dw_s1_pad_wider_than_input", 2, 2, 3, 2, 3, 1, 20, 1, 20, 1, true, 0, 0.5f},
        {"dw_s1_wide", 3, 5, 90, 3, 3, 1, 1, 1, 1, 1, true, 1},
    };
    return table;
}

k::ConvShape shapeOf(const ConvCase& c) {
    k::ConvShape s;
    s.c = c.c, s.h = c.h, s.w = c.w, s.outC = c.outC;
    s.kw = s.kh = c.kernel;
    s.stride = c.stride;
    s.padLeft = c.padL, s.padTop = c.padT;
    s.padValue = c.padValue;
    s.outW = outSize(c.w, c.padL, c.padR, c.kernel, c.stride);
    s.outH = outSize(c.h, c.padT, c.padB, c.kernel, c.stride);
    return s;
}

// The activation the kernel applies (sigmoid is not fused: a layer of its own).
k::Activation activationOf(const ConvCase& c) {
    k::Activation a;
    if (c.act == 1) a.type = 1;
    if (c.act == 2) a.type = 1, a.a = 0.1f;
    if (c.act == 3) a.type = 2, a.a = -0.25f, a.b = 0.5f;
    if (c.act == 5) {
        static const std::vector<float> slopes = randomValues(1024, 16, -0.5f, 0.5f);
        a.type = 3, a.slopes = slopes.data();
    }
    return a;
}

class Kernels : public testing::TestWithParam<ConvCase> {};

TEST_P(Kernels, EveryInstructionSetGivesTheReferenceValues) {
    const ConvCase& c = GetParam();
    const k::ConvShape s = shapeOf(c);
    const int perOut = c.depthwise ? c.kernel * c.kernel : c.c * c.kernel * c.kernel;
    const std::vector<float> input = randomValues(static_cast<size_t>(c.c) * c.h * c.w, 1, -2.f, 2.f);
    const std::vector<float> weights = randomValues(static_cast<size_t>(c.outC) * perOut, 2);
    const std::vector<float> bias = randomValues(c.outC, 3);
    const k::Activation act = activationOf(c);
    const size_t outCount = static_cast<size_t>(s.outC) * s.outH * s.outW;
    std::vector<float> expected(outCount);
    k::referenceConvolution(s, c.depthwise ? c.c : 1, input.data(), weights.data(), bias.data(), act,
                            expected.data());
    for (k::Isa isa : {k::Isa::Scalar, k::Isa::Avx2, k::Isa::Avx512}) {
        SCOPED_TRACE(k::isaName(isa));
        if (!k::isaAvailable(isa)) continue;
        std::vector<float> scratch;
        for (int run = 0; run < 2; run++) {  // a reused scratch buffer leaves no trace
            std::vector<float> out(outCount, std::nanf(""));
            if (c.depthwise) {
                k::depthwise3x3(isa, s, input.data(), weights.data(), bias.data(), act, out.data(), scratch);
            } else {
                const std::vector<float> packed = k::packGemmWeights(isa, weights.data(), c.outC, perOut);
                k::gemmConvolution(isa, s, input.data(), packed.data(), bias.data(), act, out.data(), scratch);
            }
            for (size_t i = 0; i < outCount; i++) ASSERT_EQ(out[i], expected[i]) << "at " << i << ", run " << run;
        }
    }
}

// The case as a one-layer network.
zmtest::TinyNet caseNet(const ConvCase& c) {
    const int perOut = c.depthwise ? c.kernel * c.kernel : c.c / c.group * c.kernel * c.kernel;
    std::string params = "0=" + std::to_string(c.outC) + " 1=" + std::to_string(c.kernel) +
                         " 2=" + std::to_string(c.dilation) + " 3=" + std::to_string(c.stride) +
                         " 4=" + std::to_string(c.padL) + " 15=" + std::to_string(c.padR) +
                         " 14=" + std::to_string(c.padT) + " 16=" + std::to_string(c.padB) +
                         " 5=1 6=" + std::to_string(c.outC * perOut);
    if (c.padValue != 0.f) params += " 18=" + std::to_string(c.padValue);
    if (c.depthwise || c.group > 1) params += " 7=" + std::to_string(c.depthwise ? c.c : c.group);
    if (c.act == 1) params += " 9=1";
    if (c.act == 2) params += " 9=2 -23310=1,0.1";
    if (c.act == 3) params += " 9=3 -23310=2,-0.25,0.5";
    if (c.act == 4) params += " 9=4";
    zmtest::TinyNet t;
    t.input("data");
    t.layer(c.depthwise || c.group > 1 ? "ConvolutionDepthWise" : "Convolution", "conv", {"data"}, {"out"}, params);
    t.weightsTagged(randomValues(static_cast<size_t>(c.outC) * perOut, 4));
    t.weightsRaw(randomValues(c.outC, 5));
    return t;
}

// The graph on the own kernels against the OpenCV-only graph; `ownLayers` is
// how many own convolution layers the first must hold.
void compareWithOpenCv(const ConvCase& c, int ownLayers, bool winograd = false) {
    const zmtest::TinyNet t = caseNet(c);
    const std::string text = t.paramText();
    const std::string weights(t.weights().begin(), t.weights().end());
    zmtest::RawGraph own(text, weights, "data", c.w, c.h, c.c, {"out"}, {false, true, winograd});
    zmtest::RawGraph opencv(text, weights, "data", c.w, c.h, c.c, {"out"}, {false, false});
    EXPECT_EQ(own.layersOfType(ncnn::detail::kOwnConvolutionLayer), ownLayers);
    EXPECT_EQ(opencv.layersOfType(ncnn::detail::kOwnConvolutionLayer), 0);
    cv::Mat input(std::vector<int>{1, c.c, c.h, c.w}, CV_32F);
    cv::RNG(6).fill(input, cv::RNG::UNIFORM, -2.f, 2.f);
    const cv::Mat a = own.forward(input)[0].clone();
    const cv::Mat b = opencv.forward(input)[0].clone();
    ASSERT_EQ(a.total(), b.total());
    const double scale = std::max(cv::norm(b, cv::NORM_INF), 1e-6);
    EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 1e-5 * scale);
}

TEST_P(Kernels, GraphAgreesWithOpenCvsConvolution) { compareWithOpenCv(GetParam(), 1); }

std::string caseName(const testing::TestParamInfo<ConvCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Shapes, Kernels, testing::ValuesIn(cases()), caseName);

TEST(KernelFallback, ShapesTheKernelsDoNotTakeStayOnOpenCv) {
    const std::vector<ConvCase> others = {
        {"c5x5", 4, 9, 11, 6, 5, 1, 2, 2, 2, 2, false, 1},
        {"dw5x5", 4, 9, 11, 4, 5, 1, 2, 2, 2, 2, true, 0},
        {"c3_dilated", 4, 9, 11, 6, 3, 1, 2, 2, 2, 2, false, 0, 0.f, 2},
        {"c3_stride3", 4, 9, 11, 6, 3, 3, 1, 1, 1, 1, false, 0},
        {"c3_group2", 4, 9, 11, 6, 3, 1, 1, 1, 1, 1, false, 0, 0.f, 1, 2},
    };
    for (const ConvCase& c : others) {
        SCOPED_TRACE(c.name);
        compareWithOpenCv(c, 0);
    }
}

// Winograd F(4x4, 3x3): shapes around its 4x4 blocks (sizes not a multiple
// of 4, one-row and one-column maps, pads 0, 1, 2 and asymmetric, pad
// values), around its runs of 8 blocks and its chunks of one GEMM tile's
// blocks (rows of 1, 5, 18 and 33 blocks, several chunks), and channel
// counts that leave GEMM row blocks part empty (20, 33, 65). The first case
// is one the graph builder gives to the kernel.
const std::vector<ConvCase>& winogradCases() {
    static const std::vector<ConvCase> table = {
        // name, c, h, w, outC, kernel, stride, pads l t r b, depthwise, act
        {"chosen_16x16", 64, 16, 16, 32, 3, 1, 1, 1, 1, 1, false, 1},
        {"odd_sizes_13x19", 64, 13, 19, 32, 3, 1, 1, 1, 1, 1, false, 0},
        {"h1", 64, 1, 37, 32, 3, 1, 1, 1, 1, 1, false, 2},
        {"w1", 72, 9, 1, 40, 3, 1, 1, 1, 1, 1, false, 0},
        {"one_output", 64, 3, 3, 32, 3, 1, 0, 0, 0, 0, false, 0},
        {"no_pad_10x11", 96, 10, 11, 48, 3, 1, 0, 0, 0, 0, false, 3},
        {"asymmetric_pads", 65, 7, 22, 33, 3, 1, 2, 0, 0, 2, false, 1},
        {"pads_2_wide_rows", 64, 9, 130, 32, 3, 1, 2, 2, 2, 2, false, 0},
        {"pad_value", 64, 6, 9, 36, 3, 1, 1, 1, 1, 1, false, 0, 0.75f},
        {"pad_value_no_pad_right", 64, 11, 29, 32, 3, 1, 1, 2, 0, 0, false, 2, -1.5f},
        {"deep_24x32", 128, 24, 32, 64, 3, 1, 1, 1, 1, 1, false, 1},
        {"wide_5x70", 80, 5, 70, 96, 3, 1, 1, 1, 1, 1, false, 0},
        {"many_chunks_45x37", 32, 45, 37, 24, 3, 1, 1, 1, 1, 1, false, 1},
        {"few_channels_16_to_20", 16, 14, 26, 20, 3, 1, 1, 1, 1, 1, false, 0},
        {"sigmoid_after", 64, 8, 8, 32, 3, 1, 1, 1, 1, 1, false, 4},
        {"retinaface_64_32_at_32x24", 64, 24, 32, 32, 3, 1, 1, 1, 1, 1, false, 1},
        {"slope_per_channel", 64, 13, 22, 40, 3, 1, 1, 1, 1, 1, false, 5},
    };
    return table;
}

class Winograd : public testing::TestWithParam<ConvCase> {};

TEST_P(Winograd, EveryInstructionSetIsWithinRoundingOfTheDirectKernel) {
    const ConvCase& c = GetParam();
    const k::ConvShape s = shapeOf(c);
    const int perOut = c.c * 9;
    const std::vector<float> input = randomValues(static_cast<size_t>(c.c) * c.h * c.w, 11, -2.f, 2.f);
    const std::vector<float> weights = randomValues(static_cast<size_t>(c.outC) * perOut, 12);
    const std::vector<float> bias = randomValues(c.outC, 13);
    const k::Activation act = activationOf(c);
    const size_t outCount = static_cast<size_t>(s.outC) * s.outH * s.outW;
    std::vector<float> direct(outCount);
    k::referenceConvolution(s, 1, input.data(), weights.data(), bias.data(), act, direct.data());
    // The bound is relative to the convolution's own largest value, before
    // a clip squashes it.
    std::vector<float> plain(outCount);
    k::referenceConvolution(s, 1, input.data(), weights.data(), bias.data(), k::Activation(), plain.data());
    float scale = 1e-6f;
    for (float v : plain) scale = std::max(scale, std::fabs(v));
    std::vector<float> first;  // every instruction set gives the scalar version's values
    for (k::Isa isa : {k::Isa::Scalar, k::Isa::Avx2, k::Isa::Avx512}) {
        SCOPED_TRACE(k::isaName(isa));
        if (!k::isaAvailable(isa)) continue;
        const std::vector<float> packed = k::packWinogradWeights(isa, weights.data(), c.outC, c.c);
        std::vector<float> scratch(k::winogradScratchFloats(isa, s) + 100, std::nanf(""));  // stale contents
        for (int run = 0; run < 2; run++) {
            std::vector<float> out(outCount, std::nanf(""));
            k::winogradConvolution(isa, s, input.data(), packed.data(), bias.data(), act, out.data(), scratch);
            for (size_t i = 0; i < outCount; i++)
                ASSERT_NEAR(out[i], direct[i], 5e-6f * scale) << "at " << i << ", run " << run;
            if (first.empty()) first = out;
            for (size_t i = 0; i < outCount; i++) ASSERT_EQ(out[i], first[i]) << "at " << i << ", run " << run;
        }
    }
}

TEST_P(Winograd, ResultDoesNotDependOnTheThreadCount) {
    const ConvCase& c = GetParam();
    const k::ConvShape s = shapeOf(c);
    const std::vector<float> input = randomValues(static_cast<size_t>(c.c) * c.h * c.w, 14, -2.f, 2.f);
    const std::vector<float> weights = randomValues(static_cast<size_t>(c.outC) * c.c * 9, 15);
    const k::Isa isa = k::bestIsa();
    const std::vector<float> packed = k::packWinogradWeights(isa, weights.data(), c.outC, c.c);
    const size_t outCount = static_cast<size_t>(s.outC) * s.outH * s.outW;
    std::vector<float> scratch, one(outCount), many(outCount, std::nanf(""));
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    k::winogradConvolution(isa, s, input.data(), packed.data(), nullptr, k::Activation(), one.data(), scratch);
    cv::setNumThreads(4);
    k::winogradConvolution(isa, s, input.data(), packed.data(), nullptr, k::Activation(), many.data(), scratch);
    cv::setNumThreads(threads);
    EXPECT_EQ(many, one);
}

TEST_P(Winograd, GraphAgreesWithOpenCvsConvolution) {
    // Compared before a clip or sigmoid (which squash the output's scale
    // but not the convolution's rounding); those activations are covered
    // above and by the direct kernels' table.
    ConvCase c = GetParam();
    if (c.act >= 3) c.act = 0;
    compareWithOpenCv(c, 1, /*winograd=*/true);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Winograd, testing::ValuesIn(winogradCases()), caseName);

TEST(WinogradChoice, TakenWhereItMeasuresFaster) {
    struct Row {
        const char* name;
        int c, outC, outW, outH;
        bool avx512, avx2;  // taken with each instruction set's direct kernel as the other choice
    };
    const Row rows[] = {
        {"retinaface_64_64_at_64x48", 64, 64, 64, 48, true, true},
        {"retinaface_64_32_at_32x24", 64, 32, 32, 24, true, true},
        {"retinaface_64_32_at_16x12", 64, 32, 16, 12, false, true},  // 12 blocks
        {"retinaface_64_32_at_8x6", 64, 32, 8, 6, false, false},     // 4 blocks
        {"retinaface_64_16_at_32x24", 64, 16, 32, 24, true, true},
        {"retinaface_16_16_at_32x24", 16, 16, 32, 24, true, true},
        {"retinaface_16_16_at_16x12", 16, 16, 16, 12, false, true},
        {"16_blocks", 64, 32, 16, 16, true, true},
        {"15_blocks", 64, 32, 20, 12, false, true},
        {"9_blocks", 64, 32, 12, 12, false, true},
        {"8_blocks", 64, 32, 16, 8, false, false},
        {"few_channels_16_blocks", 16, 16, 16, 16, true, true},
        {"in_15", 15, 64, 64, 48, false, false},
        {"out_15", 64, 15, 64, 48, false, false},
        {"one_row", 64, 64, 500, 1, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(k::winogradPays(k::Isa::Avx512, r.c, r.outC, r.outW, r.outH), r.avx512);
        EXPECT_EQ(k::winogradPays(k::Isa::Scalar, r.c, r.outC, r.outW, r.outH), r.avx512);
        EXPECT_EQ(k::winogradPays(k::Isa::Avx2, r.c, r.outC, r.outW, r.outH), r.avx2);
    }
}

// The case's output built with and without Winograd allowed.
std::pair<cv::Mat, cv::Mat> withAndWithoutWinograd(const ConvCase& c) {
    const zmtest::TinyNet t = caseNet(c);
    const std::string text = t.paramText();
    const std::string weights(t.weights().begin(), t.weights().end());
    zmtest::RawGraph on(text, weights, "data", c.w, c.h, c.c, {"out"}, {false, true, true});
    zmtest::RawGraph off(text, weights, "data", c.w, c.h, c.c, {"out"}, {false, true, false});
    cv::Mat input(std::vector<int>{1, c.c, c.h, c.w}, CV_32F);
    cv::RNG(7).fill(input, cv::RNG::UNIFORM, -2.f, 2.f);
    return {on.forward(input)[0].clone(), off.forward(input)[0].clone()};
}

TEST(WinogradChoice, GraphsTakeItOnlyForTheLayersItPaysFor) {
    // Too few channels or blocks, strided, dilated or 1x1: the direct kernels' exact values.
    const std::vector<ConvCase> others = {
        {"in_15", 15, 24, 32, 32, 3, 1, 1, 1, 1, 1, false, 0},
        {"out_15", 64, 24, 32, 15, 3, 1, 1, 1, 1, 1, false, 0},
        {"8_blocks", 64, 8, 16, 32, 3, 1, 1, 1, 1, 1, false, 0},
        {"few_channels_8_blocks", 16, 8, 16, 16, 3, 1, 1, 1, 1, 1, false, 0},
        {"stride_2", 64, 24, 32, 32, 3, 2, 1, 1, 1, 1, false, 0},
        {"pointwise", 64, 24, 32, 32, 1, 1, 0, 0, 0, 0, false, 0},
        {"dilated", 64, 24, 32, 32, 3, 1, 2, 2, 2, 2, false, 0, 0.f, 2},
    };
    for (const ConvCase& c : others) {
        SCOPED_TRACE(c.name);
        const auto [on, off] = withAndWithoutWinograd(c);
        EXPECT_EQ(cv::norm(on, off, cv::NORM_INF), 0.0);
    }
    // Where it pays the rounding differs somewhere, within the bound.
    const std::vector<ConvCase> taken = {
        winogradCases()[0],
        {"few_channels_20_blocks", 16, 16, 20, 16, 3, 1, 1, 1, 1, 1, false, 1},
    };
    for (const ConvCase& c : taken) {
        SCOPED_TRACE(c.name);
        const auto [on, off] = withAndWithoutWinograd(c);
        const double diff = cv::norm(on, off, cv::NORM_INF);
        EXPECT_GT(diff, 0.0);
        EXPECT_LE(diff, 5e-6 * cv::norm(off, cv::NORM_INF));
    }
}

// A case's network on a fixed random input; run() extracts "out" through a
// new extractor (so through whatever graph the Net serves at the time).
class CaseRunner {
public:
    CaseRunner(const ConvCase& c, int seed) : in_(c.w, c.h, c.c) {
        caseNet(c).load(net_);
        cv::Mat view(1, static_cast<int>(in_.total()), CV_32F, in_.data);
        cv::RNG(seed).fill(view, cv::RNG::UNIFORM, -1.f, 1.f);
    }

    std::vector<float> run() const {
        ncnn::Extractor ex = net_.create_extractor();
        EXPECT_EQ(ex.input("data", in_), 0);
        ncnn::Mat out;
        EXPECT_EQ(ex.extract("out", out), 0);
        return zmtest::matValues(out);
    }

private:
    ncnn::Net net_;
    ncnn::Mat in_;
};

TEST(WinogradChoice, NetsBuildAGraphOfItsOwnWhenItIsSwitchedOff) {
    const CaseRunner runner(winogradCases()[0], 9);
    const auto run = [&] { return runner.run(); };
    ASSERT_TRUE(ncnn::detail::winogradEnabled());  // the default
    const size_t builds = ncnn::detail::graphBuildCount();
    const size_t packs = ncnn::detail::weightPackCount();
    const std::vector<float> winograd = run();
    ncnn::detail::setWinogradEnabled(false);
    const std::vector<float> direct = run();
    ncnn::detail::setWinogradEnabled(true);
    EXPECT_EQ(run(), winograd);  // the Winograd graph and its packing are reused
    EXPECT_EQ(ncnn::detail::graphBuildCount() - builds, 2u);
    EXPECT_EQ(ncnn::detail::weightPackCount() - packs, 2u);
    ASSERT_EQ(winograd.size(), direct.size());
    float scale = 1e-6f;
    for (float v : direct) scale = std::max(scale, std::fabs(v));
    EXPECT_NE(winograd, direct);
    for (size_t i = 0; i < direct.size(); i++) EXPECT_NEAR(winograd[i], direct[i], 5e-6f * scale) << i;
}

TEST(KernelWeights, PackedOncePerNetForEveryInputShape) {
    const ConvCase& dense = *std::find_if(cases().begin(), cases().end(),
                                          [](const ConvCase& c) { return c.name == "c3_s1_20_head"; });
    const zmtest::TinyNet t = caseNet(dense);
    ncnn::Net net;
    t.load(net);
    const size_t before = ncnn::detail::weightPackCount();
    // 29 and 31 wide: 16 blocks of 4x4 outputs, the Winograd kernel's
    // packing; 13 wide: 8 blocks, the direct kernel's. Each is made once.
    const std::pair<int, size_t> steps[] = {{29, 1}, {31, 1}, {29, 1}, {13, 2}, {31, 2}, {13, 2}};
    for (const auto& [w, packs] : steps) {
        SCOPED_TRACE(w);
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("data", ncnn::Mat(w, 7, 16)), 0);
        ncnn::Mat out;
        ASSERT_EQ(ex.extract("out", out), 0);
        EXPECT_EQ(out.w, w);
        EXPECT_EQ(ncnn::detail::weightPackCount() - before, packs);
    }
}

// Per-channel layers after a convolution fold into the own kernels (weights,
// bias, store) when each is the only reader of the blob before it; every
// blob stays extractable and equal to the OpenCV-only graph's.
struct FoldCase {
    std::string name;
    bool depthwise;
    std::string convExtra;  // more convolution keys ("9=1" fuses ReLU)
    std::string affine;     // "BatchNorm", "Scale" or ""
    std::string act;        // "PReLU", "PReLU1" (one slope), "ReLU" (leaky) or ""
    bool convReadTwice;     // a second layer reads the convolution's blob
    int foldedLayers;       // per-channel layers fewer than in the OpenCV-only graph
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FoldCase>& foldCases() {
    static const std::vector<FoldCase> table = {
        {"conv_bn_prelu", false, "", "BatchNorm", "PReLU", false, 2},
        {"dw_bn_leaky", true, "", "BatchNorm", "ReLU", false, 2},
        {"conv_scale", false, "", "Scale", "", false, 1},
        {"conv_prelu_one_slope", false, "", "", "PReLU1", false, 1},
        {"conv_read_twice", false, "", "BatchNorm", "PReLU", true, 0},
        // Only the convolution's own ReLU moves into the store.
        {"conv_with_relu_then_bn", false, " 9=1", "BatchNorm", "PReLU", false, 1},
    };
    return table;
}

// data (5 channels, 9 x 7) -> conv (6 outputs, or depthwise 5) -> affine ->
// activation -> out; blobs "conv", "mid" (after the affine) and "out".
zmtest::TinyNet foldNet(const FoldCase& c) {
    const int outC = c.depthwise ? 5 : 6;
    const int perOut = c.depthwise ? 9 : 5 * 9;
    zmtest::TinyNet t;
    t.input("data");
    std::string params = "0=" + std::to_string(outC) + " 1=3 4=1 5=1 6=" + std::to_string(outC * perOut) + c.convExtra;
    if (c.depthwise) params += " 7=5";
    std::vector<std::string> convTops = {"conv"};
    std::string from = "conv";
    if (c.convReadTwice) {
        t.layer(c.depthwise ? "ConvolutionDepthWise" : "Convolution", "c", {"data"}, {"conv0"}, params);
        t.weightsTagged(randomValues(static_cast<size_t>(outC) * perOut, 11));
        t.weightsRaw(randomValues(outC, 12));
        t.layer("Split", "split", {"conv0"}, {"conv", "conv_other"});
        t.layer("Sigmoid", "other", {"conv_other"}, {"other"});
    } else {
        t.layer(c.depthwise ? "ConvolutionDepthWise" : "Convolution", "c", {"data"}, {"conv"}, params);
        t.weightsTagged(randomValues(static_cast<size_t>(outC) * perOut, 11));
        t.weightsRaw(randomValues(outC, 12));
    }
    if (c.affine == "BatchNorm") {
        t.layer("BatchNorm", "bn", {from}, {"mid"}, "0=" + std::to_string(outC) + " 1=0.001");
        t.weightsRaw(randomValues(outC, 13, 0.5f, 1.5f));  // slope
        t.weightsRaw(randomValues(outC, 14));               // mean
        t.weightsRaw(randomValues(outC, 15, 0.1f, 2.f));    // variance
        t.weightsRaw(randomValues(outC, 16));               // bias
        from = "mid";
    } else if (c.affine == "Scale") {
        t.layer("Scale", "scale", {from}, {"mid"}, "0=" + std::to_string(outC) + " 1=1");
        t.weightsRaw(randomValues(outC, 13, -2.f, 2.f));
        t.weightsRaw(randomValues(outC, 14));
        from = "mid";
    }
    if (c.act == "PReLU") {
        t.layer("PReLU", "prelu", {from}, {"out"}, "0=" + std::to_string(outC));
        t.weightsRaw(randomValues(outC, 17, 0.f, 0.5f));
    } else if (c.act == "PReLU1") {
        t.layer("PReLU", "prelu", {from}, {"out"}, "0=1");
        t.weightsRaw({0.2f});
    } else if (c.act == "ReLU") {
        t.layer("ReLU", "relu", {from}, {"out"}, "0=0.1");
    } else {
        t.layer("Noop", "noop", {from}, {"out"});
    }
    return t;
}

class KernelFolding : public testing::TestWithParam<FoldCase> {};

TEST_P(KernelFolding, PerChannelLayersFoldAndEveryBlobStaysTheSame) {
    const FoldCase& c = GetParam();
    const zmtest::TinyNet t = foldNet(c);
    const std::string text = t.paramText();
    const std::string weights(t.weights().begin(), t.weights().end());
    std::vector<std::string> blobs = {"out", "conv"};
    if (!c.affine.empty()) blobs.push_back("mid");
    {
        zmtest::RawGraph own(text, weights, "data", 9, 7, 5, {"out"}, {false, true});
        zmtest::RawGraph opencv(text, weights, "data", 9, 7, 5, {"out"}, {false, false});
        const int perChannel = opencv.layersOfType("Scale") + opencv.layersOfType("PReLU") +
                               opencv.layersOfType("ReLU");
        EXPECT_EQ(own.layersOfType("Scale") + own.layersOfType("PReLU") + own.layersOfType("ReLU"),
                  perChannel - c.foldedLayers);
    }
    ncnn::Net net;
    t.load(net);
    ncnn::Mat in(9, 7, 5);
    cv::Mat view(1, static_cast<int>(in.total()), CV_32F, in.data);
    cv::RNG(18).fill(view, cv::RNG::UNIFORM, -2.f, 2.f);
    // Each blob alone, then all of them from one extractor (last first).
    auto run = [&](bool own) {
        ncnn::detail::setOwnKernelsEnabled(own);
        std::vector<std::vector<float>> values;
        for (const std::string& b : blobs) {
            ncnn::Extractor ex = net.create_extractor();
            EXPECT_EQ(ex.input("data", in), 0);
            ncnn::Mat out;
            EXPECT_EQ(ex.extract(b.c_str(), out), 0) << b;
            values.push_back(zmtest::matValues(out));
        }
        ncnn::Extractor ex = net.create_extractor();
        EXPECT_EQ(ex.input("data", in), 0);
        for (const std::string& b : blobs) {
            ncnn::Mat out;
            EXPECT_EQ(ex.extract(b.c_str(), out), 0) << b;
            values.push_back(zmtest::matValues(out));
        }
        ncnn::detail::setOwnKernelsEnabled(true);
        return values;
    };
    const auto own = run(true);
    const auto opencv = run(false);
    ASSERT_EQ(own.size(), opencv.size());
    for (size_t i = 0; i < own.size(); i++) {
        SCOPED_TRACE(blobs[i % blobs.size()]);
        ASSERT_EQ(own[i].size(), opencv[i].size());
        float scale = 1e-6f;
        for (float v : opencv[i]) scale = std::max(scale, std::fabs(v));
        for (size_t j = 0; j < own[i].size(); j++) ASSERT_NEAR(own[i][j], opencv[i][j], 1e-5f * scale) << j;
    }
}

TEST(KernelFolding, AskingForAFoldedBlobBuildsAGraphThatKeepsIt) {
    const zmtest::TinyNet t = foldNet(foldCases()[0]);
    ncnn::Net net;
    t.load(net);
    const ncnn::Mat in(9, 7, 5);
    auto extract = [&](const char* blob) {
        ncnn::Extractor ex = net.create_extractor();
        EXPECT_EQ(ex.input("data", in), 0);
        ncnn::Mat out;
        EXPECT_EQ(ex.extract(blob, out), 0) << blob;
        return out.w;
    };
    const size_t builds = ncnn::detail::graphBuildCount();
    EXPECT_EQ(extract("out"), 9);
    EXPECT_EQ(extract("out"), 9);
    EXPECT_EQ(ncnn::detail::graphBuildCount() - builds, 1u);  // the folded graph, reused
    EXPECT_EQ(extract("conv"), 9);
    EXPECT_EQ(extract("mid"), 9);
    EXPECT_EQ(extract("out"), 9);
    // Keeping the convolution's blob stops the whole folding: "mid" is
    // computed by that graph too.
    EXPECT_EQ(ncnn::detail::graphBuildCount() - builds, 2u);
}

std::string foldCaseName(const testing::TestParamInfo<FoldCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Layers, KernelFolding, testing::ValuesIn(foldCases()), foldCaseName);

TEST(KernelSwitch, NetsFollowTheSettingForGraphsTheyBuild) {
    const CaseRunner runner(cases()[0], 8);
    const auto run = [&] { return runner.run(); };
    const size_t builds = ncnn::detail::graphBuildCount();
    const std::vector<float> own = run();
    ncnn::detail::setOwnKernelsEnabled(false);
    const std::vector<float> opencv = run();
    ncnn::detail::setOwnKernelsEnabled(true);
    EXPECT_EQ(ncnn::detail::graphBuildCount() - builds, 2u);  // the OpenCV-only graph is a graph of its own
    ASSERT_EQ(own.size(), opencv.size());
    float scale = 1e-6f;
    for (float v : opencv) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < own.size(); i++) EXPECT_NEAR(own[i], opencv[i], 1e-5f * scale) << i;
}

}  // namespace
