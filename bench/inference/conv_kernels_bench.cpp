// The own convolution kernels one layer at a time, on the shapes that carry
// the shipped networks' work (RetinaFace at 512x384 and at twice that, as the
// detector runs it for small faces; the faceprint network), one thread, next
// to the core's peak: `BM_FmaPeak` runs independent vector fused multiply-adds
// with no memory traffic, and every layer reports its multiply-adds per
// second (`MAC/s`) and the fraction of that peak (`peak`). Dense 3x3
// stride-1 layers run on the Winograd kernel too (`BM_WinogradLayer`), on
// the RetinaFace shapes and on the sizes that place the graph builder's
// limits for it (kernels::winogradPays).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "layers/conv_kernels.h"

namespace {

namespace k = ncnn::detail::kernels;

// Multiply-adds per second of one core: 12 independent accumulator chains,
// enough to cover the FMA latency on both ports.
__attribute__((target("avx512f"))) double peakAvx512(long iterations) {
    __m512 acc[12];
#pragma GCC unroll 12
    for (int i = 0; i < 12; i++) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-6f);
    const auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < iterations; n++) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; i++) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    __m512 sum = acc[0];
    for (int i = 1; i < 12; i++) sum = _mm512_add_ps(sum, acc[i]);
    benchmark::DoNotOptimize(sum);
    return 16.0 * 12.0 * static_cast<double>(iterations) / s;
}

__attribute__((target("avx2,fma"))) double peakAvx2(long iterations) {
    __m256 acc[12];
#pragma GCC unroll 12
    for (int i = 0; i < 12; i++) acc[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-6f);
    const auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < iterations; n++) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; i++) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    __m256 sum = acc[0];
    for (int i = 1; i < 12; i++) sum = _mm256_add_ps(sum, acc[i]);
    benchmark::DoNotOptimize(sum);
    return 8.0 * 12.0 * static_cast<double>(iterations) / s;
}

double peakMacs(k::Isa isa) {
    const long n = 20'000'000;
    double best = 0;
    for (int i = 0; i < 3; i++) {
        const double r = isa == k::Isa::Avx512 ? peakAvx512(n) : isa == k::Isa::Avx2 ? peakAvx2(n) : 0.0;
        best = std::max(best, r);
    }
    return best;
}

// The peak of each instruction set, measured once.
double peakOf(k::Isa isa) {
    static const double avx512 = k::isaAvailable(k::Isa::Avx512) ? peakMacs(k::Isa::Avx512) : 0.0;
    static const double avx2 = k::isaAvailable(k::Isa::Avx2) ? peakMacs(k::Isa::Avx2) : 0.0;
    return isa == k::Isa::Avx512 ? avx512 : isa == k::Isa::Avx2 ? avx2 : 0.0;
}

void BM_FmaPeak(benchmark::State& state) {
    const auto isa = static_cast<k::Isa>(state.range(0));
    if (!k::isaAvailable(isa)) return state.SkipWithError("instruction set not available");
    double macs = 0;
    for (auto _ : state) macs = peakMacs(isa);
    state.counters["MAC/s"] = macs;
    state.SetLabel(k::isaName(isa));
}
BENCHMARK(BM_FmaPeak)->Arg(static_cast<int>(k::Isa::Avx512))->Arg(static_cast<int>(k::Isa::Avx2))->Iterations(1);

struct Layer {
    const char* name;
    int c, h, w, outC, kernel, stride;
    bool depthwise;
};

// kernel 3 layers pad 1 on every side; kernel 1 none.
const Layer kLayers[] = {
    {"first_3to8_s2_512x384", 3, 384, 512, 8, 3, 2, false},
    {"pw_8to16_256x192", 8, 192, 256, 16, 1, 1, false},
    {"pw_32to64_64x48", 32, 48, 64, 64, 1, 1, false},
    {"pw_64to64_64x48", 64, 48, 64, 64, 1, 1, false},
    {"pw_128to128_32x24", 128, 24, 32, 128, 1, 1, false},
    {"pw_256to256_16x12", 256, 12, 16, 256, 1, 1, false},
    {"pw_128to128_64x48", 128, 48, 64, 128, 1, 1, false},
    {"pw_64to20_head_64x48", 64, 48, 64, 20, 1, 1, false},
    {"c3_64to64_64x48", 64, 48, 64, 64, 3, 1, false},
    {"c3_64to32_64x48", 64, 48, 64, 32, 3, 1, false},
    {"c3_64to16_64x48", 64, 48, 64, 16, 3, 1, false},
    {"c3_16to16_64x48", 16, 48, 64, 16, 3, 1, false},
    {"c3_64to64_128x96", 64, 96, 128, 64, 3, 1, false},
    {"c3_64to64_32x24", 64, 24, 32, 64, 3, 1, false},
    {"c3_64to64_16x12", 64, 12, 16, 64, 3, 1, false},
    {"c3_64to32_128x96", 64, 96, 128, 32, 3, 1, false},
    {"c3_64to32_32x24", 64, 24, 32, 32, 3, 1, false},
    {"c3_64to32_16x16", 64, 16, 16, 32, 3, 1, false},
    {"c3_64to32_16x12", 64, 12, 16, 32, 3, 1, false},
    {"c3_64to16_32x24", 64, 24, 32, 16, 3, 1, false},
    {"c3_64to16_16x12", 64, 12, 16, 16, 3, 1, false},
    {"c3_16to16_32x24", 16, 24, 32, 16, 3, 1, false},
    {"c3_16to16_20x16", 16, 16, 20, 16, 3, 1, false},
    {"c3_16to16_16x16", 16, 16, 16, 16, 3, 1, false},
    {"c3_16to16_16x12", 16, 12, 16, 16, 3, 1, false},
    {"c3_64to32_12x12", 64, 12, 12, 32, 3, 1, false},
    {"c3_16to16_12x12", 16, 12, 12, 16, 3, 1, false},
    {"c3_64to64_8x6", 64, 6, 8, 64, 3, 1, false},
    {"c3_64to32_8x6", 64, 6, 8, 32, 3, 1, false},
    {"c3_64to16_8x6", 64, 6, 8, 16, 3, 1, false},
    {"c3_16to16_8x6", 16, 6, 8, 16, 3, 1, false},
    {"c3_8to8_64x48", 8, 48, 64, 8, 3, 1, false},
    {"c3_64to128_s2_64x48", 64, 48, 64, 128, 3, 2, false},
    {"dw_128_32x24", 128, 24, 32, 128, 3, 1, true},
    {"dw_64_s2_64x48", 64, 48, 64, 64, 3, 2, true},
    {"dw_128_12x16", 128, 12, 16, 128, 3, 1, true},
};

void BM_ConvLayer(benchmark::State& state, Layer l, k::Isa isa) {
    if (!k::isaAvailable(isa)) return state.SkipWithError("instruction set not available");
    cv::setNumThreads(1);
    k::ConvShape s;
    s.c = l.c, s.h = l.h, s.w = l.w, s.outC = l.outC, s.kw = s.kh = l.kernel, s.stride = l.stride;
    s.padLeft = s.padTop = l.kernel == 3 ? 1 : 0;
    s.outH = (l.h + 2 * s.padTop - l.kernel) / l.stride + 1;
    s.outW = (l.w + 2 * s.padLeft - l.kernel) / l.stride + 1;
    const int taps = l.depthwise ? l.kernel * l.kernel : l.c * l.kernel * l.kernel;
    std::vector<float> in(static_cast<size_t>(l.c) * l.h * l.w), w(static_cast<size_t>(l.outC) * taps),
        bias(l.outC), out(static_cast<size_t>(l.outC) * s.outH * s.outW);
    cv::RNG rng(7);
    for (float& v : in) v = rng.uniform(-1.f, 1.f);
    for (float& v : w) v = rng.uniform(-0.1f, 0.1f);
    for (float& v : bias) v = rng.uniform(-0.1f, 0.1f);
    const std::vector<float> packed = l.depthwise ? w : k::packGemmWeights(isa, w.data(), l.outC, taps);
    std::vector<float> scratch;
    const k::Activation relu{1, 0.f, 0.f};
    for (auto _ : state) {
        if (l.depthwise)
            k::depthwise3x3(isa, s, in.data(), packed.data(), bias.data(), relu, out.data(), scratch);
        else
            k::gemmConvolution(isa, s, in.data(), packed.data(), bias.data(), relu, out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
    const double macs = static_cast<double>(l.outC) * s.outH * s.outW * taps;
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    const double peak = peakOf(isa);
    if (peak > 0) state.counters["peak"] = benchmark::Counter(macs / peak, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(k::isaName(isa));
}

// The Winograd kernel on a dense 3x3 stride-1 layer, to be set against
// BM_ConvLayer of the same layer: `MAC/s` and `peak` count the direct
// kernel's multiply-adds, so they compare the two. Whether the graph
// builder takes it there is in `taken` (kernels::winogradPays). The result
// is checked against the direct kernel's after timing.
void BM_WinogradLayer(benchmark::State& state, Layer l, k::Isa isa) {
    if (!k::isaAvailable(isa)) return state.SkipWithError("instruction set not available");
    cv::setNumThreads(1);
    k::ConvShape s;
    s.c = l.c, s.h = l.h, s.w = l.w, s.outC = l.outC, s.kw = s.kh = 3, s.stride = 1;
    s.padLeft = s.padTop = 1;
    s.outH = l.h, s.outW = l.w;
    const int taps = l.c * 9;
    std::vector<float> in(static_cast<size_t>(l.c) * l.h * l.w), w(static_cast<size_t>(l.outC) * taps),
        bias(l.outC), out(static_cast<size_t>(l.outC) * s.outH * s.outW), direct(out.size());
    cv::RNG rng(7);
    for (float& v : in) v = rng.uniform(-1.f, 1.f);
    for (float& v : w) v = rng.uniform(-0.1f, 0.1f);
    for (float& v : bias) v = rng.uniform(-0.1f, 0.1f);
    const std::vector<float> packed = k::packWinogradWeights(isa, w.data(), l.outC, l.c);
    std::vector<float> scratch;
    const k::Activation relu{1, 0.f, 0.f};
    for (auto _ : state) {
        k::winogradConvolution(isa, s, in.data(), packed.data(), bias.data(), relu, out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
    const std::vector<float> gemm = k::packGemmWeights(isa, w.data(), l.outC, taps);
    k::gemmConvolution(isa, s, in.data(), gemm.data(), bias.data(), relu, direct.data(), scratch);
    float scale = 1e-6f, err = 0.f;
    for (size_t i = 0; i < out.size(); i++) {
        scale = std::max(scale, std::fabs(direct[i]));
        err = std::max(err, std::fabs(out[i] - direct[i]));
    }
    // The kernel's own bound (5e-6 of the largest value, against the
    // reference) is the tests'; here the check is the networks' 1e-5.
    if (!(err <= 1e-5f * scale))
        return state.SkipWithError(("differs from the direct kernel by " + std::to_string(err / scale) +
                                    " of its largest value")
                                       .c_str());
    const double macs = static_cast<double>(l.outC) * s.outH * s.outW * taps;
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    const double peak = peakOf(isa);
    if (peak > 0) state.counters["peak"] = benchmark::Counter(macs / peak, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["taken"] = k::winogradPays(isa, l.c, l.outC, s.outW, s.outH) ? 1 : 0;
    state.SetLabel(k::isaName(isa));
}

const bool kRegistered = [] {
    for (const Layer& l : kLayers)
        for (k::Isa isa : {k::Isa::Avx512, k::Isa::Avx2}) {
            const std::string suffix = std::string("/") + l.name + "/" + k::isaName(isa);
            benchmark::RegisterBenchmark(("BM_ConvLayer" + suffix).c_str(), BM_ConvLayer, l, isa)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.3);
            if (!l.depthwise && l.kernel == 3 && l.stride == 1)
                benchmark::RegisterBenchmark(("BM_WinogradLayer" + suffix).c_str(), BM_WinogradLayer, l, isa)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.3);
        }
    return true;
}();

}  // namespace
