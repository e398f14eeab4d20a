// Face detection on a 640 x 480 photo: FaceDetector::detectFaces with the
// default options (smallest face 40: network input 256 x 192) and with
// smallest face 20 (512 x 384), on 1 thread and on all hardware threads (the
// detector uses at most 4). The peer is the bare network run (resize,
// forward, nine extracts) at the same input size, without the decode.
//
// Own kernels: detectFaces on every test photo scaled to 640 wide, one
// thread, with the inference layer's own convolution kernels and with
// OpenCV's layers only, in the same run (CPU time; set the two against each
// other, the machine being shared); likewise with and without the Winograd
// kernel. With dlib installed at configure time,
// dlib's HOG frontal face detector runs on the same photos as the peer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded/mnet_25_opt_bin.h"
#include "embedded/mnet_25_opt_param.h"
#include "face_detector.h"
#include "graph_builder.h"
#include "model_loader.h"
#include "ncnn/net.h"
#include "test_paths.h"

#ifdef ZM_BENCH_DLIB
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#endif

namespace {

using namespace Zomerlin;

// two_people.jpg, cut to 4:3 around its centre and scaled to 640 x 480, RGB.
const cv::Mat& photo() {
    static const cv::Mat image = zmtest::readFacePhotoRgb("two_people.jpg", cv::Size(640, 480));
    return image;
}

unsigned allThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Args: smallest face height, thread count (0 = all).
void BM_DetectFaces(benchmark::State& state) {
    ConfigurationOptions options;
    options.smallest_face_height = static_cast<int>(state.range(0));
    const unsigned threads = state.range(1) == 0 ? allThreads() : static_cast<unsigned>(state.range(1));
    cv::setNumThreads(static_cast<int>(threads));
    const FaceDetector detector(options, nullptr, threads);
    const cv::Mat& image = photo();
    std::vector<FaceBoxAndLandmarks> faces;
    for (int i = 0; i < 3; i++) detector.detectFaces(image, faces);  // warm-up

    for (auto _ : state) {
        detector.detectFaces(image, faces);
        benchmark::DoNotOptimize(faces.data());
    }
    if (detector.detectFaces(image, faces) != ErrorCode::NO_ERROR) state.SkipWithError("detection failed");
    state.counters["faces"] = static_cast<double>(faces.size());
    state.counters["threads"] = static_cast<double>(std::min(threads, 4u));
}

// The network alone at the input size the detector would use.
void BM_NetworkOnly(benchmark::State& state) {
    const int smallest = static_cast<int>(state.range(0));
    const int threads = state.range(1) == 0 ? static_cast<int>(std::min(allThreads(), 4u)) : static_cast<int>(state.range(1));
    cv::setNumThreads(threads);
    ncnn::Net net;
    loadNetwork(net, reinterpret_cast<const char*>(mnet_25_opt_param), mnet_25_opt_bin, mnet_25_opt_bin_len);
    const cv::Mat& image = photo();
    const int w = static_cast<int>(image.cols * 16.0 / smallest);
    const int h = static_cast<int>(image.rows * 16.0 / smallest);
    const char* outputs[] = {"face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32",
                             "face_rpn_landmark_pred_stride32",   "face_rpn_cls_prob_reshape_stride16",
                             "face_rpn_bbox_pred_stride16",       "face_rpn_landmark_pred_stride16",
                             "face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8",
                             "face_rpn_landmark_pred_stride8"};
    const auto run = [&] {
        ncnn::Mat in = ncnn::Mat::from_pixels_resize(image.data, ncnn::Mat::PIXEL_RGB, image.cols, image.rows, w, h);
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(threads);
        ex.input("data", in);
        ncnn::Mat out;
        for (const char* name : outputs) ex.extract(name, out);
        return out;
    };
    for (int i = 0; i < 3; i++) run();
    for (auto _ : state) {
        ncnn::Mat out = run();
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["input_w"] = w;
    state.counters["input_h"] = h;
}

void detectorArgs(benchmark::internal::Benchmark* b) {
    for (int smallest : {40, 20})
        for (int threads : {1, 0}) b->Args({smallest, threads});
    b->ArgNames({"smallest_face", "threads(0=all)"})->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_DetectFaces)->Apply(detectorArgs);
BENCHMARK(BM_NetworkOnly)->Apply(detectorArgs);

// Every test photo, scaled to 640 wide, RGB.
const std::vector<cv::Mat>& photos640() {
    static const std::vector<cv::Mat> images = [] {
        std::vector<cv::Mat> out;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(zmtest::facesDir()))
            if (entry.path().extension() == ".jpg") names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const cv::Mat bgr = cv::imread(name, cv::IMREAD_COLOR);
            if (bgr.empty()) throw std::runtime_error("cannot read " + name);
            cv::Mat scaled, rgb;
            cv::resize(bgr, scaled, cv::Size(640, bgr.rows * 640 / bgr.cols), 0, 0, cv::INTER_AREA);
            cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
            out.push_back(rgb);
        }
        return out;
    }();
    return images;
}

// Per-photo CPU times of a run: the median photo's mean time in ms, the
// figure the detectors are compared on (the photos differ in size and in
// how many faces they hold).
class PhotoTimes {
public:
    explicit PhotoTimes(size_t photos) : sums_(photos, 0.0) {}

    template <typename F>
    void time(size_t photo, F&& f) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        f();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        sums_[photo] += static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
    }

    double medianMs(benchmark::IterationCount iterations) const {
        std::vector<double> means = sums_;
        for (double& m : means) m /= static_cast<double>(std::max<benchmark::IterationCount>(1, iterations));
        std::sort(means.begin(), means.end());
        const size_t n = means.size();
        return n == 0 ? 0.0 : n % 2 ? means[n / 2] : (means[n / 2 - 1] + means[n / 2]) / 2;
    }

private:
    std::vector<double> sums_;
};

// Detects the faces of every photo once per iteration, one thread, with the
// kernel settings in force.
void detectEveryPhoto(benchmark::State& state, int smallestFace) {
    ConfigurationOptions options;
    options.smallest_face_height = smallestFace;
    cv::setNumThreads(1);
    const FaceDetector detector(options, nullptr, 1);
    std::vector<FaceBoxAndLandmarks> faces;
    for (const cv::Mat& image : photos640()) detector.detectFaces(image, faces);  // warm-up: one graph per shape
    size_t found = 0;
    PhotoTimes times(photos640().size());
    for (auto _ : state) {
        found = 0;
        for (size_t i = 0; i < photos640().size(); i++) {
            times.time(i, [&] { detector.detectFaces(photos640()[i], faces); });
            found += faces.size();
        }
        benchmark::DoNotOptimize(faces.data());
    }
    state.counters["photos"] = static_cast<double>(photos640().size());
    state.counters["faces"] = static_cast<double>(found);
    state.counters["median_photo_ms"] = times.medianMs(state.iterations());
}

// Args: smallest face height, own kernels (1) or OpenCV's layers only (0).
void BM_DetectFacesKernels(benchmark::State& state) {
    ncnn::detail::setOwnKernelsEnabled(state.range(1) != 0);
    detectEveryPhoto(state, static_cast<int>(state.range(0)));
    ncnn::detail::setOwnKernelsEnabled(true);
}

// Args: smallest face height, Winograd kernel allowed (1) or the direct
// kernels only (0), on the own kernels.
void BM_DetectFacesWinograd(benchmark::State& state) {
    const bool before = ncnn::detail::winogradEnabled();
    ncnn::detail::setWinogradEnabled(state.range(1) != 0);
    detectEveryPhoto(state, static_cast<int>(state.range(0)));
    ncnn::detail::setWinogradEnabled(before);
}

#ifdef ZM_BENCH_DLIB
// dlib's HOG frontal face detector (no upsampling) on the same photos.
void BM_DlibHog(benchmark::State& state) {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    std::vector<dlib::array2d<dlib::rgb_pixel>> images;
    for (const cv::Mat& image : photos640()) {
        images.emplace_back();
        dlib::assign_image(images.back(), dlib::cv_image<dlib::rgb_pixel>(image));
    }
    size_t found = 0;
    PhotoTimes times(images.size());
    for (auto _ : state) {
        found = 0;
        for (size_t i = 0; i < images.size(); i++) times.time(i, [&] { found += detector(images[i]).size(); });
    }
    state.counters["photos"] = static_cast<double>(images.size());
    state.counters["faces"] = static_cast<double>(found);
    state.counters["median_photo_ms"] = times.medianMs(state.iterations());
}
BENCHMARK(BM_DlibHog)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

BENCHMARK(BM_DetectFacesKernels)
    ->ArgsProduct({{40, 20}, {1, 0}})
    ->ArgNames({"smallest_face", "own_kernels"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(BM_DetectFacesWinograd)
    ->ArgsProduct({{40, 20}, {1, 0}})
    ->ArgNames({"smallest_face", "winograd"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
