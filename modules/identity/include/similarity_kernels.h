// Dot products behind every similarity the matcher computes: getSimilarity
// and the collection searches use these functions and no others, so a search
// and a one-to-one comparison of the same pair agree bit for bit.
//
// Two measures over the same bytes:
//   16-bit  a faceprint packed two 16-bit values per float slot is read as a
//           plain array of int16. Products are summed modulo 2^32 and the
//           result is that sum as a two's-complement int32. Modular sums do
//           not depend on the order of accumulation, so every kernel gives the
//           same integer; there is no signed-overflow undefined behaviour.
//   float   single precision with a fixed order of summation: element i is
//           added into lane i mod 32 (product rounded to float, then the add;
//           never fused), the 32 lanes are then folded as
//             v[j] = (L[j] + L[8 + j]) + (L[16 + j] + L[24 + j])   j < 8
//             w[j] = v[j] + v[4 + j]                                j < 4
//             x[j] = w[j] + w[2 + j]                                j < 2
//             result = x[0] + x[1]
//           This is the order an eight-lane unit with four accumulators gives;
//           the scalar reference spells it out, so both agree bit for bit
//           (a NaN result stays NaN; its payload is not specified).
//
// Implementations: the scalar reference and, when the processor supports it
// (checked once at run time), AVX2. kernels() returns the one in use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zomerlin {
namespace SimilarityKernels {

// 2^-30: turns a 16-bit dot product of values scaled by 2^15 into a cosine.
inline constexpr float kInt16Scale = 0x1p-30f;

struct KernelSet {
    const char* name;

    // Sum of a[i] * b[i] for i < n.
    std::int32_t (*dotInt16)(const std::int16_t* a, const std::int16_t* b, std::size_t n);
    float (*dotFloat)(const float* a, const float* b, std::size_t n);

    // Many rows against one probe: out[j] = dot(base + r * stride, probe, n)
    // with r = rows[j], or r = j when rows is null; j < count. `stride` is in
    // elements. Exactly the values of the single-pair functions.
    void (*dotInt16Rows)(const std::int16_t* base, std::size_t stride, const std::size_t* rows,
                         std::size_t count, const std::int16_t* probe, std::size_t n,
                         std::int32_t* out);
    void (*dotFloatRows)(const float* base, std::size_t stride, const std::size_t* rows,
                         std::size_t count, const float* probe, std::size_t n, float* out);
};

// The similarity of two vectors of `slots` 4-byte slots each: with `packed`
// the 16-bit measure over 2 * slots values (the integer sum times 2^-30),
// else the float measure. Uses kernels().
float similarity(const float* a, const float* b, std::size_t slots, bool packed);

// The reference: plain loops, defines the results.
const KernelSet& scalarKernels();

// The AVX2 set, or null when the processor (or the operating system) does not
// support AVX2.
const KernelSet* avx2Kernels();

// The set in use: AVX2 when available, else the reference. Chosen once;
// thread-safe.
const KernelSet& kernels();

}  // namespace SimilarityKernels
}  // namespace Zomerlin
