// One table of small networks per layer family, each with values worked out
// by hand, run through the whole path: text and weights, OpenCV graph,
// extract into an ncnn::Mat.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tiny_net.h"

namespace {

using zmtest::makeMat;
using zmtest::matValues;
using zmtest::TinyNet;

// The shape an output must have and its values in storage order. runCase compares dims, w, h and c
// through describe. An empty values list means the extracted blob itself must be empty, as in the
// detection cases that find nothing.
struct Expected {
    // Unused dimensions are written as 1, so a 1-D result is {1, n, 1, 1}. The empty case writes
    // all four as 0, and they are never compared.
    int dims, w, h, c;
    std::vector<float> values;
};

// One parameterised case. build adds layers after the Input layer that runCase creates, input is
// fed under that layer's name, output names the blob to extract, and expected holds what that blob
// must be.
struct LayerCase {
    std::string name;
    std::function<void(TinyNet&)> build;  // after an Input layer "data"
    ncnn::Mat input;                       // fed as "data" (empty: nothing fed)
    // Any blob in the graph can be extracted, not only the last one. SliceFirstPart reads the
    // first of two outputs, and the Data cases read a MemoryData blob directly.
    std::string output;
    Expected expected;
    // Relative above 1 and absolute below it, because runCase multiplies this by max(1,
    // |expected|). An expected 20000.5 accepts an error of about 0.2, while an expected 0.5
    // accepts 1e-5.
    float tolerance = 1e-5f;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

// Renders only the four shape fields, so comparing two such strings shows both shapes in one
// failure message. Element size, packing and cstep are not part of it.
std::string describe(const ncnn::Mat& m) {
    return "dims " + std::to_string(m.dims) + " w " + std::to_string(m.w) + " h " + std::to_string(m.h) + " c " +
           std::to_string(m.c);
}

// Builds the text network, loads it into a fresh ncnn::Net, feeds the input if there is one,
// extracts one blob, and checks its shape, channel step and every value against the case.
void runCase(const LayerCase& tc) {
    // Every failure raised inside this call, including those from nested assertions, carries the
    // case name.
    SCOPED_TRACE(tc.name);
    TinyNet t;
    // The Input layer must be declared before build runs, because the layers that build adds read
    // the blob "data".
    t.input("data");
    tc.build(t);
    ncnn::Net net;
    // Loading builds the graph. On failure the generated param text is printed so the exact layer
    // lines can be read.
    ASSERT_NO_THROW(t.load(net)) << t.paramText();
    ncnn::Extractor ex = net.create_extractor();
    // Cases whose output depends only on MemoryData layers leave input empty. The "data" blob is
    // then never fed, and the extract still has to succeed.
    if (!tc.input.empty()) {
        ASSERT_EQ(ex.input("data", tc.input), 0);
    }
    ncnn::Mat out;
    // A nonzero return stops the case at once, again printing the param text, because every check
    // below needs a valid blob.
    ASSERT_EQ(ex.extract(tc.output.c_str(), out), 0) << t.paramText();
    const Expected& e = tc.expected;
    // An empty expected list asks only that the blob be empty; its shape is not compared.
    if (e.values.empty()) {
        EXPECT_TRUE(out.empty()) << describe(out);
        return;
    }
    // The expected side is a Mat that carries only the four fields set in the lambda. Both sides
    // go through the same describe, so the comparison is between two strings.
    ASSERT_EQ(describe(out), describe([&] {
                  ncnn::Mat m;
                  m.dims = e.dims, m.w = e.w, m.h = e.h, m.c = e.c;
                  return m;
              }()));
    // For 3-D outputs the channel step must be w*h floats rounded up to 16 bytes. For example, w 3
    // and h 1 gives 12 bytes, rounded to 16, so cstep is 4; w 3 and h 3 gives 36 bytes, rounded to
    // 48, so cstep is 12.
    if (out.dims == 3) {
        // The factor 4 is the size of a float, the only element type these cases read.
        const size_t bytes = static_cast<size_t>(out.w) * out.h * 4;
        EXPECT_EQ(out.cstep, ((bytes + 15) / 16 * 16) / 4) << "channel step is 16-byte aligned";
    }
    // The values come back as one flat vector. Its length must match the expected list before any
    // element is compared.
    const std::vector<float> got = matValues(out);
    ASSERT_EQ(got.size(), e.values.size());
    for (size_t i = 0; i < got.size(); i++) {
        // EXPECT_NEAR never accepts NaN, so an expected NaN is checked with isnan instead.
        if (std::isnan(e.values[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        } else {
            // The allowed error is the tolerance scaled by max(1, |expected|). With the default
            // 1e-5 and an expected 4300, that is 0.043.
            EXPECT_NEAR(got[i], e.values[i], tc.tolerance * std::max(1.f, std::fabs(e.values[i]))) << "at " << i;
        }
    }
}

// Element i of the w*h*c vector gets start + i and is handed to makeMat in that order. ramp(3, 3,
// 1) holds 1 to 9, and ramp(4, 4, 2, 0) holds 0 to 31, so in the row-major reading the expected
// values use, its channel 1 starts at 16.
ncnn::Mat ramp(int w, int h, int c, float start = 1.f) {
    std::vector<float> v(static_cast<size_t>(w) * h * c);
    for (size_t i = 0; i < v.size(); i++) v[i] = start + static_cast<float>(i);
    return makeMat(w, h, c, v);
}

// Gives 1 to n, the same values as ramp with its default start. It is used where an op changes
// only the shape and keeps the flat order, as in the Reshape cases.
std::vector<float> seq(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = static_cast<float>(i + 1);
    return v;
}

// An all-zero 3-D blob. In the PriorBox case its shape is what matters: the expected boxes are
// fractions of its 10x10 size.
ncnn::Mat zeros(int w, int h, int c) {
    ncnn::Mat m(w, h, c);
    m.fill(0.f);
    return m;
}

// The sigmoid of 3, about 0.9526, computed in float rather than typed as a rounded literal, so the
// expected values match at the default tolerance.
const float kSig3 = 1.f / (1.f + std::exp(-3.f));

// A padded 3x3 grouped convolution on a one-row input: the padding rows are
// zeros, so only the middle kernel row counts. The outer rows hold 100s, so
// anything but zeros read above or below the row shows at once. Channel 0:
// out = in[x-1] + 2 in[x] + 3 in[x+1]; channel 1: out = in[x].
// `depthwise` false gives the same as a plain convolution of 2 channels (its
// cross-channel kernels zero), for comparison.
LayerCase oneRowGrouped(const std::string& name, int w, int stride, bool depthwise = true) {
    // Channel 0 holds 1 to w and channel 1 holds 10, 20 up to 10w, stored channel after channel.
    // For w 17 the last entries are 17 and 170.
    std::vector<float> in(2 * static_cast<size_t>(w));
    for (int x = 0; x < w; x++) in[x] = static_cast<float>(x + 1), in[w + x] = static_cast<float>(10 * (x + 1));
    // With one padding column on each side and a kernel of 3, the output width is (w + 2 - 3) /
    // stride + 1. For w 40 that gives 40 at stride 1, and 39 / 2 + 1 = 20 at stride 2.
    const int outW = (w + 2 - 3) / stride + 1;
    std::vector<float> expected(2 * static_cast<size_t>(outW));
    // Reads channel q at column x and returns 0 outside 0 to w-1, which models the zero padding
    // the expected values assume.
    auto at = [&](int q, int x) { return x < 0 || x >= w ? 0.f : in[q * w + x]; };
    for (int x = 0; x < outW; x++) {
        const int c = x * stride;  // the input column under the kernel centre
        // At stride 1 and x 0, channel 0 is 0 + 2*1 + 3*2 = 8 and channel 1 copies 10. At the last
        // column the right neighbour is padding, so for w 17 channel 0 is 16 + 2*17 + 0 = 50.
        expected[x] = at(0, c - 1) + 2 * at(0, c) + 3 * at(0, c + 1);
        expected[outW + x] = at(1, c);
    }
    // Kernels are 3x3 in row-major order. Entries 3 to 5 form the middle row, the only one that
    // lines up with the single real input row.
    const std::vector<float> k0 = {100, 100, 100, 1, 2, 3, 100, 100, 100};
    const std::vector<float> k1 = {100, 100, 100, 0, 1, 0, 100, 100, 100};
    std::vector<float> weights = k0;
    // The dense layout takes kernels in the order the two notes give, so both zero blocks sit
    // between k0 and k1. The dense weight count becomes 36, against 18 for the depthwise layer.
    if (!depthwise) weights.insert(weights.end(), 9, 0.f);  // out0 <- in1: zero
    if (!depthwise) weights.insert(weights.end(), 9, 0.f);  // out1 <- in0: zero
    weights.insert(weights.end(), k1.begin(), k1.end());
    // Key 6 carries weights.size(), so it follows whichever layout was built above, and key 3
    // carries the stride. The " 7=2" suffix is added only to the depthwise layer.
    const std::string params = "0=2 1=3 3=" + std::to_string(stride) + " 4=1 5=0 6=" + std::to_string(weights.size()) +
                               (depthwise ? " 7=2" : "");
    // The output keeps both channels and the single row; only the width changes, to outW.
    return LayerCase{name,
                     [=](TinyNet& t) {
                         // The layer is named "dw" in both variants; only its type and weight
                         // layout differ.
                         t.layer(depthwise ? "ConvolutionDepthWise" : "Convolution", "dw", {"data"}, {"out"}, params)
                             .weightsTagged(weights);
                     },
                     makeMat(w, 1, 2, in), "out", {3, outW, 1, 2, expected}};
}

// The fixture for every instantiation below. Each case carries everything it needs, so the fixture
// holds no state.
class Layers : public testing::TestWithParam<LayerCase> {};
// Every INSTANTIATE_TEST_SUITE_P of Layers runs this one body on each of its cases.
TEST_P(Layers, ComputesHandWorkedValues) { runCase(GetParam()); }
// Uses the case name as the test name. Names must therefore be unique within one instantiation and
// consist only of letters, digits and underscores, as googletest requires.
std::string caseName(const testing::TestParamInfo<LayerCase>& info) { return info.param.name; }

// ------------------------------------------------------------ convolutions
INSTANTIATE_TEST_SUITE_P(
    Convolution, Layers,
    testing::Values(
        LayerCase{"DiagonalKernelWithBias",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 2, {1, 0, 0, 1}, {0.5f}); },
                  ramp(3, 3, 1), "out", {3, 2, 2, 1, {6.5f, 8.5f, 12.5f, 14.5f}}},
        LayerCase{"AsymmetricPadding",  // left 1, right 0, top 0, bottom 1
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {}, "4=1 15=0 14=0 16=1"); },
                  ramp(2, 2, 1), "out", {3, 3, 3, 1, {0, 1, 2, 0, 3, 4, 0, 0, 0}}},
        LayerCase{"PadValue",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {}, "4=1 15=0 14=0 16=1 18=-1.0"); },
                  ramp(2, 2, 1), "out", {3, 3, 3, 1, {-1, 1, 2, -1, 3, 4, -1, -1, -1}}},
        LayerCase{"SameUpper",  // the extra padding goes right and bottom
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 2, {1, 1, 1, 1}, {}, "4=-233"); },
                  ramp(3, 3, 1), "out", {3, 3, 3, 1, {12, 16, 9, 24, 28, 15, 15, 17, 9}}},
        LayerCase{"SameLower",  // the extra padding goes left and top
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 2, {1, 1, 1, 1}, {}, "4=-234"); },
                  ramp(3, 3, 1), "out", {3, 3, 3, 1, {1, 3, 5, 5, 12, 16, 11, 24, 28}}},
        LayerCase{"Dilation",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 2, {1, 1, 1, 1}, {}, "2=2"); },
                  ramp(3, 3, 1), "out", {3, 1, 1, 1, {20}}},
        LayerCase{"StrideAndSeparateHeightKeys",  // 1 x 3 kernel, stride 2 across, 1 down
                  [](TinyNet& t) {
                      // ramp(5, 2, 1) holds rows 1 to 5 and 6 to 10. The all-ones 1x3 kernel,
                      // moved two columns at a time without padding, sums 1+2+3 = 6 and 3+4+5 = 12
                      // on the first row, and 21 and 27 on the second. With kernel height 1 and
                      // stride 1 down, both rows stay.
                      t.layer("Convolution", "conv", {"data"}, {"out"}, "0=1 1=3 11=1 3=2 13=1 5=0 6=3")
                          .weightsTagged({1, 1, 1});
                  },
                  ramp(5, 2, 1), "out", {3, 2, 2, 1, {6, 12, 21, 27}}},
        LayerCase{"TwoInputChannelsTwoOutputs",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 2, 1, {1, 2, 3, 4}, {0, 1}); },
                  makeMat(1, 1, 2, {1, 10}), "out", {3, 1, 1, 2, {21, 44}}},
        LayerCase{"FusedReLU",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {-2}, "9=1"); },
                  ramp(3, 1, 1), "out", {3, 3, 1, 1, {0, 0, 1}}},
        LayerCase{"FusedLeakyReLU",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {-2}, "9=2 -23310=1,1.000000e-01"); },
                  ramp(3, 1, 1), "out", {3, 3, 1, 1, {-0.1f, 0, 1}}},
        LayerCase{"FusedClip",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {3}, {}, "9=3 -23310=2,0.0,6.0"); },
                  makeMat(3, 1, 1, {-1, 1, 5}), "out", {3, 3, 1, 1, {0, 3, 6}}},
        LayerCase{"FusedSigmoid",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {}, "9=4"); },
                  makeMat(2, 1, 1, {0, 3}), "out", {3, 2, 1, 1, {0.5f, kSig3}}},
        LayerCase{"FusedHardSwish",
                  [](TinyNet& t) { t.convolution("conv", "data", "out", 1, 1, {1}, {}, "9=6 -23310=2,0.2,0.5"); },
                  makeMat(4, 1, 1, {-3, 0, 1, 3}), "out", {3, 4, 1, 1, {0, 0, 0.7f, 3}}},
        LayerCase{"DepthWise",
                  [](TinyNet& t) {
                      // The tagged weights give each channel its own 1x1 kernel, and the untagged
                      // array after them holds the biases: 5*2 + 0 = 10 and 7*3 + 1 = 22.
                      t.layer("ConvolutionDepthWise", "dw", {"data"}, {"out"}, "0=2 1=1 5=1 6=2 7=2")
                          .weightsTagged({2, 3})
                          .weightsRaw({0, 1});
                  },
                  makeMat(1, 1, 2, {5, 7}), "out", {3, 1, 1, 2, {10, 22}}},
        LayerCase{"GroupOfTwo",  // out0 = in0 + 2 in1, out1 = 3 in2 + 4 in3
                  [](TinyNet& t) {
                      // Four input channels are split into two groups of two, each with a two-tap
                      // kernel and no bias: 1*1 + 2*10 = 21 and 3*100 + 4*1000 = 4300.
                      t.layer("ConvolutionDepthWise", "g", {"data"}, {"out"}, "0=2 1=1 5=0 6=4 7=2")
                          .weightsTagged({1, 2, 3, 4});
                  },
                  makeMat(1, 1, 4, {1, 10, 100, 1000}), "out", {3, 1, 1, 2, {21, 4300}}},
        LayerCase{"Float16Weights",
                  [](TinyNet& t) {
                      // All three weights are exactly representable in half precision, so the
                      // doubled results 1, -4 and 2048 can be checked at the default tolerance.
                      t.layer("Convolution", "conv", {"data"}, {"out"}, "0=3 1=1 5=0 6=3").weightsHalf({0.5f, -2.f, 1024.f});
                  },
                  makeMat(1, 1, 1, {2}), "out", {3, 1, 1, 3, {1, -4, 2048}}},
        LayerCase{"QuantizedTableWeights",  // tag 1: a 256-entry table, then indices
                  [](TinyNet& t) {
                      // Only entries 3 and 200 of the table are nonzero. The expected 3 and -8 are
                      // the input 2 times 1.5 and times -4, the two table values the index bytes
                      // must pick.
                      std::vector<float> table(256, 0.f);
                      table[3] = 1.5f;
                      table[200] = -4.f;
                      // The weight data goes in three pieces: tag bytes, the float table, then the
                      // index bytes. Key 6 stays 2, the number of weights, not the number of bytes
                      // written.
                      t.layer("Convolution", "conv", {"data"}, {"out"}, "0=2 1=1 5=0 6=2")
                          .weightsBytes(std::string("\x01\x00\x00\x00", 4))
                          .weightsRaw(table)
                          .weightsBytes(std::string("\x03\xc8\x00\x00", 4));
                  },
                  makeMat(1, 1, 1, {2}), "out", {3, 1, 1, 2, {3, -8}}},
        // One-row inputs: OpenCV's own padding reads outside the row from 18
        // columns on, so the builder pads them explicitly.
        oneRowGrouped("OneRowDepthWise17Wide", 17, 1), oneRowGrouped("OneRowDepthWise18Wide", 18, 1),
        oneRowGrouped("OneRowDepthWise40Wide", 40, 1), oneRowGrouped("OneRowDepthWiseStride2", 40, 2),
        oneRowGrouped("OneRowDepthWise640Wide", 640, 1), oneRowGrouped("OneRowDense40Wide", 40, 1, false)),
    caseName);

// In each Deconvolution case, every input value spreads a copy of the kernel, scaled by that
// value, over a kernel-sized patch of the output, and the patches are summed where they meet.
INSTANTIATE_TEST_SUITE_P(
    Deconvolution, Layers,
    testing::Values(
        // ncnn stores [out][in][kh][kw]: out0 = 1 in0 + 2 in1, out1 = 3 in0 + 4 in1
        LayerCase{"WeightOrderOutputMajor",
                  [](TinyNet& t) {
                      // One input pixel per channel gives one output pixel per channel: 1*1 + 2*10
                      // = 21 and 3*1 + 4*10 = 43. This pins down which weight belongs to which
                      // output.
                      t.layer("Deconvolution", "de", {"data"}, {"out"}, "0=2 1=1 5=0 6=4").weightsTagged({1, 2, 3, 4});
                  },
                  makeMat(1, 1, 2, {1, 10}), "out", {3, 1, 1, 2, {21, 43}}},
        LayerCase{"StrideTwoTiles",
                  [](TinyNet& t) {
                      // A stride equal to the kernel size gives tiles that do not touch. Input 1
                      // writes 1*k + 0.5, that is 1.5, 2.5 over 3.5, 4.5, into columns 0 and 1.
                      // Input 2 writes 2.5, 4.5 over 6.5, 8.5 into columns 2 and 3.
                      t.layer("Deconvolution", "de", {"data"}, {"out"}, "0=1 1=2 3=2 5=1 6=4")
                          .weightsTagged({1, 2, 3, 4})
                          .weightsRaw({0.5f});
                  },
                  makeMat(2, 1, 1, {1, 2}), "out", {3, 4, 2, 1, {1.5f, 2.5f, 2.5f, 4.5f, 3.5f, 4.5f, 6.5f, 8.5f}}},
        LayerCase{"OverlapSums",
                  [](TinyNet& t) {
                      // Stride 1 makes the two 2x2 patches share the middle column. Row 0 is 1,
                      // then 1*2 + 2*1 = 4, then 2*2 = 4; row 1 is 3, then 1*4 + 2*3 = 10, then 8.
                      t.layer("Deconvolution", "de", {"data"}, {"out"}, "0=1 1=2 5=0 6=4").weightsTagged({1, 2, 3, 4});
                  },
                  makeMat(2, 1, 1, {1, 2}), "out", {3, 3, 2, 1, {1, 4, 4, 3, 10, 8}}},
        LayerCase{"AsymmetricCut",  // cut one column on the left only
                  [](TinyNet& t) {
                      // These are the full 3x2 sums of OverlapSums. Removing only the first column
                      // leaves 4, 4 over 10, 8.
                      t.layer("Deconvolution", "de", {"data"}, {"out"}, "0=1 1=2 4=1 15=0 14=0 16=0 5=0 6=4")
                          .weightsTagged({1, 2, 3, 4});
                  },
                  makeMat(2, 1, 1, {1, 2}), "out", {3, 2, 2, 1, {4, 4, 10, 8}}},
        LayerCase{"SymmetricPadAndOutputPadding",  // full 5x5 with the extra row/column holding the bias
                  [](TinyNet& t) {
                      // Stride 2 puts the kernel at the top-left for the first 1 and at rows and
                      // columns 2 to 3 for the second 1. The crop keeps rows and columns 1 to 3,
                      // so the top-left output is 4 + 10 = 14 and the centre is 1 + 10 = 11.
                      t.layer("Deconvolution", "de", {"data"}, {"out"}, "0=1 1=2 3=2 4=1 18=1 5=1 6=4")
                          .weightsTagged({1, 2, 3, 4})
                          .weightsRaw({10});
                  },
                  makeMat(2, 2, 1, {1, 0, 0, 1}), "out",
                  {3, 3, 3, 1, {14, 10, 10, 10, 11, 12, 10, 13, 14}}},
        LayerCase{"DepthWise",
                  [](TinyNet& t) {
                      // Each channel uses its own 2x2 kernel on its single pixel. Channel 0 gives
                      // 1, 2, 3, 4, and channel 1 gives 2 times 5 to 8, that is 10, 12, 14, 16.
                      t.layer("DeconvolutionDepthWise", "de", {"data"}, {"out"}, "0=2 1=2 3=2 5=0 6=8 7=2")
                          .weightsTagged({1, 2, 3, 4, 5, 6, 7, 8});
                  },
                  makeMat(1, 1, 2, {1, 2}), "out", {3, 2, 2, 2, {1, 2, 3, 4, 10, 12, 14, 16}}}),
    caseName);

// ------------------------------------------------------------ fully connected, per channel
INSTANTIATE_TEST_SUITE_P(
    PerChannel, Layers,
    testing::Values(
        LayerCase{"InnerProductFlattensToOneDim",
                  [](TinyNet& t) { t.innerProduct("fc", "data", "out", 2, {1, 0, 0, 1, 1, 1, 1, 1}, {0, -20}); },
                  ramp(2, 1, 2), "out", {1, 2, 1, 1, {5, -10}}},
        LayerCase{"InnerProductFusedReLU",
                  [](TinyNet& t) { t.innerProduct("fc", "data", "out", 2, {1, 0, 0, 1, 1, 1, 1, 1}, {0, -20}, "9=1"); },
                  ramp(2, 1, 2), "out", {1, 2, 1, 1, {5, 0}}},
        LayerCase{"InnerProductOnOneDim",
                  [](TinyNet& t) { t.innerProduct("fc", "data", "out", 1, {1, -1, 2}); },
                  makeMat(3, {1, 2, 3}), "out", {1, 1, 1, 1, {5}}},
        LayerCase{"InnerProductRowByRow",  // a 2-D input whose rows have the input length
                  [](TinyNet& t) { t.innerProduct("fc", "data", "out", 1, {1, 10}); },
                  makeMat(2, 3, {1, 2, 3, 4, 5, 6}), "out", {2, 1, 3, 1, {21, 43, 65}}},
        LayerCase{"BatchNormFoldedWithZeroEps",  // y = x - 0.5 on c0, 2x on c1
                  [](TinyNet& t) {
                      // The expected values show the four arrays are read as slope, mean, variance
                      // and bias. Channel 0 gives 2 * (x - 1) / sqrt(4) + 0.5 = x - 0.5, turning 1
                      // and 2 into 0.5 and 1.5. Channel 1 gives x / sqrt(0.25) = 2x.
                      t.layer("BatchNorm", "bn", {"data"}, {"out"}, "0=2")
                          .weightsRaw({2, 1})
                          .weightsRaw({1, 0})
                          .weightsRaw({4, 0.25f})
                          .weightsRaw({0.5f, 0});
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {0.5f, 1.5f, 6, 8}}},
        LayerCase{"BatchNormEps",
                  [](TinyNet& t) {
                      // eps is added under the root: 6 / sqrt(4 + 5) = 2.
                      t.layer("BatchNorm", "bn", {"data"}, {"out"}, "0=1 1=5.0")
                          .weightsRaw({1})
                          .weightsRaw({0})
                          .weightsRaw({4})
                          .weightsRaw({0});
                  },
                  makeMat(1, 1, 1, {6}), "out", {3, 1, 1, 1, {2}}},
        // var + eps = 0: the format's runtime divides by 0.0001 instead of 0.
        // c0 (slope 2, bias 0.5): y = 20000 x + 0.5; c1 (slope 1, var 4): y = x / 2.
        LayerCase{"BatchNormZeroVariance",
                  [](TinyNet& t) {
                      // Channel 1 takes the normal path: 3 / sqrt(4) = 1.5 and 4 / 2 = 2. Channel
                      // 0 gives 2 * 1 / 0.0001 + 0.5 = 20000.5.
                      t.layer("BatchNorm", "bn", {"data"}, {"out"}, "0=2")
                          .weightsRaw({2, 1})
                          .weightsRaw({0, 0})
                          .weightsRaw({0, 4})
                          .weightsRaw({0.5f, 0});
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {20000.5f, 40000.5f, 1.5f, 2}}},
        LayerCase{"BatchNormVarianceCancelsEps",  // var -1, eps 1: y = x / 0.0001
                  [](TinyNet& t) {
                      // -3 / 0.0001 = -30000 and 0.5 / 0.0001 = 5000. The relative tolerance
                      // allows an error of 0.3 on the first.
                      t.layer("BatchNorm", "bn", {"data"}, {"out"}, "0=1 1=1.0")
                          .weightsRaw({1})
                          .weightsRaw({0})
                          .weightsRaw({-1})
                          .weightsRaw({0});
                  },
                  makeMat(2, 1, 1, {-3, 0.5f}), "out", {3, 2, 1, 1, {-30000, 5000}}},
        LayerCase{"BatchNormOnOneDimPerElement",
                  [](TinyNet& t) {
                      // A 1-D input of length 3 takes one parameter set per element, not one for
                      // the whole vector: 1*1, 2*1 and 3*1 + 1 give 1, 2, 4.
                      t.layer("BatchNorm", "bn", {"data"}, {"out"}, "0=3")
                          .weightsRaw({1, 2, 3})
                          .weightsRaw({0, 0, 0})
                          .weightsRaw({1, 1, 1})
                          .weightsRaw({0, 0, 1});
                  },
                  makeMat(3, {1, 1, 1}), "out", {1, 3, 1, 1, {1, 2, 4}}},
        LayerCase{"ScaleWithBias",
                  [](TinyNet& t) {
                      // The first array scales each channel and the second adds a bias: 2x + 1
                      // gives 3, 5, and -x + 1 gives -2, -3.
                      t.layer("Scale", "sc", {"data"}, {"out"}, "0=2 1=1").weightsRaw({2, -1}).weightsRaw({1, 1});
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {3, 5, -2, -3}}},
        LayerCase{"ScaleTwoInputs",
                  [](TinyNet& t) {
                      // The scales come from the second input blob instead of stored weights, one
                      // per channel: 10 times (1, 2) and 100 times (3, 4).
                      t.memoryData("k", 2, 0, 0, {10, 100}).layer("Scale", "sc", {"data", "k"}, {"out"}, "0=-233");
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {10, 20, 300, 400}}},
        LayerCase{"PReLUPerChannel",
                  [](TinyNet& t) { t.layer("PReLU", "pr", {"data"}, {"out"}, "0=2").weightsRaw({0.1f, 0.5f}); },
                  makeMat(2, 1, 2, {-10, 10, -10, 10}), "out", {3, 2, 1, 2, {-1, 10, -5, 10}}},
        LayerCase{"PReLUShared",
                  [](TinyNet& t) { t.layer("PReLU", "pr", {"data"}, {"out"}, "0=1").weightsRaw({0.25f}); },
                  makeMat(2, 1, 2, {-4, 4, -8, 8}), "out", {3, 2, 1, 2, {-1, 4, -2, 8}}},
        LayerCase{"PReLUOnOneDim",
                  [](TinyNet& t) { t.layer("PReLU", "pr", {"data"}, {"out"}, "0=2").weightsRaw({0.1f, 0.5f}); },
                  makeMat(2, {-10, -10}), "out", {1, 2, 1, 1, {-1, -5}}}),
    caseName);

// ------------------------------------------------------------ activations
INSTANTIATE_TEST_SUITE_P(
    Activation, Layers,
    testing::Values(
        LayerCase{"ReLU", [](TinyNet& t) { t.layer("ReLU", "r", {"data"}, {"out"}); }, makeMat(3, {-1, 0, 2}), "out",
                  {1, 3, 1, 1, {0, 0, 2}}},
        LayerCase{"LeakyReLU", [](TinyNet& t) { t.layer("ReLU", "r", {"data"}, {"out"}, "0=0.1"); },
                  makeMat(3, {-1, 0, 2}), "out", {1, 3, 1, 1, {-0.1f, 0, 2}}},
        LayerCase{"Clip", [](TinyNet& t) { t.layer("Clip", "c", {"data"}, {"out"}, "0=-1.0 1=1.0"); },
                  makeMat(3, {-5, 0.5f, 5}), "out", {1, 3, 1, 1, {-1, 0.5f, 1}}},
        LayerCase{"Sigmoid", [](TinyNet& t) { t.layer("Sigmoid", "s", {"data"}, {"out"}); }, makeMat(2, {0, 3}),
                  "out", {1, 2, 1, 1, {0.5f, kSig3}}},
        LayerCase{"HardSigmoid", [](TinyNet& t) { t.layer("HardSigmoid", "h", {"data"}, {"out"}, "0=0.2 1=0.5"); },
                  makeMat(4, {-3, 0, 1, 3}), "out", {1, 4, 1, 1, {0, 0.5f, 0.7f, 1}}},
        LayerCase{"HardSwishDefaults", [](TinyNet& t) { t.layer("HardSwish", "h", {"data"}, {"out"}); },
                  makeMat(4, {-3, 0, 1, 3}), "out", {1, 4, 1, 1, {0, 0, 0.7f, 3}}},
        LayerCase{"HardSwishSixth",
                  [](TinyNet& t) { t.layer("HardSwish", "h", {"data"}, {"out"}, "0=1.666667e-01"); },
                  makeMat(3, 1, 1, {-4, 1.5f, 4}), "out", {3, 3, 1, 1, {0, 1.5f * 0.75f, 4}}},
        LayerCase{"Mish", [](TinyNet& t) { t.layer("Mish", "m", {"data"}, {"out"}); }, makeMat(2, {0, 1}), "out",
                  {1, 2, 1, 1, {0, std::tanh(std::log1p(std::exp(1.f)))}}},
        LayerCase{"DropoutIsIdentity", [](TinyNet& t) { t.layer("Dropout", "d", {"data"}, {"out"}); },
                  makeMat(2, {3, 4}), "out", {1, 2, 1, 1, {3, 4}}},
        LayerCase{"DropoutScale", [](TinyNet& t) { t.layer("Dropout", "d", {"data"}, {"out"}, "0=0.5"); },
                  makeMat(2, {3, 4}), "out", {1, 2, 1, 1, {1.5f, 2}}}),
    caseName);

// ------------------------------------------------------------ elementwise
INSTANTIATE_TEST_SUITE_P(
    Elementwise, Layers,
    testing::Values(
        LayerCase{"EltwiseSumCoefficients",
                  [](TinyNet& t) {
                      // Each input is multiplied by its coefficient before the sum: 1*1 - 2*3 = -5
                      // and 2 - 8 = -6.
                      t.memoryData("b", 2, 0, 0, {3, 4}).layer("Eltwise", "e", {"data", "b"}, {"out"}, "0=1 -23301=2,1.0,-2.0");
                  },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {-5, -6}}},
        LayerCase{"EltwiseSumNoCoefficients",
                  [](TinyNet& t) {
                      // An empty coefficient list gives a plain sum: 1 + 3 and 2 + 4.
                      t.memoryData("b", 2, 0, 0, {3, 4}).layer("Eltwise", "e", {"data", "b"}, {"out"}, "0=1 -23301=0");
                  },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {4, 6}}},
        LayerCase{"EltwiseProduct",
                  [](TinyNet& t) { t.memoryData("b", 2, 0, 0, {3, 4}).layer("Eltwise", "e", {"data", "b"}, {"out"}, "0=0"); },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {3, 8}}},
        LayerCase{"EltwiseMax",
                  [](TinyNet& t) {
                      // Three inputs, one of them listed twice; the maximum is taken over all
                      // three, so max(1, 3, 1) = 3 and max(2, 1, 2) = 2.
                      t.memoryData("b", 2, 0, 0, {3, 1}).layer("Eltwise", "e", {"data", "b", "data"}, {"out"}, "0=2");
                  },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {3, 2}}},
        LayerCase{"ScalarAdd", [](TinyNet& t) { t.layer("BinaryOp", "b", {"data"}, {"out"}, "0=0 1=1 2=1.5"); },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {2.5f, 3.5f}}},
        LayerCase{"ScalarSubThenMul",  // the in-graph normalisation of the recognition networks
                  [](TinyNet& t) {
                      // Two chained scalar ops: subtract 127.5, then multiply by 0.0078125. So 0
                      // gives -127.5 * 0.0078125 = -0.99609375 and 255 gives +0.99609375, each
                      // value in its own channel.
                      t.layer("BinaryOp", "s", {"data"}, {"m"}, "0=1 1=1 2=127.5")
                          .layer("BinaryOp", "k", {"m"}, {"out"}, "0=2 1=1 2=0.0078125");
                  },
                  makeMat(1, 1, 3, {0, 127.5f, 255}), "out", {3, 1, 1, 3, {-0.99609375f, 0, 0.99609375f}}},
        LayerCase{"ScalarDiv", [](TinyNet& t) { t.layer("BinaryOp", "b", {"data"}, {"out"}, "0=3 1=1 2=2.0"); },
                  makeMat(2, {1, 3}), "out", {1, 2, 1, 1, {0.5f, 1.5f}}},
        LayerCase{"ScalarReverseSub", [](TinyNet& t) { t.layer("BinaryOp", "b", {"data"}, {"out"}, "0=7 1=1 2=10.0"); },
                  makeMat(2, {1, 3}), "out", {1, 2, 1, 1, {9, 7}}},
        LayerCase{"ScalarMax", [](TinyNet& t) { t.layer("BinaryOp", "b", {"data"}, {"out"}, "0=4 1=1 2=0.0"); },
                  makeMat(2, {-1, 3}), "out", {1, 2, 1, 1, {0, 3}}},
        LayerCase{"SameShapeSub",
                  [](TinyNet& t) { t.memoryData("b", 2, 0, 0, {1, 2}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=1"); },
                  makeMat(2, {5, 7}), "out", {1, 2, 1, 1, {4, 5}}},
        LayerCase{"SameShapeDiv",
                  [](TinyNet& t) { t.memoryData("b", 2, 0, 0, {2, 4}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=3"); },
                  makeMat(2, {6, 8}), "out", {1, 2, 1, 1, {3, 2}}},
        LayerCase{"SameShapePow",
                  [](TinyNet& t) { t.memoryData("b", 2, 0, 0, {3, 2}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=6"); },
                  makeMat(2, {2, 3}), "out", {1, 2, 1, 1, {8, 9}}},
        LayerCase{"PerChannelMul",  // a 1-D [c] operand runs along the channels, not the width
                  [](TinyNet& t) {
                      // ramp(2, 1, 2) has channel 0 = 1, 2 and channel 1 = 3, 4. The two operand
                      // values multiply channel 0 by 10 and channel 1 by 100, not the two columns.
                      t.memoryData("b", 2, 0, 0, {10, 100}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=2");
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {10, 20, 300, 400}}},
        LayerCase{"PerChannelFirstOperand",
                  [](TinyNet& t) {
                      // Operand order is kept when the broadcast operand comes first: 10 - 1, 10 -
                      // 2, 100 - 3, 100 - 4.
                      t.memoryData("a", 2, 0, 0, {10, 100}).layer("BinaryOp", "b", {"a", "data"}, {"out"}, "0=1");
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {9, 8, 97, 96}}},
        LayerCase{"TwoDimAgainstThreeDim",  // one value per channel and row
                  [](TinyNet& t) {
                      // The 2x2 operand's rows follow the input's channels and its columns follow
                      // the input's rows. Channel 0 adds 10 to row 0 and 20 to row 1; channel 1
                      // adds 30 and 40.
                      t.memoryData("b", 2, 2, 0, {10, 20, 30, 40}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=0");
                  },
                  ramp(2, 2, 2), "out", {3, 2, 2, 2, {11, 12, 23, 24, 35, 36, 47, 48}}},
        LayerCase{"OneDimAgainstTwoDim",  // one value per row
                  [](TinyNet& t) {
                      // Operand element i is added to every value of row i: 1 + 10, 2 + 10, 3 +
                      // 20, 4 + 20.
                      t.memoryData("b", 2, 0, 0, {10, 20}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=0");
                  },
                  makeMat(2, 2, {1, 2, 3, 4}), "out", {2, 2, 2, 1, {11, 12, 23, 24}}},
        LayerCase{"SingleValueOperand",
                  [](TinyNet& t) { t.memoryData("b", 1, 0, 0, {5}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=2"); },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {5, 10, 15, 20}}},
        LayerCase{"BroadcastOverChannels",
                  [](TinyNet& t) {
                      // A one-channel 3-D operand is repeated across both channels column by
                      // column: 1 + 10, 2 + 20, then 3 + 10, 4 + 20.
                      t.memoryData("b", 2, 1, 1, {10, 20}).layer("BinaryOp", "b", {"data", "b"}, {"out"}, "0=0");
                  },
                  ramp(2, 1, 2), "out", {3, 2, 1, 2, {11, 22, 13, 24}}}),
    caseName);

// ------------------------------------------------------------ shapes
INSTANTIATE_TEST_SUITE_P(
    Shapes, Layers,
    testing::Values(
        LayerCase{"ConcatChannels",
                  [](TinyNet& t) { t.memoryData("b", 2, 1, 1, {9, 9}).layer("Concat", "c", {"data", "b"}, {"out"}); },
                  ramp(2, 1, 2), "out", {3, 2, 1, 3, {1, 2, 3, 4, 9, 9}}},
        LayerCase{"ConcatRows",
                  [](TinyNet& t) {
                      // Axis 1 stacks rows within each channel, so each channel grows from one row
                      // to two: 1, 2 then 8, 8 in channel 0, and 3, 4 then 9, 9 in channel 1.
                      t.memoryData("b", 2, 1, 2, {8, 8, 9, 9}).layer("Concat", "c", {"data", "b"}, {"out"}, "0=1");
                  },
                  ramp(2, 1, 2), "out", {3, 2, 2, 2, {1, 2, 8, 8, 3, 4, 9, 9}}},
        LayerCase{"ConcatWidthNegativeAxis",
                  [](TinyNet& t) {
                      // -1 counts back from the last axis, the width. Each channel's row gains one
                      // column: 1, 2, 8 and 3, 4, 9.
                      t.memoryData("b", 1, 1, 2, {8, 9}).layer("Concat", "c", {"data", "b"}, {"out"}, "0=-1");
                  },
                  ramp(2, 1, 2), "out", {3, 3, 1, 2, {1, 2, 8, 3, 4, 9}}},
        LayerCase{"ConcatOneDim",
                  [](TinyNet& t) { t.memoryData("b", 1, 0, 0, {3}).layer("Concat", "c", {"data", "b"}, {"out"}); },
                  makeMat(2, {1, 2}), "out", {1, 3, 1, 1, {1, 2, 3}}},
        LayerCase{"SoftmaxOneDim", [](TinyNet& t) { t.layer("Softmax", "s", {"data"}, {"out"}); },
                  makeMat(2, {0, std::log(3.f)}), "out", {1, 2, 1, 1, {0.25f, 0.75f}}},
        LayerCase{"SoftmaxOverChannels", [](TinyNet& t) { t.layer("Softmax", "s", {"data"}, {"out"}); },
                  makeMat(2, 1, 2, {0, 1, std::log(3.f), 1}), "out", {3, 2, 1, 2, {0.25f, 0.5f, 0.75f, 0.5f}}},
        LayerCase{"SoftmaxOverWidth", [](TinyNet& t) { t.layer("Softmax", "s", {"data"}, {"out"}, "0=1 1=1"); },
                  makeMat(2, 2, {0, std::log(3.f), 5, 5}), "out", {2, 2, 2, 1, {0.25f, 0.75f, 0.5f, 0.5f}}},
        LayerCase{"Flatten", [](TinyNet& t) { t.layer("Flatten", "f", {"data"}, {"out"}); }, ramp(3, 1, 2), "out",
                  {1, 6, 1, 1, {1, 2, 3, 4, 5, 6}}},
        LayerCase{"ReshapeZeroKeepsWidth",  // 0 copies w, not the size at the same position
                  [](TinyNet& t) { t.layer("Reshape", "r", {"data"}, {"out"}, "0=0 1=-1 2=2"); }, ramp(2, 3, 4), "out",
                  {3, 2, 6, 2, seq(24)}},
        LayerCase{"ReshapeZeroAcrossRanks",
                  [](TinyNet& t) { t.layer("Reshape", "r", {"data"}, {"out"}, "0=0 1=-1"); }, ramp(2, 3, 4), "out",
                  {2, 2, 12, 1, seq(24)}},
        LayerCase{"ReshapeZeroHeight",
                  [](TinyNet& t) { t.layer("Reshape", "r", {"data"}, {"out"}, "0=8 1=0"); }, ramp(2, 3, 4), "out",
                  {2, 8, 3, 1, seq(24)}},
        LayerCase{"ReshapeToOneDim", [](TinyNet& t) { t.layer("Reshape", "r", {"data"}, {"out"}, "0=-1"); },
                  ramp(2, 3, 4), "out", {1, 24, 1, 1, seq(24)}},
        LayerCase{"PermuteChannelsLast",  // order 3: (w, h, c) = (c, w, h)
                  [](TinyNet& t) { t.layer("Permute", "p", {"data"}, {"out"}, "0=3"); }, ramp(2, 1, 3), "out",
                  {3, 3, 2, 1, {1, 3, 5, 2, 4, 6}}},
        LayerCase{"PermuteSwapWidthHeight", [](TinyNet& t) { t.layer("Permute", "p", {"data"}, {"out"}, "0=1"); },
                  ramp(3, 2, 1), "out", {3, 2, 3, 1, {1, 4, 2, 5, 3, 6}}},
        LayerCase{"PermuteTwoDim", [](TinyNet& t) { t.layer("Permute", "p", {"data"}, {"out"}, "0=1"); },
                  makeMat(3, 2, {1, 2, 3, 4, 5, 6}), "out", {2, 2, 3, 1, {1, 4, 2, 5, 3, 6}}},
        LayerCase{"SliceChannelsRest",
                  [](TinyNet& t) { t.layer("Slice", "s", {"data"}, {"a", "out"}, "-23300=2,1,-233"); }, ramp(1, 1, 3),
                  "out", {3, 1, 1, 2, {2, 3}}},
        LayerCase{"SliceFirstPart",
                  [](TinyNet& t) { t.layer("Slice", "s", {"data"}, {"out", "b"}, "-23300=2,1,-233"); }, ramp(1, 1, 3),
                  "out", {3, 1, 1, 1, {1}}},
        LayerCase{"SliceWidth",  // drop the first column, as the SSD-lite padding emulation does
                  [](TinyNet& t) { t.layer("Slice", "s", {"data"}, {"m", "out"}, "-23300=2,1,-233 1=2"); },
                  ramp(3, 2, 1), "out", {3, 2, 2, 1, {2, 3, 5, 6}}},
        LayerCase{"CropToReference",  // output takes the reference's channels too
                  [](TinyNet& t) {
                      // Channel 0 of ramp(4, 4, 2, 0) is 0 to 15 in rows of four. A 2x2 window
                      // from column 1, row 2 gives 9, 10, 13, 14, and only one channel is kept
                      // because the reference has one.
                      t.memoryData("ref", 2, 2, 1, {0, 0, 0, 0}).layer("Crop", "c", {"data", "ref"}, {"out"}, "0=1 1=2");
                  },
                  ramp(4, 4, 2, 0), "out", {3, 2, 2, 1, {9, 10, 13, 14}}},
        LayerCase{"CropOffsetsAndSizes",
                  [](TinyNet& t) { t.layer("Crop", "c", {"data"}, {"out"}, "0=1 1=1 3=2 4=1"); }, ramp(4, 4, 2, 0),
                  "out", {3, 2, 1, 2, {5, 6, 21, 22}}},
        LayerCase{"CropStartsEnds",  // channels 1 to the last but one
                  [](TinyNet& t) { t.layer("Crop", "c", {"data"}, {"out"}, "-23309=1,1 -23310=1,-1 -23311=1,0"); },
                  ramp(1, 1, 4, 0), "out", {3, 1, 1, 2, {1, 2}}},
        LayerCase{"InterpNearestTwice",
                  [](TinyNet& t) { t.layer("Interp", "i", {"data"}, {"out"}, "0=1 1=2.0 2=2.0"); }, ramp(2, 2, 1),
                  "out", {3, 4, 4, 1, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}}},
        LayerCase{"InterpNearestNonInteger",  // source = floor(x / 1.5): 0, 0, 1
                  [](TinyNet& t) { t.layer("Interp", "i", {"data"}, {"out"}, "0=1 1=1.0 2=1.5"); }, ramp(2, 1, 1),
                  "out", {3, 3, 1, 1, {1, 1, 2}}},
        LayerCase{"InterpBilinearHalfPixel",
                  [](TinyNet& t) { t.layer("Interp", "i", {"data"}, {"out"}, "0=2 1=1.0 2=2.0"); },
                  makeMat(2, 1, 1, {0, 4}), "out", {3, 4, 1, 1, {0, 1, 3, 4}}},
        LayerCase{"InterpBilinearOutputSize",
                  [](TinyNet& t) { t.layer("Interp", "i", {"data"}, {"out"}, "0=2 3=2 4=3"); },
                  makeMat(2, 2, 1, {0, 4, 8, 12}), "out",
                  {3, 3, 2, 1, {0, 2, 4, 8, 10, 12}}},
        LayerCase{"InterpAlignCorners",
                  [](TinyNet& t) { t.layer("Interp", "i", {"data"}, {"out"}, "0=2 3=1 4=3 6=1"); },
                  makeMat(2, 1, 1, {0, 4}), "out", {3, 3, 1, 1, {0, 2, 4}}},
        LayerCase{"InterpToReference",
                  [](TinyNet& t) {
                      // The reference blob sets the target width to 4, and nearest sampling of two
                      // values doubles each: 5, 5, 6, 6.
                      t.memoryData("ref", 4, 1, 1, {0, 0, 0, 0}).layer("Interp", "i", {"data", "ref"}, {"out"}, "0=1");
                  },
                  makeMat(2, 1, 1, {5, 6}), "out", {3, 4, 1, 1, {5, 5, 6, 6}}}),
    caseName);

// ------------------------------------------------------------ pooling
INSTANTIATE_TEST_SUITE_P(
    Pooling, Layers,
    testing::Values(
        LayerCase{"MaxFullPaddingTail",  // 3x3, kernel 2, stride 2: the last window hangs over
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=0 1=2 2=2"); }, ramp(3, 3, 1), "out",
                  {3, 2, 2, 1, {5, 6, 8, 9}}},
        LayerCase{"MaxValid", [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=0 1=2 2=2 5=1"); },
                  ramp(3, 3, 1), "out", {3, 1, 1, 1, {5}}},
        LayerCase{"MaxSame", [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=0 1=2 2=2 5=2"); },
                  ramp(3, 3, 1), "out", {3, 2, 2, 1, {5, 6, 8, 9}}},
        LayerCase{"AverageExcludesPadding",
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 1=2 2=2"); }, ramp(3, 3, 1), "out",
                  {3, 2, 2, 1, {3, 4.5f, 7.5f, 9}}},
        LayerCase{"AverageIncludesPadding",
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 1=2 2=2 6=1"); }, ramp(3, 3, 1),
                  "out", {3, 2, 2, 1, {3, 2.25f, 3.75f, 2.25f}}},
        LayerCase{"AverageExplicitPadding",  // kernel 3, stride 1, pad 1: edges divide by what is inside
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 1=3 2=1 3=1 5=1"); },
                  ramp(3, 3, 1), "out", {3, 3, 3, 1, {3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7}}},
        LayerCase{"AverageExplicitPaddingCounted",
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 1=3 2=1 3=1 5=1 6=1"); },
                  ramp(3, 3, 1), "out", {3, 3, 3, 1, {12 / 9.f, 21 / 9.f, 16 / 9.f, 27 / 9.f, 5, 33 / 9.f, 24 / 9.f, 39 / 9.f, 28 / 9.f}}},
        LayerCase{"AsymmetricPadKeys",  // pad left 1 (key 3), right 0 (key 14), top 0 (key 13), bottom 0 (key 15)
                  [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=0 1=2 2=1 3=1 14=0 13=0 15=0 5=1"); },
                  makeMat(2, 2, 1, {1, 2, 3, 4}), "out", {3, 2, 1, 1, {3, 4}}},
        LayerCase{"GlobalAverageIsOneDim", [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 4=1"); },
                  ramp(2, 2, 2), "out", {1, 2, 1, 1, {2.5f, 6.5f}}},
        LayerCase{"GlobalMax", [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=0 4=1"); },
                  ramp(2, 2, 2), "out", {1, 2, 1, 1, {4, 8}}},
        LayerCase{"Adaptive", [](TinyNet& t) { t.layer("Pooling", "p", {"data"}, {"out"}, "0=1 7=1 8=2 18=1"); },
                  ramp(3, 1, 1), "out", {3, 2, 1, 1, {1.5f, 2.5f}}}),
    caseName);

// ------------------------------------------------------------ plumbing and data
INSTANTIATE_TEST_SUITE_P(
    Data, Layers,
    testing::Values(
        LayerCase{"MemoryDataThreeDimAligned",
                  [](TinyNet& t) { t.memoryData("m", 3, 1, 2, {1, 2, 3, 4, 5, 6}); }, ncnn::Mat(), "m",
                  {3, 3, 1, 2, {1, 2, 3, 4, 5, 6}}},
        LayerCase{"MemoryDataTwoDim", [](TinyNet& t) { t.memoryData("m", 2, 2, 0, {1, 2, 3, 4}); }, ncnn::Mat(), "m",
                  {2, 2, 2, 1, {1, 2, 3, 4}}},
        LayerCase{"MemoryDataOneDim", [](TinyNet& t) { t.memoryData("m", 3, 0, 0, {1, 2, 3}); }, ncnn::Mat(), "m",
                  {1, 3, 1, 1, {1, 2, 3}}},
        LayerCase{"SplitOutputsAreTheInput",
                  [](TinyNet& t) {
                      // Both Split outputs hold the input, so adding them doubles it to 2, 4.
                      t.layer("Split", "s", {"data"}, {"a", "b"}).layer("BinaryOp", "add", {"a", "b"}, {"out"}, "0=0");
                  },
                  makeMat(2, {1, 2}), "out", {1, 2, 1, 1, {2, 4}}},
        LayerCase{"NoopPassesThrough",
                  [](TinyNet& t) { t.layer("Noop", "n", {"data"}, {"out"}); }, makeMat(2, {1, 2}), "out",
                  {1, 2, 1, 1, {1, 2}}},
        LayerCase{"PriorBox",  // min 2, max 8, ratio 4 flipped, 10x10 image, one cell
                  [](TinyNet& t) {
                      // The 1x1 feature map gives one cell, centred at 0.5 of the 10x10 image. Min
                      // size 2 gives half-width 0.1, so 0.4 to 0.6. sqrt(2 * 8) = 4 gives 0.3 to
                      // 0.7. Ratio 4 gives width 2 * 2 = 4 and height 2 / 2 = 1, so 0.3, 0.45,
                      // 0.7, 0.55, and its flip swaps the axes. The second row repeats the four
                      // variances for each box: 16 values for four boxes.
                      t.memoryData("fm", 1, 1, 1, {0})
                          .layer("PriorBox", "pb", {"fm", "data"}, {"out"},
                                 "-23300=1,2.0 -23301=1,8.0 -23302=1,4.0 9=-233 10=-233 13=0.5");
                  },
                  zeros(10, 10, 3), "out",
                  {2, 16, 2, 1, {0.4f, 0.4f, 0.6f, 0.6f, 0.3f, 0.3f, 0.7f, 0.7f, 0.3f, 0.45f, 0.7f, 0.55f,
                                 0.45f, 0.3f, 0.55f, 0.7f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f,
                                 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f}}}),
    caseName);

// ------------------------------------------------------------ detection outputs
std::function<void(TinyNet&)> ssd(float confidenceThreshold, const std::vector<float>& priors) {
    // The returned builder holds its own copies of the threshold and priors, so it stays usable
    // after ssd returns.
    return [=](TinyNet& t) {
        // The prior blob has two rows of equal length: first the boxes, then 0.1, 0.1, 0.2, 0.2
        // for each box.
        std::vector<float> pb = priors;
        for (size_t i = 0; i < priors.size() / 4; i++) pb.insert(pb.end(), {0.1f, 0.1f, 0.2f, 0.2f});
        // Location offsets are all zero, so each decoded box is its prior box unchanged. The nine
        // fixed scores are three per prior, and every ssd call below passes 12 values, which is
        // three boxes.
        t.memoryData("loc", static_cast<int>(priors.size()), 0, 0, std::vector<float>(priors.size(), 0.f))
            .memoryData("conf", 3, static_cast<int>(priors.size() / 4), 0,
                        {0.1f, 0.8f, 0.1f, 0.1f, 0.2f, 0.7f, 0.1f, 0.6f, 0.3f})
            .memoryData("prior", static_cast<int>(priors.size()), 2, 0, pb)
            .layer("DetectionOutput", "det", {"loc", "conf", "prior"}, {"out"},
                   "0=3 1=0.45 2=100 4=" + std::to_string(confidenceThreshold));
    };
}

// Anchors (1, 1) and (4, 2); the mask, written as the bits of 1.0f, picks
// anchor 1; anchor scale 8.
std::function<void(TinyNet&)> yolo(int numClass, int w, const std::vector<float>& head) {
    // The head blob is w cells wide and one row high, with 5 + numClass channels filled channel
    // after channel. For yolo(1, 1, ...), the six values are one per channel for the single cell.
    return [=](TinyNet& t) {
        t.memoryData("head", w, 1, 5 + numClass, head)
            .layer("Yolov3DetectionOutput", "det", {"head"}, {"out"},
                   "0=" + std::to_string(numClass) +
                       " 1=1 2=0.5 -23304=4,1.0,1.0,4.0,2.0 -23305=1,1065353216 -23306=1,8.0");
    };
}

// The sigmoid of 10, about 0.99995. A YOLO score below is this value squared, once for objectness
// and once for the class.
const float kSig10 = 1.f / (1.f + std::exp(-10.f));
// ln 4 in a width channel makes the anchor width 4 times larger. In YoloClassAgnosticSuppression,
// cell 0 decodes to x -0.25 to 0.75 and cell 1 to about 0 to 1, an overlap of 0.75 over a union of
// 1.25. Cell 1's score, sigmoid(2) squared, is lower than cell 0's, so it is dropped.
const float kLn4 = std::log(4.f);

// Each row holds the label, the score, then the box corners. In YoloRow zero offsets put the
// centre at 0.5, and anchor (4, 2) with scale 8 over one cell gives width 0.5 and height 0.25,
// hence 0.25, 0.375, 0.75, 0.625. In SsdSuppressesOverlapWithinClass, prior 2 overlaps prior 0
// with an IoU of 0.25 / 0.275, about 0.91, so its 0.6 is dropped. In SsdNothingFoundIsEmpty the
// best score, 0.8, is below 0.9.
INSTANTIATE_TEST_SUITE_P(
    Detection, Layers,
    testing::Values(
        // Prior 0 is class 1 at 0.8, prior 1 class 2 at 0.7, prior 2 (overlapping prior 0) class 1 at 0.6.
        LayerCase{"SsdRowsByScore", ssd(0.5f, {0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 0.9f, 0.9f}),
                  ncnn::Mat(), "out",
                  {2, 6, 3, 1, {1, 0.8f, 0, 0, 0.5f, 0.5f, 2, 0.7f, 0.5f, 0.5f, 1, 1, 1, 0.6f, 0.5f, 0.5f, 0.9f, 0.9f}}},
        LayerCase{"SsdSuppressesOverlapWithinClass",
                  ssd(0.5f, {0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 0, 0, 0.5f, 0.55f}), ncnn::Mat(), "out",
                  {2, 6, 2, 1, {1, 0.8f, 0, 0, 0.5f, 0.5f, 2, 0.7f, 0.5f, 0.5f, 1, 1}}},
        LayerCase{"SsdNothingFoundIsEmpty", ssd(0.9f, {0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 0, 0, 1, 1}),
                  ncnn::Mat(), "out", {0, 0, 0, 0, {}}},
        LayerCase{"YoloRow", yolo(1, 1, {0, 0, 0, 0, 10, 10}), ncnn::Mat(), "out",
                  {2, 6, 1, 1, {1, kSig10 * kSig10, 0.25f, 0.375f, 0.75f, 0.625f}}},
        // Two cells of different classes; after decoding the second overlaps
        // the first (IoU 0.6) and scores lower: suppression ignores the class.
        LayerCase{"YoloClassAgnosticSuppression",
                  yolo(2, 2, {0, -10, 0, 0, kLn4, kLn4, 0, 0, 10, 2, 10, 0, 0, 2}), ncnn::Mat(), "out",
                  {2, 6, 1, 1, {1, kSig10 * kSig10, -0.25f, 0.375f, 0.75f, 0.625f}}},
        LayerCase{"YoloNothingFoundIsEmpty", yolo(1, 1, {0, 0, 0, 0, -10, -10}), ncnn::Mat(), "out", {0, 0, 0, 0, {}}}),
    caseName);

// OpenCV's deconvolution gathers its output through 32-bit indices into its
// column buffer; on wide inputs they overflow and the process is killed. Such
// shapes are refused when the graph is built (the extract fails, nothing
// runs); tall inputs of the same size and pointwise kernels, which OpenCV
// copies without gathering, still compute.
TEST(DeconvolutionShapes, WideInputsOpenCvCannotIndexAreRefused) {
    // One shape to try: a single-channel input through a depthwise deconvolution, whether the
    // extract must fail, and the value expected away from the edges when it runs.
    struct Row {
        const char* name;
        int w, h;
        const char* params;  // after "0=1"; weights all 0.5, input all 1
        bool refused;
        float interior;  // the output value away from the edges
    };
    const char* k4s2 = "1=4 3=2 4=1 5=0 6=16 7=1";  // as the pose network's upsampling
    // Two rows share an element count but swap width and height: 300x2000 is refused and
    // 2000x300Tall runs. So the refusal depends on the width, not on the size alone.
    const Row rows[] = {
        {"16x8191", 8191, 16, k4s2, true, 0},
        {"16x8180", 8180, 16, k4s2, false, 2},
        {"300x2000", 2000, 300, k4s2, true, 0},
        {"100x4000", 4000, 100, k4s2, true, 0},
        {"2000x300Tall", 300, 2000, k4s2, false, 2},
        {"1x40000", 40000, 1, k4s2, true, 0},
        {"Pointwise3x46342", 46342, 3, "1=1 5=0 6=1 7=1", false, 0.5f},
    };
    // Each row builds and loads its own network, so a refused shape leaves nothing behind for the
    // next row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TinyNet t;
        // The weight count follows key 6: 16 values of 0.5 for the 4x4 kernel, or 1 for the
        // pointwise kernel.
        t.input("data")
            .layer("DeconvolutionDepthWise", "up", {"data"}, {"out"}, std::string("0=1 ") + r.params)
            .weightsTagged(std::vector<float>(std::string(r.params).find("6=16") != std::string::npos ? 16 : 1, 0.5f));
        ncnn::Net net;
        ASSERT_NO_THROW(t.load(net));
        // With an all-ones input, every output equals 0.5 times the number of kernel taps that
        // land on it.
        ncnn::Mat in(r.w, r.h, 1);
        in.fill(1.f);
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("data", in), 0);
        // out starts non-empty, holding one value. The refused branch then shows that a failed
        // extract leaves it empty rather than keeping the old blob.
        ncnn::Mat out = makeMat(1, {9});
        if (r.refused) {
            EXPECT_NE(ex.extract("out", out), 0);
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(ex.extract("out", out), 0);
        // An interior value of 2 marks the 4x4 stride-2 rows, whose output is twice the input in
        // each direction. The pointwise row keeps its size.
        const int scale = r.interior == 2 ? 2 : 1;
        // For the 4x4 kernel at stride 2, the expected 2w follows from (w - 1) * 2 + 4 - 2, so
        // 8180 columns become 16360.
        ASSERT_EQ(describe(out), "dims 3 w " + std::to_string(r.w * scale) + " h " + std::to_string(r.h * scale) + " c 1");
        const float* o = out.channel(0);
        // Inside the border, each output gets 2 of the 4 taps along each axis, so its value is 4 *
        // 0.5 = 2.
        const int edge = scale == 2 ? 2 : 0;  // the upsampled edges get fewer taps
        int wrong = 0;
        for (int y = edge; y + edge < out.h; y++)
            for (int x = edge; x + edge < out.w; x++) wrong += o[static_cast<size_t>(y) * out.w + x] != r.interior;
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
