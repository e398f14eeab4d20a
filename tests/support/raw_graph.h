// The OpenCV graph the inference layer builds for one network and one input
// shape, driven directly (setInput + forward, no Extractor and no pool): the
// peer a benchmark times next to the Extractor, and the reference a test
// compares against when it builds the same graph another way.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zmtest {

class RawGraph {
public:
    struct Options {
        // Every padded grouped convolution gets an explicit Padding layer and
        // runs with pad 0 (see ncnn::detail::BuildOptions).
        bool padGroupedConvolutions = false;
        // The project's own convolution kernels where they fit; false: OpenCV's
        // layer for every convolution (see ncnn::detail::BuildOptions).
        bool ownKernels = true;
        // With ownKernels, 3x3 stride-1 layers on the Winograd kernel where it
        // is the faster (see ncnn::detail::BuildOptions).
        bool winograd = true;
    };

    // Parses `paramText`, reads `weights` and builds the graph for one
    // w x h x c input given as `inputBlob`, computing `outputs`. Throws
    // std::runtime_error naming the step that failed (or the output the
    // graph cannot compute).
    RawGraph(const std::string& paramText, const std::string& weights, const std::string& inputBlob, int w, int h,
             int c, const std::vector<std::string>& outputs, const Options& options);
    RawGraph(const std::string& paramText, const std::string& weights, const std::string& inputBlob, int w, int h,
             int c, const std::vector<std::string>& outputs)
        : RawGraph(paramText, weights, inputBlob, w, h, c, outputs, Options()) {}
    ~RawGraph();
    RawGraph(const RawGraph&) = delete;
    RawGraph& operator=(const RawGraph&) = delete;

    // One forward on `input` (a dense [1, c, h, w] float blob); the outputs
    // in the order asked, each dense, channel by channel, row by row. The
    // returned blobs may share OpenCV's memory until the next forward.
    std::vector<cv::Mat> forward(const cv::Mat& input);

    // Layers of the built graph whose OpenCV type is `type`.
    int layersOfType(const std::string& type) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace zmtest
