// Winograd F(4x4, 3x3) with the interpolation points 0, 1, -1, 2, -2 and
// infinity: Y = A^T [ (G g G^T) . (B^T d B) ] A over 6x6 input blocks d that
// overlap by two rows / columns, each giving a 4x4 block of outputs.
//
// Blocks are numbered row by row (t = ty * tilesX + tx) and taken in chunks
// of one GEMM tile's width (`cols` blocks), each chunk carried through all
// three steps while its data stays in the core's cache:
//   1. input transform: V[xi][c][j] = (B^T d B)[xi] of block j of the chunk,
//      for every input channel c. For one xi the c x cols values are one
//      contiguous panel, which the GEMM tile reads as a single stream
//      (x[k][j] = panel[k * cols + j]);
//   2. products: M[o][xi][j] = sum over c of U[xi][o][c] V[xi][c][j], one
//      GEMM per xi on the dense kernel's tiles (so with the same chunked sums),
//      all in winogradProducts;
//   3. output transform: Y = A^T M[o] A, plus the bias, activated, written
//      straight into the output planes. For one output channel the chunk's
//      36 x cols products are contiguous.
// The input is read where it lies: rows and columns outside it read the pad
// value, so no padded copy is made.
//
// The transforms run on runs of up to kPiece neighbouring blocks of one
// block row (AVX-512: two runs per vector, AVX2: one, scalar: block by
// block), gathering the blocks' columns with shuffles. Every version computes
// the same operations in the same order (fused multiply-adds exactly where
// the scalar version calls std::fma), so they agree bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>

#include "layers/conv_kernels.h"
#include "layers/conv_kernels_internal.h"

namespace ncnn::detail::kernels {

using namespace internal;

namespace {

// Blocks of one block row a transform takes together.
constexpr int kPiece = 8;
// Floats per row of a run's vertically transformed input: 4 kPiece + 2
// columns, and the 16-wide reads of the shifted gathers (up to column 35).
constexpr int kRowStride = 48;

// A run of at most kPiece neighbouring blocks of block row `ty`, from
// column `tx`; `tl` is the first one's place in its chunk. Its 6 x (4 n + 2)
// input values lie in rows rowOff[j] of an input plane (-1: a pad row),
// columns ix0 + x; columns x in [xa, xb) lie inside the input, the others
// are pad columns.
struct Piece {
    int ty, tx, n, tl;
    ptrdiff_t rowOff[6];
    int ix0, xa, xb, width;
};

struct Plan {
    int tilesX = 0, tilesY = 0;
    size_t tiles = 0;
    TileKind tile{};  // the GEMM tile
    int cols = 0;     // blocks per chunk: the tile's width
    size_t chunks = 0;
    // Floats from one xi's panel of transformed inputs to the next: c * cols
    // and a cache line, so that the 36 panels a transform writes together
    // do not all fall in the same cache sets.
    size_t vSet = 0;
    size_t mChan = 0;  // products of one output channel: 36 * cols
    // Per worker: two runs' transformed rows, V and M (each with a vector's
    // slack for reads past the last value used).
    size_t rowsFloats = 0, vFloats = 0, mFloats = 0, slotFloats = 0;
    size_t sharedFloats = 0;  // one input row of pad values, read by all
};

Plan winogradPlan(Isa isa, const ConvShape& s) {
    Plan p;
    p.tilesX = (s.outW + 3) / 4;
    p.tilesY = (s.outH + 3) / 4;
    p.tiles = static_cast<size_t>(p.tilesX) * p.tilesY;
    p.tile = tileKind(isa);
    p.cols = p.tile.cols;
    p.chunks = (p.tiles + p.cols - 1) / p.cols;
    p.vSet = static_cast<size_t>(s.c) * p.cols + 16;
    p.mChan = 36 * static_cast<size_t>(p.cols);
    p.rowsFloats = 2 * 6 * kRowStride;
    p.vFloats = 36 * p.vSet + 16;
    p.mFloats = static_cast<size_t>(s.outC) * p.mChan + 16;
    p.slotFloats = (p.rowsFloats + p.vFloats + p.mFloats + 15) / 16 * 16;
    p.sharedFloats = (static_cast<size_t>(s.w) + 15) / 16 * 16;
    return p;
}

// The runs of chunk `chunk`, in block order; returns how many.
int piecesOf(const ConvShape& s, const Plan& p, size_t chunk, Piece* out) {
    const size_t first = chunk * p.cols, end = std::min(p.tiles, first + p.cols);
    int n = 0;
    for (size_t t = first; t < end;) {
        Piece& pc = out[n++];
        pc.ty = static_cast<int>(t / p.tilesX);
        pc.tx = static_cast<int>(t % p.tilesX);
        pc.n = static_cast<int>(
            std::min<size_t>({static_cast<size_t>(kPiece), static_cast<size_t>(p.tilesX - pc.tx), end - t}));
        pc.tl = static_cast<int>(t - first);
        for (int j = 0; j < 6; j++) {
            const int iy = 4 * pc.ty + j - s.padTop;
            pc.rowOff[j] = iy >= 0 && iy < s.h ? static_cast<ptrdiff_t>(iy) * s.w : -1;
        }
        pc.ix0 = 4 * pc.tx - s.padLeft;
        pc.width = 4 * pc.n + 2;
        pc.xa = std::clamp(-pc.ix0, 0, pc.width);
        pc.xb = std::clamp(s.w - pc.ix0, pc.xa, pc.width);
        t += static_cast<size_t>(pc.n);
    }
    return n;
}

// A run's input rows in `plane` (the pad row outside the input).
struct PieceInput {
    const float* src[6];
    int ix0, xa, xb, width;
};

inline PieceInput pieceInput(const float* plane, const float* padRow, const Piece& pc) {
    PieceInput in;
    for (int j = 0; j < 6; j++) in.src[j] = pc.rowOff[j] < 0 ? padRow : plane + pc.rowOff[j];
    in.ix0 = pc.ix0, in.xa = pc.xa, in.xb = pc.xb, in.width = pc.width;
    return in;
}

// ------------------------------------------------------------ scalar

// B^T d for a column of six.
inline void inputTransform6(const float d[6], float v[6]) {
    v[0] = std::fma(4.f, d[0], std::fma(-5.f, d[2], d[4]));
    const float a = d[1] + d[2], b = d[3] + d[4];
    v[1] = std::fma(-4.f, a, b);
    const float c = d[1] - d[2], e = d[4] - d[3];
    v[2] = std::fma(4.f, c, e);
    const float f = d[4] - d[2], g = d[1] - d[3];
    v[3] = std::fma(-2.f, g, f);
    v[4] = std::fma(2.f, g, f);
    v[5] = std::fma(4.f, d[1], std::fma(-5.f, d[3], d[5]));
}

// A^T m for a column of six.
inline void outputTransform6(const float m[6], float y[4]) {
    const float s12 = m[1] + m[2], d12 = m[1] - m[2];
    const float s34 = m[3] + m[4], d34 = m[3] - m[4];
    y[0] = (m[0] + s12) + s34;
    y[1] = std::fma(2.f, d34, d12);
    y[2] = std::fma(4.f, s34, s12);
    y[3] = std::fma(8.f, d34, d12 + m[5]);
}

// What every transform needs besides its data.
struct TransformArgs {
    const ConvShape* s;
    const Plan* p;
    const float* padRow;
    float padColumn[6];  // B^T of a column of pad values
};

// One input channel of one chunk: the runs' V values at v[xi * vSet + tl].
void inputScalar(const TransformArgs& a, const float* plane, const Piece* pcs, int count, float* /*rows*/,
                 float* v) {
    for (int k = 0; k < count; k++) {
        const PieceInput in = pieceInput(plane, a.padRow, pcs[k]);
        for (int b = 0; b < pcs[k].n; b++) {
            float rows[6][6];  // rows[i][x] = (B^T d)[i][x]
            for (int x = 0; x < 6; x++) {
                const int xl = 4 * b + x;
                float col[6], t[6];
                if (xl >= in.xa && xl < in.xb) {
                    for (int j = 0; j < 6; j++) col[j] = in.src[j][in.ix0 + xl];
                    inputTransform6(col, t);
                } else {
                    std::copy(a.padColumn, a.padColumn + 6, t);
                }
                for (int i = 0; i < 6; i++) rows[i][x] = t[i];
            }
            for (int i = 0; i < 6; i++) {
                float t[6];
                inputTransform6(rows[i], t);
                for (int j = 0; j < 6; j++) v[(i * 6 + j) * a.p->vSet + pcs[k].tl + b] = t[j];
            }
        }
    }
}

// One output channel of one chunk from its products m[xi * cols + tl].
void outputScalar(const TransformArgs& a, const float* m, const Piece* pcs, int count, float bias,
                  const Activation& act, float* out) {
    const ConvShape& s = *a.s;
    const int cols = a.p->cols;
    for (int k = 0; k < count; k++) {
        const Piece& pc = pcs[k];
        for (int b = 0; b < pc.n; b++) {
            float rows[6][4];  // rows[i][x] = (m A)[i][x]
            for (int i = 0; i < 6; i++) {
                float col[6];
                for (int j = 0; j < 6; j++) col[j] = m[(i * 6 + j) * cols + pc.tl + b];
                outputTransform6(col, rows[i]);
            }
            const int ox0 = 4 * (pc.tx + b);
            for (int x = 0; x < 4 && ox0 + x < s.outW; x++) {
                float col[6], y[4];
                for (int i = 0; i < 6; i++) col[i] = rows[i][x];
                outputTransform6(col, y);
                for (int r = 0; r < 4 && 4 * pc.ty + r < s.outH; r++)
                    out[static_cast<size_t>(4 * pc.ty + r) * s.outW + ox0 + x] = activate(y[r] + bias, act);
            }
        }
    }
}

// ------------------------------------------------------------ AVX2

#define ZM_AVX2 __attribute__((target("avx2,fma")))

ZM_AVX2 inline void inputTransform6Avx2(const __m256 d[6], __m256 v[6]) {
    v[0] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), d[0], _mm256_fmadd_ps(_mm256_set1_ps(-5.f), d[2], d[4]));
    const __m256 a = _mm256_add_ps(d[1], d[2]), b = _mm256_add_ps(d[3], d[4]);
    v[1] = _mm256_fmadd_ps(_mm256_set1_ps(-4.f), a, b);
    const __m256 c = _mm256_sub_ps(d[1], d[2]), e = _mm256_sub_ps(d[4], d[3]);
    v[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), c, e);
    const __m256 f = _mm256_sub_ps(d[4], d[2]), g = _mm256_sub_ps(d[1], d[3]);
    v[3] = _mm256_fmadd_ps(_mm256_set1_ps(-2.f), g, f);
    v[4] = _mm256_fmadd_ps(_mm256_set1_ps(2.f), g, f);
    v[5] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), d[1], _mm256_fmadd_ps(_mm256_set1_ps(-5.f), d[3], d[5]));
}

ZM_AVX2 inline void outputTransform6Avx2(const __m256 m[6], __m256 y[4]) {
    const __m256 s12 = _mm256_add_ps(m[1], m[2]), d12 = _mm256_sub_ps(m[1], m[2]);
    const __m256 s34 = _mm256_add_ps(m[3], m[4]), d34 = _mm256_sub_ps(m[3], m[4]);
    y[0] = _mm256_add_ps(_mm256_add_ps(m[0], s12), s34);
    y[1] = _mm256_fmadd_ps(_mm256_set1_ps(2.f), d34, d12);
    y[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), s34, s12);
    y[3] = _mm256_fmadd_ps(_mm256_set1_ps(8.f), d34, _mm256_add_ps(d12, m[5]));
}

// rows[i * kRowStride + x] = (B^T d)[i] of the run's column x.
ZM_AVX2 void verticalAvx2(const TransformArgs& a, const PieceInput& in, float* rows) {
    for (int x = in.xa; x < in.xb; x += 8) {
        const __m256i mask = laneMaskAvx2(in.xb - x);
        __m256 d[6], v[6];
#pragma GCC unroll 6
        for (int j = 0; j < 6; j++) d[j] = _mm256_maskload_ps(in.src[j] + in.ix0 + x, mask);
        inputTransform6Avx2(d, v);
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) _mm256_maskstore_ps(rows + i * kRowStride + x, mask, v[i]);
    }
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) {
        float* row = rows + i * kRowStride;
        std::fill(row, row + in.xa, a.padColumn[i]);
        std::fill(row + in.xb, row + in.width, a.padColumn[i]);
    }
}

// Columns x0..x3 of blocks 0-7 of a row that starts at `r` (block b's
// column x at r[4 b + x]), in the lane order 0, 2, 4, 6, 1, 3, 5, 7.
ZM_AVX2 inline void gatherColumnsAvx2(const float* r, __m256& c0, __m256& c1, __m256& c2, __m256& c3) {
    const __m256 a0 = _mm256_loadu_ps(r), a1 = _mm256_loadu_ps(r + 8);
    const __m256 a2 = _mm256_loadu_ps(r + 16), a3 = _mm256_loadu_ps(r + 24);
    const __m256 u0 = _mm256_unpacklo_ps(a0, a1), u1 = _mm256_unpackhi_ps(a0, a1);
    const __m256 u2 = _mm256_unpacklo_ps(a2, a3), u3 = _mm256_unpackhi_ps(a2, a3);
    c0 = _mm256_shuffle_ps(u0, u2, 0x44);
    c1 = _mm256_shuffle_ps(u0, u2, 0xEE);
    c2 = _mm256_shuffle_ps(u1, u3, 0x44);
    c3 = _mm256_shuffle_ps(u1, u3, 0xEE);
}

ZM_AVX2 void inputAvx2(const TransformArgs& a, const float* plane, const Piece* pcs, int count, float* rows,
                       float* v) {
    // Back from the gathered lane order to block order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int k = 0; k < count; k++) {
        const Piece& pc = pcs[k];
        verticalAvx2(a, pieceInput(plane, a.padRow, pc), rows);
        const __m256i mask = laneMaskAvx2(pc.n);
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) {
            const float* r = rows + i * kRowStride;
            __m256 d[6], t[6], unused;
            gatherColumnsAvx2(r, d[0], d[1], d[2], d[3]);
            gatherColumnsAvx2(r + 4, d[4], d[5], unused, unused);
            inputTransform6Avx2(d, t);
#pragma GCC unroll 6
            for (int j = 0; j < 6; j++)
                _mm256_maskstore_ps(v + (i * 6 + j) * a.p->vSet + pc.tl, mask, _mm256_permutevar8x32_ps(t[j], order));
        }
    }
}

ZM_AVX2 void outputAvx2(const TransformArgs& a, const float* m, const Piece* pcs, int count, float bias,
                        const Activation& act, float* out) {
    const ConvShape& s = *a.s;
    const int cols = a.p->cols;
    const __m256 b = _mm256_set1_ps(bias);
    for (int k = 0; k < count; k++) {
        const Piece& pc = pcs[k];
        __m256 rows[6][4];  // rows[i][x] = (m A)[i][x], lanes the run's blocks
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) {
            __m256 col[6];
#pragma GCC unroll 6
            for (int j = 0; j < 6; j++) col[j] = _mm256_loadu_ps(m + (i * 6 + j) * cols + pc.tl);
            outputTransform6Avx2(col, rows[i]);
        }
        __m256 y[4][4];  // y[x][r]
#pragma GCC unroll 4
        for (int x = 0; x < 4; x++) {
            const __m256 col[6] = {rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x]};
            outputTransform6Avx2(col, y[x]);
        }
        const int ox0 = 4 * pc.tx, end = std::min(s.outW, 4 * (pc.tx + pc.n));
        for (int r = 0; r < 4 && 4 * pc.ty + r < s.outH; r++) {
            __m256 yr[4];
#pragma GCC unroll 4
            for (int x = 0; x < 4; x++) yr[x] = activateAvx2(_mm256_add_ps(y[x][r], b), act);
            // Blocks' four columns side by side.
            const __m256 l01 = _mm256_unpacklo_ps(yr[0], yr[1]), h01 = _mm256_unpackhi_ps(yr[0], yr[1]);
            const __m256 l23 = _mm256_unpacklo_ps(yr[2], yr[3]), h23 = _mm256_unpackhi_ps(yr[2], yr[3]);
            const __m256 q0 = _mm256_shuffle_ps(l01, l23, 0x44), q1 = _mm256_shuffle_ps(l01, l23, 0xEE);
            const __m256 q2 = _mm256_shuffle_ps(h01, h23, 0x44), q3 = _mm256_shuffle_ps(h01, h23, 0xEE);
            const __m256 o[4] = {_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q2, q3, 0x20),
                                 _mm256_permute2f128_ps(q0, q1, 0x31), _mm256_permute2f128_ps(q2, q3, 0x31)};
            float* row = out + static_cast<size_t>(4 * pc.ty + r) * s.outW;
            for (int q = 0; q < 4 && ox0 + 8 * q < end; q++) {
                const int x = ox0 + 8 * q;
                if (x + 8 <= end)
                    _mm256_storeu_ps(row + x, o[q]);
                else
                    _mm256_maskstore_ps(row + x, laneMaskAvx2(end - x), o[q]);
            }
        }
    }
}

// ------------------------------------------------------------ AVX-512

#define ZM_AVX512 __attribute__((target("avx512f")))

ZM_AVX512 inline void inputTransform6Avx512(const __m512 d[6], __m512 v[6]) {
    v[0] = _mm512_fmadd_ps(_mm512_set1_ps(4.f), d[0], _mm512_fmadd_ps(_mm512_set1_ps(-5.f), d[2], d[4]));
    const __m512 a = _mm512_add_ps(d[1], d[2]), b = _mm512_add_ps(d[3], d[4]);
    v[1] = _mm512_fmadd_ps(_mm512_set1_ps(-4.f), a, b);
    const __m512 c = _mm512_sub_ps(d[1], d[2]), e = _mm512_sub_ps(d[4], d[3]);
    v[2] = _mm512_fmadd_ps(_mm512_set1_ps(4.f), c, e);
    const __m512 f = _mm512_sub_ps(d[4], d[2]), g = _mm512_sub_ps(d[1], d[3]);
    v[3] = _mm512_fmadd_ps(_mm512_set1_ps(-2.f), g, f);
    v[4] = _mm512_fmadd_ps(_mm512_set1_ps(2.f), g, f);
    v[5] = _mm512_fmadd_ps(_mm512_set1_ps(4.f), d[1], _mm512_fmadd_ps(_mm512_set1_ps(-5.f), d[3], d[5]));
}

ZM_AVX512 inline void outputTransform6Avx512(const __m512 m[6], __m512 y[4]) {
    const __m512 s12 = _mm512_add_ps(m[1], m[2]), d12 = _mm512_sub_ps(m[1], m[2]);
    const __m512 s34 = _mm512_add_ps(m[3], m[4]), d34 = _mm512_sub_ps(m[3], m[4]);
    y[0] = _mm512_add_ps(_mm512_add_ps(m[0], s12), s34);
    y[1] = _mm512_fmadd_ps(_mm512_set1_ps(2.f), d34, d12);
    y[2] = _mm512_fmadd_ps(_mm512_set1_ps(4.f), s34, s12);
    y[3] = _mm512_fmadd_ps(_mm512_set1_ps(8.f), d34, _mm512_add_ps(d12, m[5]));
}

ZM_AVX512 void verticalAvx512(const TransformArgs& a, const PieceInput& in, float* rows) {
    for (int x = in.xa; x < in.xb; x += 16) {
        const __mmask16 mask = laneMask16(in.xb - x);
        __m512 d[6], v[6];
#pragma GCC unroll 6
        for (int j = 0; j < 6; j++) d[j] = _mm512_maskz_loadu_ps(mask, in.src[j] + in.ix0 + x);
        inputTransform6Avx512(d, v);
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) _mm512_mask_storeu_ps(rows + i * kRowStride + x, mask, v[i]);
    }
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) {
        float* row = rows + i * kRowStride;
        std::fill(row, row + in.xa, a.padColumn[i]);
        std::fill(row + in.xb, row + in.width, a.padColumn[i]);
    }
}

// Two runs' rows ra and rb: lanes 0-7 column x of blocks 0-7 of ra, lanes
// 8-15 those of rb, for x = 0..1 (from r) or 2..3.
ZM_AVX512 inline void gatherColumnsAvx512(const float* ra, const float* rb, __m512& x0, __m512& x1, __m512& x2,
                                          __m512& x3) {
    const __m512i even01 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i even23 = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i hi = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m512 a0 = _mm512_loadu_ps(ra), a1 = _mm512_loadu_ps(ra + 16);
    const __m512 b0 = _mm512_loadu_ps(rb), b1 = _mm512_loadu_ps(rb + 16);
    const __m512 a01 = _mm512_permutex2var_ps(a0, even01, a1), b01 = _mm512_permutex2var_ps(b0, even01, b1);
    x0 = _mm512_permutex2var_ps(a01, lo, b01);
    x1 = _mm512_permutex2var_ps(a01, hi, b01);
    const __m512 a23 = _mm512_permutex2var_ps(a0, even23, a1), b23 = _mm512_permutex2var_ps(b0, even23, b1);
    x2 = _mm512_permutex2var_ps(a23, lo, b23);
    x3 = _mm512_permutex2var_ps(a23, hi, b23);
}

ZM_AVX512 inline void gatherShiftedAvx512(const float* ra, const float* rb, __m512& x4, __m512& x5) {
    const __m512i even01 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i hi = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m512 a01 = _mm512_permutex2var_ps(_mm512_loadu_ps(ra + 4), even01, _mm512_loadu_ps(ra + 20));
    const __m512 b01 = _mm512_permutex2var_ps(_mm512_loadu_ps(rb + 4), even01, _mm512_loadu_ps(rb + 20));
    x4 = _mm512_permutex2var_ps(a01, lo, b01);
    x5 = _mm512_permutex2var_ps(a01, hi, b01);
}

// Where a vector of two runs' blocks goes in a row of the chunk: lanes 0-7
// (run A's blocks) from A.tl on, lanes 8-15 (run B's) from B.tl on; one
// access when B follows A directly.
struct PairPlaces {
    int a, b;  // A.tl, and B.tl - 8
    bool joined;
    __mmask16 maskA, maskB;

    PairPlaces(const Piece& A, const Piece* B)
        : a(A.tl),
          b(B ? B->tl - 8 : A.tl),
          joined(!B || B->tl == A.tl + 8),
          maskA(laneMask16(A.n)),
          maskB(static_cast<__mmask16>(B ? laneMask16(B->n) << 8 : 0)) {}
};

ZM_AVX512 inline void storePairAvx512(float* row, const PairPlaces& pp, __m512 v) {
    if (pp.joined) {
        _mm512_mask_storeu_ps(row + pp.a, static_cast<__mmask16>(pp.maskA | pp.maskB), v);
    } else {
        _mm512_mask_storeu_ps(row + pp.a, pp.maskA, v);
        _mm512_mask_storeu_ps(row + pp.b, pp.maskB, v);
    }
}

ZM_AVX512 inline __m512 loadPairAvx512(const float* row, const PairPlaces& pp) {
    const __m512 v = _mm512_loadu_ps(row + pp.a);
    return pp.joined ? v : _mm512_mask_loadu_ps(v, 0xFF00, row + pp.b);
}

ZM_AVX512 void inputAvx512(const TransformArgs& a, const float* plane, const Piece* pcs, int count, float* rows,
                           float* v) {
    float* ra = rows;
    float* rb = rows + 6 * kRowStride;
    for (int k = 0; k < count; k += 2) {
        const Piece& A = pcs[k];
        const bool two = k + 1 < count;
        const Piece& B = two ? pcs[k + 1] : A;
        verticalAvx512(a, pieceInput(plane, a.padRow, A), ra);
        if (two) verticalAvx512(a, pieceInput(plane, a.padRow, B), rb);
        const float* rbUsed = two ? rb : ra;
        const PairPlaces places(A, two ? &B : nullptr);
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) {
            __m512 d[6], t[6];
            gatherColumnsAvx512(ra + i * kRowStride, rbUsed + i * kRowStride, d[0], d[1], d[2], d[3]);
            gatherShiftedAvx512(ra + i * kRowStride, rbUsed + i * kRowStride, d[4], d[5]);
            inputTransform6Avx512(d, t);
#pragma GCC unroll 6
            for (int j = 0; j < 6; j++) storePairAvx512(v + (i * 6 + j) * a.p->vSet, places, t[j]);
        }
    }
}

ZM_AVX512 void outputAvx512(const TransformArgs& a, const float* m, const Piece* pcs, int count, float bias,
                            const Activation& act, float* out) {
    const ConvShape& s = *a.s;
    const int cols = a.p->cols;
    const __m512 b = _mm512_set1_ps(bias);
    // Blocks' columns x, x + 1 interleaved: lanes 0-7 (run A) or 8-15 (run B).
    const __m512i pairA = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pairB = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    // Four blocks' four columns from the interleaved pairs.
    const __m512i quad0 = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i quad1 = _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    for (int k = 0; k < count; k += 2) {
        const Piece& A = pcs[k];
        const bool two = k + 1 < count;
        const Piece& B = two ? pcs[k + 1] : A;
        const PairPlaces places(A, two ? &B : nullptr);
        __m512 rows[6][4];
#pragma GCC unroll 6
        for (int i = 0; i < 6; i++) {
            __m512 col[6];
#pragma GCC unroll 6
            for (int j = 0; j < 6; j++) {
                col[j] = loadPairAvx512(m + (i * 6 + j) * cols, places);
            }
            outputTransform6Avx512(col, rows[i]);
        }
        __m512 y[4][4];  // y[x][r]
#pragma GCC unroll 4
        for (int x = 0; x < 4; x++) {
            const __m512 col[6] = {rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x]};
            outputTransform6Avx512(col, y[x]);
        }
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            __m512 yr[4];
#pragma GCC unroll 4
            for (int x = 0; x < 4; x++) yr[x] = activateAvx512(_mm512_add_ps(y[x][r], b), act);
            for (int half = 0; half < (two ? 2 : 1); half++) {
                const Piece& pc = half == 0 ? A : B;
                if (4 * pc.ty + r >= s.outH) continue;
                const __m512i pair = half == 0 ? pairA : pairB;
                const __m512 p01 = _mm512_permutex2var_ps(yr[0], pair, yr[1]);
                const __m512 p23 = _mm512_permutex2var_ps(yr[2], pair, yr[3]);
                const __m512 o[2] = {_mm512_permutex2var_ps(p01, quad0, p23), _mm512_permutex2var_ps(p01, quad1, p23)};
                float* row = out + static_cast<size_t>(4 * pc.ty + r) * s.outW;
                const int ox0 = 4 * pc.tx, end = std::min(s.outW, 4 * (pc.tx + pc.n));
                for (int q = 0; q < 2 && ox0 + 16 * q < end; q++) {
                    const int x = ox0 + 16 * q;
                    _mm512_mask_storeu_ps(row + x, laneMask16(end - x), o[q]);
                }
            }
        }
    }
}

// ------------------------------------------------------------ products

// M[o][xi][j] = sum over c of U[xi][o][c] V[xi][c][j] for the chunk's cols
// blocks: one GEMM per xi on the dense kernel's tiles, with zero bias and no
// activation (those follow the output transform), stored straight into M.
// Every GEMM call of the Winograd kernel is here.
void winogradProducts(const ConvShape& s, const Plan& p, const float* v, const float* packed,
                      const ptrdiff_t* koff, float* m) {
    const TileKind& tk = p.tile;
    const int blocks = (s.outC + tk.rows - 1) / tk.rows;
    const size_t setFloats = static_cast<size_t>(blocks) * tk.rows * s.c;
    static const float zeros[kMaxTileRows] = {};
    for (int xi = 0; xi < 36; xi++) {
        for (int block = 0; block < blocks; block++) {
            const int o0 = block * tk.rows;
            const TileArgs t{s.c,
                             packed + xi * setFloats + static_cast<size_t>(block) * tk.rows * s.c,
                             v + xi * p.vSet,
                             koff,
                             zeros,
                             Activation(),
                             m + o0 * p.mChan + static_cast<size_t>(xi) * tk.cols,
                             static_cast<ptrdiff_t>(p.mChan),
                             std::min(tk.rows, s.outC - o0),
                             tk.cols};
            tk.run(t);
        }
    }
}

using InputFn = void (*)(const TransformArgs&, const float*, const Piece*, int, float*, float*);
using OutputFn = void (*)(const TransformArgs&, const float*, const Piece*, int, float, const Activation&, float*);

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

bool winogradPays(Isa isa, int c, int outC, int outW, int outH) {
    const long blocks = static_cast<long>((outW + 3) / 4) * ((outH + 3) / 4);
    const int minBlocks = isa == Isa::Avx2 ? kWinogradMinBlocksAvx2 : kWinogradMinBlocks;
    return c >= kWinogradMinIn && outC >= kWinogradMinOut && blocks >= minBlocks;
}

size_t winogradScratchFloats(Isa isa, const ConvShape& s) {
    const Plan p = winogradPlan(isa, s);
    return p.sharedFloats + p.slotFloats + 16;
}

void winogradConvolution(Isa isa, const ConvShape& s, const float* input, const float* packed, const float* bias,
                         const Activation& act, float* output, std::vector<float>& scratch) {
    CV_Assert(s.kw == 3 && s.kh == 3 && s.stride == 1);
    const Plan p = winogradPlan(isa, s);
    // One set of chunk buffers per worker; worker w takes chunks w, w +
    // workers, ...
    const int workers = static_cast<int>(std::min<size_t>(p.chunks, std::max(1, cv::getNumThreads())));
    scratch.resize(p.sharedFloats + workers * p.slotFloats + 16);
    float* base = scratch.data();
    base += (16 - reinterpret_cast<uintptr_t>(base) / sizeof(float) % 16) % 16;  // 64-byte aligned
    std::fill(base, base + s.w, s.padValue);

    TransformArgs args{&s, &p, base, {}};
    const float padColumn[6] = {s.padValue, s.padValue, s.padValue, s.padValue, s.padValue, s.padValue};
    inputTransform6(padColumn, args.padColumn);
    const InputFn inputFn = isa == Isa::Avx512 ? inputAvx512 : isa == Isa::Avx2 ? inputAvx2 : inputScalar;
    const OutputFn outputFn = isa == Isa::Avx512 ? outputAvx512 : isa == Isa::Avx2 ? outputAvx2 : outputScalar;
    std::vector<ptrdiff_t> koff(s.c);
    for (int k = 0; k < s.c; k++) koff[k] = static_cast<ptrdiff_t>(k) * p.cols;
    const size_t inPlane = static_cast<size_t>(s.h) * s.w, outPlane = static_cast<size_t>(s.outH) * s.outW;

    cv::parallel_for_(
        cv::Range(0, workers),
        [&](const cv::Range& r) {
            std::vector<Piece> pieces(static_cast<size_t>(p.cols));
            for (int w = r.start; w < r.end; w++) {
                float* rows = base + p.sharedFloats + w * p.slotFloats;
                float* v = rows + p.rowsFloats;
                float* m = v + p.vFloats;
                for (size_t chunk = static_cast<size_t>(w); chunk < p.chunks; chunk += static_cast<size_t>(workers)) {
                    const int count = piecesOf(s, p, chunk, pieces.data());
                    const int used = pieces[count - 1].tl + pieces[count - 1].n;
                    // The input rows the chunk reads: each channel's are fetched
                    // while the channel before is transformed (the runs jump
                    // from plane to plane, which the hardware does not foresee).
                    const int firstRow = std::max(0, 4 * pieces[0].ty - s.padTop);
                    const int endRow = std::min(s.h, 4 * pieces[count - 1].ty + 6 - s.padTop);
                    const size_t spanFirst = static_cast<size_t>(firstRow) * s.w;
                    const size_t spanEnd = static_cast<size_t>(std::max(firstRow, endRow)) * s.w;
                    for (int q = 0; q < s.c; q++) {
                        if (q + 1 < s.c) {
                            const char* next = reinterpret_cast<const char*>(input + (q + 1) * inPlane);
                            for (size_t b = spanFirst * sizeof(float); b < spanEnd * sizeof(float); b += 64)
                                _mm_prefetch(next + b, _MM_HINT_T0);
                        }
                        float* vq = v + static_cast<size_t>(q) * p.cols;
                        inputFn(args, input + q * inPlane, pieces.data(), count, rows, vq);
                        // Blocks past the last are computed and dropped: zero, not stale.
                        if (used < p.cols)
                            for (int xi = 0; xi < 36; xi++) std::fill(vq + xi * p.vSet + used, vq + xi * p.vSet + p.cols, 0.f);
                    }
                    winogradProducts(s, p, v, packed, koff.data(), m);
                    for (int o = 0; o < s.outC; o++)
                        outputFn(args, m + o * p.mChan, pieces.data(), count, bias ? bias[o] : 0.f,
                                 channelActivation(act, o), output + o * outPlane);
                }
            }
        },
        workers);
}

}  // namespace ncnn::detail::kernels
