#include "layers/conv_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>

#include "layers/conv_kernels_internal.h"

namespace ncnn::detail::kernels {

using namespace internal;

namespace {

// ------------------------------------------------------------ shared pieces

// Floats after each block of phase planes that a vector load running past
// the last needed column may touch (a GEMM tile read in place reads at most
// 31 past its last pixel); zero, never part of a result.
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
// What a tile computes: TileArgs in conv_kernels_internal.h.

void tileScalar(const TileArgs& t) {
    float total[kScalarRows][kScalarCols];
    for (int m = 0; m < kScalarRows; m++)
        for (int j = 0; j < kScalarCols; j++) total[m][j] = t.bias[m];
    for (int k0 = 0; k0 < t.k; k0 += kChunk) {
        const int k1 = std::min(t.k, k0 + kChunk);
        float acc[kScalarRows][kScalarCols] = {};
        for (int k = k0; k < k1; k++) {
            const float* x = t.in + t.koff[k];
            const float* w = t.w + static_cast<size_t>(k) * kScalarRows;
            for (int m = 0; m < kScalarRows; m++)
                for (int j = 0; j < kScalarCols; j++) acc[m][j] = std::fma(w[m], x[j], acc[m][j]);
        }
        for (int m = 0; m < kScalarRows; m++)
            for (int j = 0; j < kScalarCols; j++) total[m][j] += acc[m][j];
    }
    for (int m = 0; m < t.rows; m++)
        for (int j = 0; j < t.cols; j++)
            t.out[m * t.outStride + j] = activate(total[m][j], channelActivation(t.act, m));
}

__attribute__((target("avx2,fma"))) inline void chunkAvx2(const TileArgs& t, int k0, int k1,
                                                          __m256 (&acc)[kAvx2Rows][kAvx2Vectors]) {
#pragma GCC unroll 4
    for (int m = 0; m < kAvx2Rows; m++)
#pragma GCC unroll 3
        for (int v = 0; v < kAvx2Vectors; v++) acc[m][v] = _mm256_setzero_ps();
    const float* w = t.w + static_cast<size_t>(k0) * kAvx2Rows;
    for (int k = k0; k < k1; k++, w += kAvx2Rows) {
        const float* x = t.in + t.koff[k];
        const __m256 x0 = _mm256_loadu_ps(x), x1 = _mm256_loadu_ps(x + 8), x2 = _mm256_loadu_ps(x + 16);
#pragma GCC unroll 4
        for (int m = 0; m < kAvx2Rows; m++) {
            const __m256 wm = _mm256_broadcast_ss(w + m);
            acc[m][0] = _mm256_fmadd_ps(wm, x0, acc[m][0]);
            acc[m][1] = _mm256_fmadd_ps(wm, x1, acc[m][1]);
            acc[m][2] = _mm256_fmadd_ps(wm, x2, acc[m][2]);
        }
    }
}

// As tileAvx512: the total in registers for one chunk, in `total` between
// chunks otherwise.
__attribute__((target("avx2,fma"))) void tileAvx2(const TileArgs& t) {
    alignas(32) float total[kAvx2Rows * kAvx2Cols];
    __m256 acc[kAvx2Rows][kAvx2Vectors];
    int k0 = 0;
    for (;;) {
        const int k1 = std::min(t.k, k0 + kChunk);
        chunkAvx2(t, k0, k1, acc);
        const bool first = k0 == 0, last = k1 == t.k;
        if (last) {
            for (int m = 0; m < t.rows; m++) {
                float* o = t.out + m * t.outStride;
                const Activation act = channelActivation(t.act, m);
#pragma GCC unroll 3
                for (int v = 0; v < kAvx2Vectors; v++) {
                    const __m256 b =
                        first ? _mm256_set1_ps(t.bias[m]) : _mm256_load_ps(total + m * kAvx2Cols + 8 * v);
                    const __m256 r = activateAvx2(_mm256_add_ps(b, acc[m][v]), act);
                    if (8 * v + 8 <= t.cols)
                        _mm256_storeu_ps(o + 8 * v, r);
                    else if (8 * v < t.cols)
                        _mm256_maskstore_ps(o + 8 * v, laneMaskAvx2(t.cols - 8 * v), r);
                }
            }
            return;
        }
#pragma GCC unroll 4
        for (int m = 0; m < kAvx2Rows; m++)
#pragma GCC unroll 3
            for (int v = 0; v < kAvx2Vectors; v++) {
                float* p = total + m * kAvx2Cols + 8 * v;
                const __m256 b = first ? _mm256_set1_ps(t.bias[m]) : _mm256_load_ps(p);
                _mm256_store_ps(p, _mm256_add_ps(b, acc[m][v]));
            }
        k0 = k1;
    }
}

// One chunk of weights k0 .. k1 - 1 accumulated from zero into acc.
template <int V>
__attribute__((target("avx512f"))) inline void chunkAvx512(const TileArgs& t, int k0, int k1,
                                                           __m512 (&acc)[kAvx512Rows][V]) {
#pragma GCC unroll 8
    for (int m = 0; m < kAvx512Rows; m++)
#pragma GCC unroll 3
        for (int v = 0; v < V; v++) acc[m][v] = _mm512_setzero_ps();
    const float* w = t.w + static_cast<size_t>(k0) * kAvx512Rows;
    for (int k = k0; k < k1; k++, w += kAvx512Rows) {
        const float* x = t.in + t.koff[k];
        __m512 xv[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; v++) xv[v] = _mm512_loadu_ps(x + 16 * v);
#pragma GCC unroll 8
        for (int m = 0; m < kAvx512Rows; m++) {
            const __m512 wm = _mm512_set1_ps(w[m]);
#pragma GCC unroll 3
            for (int v = 0; v < V; v++) acc[m][v] = _mm512_fmadd_ps(wm, xv[v], acc[m][v]);
        }
    }
}

// The total (bias, then each chunk added in turn) stays in registers when
// one chunk covers every weight; otherwise it lives in `total` between
// chunks, the last chunk's sum going straight to the store.
template <int V>
__attribute__((target("avx512f"))) void tileAvx512(const TileArgs& t) {
    constexpr int cols = 16 * V;
    alignas(64) float total[kAvx512Rows * cols];
    __m512 acc[kAvx512Rows][V];
    __mmask16 store[V];
    for (int v = 0; v < V; v++) store[v] = laneMask16(t.cols - 16 * v);
    int k0 = 0;
    for (;;) {
        const int k1 = std::min(t.k, k0 + kChunk);
        chunkAvx512<V>(t, k0, k1, acc);
        const bool first = k0 == 0, last = k1 == t.k;
        if (last) {
            for (int m = 0; m < t.rows; m++) {
                float* o = t.out + m * t.outStride;
                const Activation act = channelActivation(t.act, m);
#pragma GCC unroll 3
                for (int v = 0; v < V; v++) {
                    const __m512 b =
                        first ? _mm512_set1_ps(t.bias[m]) : _mm512_load_ps(total + m * cols + 16 * v);
                    _mm512_mask_storeu_ps(o + 16 * v, store[v], activateAvx512(_mm512_add_ps(b, acc[m][v]), act));
                }
            }
            return;
        }
#pragma GCC unroll 8
        for (int m = 0; m < kAvx512Rows; m++)
#pragma GCC unroll 3
            for (int v = 0; v < V; v++) {
                float* p = total + m * cols + 16 * v;
                const __m512 b = first ? _mm512_set1_ps(t.bias[m]) : _mm512_load_ps(p);
                _mm512_store_ps(p, _mm512_add_ps(b, acc[m][v]));
            }
        k0 = k1;
    }
}

// ------------------------------------------------------------ GEMM panels
//
// The inputs of a run of output pixels p0 .. p0 + n - 1 (p = y * outW + x),
// for every weight k: source value of output (y, x) at src[koff[k] + y *
// gridW + x], copied into a panel of K x cols (columns past n zero).

struct PanelSource {
    const float* src;
    const ptrdiff_t* koff;
    int k, gridW, outW;
};

// n floats (n <= 16 V) from `from` to `to`.
template <int V>
__attribute__((target("avx512f"))) inline void copyRunAvx512(const float* from, float* to, int n) {
#pragma GCC unroll 3
    for (int v = 0; v < V; v++) {
        const __mmask16 m = laneMask16(n - 16 * v);
        if (m) _mm512_mask_storeu_ps(to + 16 * v, m, _mm512_maskz_loadu_ps(m, from + 16 * v));
    }
}

template <int V>
__attribute__((target("avx512f"))) void packPanelAvx512(const PanelSource& ps, ptrdiff_t p0, int n, float* panel) {
    constexpr int cols = 16 * V;
    if (n < cols)
        for (int k = 0; k < ps.k; k++)
#pragma GCC unroll 3
            for (int v = 0; v < V; v++) _mm512_store_ps(panel + k * cols + 16 * v, _mm512_setzero_ps());
    const ptrdiff_t y0 = p0 / ps.outW;
    const int x0 = static_cast<int>(p0 - y0 * ps.outW);
    if (n == cols && x0 + cols <= ps.outW) {  // a whole tile in one output row
        const float* base = ps.src + y0 * ps.gridW + x0;
        for (int k = 0; k < ps.k; k++) {
            const float* from = base + ps.koff[k];
#pragma GCC unroll 3
            for (int v = 0; v < V; v++)
                _mm512_store_ps(panel + k * cols + 16 * v, _mm512_loadu_ps(from + 16 * v));
        }
        return;
    }
    ptrdiff_t y = y0;
    int x = x0;
    for (int j = 0; j < n;) {
        const int run = std::min(ps.outW - x, n - j);
        const float* base = ps.src + y * ps.gridW + x;
        for (int k = 0; k < ps.k; k++) copyRunAvx512<V>(base + ps.koff[k], panel + k * cols + j, run);
        j += run;
        y++;
        x = 0;
    }
}

void packPanelPlain(const PanelSource& ps, int cols, ptrdiff_t p0, int n, float* panel) {
    if (n < cols) std::fill(panel, panel + static_cast<size_t>(ps.k) * cols, 0.f);
    ptrdiff_t y = p0 / ps.outW;
    int x = static_cast<int>(p0 - y * ps.outW);
    for (int j = 0; j < n;) {
        const int run = std::min(ps.outW - x, n - j);
        const float* base = ps.src + y * ps.gridW + x;
        for (int k = 0; k < ps.k; k++) std::memcpy(panel + k * cols + j, base + ps.koff[k], run * sizeof(float));
        j += run;
        y++;
        x = 0;
    }
}

void packPanel(Isa isa, const PanelSource& ps, int cols, ptrdiff_t p0, int n, float* panel) {
    if (isa == Isa::Avx512)
        packPanelAvx512<kAvx512Vectors>(ps, p0, n, panel);
    else
        packPanelPlain(ps, cols, p0, n, panel);
}

// 64-byte aligned floats, kept per thread between calls.
float* threadPanel(size_t floats) {
    thread_local std::vector<float> buf;
    if (buf.size() < floats + 16) buf.resize(floats + 16);
    auto addr = reinterpret_cast<uintptr_t>(buf.data());
    return buf.data() + ((64 - addr % 64) % 64) / sizeof(float);
}

// ------------------------------------------------------------ depthwise rows
//
// One channel straight from its plane: out[y][x] = act(bias + sum over taps
// (ky, kx) of w[ky][kx] * in(y * s + ky - padTop, x * s + kx - padLeft)),
// one running sum in tap order, positions outside the plane reading the pad
// value. Rows outside the plane are read from a row of pad values; columns
// outside it are masked off the vector loads (which then take the pad value
// and touch no memory there).
struct DwArgs {
    const float* in;      // the channel's h x w plane
    const float* padRow;  // w pad values
    int h, w, outH, outW, stride, padLeft, padTop;
    float padValue;
    const float* wt;  // 9 weights
    float bias;
    Activation act;
    float* dst;
};

// Input rows iy0, iy0 + 1, ... (n of them): the plane's or the pad row.
inline void dwRowRun(const DwArgs& a, int iy0, int n, const float** rows) {
    for (int i = 0; i < n; i++) {
        const int iy = iy0 + i;
        rows[i] = iy >= 0 && iy < a.h ? a.in + static_cast<size_t>(iy) * a.w : a.padRow;
    }
}

void dwScalar(const DwArgs& a) {
    for (int y = 0; y < a.outH; y++) {
        const float* rows[3];
        dwRowRun(a, y * a.stride - a.padTop, 3, rows);
        float* o = a.dst + static_cast<size_t>(y) * a.outW;
        for (int x = 0; x < a.outW; x++) {
            float acc = a.bias;
            for (int ky = 0; ky < 3; ky++)
                for (int kx = 0; kx < 3; kx++) {
                    const int ix = x * a.stride + kx - a.padLeft;
                    acc = std::fma(a.wt[ky * 3 + kx], ix >= 0 && ix < a.w ? rows[ky][ix] : a.padValue, acc);
                }
            o[x] = activate(acc, a.act);
        }
    }
}

// Lanes i of a load at column `start` that fall inside 0 .. w - 1.
inline __mmask16 columnMask16(int start, int w) {
    const int lo = std::max(0, -start), hi = std::min(16, w - start);
    return hi <= lo ? 0 : static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
}

__attribute__((target("avx512f"))) inline __m512 loadColumns512(const float* row, int start, int w, __m512 pad) {
    if (start >= 0 && start + 16 <= w) return _mm512_loadu_ps(row + start);
    return _mm512_mask_loadu_ps(pad, columnMask16(start, w), row + start);
}

// Four output rows at a time: one running sum per output, so the rows'
// sums are four independent chains of fused multiply-adds.
constexpr int kDwRows = 4;

// What one row group of the AVX-512 depthwise kernel keeps in registers.
struct DwAvx512Consts {
    __m512 wt[9];
    __m512 bias, pad;
    __m512i even, odd;
};

// Output rows y0 .. y0 + kDwRows - 1, columns x .. x + 16 V - 1: 4 V sums at
// once. Output row y0 + r, tap row ky reads input row run[r * S + ky] (rows
// past the last output repeat computations that are not stored).
template <int S, int V>
__attribute__((target("avx512f"))) inline void dwBlockAvx512(const DwArgs& a, const DwAvx512Consts& k,
                                                             const float* const* run, int y0, int nr, int x) {
    __m512 acc[kDwRows][V];
#pragma GCC unroll 4
    for (int r = 0; r < kDwRows; r++)
#pragma GCC unroll 2
        for (int v = 0; v < V; v++) acc[r][v] = k.bias;
    if constexpr (S == 1) {
        const int base = x - a.padLeft;
        if (base >= 0 && base + 16 * V + 2 <= a.w) {
#pragma GCC unroll 3
            for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 3
                for (int kx = 0; kx < 3; kx++)
#pragma GCC unroll 4
                    for (int r = 0; r < kDwRows; r++)
#pragma GCC unroll 2
                        for (int v = 0; v < V; v++)
                            acc[r][v] = _mm512_fmadd_ps(k.wt[ky * 3 + kx],
                                                        _mm512_loadu_ps(run[r + ky] + base + kx + 16 * v), acc[r][v]);
        } else {
            __mmask16 m[V][3];
            for (int v = 0; v < V; v++)
                for (int kx = 0; kx < 3; kx++) m[v][kx] = columnMask16(base + 16 * v + kx, a.w);
#pragma GCC unroll 3
            for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 3
                for (int kx = 0; kx < 3; kx++)
#pragma GCC unroll 4
                    for (int r = 0; r < kDwRows; r++)
#pragma GCC unroll 2
                        for (int v = 0; v < V; v++)
                            acc[r][v] = _mm512_fmadd_ps(
                                k.wt[ky * 3 + kx],
                                _mm512_mask_loadu_ps(k.pad, m[v][kx], run[r + ky] + base + kx + 16 * v), acc[r][v]);
        }
    } else {
        // Lane i, tap kx reads column base + 2 i + kx: the even and odd
        // elements of the 32 columns from base, and the even ones of the 32
        // from base + 2.
        const int base0 = 2 * x - a.padLeft;
        const bool inside = base0 >= 0 && base0 + 32 * V + 2 <= a.w;
#pragma GCC unroll 3
        for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 4
            for (int r = 0; r < kDwRows; r++)
#pragma GCC unroll 2
                for (int v = 0; v < V; v++) {
                    const float* row = run[2 * r + ky];
                    const int base = base0 + 32 * v;
                    __m512 c0, c1, c2, c3;
                    if (inside) {
                        c0 = _mm512_loadu_ps(row + base), c1 = _mm512_loadu_ps(row + base + 16);
                        c2 = _mm512_loadu_ps(row + base + 2), c3 = _mm512_loadu_ps(row + base + 18);
                    } else {
                        c0 = loadColumns512(row, base, a.w, k.pad), c1 = loadColumns512(row, base + 16, a.w, k.pad);
                        c2 = loadColumns512(row, base + 2, a.w, k.pad),
                        c3 = loadColumns512(row, base + 18, a.w, k.pad);
                    }
                    acc[r][v] = _mm512_fmadd_ps(k.wt[ky * 3], _mm512_permutex2var_ps(c0, k.even, c1), acc[r][v]);
                    acc[r][v] = _mm512_fmadd_ps(k.wt[ky * 3 + 1], _mm512_permutex2var_ps(c0, k.odd, c1), acc[r][v]);
                    acc[r][v] = _mm512_fmadd_ps(k.wt[ky * 3 + 2], _mm512_permutex2var_ps(c2, k.even, c3), acc[r][v]);
                }
    }
    for (int v = 0; v < V; v++) {
        const __mmask16 store = laneMask16(a.outW - x - 16 * v);
        for (int r = 0; r < nr; r++)
            _mm512_mask_storeu_ps(a.dst + static_cast<size_t>(y0 + r) * a.outW + x + 16 * v, store,
                                  activateAvx512(acc[r][v], a.act));
    }
}

// Two vectors per row where the row has them (eight chains of fused
// multiply-adds cover the latency), one for the rest.
template <int S>
__attribute__((target("avx512f"))) void dwAvx512Stride(const DwArgs& a) {
    DwAvx512Consts k;
    for (int t = 0; t < 9; t++) k.wt[t] = _mm512_set1_ps(a.wt[t]);
    k.bias = _mm512_set1_ps(a.bias), k.pad = _mm512_set1_ps(a.padValue);
    k.even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    k.odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    constexpr int kRun = S * (kDwRows - 1) + 3;
    for (int y0 = 0; y0 < a.outH; y0 += kDwRows) {
        const int nr = std::min(kDwRows, a.outH - y0);
        const float* run[kRun];
        dwRowRun(a, y0 * S - a.padTop, kRun, run);
        int x = 0;
        for (; x + 16 < a.outW; x += 32) dwBlockAvx512<S, 2>(a, k, run, y0, nr, x);
        if (x < a.outW) dwBlockAvx512<S, 1>(a, k, run, y0, nr, x);
    }
}

void dwAvx512(const DwArgs& a) { a.stride == 1 ? dwAvx512Stride<1>(a) : dwAvx512Stride<2>(a); }

// Lanes i of an 8-float load at column `start` inside 0 .. w - 1.
__attribute__((target("avx2,fma"))) inline __m256i columnMask8(int start, int w) {
    const __m256i col = _mm256_add_epi32(_mm256_set1_epi32(start), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), col),
                               _mm256_cmpgt_epi32(_mm256_set1_epi32(w), col));
}

__attribute__((target("avx2,fma"))) inline __m256 loadColumns256(const float* row, int start, int w, __m256 pad) {
    if (start >= 0 && start + 8 <= w) return _mm256_loadu_ps(row + start);
    const __m256i m = columnMask8(start, w);
    return _mm256_blendv_ps(pad, _mm256_maskload_ps(row + start, m), _mm256_castsi256_ps(m));
}

__attribute__((target("avx2,fma"))) inline __m256 evenOf(__m256 a, __m256 b) {
    const __m256 s = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // a0 a2 b0 b2 a4 a6 b4 b6
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2,fma"))) inline __m256 oddOf(__m256 a, __m256 b) {
    const __m256 s = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
}

template <int S>
__attribute__((target("avx2,fma"))) void dwAvx2Stride(const DwArgs& a) {
    __m256 wt[9];
    for (int t = 0; t < 9; t++) wt[t] = _mm256_set1_ps(a.wt[t]);
    const __m256 bias = _mm256_set1_ps(a.bias), pad = _mm256_set1_ps(a.padValue);
    constexpr int kRun = S * (kDwRows - 1) + 3;
    for (int y0 = 0; y0 < a.outH; y0 += kDwRows) {
        const int nr = std::min(kDwRows, a.outH - y0);
        const float* run[kRun];
        dwRowRun(a, y0 * S - a.padTop, kRun, run);
        for (int x = 0; x < a.outW; x += 8) {
            __m256 acc[kDwRows];
#pragma GCC unroll 4
            for (int r = 0; r < kDwRows; r++) acc[r] = bias;
            if constexpr (S == 1) {
                const int base = x - a.padLeft;
                if (base >= 0 && base + 10 <= a.w) {
#pragma GCC unroll 3
                    for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 3
                        for (int kx = 0; kx < 3; kx++)
#pragma GCC unroll 4
                            for (int r = 0; r < kDwRows; r++)
                                acc[r] = _mm256_fmadd_ps(wt[ky * 3 + kx], _mm256_loadu_ps(run[r + ky] + base + kx),
                                                         acc[r]);
                } else {
#pragma GCC unroll 3
                    for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 3
                        for (int kx = 0; kx < 3; kx++)
#pragma GCC unroll 4
                            for (int r = 0; r < kDwRows; r++)
                                acc[r] = _mm256_fmadd_ps(wt[ky * 3 + kx],
                                                         loadColumns256(run[r + ky], base + kx, a.w, pad), acc[r]);
                }
            } else {
                const int base = 2 * x - a.padLeft;
#pragma GCC unroll 3
                for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 4
                    for (int r = 0; r < kDwRows; r++) {
                        const float* row = run[2 * r + ky];
                        const __m256 c0 = loadColumns256(row, base, a.w, pad),
                                     c1 = loadColumns256(row, base + 8, a.w, pad);
                        const __m256 c2 = loadColumns256(row, base + 2, a.w, pad),
                                     c3 = loadColumns256(row, base + 10, a.w, pad);
                        acc[r] = _mm256_fmadd_ps(wt[ky * 3], evenOf(c0, c1), acc[r]);
                        acc[r] = _mm256_fmadd_ps(wt[ky * 3 + 1], oddOf(c0, c1), acc[r]);
                        acc[r] = _mm256_fmadd_ps(wt[ky * 3 + 2], evenOf(c2, c3), acc[r]);
                    }
            }
            const __m256i store = laneMaskAvx2(a.outW - x);
            for (int r = 0; r < nr; r++)
                _mm256_maskstore_ps(a.dst + static_cast<size_t>(y0 + r) * a.outW + x, store,
                                    activateAvx2(acc[r], a.act));
        }
    }
}

void dwAvx2(const DwArgs& a) { a.stride == 1 ? dwAvx2Stride<1>(a) : dwAvx2Stride<2>(a); }

}  // namespace

// ------------------------------------------------------------ public

TileKind internal::tileKind(Isa isa) {
    switch (isa) {
    case Isa::Avx512: return {kAvx512Rows, kAvx512Cols, tileAvx512<kAvx512Vectors>};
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
    PanelSource ps{input, koff.data(), K, s.w, s.outW};
    if (direct) {
        const size_t plane = static_cast<size_t>(s.h) * s.w;
        for (int k = 0; k < K; k++) koff[k] = static_cast<ptrdiff_t>(k * plane);
    } else {
        const Phases ph = phasesFor(s);
        // Grown, never shrunk: a resize to a larger size would write every
        // new float on each call after a smaller layer.
        if (scratch.size() < ph.chan * s.c) scratch.resize(ph.chan * s.c);
        float* buf = scratch.data();
        const size_t inPlane = static_cast<size_t>(s.h) * s.w;
        cv::parallel_for_(cv::Range(0, s.c), [&](const cv::Range& r) {
            for (int q = r.start; q < r.end; q++) fillPhases(isa, s, ph, input + q * inPlane, buf + q * ph.chan);
        });
        for (int i = 0; i < s.c; i++)
            for (int ky = 0; ky < s.kh; ky++)
                for (int kx = 0; kx < s.kw; kx++)
                    koff[(i * s.kh + ky) * s.kw + kx] = static_cast<ptrdiff_t>(i * ph.chan + ph.tapOffset(ky, kx));
        ps.src = buf;
        ps.gridW = ph.wq;
    }
    const ptrdiff_t outPlane = static_cast<ptrdiff_t>(s.outH) * s.outW;
    const ptrdiff_t tiles = (outPlane + tk.cols - 1) / tk.cols;
    const int blocks = (s.outC + tk.rows - 1) / tk.rows;
    std::vector<float> biasPadded(static_cast<size_t>(blocks) * tk.rows, 0.f);
    if (bias) std::copy(bias, bias + s.outC, biasPadded.begin());
    // A task packs the panels of a run of tiles (at most about 256 KB, so
    // they stay in the core's cache) and runs a range of weight blocks over
    // them, each block's weights read once per run.
    const size_t panelFloats = static_cast<size_t>(K) * tk.cols;
    const ptrdiff_t tilesPerRun =
        std::max<ptrdiff_t>(1, std::min<ptrdiff_t>(16, (256 * 1024 / sizeof(float)) / static_cast<ptrdiff_t>(panelFloats)));
    const ptrdiff_t runs = (tiles + tilesPerRun - 1) / tilesPerRun;
    // Enough tasks for every thread: split the blocks when the runs are few.
    const int threads = std::max(1, cv::getNumThreads());
    const int groups = static_cast<int>(
        std::min<ptrdiff_t>(blocks, std::max<ptrdiff_t>(1, (2 * threads + runs - 1) / runs)));
    const int blocksPerGroup = (blocks + groups - 1) / groups;

    const bool fewBlocks = blocks <= 3;
    std::vector<ptrdiff_t> panelOff(K);
    for (int k = 0; k < K; k++) panelOff[k] = static_cast<ptrdiff_t>(k) * tk.cols;

    cv::parallel_for_(cv::Range(0, static_cast<int>(runs * groups)), [&](const cv::Range& r) {
        float* panels = threadPanel(panelFloats * tilesPerRun);
        std::vector<const float*> in(static_cast<size_t>(tilesPerRun));
        for (int task = r.start; task < r.end; task++) {
            const ptrdiff_t run = task / groups;
            const int group = task % groups;
            const ptrdiff_t t0 = run * tilesPerRun, t1 = std::min(tiles, t0 + tilesPerRun);
            // Packing pays when many weight blocks read the panel. With few,
            // a tile whose pixels lie in one row of the source is read in
            // place (a vector may then read up to cols - 1 floats past the
            // tile's last pixel: within the slack of the phases, but past the
            // end of a caller's blob, so a partial tile there is packed).
            for (ptrdiff_t tile = t0; tile < t1; tile++) {
                const ptrdiff_t p0 = tile * tk.cols;
                const int n = static_cast<int>(std::min<ptrdiff_t>(tk.cols, outPlane - p0));
                const ptrdiff_t y = p0 / s.outW;
                const int x = static_cast<int>(p0 - y * s.outW);
                const bool inPlace = fewBlocks && (direct ? n == tk.cols : x + n <= s.outW);
                float* panel = panels + (tile - t0) * panelFloats;
                if (inPlace)
                    in[tile - t0] = ps.src + y * ps.gridW + x;
                else
                    packPanel(isa, ps, tk.cols, p0, n, panel), in[tile - t0] = panel;
            }
            const int b1 = std::min(blocks, (group + 1) * blocksPerGroup);
            for (ptrdiff_t tile = t0; tile < t1; tile++) {
                const ptrdiff_t p0 = tile * tk.cols;
                const bool packedTile = in[tile - t0] == panels + (tile - t0) * panelFloats;
                for (int block = group * blocksPerGroup; block < b1; block++) {
                    const int o0 = block * tk.rows;
                    Activation blockAct = act;
                    if (act.type == 3) blockAct.slopes += o0;
                    TileArgs t{K,
                               packed + static_cast<size_t>(block) * tk.rows * K,
                               in[tile - t0],
                               packedTile ? panelOff.data() : koff.data(),
                               biasPadded.data() + o0,
                               blockAct,
                               output + o0 * outPlane + p0,
                               outPlane,
                               std::min(tk.rows, s.outC - o0),
                               static_cast<int>(std::min<ptrdiff_t>(tk.cols, outPlane - p0))};
                    tk.run(t);
                }
            }
        }
    });
}

void depthwise3x3(Isa isa, const ConvShape& s, const float* input, const float* weights, const float* bias,
                  const Activation& act, float* output, std::vector<float>& scratch) {
    if (scratch.size() < static_cast<size_t>(s.w)) scratch.resize(static_cast<size_t>(s.w));
    std::fill(scratch.begin(), scratch.begin() + s.w, s.padValue);
    void (*run)(const DwArgs&) = isa == Isa::Avx512 ? dwAvx512 : isa == Isa::Avx2 ? dwAvx2 : dwScalar;
    const size_t inPlane = static_cast<size_t>(s.h) * s.w, outPlane = static_cast<size_t>(s.outH) * s.outW;
    cv::parallel_for_(cv::Range(0, s.c), [&](const cv::Range& r) {
        for (int q = r.start; q < r.end; q++)
            run(DwArgs{input + q * inPlane, scratch.data(), s.h, s.w, s.outH, s.outW, s.stride, s.padLeft, s.padTop,
                       s.padValue, weights + 9 * q, bias ? bias[q] : 0.f, channelActivation(act, q),
                       output + q * outPlane});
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
                output[(static_cast<size_t>(o) * s.outH + y) * s.outW + x] = activate(acc, channelActivation(act, o));
            }
        }
    }
}

}  // namespace ncnn::detail::kernels
