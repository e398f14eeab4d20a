// Forward time of the inference layer (Extractor: input, one forward, every
// output copied into ncnn::Mat) next to a raw cv::dnn forward of the same
// OpenCV graph (setInput + forward of the same outputs), for RetinaFace at
// 640x480 and MobileFaceNet at 112x112, on 1 thread and on every thread
// (OpenCV's thread count is process-wide: cv::setNumThreads).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph_builder.h"
#include "model_reader.h"
#include "ncnn/net.h"
#include "param_reader.h"
#include "test_paths.h"

namespace {

struct Model {
    std::string name;
    std::vector<std::string> outputs;
    int w, h;
    ncnn::Net net;                              // the inference layer
    std::unique_ptr<ncnn::detail::BuiltGraph> raw;  // the same OpenCV graph, driven directly
    std::vector<cv::String> rawOutputs;         // its layer names for `outputs`
    ncnn::Mat input;
    cv::Mat blob;
};

std::unique_ptr<Model> load(const std::string& name, const std::string& param, const std::string& bin,
                            std::vector<std::string> outputs, int w, int h) {
    auto m = std::make_unique<Model>();
    m->name = name;
    m->outputs = std::move(outputs);
    m->w = w;
    m->h = h;
    const std::string text = zmtest::readFile(zmtest::networksDir() / param);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / bin);
    const auto* bytes = reinterpret_cast<const unsigned char*>(weights.data());
    if (m->net.load_param_mem(text.c_str()) != 0 || m->net.load_model(bytes, weights.size()) != weights.size())
        throw std::runtime_error("cannot load " + name);

    // Fixed-seed input, 0..255 like pixels.
    m->input.create(w, h, 3);
    m->blob.create(std::vector<int>{1, 3, h, w}, CV_32F);
    cv::RNG(20240601).fill(m->blob, cv::RNG::UNIFORM, 0, 255);
    for (int q = 0; q < 3; q++)
        std::memcpy(m->input.channel(q).row(0), m->blob.ptr<float>() + static_cast<size_t>(q) * w * h,
                    sizeof(float) * w * h);

    ncnn::detail::Graph graph;
    std::vector<ncnn::detail::LayerWeights> layerWeights;
    size_t consumed = 0;
    if (!ncnn::detail::parseParamText(text.c_str(), graph) ||
        !ncnn::detail::readWeights(graph, bytes, weights.size(), layerWeights, consumed))
        throw std::runtime_error("cannot read " + name);
    const int input = graph.blobIndex.at("data");
    m->raw = ncnn::detail::buildGraph(graph, layerWeights, {{input, ncnn::detail::Shape{3, w, h, 3}}});
    if (!m->raw) throw std::runtime_error("cannot build " + name);
    for (const std::string& o : m->outputs) m->rawOutputs.push_back(m->raw->blobs.at(graph.blobIndex.at(o)).layerName);
    return m;
}

Model& retinaFace() {
    static std::unique_ptr<Model> m = load(
        "RetinaFace", "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin",
        {"face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
         "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
         "face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8", "face_rpn_landmark_pred_stride8"},
        640, 480);
    return *m;
}

Model& mobileFaceNet() {
    static std::unique_ptr<Model> m =
        load("MobileFaceNet", "mobilefacenet/mobilefacenet.param", "mobilefacenet/mobilefacenet.bin", {"fc1"}, 112, 112);
    return *m;
}

std::vector<ncnn::Mat> runExtractor(Model& m) {
    ncnn::Extractor ex = m.net.create_extractor();
    if (ex.input("data", m.input) != 0) throw std::runtime_error("input refused");
    std::vector<ncnn::Mat> outs(m.outputs.size());
    for (size_t i = 0; i < outs.size(); i++)
        if (ex.extract(m.outputs[i].c_str(), outs[i]) != 0) throw std::runtime_error("extract failed");
    return outs;
}

std::vector<cv::Mat> runRaw(Model& m) {
    m.raw->net.setInput(m.blob, m.raw->inputNames.at(0));
    std::vector<cv::Mat> outs;
    m.raw->net.forward(outs, m.rawOutputs);
    return outs;
}

int threadsFor(const benchmark::State& state) {
    return state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0));
}

// Both runs must give the same numbers: checked after timing.
void check(Model& m, benchmark::State& state) {
    const std::vector<ncnn::Mat> ours = runExtractor(m);
    const std::vector<cv::Mat> raw = runRaw(m);
    for (size_t i = 0; i < ours.size(); i++) {
        const cv::Mat& r = raw[i];
        size_t k = 0;
        for (int q = 0; q < ours[i].c; q++)
            for (int j = 0; j < ours[i].w * ours[i].h; j++, k++)
                if (ours[i].channel(q)[j] != r.ptr<float>()[k] || !std::isfinite(r.ptr<float>()[k])) {
                    state.SkipWithError("extractor and raw forward disagree");
                    return;
                }
    }
}

void BM_Extractor(benchmark::State& state, Model& (*model)()) {
    Model& m = model();
    cv::setNumThreads(threadsFor(state));
    for (int i = 0; i < 3; i++) runExtractor(m);  // warm-up: the pooled OpenCV net is set up
    for (auto _ : state) benchmark::DoNotOptimize(runExtractor(m));
    check(m, state);
    state.counters["threads"] = threadsFor(state);
}

void BM_RawForward(benchmark::State& state, Model& (*model)()) {
    Model& m = model();
    cv::setNumThreads(threadsFor(state));
    for (int i = 0; i < 3; i++) runRaw(m);
    for (auto _ : state) benchmark::DoNotOptimize(runRaw(m));
    check(m, state);
    state.counters["threads"] = threadsFor(state);
}

// range(0): OpenCV threads, 0 = all.
BENCHMARK_CAPTURE(BM_RawForward, RetinaFace_640x480, retinaFace)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Extractor, RetinaFace_640x480, retinaFace)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_RawForward, MobileFaceNet_112x112, mobileFaceNet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Extractor, MobileFaceNet_112x112, mobileFaceNet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
