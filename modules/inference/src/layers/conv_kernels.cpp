#include "layers/conv_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>

#include "layers/conv_kernels_internal.h"

// GCC 12 takes the undefined pass-through operand of the AVX-512 min / max
// intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ncnn::detail::kernels {

using namespace internal;

namespace {

// ------------------------------------------------------------ shared pieces

// Floats after each block of phase planes that a vector load running past
// the last needed column may touch (a depthwise row reads at most 16 floats
// past its plane, a GEMM tile at most 31 past the last one); zero, never part
// of a result.
constexpr size_t kSlack = 32;

// The input padded and split into stride x stride phases: phase (a, b) holds
// padded[y * s + a][x * s + b] in a plane of hq x wq. Kernel tap (ky, kx)
// of output (y, x) is then phase (ky % s, kx % s) at (y + ky / s, x + kx / s).
struct Phases {
    int s = 1, hq = 0, wq = 0;
    size_t plane = 0;  // hq * wq
    size_t chan = 0;   // floats per input channel: s * s planes and the slack

    size_t tapOffset(int ky, int kx) const {
        return static_cast<size_t>((ky % s) * s + kx % s) * plane + static_cast<size_t>(ky / s) * wq + kx / s;
    }
};

Phases phasesFor(const ConvShape& sh) {
    Phases ph;
    ph.s = sh.stride;
    // Only the padded extent the outputs read is kept.
    const int hp = (sh.outH - 1) * sh.stride + sh.kh, wp = (sh.outW - 1) * sh.stride + sh.kw;
    ph.hq = (hp + ph.s - 1) / ph.s;
    ph.wq = (wp + ph.s - 1) / ph.s;
    ph.plane = static_cast<size_t>(ph.hq) * ph.wq;
    ph.chan = static_cast<size_t>(ph.s) * ph.s * ph.plane + kSlack;
    return ph;
}

// row[x] = src[2 * x + shift] for x from `x` on while x + 16 < end (so that
// no load passes the last source column 2 * (end - 1) + shift); returns the
// first x left to do.
__attribute__((target("avx512f"))) int evenColumnsAvx512(const float* src, int shift, float* row, int x, int end) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (; x + 16 < end; x += 16) {
        const float* p = src + (2 * x + shift);
        _mm512_storeu_ps(row + x, _mm512_permutex2var_ps(_mm512_loadu_ps(p), even, _mm512_loadu_ps(p + 16)));
    }
    return x;
}

// Writes one input channel's phases (and zeroes its slack).
void fillPhases(Isa isa, const ConvShape& sh, const Phases& ph, const float* in, float* dst) {
    const int s = ph.s;
    for (int a = 0; a < s; a++) {
        for (int b = 0; b < s; b++) {
            float* plane = dst + static_cast<size_t>(a * s + b) * ph.plane;
            // Columns xq whose source column lies inside the input.
            const int first = sh.padLeft - b > 0 ? (sh.padLeft - b + s - 1) / s : 0;
            const int end = std::max(first, std::min(ph.wq, (sh.w + sh.padLeft - b + s - 1) / s));
            for (int yq = 0; yq < ph.hq; yq++) {
                float* row = plane + static_cast<size_t>(yq) * ph.wq;
                const int iy = yq * s + a - sh.padTop;
                if (iy < 0 || iy >= sh.h) {
                    std::fill(row, row + ph.wq, sh.padValue);
                    continue;
                }
                // Source column of xq: xq * s + b - padLeft, inside the input for first <= xq < end.
                const float* src = in + static_cast<size_t>(iy) * sh.w;
                const int shift = b - sh.padLeft;
                std::fill(row, row + first, sh.padValue);
                if (end > first) {
                    if (s == 1)
                        std::memcpy(row + first, src + first + shift, static_cast<size_t>(end - first) * sizeof(float));
                    else
                        for (int xq = isa == Isa::Avx512 && s == 2 ? evenColumnsAvx512(src, shift, row, first, end)
                                                                   : first;
                             xq < end; xq++)
                            row[xq] = src[xq * s + shift];
                }
                std::fill(row + end, row + ph.wq, sh.padValue);
            }
        }
    }
    std::fill(dst + static_cast<size_t>(s) * s * ph.plane, dst + ph.chan, 0.f);
}

// ------------------------------------------------------------ GEMM tiles
//
void tileScalar(const TileArgs& t) {
    for (int m = 0; m < kScalarRows; m++)
        for (int j = 0; j < kScalarCols; j++) t.tmp[m * kScalarCols + j] = t.bias[m];
    for (int k0 = 0; k0 < t.k; k0 += kChunk) {
        const int k1 = std::min(t.k, k0 + kChunk);
        float acc[kScalarRows][kScalarCols] = {};
        for (int k = k0; k < k1; k++) {
            const float* x = t.in + t.koff[k] + t.p0;
            const float* w = t.w + static_cast<size_t>(k) * kScalarRows;
            for (int m = 0; m < kScalarRows; m++)
                for (int j = 0; j < kScalarCols; j++) acc[m][j] = std::fma(w[m], x[j], acc[m][j]);
        }
        for (int m = 0; m < kScalarRows; m++)
            for (int j = 0; j < kScalarCols; j++) t.tmp[m * kScalarCols + j] += acc[m][j];
    }
    for (int i = 0; i < kScalarRows * kScalarCols; i++) t.tmp[i] = activate(t.tmp[i], t.act);
}

__attribute__((target("avx2,fma"))) void tileAvx2(const TileArgs& t) {
    float* total = t.tmp;
#pragma GCC unroll 4
    for (int m = 0; m < kAvx2Rows; m++) {
        const __m256 b = _mm256_set1_ps(t.bias[m]);
#pragma GCC unroll 3
        for (int v = 0; v < kAvx2Vectors; v++) _mm256_storeu_ps(total + m * kAvx2Cols + 8 * v, b);
    }
    const float* in = t.in + t.p0;
    for (int k0 = 0; k0 < t.k; k0 += kChunk) {
        const int k1 = std::min(t.k, k0 + kChunk);
        __m256 acc[kAvx2Rows][kAvx2Vectors];
#pragma GCC unroll 4
        for (int m = 0; m < kAvx2Rows; m++)
#pragma GCC unroll 3
            for (int v = 0; v < kAvx2Vectors; v++) acc[m][v] = _mm256_setzero_ps();
        const float* w = t.w + static_cast<size_t>(k0) * kAvx2Rows;
        for (int k = k0; k < k1; k++, w += kAvx2Rows) {
            const float* x = in + t.koff[k];
            const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8), x2 = _mm256_loadu_ps(x + 16);
#pragma GCC unroll 4
            for (int m = 0; m < kAvx2Rows; m++) {
                const __m256 wm = _mm256_broadcast_ss(w + m);
                acc[m][0] = _mm256_fmadd_ps(wm, x0, acc[m][0]);
                acc[m][1] = _mm256_fmadd_ps(wm, x1, acc[m][1]);
                acc[m][2] = _mm256_fmadd_ps(wm, x2, acc[m][2]);
            }
        }
#pragma GCC unroll 4
        for (int m = 0; m < kAvx2Rows; m++)
#pragma GCC unroll 3
            for (int v = 0; v < kAvx2Vectors; v++) {
                float* p = total + m * kAvx2Cols + 8 * v;
                _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), acc[m][v]));
            }
    }
    for (int i = 0; i < kAvx2Rows * kAvx2Cols; i += 8)
        _mm256_storeu_ps(total + i, activateAvx2(_mm256_loadu_ps(total + i), t.act));
}

__attribute__((target("avx512f"))) void tileAvx512(const TileArgs& t) {
    float* total = t.tmp;
#pragma GCC unroll 8
    for (int m = 0; m < kAvx512Rows; m++) {
        const __m512 b = _mm512_set1_ps(t.bias[m]);
        _mm512_storeu_ps(total + m * kAvx512Cols, b);
        _mm512_storeu_ps(total + m * kAvx512Cols + 16, b);
    }
    const float* in = t.in + t.p0;
    for (int k0 = 0; k0 < t.k; k0 += kChunk) {
        const int k1 = std::min(t.k, k0 + kChunk);
        __m512 acc[kAvx512Rows][kAvx512Vectors];
#pragma GCC unroll 8
        for (int m = 0; m < kAvx512Rows; m++) acc[m][0] = acc[m][1] = _mm512_setzero_ps();
        const float* w = t.w + static_cast<size_t>(k0) * kAvx512Rows;
        for (int k = k0; k < k1; k++, w += kAvx512Rows) {
            const float* x = in + t.koff[k];
            const __m512 x0 = _mm512_loadu_ps(x), x1 = _mm512_loadu_ps(x + 16);
#pragma GCC unroll 8
            for (int m = 0; m < kAvx512Rows; m++) {
                const __m512 wm = _mm512_set1_ps(w[m]);
                acc[m][0] = _mm512_fmadd_ps(wm, x0, acc[m][0]);
                acc[m][1] = _mm512_fmadd_ps(wm, x1, acc[m][1]);
            }
        }
#pragma GCC unroll 8
        for (int m = 0; m < kAvx512Rows; m++) {
            float* p = total + m * kAvx512Cols;
            _mm512_storeu_ps(p, _mm512_add_ps(_mm512_loadu_ps(p), acc[m][0]));
            _mm512_storeu_ps(p + 16, _mm512_add_ps(_mm512_loadu_ps(p + 16), acc[m][1]));
        }
    }
    for (int i = 0; i < kAvx512Rows * kAvx512Cols; i += 16)
        _mm512_storeu_ps(total + i, activateAvx512(_mm512_loadu_ps(total + i), t.act));
}

// ------------------------------------------------------------ depthwise rows

// One channel: out[y][x] = act(bias + sum over taps of w[t] * src[y * wq + off[t] + x]).
struct DwArgs {
    const float* src;  // the channel's phases
    const size_t* off;  // 9 tap offsets
    int wq, outW, outH;
    const float* w;  // 9 weights
    float bias;
    Activation act;
    float* dst;
};

void dwScalar(const DwArgs& a) {
    for (int y = 0; y < a.outH; y++) {
        const float* base = a.src + static_cast<size_t>(y) * a.wq;
        float* o = a.dst + static_cast<size_t>(y) * a.outW;
        for (int x = 0; x < a.outW; x++) {
            float acc = a.bias;
            for (int t = 0; t < 9; t++) acc = std::fma(a.w[t], base[a.off[t] + x], acc);
            o[x] = activate(acc, a.act);
        }
    }
}

__attribute__((target("avx2,fma"))) void dwAvx2(const DwArgs& a) {
    __m256 w[9];
    for (int t = 0; t < 9; t++) w[t] = _mm256_set1_ps(a.w[t]);
    const __m256 bias = _mm256_set1_ps(a.bias);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int y = 0; y < a.outH; y++) {
        const float* base = a.src + static_cast<size_t>(y) * a.wq;
        float* o = a.dst + static_cast<size_t>(y) * a.outW;
        for (int x = 0; x < a.outW; x += 8) {
            __m256 acc = bias;
#pragma GCC unroll 9
            for (int t = 0; t < 9; t++) acc = _mm256_fmadd_ps(w[t], _mm256_loadu_ps(base + a.off[t] + x), acc);
            acc = activateAvx2(acc, a.act);
            if (x + 8 <= a.outW)
                _mm256_storeu_ps(o + x, acc);
            else
                _mm256_maskstore_ps(o + x, _mm256_cmpgt_epi32(_mm256_set1_epi32(a.outW - x), lane), acc);
        }
    }
}

__attribute__((target("avx512f"))) void dwAvx512(const DwArgs& a) {
    __m512 w[9];
    for (int t = 0; t < 9; t++) w[t] = _mm512_set1_ps(a.w[t]);
    const __m512 bias = _mm512_set1_ps(a.bias);
    for (int y = 0; y < a.outH; y++) {
        const float* base = a.src + static_cast<size_t>(y) * a.wq;
        float* o = a.dst + static_cast<size_t>(y) * a.outW;
        for (int x = 0; x < a.outW; x += 16) {
            __m512 acc = bias;
#pragma GCC unroll 9
            for (int t = 0; t < 9; t++) acc = _mm512_fmadd_ps(w[t], _mm512_loadu_ps(base + a.off[t] + x), acc);
            acc = activateAvx512(acc, a.act);
            if (x + 16 <= a.outW)
                _mm512_storeu_ps(o + x, acc);
            else
                _mm512_mask_storeu_ps(o + x, static_cast<__mmask16>((1u << (a.outW - x)) - 1u), acc);
        }
    }
}

}  // namespace

// ------------------------------------------------------------ public

TileKind internal::tileKind(Isa isa) {
    switch (isa) {
    case Isa::Avx512: return {kAvx512Rows, kAvx512Cols, tileAvx512};
    case Isa::Avx2: return {kAvx2Rows, kAvx2Cols, tileAvx2};
    default: return {kScalarRows, kScalarCols, tileScalar};
    }
}


bool isaAvailable(Isa isa) {
    switch (isa) {
    case Isa::Scalar: return true;
    case Isa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

Isa bestIsa() {
    static const Isa best = isaAvailable(Isa::Avx512) ? Isa::Avx512 : isaAvailable(Isa::Avx2) ? Isa::Avx2 : Isa::Scalar;
    return best;
}

const char* isaName(Isa isa) {
    switch (isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    default: return "scalar";
    }
}

int gemmRows(Isa isa) { return tileKind(isa).rows; }

size_t scratchFloats(const ConvShape& s) { return phasesFor(s).chan * static_cast<size_t>(s.c); }

std::vector<float> packGemmWeights(Isa isa, const float* weights, int outC, int k) {
    const int mr = gemmRows(isa);
    const int blocks = (outC + mr - 1) / mr;
    std::vector<float> packed(static_cast<size_t>(blocks) * mr * k, 0.f);
    for (int o = 0; o < outC; o++) {
        float* block = packed.data() + static_cast<size_t>(o / mr) * mr * k;
        for (int i = 0; i < k; i++) block[static_cast<size_t>(i) * mr + o % mr] = weights[static_cast<size_t>(o) * k + i];
    }
    return packed;
}

void gemmConvolution(Isa isa, const ConvShape& s, const float* input, const float* packed, const float* bias,
                     const Activation& act, float* output, std::vector<float>& scratch) {
    const TileKind tk = tileKind(isa);
    const int K = s.c * s.kh * s.kw;
    const bool direct = s.kw == 1 && s.kh == 1 && s.stride == 1 && s.padLeft == 0 && s.padTop == 0 &&
                        s.outW == s.w && s.outH == s.h;
    std::vector<ptrdiff_t> koff(K);
    const float* in = input;
    int gridW = s.w;
    if (direct) {
        const size_t plane = static_cast<size_t>(s.h) * s.w;
        for (int k = 0; k < K; k++) koff[k] = static_cast<ptrdiff_t>(k * plane);
    } else {
        const Phases ph = phasesFor(s);
        scratch.resize(ph.chan * s.c);
        float* buf = scratch.data();
        const size_t inPlane = static_cast<size_t>(s.h) * s.w;
        cv::parallel_for_(cv::Range(0, s.c), [&](const cv::Range& r) {
            for (int q = r.start; q < r.end; q++) fillPhases(isa, s, ph, input + q * inPlane, buf + q * ph.chan);
        });
        for (int i = 0; i < s.c; i++)
            for (int ky = 0; ky < s.kh; ky++)
                for (int kx = 0; kx < s.kw; kx++)
                    koff[(i * s.kh + ky) * s.kw + kx] = static_cast<ptrdiff_t>(i * ph.chan + ph.tapOffset(ky, kx));
        in = buf;
        gridW = ph.wq;
    }
    // Grid pixel p = y * gridW + x; columns x >= outW are computed and dropped.
    const ptrdiff_t valid = static_cast<ptrdiff_t>(s.outH - 1) * gridW + s.outW;
    const ptrdiff_t tiles = (valid + tk.cols - 1) / tk.cols;
    const int blocks = (s.outC + tk.rows - 1) / tk.rows;
    std::vector<float> biasPadded(static_cast<size_t>(blocks) * tk.rows, 0.f);
    if (bias) std::copy(bias, bias + s.outC, biasPadded.begin());
    constexpr ptrdiff_t kTilesPerChunk = 4;
    const ptrdiff_t chunks = (tiles + kTilesPerChunk - 1) / kTilesPerChunk;
    const size_t outPlane = static_cast<size_t>(s.outH) * s.outW;

    cv::parallel_for_(cv::Range(0, static_cast<int>(chunks * blocks)), [&](const cv::Range& r) {
        alignas(64) float tmp[kAvx512Rows * kAvx512Cols];
        std::vector<float> tail;  // the last tile's inputs when reading OpenCV's blob directly
        std::vector<ptrdiff_t> tailOff;
        for (int task = r.start; task < r.end; task++) {
            const ptrdiff_t chunk = task / blocks;
            const int block = task % blocks;
            const int o0 = block * tk.rows;
            const int rows = std::min(tk.rows, s.outC - o0);
            TileArgs t{K, packed + static_cast<size_t>(block) * tk.rows * K, in, koff.data(), 0,
                       biasPadded.data() + o0, act, tmp};
            const ptrdiff_t tileEnd = std::min(tiles, (chunk + 1) * kTilesPerChunk);
            for (ptrdiff_t tile = chunk * kTilesPerChunk; tile < tileEnd; tile++) {
                const ptrdiff_t p0 = tile * tk.cols;
                t.in = in;
                t.koff = koff.data();
                t.p0 = p0;
                if (direct && p0 + tk.cols > valid) {
                    if (tail.empty()) {
                        const ptrdiff_t n = valid - p0;
                        tail.assign(static_cast<size_t>(K) * tk.cols, 0.f);
                        tailOff.resize(K);
                        for (int k = 0; k < K; k++) {
                            std::copy(in + koff[k] + p0, in + koff[k] + p0 + n, tail.begin() + k * tk.cols);
                            tailOff[k] = static_cast<ptrdiff_t>(k) * tk.cols;
                        }
                    }
                    t.in = tail.data();
                    t.koff = tailOff.data();
                    t.p0 = 0;
                }
                tk.run(t);
                // Copy the valid runs of the tile to the output rows.
                ptrdiff_t p = p0;
                int j = 0;
                while (j < tk.cols && p < valid) {
                    const ptrdiff_t y = p / gridW;
                    const int x = static_cast<int>(p - y * gridW);
                    if (x >= s.outW) {
                        j += gridW - x;
                        p += gridW - x;
                        continue;
                    }
                    const int run = static_cast<int>(std::min<ptrdiff_t>({s.outW - x, tk.cols - j, valid - p}));
                    for (int m = 0; m < rows; m++)
                        std::memcpy(output + (o0 + m) * outPlane + y * s.outW + x, tmp + m * tk.cols + j,
                                    run * sizeof(float));
                    j += run;
                    p += run;
                }
            }
        }
    });
}

void depthwise3x3(Isa isa, const ConvShape& s, const float* input, const float* weights, const float* bias,
                  const Activation& act, float* output, std::vector<float>& scratch) {
    const Phases ph = phasesFor(s);
    scratch.resize(ph.chan * s.c);
    float* buf = scratch.data();
    size_t off[9];
    for (int ky = 0; ky < 3; ky++)
        for (int kx = 0; kx < 3; kx++) off[ky * 3 + kx] = ph.tapOffset(ky, kx);
    void (*run)(const DwArgs&) = isa == Isa::Avx512 ? dwAvx512 : isa == Isa::Avx2 ? dwAvx2 : dwScalar;
    const size_t inPlane = static_cast<size_t>(s.h) * s.w, outPlane = static_cast<size_t>(s.outH) * s.outW;
    cv::parallel_for_(cv::Range(0, s.c), [&](const cv::Range& r) {
        for (int q = r.start; q < r.end; q++) {
            // Each channel reads only its own phases and slack.
            float* phases = buf + q * ph.chan;
            fillPhases(isa, s, ph, input + q * inPlane, phases);
            run(DwArgs{phases, off, ph.wq, s.outW, s.outH, weights + 9 * q, bias ? bias[q] : 0.f, act,
                       output + q * outPlane});
        }
    });
}

void referenceConvolution(const ConvShape& s, int group, const float* input, const float* weights,
                          const float* bias, const Activation& act, float* output) {
    const int inG = s.c / group, outG = s.outC / group;
    for (int o = 0; o < s.outC; o++) {
        const int g = o / outG;
        for (int y = 0; y < s.outH; y++) {
            for (int x = 0; x < s.outW; x++) {
                // Dense: chunked sums as the GEMM tiles take them; depthwise:
                // one running sum from the bias, as the depthwise rows do.
                float total = bias ? bias[o] : 0.f;
                float part = group == 1 ? 0.f : total;
                const int taps = inG * s.kh * s.kw;
                for (int k = 0; k < taps; k++) {
                    const int ic = g * inG + k / (s.kh * s.kw);
                    const int ky = k / s.kw % s.kh, kx = k % s.kw;
                    const int iy = y * s.stride + ky - s.padTop, ix = x * s.stride + kx - s.padLeft;
                    const float v = iy >= 0 && iy < s.h && ix >= 0 && ix < s.w
                                        ? input[(static_cast<size_t>(ic) * s.h + iy) * s.w + ix]
                                        : s.padValue;
                    part = std::fma(weights[static_cast<size_t>(o) * taps + k], v, part);
                    if (group == 1 && (k % kChunk == kChunk - 1 || k == taps - 1)) {
                        total += part;
                        part = 0.f;
                    }
                }
                const float acc = group == 1 ? total : part;
                output[(static_cast<size_t>(o) * s.outH + y) * s.outW + x] = activate(acc, act);
            }
        }
    }
}

}  // namespace ncnn::detail::kernels
