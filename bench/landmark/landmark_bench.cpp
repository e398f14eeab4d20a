// FaceLandmark on a network of the real size and shape: the 106-point
// landmark graph of ../shared/models/incomplete/2d106det.param (192x192 in,
// 212 values out, 1.2 million parameters) with weights drawn from a fixed
// seed, since its trained weights are not available. Timing depends on the
// graph, not on the weight values; the landmarks themselves mean nothing.
//
// Measured: construction (model file read, decrypted, parsed and loaded),
// one getFaceLandmarks call (warp to the view, forward, decode), and as the
// peer the bare forward of the same view through an Extractor, so the
// difference is what the class adds around the network. OpenCV's thread
// count is process-wide (cv::setNumThreads): 1 thread and all threads.
//
// BM_GetFaceLandmarksPacked: the same call with the trained network the build
// packs (face_landmark_detector_v2.zomerlin.enc in <build>/models) on the
// face the detector finds in obama.jpg.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "face_detector.h"
#include "face_landmark.h"
#include "model_pack.h"
#include "ncnn/net.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

// The landmark graph with weights of the declared sizes: uniform in
// +-sqrt(3 / fan-in) (activations keep their scale through the layers),
// biases in +-0.1, PReLU slopes 0.25.
zmtest::TinyNet syntheticLandmarkNet() {
    std::istringstream text(zmtest::readFile(zmtest::networksDir() / "incomplete" / "2d106det.param"));
    std::string line;
    std::getline(text, line);  // magic
    std::getline(text, line);  // counts
    std::mt19937 rng(20240601);
    const auto uniform = [&](size_t n, float limit) {
        std::uniform_real_distribution<float> d(-limit, limit);
        std::vector<float> v(n);
        for (float& x : v) x = d(rng);
        return v;
    };
    zmtest::TinyNet net;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string type, name;
        int nb = 0, nt = 0;
        if (!(fields >> type >> name >> nb >> nt)) continue;
        std::vector<std::string> bottoms(nb), tops(nt);
        for (auto& b : bottoms) fields >> b;
        for (auto& t : tops) fields >> t;
        std::string params, kv;
        int numOutput = 0, bias = 0;
        size_t weightSize = 0;
        while (fields >> kv) {
            params += (params.empty() ? "" : " ") + kv;
            const int key = std::stoi(kv.substr(0, kv.find('=')));
            const std::string value = kv.substr(kv.find('=') + 1);
            const bool fullyConnected = type == "InnerProduct";
            if (key == 0) numOutput = std::stoi(value);
            if (key == (fullyConnected ? 1 : 5)) bias = std::stoi(value);
            if (key == (fullyConnected ? 2 : 6)) weightSize = std::stoul(value);
        }
        if (type == "Input") {
            net.input(tops.at(0));
            continue;
        }
        net.layer(type, name, bottoms, tops, params);
        if (type == "Convolution" || type == "ConvolutionDepthWise" || type == "InnerProduct") {
            net.weightsTagged(uniform(weightSize, std::sqrt(3.0f * numOutput / weightSize)));
            if (bias) net.weightsRaw(uniform(numOutput, 0.1f));
        } else if (type == "PReLU") {
            net.weightsRaw(std::vector<float>(numOutput, 0.25f));
        }
    }
    return net;
}

struct Fixture {
    zmtest::TempDir dir;
    Zomerlin::ConfigurationOptions options;
    zmtest::TinyNet net = syntheticLandmarkNet();
    std::unique_ptr<Zomerlin::FaceLandmark> model;
    ncnn::Net direct;  // the same network loaded straight from memory
    cv::Mat image;     // RGB photo
    Zomerlin::FaceBoxAndLandmarks face{};
    ncnn::Mat view;    // the view getFaceLandmarks gives the network

    Fixture() {
        zmtest::packTinyNet(net, dir / Zomerlin::FACE_LANDMARKS_V2_MODEL_NAME);
        options.models_path = dir.path().string();
        model = std::make_unique<Zomerlin::FaceLandmark>(options, 4);
        net.load(direct);

        cv::Mat bgr = cv::imread((zmtest::facesDir() / "obama.jpg").string(), cv::IMREAD_COLOR);
        if (bgr.empty()) throw std::runtime_error("cannot read obama.jpg");
        cv::cvtColor(bgr, image, cv::COLOR_BGR2RGB);
        // A face-sized box in the middle of the photo.
        const float side = 0.4f * static_cast<float>(std::min(image.cols, image.rows));
        face.top_left = {0.5f * image.cols - side / 2, 0.45f * image.rows - side / 2};
        face.bottom_right = {face.top_left.x + side, face.top_left.y + side};
        cv::Matx23f m;
        if (!Zomerlin::landmarkViewTransform(face, 192, m)) throw std::runtime_error("no view");
        cv::Mat pixels;
        cv::warpAffine(image, pixels, m, cv::Size(192, 192), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        view = ncnn::Mat::from_pixels(pixels.data, ncnn::Mat::PIXEL_RGB, 192, 192);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

int threadsFor(const benchmark::State& state) {
    return state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0));
}

ncnn::Mat forward(const Fixture& f) {
    ncnn::Extractor ex = f.direct.create_extractor();
    ncnn::Mat out;
    if (ex.input("data", f.view) != 0 || ex.extract("fc1", out) != 0) throw std::runtime_error("forward failed");
    return out;
}

void BM_Construct(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        Zomerlin::FaceLandmark model(f.options, 4);
        benchmark::DoNotOptimize(&model);
    }
    state.counters["model_bytes"] = static_cast<double>(f.net.weights().size());
}

void BM_GetFaceLandmarks(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    Zomerlin::FaceLandmarks106 points{};
    for (int i = 0; i < 3; i++) f.model->getFaceLandmarks(f.image, f.face, points);  // warm-up
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.model->getFaceLandmarks(f.image, f.face, points));
        benchmark::ClobberMemory();
    }
    // The class and the bare forward must agree on what the network gives.
    const ncnn::Mat out = forward(f);
    cv::Matx23f m;
    Zomerlin::landmarkViewTransform(f.face, 192, m);
    Zomerlin::FaceLandmarks106 expected{};
    if (f.model->getFaceLandmarks(f.image, f.face, points) != Zomerlin::ErrorCode::NO_ERROR ||
        Zomerlin::decodeFaceLandmarks(out, static_cast<size_t>(out.w), m, 192, expected) !=
            Zomerlin::ErrorCode::NO_ERROR)
        state.SkipWithError("landmarks failed");
    for (size_t i = 0; i < points.size(); i++)
        if (!std::isfinite(points[i].x) || points[i].x != expected[i].x || points[i].y != expected[i].y)
            state.SkipWithError("class and bare forward disagree");
    state.counters["threads"] = threadsFor(state);
}

void BM_BareForward(benchmark::State& state) {
    Fixture& f = fixture();
    cv::setNumThreads(threadsFor(state));
    for (int i = 0; i < 3; i++) forward(f);
    for (auto _ : state) benchmark::DoNotOptimize(forward(f));
    state.counters["threads"] = threadsFor(state);
}

struct PackedFixture {
    std::unique_ptr<Zomerlin::FaceLandmark> model;
    cv::Mat image;  // RGB photo
    Zomerlin::FaceBoxAndLandmarks face{};

    PackedFixture() {
        Zomerlin::ConfigurationOptions options;
        options.models_path = zmtest::modelsDir().string();
        model = std::make_unique<Zomerlin::FaceLandmark>(options, 4);
        image = fixture().image;
        std::vector<Zomerlin::FaceBoxAndLandmarks> faces;
        const Zomerlin::FaceDetector detector(Zomerlin::ConfigurationOptions{}, nullptr, 4);
        if (detector.detectFaces(image, faces) != Zomerlin::ErrorCode::NO_ERROR || faces.size() != 1)
            throw std::runtime_error("no single face in obama.jpg");
        face = faces[0];
    }
};

void BM_GetFaceLandmarksPacked(benchmark::State& state) {
    static PackedFixture f;
    cv::setNumThreads(threadsFor(state));
    Zomerlin::FaceLandmarks106 points{};
    for (int i = 0; i < 3; i++) f.model->getFaceLandmarks(f.image, f.face, points);  // warm-up
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.model->getFaceLandmarks(f.image, f.face, points));
        benchmark::ClobberMemory();
    }
    // The left eye's points lie in the face box.
    if (f.model->getFaceLandmarks(f.image, f.face, points) != Zomerlin::ErrorCode::NO_ERROR ||
        !(points[35].x > f.face.top_left.x && points[35].x < f.face.bottom_right.x &&
          points[35].y > f.face.top_left.y && points[35].y < f.face.bottom_right.y))
        state.SkipWithError("landmarks off the face");
    state.counters["threads"] = threadsFor(state);
}

BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// range(0): OpenCV threads, 0 = all.
BENCHMARK(BM_BareForward)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GetFaceLandmarks)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_GetFaceLandmarksPacked)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
