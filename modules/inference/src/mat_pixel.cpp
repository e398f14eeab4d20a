// Pixel import of ncnn::Mat: 8-bit interleaved pixels to planar float
// channels, the optional colour conversion, ncnn's fixed-point bilinear resize
// and the per-channel mean / scale step.
//
// The resize reproduces ncnn's 8-bit arithmetic exactly, not a float bilinear
// filter, because networks were trained and thresholds tuned on its output.
// Per destination coordinate d along an axis of source size n and
// destination size m:
//
//   f  = (float)((d + 0.5) * (n / (double)m) - 0.5)
//   s  = floor(f);  f -= s
//   s < 0        ->  s = 0,     f = 0
//   s >= n - 1   ->  s = n - 2, f = 1
//   c0 = sat16(round((1 - f) * 2048)),  c1 = sat16(round(f * 2048))
//
// (round: halves away from zero). The horizontal pass gives per source row
// r[x] = (S[s] * c0 + S[s + 1] * c1) >> 4 for each channel; the vertical pass
// combines the rows s and s + 1 as
// D = (((c0 * r0) >> 16) + ((c1 * r1) >> 16) + 2) >> 2.
//
// A source axis of a single pixel would make the edge rule address pixel -1;
// there both taps read pixel 0, which keeps the value (c0 + c1 = 2048).
//
// The 3-channel types have AVX2 and AVX-512 versions chosen at run time
// (mat_pixel_isa.h). They keep the horizontal results in one plane per
// channel instead of interleaved, so that the vertical pass writes the float
// channels directly; every value is computed with the same integer
// operations as the scalar path, which makes the results identical.
#include "ncnn/mat.h"

#include "mat_pixel_isa.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

// GCC 12 takes the undefined pass-through operand of the AVX-512 gather and
// shift intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <vector>

namespace ncnn {
namespace {
namespace kernels = detail::kernels;

constexpr int kCoefBits = 11;  // coefficients are fractions of 2048
constexpr int kCoefScale = 1 << kCoefBits;

// Channel counts of a pixel type: the interleaved source and the Mat made.
struct PixelLayout {
    int source = 0;
    int target = 0;
};

bool describe(int type, PixelLayout& layout) {
    switch (type) {
        case Mat::PIXEL_RGB:
        case Mat::PIXEL_BGR:
        case Mat::PIXEL_RGB2BGR:
        case Mat::PIXEL_BGR2RGB:
            layout = {3, 3};
            return true;
        case Mat::PIXEL_GRAY:
            layout = {1, 1};
            return true;
        case Mat::PIXEL_RGBA:
        case Mat::PIXEL_BGRA:
            layout = {4, 4};
            return true;
        case Mat::PIXEL_RGB2GRAY:
        case Mat::PIXEL_BGR2GRAY:
            layout = {3, 1};
            return true;
        case Mat::PIXEL_GRAY2RGB:
        case Mat::PIXEL_GRAY2BGR:
            layout = {1, 3};
            return true;
        default:
            return false;
    }
}

// True when pixels, sizes and stride describe a readable image: rows of at
// least w * channels bytes, stride bytes apart.
bool validImage(const unsigned char* pixels, int w, int h, long long stride, int channels) {
    return pixels != nullptr && w > 0 && h > 0 && stride >= static_cast<long long>(w) * channels;
}

// Row bytes of packed pixels, or -1 (refused by validImage) when w is not
// positive or the row would not fit an int.
int packedStride(int w, int channels) {
    return w > 0 && w <= std::numeric_limits<int>::max() / channels ? w * channels : -1;
}

// Interleaved pixels with SC channels to planar rows: out[k][x] takes
// source channel map[k] of pixel x.
template <int SC, int TC>
void deinterleave(const unsigned char* s, size_t width, float* const* out, const int* map) {
    static_assert(TC == 1 || TC == 3 || TC == 4, "pixel formats have 1, 3 or 4 channels");
    float* o0 = out[0];
    float* o1 = TC >= 3 ? out[1] : nullptr;
    float* o2 = TC >= 3 ? out[2] : nullptr;
    float* o3 = TC == 4 ? out[3] : nullptr;
    const int m0 = map[0], m1 = map[1], m2 = map[2], m3 = map[3];
    // Spelled out: the compiler does not unroll the channel loop itself.
    for (size_t x = 0; x < width; x++, s += SC) {
        o0[x] = static_cast<float>(s[m0]);
        if constexpr (TC >= 3) {
            o1[x] = static_cast<float>(s[m1]);
            o2[x] = static_cast<float>(s[m2]);
        }
        if constexpr (TC == 4) o3[x] = static_cast<float>(s[m3]);
    }
}

// One row of `width` source pixels of a supported type to the rows out[k] of
// the Mat's channels.
void convertRow(const unsigned char* s, int type, size_t width, float* const* out) {
    static constexpr int kKeep[4] = {0, 1, 2, 3};
    static constexpr int kSwap[4] = {2, 1, 0, 3};
    static constexpr int kReplicate[4] = {0, 0, 0, 0};
    switch (type) {
        case Mat::PIXEL_RGB2GRAY:
        case Mat::PIXEL_BGR2GRAY: {
            // ncnn's integer weights, not ITU-R 601 as cvtColor rounds them.
            const int wFirst = type == Mat::PIXEL_RGB2GRAY ? 77 : 29;
            const int wLast = type == Mat::PIXEL_RGB2GRAY ? 29 : 77;
            for (size_t x = 0; x < width; x++, s += 3)
                out[0][x] = static_cast<float>((s[0] * wFirst + s[1] * 150 + s[2] * wLast) >> 8);
            return;
        }
        case Mat::PIXEL_GRAY: return deinterleave<1, 1>(s, width, out, kKeep);
        case Mat::PIXEL_GRAY2RGB:
        case Mat::PIXEL_GRAY2BGR: return deinterleave<1, 3>(s, width, out, kReplicate);
        case Mat::PIXEL_RGB2BGR:
        case Mat::PIXEL_BGR2RGB: return deinterleave<3, 3>(s, width, out, kSwap);
        case Mat::PIXEL_RGBA:
        case Mat::PIXEL_BGRA: return deinterleave<4, 4>(s, width, out, kKeep);
        default: return deinterleave<3, 3>(s, width, out, kKeep);  // PIXEL_RGB, PIXEL_BGR
    }
}

// Row y of every channel of m.
struct ChannelRows {
    float* rows[4];
    ChannelRows(Mat& m, int y) {
        for (int k = 0; k < m.c && k < 4; k++)
            rows[k] = static_cast<float*>(m.channel(k)) + static_cast<size_t>(m.w) * y;
    }
};

int16_t saturate16(float v) {
    const long r = std::lround(v);
    return static_cast<int16_t>(std::clamp<long>(r, std::numeric_limits<int16_t>::min(),
                                                 std::numeric_limits<int16_t>::max()));
}

// Source taps and coefficients of one axis (see the top of the file).
struct AxisTaps {
    std::vector<int> first;   // index of the first tap
    std::vector<int> second;  // index of the second tap (equals first for a 1-pixel source)
    std::vector<int16_t> c0, c1;
};

AxisTaps axisTaps(int source, int target) {
    AxisTaps t;
    t.first.resize(target);
    t.second.resize(target);
    t.c0.resize(target);
    t.c1.resize(target);
    const double scale = static_cast<double>(source) / target;
    for (int d = 0; d < target; d++) {
        float f = static_cast<float>((d + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        if (s >= source - 1) {
            s = source - 2;
            f = 1.f;
        }
        const bool single = source == 1;
        if (single) s = 0;
        t.first[d] = s;
        t.second[d] = single ? s : s + 1;
        t.c0[d] = saturate16((1.f - f) * kCoefScale);
        t.c1[d] = saturate16(f * kCoefScale);
    }
    return t;
}

// Horizontal pass of one source row into `out` (target_w * C values).
template <int C>
void horizontal(const unsigned char* row, const AxisTaps& xs, int16_t* out) {
    static_assert(C == 1 || C == 3 || C == 4, "pixel formats have 1, 3 or 4 channels");
    const size_t tw = xs.first.size();
    for (size_t dx = 0; dx < tw; dx++) {
        const unsigned char* s0 = row + static_cast<size_t>(xs.first[dx]) * C;
        const unsigned char* s1 = row + static_cast<size_t>(xs.second[dx]) * C;
        const int a0 = xs.c0[dx];
        const int a1 = xs.c1[dx];
        // At most 255 * 2049 >> 4 = 32655: fits 16 bits.
        auto one = [=](int k) { return static_cast<int16_t>((s0[k] * a0 + s1[k] * a1) >> 4); };
        int16_t* o = out + dx * C;
        // Spelled out: the compiler does not unroll the channel loop itself.
        o[0] = one(0);
        if constexpr (C >= 3) {
            o[1] = one(1);
            o[2] = one(2);
        }
        if constexpr (C == 4) o[3] = one(3);
    }
}

void horizontal(const unsigned char* row, const AxisTaps& xs, int channels, int16_t* out) {
    switch (channels) {
        case 1: return horizontal<1>(row, xs, out);
        case 3: return horizontal<3>(row, xs, out);
        default: return horizontal<4>(row, xs, out);
    }
}

// Vertical pass over one row: out[i] from r0[i] and r1[i]. Operands and
// products fit 16 and 32 bits (b <= 2048, r <= 32655); the result stays <= 255
// since b0 + b1 <= 2049. Blocks of a fixed length let the compiler use vector
// instructions at the default optimisation level.
void vertical(const int16_t* r0, const int16_t* r1, int16_t b0, int16_t b1, size_t n, unsigned char* out) {
    constexpr size_t kBlock = 16;
    auto one = [b0, b1](int16_t v0, int16_t v1) {
        return static_cast<unsigned char>((((b0 * v0) >> 16) + ((b1 * v1) >> 16) + 2) >> 2);
    };
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (size_t j = 0; j < kBlock; j++) out[i + j] = one(r0[i + j], r1[i + j]);
    for (; i < n; i++) out[i] = one(r0[i], r1[i]);
}

// Walks the destination rows of a resize: keeps the horizontal results of
// the two source rows a destination row reads in buffers of `rowValues`
// values, made by horizontalRow(sourceRow, out), and calls
// emit(dy, rows0, rows1) per destination row. Destination rows mostly move by
// at most one source row, so one horizontal pass usually serves two rows.
template <class Horizontal, class Emit>
void walkRows(const AxisTaps& ys, size_t rowValues, Horizontal horizontalRow, Emit emit) {
    std::vector<int16_t> buffer0(rowValues), buffer1(rowValues);
    int16_t* rows0 = buffer0.data();
    int16_t* rows1 = buffer1.data();
    int held0 = -1;
    int held1 = -1;
    const int target_h = static_cast<int>(ys.first.size());
    for (int dy = 0; dy < target_h; dy++) {
        const int sy0 = ys.first[dy];
        const int sy1 = ys.second[dy];
        if (held0 != sy0 || held1 != sy1) {
            if (held1 == sy0) {
                std::swap(rows0, rows1);
                held0 = held1;
            } else if (held0 != sy0) {
                horizontalRow(sy0, rows0);
                held0 = sy0;
            }
            if (sy1 == sy0) {
                std::copy(rows0, rows0 + rowValues, rows1);
            } else {
                horizontalRow(sy1, rows1);
            }
            held1 = sy1;
        }
        emit(dy, rows0, rows1);
    }
}

// ncnn's fixed-point bilinear resize of interleaved 8-bit pixels, each
// resized row converted into m (target_w x target_h, channels of `type`) as
// soon as it is made. Requires valid sizes and type.
void resizeInto(const unsigned char* src, int w, int h, size_t stride, int channels, int type, Mat& m) {
    const int target_w = m.w;
    const AxisTaps xs = axisTaps(w, target_w);
    const AxisTaps ys = axisTaps(h, m.h);
    const size_t rowValues = static_cast<size_t>(target_w) * channels;
    std::vector<unsigned char> resized(rowValues);
    walkRows(
        ys, rowValues, [&](int sy, int16_t* out) { horizontal(src + stride * sy, xs, channels, out); },
        [&](int dy, const int16_t* rows0, const int16_t* rows1) {
            vertical(rows0, rows1, ys.c0[dy], ys.c1[dy], rowValues, resized.data());
            convertRow(resized.data(), type, static_cast<size_t>(target_w), ChannelRows(m, dy).rows);
        });
}

// ---------------------------------------------------------------- SIMD path
//
// For 3-channel pixels of a source at least 2 pixels wide. The horizontal
// pass gathers one 32-bit word per tap holding the tap's three bytes: at byte
// 3 * s, or at 3 * s - 1 shifted right by 8 for the last source pixel, so
// that no read passes the end of a row. Per channel the two taps' bytes are
// paired as 16-bit values and multiplied with the paired coefficients
// (madd: s0 * c0 + s1 * c1 exactly in 32 bits), then shifted right by 4.
// The vertical pass computes (c * r) >> 16 as the high half of the 16-bit
// product (mulhi), which is the same value for these operands.

// Per destination column: gather offsets and shifts of both taps, and the
// coefficients paired as (c0 low, c1 high) 16-bit halves.
struct GatherTaps {
    std::vector<int32_t> off0, off1, shift0, shift1, coef;
};

GatherTaps gatherTaps(const AxisTaps& xs, int sourceWidth) {
    GatherTaps g;
    const size_t n = xs.first.size();
    for (auto* v : {&g.off0, &g.off1, &g.shift0, &g.shift1, &g.coef}) v->resize(n);
    auto place = [sourceWidth](int s, int32_t& off, int32_t& shift) {
        const bool last = s >= sourceWidth - 1;
        off = 3 * s - (last ? 1 : 0);
        shift = last ? 8 : 0;
    };
    for (size_t d = 0; d < n; d++) {
        place(xs.first[d], g.off0[d], g.shift0[d]);
        place(xs.second[d], g.off1[d], g.shift1[d]);
        g.coef[d] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(xs.c0[d])) |
                                         (static_cast<uint32_t>(static_cast<uint16_t>(xs.c1[d])) << 16));
    }
    return g;
}

// Scalar horizontal step of destination column dx into three planes: the
// vector loops' tails.
inline void horizontalPlanarOne(const unsigned char* row, const AxisTaps& xs, size_t dx, int16_t* planes,
                                size_t planeSize) {
    const unsigned char* s0 = row + static_cast<size_t>(xs.first[dx]) * 3;
    const unsigned char* s1 = row + static_cast<size_t>(xs.second[dx]) * 3;
    const int a0 = xs.c0[dx];
    const int a1 = xs.c1[dx];
    for (int k = 0; k < 3; k++) planes[k * planeSize + dx] = static_cast<int16_t>((s0[k] * a0 + s1[k] * a1) >> 4);
}

// Scalar vertical step into a float: the vector loops' tails.
inline float verticalOne(int16_t b0, int16_t b1, int16_t v0, int16_t v1) {
    return static_cast<float>(static_cast<unsigned char>((((b0 * v0) >> 16) + ((b1 * v1) >> 16) + 2) >> 2));
}

__attribute__((target("avx2"))) void horizontalPlanarAvx2(const unsigned char* row, const AxisTaps& xs,
                                                          const GatherTaps& g, int16_t* planes) {
    const size_t n = xs.first.size();
    const int* base = reinterpret_cast<const int*>(row);
    const __m256i byteMask = _mm256_set1_epi32(0xff);
    size_t dx = 0;
    for (; dx + 16 <= n; dx += 16) {
        __m256i v[3][2];
        for (int half = 0; half < 2; half++) {
            const size_t d = dx + 8 * half;
            const __m256i w0 =
                _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.off0[d])), 1);
            const __m256i w1 =
                _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.off1[d])), 1);
            __m256i sh0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.shift0[d]));
            __m256i sh1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.shift1[d]));
            const __m256i coef = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&g.coef[d]));
            for (int k = 0; k < 3; k++) {
                const __m256i lo = _mm256_and_si256(_mm256_srlv_epi32(w0, sh0), byteMask);
                const __m256i hi = _mm256_and_si256(_mm256_srlv_epi32(w1, sh1), byteMask);
                const __m256i pair = _mm256_or_si256(lo, _mm256_slli_epi32(hi, 16));
                v[k][half] = _mm256_srai_epi32(_mm256_madd_epi16(pair, coef), 4);
                sh0 = _mm256_add_epi32(sh0, _mm256_set1_epi32(8));
                sh1 = _mm256_add_epi32(sh1, _mm256_set1_epi32(8));
            }
        }
        for (int k = 0; k < 3; k++) {
            // packs works per 128-bit lane: restore the column order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[k][0], v[k][1]), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + k * n + dx), packed);
        }
    }
    for (; dx < n; dx++) horizontalPlanarOne(row, xs, dx, planes, n);
}

__attribute__((target("avx2"))) void verticalPlaneAvx2(const int16_t* r0, const int16_t* r1, int16_t b0, int16_t b1,
                                                       size_t n, float* out) {
    const __m256i c0 = _mm256_set1_epi16(b0);
    const __m256i c1 = _mm256_set1_epi16(b1);
    const __m256i two = _mm256_set1_epi16(2);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + i));
        const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(c0, v0), _mm256_mulhi_epi16(c1, v1)), two);
        const __m256i d = _mm256_srai_epi16(sum, 2);
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(d))));
        _mm256_storeu_ps(out + i + 8, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(d, 1))));
    }
    for (; i < n; i++) out[i] = verticalOne(b0, b1, r0[i], r1[i]);
}

__attribute__((target("avx512f,avx512bw"))) void horizontalPlanarAvx512(const unsigned char* row,
                                                                        const AxisTaps& xs, const GatherTaps& g,
                                                                        int16_t* planes) {
    const size_t n = xs.first.size();
    const __m512i byteMask = _mm512_set1_epi32(0xff);
    // packs works per 128-bit lane: this restores the column order.
    const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    size_t dx = 0;
    for (; dx + 32 <= n; dx += 32) {
        __m512i v[3][2];
        for (int half = 0; half < 2; half++) {
            const size_t d = dx + 16 * half;
            const __m512i w0 = _mm512_i32gather_epi32(_mm512_loadu_si512(&g.off0[d]), row, 1);
            const __m512i w1 = _mm512_i32gather_epi32(_mm512_loadu_si512(&g.off1[d]), row, 1);
            __m512i sh0 = _mm512_loadu_si512(&g.shift0[d]);
            __m512i sh1 = _mm512_loadu_si512(&g.shift1[d]);
            const __m512i coef = _mm512_loadu_si512(&g.coef[d]);
            for (int k = 0; k < 3; k++) {
                const __m512i lo = _mm512_and_si512(_mm512_srlv_epi32(w0, sh0), byteMask);
                const __m512i hi = _mm512_and_si512(_mm512_srlv_epi32(w1, sh1), byteMask);
                const __m512i pair = _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16));
                v[k][half] = _mm512_srai_epi32(_mm512_madd_epi16(pair, coef), 4);
                sh0 = _mm512_add_epi32(sh0, _mm512_set1_epi32(8));
                sh1 = _mm512_add_epi32(sh1, _mm512_set1_epi32(8));
            }
        }
        for (int k = 0; k < 3; k++) {
            const __m512i packed = _mm512_permutexvar_epi64(order, _mm512_packs_epi32(v[k][0], v[k][1]));
            _mm512_storeu_si512(planes + k * n + dx, packed);
        }
    }
    for (; dx < n; dx++) horizontalPlanarOne(row, xs, dx, planes, n);
}

__attribute__((target("avx512f,avx512bw"))) void verticalPlaneAvx512(const int16_t* r0, const int16_t* r1,
                                                                     int16_t b0, int16_t b1, size_t n, float* out) {
    const __m512i c0 = _mm512_set1_epi16(b0);
    const __m512i c1 = _mm512_set1_epi16(b1);
    const __m512i two = _mm512_set1_epi16(2);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i v0 = _mm512_loadu_si512(r0 + i);
        const __m512i v1 = _mm512_loadu_si512(r1 + i);
        const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(_mm512_mulhi_epi16(c0, v0), _mm512_mulhi_epi16(c1, v1)), two);
        const __m512i d = _mm512_srai_epi16(sum, 2);
        _mm512_storeu_ps(out + i, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(d))));
        _mm512_storeu_ps(out + i + 16, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(d, 1))));
    }
    for (; i < n; i++) out[i] = verticalOne(b0, b1, r0[i], r1[i]);
}

// The resize of a 3-channel type through the planar SIMD passes; plane k
// lands in channel k, or 2 - k for the RGB <-> BGR swaps. Requires w >= 2.
void resizeInto3(kernels::Isa isa, const unsigned char* src, int w, int h, size_t stride, int type, Mat& m) {
    const size_t target_w = static_cast<size_t>(m.w);
    const AxisTaps xs = axisTaps(w, m.w);
    const AxisTaps ys = axisTaps(h, m.h);
    const GatherTaps g = gatherTaps(xs, w);
    const bool swap = type == Mat::PIXEL_RGB2BGR || type == Mat::PIXEL_BGR2RGB;
    const bool wide = isa == kernels::Isa::Avx512;
    walkRows(
        ys, target_w * 3,
        [&](int sy, int16_t* out) {
            if (wide)
                horizontalPlanarAvx512(src + stride * sy, xs, g, out);
            else
                horizontalPlanarAvx2(src + stride * sy, xs, g, out);
        },
        [&](int dy, const int16_t* rows0, const int16_t* rows1) {
            for (int k = 0; k < 3; k++) {
                float* out = static_cast<float*>(m.channel(swap ? 2 - k : k)) + target_w * dy;
                const size_t at = target_w * k;
                if (wide)
                    verticalPlaneAvx512(rows0 + at, rows1 + at, ys.c0[dy], ys.c1[dy], target_w, out);
                else
                    verticalPlaneAvx2(rows0 + at, rows1 + at, ys.c0[dy], ys.c1[dy], target_w, out);
            }
        });
}

bool isAvailableForResize(kernels::Isa isa) {
    switch (isa) {
        case kernels::Isa::Avx2: return __builtin_cpu_supports("avx2");
        case kernels::Isa::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        default: return true;
    }
}

kernels::Isa bestResizeIsa() {
    static const kernels::Isa best = isAvailableForResize(kernels::Isa::Avx512) ? kernels::Isa::Avx512
                                     : isAvailableForResize(kernels::Isa::Avx2) ? kernels::Isa::Avx2
                                                                                 : kernels::Isa::Scalar;
    return best;
}

// -1: not set, the best available; otherwise a kernels::Isa value.
std::atomic<int> g_resizeIsa{-1};

}  // namespace

namespace detail {

kernels::Isa pixelResizeIsa() {
    const int set = g_resizeIsa.load(std::memory_order_relaxed);
    if (set < 0) return bestResizeIsa();
    const auto isa = static_cast<kernels::Isa>(set);
    return isAvailableForResize(isa) ? isa : kernels::Isa::Scalar;
}

kernels::Isa setPixelResizeIsa(kernels::Isa isa) {
    const kernels::Isa previous = pixelResizeIsa();
    g_resizeIsa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return previous;
}

}  // namespace detail

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout)) return Mat();
    return from_pixels(pixels, type, w, h, packedStride(w, layout.source), allocator);
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, int stride, Allocator*) {
    PixelLayout layout;
    if (!describe(type, layout) || !validImage(pixels, w, h, stride, layout.source)) return Mat();
    Mat m(w, h, layout.target, 4u);
    if (m.empty()) return m;  // allocation failed
    for (int y = 0; y < h; y++)
        convertRow(pixels + static_cast<size_t>(stride) * y, type, static_cast<size_t>(w), ChannelRows(m, y).rows);
    return m;
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width,
                            int target_height, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout)) return Mat();
    return from_pixels_resize(pixels, type, w, h, packedStride(w, layout.source), target_width, target_height,
                              allocator);
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                            int target_height, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout) || !validImage(pixels, w, h, stride, layout.source) || target_width <= 0 ||
        target_height <= 0)
        return Mat();
    if (target_width == w && target_height == h) return from_pixels(pixels, type, w, h, stride, allocator);

    Mat m(target_width, target_height, layout.target, 4u);
    if (m.empty()) return m;  // allocation failed
    try {
        const kernels::Isa isa = detail::pixelResizeIsa();
        if (layout.source == 3 && layout.target == 3 && w >= 2 && isa != kernels::Isa::Scalar)
            resizeInto3(isa, pixels, w, h, static_cast<size_t>(stride), type, m);
        else
            resizeInto(pixels, w, h, static_cast<size_t>(stride), layout.source, type, m);
    } catch (const std::bad_alloc&) {
        return Mat();
    }
    return m;
}

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
    if (empty() || elemsize != 4u) return;
    const size_t size = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
        float* p = channel(q);
        if (mean_vals && norm_vals) {
            const float mean = mean_vals[q];
            const float norm = norm_vals[q];
            for (size_t i = 0; i < size; i++) p[i] = (p[i] - mean) * norm;
        } else if (mean_vals) {
            const float mean = mean_vals[q];
            for (size_t i = 0; i < size; i++) p[i] -= mean;
        } else if (norm_vals) {
            const float norm = norm_vals[q];
            for (size_t i = 0; i < size; i++) p[i] *= norm;
        }
    }
}

}  // namespace ncnn
