// zm-param-adapt: each step computes what its description says on small
// networks whose every value is chosen here, the network's own layers and
// weights keep working behind and in front of what is inserted, and a bad
// step fails without writing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model_loader.h"
#include "model_pack.h"
#include "ncnn/net.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

using zmtest::makeMat;
using zmtest::matValues;

// The identity on any blob: a leaky ReLU of slope 1.
zmtest::TinyNet identityNet() {
    zmtest::TinyNet net;
    net.input("data").layer("ReLU", "same", {"data"}, {"out"}, "0=1.0");
    return net;
}

class ParamAdaptTest : public ::testing::Test {
protected:
    // Writes `net`, adapts it with `steps` and returns the tool's status.
    int adapt(const zmtest::TinyNet& net, const std::vector<std::string>& steps) {
        zmtest::writeFile(dir_ / "in.param", net.paramText());
        zmtest::writeFile(dir_ / "in.bin", std::string(net.weights().begin(), net.weights().end()));
        std::vector<std::string> args = {(dir_ / "in.param").string(), (dir_ / "in.bin").string(),
                                         (dir_ / "out.param").string(), (dir_ / "out.bin").string()};
        args.insert(args.end(), steps.begin(), steps.end());
        return zmtest::runParamAdapt(args);
    }

    // Loads the adapted network (throws when it does not load whole).
    void load() {
        const std::string text = zmtest::readFile(dir_ / "out.param");
        const std::string bin = zmtest::readFile(dir_ / "out.bin");
        param_.assign(text.begin(), text.end());
        weights_.assign(bin.begin(), bin.end());
        Zomerlin::loadNetwork(net_, param_, weights_);
    }

    std::vector<float> run(const std::string& input, const ncnn::Mat& in, const std::string& output) {
        return matValues(zmtest::runNet(net_, input, in, output));
    }

    zmtest::TempDir dir_;
    ncnn::Net net_;
    std::vector<unsigned char> param_, weights_;
};

TEST_F(ParamAdaptTest, EachStepComputesWhatItDescribes) {
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        ncnn::Mat in;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"per-channel scale and shift", {"input-scale-shift:2,-3:1,0.5"}, makeMat(2, 1, 2, {1, 2, 10, 20}),
         {3, 5, -29.5f, -59.5f}},
        {"window of every channel",
         {"input-crop:1,2,2,1"},
         makeMat(3, 3, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18}),
         {7, 8, 17, 18}},
        // Half-pixel sampling: destination x maps to (x + 0.5) / 2 - 0.5,
        // clamped at the edges.
        {"bilinear resize", {"input-resize:4,1"}, makeMat(2, 1, 1, {0, 4}), {0, 1, 3, 4}},
        {"channel mix with bias",
         {"input-mix:0,0,2,0,1,0,0.5,0,0:1,0,-1"},
         makeMat(1, 1, 3, {4, 6, 8}),
         {17, 6, 1}},
        {"channel mix without bias", {"input-mix:0,1,1,0"}, makeMat(1, 1, 2, {3, 5}), {5, 3}},
        // Steps chain in the order given: crop, then scale.
        {"chain", {"input-crop:1,0,1,1", "input-scale-shift:10:1"}, makeMat(2, 1, 1, {3, 4}), {41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(adapt(identityNet(), c.steps), 0);
        net_.clear();
        load();
        EXPECT_EQ(run("data", c.in, "out"), c.expected);
    }
}

TEST_F(ParamAdaptTest, OutputAffineCyclesThroughItsPairs) {
    ASSERT_EQ(adapt(identityNet(), {"output-affine:out:5:2,1,-1,0.5"}), 0);
    load();
    // The values alternate between the two pairs; the raw output stays
    // available under its own name.
    EXPECT_EQ(run("data", makeMat(5, {1, 2, 3, 4, 5}), "out"), (std::vector<float>{3, -1.5f, 7, -3.5f, 11}));
    EXPECT_EQ(run("data", makeMat(5, {1, 2, 3, 4, 5}), "out_raw"), (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST_F(ParamAdaptTest, NetworkWeightsStayBetweenTheInsertedOnes) {
    // A network with weights of its own (a 1x1 convolution y = 3x + 0.5):
    // the inserted layers' weights go before and after them.
    zmtest::TinyNet net;
    net.input("input").convolution("conv", "input", "output", 1, 1, {3.0f}, {0.5f});
    ASSERT_EQ(adapt(net, {"rename:input=data", "rename:output=fc1", "input-scale-shift:2:1",
                          "output-affine:fc1:2:10,-1"}),
              0);
    load();
    // 10 * (3 * (2x + 1) + 0.5) - 1
    EXPECT_EQ(run("data", makeMat(2, 1, 1, {0, 1}), "fc1"), (std::vector<float>{34, 94}));
    const std::string text = zmtest::readFile(dir_ / "out.param");
    EXPECT_NE(text.find("\nInput input 0 1 data\n"), std::string::npos) << text;  // layer name kept
    EXPECT_EQ(text.rfind("7767517\n4 4\n", 0), 0u) << text;
}

TEST_F(ParamAdaptTest, NoStepsCopiesTheNetwork) {
    zmtest::TinyNet net;
    net.input("data").convolution("conv", "data", "out", 1, 1, {3.0f}, {0.5f});
    ASSERT_EQ(adapt(net, {}), 0);
    const std::string bin = zmtest::readFile(dir_ / "out.bin");
    EXPECT_EQ(std::vector<unsigned char>(bin.begin(), bin.end()), net.weights());
    load();
    EXPECT_EQ(run("data", makeMat(1, 1, 1, {2}), "out"), (std::vector<float>{6.5f}));
}

TEST_F(ParamAdaptTest, BadStepsFailWithoutWriting) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"unknown step", {"squash:1"}},
        {"step without arguments", {"rename"}},
        {"rename of a missing blob", {"rename:nothing=else"}},
        {"rename onto an existing blob", {"rename:data=out"}},
        {"rename after an inserted layer", {"input-resize:2,2", "rename:out=fc1"}},
        {"scale and shift counts differ", {"input-scale-shift:1,2:3"}},
        {"not a number", {"input-scale-shift:1:x"}},
        {"non-finite number", {"input-scale-shift:inf:0"}},
        {"crop with three numbers", {"input-crop:1,2,3"}},
        {"crop of zero width", {"input-crop:0,0,0,1"}},
        {"fractional resize", {"input-resize:2.5,2"}},
        {"mix matrix not square", {"input-mix:1,2,3"}},
        {"mix bias count", {"input-mix:1,0,0,1:1"}},
        {"affine of a missing blob", {"output-affine:nothing:2:1,0"}},
        {"affine without pairs", {"output-affine:out:2:1"}},
        {"affine of no values", {"output-affine:out:0:1,0"}},
        {"affine twice on one blob", {"output-affine:out:2:1,0", "output-affine:out:2:1,0"}},
    };
    for (const auto& [label, steps] : cases) {
        SCOPED_TRACE(label);
        std::filesystem::remove(dir_ / "out.param");
        std::filesystem::remove(dir_ / "out.bin");
        EXPECT_EQ(adapt(identityNet(), steps), 1);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.param"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
    }
}

TEST_F(ParamAdaptTest, InputStepsNeedTheInputLayerFirst) {
    zmtest::TinyNet net;
    net.memoryData("k", 1, 0, 0, {1.0f}).input("data").layer("ReLU", "same", {"data"}, {"out"}, "0=1.0");
    EXPECT_EQ(adapt(net, {"input-resize:2,2"}), 1);
    EXPECT_EQ(adapt(net, {"rename:out=fc1"}), 0);  // renames need no Input layer
}

TEST_F(ParamAdaptTest, RefusesWhatIsNotAParameterText) {
    zmtest::writeFile(dir_ / "in.param", "7767518\n1 1\nInput data 0 1 data\n");
    zmtest::writeFile(dir_ / "in.bin", "");
    const std::string in = (dir_ / "in.param").string(), bin = (dir_ / "in.bin").string();
    EXPECT_EQ(zmtest::runParamAdapt({in, bin, (dir_ / "o.param").string(), (dir_ / "o.bin").string()}), 1);
    zmtest::writeFile(dir_ / "in.param", "7767517\n2 2\nInput data 0 1 data\n");
    EXPECT_EQ(zmtest::runParamAdapt({in, bin, (dir_ / "o.param").string(), (dir_ / "o.bin").string()}), 1);
    EXPECT_EQ(zmtest::runParamAdapt({in, bin, (dir_ / "o.param").string()}), 1);  // too few arguments
    EXPECT_FALSE(std::filesystem::exists(dir_ / "o.param"));
}

}  // namespace
