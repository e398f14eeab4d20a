// The parsed network: layers in file order, blobs, and the weights read for
// each layer. Built by the parameter and weight readers, then only read.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "param_dict.h"

namespace ncnn::detail {

enum class LayerKind {
    Input,
    Convolution,
    ConvolutionDepthWise,
    Deconvolution,
    DeconvolutionDepthWise,
    InnerProduct,
    BatchNorm,
    Scale,
    PReLU,
    ReLU,
    Clip,
    Sigmoid,
    HardSigmoid,
    HardSwish,
    Mish,
    Eltwise,
    BinaryOp,
    Concat,
    Softmax,
    Flatten,
    Reshape,
    Crop,
    Interp,
    Pooling,
    Split,
    Noop,
    Dropout,
    Permute,
    Slice,
    MemoryData,
    PriorBox,
    DetectionOutput,
    Yolov3DetectionOutput,
};

// The layer kind for a type name of the text format; false for an unknown type.
bool layerKindFromName(const std::string& type, LayerKind& kind);

struct Layer {
    LayerKind kind;
    std::string type;
    std::string name;
    std::vector<int> bottoms;  // blob indices
    std::vector<int> tops;     // blob indices
    ParamDict params;
};

struct Blob {
    std::string name;
    int producer = -1;  // layer index
    int consumers = 0;  // number of layer inputs reading it
};

struct Graph {
    std::vector<Layer> layers;
    std::vector<Blob> blobs;
    std::unordered_map<std::string, int> blobIndex;  // name -> index
};

// Weight arrays of one layer, in the order the weight file stores them
// (e.g. convolution: weights, then bias). Float32 after decoding.
using LayerWeights = std::vector<std::vector<float>>;

}  // namespace ncnn::detail
