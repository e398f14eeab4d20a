// Pieces the convolution kernel files share (conv_kernels.cpp holds the
// direct kernels and the GEMM tiles, winograd_kernels.cpp the Winograd
// kernel built on those tiles). Not part of the kernels' interface.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "layers/conv_kernels.h"

// GCC 12 takes the undefined pass-through operand of the AVX-512 intrinsics
// (min / max, permutes) for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ncnn::detail::kernels::internal {

inline float activate(float x, const Activation& act) {
    if (act.type == 1) return x > 0.f ? x : x * act.a;
    if (act.type == 2) return std::min(std::max(x, act.a), act.b);
    return x;
}

// ------------------------------------------------------------ GEMM tiles
//
// A tile computes rows output channels (a packed block) x cols pixels of
// bias + sum over k of w[k] * x[k][j], where x is a panel of K x cols inputs
// laid out contiguously (x[k][j] at panel[k * cols + j]), so the tile reads
// one sequential stream however the inputs lie in the blob. The sum runs in
// chunks of kChunk weights: each chunk is accumulated on its own (one fused
// multiply-add per weight, from zero), then added to the total, which starts
// at the bias. One running sum over thousands of products would lose
// several times the precision OpenCV's layer keeps; chunked, the rounding
// error stays at its level. The activated totals of the first `rows` rows
// and `cols` columns go to out[m * outStride + j].
constexpr int kChunk = 32;

struct TileArgs {
    int k;
    const float* w;  // packed block: K x MR
    // x[k][j] at in[koff[k] + j]: a packed panel (koff[k] = k * NR) or the
    // blob itself when a tile's inputs lie in rows of it.
    const float* in;
    const ptrdiff_t* koff;
    const float* bias;  // MR values
    Activation act;
    float* out;
    ptrdiff_t outStride;
    int rows, cols;  // how much of the tile is stored
};

constexpr int kScalarRows = 4, kScalarCols = 8;

constexpr int kAvx2Rows = 4, kAvx2Vectors = 3, kAvx2Cols = 8 * kAvx2Vectors;

__attribute__((target("avx2,fma"))) inline __m256 activateAvx2(__m256 v, const Activation& act) {
    if (act.type == 1) {
        const __m256 gt = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
        return _mm256_blendv_ps(_mm256_mul_ps(v, _mm256_set1_ps(act.a)), v, gt);
    }
    if (act.type == 2) return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(act.a)), _mm256_set1_ps(act.b));
    return v;
}

// Lanes 0 .. n - 1 set (n clamped to 0 .. 8).
__attribute__((target("avx2,fma"))) inline __m256i laneMaskAvx2(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight output channels x 32 pixels: 16 accumulators, and per weight two
// vector loads and eight broadcasts for 16 multiply-adds. (Tiles of 48
// pixels, 24 accumulators, measured faster on a panel alone but slower in
// the layers.)
constexpr int kAvx512Rows = 8, kAvx512Vectors = 2, kAvx512Cols = 16 * kAvx512Vectors;

__attribute__((target("avx512f"))) inline __m512 activateAvx512(__m512 v, const Activation& act) {
    if (act.type == 1) {
        const __mmask16 gt = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ);
        return _mm512_mask_blend_ps(gt, _mm512_mul_ps(v, _mm512_set1_ps(act.a)), v);
    }
    if (act.type == 2) return _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(act.a)), _mm512_set1_ps(act.b));
    return v;
}

// Lanes 0 .. n - 1 set (n clamped to 0 .. 16).
inline __mmask16 laneMask16(int n) {
    return n >= 16 ? static_cast<__mmask16>(0xffff) : n <= 0 ? 0 : static_cast<__mmask16>((1u << n) - 1u);
}

// The most output channels a tile takes.
constexpr int kMaxTileRows = kAvx512Rows;

struct TileKind {
    int rows, cols;
    void (*run)(const TileArgs&);
};

// The tile of `isa`.
TileKind tileKind(Isa isa);

}  // namespace ncnn::detail::kernels::internal
