// Forward time of the inference layer (Extractor: input, one forward, every
// output copied into ncnn::Mat) next to a raw cv::dnn forward of the same
// OpenCV graph (setInput + forward of the same outputs), for RetinaFace at
// 640x480 and MobileFaceNet at 112x112, on 1 thread and on every thread
// (OpenCV's thread count is process-wide: cv::setNumThreads).
//
// Own kernels: the faceprint (MobileFaceNet), landmark, object and pose
// networks and RetinaFace, one thread, with the inference layer's own
// convolution kernels and with OpenCV's layers only, in the same run (CPU
// time: set the two against each other, the machine being shared).
//
// Alternating sizes: RetinaFace fed 640x480 and 600x400 images in turn, as a
// detector is by photos of different shapes, next to each size alone. The
// Net keeps one built OpenCV network per input shape for a few shapes, so
// alternating should cost the mean of the two sizes, not a graph build per
// call; cycling through one size more than it keeps shows what a build costs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph_builder.h"
#include "ncnn/net.h"
#include "raw_graph.h"
#include "test_paths.h"

namespace {

// One input size of a model: the fixed-seed input and the raw graph for it.
struct Sized {
    ncnn::Mat input;
    cv::Mat blob;
    std::unique_ptr<zmtest::RawGraph> raw;  // the graph the inference layer builds for this size, driven directly
};

struct Model {
    std::string name, text, weights;
    std::vector<std::string> outputs;
    ncnn::Net net;  // the inference layer
    std::map<std::pair<int, int>, Sized> sizes;

    Sized& at(int w, int h) {
        Sized& s = sizes[{w, h}];
        if (s.raw) return s;
        // Fixed-seed input, 0..255 like pixels.
        s.input.create(w, h, 3);
        s.blob.create(std::vector<int>{1, 3, h, w}, CV_32F);
        cv::RNG(20240601).fill(s.blob, cv::RNG::UNIFORM, 0, 255);
        for (int q = 0; q < 3; q++)
            std::memcpy(s.input.channel(q).row(0), s.blob.ptr<float>() + static_cast<size_t>(q) * w * h,
                        sizeof(float) * w * h);
        s.raw = std::make_unique<zmtest::RawGraph>(text, weights, "data", w, h, 3, outputs);
        return s;
    }
};

std::unique_ptr<Model> load(const std::string& name, const std::string& param, const std::string& bin,
                            std::vector<std::string> outputs) {
    auto m = std::make_unique<Model>();
    m->name = name;
    m->outputs = std::move(outputs);
    m->text = zmtest::readFile(zmtest::networksDir() / param);
    m->weights = zmtest::readFile(zmtest::networksDir() / bin);
    const auto* bytes = reinterpret_cast<const unsigned char*>(m->weights.data());
    if (m->net.load_param_mem(m->text.c_str()) != 0 || m->net.load_model(bytes, m->weights.size()) != m->weights.size())
        throw std::runtime_error("cannot load " + name);
    return m;
}

Model& retinaFace() {
    static std::unique_ptr<Model> m = load(
        "RetinaFace", "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin",
        {"face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
         "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
         "face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8", "face_rpn_landmark_pred_stride8"});
    return *m;
}

Model& mobileFaceNet() {
    static std::unique_ptr<Model> m =
        load("MobileFaceNet", "mobilefacenet/mobilefacenet.param", "mobilefacenet/mobilefacenet.bin", {"fc1"});
    return *m;
}

std::vector<ncnn::Mat> runExtractor(Model& m, Sized& s) {
    ncnn::Extractor ex = m.net.create_extractor();
    if (ex.input("data", s.input) != 0) throw std::runtime_error("input refused");
    std::vector<ncnn::Mat> outs(m.outputs.size());
    for (size_t i = 0; i < outs.size(); i++)
        if (ex.extract(m.outputs[i].c_str(), outs[i]) != 0) throw std::runtime_error("extract failed");
    return outs;
}

int threadsFor(const benchmark::State& state) {
    return state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0));
}

// Both runs must give the same numbers: checked after timing.
void check(Model& m, Sized& s, benchmark::State& state) {
    const std::vector<ncnn::Mat> ours = runExtractor(m, s);
    const std::vector<cv::Mat> raw = s.raw->forward(s.blob);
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

// Sizes of the single-size and alternating runs.
struct Size {
    int w, h;
};
const Size kVga{640, 480}, kSmaller{600, 400};

void BM_Extractor(benchmark::State& state, Model& (*model)(), Size size) {
    Model& m = model();
    Sized& s = m.at(size.w, size.h);
    cv::setNumThreads(threadsFor(state));
    for (int i = 0; i < 3; i++) runExtractor(m, s);  // warm-up: the pooled OpenCV net is set up
    for (auto _ : state) benchmark::DoNotOptimize(runExtractor(m, s));
    check(m, s, state);
    state.counters["threads"] = threadsFor(state);
}

void BM_RawForward(benchmark::State& state, Model& (*model)(), Size size) {
    Model& m = model();
    Sized& s = m.at(size.w, size.h);
    cv::setNumThreads(threadsFor(state));
    for (int i = 0; i < 3; i++) s.raw->forward(s.blob);
    for (auto _ : state) benchmark::DoNotOptimize(s.raw->forward(s.blob));
    check(m, s, state);
    state.counters["threads"] = threadsFor(state);
}

// One detection per iteration, the input size taking each of `sizes` in
// turn; the time per iteration is to be set against the mean of the
// single-size runs. Two sizes show a detector fed photos of two shapes; four
// are as many as the Net keeps networks for, five one more, so that every
// call builds a network again (the cost the pool saves).
void BM_ExtractorCycling(benchmark::State& state, Model& (*model)(), std::vector<Size> sizes) {
    Model& m = model();
    std::vector<Sized*> sized;
    for (const Size& s : sizes) sized.push_back(&m.at(s.w, s.h));
    cv::setNumThreads(threadsFor(state));
    for (size_t i = 0; i < 2 * sized.size(); i++) runExtractor(m, *sized[i % sized.size()]);
    size_t turn = 0;
    const size_t builds = ncnn::detail::graphBuildCount();
    for (auto _ : state) benchmark::DoNotOptimize(runExtractor(m, *sized[turn++ % sized.size()]));
    // OpenCV networks built inside the timed loop, per detection.
    state.counters["builds_per_call"] =
        static_cast<double>(ncnn::detail::graphBuildCount() - builds) / static_cast<double>(state.iterations());
    for (Sized* s : sized) check(m, *s, state);
    state.counters["threads"] = threadsFor(state);
}

// range(0): OpenCV threads, 0 = all.
BENCHMARK_CAPTURE(BM_RawForward, RetinaFace_640x480, retinaFace, kVga)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Extractor, RetinaFace_640x480, retinaFace, kVga)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Extractor, RetinaFace_600x400, retinaFace, kSmaller)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ExtractorCycling, RetinaFace_640x480_600x400, retinaFace, std::vector<Size>{kVga, kSmaller})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ExtractorCycling, RetinaFace_4_sizes, retinaFace, std::vector<Size>{kVga, kSmaller, {620, 440}, {580, 420}})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ExtractorCycling, RetinaFace_5_sizes, retinaFace, std::vector<Size>{kVga, kSmaller, {620, 440}, {580, 420}, {560, 400}})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_RawForward, MobileFaceNet_112x112, mobileFaceNet, Size{112, 112})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Extractor, MobileFaceNet_112x112, mobileFaceNet, Size{112, 112})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// One network at its usual input size; range(0): own kernels (1) or OpenCV's
// layers only (0). One forward per iteration (input, every output extracted).
struct KernelCase {
    const char* param;
    const char* bin;
    const char* input;
    int w, h;
    std::vector<std::string> outputs;
};

void runKernels(benchmark::State& state, const KernelCase& kc, bool ownKernels, bool winograd) {
    const bool winogradBefore = ncnn::detail::winogradEnabled();
    ncnn::detail::setOwnKernelsEnabled(ownKernels);
    ncnn::detail::setWinogradEnabled(winograd);
    cv::setNumThreads(1);
    ncnn::Net net;
    const std::string text = zmtest::readFile(zmtest::networksDir() / kc.param);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / kc.bin);
    if (net.load_param_mem(text.c_str()) != 0 ||
        net.load_model(reinterpret_cast<const unsigned char*>(weights.data()), weights.size()) != weights.size())
        throw std::runtime_error(std::string("cannot load ") + kc.param);
    ncnn::Mat in(kc.w, kc.h, 3);
    cv::Mat view(1, static_cast<int>(in.total()), CV_32F, in.data);
    cv::RNG(20240601).fill(view, cv::RNG::UNIFORM, 0, 1);
    const auto run = [&] {
        ncnn::Extractor ex = net.create_extractor();
        ex.input(kc.input, in);
        ncnn::Mat out;
        for (const std::string& o : kc.outputs)
            if (ex.extract(o.c_str(), out) != 0) throw std::runtime_error("extract failed");
        return out;
    };
    for (int i = 0; i < 3; i++) run();
    for (auto _ : state) benchmark::DoNotOptimize(run().data);
    ncnn::detail::setOwnKernelsEnabled(true);
    ncnn::detail::setWinogradEnabled(winogradBefore);
}

void BM_Kernels(benchmark::State& state, KernelCase kc) { runKernels(state, kc, state.range(0) != 0, ncnn::detail::winogradEnabled()); }

// The own kernels with (range(0) 1) and without (0) the Winograd kernel.
void BM_Winograd(benchmark::State& state, KernelCase kc) { runKernels(state, kc, true, state.range(0) != 0); }

const KernelCase kFaceprint{"mobilefacenet/mobilefacenet.param", "mobilefacenet/mobilefacenet.bin", "data", 112, 112,
                            {"fc1"}};
const KernelCase kLandmark{"landmark106_pfld/pfld-opt.param", "landmark106_pfld/pfld-opt.bin", "input", 112, 112,
                           {"output"}};
const KernelCase kObject{"yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin", "data", 320, 320,
                         {"output"}};
const KernelCase kPose{"pose_ultralight_simplepose/Ultralight-Nano-SimplePose.param",
                       "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.bin", "data", 192, 256,
                       {"hybridsequential0_conv7_fwd"}};
const KernelCase kRetinaFace512{"retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin", "data", 512, 384,
                                {"face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32",
                                 "face_rpn_landmark_pred_stride32", "face_rpn_cls_prob_reshape_stride16",
                                 "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
                                 "face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8",
                                 "face_rpn_landmark_pred_stride8"}};

BENCHMARK_CAPTURE(BM_Kernels, Faceprint_112x112, kFaceprint)->ArgName("own_kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Kernels, Landmark106_112x112, kLandmark)->ArgName("own_kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Kernels, ObjectYolo_320x320, kObject)->ArgName("own_kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Kernels, Pose_192x256, kPose)->ArgName("own_kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Kernels, RetinaFace_512x384, kRetinaFace512)->ArgName("own_kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK_CAPTURE(BM_Winograd, RetinaFace_512x384, kRetinaFace512)->ArgName("winograd")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
