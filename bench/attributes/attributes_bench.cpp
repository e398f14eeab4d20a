// Attribute checks on one face of a test photo (obama.jpg): blink with the
// blink model file the build packs and landmarks from the packed landmark
// network, and the compiled-in glasses classifier on a 112x112 face chip.
// The glasses network's weights are generated, not trained: its timing is
// the designed network's, its answers mean nothing. Mask and passive spoof
// have no network here and are not measured.
//
// Measured: one detectBlink call (two full-image warps, two crops, two
// forwards) and, as its peer, the bare forward of one 34x26 eye crop through
// the same network; one detectGlasses call and the bare forward of its
// 112x50 input. OpenCV's thread count is process-wide (cv::setNumThreads):
// 1 thread and all threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded/glasses_bin.h"
#include "embedded/glasses_param.h"
#include "face_detector.h"
#include "face_landmark.h"
#include "glasses_detector.h"
#include "liveness.h"
#include "ncnn/net.h"
#include "test_paths.h"

namespace {

struct Fixture {
    cv::Mat image;  // RGB photo
    Zomerlin::FaceLandmarks106 points{};
    cv::Mat chip;     // 112x112 RGB face chip (the face box, resized)
    cv::Mat eyeCrop;  // 34x26 RGB
    std::unique_ptr<Zomerlin::Liveness> liveness;
    std::unique_ptr<Zomerlin::GlassesDetector> glasses;
    ncnn::Net blinkNet;    // the packed blink network, loaded straight from its adapted files
    ncnn::Net glassesNet;  // the compiled-in glasses network
    std::string blinkParam, blinkBin;

    Fixture() {
        const cv::Mat bgr = cv::imread((zmtest::facesDir() / "obama.jpg").string(), cv::IMREAD_COLOR);
        if (bgr.empty()) throw std::runtime_error("cannot read obama.jpg");
        cv::cvtColor(bgr, image, cv::COLOR_BGR2RGB);
        Zomerlin::ConfigurationOptions options;
        options.models_path = zmtest::modelsDir().string();

        std::vector<Zomerlin::FaceBoxAndLandmarks> faces;
        const Zomerlin::FaceDetector detector(Zomerlin::ConfigurationOptions{}, nullptr, 4);
        if (detector.detectFaces(image, faces) != Zomerlin::ErrorCode::NO_ERROR || faces.size() != 1)
            throw std::runtime_error("no single face in obama.jpg");
        const Zomerlin::FaceLandmark landmarks(options, 4);
        if (landmarks.getFaceLandmarks(image, faces[0], points) != Zomerlin::ErrorCode::NO_ERROR)
            throw std::runtime_error("no landmarks");
        const cv::Rect box(cv::Point(static_cast<int>(faces[0].top_left.x), static_cast<int>(faces[0].top_left.y)),
                           cv::Point(static_cast<int>(faces[0].bottom_right.x),
                                     static_cast<int>(faces[0].bottom_right.y)));
        cv::resize(image(box & cv::Rect(0, 0, image.cols, image.rows)), chip, cv::Size(112, 112));
        cv::resize(image(cv::Rect(static_cast<int>(points[35].x), static_cast<int>(points[35].y) - 8, 34, 26)),
                   eyeCrop, cv::Size(34, 26));

        liveness = std::make_unique<Zomerlin::Liveness>(options, nullptr, 4);
        glasses = std::make_unique<Zomerlin::GlassesDetector>(nullptr, 4);
        const auto work = zmtest::binaryDir() / "model-archives" / "work";
        blinkParam = zmtest::readFile(work / "blink_detector_v1.param");
        blinkBin = zmtest::readFile(work / "blink_detector_v1.bin");
        if (blinkNet.load_param_mem(blinkParam.c_str()) != 0 ||
            blinkNet.load_model(reinterpret_cast<const unsigned char*>(blinkBin.data()), blinkBin.size()) !=
                blinkBin.size())
            throw std::runtime_error("blink network does not load");
        if (glassesNet.load_param_mem(reinterpret_cast<const char*>(glasses_param)) != 0 ||
            glassesNet.load_model(glasses_bin, glasses_bin_len) != glasses_bin_len)
            throw std::runtime_error("glasses network does not load");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

int threadsFor(const benchmark::State& state) {
    return state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0));
}

void BM_DetectBlink(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    Zomerlin::BlinkState blink{};
    for (int i = 0; i < 3; i++) f.liveness->detectBlink(f.image, f.points, blink);  // warm-up
    for (auto _ : state) {
        blink = Zomerlin::BlinkState{};
        benchmark::DoNotOptimize(f.liveness->detectBlink(f.image, f.points, blink));
        benchmark::ClobberMemory();
    }
    // The photo's eyes are open.
    blink = Zomerlin::BlinkState{};
    if (f.liveness->detectBlink(f.image, f.points, blink) != Zomerlin::ErrorCode::NO_ERROR ||
        blink.is_left_eye_closed || blink.is_right_eye_closed)
        state.SkipWithError("eyes not found open");
    state.counters["threads"] = threadsFor(state);
    state.counters["image_pixels"] = static_cast<double>(f.image.total());
}

void BM_BlinkBareForward(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    static const float norm[1] = {0.00392156886f};
    const auto forward = [&] {
        ncnn::Mat in = ncnn::Mat::from_pixels(f.eyeCrop.data, ncnn::Mat::PIXEL_RGB2GRAY, 34, 26);
        in.substract_mean_normalize(nullptr, norm);
        ncnn::Extractor ex = f.blinkNet.create_extractor();
        ncnn::Mat out;
        if (ex.input("/input_31", in) != 0 || ex.extract("activation1", out) != 0) throw std::runtime_error("forward");
        return out;
    };
    for (int i = 0; i < 3; i++) forward();
    for (auto _ : state) benchmark::DoNotOptimize(forward());
    if (forward()[0] != f.liveness->getBlinkScore(f.eyeCrop)) state.SkipWithError("class and bare forward disagree");
    state.counters["threads"] = threadsFor(state);
}

void BM_DetectGlasses(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    Zomerlin::GlassesLabel label{};
    float score = 0;
    for (int i = 0; i < 3; i++) f.glasses->detectGlasses(f.chip, label, score);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.glasses->detectGlasses(f.chip, label, score));
        benchmark::ClobberMemory();
    }
    if (f.glasses->detectGlasses(f.chip, label, score) != Zomerlin::ErrorCode::NO_ERROR)
        state.SkipWithError("glasses failed");
    state.counters["threads"] = threadsFor(state);
}

void BM_GlassesBareForward(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    cv::Mat grey;
    cv::cvtColor(f.chip.rowRange(25, 75), grey, cv::COLOR_RGB2GRAY);
    static const float mean[1] = {110.1f}, norm[1] = {0.0176056344f};
    ncnn::Mat in = ncnn::Mat::from_pixels(grey.data, ncnn::Mat::PIXEL_GRAY, 112, 50);
    in.substract_mean_normalize(mean, norm);
    const auto forward = [&] {
        ncnn::Extractor ex = f.glassesNet.create_extractor();
        ncnn::Mat out;
        if (ex.input("data", in) != 0 || ex.extract("hybridsequential0_dense1_fwd", out) != 0)
            throw std::runtime_error("forward");
        return out;
    };
    for (int i = 0; i < 3; i++) forward();
    for (auto _ : state) benchmark::DoNotOptimize(forward());
    state.counters["threads"] = threadsFor(state);
}

// range(0): OpenCV threads, 0 = all.
BENCHMARK(BM_DetectBlink)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BlinkBareForward)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_DetectGlasses)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_GlassesBareForward)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
