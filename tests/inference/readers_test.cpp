// The parameter text and weight readers, through Net::load_param_mem and
// Net::load_model: what they accept, what they refuse, and how many weight
// bytes they consume.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "model_reader.h"
#include "tiny_net.h"

namespace {

using zmtest::makeMat;
using zmtest::matValues;
using zmtest::TinyNet;

// Builds a parameter text: the magic line, then the "layers blobs" count line, then the layer
// lines. BadMagic shows that a changed magic line is refused.
std::string text(const std::string& layers, const std::string& counts) { return "7767517\n" + counts + "\n" + layers; }

// One parsing case. accepted is the expected outcome, where accepted means load_param_mem returns
// 0.
struct ParamCase {
    std::string name;
    std::string text;
    bool accepted;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class ParamText : public testing::TestWithParam<ParamCase> {};

TEST_P(ParamText, AcceptsOrRefuses) {
    const ParamCase& pc = GetParam();
    ncnn::Net net;
    // On a mismatch the whole text is printed, so the failing bytes still show even though the
    // test name only shows pc.name.
    EXPECT_EQ(net.load_param_mem(pc.text.c_str()) == 0, pc.accepted) << pc.text;
}

// An Input layer with 0 bottoms and 1 top named "data". Paired with counts "1 1" it is the
// smallest text that parses.
const std::string kInput = "Input data 0 1 data\n";

// The layer count must match exactly (TruncatedLayerList and MoreLayersThanDeclared are refused).
// The blob count is only an upper bound: "1 5" passes, but declaring 1 blob with 2 produced is
// refused. The last case holds an embedded NUL inside a 32-byte string; c_str() ends the text
// there, so the Input line is cut off and refused. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamText,
    testing::Values(
        ParamCase{"Minimal", text(kInput, "1 1"), true},
        ParamCase{"CrLfTabsBlankLinesSpaces", "\n7767517\r\n\r\n1   1\r\nInput\tdata  0 1\tdata \r\n\n  \n", true},
        ParamCase{"FewerBlobsThanDeclared", text(kInput, "1 5"), true},
        ParamCase{"ArraysHintsAndEmptyArray",
                  text(kInput + "Eltwise e 2 1 data data out -23330=4,3,1,1,1 0=1 -23301=0\n", "2 2"), true},
        ParamCase{"NamesWithSlashesAndDots", text("Input in/put.0 0 1 a/b.c\nReLU r/1 1 1 a/b.c o.1/x\n", "2 2"), true},
        ParamCase{"FloatForms", text(kInput + "ReLU r 1 1 data o 0=1.5e-1\nClip c 1 1 o p 0=-1. 1=+2E0\n", "3 3"),
                  true},
        ParamCase{"EmptyText", "", false},
        ParamCase{"BadMagic", text(kInput, "1 1").replace(0, 7, "7767516"), false},
        ParamCase{"MagicWithTrailingField", "7767517 1\n1 1\n" + kInput, false},
        ParamCase{"NoCounts", "7767517\n", false},
        ParamCase{"ZeroLayers", text("", "0 1"), false},
        ParamCase{"ZeroBlobs", text(kInput, "1 0"), false},
        ParamCase{"CountsNotNumbers", text(kInput, "one 1"), false},
        ParamCase{"CountsThreeFields", text(kInput, "1 1 1"), false},
        ParamCase{"UnknownLayerType", text("Frobnicate f 0 1 data\n", "1 1"), false},
        ParamCase{"TruncatedLayerList", text(kInput, "2 2"), false},
        ParamCase{"MoreLayersThanDeclared", text(kInput + "ReLU r 1 1 data o\n", "1 2"), false},
        ParamCase{"MoreBlobsThanDeclared", text(kInput + "ReLU r 1 1 data o\n", "2 1"), false},
        ParamCase{"LineTooShort", text("Input data 0\n", "1 1"), false},
        ParamCase{"CountNotANumber", text("Input data 0 x data\n", "1 1"), false},
        ParamCase{"NegativeCount", text("Input data 0 -1 data\n", "1 1"), false},
        ParamCase{"CountsExceedFields", text(kInput + "ReLU r 2 1 data o\n", "2 2"), false},
        ParamCase{"UnknownBottom", text(kInput + "ReLU r 1 1 nothing o\n", "2 2"), false},
        ParamCase{"ForwardReference", text("ReLU r 1 1 later o\n" + kInput, "2 2"), false},
        ParamCase{"BlobProducedTwice", text(kInput + "ReLU r 1 1 data data\n", "2 2"), false},
        ParamCase{"ParamWithoutEquals", text(kInput + "ReLU r 1 1 data o 0\n", "2 2"), false},
        ParamCase{"ParamWithoutValue", text(kInput + "ReLU r 1 1 data o 0=\n", "2 2"), false},
        ParamCase{"ParamWithoutKey", text(kInput + "ReLU r 1 1 data o =1\n", "2 2"), false},
        ParamCase{"ParamNotANumber", text(kInput + "ReLU r 1 1 data o 0=abc\n", "2 2"), false},
        ParamCase{"ParamTwoPoints", text(kInput + "ReLU r 1 1 data o 0=1.2.3\n", "2 2"), false},
        ParamCase{"IntegerOutOfRange", text(kInput + "ReLU r 1 1 data o 0=4294967296\n", "2 2"), false},
        ParamCase{"KeyOutOfRange", text(kInput + "ReLU r 1 1 data o 32=1\n", "2 2"), false},
        ParamCase{"ArrayKeyOutOfRange", text(kInput + "ReLU r 1 1 data o -23332=1,1\n", "2 2"), false},
        ParamCase{"ArrayTooFewValues", text(kInput + "ReLU r 1 1 data o -23300=2,1\n", "2 2"), false},
        ParamCase{"ArrayTooManyValues", text(kInput + "ReLU r 1 1 data o -23300=1,1,2\n", "2 2"), false},
        ParamCase{"ArrayTrailingComma", text(kInput + "ReLU r 1 1 data o -23300=1,1,\n", "2 2"), false},
        ParamCase{"ArrayNegativeCount", text(kInput + "ReLU r 1 1 data o -23300=-1\n", "2 2"), false},
        ParamCase{"ArrayBadValue", text(kInput + "ReLU r 1 1 data o -23300=2,1,x\n", "2 2"), false},
        ParamCase{"Int8Convolution", text(kInput + "Convolution c 1 1 data o 0=1 1=1 6=1 8=1\n", "2 2"), false},
        ParamCase{"SoftmaxAxisFromOldConverter", text(kInput + "Softmax s 1 1 data o 0=1\n", "2 2"), false},
        ParamCase{"SoftmaxAxisFixed", text(kInput + "Softmax s 1 1 data o 0=1 1=1\n", "2 2"), true},
        ParamCase{"ReshapeWithPermute", text(kInput + "Reshape r 1 1 data o 0=-1 3=1\n", "2 2"), false},
        ParamCase{"ConvolutionTwoInputs", text(kInput + "Convolution c 2 1 data data o 0=1 1=1 6=1\n", "2 2"), false},
        ParamCase{"ScalarBinaryOpTwoInputs", text(kInput + "BinaryOp b 2 1 data data o 1=1\n", "2 2"), false},
        ParamCase{"BinaryOpOneInput", text(kInput + "BinaryOp b 1 1 data o 0=0\n", "2 2"), false},
        ParamCase{"InputWithBottom", text(kInput + "Input x 1 1 data o\n", "2 2"), false},
        ParamCase{"TextEndsAtTheZero", std::string("7767517\n1 1\nInput da\0ta 0 1 data\n", 32), false}),
    [](const testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

// A refused parse must leave the earlier graph and weights untouched. The ReLU still maps [-1, 1]
// to [0, 1].
TEST(ParamText, RefusedTextLeavesTheLoadedNetwork) {
    ncnn::Net net;
    TinyNet t;
    t.input("data").layer("ReLU", "r", {"data"}, {"out"});
    t.load(net);
    // Nope is not a known layer type, so this text is refused after a good load.
    EXPECT_NE(net.load_param_mem("7767517\n1 1\nNope n 0 1 x\n"), 0);
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(2, {-1, 1}), "out")), std::vector<float>({0, 1}));
}

// ------------------------------------------------------------ weights

// One layer of every kind that reads weights, each array form once:
//   conv   tagged float32 [1, 2, 3], bias [0.5, 0.25, 0]        4 + 12 + 12
//   dw     float16 [1, 2, 3], padded to 4 bytes                 4 + 6 + 2
//   de     quantized: table (entry 1 = 2), indices [1, 1, 1]     4 + 1024 + 4, bias 12
//   fc     tag 0x0002C056, [1, 1, 1]                            4 + 12
//   bn     identity (slope 1, mean 0, var 1, bias 0)            16
//   sc     2x + 1                                               8
//   pr     slope 0.5                                            4
//   m      MemoryData [7, 8]                                    8
// out = prelu(2 * sum(2 * [1, 2, 3] * conv(x)) + 1)
TinyNet weightsFixture() {
    // The layers chain so that each output feeds the next one. m hangs off the input and has no
    // bottom.
    TinyNet t;
    // 256 float entries, so the table takes the 1024 bytes listed in the header comment.
    std::vector<float> table(256, 0.f);
    table[1] = 2.f;
    t.input("data")
        .convolution("conv", "data", "c", 3, 1, {1, 2, 3}, {0.5f, 0.25f, 0})
        .layer("ConvolutionDepthWise", "dw", {"c"}, {"d"}, "0=3 1=1 5=0 6=3 7=3")
        .weightsHalf({1, 2, 3})
        .layer("DeconvolutionDepthWise", "de", {"d"}, {"e"}, "0=3 1=1 5=1 6=3 7=3")
        .weightsBytes(std::string("\x05\x00\x00\x00", 4))
        .weightsRaw(table)
        .weightsBytes(std::string("\x01\x01\x01\x00", 4))
        .weightsRaw({0, 0, 0})
        .layer("InnerProduct", "fc", {"e"}, {"f"}, "0=1 1=0 2=3")
        .weightsBytes(std::string("\x56\xc0\x02\x00", 4))
        .weightsRaw({1, 1, 1})
        .layer("BatchNorm", "bn", {"f"}, {"g"}, "0=1")
        .weightsRaw({1, 0, 1, 0})
        .layer("Scale", "sc", {"g"}, {"h"}, "0=1 1=1")
        .weightsRaw({2, 1})
        .layer("PReLU", "pr", {"h"}, {"out"}, "0=1")
        .weightsRaw({0.5f})
        .memoryData("m", 2, 1, 1, {7, 8});
    // Returned by value. Each test builds its own copy and loads its own Net.
    return t;
}

TEST(Weights, ConsumesExactlyTheDeclaredBytes) {
    const TinyNet t = weightsFixture();
    const std::vector<unsigned char>& w = t.weights();
    // Sum of the per-layer sizes: 28 + 12 + 1044 + 16 + 16 + 8 + 4 + 8 = 1136.
    ASSERT_EQ(w.size(), 1136u);
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(t.paramText().c_str()), 0);
    // The bounded form returns a size_t byte count. The unbounded form below returns an int and
    // must stop at the same byte.
    EXPECT_EQ(net.load_model(w.data(), w.size()), w.size());
    ncnn::Net unbounded;
    ASSERT_EQ(unbounded.load_param_mem(t.paramText().c_str()), 0);
    EXPECT_EQ(unbounded.load_model(w.data()), static_cast<int>(w.size()));
    // Extra bytes after the weights are left unread.
    std::vector<unsigned char> longer = w;
    // 16 extra 0xee bytes. The result is still 1136, so the reader stops where the declared layers
    // end, not at the end of the buffer.
    longer.resize(w.size() + 16, 0xee);
    ncnn::Net extra;
    ASSERT_EQ(extra.load_param_mem(t.paramText().c_str()), 0);
    EXPECT_EQ(extra.load_model(longer.data(), longer.size()), w.size());
}

TEST(Weights, BoundedLoadRefusesEveryShortBuffer) {
    const TinyNet t = weightsFixture();
    const std::vector<unsigned char>& w = t.weights();
    // Tries every length from 0 to 1135, one byte short at most.
    for (size_t size = 0; size < w.size(); size++) {
        // A copy of exactly `size` bytes, so reading past it would be caught.
        std::vector<unsigned char> cut(w.begin(), w.begin() + size);
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(t.paramText().c_str()), 0);
        // Any short buffer makes the bounded load return 0, not a partial count.
        ASSERT_EQ(net.load_model(cut.data(), cut.size()), 0u) << "size " << size;
        ncnn::Mat out;
        ncnn::Extractor ex = net.create_extractor();
        // Even the MemoryData blob, which needs no input, cannot be extracted after a refused
        // weight load.
        EXPECT_NE(ex.extract("m", out), 0) << "a refused load leaves the network unusable";
    }
}

TEST(Weights, DecodeEveryArrayForm) {
    ncnn::Net net;
    weightsFixture().load(net);
    // Trace for x = 1: conv gives [1.5, 2.25, 3]; dw gives [1.5, 4.5, 9]; de uses weights of 2 and
    // gives [3, 9, 18]; fc sums to 30; bn leaves 30; scale gives 61; PReLU keeps it. For x = -1
    // the same path gives -26, then -51, then PReLU halves it to -25.5.
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(1, 1, 1, {1}), "out")), std::vector<float>({61}));
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(1, 1, 1, {-1}), "out")), std::vector<float>({-25.5f}));
    // m returns its stored [7, 8] whatever the input holds.
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(1, 1, 1, {0}), "m")), std::vector<float>({7, 8}));
}

// The parameter text is accepted. Only the weight load returns 0 for this tagged weight block.
TEST(Weights, Int8WeightsAreRefused) {
    TinyNet t;
    t.input("data")
        .layer("Convolution", "c", {"data"}, {"o"}, "0=1 1=1 5=0 6=4")
        .weightsBytes(std::string("\x38\x4b\x0d\x00", 4))
        .weightsBytes(std::string(4, '\x01'));
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(t.paramText().c_str()), 0);
    EXPECT_EQ(net.load_model(t.weights().data(), t.weights().size()), 0u);
}

TEST(Weights, LoadWithoutParametersOrDataIsRefused) {
    const TinyNet t = weightsFixture();
    ncnn::Net net;
    // Before any parameter text is loaded, both load_model forms return 0.
    EXPECT_EQ(net.load_model(t.weights().data(), t.weights().size()), 0u);
    EXPECT_EQ(net.load_model(t.weights().data()), 0);
    ASSERT_EQ(net.load_param_mem(t.paramText().c_str()), 0);
    // A null pointer is refused even with a nonzero size.
    EXPECT_EQ(net.load_model(nullptr, 100), 0u);
}

TEST(Weights, NetworkWithoutWeightsLoadsZeroBytes) {
    TinyNet t;
    t.input("data").layer("ReLU", "r", {"data"}, {"out"});
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(t.paramText().c_str()), 0);
    const unsigned char none = 0;
    // A network with no weight layers reads 0 bytes from an empty buffer and still runs.
    EXPECT_EQ(net.load_model(&none, 0), 0u);
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(2, {-1, 1}), "out")), std::vector<float>({0, 1}));
}

// Compares all 65536 half-precision codes with OpenCV's CV_16F to CV_32F conversion.
TEST(Float16, EveryCodeDecodesLikeOpenCv) {
    cv::Mat halves(1, 65536, CV_16U);
    for (int i = 0; i < 65536; i++) halves.at<uint16_t>(i) = static_cast<uint16_t>(i);
    cv::Mat floats;
    cv::Mat(1, 65536, CV_16F, halves.data).convertTo(floats, CV_32F);
    int mismatches = 0;
    for (int i = 0; i < 65536; i++) {
        const float got = ncnn::detail::halfToFloat(static_cast<uint16_t>(i));
        // The bytes are compared instead of using ==. This way NaN results count only when their
        // bits match, and -0 and +0 are told apart.
        if (std::memcmp(&got, &floats.at<float>(i), 4) != 0) mismatches++;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
