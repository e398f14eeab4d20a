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

const KernelSet kScalar = {"scalar", dotInt16Scalar, dotFloatScalar, dotInt16RowsScalar,
                           dotFloatRowsScalar};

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

const KernelSet kAvx2 = {"avx2", dotInt16Avx2, dotFloatAvx2, dotInt16RowsAvx2, dotFloatRowsAvx2};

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

const KernelSet& kernels() {
    static const KernelSet& chosen = avx2Kernels() ? *avx2Kernels() : kScalar;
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
