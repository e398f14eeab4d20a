/*
 * Turns ncnn parameter text and weight bytes into an OpenCV network through the project's graph
 * builder, for one input blob of fixed shape, and then drives that network directly. The
 * constructor parses, reads weights, finds the input blob, copies the options and marks the
 * requested outputs as kept. It then builds the graph and maps each requested blob to the OpenCV
 * layer that produces it. forward and layersOfType rely on this build having succeeded, since a
 * failed build throws before the object exists.
 */
#include "raw_graph.h"

#include <stdexcept>

#include "graph_builder.h"
#include "model_reader.h"
#include "param_reader.h"

namespace zmtest {

// Kept behind a pointer so the header needs no graph-builder or dnn includes.
struct RawGraph::Impl {
    std::unique_ptr<ncnn::detail::BuiltGraph> built;
    std::vector<cv::String> outputs;  // the OpenCV layers giving the blobs asked for
};

RawGraph::RawGraph(const std::string& paramText, const std::string& weights, const std::string& inputBlob, int w,
                   int h, int c, const std::vector<std::string>& outputs, const Options& options)
    : d(std::make_unique<Impl>()) {
    ncnn::detail::Graph graph;
    std::vector<ncnn::detail::LayerWeights> layerWeights;
    size_t consumed = 0;
    if (!ncnn::detail::parseParamText(paramText.c_str(), graph)) throw std::runtime_error("cannot parse the parameters");
    if (!ncnn::detail::readWeights(graph, reinterpret_cast<const unsigned char*>(weights.data()), weights.size(),
                                   layerWeights, consumed))
        throw std::runtime_error("cannot read the weights");
    const auto input = graph.blobIndex.find(inputBlob);
    if (input == graph.blobIndex.end()) throw std::runtime_error("no blob " + inputBlob);
    ncnn::detail::BuildOptions buildOptions;
    buildOptions.padGroupedConvolutions = options.padGroupedConvolutions;
    buildOptions.ownKernels = options.ownKernels;
    buildOptions.winograd = options.winograd;
    // The outputs asked for are kept (not folded into a convolution).
    buildOptions.keep.assign(graph.blobs.size(), 0);
    for (const std::string& o : outputs) {
        const auto blob = graph.blobIndex.find(o);
        if (blob != graph.blobIndex.end()) buildOptions.keep[blob->second] = 1;
    }
    std::string error;
    // The only input is keyed by its blob index; a failed build leaves `built` null and fills
    // `error`.
    d->built = ncnn::detail::buildGraph(graph, layerWeights, {{input->second, ncnn::detail::Shape{3, w, h, c}}}, &error,
                                        buildOptions);
    if (!d->built) throw std::runtime_error("cannot build: " + error);
    for (const std::string& o : outputs) {
        const auto blob = graph.blobIndex.find(o);
        if (blob == graph.blobIndex.end()) throw std::runtime_error("no blob " + o);
        const ncnn::detail::BlobPlan& plan = d->built->blobs[blob->second];
        // Only a blob that the builder assigns to a layer can be fetched from OpenCV by layer
        // name; `plan.error` holds the builder's reason otherwise.
        if (plan.source != ncnn::detail::BlobPlan::Source::Layer)
            throw std::runtime_error("blob " + o + " is not computed: " + plan.error);
        d->outputs.push_back(plan.layerName);
    }
}

RawGraph::~RawGraph() = default;

std::vector<cv::Mat> RawGraph::forward(const cv::Mat& input) {
    // at(0) throws std::out_of_range if the built graph has no input name.
    d->built->net.setInput(input, d->built->inputNames.at(0));
    std::vector<cv::Mat> outs;
    // OpenCV returns one Mat per name in `d->outputs`, so results follow the order the constructor
    // was given.
    d->built->net.forward(outs, d->outputs);
    return outs;
}

// Walks every layer name and looks each layer up, so the cost grows with the size of the graph.
int RawGraph::layersOfType(const std::string& type) const {
    int n = 0;
    for (const cv::String& name : d->built->net.getLayerNames())
        if (d->built->net.getLayer(name)->type == type) n++;
    return n;
}

}  // namespace zmtest
