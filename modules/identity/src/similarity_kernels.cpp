#include "similarity_kernels.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZM_HAVE_X86 1
#endif

namespace Zomerlin {
namespace SimilarityKernels {
namespace {

// ---------------------------------------------------------------- reference

std::int32_t dotInt16Scalar(const std::int16_t* a, const std::int16_t* b, std::size_t n) {
    std::uint32_t sum = 0;  // modulo 2^32
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<std::uint32_t>(std::int32_t{a[i]} * std::int32_t{b[i]});
    return static_cast<std::int32_t>(sum);
}

float foldLanes(const float* lane) {
    float v[8], w[4], x[2];
    for (int j = 0; j < 8; ++j) v[j] = (lane[j] + lane[8 + j]) + (lane[16 + j] + lane[24 + j]);
    for (int j = 0; j < 4; ++j) w[j] = v[j] + v[4 + j];
    for (int j = 0; j < 2; ++j) x[j] = w[j] + w[2 + j];
    return x[0] + x[1];
}

float dotFloatScalar(const float* a, const float* b, std::size_t n) {
    float lane[32] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const float product = a[i] * b[i];
        lane[i % 32] += product;
    }
    return foldLanes(lane);
}

void dotInt16RowsScalar(const std::int16_t* base, std::size_t stride, const std::size_t* rows,
                        std::size_t count, const std::int16_t* probe, std::size_t n,
                        std::int32_t* out) {
    for (std::size_t j = 0; j < count; ++j)
        out[j] = dotInt16Scalar(base + (rows ? rows[j] : j) * stride, probe, n);
}

void dotFloatRowsScalar(const float* base, std::size_t stride, const std::size_t* rows,
                        std::size_t count, const float* probe, std::size_t n, float* out) {
    for (std::size_t j = 0; j < count; ++j)
        out[j] = dotFloatScalar(base + (rows ? rows[j] : j) * stride, probe, n);
}

std::size_t earlyStagesScalar(const StagedRows& rows, int stages, const std::int16_t* const* probe,
                              const float* limits, std::size_t* kept, float* sums) {
    std::size_t n = 0;
    for (std::size_t r = rows.first; r < rows.first + rows.count; ++r) {
        if (rows.skip[r]) continue;
        float sum = 0.0f;
        bool dropped = false;
        for (int s = 0; s < stages && !dropped; ++s) {
            const int k = kStageRegion[s];
            const std::int32_t d = dotInt16Scalar(rows.region[k] + r * kStagedStrides[k], probe[s], kStagedStrides[k]);
            sum += static_cast<float>(d) * kInt16Scale;
            dropped = !(sum >= limits[s]);
        }
        if (dropped) continue;
        kept[n] = r;
        sums[n++] = sum;
    }
    return n;
}

void stagedDotRowsScalar(const StagedRows& rows, const std::int16_t* const* probe, std::int32_t* out) {
    for (std::size_t j = 0; j < rows.count; ++j) {
        const std::size_t r = rows.first + j;
        std::uint32_t sum = 0;  // modulo 2^32
        for (int k = 0; k < kStagedRegions; ++k)
            sum += static_cast<std::uint32_t>(
                dotInt16Scalar(rows.region[k] + r * kStagedStrides[k], probe[k], kStagedStrides[k]));
        out[j] = static_cast<std::int32_t>(sum);
    }
}

// Where each segment's pairs start in a probe block's pair rows.
constexpr std::size_t kStagedSegmentStart[5] = {
    0, kStagedSegments[0].pairs, kStagedSegments[0].pairs + kStagedSegments[1].pairs,
    kStagedSegments[0].pairs + kStagedSegments[1].pairs + kStagedSegments[2].pairs,
    kStagedSegments[0].pairs + kStagedSegments[1].pairs + kStagedSegments[2].pairs + kStagedSegments[3].pairs};
static_assert(kStagedSegmentStart[4] + kStagedSegments[4].pairs == kStagedPairs, "every pair in one segment");

// The rows of a range from `first` on, for a vector kernel's tail.
StagedRows tailOf(const StagedRows& rows, std::size_t first) {
    StagedRows tail = rows;
    tail.count = rows.first + rows.count - first;
    tail.first = first;
    return tail;
}

// Probe j's two 16-bit values of pair q of a probe block.
inline void probePair(const std::int32_t* pairs, std::size_t q, std::size_t j, std::int16_t out[2]) {
    std::memcpy(out, pairs + q * kProbeBlock + j, 4);
}

void stagedTopOneBlockScalar(const StagedRows& rows, const std::int32_t* pairs, const float* limits, float* best,
                             std::uint32_t* bestRow) {
    for (std::size_t r = rows.first; r < rows.first + rows.count; ++r) {
        if (rows.skip[r]) continue;
        for (std::size_t j = 0; j < kProbeBlock; ++j) {
            std::uint32_t total = 0;  // modulo 2^32
            float sum = 0.0f;
            bool dropped = false;
            std::size_t q = 0;
            for (int s = 0; s < 5 && !dropped; ++s) {
                const StagedSegment& seg = kStagedSegments[s];
                const std::int16_t* row = rows.region[seg.region] + r * kStagedStrides[seg.region] + 2 * seg.firstPair;
                std::uint32_t d = 0;
                for (std::size_t i = 0; i < seg.pairs; ++i, ++q) {
                    std::int16_t p[2];
                    probePair(pairs, q, j, p);
                    d += static_cast<std::uint32_t>(std::int32_t{row[2 * i]} * std::int32_t{p[0]});
                    d += static_cast<std::uint32_t>(std::int32_t{row[2 * i + 1]} * std::int32_t{p[1]});
                }
                total += d;
                if (limits) {
                    sum += static_cast<float>(static_cast<std::int32_t>(d)) * kInt16Scale;
                    if (s < 4 && !(sum >= limits[s])) dropped = true;
                }
            }
            if (dropped) continue;
            const float similarity = limits ? sum : static_cast<float>(static_cast<std::int32_t>(total)) * kInt16Scale;
            if (similarity > best[j]) {
                best[j] = similarity;
                bestRow[j] = static_cast<std::uint32_t>(r);
            }
        }
    }
}

const KernelSet kScalar = {"scalar",           dotInt16Scalar,      dotFloatScalar, dotInt16RowsScalar,
                           dotFloatRowsScalar, earlyStagesScalar, stagedDotRowsScalar, stagedTopOneBlockScalar};

// ---------------------------------------------------------------- AVX2
#ifdef ZM_HAVE_X86

#define ZM_AVX2 __attribute__((target("avx2")))

ZM_AVX2 inline std::int32_t sumLanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// vpmaddwd adds two products into one 32-bit lane; its single overflow
// (-32768 * -32768 twice) wraps to -2^31, which is the modulo-2^32 sum too.
ZM_AVX2 inline std::int32_t dotInt16Avx2Inline(const std::int16_t* a, const std::int16_t* b,
                                              std::size_t n) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, b1));
    }
    if (i + 16 <= n) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
        i += 16;
    }
    std::uint32_t sum = static_cast<std::uint32_t>(sumLanes(_mm256_add_epi32(acc0, acc1)));
    for (; i < n; ++i) sum += static_cast<std::uint32_t>(std::int32_t{a[i]} * std::int32_t{b[i]});
    return static_cast<std::int32_t>(sum);
}

// Lane masks for the last partial group of eight floats: the mask for c
// elements starts at kMaskTable + 8 - c.
alignas(64) const std::int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                 0,  0,  0,  0,  0,  0,  0,  0};

ZM_AVX2 inline float dotFloatAvx2Inline(const float* a, const float* b, std::size_t n) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_loadu_ps(a + i + 8 * k),
                                                         _mm256_loadu_ps(b + i + 8 * k)));
    }
    // The tail goes into the lanes the reference puts it in; masked-off lanes
    // add +0, which leaves a lane unchanged (a lane that starts at +0 is never
    // -0).
    for (int k = 0; k < 4 && i + 8 * k < n; ++k) {
        const std::size_t left = n - (i + 8 * k);
        const std::size_t c = left < 8 ? left : 8;
        const __m256i mask =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - c));
        const __m256 va = _mm256_maskload_ps(a + i + 8 * k, mask);
        const __m256 vb = _mm256_maskload_ps(b + i + 8 * k, mask);
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(va, vb));
    }
    const __m256 v = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 x = _mm_add_ps(w, _mm_movehl_ps(w, w));
    const __m128 r = _mm_add_ss(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(r);
}

ZM_AVX2 std::int32_t dotInt16Avx2(const std::int16_t* a, const std::int16_t* b, std::size_t n) {
    return dotInt16Avx2Inline(a, b, n);
}

ZM_AVX2 float dotFloatAvx2(const float* a, const float* b, std::size_t n) {
    return dotFloatAvx2Inline(a, b, n);
}

// Rows of 32 values (one 64-byte stage block) are the hot case of the
// early-stopping search: one pair of loads each, no loop.
ZM_AVX2 void dotInt16RowsAvx2(const std::int16_t* base, std::size_t stride, const std::size_t* rows,
                              std::size_t count, const std::int16_t* probe, std::size_t n,
                              std::int32_t* out) {
    if (n == 32) {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(probe));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(probe + 16));
        for (std::size_t j = 0; j < count; ++j) {
            const std::int16_t* r = base + (rows ? rows[j] : j) * stride;
            const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
            const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 16));
            out[j] = sumLanes(_mm256_add_epi32(_mm256_madd_epi16(r0, p0), _mm256_madd_epi16(r1, p1)));
        }
        return;
    }
    for (std::size_t j = 0; j < count; ++j)
        out[j] = dotInt16Avx2Inline(base + (rows ? rows[j] : j) * stride, probe, n);
}

ZM_AVX2 void dotFloatRowsAvx2(const float* base, std::size_t stride, const std::size_t* rows,
                              std::size_t count, const float* probe, std::size_t n, float* out) {
    for (std::size_t j = 0; j < count; ++j)
        out[j] = dotFloatAvx2Inline(base + (rows ? rows[j] : j) * stride, probe, n);
}

// Eight rows' 8-lane partial sums in, the eight row sums out (lane k holds
// row k's sum); additions wrap like the reference's.
ZM_AVX2 inline __m256i foldEightRows(const __m256i h[4]) {
    const __m256i h0123 = _mm256_hadd_epi32(h[0], h[1]);  // rows 0-3: lanes 0-3 halves, 4-7 halves
    const __m256i h4567 = _mm256_hadd_epi32(h[2], h[3]);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                            _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

ZM_AVX2 inline __m256i sumEightRows(const __m256i v[8]) {
    const __m256i h[4] = {_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]),
                          _mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7])};
    return foldEightRows(h);
}

// Values 48 and 49 of a 50-value row (the rest of the 16 zero): a stage's
// last pair without a load that crosses into the next cache line.
ZM_AVX2 inline __m256i lastPair(const std::int16_t* r) {
    std::int32_t pair;
    std::memcpy(&pair, r, 4);
    return _mm256_zextsi128_si256(_mm_cvtsi32_si128(pair));
}

// A row's products with a probe summed over the row's chunks of 16 values
// in kChunks (bit j: chunk j; the probe is zero in the others).
template <unsigned kChunks>
ZM_AVX2 __attribute__((always_inline)) inline __m256i dotChunks(const __m256i* c, const __m256i* p) {
    static_assert(kChunks != 0 && kChunks < 16, "chunks of a row read as 64 values");
    __m256i v = _mm256_setzero_si256();
    bool first = true;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        if (!(kChunks >> j & 1)) continue;
        const __m256i m = _mm256_madd_epi16(c[j], p[j]);
        v = first ? m : _mm256_add_epi32(v, m);
        first = false;
    }
    return v;
}

// Dot products of eight consecutive rows of 50 values (read as 64), `stride`
// values apart, with probe p over chunks kP and, when kQ is not 0, with
// probe q over chunks kQ: stages 1 and 2 meet the same rows (stage 1 values
// 0..31, stage 2 values 16..63), so each chunk is loaded once for both. The
// rows are written out (at -O2 the compiler keeps a loop over them with the
// partial sums in memory, a quarter above the time to read the rows) and
// summed in pairs as they come, which keeps the partial sums in registers.
template <unsigned kP, unsigned kQ>
ZM_AVX2 __attribute__((always_inline)) inline void dotEightRows(const std::int16_t* rows, std::size_t stride,
                                                                const __m256i* p, const __m256i* q, __m256i& dp,
                                                                __m256i& dq) {
    __m256i hp[4], hq[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        __m256i vp[2], vq[2];
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            const std::int16_t* r = rows + (2 * k + i) * stride;
            const __m256i c[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 16)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32)), lastPair(r + 48)};
            vp[i] = dotChunks<kP>(c, p);
            if constexpr (kQ != 0) vq[i] = dotChunks<kQ>(c, q);
        }
        hp[k] = _mm256_hadd_epi32(vp[0], vp[1]);
        if constexpr (kQ != 0) hq[k] = _mm256_hadd_epi32(vq[0], vq[1]);
    }
    dp = foldEightRows(hp);
    if constexpr (kQ != 0) dq = foldEightRows(hq);
}

template <int kStages>
ZM_AVX2 std::size_t earlyStagesAvx2(const StagedRows& rows, const std::int16_t* const* probe, const float* limits,
                                    std::size_t* kept, float* sums) {
    static_assert(kStagedReadValues[0] == 64 && kStagedReadValues[1] == 64 && kStageRegion[0] == 0 &&
                      kStageRegion[1] == 0 && kStageRegion[2] == 1 && kStagedSegments[0].pairs * 2 <= 32 &&
                      kStagedSegments[1].firstPair * 2 >= 16 && kStagedStrides[0] == 50 && kStagedStrides[1] == 50,
                  "stages 1 and 2 in rows of 50 values read as 64 (stage 1 in the first 32, stage 2 from the 16th "
                  "on), stage 3 in the next region's 50");
    constexpr std::size_t kEarly = kStagedStrides[0], kThird = kStagedStrides[1];
    __m256i p[3][4];
    for (int s = 0; s < kStages; ++s)
        for (int i = 0; i < 4; ++i) p[s][i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(probe[s] + 16 * i));
    const __m256 scale = _mm256_set1_ps(kInt16Scale);
    const __m256 lim1 = _mm256_set1_ps(limits[0]);
    const __m256 lim2 = _mm256_set1_ps(limits[1]);
    const __m256 lim3 = _mm256_set1_ps(kStages == 3 ? limits[2] : 0.0f);
    std::size_t n = 0;
    std::size_t r = rows.first;
    const std::size_t end = rows.first + rows.count;
    alignas(32) float total[8];
    for (; r + 8 <= end; r += 8) {
        // Every stage for all eight rows: reading a stage of a row that an
        // earlier stage drops changes no result, and keeps the loop
        // branch-free.
        __m256i d1, d2, d3, none;
        dotEightRows<0b0011, 0b1110>(rows.region[0] + r * kEarly, kEarly, p[0], p[1], d1, d2);
        // 0 + x is x for every x the conversion gives (never -0).
        const __m256 s1 = _mm256_mul_ps(_mm256_cvtepi32_ps(d1), scale);
        const __m256 s2 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_cvtepi32_ps(d2), scale));
        __m256 pass = _mm256_and_ps(_mm256_cmp_ps(s1, lim1, _CMP_GE_OQ), _mm256_cmp_ps(s2, lim2, _CMP_GE_OQ));
        __m256 last = s2;
        if (kStages == 3) {
            dotEightRows<0b1111, 0>(rows.region[1] + r * kThird, kThird, p[2], nullptr, d3, none);
            last = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_cvtepi32_ps(d3), scale));
            pass = _mm256_and_ps(pass, _mm256_cmp_ps(last, lim3, _CMP_GE_OQ));
        }
        unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(pass));
        if (!bits) continue;
        for (int k = 0; k < 8; ++k)
            if (rows.skip[r + k]) bits &= ~(1u << k);
        _mm256_store_ps(total, last);
        while (bits) {
            const int k = __builtin_ctz(bits);
            bits &= bits - 1;
            kept[n] = r + static_cast<std::size_t>(k);
            sums[n++] = total[k];
        }
    }
    if (r < end) n += earlyStagesScalar(tailOf(rows, r), kStages, probe, limits, kept + n, sums + n);
    return n;
}

ZM_AVX2 std::size_t earlyStagesAvx2(const StagedRows& rows, int stages, const std::int16_t* const* probe,
                                    const float* limits, std::size_t* kept, float* sums) {
    return stages == 3 ? earlyStagesAvx2<3>(rows, probe, limits, kept, sums)
                       : earlyStagesAvx2<2>(rows, probe, limits, kept, sums);
}

// One staged row's products with the probe, summed to eight lanes.
ZM_AVX2 inline __m256i stagedRowAvx2(const StagedRows& rows, std::size_t r, const __m256i* p) {
    __m256i acc = _mm256_setzero_si256();
    int v = 0;
    for (int k = 0; k < kStagedRegions; ++k) {
        const std::int16_t* row = rows.region[k] + r * kStagedStrides[k];
        for (std::size_t i = 0; i < kStagedReadValues[k]; i += 16, ++v)
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)), p[v]));
    }
    return acc;
}

// Values a vector kernel reads of a whole staged row.
constexpr std::size_t kStagedRowValues = kStagedReadValues[0] + kStagedReadValues[1] + kStagedReadValues[2];

ZM_AVX2 void stagedDotRowsAvx2(const StagedRows& rows, const std::int16_t* const* probe, std::int32_t* out) {
    static_assert(kStagedReadValues[0] % 16 == 0 && kStagedReadValues[1] % 16 == 0 && kStagedReadValues[2] % 16 == 0,
                  "whole vectors per region row");
    __m256i p[kStagedRowValues / 16];
    int v = 0;
    for (int k = 0; k < kStagedRegions; ++k)
        for (std::size_t i = 0; i < kStagedReadValues[k]; i += 16)
            p[v++] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(probe[k] + i));
    std::size_t j = 0;
    for (; j + 8 <= rows.count; j += 8) {
        __m256i acc[8];
        for (int i = 0; i < 8; ++i) acc[i] = stagedRowAvx2(rows, rows.first + j + static_cast<std::size_t>(i), p);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), sumEightRows(acc));
    }
    for (; j < rows.count; ++j) out[j] = sumLanes(stagedRowAvx2(rows, rows.first + j, p));
}

// Adds segments S .. E - 1's products of rows r0 .. r0 + R - 1 with sixteen
// probes of the block (two vectors; `pairs` points at the first of them in
// each pair row) to acc, as addSegmentsAvx512 does. vpmaddwd sums the two
// products of a pair; its only overflow wraps as the reference's modular sum
// does.
template <int R, int S, int E>
ZM_AVX2 inline void addSegmentsAvx2(const StagedRows& rows, std::size_t r0, const std::int32_t* pairs,
                                    __m256i (*acc)[2]) {
    if constexpr (S < E) {
        constexpr StagedSegment seg = kStagedSegments[S];
        constexpr std::size_t stride = kStagedStrides[seg.region] * 2;  // bytes
        const unsigned char* base =
            reinterpret_cast<const unsigned char*>(rows.region[seg.region] + r0 * kStagedStrides[seg.region]) +
            4 * seg.firstPair;
        const std::int32_t* pq = pairs + kStagedSegmentStart[S] * kProbeBlock;
        for (std::size_t q = 0; q < seg.pairs; ++q, pq += kProbeBlock, base += 4) {
            const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pq));
            const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pq + 8));
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                std::int32_t value;
                std::memcpy(&value, base + i * stride, 4);
                const __m256i b = _mm256_set1_epi32(value);
                acc[i][0] = _mm256_add_epi32(acc[i][0], _mm256_madd_epi16(b, p0));
                acc[i][1] = _mm256_add_epi32(acc[i][1], _mm256_madd_epi16(b, p1));
            }
        }
        addSegmentsAvx2<R, S + 1, E>(rows, r0, pairs, acc);
    }
}

// Row r's similarities to sixteen probes, where qualified (all ones), replace
// the best ones they exceed (strictly; never for NaN).
ZM_AVX2 inline void updateBestAvx2(std::size_t r, const __m256* similarity, const __m256* qualified, __m256* best,
                                   __m256i* bestRow) {
    const __m256i index = _mm256_set1_epi32(static_cast<std::int32_t>(r));
    for (int v = 0; v < 2; ++v) {
        const __m256 win = _mm256_and_ps(qualified[v], _mm256_cmp_ps(similarity[v], best[v], _CMP_GT_OQ));
        best[v] = _mm256_blendv_ps(best[v], similarity[v], win);
        bestRow[v] = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(bestRow[v]), _mm256_castsi256_ps(index), win));
    }
}

ZM_AVX2 inline __m256 liveLanesAvx2(unsigned char skip) {
    return skip ? _mm256_setzero_ps() : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
}

// The staged block search without limits, R rows by sixteen probes at a time
// (the block's two halves in turn): every row summed whole.
template <int R>
ZM_AVX2 __attribute__((noinline)) void wholeTileAvx2(const StagedRows& rows, std::size_t r0,
                                                     const std::int32_t* pairs, __m256* best, __m256i* bestRow) {
    const __m256 scale = _mm256_set1_ps(kInt16Scale);
    __m256i acc[R][2];
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_si256();
    addSegmentsAvx2<R, 0, 5>(rows, r0, pairs, acc);
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {  // in row order: ties keep the earlier row
        const __m256 alive[2] = {liveLanesAvx2(rows.skip[r0 + i]), liveLanesAvx2(rows.skip[r0 + i])};
        const __m256 sum[2] = {_mm256_mul_ps(_mm256_cvtepi32_ps(acc[i][0]), scale),
                               _mm256_mul_ps(_mm256_cvtepi32_ps(acc[i][1]), scale)};
        updateBestAvx2(r0 + static_cast<std::size_t>(i), sum, alive, best, bestRow);
    }
}

// The staged block search with limits, R rows by sixteen probes at a time:
// stages 1 to 3 for the tile and their rules afterwards, then stages 4 and 5
// only for the rows some probe still wants, as earlyTileAvx512 does.
template <int R>
ZM_AVX2 __attribute__((noinline)) void earlyTileAvx2(const StagedRows& rows, std::size_t r0,
                                                     const std::int32_t* pairs, const float* limits, __m256* best,
                                                     __m256i* bestRow) {
    const __m256 scale = _mm256_set1_ps(kInt16Scale);
    alignas(32) std::int32_t stage[3][R][2][8];  // the integer sums of stages 1 to 3
    __m256i acc[R][2];
    for (int k = 0; k < 3; ++k) {
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_si256();
        if (k == 0) addSegmentsAvx2<R, 0, 1>(rows, r0, pairs, acc);
        if (k == 1) addSegmentsAvx2<R, 1, 2>(rows, r0, pairs, acc);
        if (k == 2) addSegmentsAvx2<R, 2, 3>(rows, r0, pairs, acc);
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i)
            for (int v = 0; v < 2; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(stage[k][i][v]), acc[i][v]);
    }
    __m256 alive[R][2], sum[R][2];
    __m256 any = _mm256_setzero_ps();
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        #pragma GCC unroll 8
        for (int v = 0; v < 2; ++v) {
            __m256 kept = liveLanesAvx2(rows.skip[r0 + i]);
            __m256 running = _mm256_setzero_ps();
            for (int k = 0; k < 3; ++k) {
                // 0 + d is d for every d the conversion gives (never -0).
                const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(stage[k][i][v]));
                running = _mm256_add_ps(running, _mm256_mul_ps(_mm256_cvtepi32_ps(d), scale));
                kept = _mm256_and_ps(kept, _mm256_cmp_ps(running, _mm256_set1_ps(limits[k]), _CMP_GE_OQ));
            }
            sum[i][v] = running;
            alive[i][v] = kept;
            any = _mm256_or_ps(any, kept);
        }
    if (_mm256_testz_ps(any, any)) return;
    for (int i = 0; i < R; ++i) {  // in row order: ties keep the earlier row
        const __m256 wanted = _mm256_or_ps(alive[i][0], alive[i][1]);
        if (_mm256_testz_ps(wanted, wanted)) continue;
        const std::size_t r = r0 + static_cast<std::size_t>(i);
        __m256i d4[1][2] = {{_mm256_setzero_si256(), _mm256_setzero_si256()}};
        __m256i d5[1][2] = {{_mm256_setzero_si256(), _mm256_setzero_si256()}};
        addSegmentsAvx2<1, 3, 4>(rows, r, pairs, d4);
        addSegmentsAvx2<1, 4, 5>(rows, r, pairs, d5);
        for (int v = 0; v < 2; ++v) {
            sum[i][v] = _mm256_add_ps(sum[i][v], _mm256_mul_ps(_mm256_cvtepi32_ps(d4[0][v]), scale));
            alive[i][v] = _mm256_and_ps(alive[i][v],
                                        _mm256_cmp_ps(sum[i][v], _mm256_set1_ps(limits[3]), _CMP_GE_OQ));
            sum[i][v] = _mm256_add_ps(sum[i][v], _mm256_mul_ps(_mm256_cvtepi32_ps(d5[0][v]), scale));
        }
        updateBestAvx2(r, sum[i], alive[i], best, bestRow);
    }
}

ZM_AVX2 void stagedTopOneBlockAvx2(const StagedRows& rows, const std::int32_t* pairs, const float* limits,
                                   float* best, std::uint32_t* bestRow) {
    for (std::size_t half = 0; half < kProbeBlock; half += 16) {
        __m256 b[2] = {_mm256_loadu_ps(best + half), _mm256_loadu_ps(best + half + 8)};
        __m256i br[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bestRow + half)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bestRow + half + 8))};
        const std::int32_t* p = pairs + half;
        // The tile reads lanes [half, half + 16) of each pair row.
        std::size_t r = rows.first;
        const std::size_t end = rows.first + rows.count;
        if (limits) {
            for (; r + 4 <= end; r += 4) earlyTileAvx2<4>(rows, r, p, limits, b, br);
            for (; r < end; ++r) earlyTileAvx2<1>(rows, r, p, limits, b, br);
        } else {
            for (; r + 4 <= end; r += 4) wholeTileAvx2<4>(rows, r, p, b, br);
            for (; r < end; ++r) wholeTileAvx2<1>(rows, r, p, b, br);
        }
        _mm256_storeu_ps(best + half, b[0]);
        _mm256_storeu_ps(best + half + 8, b[1]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bestRow + half), br[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bestRow + half + 8), br[1]);
    }
}

const KernelSet kAvx2 = {"avx2",           dotInt16Avx2,    dotFloatAvx2, dotInt16RowsAvx2,
                         dotFloatRowsAvx2, earlyStagesAvx2, stagedDotRowsAvx2, stagedTopOneBlockAvx2};

// ---------------------------------------------------------------- AVX-512

#define ZM_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vnni")))

// GCC 12 flags the self-initialised _mm512_undefined_* inside its own
// intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Adds segments S .. E - 1's products of rows r0 .. r0 + R - 1 with the
// block's 32 probes (two vectors) to acc. The segment is a template argument
// so that a tile's rows are constant offsets from one pointer. vpdpwssd adds
// both products of a pair to the accumulator modulo 2^32, as the reference
// does.
template <int R, int S, int E>
ZM_AVX512 inline void addSegmentsAvx512(const StagedRows& rows, std::size_t r0, const std::int32_t* pairs,
                                        __m512i (*acc)[2]) {
    if constexpr (S < E) {
        constexpr StagedSegment seg = kStagedSegments[S];
        constexpr std::size_t stride = kStagedStrides[seg.region] * 2;  // bytes
        const unsigned char* base =
            reinterpret_cast<const unsigned char*>(rows.region[seg.region] + r0 * kStagedStrides[seg.region]) +
            4 * seg.firstPair;
        const std::int32_t* pq = pairs + kStagedSegmentStart[S] * kProbeBlock;
        for (std::size_t q = 0; q < seg.pairs; ++q, pq += kProbeBlock, base += 4) {
            const __m512i p0 = _mm512_loadu_si512(pq);
            const __m512i p1 = _mm512_loadu_si512(pq + 16);
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                std::int32_t value;
                std::memcpy(&value, base + i * stride, 4);
                const __m512i b = _mm512_set1_epi32(value);
                // Written as the instruction, updating its accumulator in
                // place: as an intrinsic, GCC 12 moves every accumulator to
                // another register at each step of some of these loops.
                asm("vpdpwssd %2, %1, %0" : "+v"(acc[i][0]) : "v"(b), "v"(p0));
                asm("vpdpwssd %2, %1, %0" : "+v"(acc[i][1]) : "v"(b), "v"(p1));
            }
        }
        addSegmentsAvx512<R, S + 1, E>(rows, r0, pairs, acc);
    }
}

// Row r's similarities to the block's probes, where qualified, replace the
// best ones they exceed (strictly; never for NaN).
ZM_AVX512 inline void updateBestAvx512(std::size_t r, const __m512* similarity, const __mmask16* qualified,
                                       __m512* best, __m512i* bestRow) {
    const __m512i index = _mm512_set1_epi32(static_cast<std::int32_t>(r));
    for (int v = 0; v < 2; ++v) {
        const __mmask16 win = _mm512_mask_cmp_ps_mask(qualified[v], similarity[v], best[v], _CMP_GT_OQ);
        best[v] = _mm512_mask_mov_ps(best[v], win, similarity[v]);
        bestRow[v] = _mm512_mask_mov_epi32(bestRow[v], win, index);
    }
}

// The staged block search without limits, R rows by the block's 32 probes at
// a time: every row summed whole. Not inlined: each tile gets the registers
// to itself.
template <int R>
ZM_AVX512 __attribute__((noinline)) void wholeTileAvx512(const StagedRows& rows, std::size_t r0,
                                                         const std::int32_t* pairs, __m512* best, __m512i* bestRow) {
    const __m512 scale = _mm512_set1_ps(kInt16Scale);
    __m512i acc[R][2];
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    addSegmentsAvx512<R, 0, 5>(rows, r0, pairs, acc);
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {  // in row order: ties keep the earlier row
        const __mmask16 alive[2] = {__mmask16(rows.skip[r0 + i] ? 0 : 0xFFFF), __mmask16(rows.skip[r0 + i] ? 0 : 0xFFFF)};
        const __m512 sum[2] = {_mm512_mul_ps(_mm512_cvtepi32_ps(acc[i][0]), scale),
                               _mm512_mul_ps(_mm512_cvtepi32_ps(acc[i][1]), scale)};
        updateBestAvx512(r0 + static_cast<std::size_t>(i), sum, alive, best, bestRow);
    }
}

// Rows that some probe of a block still wants after stage 3, in row order:
// their running sums and the probes that want them.
struct Survivors {
    static constexpr std::size_t kRows = 64;  // rows of the tiles between two finishes
    std::size_t count = 0;
    std::uint32_t row[kRows];
    alignas(64) float sum[kRows][kProbeBlock];
    std::uint32_t alive[kRows];  // bit j: probe j
};

// The staged block search with limits, stages 1 to 3, R rows by the block's
// 32 probes at a time: the three stages are summed for the whole tile with no
// bookkeeping between them (their integer sums kept apart) and their rules
// applied afterwards, which gives the same running sums and drops as stage by
// stage (a row dropped at stage 1 stays dropped whatever follows). The rows
// some probe still wants (on random rows about one in ten) go to `out`.
template <int R>
ZM_AVX512 __attribute__((noinline)) void earlyTileAvx512(const StagedRows& rows, std::size_t r0,
                                                         const std::int32_t* pairs, const float* limits,
                                                         Survivors& out) {
    const __m512 scale = _mm512_set1_ps(kInt16Scale);
    // The integer sums of stages 1 to 3, through memory: left to the register
    // allocator, three tiles of accumulators spill inside the loops.
    alignas(64) std::int32_t stage[3][R][2][16];
    __m512i acc[R][2];
    for (int k = 0; k < 3; ++k) {
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_si512();
        if (k == 0) addSegmentsAvx512<R, 0, 1>(rows, r0, pairs, acc);
        if (k == 1) addSegmentsAvx512<R, 1, 2>(rows, r0, pairs, acc);
        if (k == 2) addSegmentsAvx512<R, 2, 3>(rows, r0, pairs, acc);
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i)
            for (int v = 0; v < 2; ++v) _mm512_store_si512(stage[k][i][v], acc[i][v]);
    }
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        __mmask16 kept[2];
        __m512 running[2];
        #pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
            kept[v] = rows.skip[r0 + i] ? 0 : 0xFFFF;
            running[v] = _mm512_setzero_ps();
            for (int k = 0; k < 3; ++k) {
                // 0 + d is d for every d the conversion gives (never -0).
                const __m512 d = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_load_si512(stage[k][i][v])), scale);
                running[v] = _mm512_add_ps(running[v], d);
                kept[v] = _mm512_mask_cmp_ps_mask(kept[v], running[v], _mm512_set1_ps(limits[k]), _CMP_GE_OQ);
            }
        }
        if ((kept[0] | kept[1]) == 0) continue;
        const std::size_t n = out.count++;
        out.row[n] = static_cast<std::uint32_t>(r0 + static_cast<std::size_t>(i));
        out.alive[n] = kept[0] | (std::uint32_t{kept[1]} << 16);
        _mm512_store_ps(out.sum[n], running[0]);
        _mm512_store_ps(out.sum[n] + 16, running[1]);
    }
}

// Stages 4 and 5 of the survivors, eight rows at a time (any rows: each by
// its own pointer), then their rules and the best rows in row order.
ZM_AVX512 __attribute__((noinline)) void finishSurvivorsAvx512(const StagedRows& rows, const std::int32_t* pairs,
                                                              const float* limits, const Survivors& in,
                                                              __m512* best, __m512i* bestRow) {
    constexpr int kRest = kStagedSegments[3].region;
    static_assert(kStagedSegments[4].region == kRest, "stages 4 and 5 in one region");
    const __m512 scale = _mm512_set1_ps(kInt16Scale);
    const __m512 limit4 = _mm512_set1_ps(limits[3]);
    for (std::size_t first = 0; first < in.count; first += 8) {
        // A short last group repeats its last row; the repeats are not used.
        const unsigned char* rest[8];
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t j = std::min(first + i, in.count - 1);
            rest[i] = reinterpret_cast<const unsigned char*>(rows.region[kRest] + in.row[j] * kStagedStrides[kRest]);
        }
        alignas(64) std::int32_t stage[2][8][2][16];  // stages 4 and 5
        for (int k = 0; k < 2; ++k) {
            const StagedSegment& seg = kStagedSegments[3 + k];
            __m512i acc[8][2];
            #pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_si512();
            const std::int32_t* pq = pairs + kStagedSegmentStart[3 + k] * kProbeBlock;
            for (std::size_t q = 0; q < seg.pairs; ++q, pq += kProbeBlock) {
                const __m512i p0 = _mm512_loadu_si512(pq);
                const __m512i p1 = _mm512_loadu_si512(pq + 16);
                #pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    std::int32_t value;
                    std::memcpy(&value, rest[i] + 4 * (seg.firstPair + q), 4);
                    const __m512i b = _mm512_set1_epi32(value);
                    asm("vpdpwssd %2, %1, %0" : "+v"(acc[i][0]) : "v"(b), "v"(p0));
                    asm("vpdpwssd %2, %1, %0" : "+v"(acc[i][1]) : "v"(b), "v"(p1));
                }
            }
            #pragma GCC unroll 8
            for (int i = 0; i < 8; ++i)
                for (int v = 0; v < 2; ++v) _mm512_store_si512(stage[k][i][v], acc[i][v]);
        }
        for (std::size_t i = 0; i < 8 && first + i < in.count; ++i) {  // in row order: ties keep the earlier row
            const std::size_t j = first + i;
            __m512 sum[2];
            __mmask16 alive[2];
            for (int v = 0; v < 2; ++v) {
                alive[v] = static_cast<__mmask16>(in.alive[j] >> (16 * v));
                sum[v] = _mm512_add_ps(_mm512_load_ps(in.sum[j] + 16 * v),
                                       _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_load_si512(stage[0][i][v])), scale));
                alive[v] = _mm512_mask_cmp_ps_mask(alive[v], sum[v], limit4, _CMP_GE_OQ);
                sum[v] = _mm512_add_ps(sum[v],
                                       _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_load_si512(stage[1][i][v])), scale));
            }
            updateBestAvx512(in.row[j], sum, alive, best, bestRow);
        }
    }
}

ZM_AVX512 void stagedTopOneBlockAvx512(const StagedRows& rows, const std::int32_t* pairs, const float* limits,
                                       float* best, std::uint32_t* bestRow) {
    static_assert(kProbeBlock == 32, "the tile holds the block as two vectors");
    __m512 b[2] = {_mm512_loadu_ps(best), _mm512_loadu_ps(best + 16)};
    __m512i br[2] = {_mm512_loadu_si512(bestRow), _mm512_loadu_si512(bestRow + 16)};
    std::size_t r = rows.first;
    const std::size_t end = rows.first + rows.count;
    if (limits) {
        // Only rows that stage 3 leaves to some probe can win: tiles of rows
        // run stages 1 to 3, then their survivors stages 4 and 5 together.
        Survivors survivors;
        while (r < end) {
            const std::size_t stop = std::min(end, r + Survivors::kRows);
            survivors.count = 0;
            for (; r + 8 <= stop; r += 8) earlyTileAvx512<8>(rows, r, pairs, limits, survivors);
            for (; r < stop; ++r) earlyTileAvx512<1>(rows, r, pairs, limits, survivors);
            finishSurvivorsAvx512(rows, pairs, limits, survivors, b, br);
        }
    } else {
        for (; r + 8 <= end; r += 8) wholeTileAvx512<8>(rows, r, pairs, b, br);
        for (; r < end; ++r) wholeTileAvx512<1>(rows, r, pairs, b, br);
    }
    _mm512_storeu_ps(best, b[0]);
    _mm512_storeu_ps(best + 16, b[1]);
    _mm512_storeu_si512(bestRow, br[0]);
    _mm512_storeu_si512(bestRow + 16, br[1]);
}

// Reduces sixteen vectors v[r] of sixteen int32 lanes, whose lanes 0-7 and
// 8-15 hold two groups of partial sums of row r, to two vectors: lane r of
// out[g] is the sum of group g of row r. Wrapping adds, like the reference.
ZM_AVX512 inline void sumSixteenRowsTwoGroups(const __m512i v[16], __m512i out[2]) {
    __m512i t[8], w[4];
    for (int k = 0; k < 8; ++k)  // each 128-bit lane: rows 2k, 2k+1, two partials each
        t[k] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * k], v[2 * k + 1]),
                                _mm512_unpackhi_epi32(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 4; ++k)  // each 128-bit lane: rows 4k .. 4k+3, one partial each
        w[k] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * k], t[2 * k + 1]),
                                _mm512_unpackhi_epi64(t[2 * k], t[2 * k + 1]));
    // w[k]'s 128-bit lanes 0, 1 belong to group 0, lanes 2, 3 to group 1.
    __m512i x[2];
    for (int k = 0; k < 2; ++k)  // 128-bit lanes: g0 rows 8k.., g1 rows 8k.., g0 rows 8k+4.., g1 rows 8k+4..
        x[k] = _mm512_add_epi32(_mm512_shuffle_i32x4(w[2 * k], w[2 * k + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                _mm512_shuffle_i32x4(w[2 * k], w[2 * k + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    out[0] = _mm512_shuffle_i32x4(x[0], x[1], _MM_SHUFFLE(2, 0, 2, 0));
    out[1] = _mm512_shuffle_i32x4(x[0], x[1], _MM_SHUFFLE(3, 1, 3, 1));
}

ZM_AVX512 void stagedDotRowsAvx512(const StagedRows& rows, const std::int16_t* const* probe, std::int32_t* out) {
    static_assert(kStagedReadValues[0] % 32 == 0 && kStagedReadValues[1] % 32 == 0 && kStagedReadValues[2] % 32 == 0,
                  "whole vectors per region row");
    __m512i p[kStagedRowValues / 32];
    int v = 0;
    for (int k = 0; k < kStagedRegions; ++k)
        for (std::size_t i = 0; i < kStagedReadValues[k]; i += 32) p[v++] = _mm512_loadu_si512(probe[k] + i);
    const __m512i zero = _mm512_setzero_si512();
    std::size_t j = 0;
    for (; j + 16 <= rows.count; j += 16) {
        // Each row's 16 lanes folded to 8 (twice over), so that one
        // reduction of sixteen rows gives the sums in its first group.
        __m512i folded[16];
        for (int i = 0; i < 16; ++i) {
            const std::size_t r = rows.first + j + static_cast<std::size_t>(i);
            __m512i acc = zero;
            int w = 0;
            for (int k = 0; k < kStagedRegions; ++k) {
                const std::int16_t* row = rows.region[k] + r * kStagedStrides[k];
                for (std::size_t x = 0; x < kStagedReadValues[k]; x += 32, ++w)
                    acc = _mm512_dpwssd_epi32(acc, _mm512_loadu_si512(row + x), p[w]);
            }
            folded[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(acc, acc, _MM_SHUFFLE(1, 0, 1, 0)),
                                         _mm512_shuffle_i32x4(acc, acc, _MM_SHUFFLE(3, 2, 3, 2)));
        }
        __m512i sums[2];
        sumSixteenRowsTwoGroups(folded, sums);
        _mm512_storeu_si512(out + j, sums[0]);
    }
    if (j < rows.count) stagedDotRowsScalar(tailOf(rows, rows.first + j), probe, out + j);
}

// The float measure in the reference's 32 lanes as two vectors (lanes 0-15
// and 16-31), folded in the reference's order; masked-off tail lanes add +0,
// which leaves a lane unchanged (a lane that starts at +0 is never -0).
ZM_AVX512 inline float dotFloatAvx512Inline(const float* a, const float* b, std::size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_add_ps(acc0, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
        acc1 = _mm512_add_ps(acc1, _mm512_mul_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16)));
    }
    if (i < n) {
        const std::size_t left = n - i;  // 1 .. 31
        const __mmask16 m0 = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        acc0 = _mm512_add_ps(acc0, _mm512_mul_ps(_mm512_maskz_loadu_ps(m0, a + i), _mm512_maskz_loadu_ps(m0, b + i)));
        if (left > 16) {
            const __mmask16 m1 = __mmask16((1u << (left - 16)) - 1);
            acc1 = _mm512_add_ps(acc1, _mm512_mul_ps(_mm512_maskz_loadu_ps(m1, a + i + 16),
                                                     _mm512_maskz_loadu_ps(m1, b + i + 16)));
        }
    }
    // The upper eight lanes of each vector, moved down.
    const __m512 high0 = _mm512_shuffle_f32x4(acc0, acc0, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 high1 = _mm512_shuffle_f32x4(acc1, acc1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm512_castps512_ps256(acc0), _mm512_castps512_ps256(high0)),
                                   _mm256_add_ps(_mm512_castps512_ps256(acc1), _mm512_castps512_ps256(high1)));
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 x = _mm_add_ps(w, _mm_movehl_ps(w, w));
    const __m128 r = _mm_add_ss(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(r);
}

ZM_AVX512 float dotFloatAvx512(const float* a, const float* b, std::size_t n) { return dotFloatAvx512Inline(a, b, n); }

ZM_AVX512 void dotFloatRowsAvx512(const float* base, std::size_t stride, const std::size_t* rows, std::size_t count,
                                  const float* probe, std::size_t n, float* out) {
    for (std::size_t j = 0; j < count; ++j)
        out[j] = dotFloatAvx512Inline(base + (rows ? rows[j] : j) * stride, probe, n);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The early stages stream rows 100 bytes apart: a 64-byte load from most of
// them splits across two cache lines. Measured on an AMD processor with
// AVX-512, the AVX2 loop was 20% faster (on an Intel one it was already the
// faster with the earlier, padded rows), so both sets use it.
const KernelSet kAvx512 = {"avx512",           dotInt16Avx2,    dotFloatAvx512,      dotInt16RowsAvx2,
                           dotFloatRowsAvx512, earlyStagesAvx2, stagedDotRowsAvx512, stagedTopOneBlockAvx512};

#endif  // ZM_HAVE_X86

}  // namespace

const KernelSet& scalarKernels() { return kScalar; }

const KernelSet* avx2Kernels() {
#ifdef ZM_HAVE_X86
    // Reports AVX2 only when the operating system also saves the YMM state.
    static const bool supported = [] {
        __builtin_cpu_init();  // may run before the library's constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported ? &kAvx2 : nullptr;
#else
    return nullptr;
#endif
}

const KernelSet* avx512Kernels() {
#ifdef ZM_HAVE_X86
    // The compiler's run-time check also asks the operating system whether it
    // saves the opmask and ZMM state.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx2");
    }();
    return supported ? &kAvx512 : nullptr;
#else
    return nullptr;
#endif
}

const KernelSet& kernels() {
    static const KernelSet& chosen = avx512Kernels()   ? *avx512Kernels()
                                     : avx2Kernels()   ? *avx2Kernels()
                                                       : kScalar;
    return chosen;
}

float similarity(const float* a, const float* b, std::size_t slots, bool packed) {
    const KernelSet& k = kernels();
    if (!packed) return k.dotFloat(a, b, slots);
    // Packed slots are read as int16 through copies: no type punning.
    std::vector<std::int16_t> a16(2 * slots), b16(2 * slots);
    if (slots > 0) {
        std::memcpy(a16.data(), a, slots * 4);
        std::memcpy(b16.data(), b, slots * 4);
    }
    return static_cast<float>(k.dotInt16(a16.data(), b16.data(), 2 * slots)) * kInt16Scale;
}

}  // namespace SimilarityKernels
}  // namespace Zomerlin
