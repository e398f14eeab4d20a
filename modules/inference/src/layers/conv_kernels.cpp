#include "layers/conv_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>

// GCC 12 takes the undefined pass-through operand of the AVX-512 min / max
// intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ncnn::detail::kernels {

namespace {

// ------------------------------------------------------------ shared pieces

inline float activate(float x, const Activation& act) {
    if (act.type == 1) return x > 0.f ? x : x * act.a;
    if (act.type == 2) return std::min(std::max(x, act.a), act.b);
    return x;
}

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
// A tile computes rows output channels (a packed block) x NR grid pixels of
// bias + sum over k of w[k] * x[k][p], where x[k][p] is in[koff[k] + p]. The
// sum runs in chunks of kChunk weights: each chunk is accumulated on its own
// (one fused multiply-add per weight, from zero), then added to the total,
// which starts at the bias. One running sum over thousands of products
// would lose several times the precision OpenCV's layer keeps; chunked, the
// rounding error stays at its level. The total lives in tmp[m * NR + j],
// where the activated result is left.
constexpr int kChunk = 32;

struct TileArgs {
    int k;
    const float* w;  // packed block: K x MR
    const float* in;
    const ptrdiff_t* koff;
    ptrdiff_t p0;
    const float* bias;  // MR values
    Activation act;
    float* tmp;
};

constexpr int kScalarRows = 4, kScalarCols = 8;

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

constexpr int kAvx2Rows = 4, kAvx2Vectors = 3, kAvx2Cols = 8 * kAvx2Vectors;

__attribute__((target("avx2,fma"))) inline __m256 activateAvx2(__m256 v, const Activation& act) {
    if (act.type == 1) {
        const __m256 gt = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
        return _mm256_blendv_ps(_mm256_mul_ps(v, _mm256_set1_ps(act.a)), v, gt);
    }
    if (act.type == 2) return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(act.a)), _mm256_set1_ps(act.b));
    return v;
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

constexpr int kAvx512Rows = 8, kAvx512Vectors = 2, kAvx512Cols = 16 * kAvx512Vectors;

__attribute__((target("avx512f"))) inline __m512 activateAvx512(__m512 v, const Activation& act) {
    if (act.type == 1) {
        const __mmask16 gt = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ);
        return _mm512_mask_blend_ps(gt, _mm512_mul_ps(v, _mm512_set1_ps(act.a)), v);
    }
    if (act.type == 2) return _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(act.a)), _mm512_set1_ps(act.b));
    return v;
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

struct TileKind {
    int rows, cols;
    void (*run)(const TileArgs&);
};

TileKind tileKind(Isa isa) {
    switch (isa) {
    case Isa::Avx512: return {kAvx512Rows, kAvx512Cols, tileAvx512};
    case Isa::Avx2: return {kAvx2Rows, kAvx2Cols, tileAvx2};
    default: return {kScalarRows, kScalarCols, tileScalar};
    }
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

// ------------------------------------------------------------ Winograd
//
// F(4x4, 3x3) with the interpolation points 0, 1, -1, 2, -2 and infinity:
// Y = A^T [ (G g G^T) . (B^T d B) ] A over 6x6 input blocks d that overlap by
// two rows / columns. The input transform V = B^T d B (36 values per channel
// and block) and the product sum M[xi][o] = sum_c U[xi][o][c] V[xi][c] (one
// GEMM per xi, on the dense kernel's tiles, so with the same chunked sums)
// are followed by the output transform, the bias and the activation.

namespace {

struct WinogradLayout {
    int tilesX = 0, tilesY = 0;
    size_t tiles = 0, tilesPadded = 0;  // blocks, and blocks rounded up to whole GEMM tiles
    ConvShape padded;                    // the convolution extended to whole 4x4 blocks
    Phases ph;                           // the padded input (one phase)
    // Floats from one xi's set of transformed inputs / products to the next:
    // a whole number of cache lines that is not a multiple of the page, or
    // the 36 sets a transform reads or writes together would all fall in
    // the same cache sets.
    size_t vStride = 0, mStride = 0;
    size_t padFloats = 0, vFloats = 0, mFloats = 0;
};

WinogradLayout winogradLayout(Isa isa, const ConvShape& s) {
    WinogradLayout l;
    l.tilesX = (s.outW + 3) / 4;
    l.tilesY = (s.outH + 3) / 4;
    l.tiles = static_cast<size_t>(l.tilesX) * l.tilesY;
    const size_t cols = static_cast<size_t>(tileKind(isa).cols);
    l.tilesPadded = (l.tiles + cols - 1) / cols * cols;
    l.padded = s;
    l.padded.outW = 4 * l.tilesX;  // outputs past the real ones read padValue and are dropped
    l.padded.outH = 4 * l.tilesY;
    l.ph = phasesFor(l.padded);
    l.padFloats = l.ph.chan * static_cast<size_t>(s.c);
    l.vStride = static_cast<size_t>(s.c) * l.tilesPadded + 16;
    l.mStride = static_cast<size_t>(s.outC) * l.tilesPadded + 16;
    l.vFloats = 36 * l.vStride;
    l.mFloats = 36 * l.mStride;
    return l;
}

// B^T x for a column of six.
inline void inputTransform6(const float d[6], float v[6]) {
    v[0] = 4.f * d[0] - 5.f * d[2] + d[4];
    v[1] = -4.f * d[1] - 4.f * d[2] + d[3] + d[4];
    v[2] = 4.f * d[1] - 4.f * d[2] - d[3] + d[4];
    v[3] = -2.f * d[1] - d[2] + 2.f * d[3] + d[4];
    v[4] = 2.f * d[1] - d[2] - 2.f * d[3] + d[4];
    v[5] = 4.f * d[1] - 5.f * d[3] + d[5];
}

// A^T x for a column of six.
inline void outputTransform6(const float m[6], float y[4]) {
    const float s12 = m[1] + m[2], d12 = m[1] - m[2];
    const float s34 = m[3] + m[4], d34 = m[3] - m[4];
    y[0] = m[0] + s12 + s34;
    y[1] = d12 + 2.f * d34;
    y[2] = s12 + 4.f * s34;
    y[3] = d12 + 8.f * d34 + m[5];
}

}  // namespace

std::vector<float> packWinogradWeights(Isa isa, const float* weights, int outC, int c) {
    static const double G[6][3] = {{1.0 / 4, 0, 0},
                                   {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                   {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                   {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                   {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                   {0, 0, 1}};
    const size_t set = static_cast<size_t>(outC) * c;
    std::vector<float> u(36 * set);  // [xi][o][c]
    for (int o = 0; o < outC; o++) {
        for (int i = 0; i < c; i++) {
            const float* g = weights + (static_cast<size_t>(o) * c + i) * 9;
            double t[6][3];
            for (int a = 0; a < 6; a++)
                for (int x = 0; x < 3; x++)
                    t[a][x] = G[a][0] * g[x] + G[a][1] * g[3 + x] + G[a][2] * g[6 + x];
            for (int a = 0; a < 6; a++)
                for (int b = 0; b < 6; b++)
                    u[(a * 6 + b) * set + static_cast<size_t>(o) * c + i] =
                        static_cast<float>(t[a][0] * G[b][0] + t[a][1] * G[b][1] + t[a][2] * G[b][2]);
        }
    }
    std::vector<float> packed;
    for (int xi = 0; xi < 36; xi++) {
        const std::vector<float> one = packGemmWeights(isa, u.data() + xi * set, outC, c);
        packed.insert(packed.end(), one.begin(), one.end());
    }
    return packed;
}

size_t winogradScratchFloats(Isa isa, const ConvShape& s) {
    const WinogradLayout l = winogradLayout(isa, s);
    return l.padFloats + l.vFloats + l.mFloats;
}

void winogradConvolution(Isa isa, const ConvShape& s, const float* input, const float* packed, const float* bias,
                         const Activation& act, float* output, std::vector<float>& scratch) {
    CV_Assert(s.kw == 3 && s.kh == 3 && s.stride == 1);
    const TileKind tk = tileKind(isa);
    const WinogradLayout l = winogradLayout(isa, s);
    scratch.resize(l.padFloats + l.vFloats + l.mFloats);
    float* pad = scratch.data();
    float* V = pad + l.padFloats;  // [xi][c][tilesPadded], xi sets vStride apart
    float* M = V + l.vFloats;      // [xi][outC][tilesPadded], xi sets mStride apart
    const size_t Tp = l.tilesPadded, inPlane = static_cast<size_t>(s.h) * s.w;
    const int wq = l.ph.wq;

    cv::parallel_for_(cv::Range(0, s.c), [&](const cv::Range& r) {
        for (int q = r.start; q < r.end; q++) {
            float* d = pad + q * l.ph.chan;
            fillPhases(Isa::Scalar, l.padded, l.ph, input + q * inPlane, d);
            for (int ty = 0; ty < l.tilesY; ty++) {
                for (int tx = 0; tx < l.tilesX; tx++) {
                    const size_t t = static_cast<size_t>(ty) * l.tilesX + tx;
                    const float* base = d + static_cast<size_t>(4 * ty) * wq + 4 * tx;
                    float rows[6][6];  // rows[i][x] = (B^T d)[i][x]
                    for (int x = 0; x < 6; x++) {
                        float col[6], v[6];
                        for (int j = 0; j < 6; j++) col[j] = base[static_cast<size_t>(j) * wq + x];
                        inputTransform6(col, v);
                        for (int i = 0; i < 6; i++) rows[i][x] = v[i];
                    }
                    for (int i = 0; i < 6; i++) {
                        float v[6];
                        inputTransform6(rows[i], v);
                        for (int j = 0; j < 6; j++) V[(i * 6 + j) * l.vStride + q * Tp + t] = v[j];
                    }
                }
            }
            for (int xi = 0; xi < 36; xi++) {
                float* row = V + xi * l.vStride + q * Tp;
                std::fill(row + l.tiles, row + Tp, 0.f);
            }
        }
    });

    const int blocks = (s.outC + tk.rows - 1) / tk.rows;
    const std::vector<float> zeros(static_cast<size_t>(tk.rows), 0.f);
    std::vector<ptrdiff_t> koff(s.c);
    for (int k = 0; k < s.c; k++) koff[k] = static_cast<ptrdiff_t>(k * Tp);
    const size_t setFloats = static_cast<size_t>(blocks) * tk.rows * s.c;
    constexpr int kTilesPerChunk = 4;
    const int gemmTiles = static_cast<int>(Tp / tk.cols);
    const int chunks = (gemmTiles + kTilesPerChunk - 1) / kTilesPerChunk;
    const Activation none;
    cv::parallel_for_(cv::Range(0, 36 * blocks * chunks), [&](const cv::Range& r) {
        alignas(64) float tmp[kAvx512Rows * kAvx512Cols];
        for (int task = r.start; task < r.end; task++) {
            const int xi = task / (blocks * chunks);
            const int block = task / chunks % blocks;
            const int chunk = task % chunks;
            const int o0 = block * tk.rows;
            const int rows = std::min(tk.rows, s.outC - o0);
            TileArgs t{s.c, packed + xi * setFloats + static_cast<size_t>(block) * tk.rows * s.c,
                       V + xi * l.vStride, koff.data(), 0, zeros.data(), none, tmp};
            const int tileEnd = std::min(gemmTiles, (chunk + 1) * kTilesPerChunk);
            for (int tile = chunk * kTilesPerChunk; tile < tileEnd; tile++) {
                t.p0 = static_cast<ptrdiff_t>(tile) * tk.cols;
                tk.run(t);
                for (int m = 0; m < rows; m++)
                    std::memcpy(M + xi * l.mStride + (o0 + m) * Tp + t.p0, tmp + m * tk.cols,
                                tk.cols * sizeof(float));
            }
        }
    });

    const size_t outPlane = static_cast<size_t>(s.outH) * s.outW;
    cv::parallel_for_(cv::Range(0, s.outC), [&](const cv::Range& r) {
        for (int o = r.start; o < r.end; o++) {
            const float b = bias ? bias[o] : 0.f;
            float* out = output + o * outPlane;
            for (size_t t = 0; t < l.tiles; t++) {
                const int ty = static_cast<int>(t / l.tilesX), tx = static_cast<int>(t % l.tilesX);
                float cols[6][4];  // cols[i][x] = (m A)[i][x]
                for (int i = 0; i < 6; i++) {
                    float m[6];
                    for (int j = 0; j < 6; j++) m[j] = M[(i * 6 + j) * l.mStride + o * Tp + t];
                    outputTransform6(m, cols[i]);
                }
                for (int x = 0; x < 4; x++) {
                    const int ox = 4 * tx + x;
                    if (ox >= s.outW) break;
                    float m[6], y[4];
                    for (int i = 0; i < 6; i++) m[i] = cols[i][x];
                    outputTransform6(m, y);
                    for (int i = 0; i < 4; i++) {
                        const int oy = 4 * ty + i;
                        if (oy < s.outH) out[static_cast<size_t>(oy) * s.outW + ox] = activate(b + y[i], act);
                    }
                }
            }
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
