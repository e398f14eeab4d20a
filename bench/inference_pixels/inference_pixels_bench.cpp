// Pixel import of the inference layer: ncnn::Mat::from_pixels_resize of a
// 640x480 RGB frame down to 320x240 and up to 1280x960, next to OpenCV's
// bilinear resize of the same frame (alone, and followed by the same
// conversion to planar float channels). Single-threaded on both sides unless
// a run says otherwise: the pixel import runs on the caller's thread.
//
// Each iteration drops its Mat before the next call, as the model classes
// do. (Assigning over a live result instead keeps two output Mats alive at
// once, and glibc then returns and refetches their pages on every call,
// which costs several times the resize itself on this kind of machine.)
#include "ncnn/mat.h"

#include "mat_pixel_isa.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

const std::vector<unsigned char>& frame() {
    static const std::vector<unsigned char> pixels = [] {
        std::mt19937 rng(640480);
        std::vector<unsigned char> p(static_cast<size_t>(kWidth) * kHeight * 3);
        // A smooth gradient with noise: resizing costs the same for any data,
        // but results stay meaningful to check.
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                for (int k = 0; k < 3; k++)
                    p[(static_cast<size_t>(y) * kWidth + x) * 3 + k] =
                        static_cast<unsigned char>((x + 2 * y + 85 * k + static_cast<int>(rng() % 16)) & 0xff);
        return p;
    }();
    return pixels;
}

// Checks the result of the last timed call against the warm-up's.
void checkSame(benchmark::State& state, const ncnn::Mat& reference, const ncnn::Mat& m) {
    bool same = !m.empty() && m.w == reference.w && m.h == reference.h && m.c == reference.c;
    for (int q = 0; same && q < m.c; q++)
        same = std::memcmp(static_cast<const float*>(m.channel(q)), static_cast<const float*>(reference.channel(q)),
                           static_cast<size_t>(m.w) * m.h * sizeof(float)) == 0;
    if (!same) state.SkipWithError("timed result differs from the warm-up result");
}

// isa: the resize's instruction set (0 scalar, 1 AVX2, 2 AVX-512; skipped
// when the processor lacks it), so that one run gives the ratios; type: 0
// PIXEL_RGB, 1 PIXEL_RGB2BGR.
void BM_FromPixelsResize(benchmark::State& state) {
    const int tw = static_cast<int>(state.range(0));
    const int th = static_cast<int>(state.range(1));
    const auto isa = static_cast<ncnn::detail::kernels::Isa>(state.range(2));
    const int type = state.range(3) ? ncnn::Mat::PIXEL_RGB2BGR : ncnn::Mat::PIXEL_RGB;
    const auto previousIsa = ncnn::detail::setPixelResizeIsa(isa);
    if (ncnn::detail::pixelResizeIsa() != isa) {
        ncnn::detail::setPixelResizeIsa(previousIsa);
        state.SkipWithError("instruction set not available");
        return;
    }
    state.SetLabel(ncnn::detail::kernels::isaName(isa));
    const unsigned char* src = frame().data();
    const auto run = [&] { return ncnn::Mat::from_pixels_resize(src, type, kWidth, kHeight, tw, th); };
    const ncnn::Mat reference = run();  // warm-up
    if (reference.empty() || reference.w != tw || reference.h != th || reference.c != 3)
        state.SkipWithError("wrong result shape");
    ncnn::Mat last;
    for (auto _ : state) {
        last.release();
        last = run();
        benchmark::DoNotOptimize(last.data);
    }
    checkSame(state, reference, last);
    ncnn::detail::setPixelResizeIsa(previousIsa);
    state.SetItemsProcessed(state.iterations() * tw * th);
}

void BM_FromPixelsNoResize(benchmark::State& state) {
    const unsigned char* src = frame().data();
    const auto run = [&] { return ncnn::Mat::from_pixels(src, ncnn::Mat::PIXEL_RGB, kWidth, kHeight); };
    const ncnn::Mat reference = run();
    ncnn::Mat last;
    for (auto _ : state) {
        last.release();
        last = run();
        benchmark::DoNotOptimize(last.data);
    }
    checkSame(state, reference, last);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// Peer: cv::resize INTER_LINEAR on the 8-bit frame only, reusing its output
// buffer as OpenCV callers do. threads 0: OpenCV's default thread count.
void BM_Peer_CvResize(benchmark::State& state) {
    const int tw = static_cast<int>(state.range(0));
    const int th = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(threads > 0 ? threads : previousThreads);
    const cv::Mat src(kHeight, kWidth, CV_8UC3, const_cast<unsigned char*>(frame().data()));
    cv::Mat out;
    cv::resize(src, out, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
    for (auto _ : state) {
        cv::resize(src, out, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(previousThreads);
    if (out.cols != tw || out.rows != th) state.SkipWithError("wrong result shape");
    state.SetItemsProcessed(state.iterations() * tw * th);
}

// Peer doing the whole job: cv::resize, then planar float channels in an
// ncnn::Mat as from_pixels_resize delivers them. Like the library, it
// allocates the output Mat per call; its 8-bit scratch images are reused.
void BM_Peer_CvResizeToFloatPlanes(benchmark::State& state) {
    const int tw = static_cast<int>(state.range(0));
    const int th = static_cast<int>(state.range(1));
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat src(kHeight, kWidth, CV_8UC3, const_cast<unsigned char*>(frame().data()));
    cv::Mat resized;
    std::vector<cv::Mat> bytePlanes;
    auto run = [&] {
        cv::resize(src, resized, cv::Size(tw, th), 0, 0, cv::INTER_LINEAR);
        cv::split(resized, bytePlanes);
        ncnn::Mat m(tw, th, 3);
        for (int q = 0; q < 3; q++) {
            cv::Mat plane(th, tw, CV_32F, static_cast<float*>(m.channel(q)));
            bytePlanes[q].convertTo(plane, CV_32F);
        }
        return m;
    };
    const ncnn::Mat reference = run();
    ncnn::Mat last;
    for (auto _ : state) {
        last.release();
        last = run();
        benchmark::DoNotOptimize(last.data);
    }
    cv::setNumThreads(previousThreads);
    checkSame(state, reference, last);
    state.SetItemsProcessed(state.iterations() * tw * th);
}

BENCHMARK(BM_FromPixelsResize)
    ->ArgNames({"w", "h", "isa", "swap"})
    ->ArgsProduct({{320}, {240}, {0, 1, 2}, {0, 1}})
    ->ArgsProduct({{512}, {384}, {0, 1, 2}, {0}})
    ->ArgsProduct({{1280}, {960}, {0, 1, 2}, {0}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromPixelsNoResize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer_CvResize)
    ->ArgNames({"w", "h", "threads"})
    ->Args({320, 240, 1})
    ->Args({1280, 960, 1})
    ->Args({320, 240, 0})
    ->Args({1280, 960, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer_CvResizeToFloatPlanes)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({1280, 960})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
