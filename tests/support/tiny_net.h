// Synthetic ncnn networks for tests: the parameter text and the weight bytes
// are written layer by layer, then loaded into an ncnn::Net, so a test
// chooses every value a network computes with.
//
//   zmtest::TinyNet t;
//   t.input("data")
//    .convolution("conv", "data", "conv_out", 2, 1, {1.f, -1.f}, {0.5f, 0.f}, "9=1")  // 1x1, ReLU fused
//    .memoryData("anchors", 4, 0, 0, {1.f, 2.f, 3.f, 4.f});                          // constant blob
//   ncnn::Net net;
//   t.load(net);
//   ncnn::Mat out = zmtest::runNet(net, "data", zmtest::makeMat(3, 3, 1, values), "conv_out");
//
// Layers and weights are written in call order; the weight bytes of a layer
// must be appended right after it (the helpers below do that themselves).
// Parameter values follow the text format: a value without '.', 'e' or 'E'
// is an integer, so write floats with a point ("2=0.5", "1=2.0").
#pragma once

#include <string>
#include <vector>

#include "ncnn/mat.h"
#include "ncnn/net.h"

namespace zmtest {

class TinyNet {
public:
    // Any layer: type, layer name, input and output blob names, and the
    // parameters as the text writes them ("0=2 1=3 -23310=2,0.0,6.0").
    TinyNet& layer(const std::string& type, const std::string& name, const std::vector<std::string>& bottoms,
                   const std::vector<std::string>& tops, const std::string& params = "");

    // An Input layer named after its blob.
    TinyNet& input(const std::string& blob);

    // A MemoryData layer (named after its blob) giving a constant blob of
    // w (h = c = 0), w x h (c = 0) or w x h x c; `values` channel by channel,
    // row by row, written as its weights.
    TinyNet& memoryData(const std::string& blob, int w, int h, int c, const std::vector<float>& values);

    // A Convolution with a `kernel` x `kernel` window, stride 1 and no padding
    // unless `params` adds keys ("4=1" pads by one, "3=2" strides by two,
    // "9=1" fuses ReLU). `weights` are [out][in][kernel][kernel], written as
    // tagged float32; `bias` is empty for none.
    TinyNet& convolution(const std::string& name, const std::string& bottom, const std::string& top, int numOutput,
                         int kernel, const std::vector<float>& weights, const std::vector<float>& bias = {},
                         const std::string& params = "");

    // An InnerProduct; `weights` are [out][in] (tagged float32), `bias`
    // empty for none.
    TinyNet& innerProduct(const std::string& name, const std::string& bottom, const std::string& top, int numOutput,
                          const std::vector<float>& weights, const std::vector<float>& bias = {},
                          const std::string& params = "");

    // Weight bytes, appended after what is already written:
    TinyNet& weightsRaw(const std::vector<float>& values);     // float32, no tag (bias, BatchNorm, Scale, PReLU)
    TinyNet& weightsTagged(const std::vector<float>& values);  // tag 0, then float32 (convolution, fully connected)
    TinyNet& weightsHalf(const std::vector<float>& values);    // float16 tag, float16 values, padded to 4 bytes
    TinyNet& weightsBytes(const std::string& bytes);           // verbatim

    // "7767517", the layer and blob counts, then one line per layer.
    std::string paramText() const;
    const std::vector<unsigned char>& weights() const { return weights_; }

    // Loads the text, then the weights with the bounded load; throws
    // std::runtime_error naming the step that failed or consumed a byte count
    // other than the weights' size.
    void load(ncnn::Net& net) const;

private:
    std::vector<std::string> lines_;
    std::vector<std::string> blobs_;
    std::vector<unsigned char> weights_;
};

// Mats holding `values` channel by channel, row by row (sizes must match).
ncnn::Mat makeMat(int w, const std::vector<float>& values);
ncnn::Mat makeMat(int w, int h, const std::vector<float>& values);
ncnn::Mat makeMat(int w, int h, int c, const std::vector<float>& values);

// The values of a Mat channel by channel, row by row (channel padding left out).
std::vector<float> matValues(const ncnn::Mat& m);

// Runs `net` with one input blob and returns one output blob; throws
// std::runtime_error when the input or the extract fails.
ncnn::Mat runNet(const ncnn::Net& net, const std::string& inputBlob, const ncnn::Mat& in,
                 const std::string& outputBlob);

}  // namespace zmtest
