// ncnn::Net and ncnn::Extractor: return codes, what an extractor keeps,
// inputs, and the life of a network across loads and clear().
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph_builder.h"
#include "tiny_net.h"

namespace {

using zmtest::makeMat;
using zmtest::matValues;
using zmtest::TinyNet;

// data -> relu -> "r" -> x2 -> "out"; "k" a constant; "sum" = data + other.
TinyNet twoInputNet() {
    TinyNet t;
    // Three inputs: "unused" feeds no layer, "other" is needed only by "add", and "k" needs no
    // input at all. This lets the tests tell which blobs an extract actually needs.
    t.input("data")
        .input("other")
        .input("unused")
        .layer("ReLU", "relu", {"data"}, {"r"})
        .layer("BinaryOp", "twice", {"r"}, {"out"}, "0=2 1=1 2=2.0")
        .memoryData("k", 2, 0, 0, {5, 6})
        .layer("BinaryOp", "add", {"data", "other"}, {"sum"}, "0=0");
    return t;
}

class Extract : public testing::Test {
protected:
    // Each test gets a freshly loaded net_, so no extractor or cached shape carries over between
    // tests.
    void SetUp() override { twoInputNet().load(net_); }
    ncnn::Net net_;
};

TEST_F(Extract, UnknownBlobsAreRefusedAndEmptyTheOutput) {
    ncnn::Extractor ex = net_.create_extractor();
    // An unknown input name is refused, yet the same extractor still accepts the valid input that
    // follows.
    EXPECT_NE(ex.input("nope", makeMat(2, {1, 2})), 0);
    ASSERT_EQ(ex.input("data", makeMat(2, {1, 2})), 0);
    // Filled beforehand so the check below can see that a failed extract clears it.
    ncnn::Mat out = makeMat(1, {9});
    EXPECT_NE(ex.extract("nope", out), 0);
    EXPECT_TRUE(out.empty());
    // A null blob name is refused in the same way as an unknown one.
    EXPECT_NE(ex.extract(nullptr, out), 0);
}

TEST_F(Extract, BadInputMatsAreRefused) {
    ncnn::Extractor ex = net_.create_extractor();
    EXPECT_NE(ex.input("data", ncnn::Mat()), 0);
    // A 1-D Mat of four 1-byte elements is refused, just as the empty Mat is.
    ncnn::Mat bytes(4, static_cast<size_t>(1));
    EXPECT_NE(ex.input("data", bytes), 0);
}

TEST_F(Extract, MissingInputFailsOnlyTheBlobsThatNeedIt) {
    ncnn::Extractor ex = net_.create_extractor();
    ncnn::Mat out = makeMat(1, {9});
    // "out" depends on "data", which has not been given, so it fails. "k" has no inputs and still
    // succeeds on the same extractor.
    EXPECT_NE(ex.extract("out", out), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(ex.extract("k", out), 0);
    EXPECT_EQ(matValues(out), std::vector<float>({5, 6}));
    ASSERT_EQ(ex.input("data", makeMat(2, {-1, 3})), 0);
    // "sum" also needs "other", which is still not fed.
    EXPECT_NE(ex.extract("sum", out), 0);
    ASSERT_EQ(ex.extract("out", out), 0) << "an unconsumed and an unfed input do not matter";
    // {-1, 3} through ReLU is {0, 3}, doubled to {0, 6}.
    EXPECT_EQ(matValues(out), std::vector<float>({0, 6}));
}

TEST_F(Extract, TwoInputs) {
    ncnn::Extractor ex = net_.create_extractor();
    ASSERT_EQ(ex.input("data", makeMat(2, {1, 2})), 0);
    ASSERT_EQ(ex.input("other", makeMat(2, {10, 20})), 0);
    ASSERT_EQ(ex.input("unused", makeMat(3, {0, 0, 0})), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("sum", out), 0);
    // 1 + 10 and 2 + 20. Feeding "unused" a Mat of a different width does not disturb the result.
    EXPECT_EQ(matValues(out), std::vector<float>({11, 22}));
}

TEST_F(Extract, InputBlobComesBackAsGiven) {
    ncnn::Extractor ex = net_.create_extractor();
    const ncnn::Mat in = makeMat(2, {1, 2});
    ASSERT_EQ(ex.input("data", in), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("data", out), 0);
    // The same data pointer shows that the extractor hands back this owned Mat as it was given.
    EXPECT_EQ(out.data, in.data);
}

TEST_F(Extract, RepeatedExtractServesTheSameResult) {
    ncnn::Extractor ex = net_.create_extractor();
    ASSERT_EQ(ex.input("data", makeMat(2, {1, 2})), 0);
    ncnn::Mat first, again, other;
    ASSERT_EQ(ex.extract("out", first), 0);
    ASSERT_EQ(ex.extract("r", other), 0);
    ASSERT_EQ(ex.extract("out", again), 0);
    // Pointer equality shows the second extract of "out" is served from the stored result, even
    // after extracting "r" in between.
    EXPECT_EQ(first.data, again.data);
    EXPECT_EQ(matValues(other), std::vector<float>({1, 2}));
}

TEST_F(Extract, NewInputRecomputes) {
    ncnn::Extractor ex = net_.create_extractor();
    ncnn::Mat out;
    ASSERT_EQ(ex.input("data", makeMat(2, {1, 2})), 0);
    ASSERT_EQ(ex.extract("out", out), 0);
    ASSERT_EQ(ex.input("data", makeMat(3, {3, -4, 5})), 0);
    ASSERT_EQ(ex.extract("out", out), 0);
    // The new input replaces the old one and its cached results: {3, -4, 5} gives {6, 0, 10}, with
    // the new width.
    EXPECT_EQ(matValues(out), std::vector<float>({6, 0, 10}));
}

// An owned Mat without gaps between its channels is fed as it stands, one
// with gaps (w * h not a multiple of 4) through a dense copy: same values.
TEST_F(Extract, ThreeDimensionalInputsWithAndWithoutChannelGaps) {
    struct Case {
        int w, h, c;
    };
    // 2x2 and 4x1 have w * h divisible by 4, while 3x1 and 5x3 do not, so both input paths run.
    for (const Case& c : {Case{2, 2, 3}, Case{3, 1, 2}, Case{5, 3, 3}, Case{4, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.c));
        std::vector<float> values, expected;
        for (int i = 0; i < c.w * c.h * c.c; i++) {
            // Signs alternate: i = 0, 1, 2, 3 give 0, 0.5, -1, 1.5, so the ReLU zeroes every value
            // at an even index.
            values.push_back(static_cast<float>(i % 2 ? i : -i) * 0.5f);
            expected.push_back(std::max(values.back(), 0.f) * 2.f);
        }
        ncnn::Extractor ex = net_.create_extractor();
        const ncnn::Mat in = makeMat(c.w, c.h, c.c, values);
        ASSERT_EQ(ex.input("data", in), 0);
        ncnn::Mat out;
        ASSERT_EQ(ex.extract("out", out), 0);
        EXPECT_EQ(matValues(out), expected);
        EXPECT_EQ(matValues(in), values) << "the input must be left as given";
    }
}

TEST_F(Extract, InputIsCopiedWhenGiven) {
    ncnn::Extractor ex = net_.create_extractor();
    std::vector<float> pixels = {1, 2};
    // Mat(2, pixels.data()) wraps the vector's memory. Overwriting the vector afterwards must not
    // change the result, so the input has to be copied when it is given.
    ASSERT_EQ(ex.input("data", ncnn::Mat(2, pixels.data())), 0);
    pixels = {100, 100};
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    // {1, 2} doubled; {200, 200} would mean the wrapped memory was read at extract time.
    EXPECT_EQ(matValues(out), std::vector<float>({2, 4}));
}

TEST_F(Extract, IntermediateBlobCanBeGiven) {
    ncnn::Extractor ex = net_.create_extractor();
    // Feeding "r" directly skips the ReLU, so -3 comes through as -6.
    ASSERT_EQ(ex.input("r", makeMat(2, {-3, 4})), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_EQ(matValues(out), std::vector<float>({-6, 8}));
}

TEST_F(Extract, CopiesAreIndependent) {
    ncnn::Extractor a = net_.create_extractor();
    ASSERT_EQ(a.input("data", makeMat(2, {1, 2})), 0);
    // b starts with a's input and then gets its own, and each must compute from its own data.
    ncnn::Extractor b = a;
    ASSERT_EQ(b.input("data", makeMat(2, {5, 6})), 0);
    ncnn::Mat outA, outB;
    ASSERT_EQ(a.extract("out", outA), 0);
    ASSERT_EQ(b.extract("out", outB), 0);
    EXPECT_EQ(matValues(outA), std::vector<float>({2, 4}));
    EXPECT_EQ(matValues(outB), std::vector<float>({10, 12}));
    // After the assignment, a serves b's input.
    a = b;
    ASSERT_EQ(a.extract("out", outA), 0);
    EXPECT_EQ(matValues(outA), std::vector<float>({10, 12}));
}

TEST_F(Extract, ThreadAndLightModeSettingsAreAccepted) {
    ncnn::Extractor ex = net_.create_extractor();
    // Negative, zero and very large thread counts must all be accepted without breaking the run.
    for (int n : {-3, 0, 1, 64}) ex.set_num_threads(n);
    ex.set_light_mode(false);
    ASSERT_EQ(ex.input("data", makeMat(1, {2})), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_EQ(matValues(out), std::vector<float>({4}));
}

TEST_F(Extract, EachInputSizeGetsItsOwnShapes) {
    // Width 5 comes back after 1, so a shape seen before is revisited and must still give the
    // right width.
    for (int w : {1, 5, 2, 5, 3}) {
        SCOPED_TRACE(w);
        std::vector<float> in(w, 1.f);
        const ncnn::Mat out = zmtest::runNet(net_, "data", makeMat(w, in), "out");
        EXPECT_EQ(out.w, w);
        EXPECT_EQ(matValues(out), std::vector<float>(w, 2.f));
    }
}

// The Net keeps one built network per input shape for a few shapes, so
// callers alternating between sizes do not rebuild; past that the least
// recently used shape is dropped.
TEST_F(Extract, AlternatingSizesReuseTheirNetworks) {
    struct Row {
        const char* name;
        std::vector<int> widths;  // one extract per entry, in turn
        size_t builds;            // networks built for the whole sequence
    };
    // The rows fix the number of kept shapes at four: four sizes in turn build four networks, and
    // five in turn rebuild every time. Trace of LeastRecentlyUsedGoes: 1 to 4 build 4 networks, 1
    // is a hit, 5 builds and drops 2, 1 hits again, and 2 builds and drops 3, for 6 builds.
    const Row rows[] = {
        {"OneSize", {3, 3, 3, 3}, 1},
        {"TwoAlternating", {3, 5, 3, 5, 3, 5, 3, 5}, 2},
        {"FourInTurn", {1, 2, 3, 4, 1, 2, 3, 4, 4, 3, 2, 1}, 4},
        // Five sizes in turn: each one was dropped just before it comes back.
        {"FiveInTurn", {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, 10},
        // A recently used shape survives a new one; the oldest goes.
        {"LeastRecentlyUsedGoes", {1, 2, 3, 4, 1, 5, 1, 2}, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh Net, and the counter is read as a difference from before, so
        // builds outside the row do not count.
        ncnn::Net net;
        twoInputNet().load(net);
        const size_t before = ncnn::detail::graphBuildCount();
        for (int w : r.widths) {
            const ncnn::Mat out = zmtest::runNet(net, "data", makeMat(w, std::vector<float>(w, 1.f)), "out");
            ASSERT_EQ(matValues(out), std::vector<float>(w, 2.f));
        }
        EXPECT_EQ(ncnn::detail::graphBuildCount() - before, r.builds);
    }
}

TEST(Net, UnloadedNetRefusesEverything) {
    ncnn::Net net;
    ncnn::Extractor ex = net.create_extractor();
    // With nothing loaded, both input and extract fail, and the failed extract empties out.
    EXPECT_NE(ex.input("data", makeMat(1, {1})), 0);
    ncnn::Mat out = makeMat(1, {1});
    EXPECT_NE(ex.extract("data", out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(Net, ParametersWithoutWeightsRefuseToRun) {
    ncnn::Net net;
    // Only the parameter text is loaded, so without weights even the input-free "k" fails.
    ASSERT_EQ(net.load_param_mem(twoInputNet().paramText().c_str()), 0);
    ncnn::Extractor ex = net.create_extractor();
    EXPECT_NE(ex.input("data", makeMat(1, {1})), 0);
    ncnn::Mat out;
    EXPECT_NE(ex.extract("k", out), 0);
}

TEST(Net, ClearReleasesTheNetworkButNotLiveExtractors) {
    ncnn::Net net;
    twoInputNet().load(net);
    ncnn::Extractor before = net.create_extractor();
    // clear() empties the Net, but the extractor made before it still holds the old network.
    net.clear();
    ncnn::Extractor after = net.create_extractor();
    ncnn::Mat out;
    EXPECT_NE(after.extract("k", out), 0);
    ASSERT_EQ(before.extract("k", out), 0) << "an extractor keeps its network alive";
    EXPECT_EQ(matValues(out), std::vector<float>({5, 6}));
    // Loading again after clear() works like a first load.
    twoInputNet().load(net);
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(1, {3}), "out")), std::vector<float>({6}));
}

TEST(Net, LoadingAnotherNetworkReplacesTheFirst) {
    ncnn::Net net;
    twoInputNet().load(net);
    TinyNet second;
    // The second network knows only "x" and "y", and 3 comes out as -3.
    second.input("x").layer("BinaryOp", "neg", {"x"}, {"y"}, "0=2 1=1 2=-1.0");
    second.load(net);
    EXPECT_EQ(matValues(zmtest::runNet(net, "x", makeMat(1, {3}), "y")), std::vector<float>({-3}));
    ncnn::Extractor ex = net.create_extractor();
    // "data" belonged to the first network and is refused now.
    EXPECT_NE(ex.input("data", makeMat(1, {1})), 0);
}

TEST(Net, LayerRefusingItsShapesFailsOnlyItsOwnOutputs) {
    // The convolution's weights are for 2 input channels; fed 3 it refuses.
    TinyNet t;
    t.input("data")
        .convolution("conv", "data", "c", 1, 1, {1, 1})
        .layer("ReLU", "relu", {"data"}, {"r"});
    ncnn::Net net;
    t.load(net);
    ncnn::Extractor ex = net.create_extractor();
    // Three channels {-1, 2, 3}: the convolution refuses them, but ReLU on the same input still
    // runs and gives {0, 2, 3}.
    ASSERT_EQ(ex.input("data", makeMat(1, 1, 3, {-1, 2, 3})), 0);
    ncnn::Mat out;
    EXPECT_NE(ex.extract("c", out), 0);
    ASSERT_EQ(ex.extract("r", out), 0);
    EXPECT_EQ(matValues(out), std::vector<float>({0, 2, 3}));
    // With two channels {1, 2}, the same convolution runs and gives 3.
    EXPECT_EQ(matValues(zmtest::runNet(net, "data", makeMat(1, 1, 2, {1, 2}), "c")), std::vector<float>({3}));
}

// Sizes from parameters are checked before any arithmetic or allocation
// (a float-written kernel size reads as a huge integer, for instance).
TEST(Net, AbsurdLayerSizesFailTheExtract) {
    // Each entry builds a one-layer network over "data", with a parameter string the layer is
    // expected to refuse somewhere between parsing and the extract.
    const std::vector<std::pair<std::string, std::string>> layers = {
        {"Convolution", "0=4 1=3.1 5=0 6=108"},
        {"Convolution", "0=2147483647 1=65535 11=65535 5=0 6=1"},
        {"Deconvolution", "0=1 1=1 3=2147483647 5=0 6=3"},
        {"Reshape", "0=100000 1=100000 2=100000"},
        {"Reshape", "0=-1 1=-1"},
        {"Interp", "0=1 1=1e9 2=1e9"},
        {"Interp", "0=2 3=-5 4=7"},
        {"Pooling", "0=0 1=2147483647 2=1"},
        {"Pooling", "0=1 1=2 2=2 3=2147483647"},
        {"Crop", "0=2147483647 3=2"},
        {"Concat", "0=7"},
        {"Softmax", "0=-9 1=1"},
        {"Permute", "0=9"},
        {"Slice", "-23300=2,2147483647,-233"},
        {"InnerProduct", "0=3 1=0 2=7"},
    };
    for (const auto& [type, params] : layers) {
        SCOPED_TRACE(type + " " + params);
        TinyNet t;
        t.input("data").layer(type, "l", {"data"}, {"out"}, params);
        ncnn::Net net;
        // A refusal at parameter load skips the case, and so does a zero return from load_model
        // below. Otherwise the extract is the step that must fail.
        if (net.load_param_mem(t.paramText().c_str()) != 0) continue;  // refused up front is fine too
        // 4096 zero bytes serve as the weights.
        const std::vector<unsigned char> zeros(1 << 12, 0);
        if (net.load_model(zeros.data(), zeros.size()) == 0) continue;
        ncnn::Extractor ex = net.create_extractor();
        // A valid 3x3x3 input, so only the layer's parameters can make the extract fail.
        ASSERT_EQ(ex.input("data", makeMat(3, 3, 3, std::vector<float>(27, 1.f))), 0);
        ncnn::Mat out;
        EXPECT_NE(ex.extract("out", out), 0);
        EXPECT_TRUE(out.empty());
    }
}

TEST(TinyNetBuilder, WritesTheTextFormat) {
    TinyNet t;
    t.input("data").convolution("conv", "data", "out", 1, 1, {2}, {}, "9=1");
    // The expected text is a header line, the layer and blob counts, then one line per layer with
    // its type, name, input and output counts, blob names and key=value pairs. The convolution's
    // 0, 1, 5 and 6 come from the builder's arguments, ahead of the extra "9=1".
    EXPECT_EQ(t.paramText(), "7767517\n2 2\nInput data 0 1 data\nConvolution conv 1 1 data out 0=1 1=1 5=0 6=1 9=1\n");
    EXPECT_EQ(t.weights().size(), 8u);
    ncnn::Net net;
    // An unknown layer type makes load throw std::runtime_error rather than return a code.
    EXPECT_THROW(TinyNet().layer("Nope", "n", {}, {"x"}).load(net), std::runtime_error);
}

}  // namespace
