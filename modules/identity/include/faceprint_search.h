// The collection searches over a FaceprintArena. They return row numbers (the
// records' positions) and raw similarities; turning them into candidates
// (identity, UUID, similarity clamped to 1) is the matcher's part.
//
// Rules common to all of them:
// - Only rows with as many slots as the probe are compared; rows of another
//   length are skipped (they would be read past their end).
// - The measure is the probe's: `packed` selects the 16-bit measure, else the
//   float one, both computed by SimilarityKernels exactly as getSimilarity
//   computes them.
// - A similarity that is not a number never qualifies, and a NaN threshold
//   qualifies nothing.
// - Rows are visited in order, one thread, no allocation per row in the top-1
//   searches.
// Callers hold whatever lock keeps the arena unchanged during the call.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "faceprint_arena.h"
#include "similarity_kernels.h"

namespace Zomerlin {

struct TopMatch {
    bool found = false;
    std::size_t row = 0;
    float similarity = 0;  // raw, not clamped
};

// The row with the highest similarity strictly above `threshold`; among equal
// highest similarities the earliest row. `kernels` (here and below) is the
// kernel set to compute with; every set gives the same results, so only tests
// and benchmarks pass another than the one in use.
TopMatch searchTopOne(const FaceprintArena& arena, const std::vector<float>& probe, bool packed,
                      float threshold,
                      const SimilarityKernels::KernelSet& kernels = SimilarityKernels::kernels());

// The early-stopping search for a packed 125-slot probe (250 16-bit values).
// Stages of values [0,25) [25,50) [50,100) [100,125) [125,250): each stage's
// products are summed as an integer (modulo 2^32), converted to float, scaled
// by 2^-30 and added to a float running sum. After stage k < 5 a row is
// dropped when the running sum is below min(threshold, bounds[k]) (the
// threshold when it is less than the bound, else the bound); after stage 5 it
// wins when above the best so far. Throws std::invalid_argument when the probe
// does not have 125 slots.
//
// How it reads the staged rows is a plan; every plan gives the same results.
// Stages 1 and 2 stream through their region; stage 3 either streams too
// (every row's 100 bytes) or is gathered for the rows stages 1 and 2 keep
// (about a sixth of random rows: fewer bytes, but scattered); stages 4 and 5
// are gathered for the few rows stage 3 keeps.
enum class StageThreeReads { kStreamed, kGathered };
struct EarlyStoppingPlan {
    const SimilarityKernels::KernelSet* kernels;
    StageThreeReads stageThree;
};
TopMatch searchTopOneEarlyStopping(const FaceprintArena& arena, const std::vector<float>& probe,
                                   float threshold, const std::array<float, 4>& bounds,
                                   const EarlyStoppingPlan& plan);

// The same search with the plan that is fastest on this machine: each plan
// the processor allows (the kernel sets' early-stopping kernels, stage 3
// streamed or gathered) is timed in turn on the process's first searches of
// 2^17 rows or more, five times each, and the one with the lowest time per
// row is kept. Thread-safe.
TopMatch searchTopOneEarlyStopping(const FaceprintArena& arena, const std::vector<float>& probe,
                                   float threshold, const std::array<float, 4>& bounds);

// The plan the search above uses now; *decided (when given) tells whether
// the timing is over. For benchmarks.
EarlyStoppingPlan earlyStoppingPlan(bool* decided = nullptr);

// Many top-1 searches in one pass over the arena: result i is exactly what
// searchTopOne(arena, probes[i], packed, threshold) returns, or with `bounds`
// what searchTopOneEarlyStopping(arena, probes[i], threshold, *bounds)
// returns (ties, NaN and rows of another length included). With `bounds`
// every probe must have 125 slots: std::invalid_argument before any search
// otherwise. Packed probes of 125 slots over the staged layout are compared
// kProbeBlock at a time with each block of rows while it is in cache; probes
// of the rows' length over the plain layout share the pass too; any other
// probe is searched alone. Allocates per call, not per row.
std::vector<TopMatch> searchTopOneBatch(const FaceprintArena& arena, const std::vector<std::vector<float>>& probes,
                                        bool packed, float threshold,
                                        const std::optional<std::array<float, 4>>& bounds,
                                        const SimilarityKernels::KernelSet& kernels = SimilarityKernels::kernels());

// The best rows of up to n distinct identities (n >= 1), streamed in row
// order:
// - a row whose similarity s is below the threshold (or NaN) is passed over;
//   s equal to the threshold counts;
// - an identity already kept with t: replaced by this row when s > t;
// - a new identity with fewer than n kept: kept;
// - a new identity with n kept: when s is above the lowest kept similarity
//   (among equals the one kept first), that one is dropped and this kept.
// Result: the kept rows from the highest similarity to the lowest, among equal
// similarities the one kept later first. Never a sort of all rows: an
// identity whose best only equals the last one kept does not displace it.
// `identityOf(row)` names a row's identity (compared byte for byte); it is
// called only for rows that qualify. Throws TopNInconsistency when its own
// bookkeeping fails (a fault of this code, never of the input).
struct TopNInconsistency : std::logic_error {
    using std::logic_error::logic_error;
};
struct RankedRow {
    float similarity;
    std::size_t row;
};
std::vector<RankedRow> searchTopN(const FaceprintArena& arena, const std::vector<float>& probe,
                                  bool packed, std::size_t n, float threshold,
                                  const std::function<std::string_view(std::size_t)>& identityOf);

// The similarity of the probe with every row of its length, in row order
// (rows of another length are absent): for tests and benchmarks.
void forEachSimilarity(const FaceprintArena& arena, const std::vector<float>& probe, bool packed,
                       const std::function<void(std::size_t row, float similarity)>& visit);

}  // namespace Zomerlin
