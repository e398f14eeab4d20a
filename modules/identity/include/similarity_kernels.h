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
// Implementations: the scalar reference and, when the processor supports them
// (checked once at run time), AVX2 and AVX-512 with VNNI. kernels() returns
// the widest the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zomerlin {
namespace SimilarityKernels {

// 2^-30: turns a 16-bit dot product of values scaled by 2^15 into a cosine.
inline constexpr float kInt16Scale = 0x1p-30f;

// The block kernel below compares each row with kProbeBlock probes at once.
inline constexpr std::size_t kProbeBlock = 32;

// The early-stopping stages as pairs of 16-bit values of a staged row
// (FaceprintArena's early, stage3 and rest regions, read as int32 pairs):
//   stage  region  pairs    values
//   1      early   0..12    0..25:    the probe's value 25 is zero here
//   2      early   12..24   24..49:   the probe's value 24 is zero here
//   3      stage3  0..24    50..99
//   4      rest    0..12    100..125: the probe's value 125 is zero here
//   5      rest    12..74   124..249: the probe's value 124 is zero here
// A pair that straddles two stages is read by both with the other stage's
// probe value zeroed. kStagedPairs counts them all.
struct StagedSegment {
    int region;
    std::size_t firstPair;
    std::size_t pairs;
};
inline constexpr StagedSegment kStagedSegments[5] = {{0, 0, 13}, {0, 12, 13}, {1, 0, 25}, {2, 0, 13}, {2, 12, 63}};
inline constexpr std::size_t kStagedPairs = 127;
// The staged regions: values per row, and values a vector kernel reads from
// a row's start (whole vectors; past the row they meet zero probe values, in
// the next row or the region's slack).
inline constexpr int kStagedRegions = 3;
inline constexpr std::size_t kStagedStrides[kStagedRegions] = {50, 50, 160};
inline constexpr std::size_t kStagedReadValues[kStagedRegions] = {64, 64, 160};
// The region that holds each of the first three stages.
inline constexpr int kStageRegion[3] = {0, 0, 1};

// Rows first .. first + count - 1 of the three staged regions (row strides
// kStagedStrides, each region followed by readable slack); rows whose skip
// byte is nonzero are not compared.
struct StagedRows {
    const std::int16_t* region[kStagedRegions];
    const unsigned char* skip;
    std::size_t first;
    std::size_t count;
};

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

    // The first `stages` (2 or 3) stages of the early-stopping search,
    // streamed over the rows of the regions that hold them (no other region
    // is read). probe[s] has kStagedReadValues values for the row of region
    // kStageRegion[s], zero outside stage s + 1's values. For each row r
    // whose skip byte is 0:
    //   sum = 0.0f;
    //   for s < stages: sum += float(dot(region kStageRegion[s] row, probe[s])) * 2^-30;
    //                   drop the row unless sum >= limits[s];
    // The rows kept are written in order to kept[] with their sums; returns
    // how many. Both arrays need room for rows.count entries: a kernel may
    // write scratch values past the kept ones. A NaN limit drops every row.
    std::size_t (*earlyStages)(const StagedRows& rows, int stages, const std::int16_t* const* probe,
                               const float* limits, std::size_t* kept, float* sums);

    // Whole staged rows against one probe: out[j] is the 16-bit dot product
    // (modulo 2^32) of row rows.first + j, all three regions, with the probe:
    // the sum over k of dot(region k row, probe[k]) (probe[k] has
    // kStagedReadValues[k] values, zero past the row's), j < rows.count.
    // Skip bytes are not read.
    void (*stagedDotRows)(const StagedRows& rows, const std::int16_t* const* probe, std::int32_t* out);

    // The top-1 searches of a block of kProbeBlock probes over staged rows.
    // `pairs` holds the probes' values in the block's order: the int32 at
    // pairs[q * kProbeBlock + j] is probe j's pair of 16-bit values (low half
    // first) that meets the row's pair q (q < kStagedPairs, counted through
    // kStagedSegments). For each lane j, each row r in row order:
    //   limits null: s = float(D1 + ... + D5, modulo 2^32) * 2^-30
    //   else:        sum = 0.0f; sum += float(Dk) * 2^-30 for k = 1..5, the
    //                row dropped after stage k < 5 unless sum >= limits[k-1];
    //                s = sum
    // where Dk is the integer dot product of stage k. When s > best[j]
    // (strictly; never for NaN), best[j] = s and bestRow[j] = r. These are
    // exactly the values of the single-probe searches (the 16-bit sum of the
    // whole row, and the early-stopping stages). REQUIRES: rows < 2^32.
    void (*stagedTopOneBlock)(const StagedRows& rows, const std::int32_t* pairs, const float* limits,
                              float* best, std::uint32_t* bestRow);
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

// The AVX-512 set (16-bit products with VNNI's vpdpwssd), or null when the
// processor or the operating system lacks AVX-512 F, BW or VNNI.
const KernelSet* avx512Kernels();

// The set in use: AVX-512 when available, else AVX2, else the reference.
// Chosen once; thread-safe.
const KernelSet& kernels();

}  // namespace SimilarityKernels
}  // namespace Zomerlin
