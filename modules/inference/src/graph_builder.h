// Builds a cv::dnn::Net that computes a parsed network for one set of input
// shapes.
//
// Every decision that depends on shapes (padding, broadcasting, reshapes,
// crops, output sizes) is taken here for the exact shapes of the inputs, so a
// built graph serves exactly those shapes (its `Signature`).
//
// Blob layout inside the OpenCV graph ("canonical"): an ncnn blob of
// w x h x c is [1, c, h, w], of w x h is [1, h, w], of w is [1, w]; dense.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph.h"

namespace ncnn::detail {

struct Shape {
    int dims = 0;  // 1, 2 or 3
    int w = 0;
    int h = 1;
    int c = 1;
    size_t total() const { return static_cast<size_t>(w) * h * c; }
    bool operator==(const Shape& o) const { return dims == o.dims && w == o.w && h == o.h && c == o.c; }
    bool operator!=(const Shape& o) const { return !(*this == o); }
};

std::vector<int> canonicalShape(const Shape& s);

// The blobs given to an extractor and their shapes, ordered by blob index.
struct InputSpec {
    int blob;
    Shape shape;
};
using Signature = std::vector<InputSpec>;

// Where one ncnn blob comes from in the built graph.
struct BlobPlan {
    enum class Source { None, Input, Layer };
    Source source = Source::None;
    int input = -1;         // Source::Input: position in the signature
    std::string layerName;  // Source::Layer: the OpenCV layer whose output 0 it is
    Shape shape;            // as ncnn reports it
    bool detections = false;  // a detection output (row count first, see layers/custom_layers.h)
    std::string error;        // Source::None: why it cannot be computed
    // Source::None: computed inside a convolution that folds the layers
    // after it (a graph built keeping this blob computes it).
    bool folded = false;
};

struct BuiltGraph {
    cv::dnn::Net net;
    std::vector<BlobPlan> blobs;       // one per blob of the graph
    std::vector<std::string> inputNames;  // the OpenCV inputs, in pin order
    std::vector<int> inputSource;         // per OpenCV input: position in the signature, -1 for a placeholder
};

// Convolution weights rearranged for the project's own kernels, by layer
// index. A Net keeps one, so graphs built for other input shapes reuse the
// packing instead of repeating it. Thread-safe.
class PackedWeights {
public:
    // The blobs of layer `layer`, made by `pack` on the first call.
    std::vector<cv::Mat> get(int layer, const std::function<std::vector<cv::Mat>()>& pack);

private:
    std::mutex mu_;
    std::unordered_map<int, std::vector<cv::Mat>> packed_;
};

// Calls of the packing functions so far in this process.
size_t weightPackCount();

// Choices that do not change what the graph computes (beyond rounding: the
// own kernels add in another order than OpenCV's, within a few ulps).
struct BuildOptions {
    // Every padded grouped convolution gets an explicit Padding layer in
    // front and runs with pad 0 (the builder always does so where OpenCV's
    // own padding is wrong); lets tests compare both forms.
    bool padGroupedConvolutions = false;
    // Depthwise 3x3 and dense 1x1 / 3x3 convolutions of stride 1 or 2 run on
    // the project's own kernels (layers/conv_kernels.h); false leaves every
    // convolution to OpenCV's layer, the reference the kernels are held to.
    bool ownKernels = true;
    // With the own kernels, 3x3 stride-1 convolutions run on the Winograd
    // kernel where it is the faster (kernels::winogradPays: enough channels
    // and a large enough map), rounding a few times the direct kernel's.
    bool winograd = true;
    // Where packed weights are kept across builds; null packs for this graph
    // alone.
    std::shared_ptr<PackedWeights> packedWeights;
    // Per blob (empty: none): blobs the graph must compute as blobs of their
    // own. With the own kernels, a BatchNorm / Scale and a PReLU / ReLU after
    // a convolution fold into it (as OpenCV folds them into its own
    // convolution) unless a blob they pass over is kept.
    std::vector<char> keep;
};

// Whether the graphs Nets build from now on use the own kernels (default
// true). Graphs already built keep their form; a Net never serves a graph
// built under the other setting. For tests and benchmarks comparing whole
// models against the OpenCV-only path in one process.
void setOwnKernelsEnabled(bool enabled);
bool ownKernelsEnabled();
// Likewise for BuildOptions::winograd (default true).
void setWinogradEnabled(bool enabled);
bool winogradEnabled();

// Builds the graph for `signature`. Blobs that cannot be computed (their
// layer refuses the shapes, or they depend on a blob not given) carry an
// error; the rest of the graph is still built. Returns null (reason in
// `error`) only when OpenCV refuses the graph as a whole. Never throws.
std::unique_ptr<BuiltGraph> buildGraph(const Graph& graph, const std::vector<LayerWeights>& weights,
                                       const Signature& signature, std::string* error = nullptr,
                                       const BuildOptions& options = BuildOptions());

// Calls of buildGraph so far in this process; lets tests see whether a Net
// reused a network it had built or built another.
size_t graphBuildCount();

}  // namespace ncnn::detail
