// One LITE faceprint from an aligned 112 x 112 chip, on 1 thread and on all
// threads, beside the bare network run on the same chip (the facade's own
// cost is the difference). Aligning a chip out of photos of growing size,
// beside OpenCV's warp of the whole image with the same transform (alignment
// warps only the region the chip maps from).
//
// The inference layer runs on OpenCV, whose thread count is process-wide:
// the per-extractor count is only recorded. Each run therefore sets
// OpenCV's thread count as well as the recognizer's.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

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

// A textured photo `width` pixels wide (3:4, at most 1200 rows to bound the
// memory) with a face of about 200 pixels between the eyes' midpoint and the
// mouth at its centre.
struct Photo {
    cv::Mat image;
    FaceBoxAndLandmarks face{};
};

Photo photo(int width) {
    Photo p;
    p.image.create(std::min(width * 3 / 4, 1200), width, CV_8UC3);
    cv::RNG rng(4000);
    rng.fill(p.image, cv::RNG::UNIFORM, 0, 256);
    const float cx = width / 2.f, cy = p.image.rows / 2.f;
    const std::vector<Point<float>> reference = {
        {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
    for (const auto& r : reference) p.face.landmarks.push_back({cx + (r.x - 56.f) * 5.f, cy + (r.y - 56.f) * 5.f});
    return p;
}

void BM_AlignFace(benchmark::State& state) {
    const OpenCvThreads scope(1);
    const Photo p = photo(static_cast<int>(state.range(0)));
    cv::Mat chip(kFaceChipSide, kFaceChipSide, CV_8UC3);
    if (FaceRecognizer::alignFace(p.image, p.face, chip, 0, 0, 0, 0, 1.f) != ErrorCode::NO_ERROR)  // warm-up
        state.SkipWithError("alignment failed");
    for (auto _ : state) benchmark::DoNotOptimize(FaceRecognizer::alignFace(p.image, p.face, chip, 0, 0, 0, 0, 1.f));
}

// The peer: the same estimation and warp, from the whole image (which
// OpenCV refuses from 32,767 pixels on).
void BM_WholeImageWarp(benchmark::State& state) {
    const OpenCvThreads scope(1);
    const Photo p = photo(static_cast<int>(state.range(0)));
    std::vector<cv::Point2f> source, destination;
    const cv::Point2f reference[] = {
        {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
    for (int i = 0; i < 5; ++i) {
        source.push_back({p.face.landmarks[i].x, p.face.landmarks[i].y});
        destination.push_back(reference[i]);
    }
    cv::Mat chip(kFaceChipSide, kFaceChipSide, CV_8UC3);
    for (auto _ : state) {
        const cv::Mat m =
            cv::estimateAffinePartial2D(source, destination, cv::noArray(), cv::RANSAC, 100.0, 20, 0.9, 100);
        cv::warpAffine(p.image, chip, m, chip.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        benchmark::DoNotOptimize(chip.data);
    }
}

void threadArgs(benchmark::internal::Benchmark* b) {
    for (unsigned t : {1u, allThreads()})
        for (int compression : {0, 1}) b->Args({static_cast<long>(t), compression});
}

BENCHMARK(BM_LiteFaceprint)->Apply(threadArgs)->ArgNames({"threads", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareNetwork)->Arg(1)->Arg(static_cast<long>(allThreads()))->ArgName("threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_AlignFace)->Arg(640)->Arg(4000)->Arg(16000)->Arg(40000)->ArgName("width")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeImageWarp)->Arg(640)->Arg(4000)->Arg(16000)->ArgName("width")->Unit(benchmark::kMicrosecond);

}  // namespace
