// Object detection and body pose on a 640 x 480 photo with the networks the
// build packs (<build>/models): ObjectDetector::detectMobilenetv2 (ACCURATE:
// 480 x 352 given, resized to 320 x 320 inside the network; FAST: 288 x 224)
// and PoseEstimator::estimate on the crop around the first person box
// (192 x 256 network input), on 1 thread and on all hardware threads
// (OpenCV's process-wide setting). The peer is the original detector network
// from ZM_NETWORKS_DIR run bare at 320 x 320 (pixels, forward, extract).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "model_loader.h"
#include "ncnn/net.h"
#include "object_detector.h"
#include "pose_estimator.h"
#include "test_paths.h"

namespace {

using namespace Zomerlin;

// two_people.jpg, cut to 4:3 around its centre and scaled to 640 x 480, RGB.
const cv::Mat& photo() {
    static const cv::Mat image = zmtest::readFacePhotoRgb("two_people.jpg", cv::Size(640, 480));
    return image;
}

ConfigurationOptions packedModels(ObjectDetectionModel model = ObjectDetectionModel::ACCURATE) {
    ConfigurationOptions options;
    options.models_path = zmtest::modelsDir().string();
    options.obj_model = model;
    return options;
}

int threadsOf(const benchmark::State& state) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    return state.range(0) == 0 ? static_cast<int>(n) : static_cast<int>(state.range(0));
}

// Args: threads (0 = all), model (0 ACCURATE, 1 FAST).
void BM_DetectObjects(benchmark::State& state) {
    cv::setNumThreads(threadsOf(state));
    const ObjectDetector detector(packedModels(static_cast<ObjectDetectionModel>(state.range(1))), 4);
    std::vector<BoundingBox> boxes;
    for (int i = 0; i < 3; i++) detector.detectMobilenetv2(photo(), boxes);  // warm-up
    for (auto _ : state) {
        detector.detectMobilenetv2(photo(), boxes);
        benchmark::DoNotOptimize(boxes.data());
    }
    const auto persons = std::count_if(boxes.begin(), boxes.end(),
                                       [](const BoundingBox& b) { return b.label == ObjectLabel::person; });
    if (persons != 2) state.SkipWithError("expected two person boxes");
    state.counters["threads"] = threadsOf(state);
    state.counters["boxes"] = static_cast<double>(boxes.size());
}

// The crop around the first person box (0.3 of its width on every side,
// within the image).
cv::Mat personCrop() {
    const ObjectDetector detector(packedModels(), 4);
    std::vector<BoundingBox> boxes;
    detector.detectMobilenetv2(photo(), boxes);
    for (const BoundingBox& b : boxes) {
        if (b.label != ObjectLabel::person) continue;
        const float margin = 0.3f * b.width;
        const cv::Rect rect(static_cast<int>(b.top_left.x - margin), static_cast<int>(b.top_left.y - margin),
                            static_cast<int>(b.width + 2 * margin), static_cast<int>(b.height + 2 * margin));
        return photo()(rect & cv::Rect(0, 0, photo().cols, photo().rows)).clone();
    }
    throw std::runtime_error("no person box");
}

void BM_EstimatePose(benchmark::State& state) {
    cv::setNumThreads(threadsOf(state));
    static const cv::Mat crop = personCrop();
    const PoseEstimator estimator(packedModels(), 4);
    std::vector<Landmark> joints;
    for (int i = 0; i < 3; i++) estimator.estimate(crop, joints);
    for (auto _ : state) {
        estimator.estimate(crop, joints);
        benchmark::DoNotOptimize(joints.data());
    }
    if (joints.size() != 17 || joints[0].score < kPoseDrawThreshold) state.SkipWithError("no nose found");
    state.counters["threads"] = threadsOf(state);
    state.counters["crop_w"] = crop.cols;
    state.counters["crop_h"] = crop.rows;
}

void BM_DetectorNetworkOnly(benchmark::State& state) {
    cv::setNumThreads(threadsOf(state));
    std::string param = zmtest::readFile(zmtest::networksDir() / "yolo_fastest_voc" / "yolo-fastest.param");
    const std::string bin = zmtest::readFile(zmtest::networksDir() / "yolo_fastest_voc" / "yolo-fastest.bin");
    ncnn::Net net;
    loadNetwork(net, param.c_str(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size());
    const float norm[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};
    const auto run = [&] {
        ncnn::Mat in = ncnn::Mat::from_pixels_resize(photo().data, ncnn::Mat::PIXEL_RGB, photo().cols, photo().rows,
                                                     320, 320);
        in.substract_mean_normalize(nullptr, norm);
        ncnn::Extractor ex = net.create_extractor();
        ex.input("data", in);
        ncnn::Mat out;
        ex.extract("output", out);
        return out;
    };
    for (int i = 0; i < 3; i++) run();
    for (auto _ : state) {
        ncnn::Mat out = run();
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["threads"] = threadsOf(state);
}

BENCHMARK(BM_DetectObjects)
    ->ArgNames({"threads(0=all)", "fast"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_DetectorNetworkOnly)->ArgName("threads(0=all)")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EstimatePose)->ArgName("threads(0=all)")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

}  // namespace
