// zm-seeded-weights: the weight file it writes has ncnn's layout for the
// description (the network loads, every byte consumed), the same seed gives
// the same bytes, and what it cannot generate fails without writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model_pack.h"
#include "ncnn/net.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

class SeededWeightsTest : public ::testing::Test {
protected:
    // Writes `param` and generates its weights with `seed`; the tool's status.
    int generate(const std::string& param, const std::string& seed, const std::string& out = "net.bin") {
        zmtest::writeFile(dir_ / "net.param", param);
        return zmtest::runSeededWeights({(dir_ / "net.param").string(), (dir_ / out).string(), seed});
    }
    std::string weights(const std::string& out = "net.bin") { return zmtest::readFile(dir_ / out); }

    zmtest::TempDir dir_;
};

// Every layer kind the tool writes weights for, with and without bias.
const char* const kNetwork =
    "7767517\n"
    "7 7\n"
    "Input data 0 1 data\n"
    "Convolution conv 1 1 data conv 0=4 1=3 5=1 6=108\n"
    "BatchNorm bn 1 1 conv bn 0=4\n"
    "ConvolutionDepthWise dw 1 1 bn dw 0=4 1=3 5=0 6=36 7=4\n"
    "Pooling pool 1 1 dw pool 0=1 4=1\n"
    "InnerProduct fc 1 1 pool fc 0=2 1=1 2=8\n"
    "Softmax prob 1 1 fc prob\n";

TEST_F(SeededWeightsTest, WritesTheDescribedLayoutDeterministically) {
    ASSERT_EQ(generate(kNetwork, "0x1234"), 0);
    const std::string first = weights();
    // conv: tag + 108 + 4 bias; bn: 4 x 4; dw: tag + 36; fc: tag + 8 + 2 bias.
    EXPECT_EQ(first.size(), 4u * (1 + 108 + 4 + 16 + 1 + 36 + 1 + 8 + 2));

    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(kNetwork), 0);
    EXPECT_EQ(net.load_model(reinterpret_cast<const unsigned char*>(first.data()), first.size()), first.size());
    const std::vector<float> out = zmtest::matValues(
        zmtest::runNet(net, "data", zmtest::makeMat(8, 8, 3, std::vector<float>(192, 0.5f)), "prob"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0] + out[1], 1.0f, 1e-5f);

    ASSERT_EQ(generate(kNetwork, "4660", "again.bin"), 0);  // 0x1234 in decimal
    EXPECT_EQ(weights("again.bin"), first);
    ASSERT_EQ(generate(kNetwork, "0x1235", "other.bin"), 0);
    EXPECT_NE(weights("other.bin"), first);
    EXPECT_EQ(weights("other.bin").size(), first.size());
}

TEST_F(SeededWeightsTest, RefusesWhatItCannotGenerate) {
    struct Case {
        const char* label;
        std::string param;
        std::string seed;
    };
    const Case cases[] = {
        {"layer type with unknown weights", "7767517\n2 2\nInput data 0 1 data\nPReLU p 1 1 data p 0=3\n", "1"},
        {"weight count not a multiple of the outputs",
         "7767517\n2 2\nInput data 0 1 data\nInnerProduct fc 1 1 data fc 0=3 1=0 2=10\n", "1"},
        {"layer count wrong", "7767517\n3 3\nInput data 0 1 data\n", "1"},
        {"no magic line", "7767518\n1 1\nInput data 0 1 data\n", "1"},
        {"seed not a number", "7767517\n1 1\nInput data 0 1 data\n", "seed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(generate(c.param, c.seed), 1);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "net.bin"));
    }
}

}  // namespace
