// One LITE faceprint from an aligned 112 x 112 chip, on 1 thread and on all
// threads, beside the bare network run on the same chip (the facade's own
// cost is the difference).
//
// The inference layer runs on OpenCV, whose thread count is process-wide:
// the per-extractor count is only recorded. Each run therefore sets
// OpenCV's thread count as well as the recognizer's.
#include <algorithm>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "embedded/mobilefacenet_bin.h"
#include "embedded/mobilefacenet_param.h"
#include "face_recognizer.h"
#include "model_loader.h"
#include "ncnn/net.h"

namespace {

using namespace Zomerlin;

cv::Mat chip() {
    cv::Mat image(kFaceChipSide, kFaceChipSide, CV_8UC3);
    cv::RNG rng(112);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

ConfigurationOptions liteOptions(bool compression) {
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;
    options.fr_vector_compression = compression;
    return options;
}

unsigned allThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// OpenCV's process-wide thread count for one benchmark run.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

void BM_LiteFaceprint(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    const OpenCvThreads scope(static_cast<int>(threads));
    const bool compression = state.range(1) != 0;
    const FaceRecognizer recognizer(liteOptions(compression), nullptr, threads);
    const cv::Mat image = chip();
    Faceprint faceprint;
    if (recognizer.getFaceFeatureVector(image, faceprint) != ErrorCode::NO_ERROR)  // warm-up
        state.SkipWithError("faceprint failed");
    for (auto _ : state) {
        benchmark::DoNotOptimize(recognizer.getFaceFeatureVector(image, faceprint));
    }
    if (faceprint.feature_vector.size() != (compression ? 64u : 128u)) state.SkipWithError("wrong vector length");
}

void BM_BareNetwork(benchmark::State& state) {
    const OpenCvThreads scope(static_cast<int>(state.range(0)));
    ncnn::Net net;
    loadNetwork(net, reinterpret_cast<const char*>(mobilefacenet_param), mobilefacenet_bin, mobilefacenet_bin_len);
    const cv::Mat image = chip();
    auto run = [&] {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(static_cast<int>(state.range(0)));
        ex.input("data", ncnn::Mat::from_pixels(image.data, ncnn::Mat::PIXEL_RGB, image.cols, image.rows));
        ncnn::Mat out;
        ex.extract("fc1", out);
        return out;
    };
    if (run().w != 128) state.SkipWithError("bare network failed");  // warm-up
    for (auto _ : state) benchmark::DoNotOptimize(run());
}

void threadArgs(benchmark::internal::Benchmark* b) {
    for (unsigned t : {1u, allThreads()})
        for (int compression : {0, 1}) b->Args({static_cast<long>(t), compression});
}

BENCHMARK(BM_LiteFaceprint)->Apply(threadArgs)->ArgNames({"threads", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareNetwork)->Arg(1)->Arg(static_cast<long>(allThreads()))->ArgName("threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
