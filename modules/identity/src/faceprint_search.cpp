#include "faceprint_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "similarity_kernels.h"

namespace Zomerlin {
namespace {

using SimilarityKernels::kInt16Scale;
using SimilarityKernels::KernelSet;

// Rows per call of a row kernel: amortises the call, fits the stack.
constexpr std::size_t kBatch = 256;
// Rows per call of the streamed stages when stage 3 is gathered (between
// them the previous batch's rows are requested).
constexpr std::size_t kGatherSlice = 32;

// 16-bit values, 32-byte aligned and zero padded to `size`.
struct Int16Buffer {
    explicit Int16Buffer(std::size_t size) : values(size + 16, 0) {
        auto address = reinterpret_cast<std::uintptr_t>(values.data());
        offset = ((32 - address % 32) % 32) / 2;
    }
    std::int16_t* data() { return values.data() + offset; }
    std::vector<std::int16_t> values;
    std::size_t offset;
};

// Copies 16-bit values [first, first + count) of a packed vector to out.
void copyValues(const std::vector<float>& packed, std::size_t first, std::size_t count, std::int16_t* out) {
    if (count == 0) return;  // an empty vector's data() may be null
    std::memcpy(out, reinterpret_cast<const unsigned char*>(packed.data()) + first * 2, count * 2);
}

float fromInt(std::int32_t sum) { return static_cast<float>(sum) * kInt16Scale; }

// SimilarityKernels::similarity with a given kernel set (same length).
float similarityWith(const KernelSet& k, const std::vector<float>& a, const std::vector<float>& b, bool packed) {
    const std::size_t slots = a.size();
    if (!packed) return k.dotFloat(a.data(), b.data(), slots);
    std::vector<std::int16_t> a16(2 * slots), b16(2 * slots);
    copyValues(a, 0, 2 * slots, a16.data());
    copyValues(b, 0, 2 * slots, b16.data());
    return fromInt(k.dotInt16(a16.data(), b16.data(), 2 * slots));
}

// Calls visit(row, similarity) for every row of the probe's length, in row
// order.
template <class Visit>
void scan(const FaceprintArena& arena, const std::vector<float>& probe, bool packed, const KernelSet& k,
          Visit&& visit) {
    if (arena.size() == 0) return;
    const std::size_t slots = probe.size();

    if (slots != arena.width()) {
        for (const auto& outlier : arena.outliers())
            if (outlier.vector.size() == slots)
                visit(outlier.row, similarityWith(k, probe, outlier.vector, packed));
        return;
    }

    const std::size_t rows = arena.size();
    if (packed && arena.staged()) {
        // Each region's row against the probe values it holds (zero past
        // them, where a kernel reads on into the next row).
        std::vector<Int16Buffer> p;
        for (int r = 0; r < FaceprintArena::kStagedRegions; ++r) {
            const auto& part = FaceprintArena::kStagedParts[r];
            p.emplace_back(SimilarityKernels::kStagedReadValues[r]);
            copyValues(probe, part.first, part.count, p.back().data());
        }
        const std::int16_t* const probes[FaceprintArena::kStagedRegions] = {p[0].data(), p[1].data(), p[2].data()};
        SimilarityKernels::StagedRows stream{
            {arena.stagedRegion(0), arena.stagedRegion(1), arena.stagedRegion(2)}, arena.outlierFlags(), 0, 0};
        std::int32_t d[kBatch];
        for (std::size_t base = 0; base < rows; base += kBatch) {
            stream.first = base;
            stream.count = std::min(kBatch, rows - base);
            k.stagedDotRows(stream, probes, d);
            for (std::size_t j = 0; j < stream.count; ++j)
                if (arena.dense(base + j)) visit(base + j, fromInt(d[j]));
        }
    } else if (packed) {
        const std::size_t stride = arena.strideSlots() * 2;  // 16-bit values
        Int16Buffer p(stride);
        copyValues(probe, 0, 2 * slots, p.data());
        const auto* region = reinterpret_cast<const std::int16_t*>(arena.plainRow(0));
        std::int32_t d[kBatch];
        for (std::size_t base = 0; base < rows; base += kBatch) {
            const std::size_t count = std::min(kBatch, rows - base);
            k.dotInt16Rows(region + base * stride, stride, nullptr, count, p.data(), stride, d);
            for (std::size_t j = 0; j < count; ++j)
                if (arena.dense(base + j)) visit(base + j, fromInt(d[j]));
        }
    } else if (arena.staged()) {
        // Float probe over the staged layout (a 125-slot collection searched
        // with the float measure): rebuild each row, then the same kernel.
        std::vector<float> row(slots);
        for (std::size_t r = 0; r < rows; ++r) {
            if (!arena.dense(r)) continue;
            arena.copyDenseRow(r, row.data());
            visit(r, k.dotFloat(probe.data(), row.data(), slots));
        }
    } else {
        const std::size_t stride = arena.strideSlots();
        float s[kBatch];
        for (std::size_t base = 0; base < rows; base += kBatch) {
            const std::size_t count = std::min(kBatch, rows - base);
            k.dotFloatRows(arena.plainRow(base), stride, nullptr, count, probe.data(), slots, s);
            for (std::size_t j = 0; j < count; ++j)
                if (arena.dense(base + j)) visit(base + j, s[j]);
        }
    }
}

}  // namespace

void forEachSimilarity(const FaceprintArena& arena, const std::vector<float>& probe, bool packed,
                       const std::function<void(std::size_t, float)>& visit) {
    scan(arena, probe, packed, SimilarityKernels::kernels(), [&](std::size_t row, float s) { visit(row, s); });
}

TopMatch searchTopOne(const FaceprintArena& arena, const std::vector<float>& probe, bool packed,
                      float threshold, const KernelSet& k) {
    TopMatch match;
    float best = threshold;
    scan(arena, probe, packed, k, [&](std::size_t row, float s) {
        if (s > best) {  // false for NaN on either side
            best = s;
            match.found = true;
            match.row = row;
        }
    });
    if (match.found) match.similarity = best;
    return match;
}

TopMatch searchTopOneEarlyStopping(const FaceprintArena& arena, const std::vector<float>& probe,
                                   float threshold, const std::array<float, 4>& bounds,
                                   const EarlyStoppingPlan& plan) {
    const KernelSet& k = *plan.kernels;
    if (probe.size() != FaceprintArena::kStagedSlots)
        throw std::invalid_argument("searchTopOneEarlyStopping: the probe must have 125 slots");
    float limit[4];
    for (int s = 0; s < 4; ++s) limit[s] = threshold < bounds[s] ? threshold : bounds[s];

    TopMatch match;
    float best = threshold;
    const std::size_t rows = arena.size();
    if (rows == 0 || arena.width() != FaceprintArena::kStagedSlots) {
        // Only rows of 125 slots are searched; here they are outliers.
        std::vector<std::int16_t> p(250), r(250);
        copyValues(probe, 0, 250, p.data());
        static constexpr std::size_t kEnds[5] = {25, 50, 100, 125, 250};
        for (const auto& outlier : arena.outliers()) {
            if (outlier.vector.size() != FaceprintArena::kStagedSlots) continue;
            copyValues(outlier.vector, 0, 250, r.data());
            float sum = 0.0f;
            std::size_t begin = 0;
            bool dropped = false;
            for (int s = 0; s < 5 && !dropped; ++s) {
                const std::int32_t d = k.dotInt16(
                    p.data() + begin, r.data() + begin, kEnds[s] - begin);
                sum += fromInt(d);
                begin = kEnds[s];
                if (s < 4 && !(sum >= limit[s])) dropped = true;
            }
            if (!dropped && sum > best) {
                best = sum;
                match.found = true;
                match.row = outlier.row;
            }
        }
        if (match.found) match.similarity = best;
        return match;
    }

    // Probe values per stage, aligned with the rows they meet and zero where
    // a row holds another stage's values or the next row's (see
    // FaceprintArena):
    //   stage 1  early row  [0,64)   values 0..24
    //   stage 2  early row  [0,64)   values 25..49 at 25..49
    //   stage 3  stage3 row [0,64)   values 50..99 at 0..49
    //   stage 4  rest row   [0,32)   values 100..124 at 0..24
    //   stage 5  rest row   [0,160)  values 125..249 at 25..149
    constexpr std::size_t kThird = FaceprintArena::kStage3Values;
    constexpr std::size_t kRest = FaceprintArena::kRestValues;
    Int16Buffer p1(64), p2(64), p3(64), p4(32), p5(kRest);
    copyValues(probe, 0, 25, p1.data());
    copyValues(probe, 25, 25, p2.data() + 25);
    copyValues(probe, 50, 50, p3.data());
    copyValues(probe, 100, 25, p4.data());
    copyValues(probe, 125, 125, p5.data() + 25);

    const std::int16_t* stage3 = arena.stagedRegion(1);
    const std::int16_t* rest = arena.stagedRegion(2);
    SimilarityKernels::StagedRows stream{{arena.stagedRegion(0), stage3, rest}, arena.outlierFlags(), 0, 0};
    const std::int16_t* const streamProbe[3] = {p1.data(), p2.data(), p3.data()};
    const bool gather = plan.stageThree == StageThreeReads::kGathered;
    std::int32_t d[kBatch];

    // Stage 3 on the survivors of stages 1 and 2 (gathered), into out.
    auto third = [&](const std::size_t* idx, const float* sum, std::size_t m, std::size_t* outIdx, float* outSum) {
        std::size_t next = 0;
        if (m == 0) return next;
        k.dotInt16Rows(stage3, kThird, idx, m, p3.data(), kThird, d);
        for (std::size_t j = 0; j < m; ++j) {
            const float running = sum[j] + fromInt(d[j]);
            if (!(running >= limit[2])) continue;
            outSum[next] = running;
            outIdx[next++] = idx[j];
        }
        return next;
    };
    // Stages 4 and 5 on the survivors of stages 1 to 3 (few: most rows end
    // there), in row order.
    auto finish = [&](std::size_t* idx, float* sum, std::size_t m) {
        if (m == 0) return;
        k.dotInt16Rows(rest, kRest, idx, m, p4.data(), 32, d);
        std::size_t next = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const float running = sum[j] + fromInt(d[j]);
            if (!(running >= limit[3])) continue;
            sum[next] = running;
            idx[next++] = idx[j];
        }
        k.dotInt16Rows(rest, kRest, idx, next, p5.data(), kRest, d);
        for (std::size_t j = 0; j < next; ++j) {
            const float total = sum[j] + fromInt(d[j]);
            if (total > best) {
                best = total;
                match.found = true;
                match.row = idx[j];
            }
        }
    };

    // Pipelined by batches of rows: batch i streams its first stages while
    // the rows that batch i - 1 kept arrive (prefetched), then batch i - 2's
    // survivors of stage 3 are finished and batch i - 1's survivors are
    // carried to stage 3 (gathered) or passed on as they are (streamed).
    // Rows are still decided in order, so ties keep the earliest row.
    std::size_t idx[2][kBatch], idx3[2][kBatch];
    float sum[2][kBatch], sum3[2][kBatch];
    std::size_t n2[2] = {0, 0}, n3[2] = {0, 0};
    const std::size_t batches = (rows + kBatch - 1) / kBatch;
    for (std::size_t it = 0; it < batches + 2; ++it) {
        const std::size_t a = it & 1, b = 1 - a;
        n2[a] = 0;
        if (gather) {
            // The previous batch's stage-3 rows are requested a few at a time
            // between slices of this batch: a burst of a hundred requests
            // stalls the stream while they queue.
            std::size_t requested = 0;
            for (std::size_t slice = 0; slice < kBatch; slice += kGatherSlice) {
                const std::size_t upto = n2[b] * (slice + kGatherSlice) / kBatch;
                for (; requested < upto; ++requested) {
                    // A 100-byte row spans two or three cache lines.
                    const auto* row = reinterpret_cast<const char*>(stage3 + idx[b][requested] * kThird);
                    __builtin_prefetch(row);
                    __builtin_prefetch(row + 64);
                    __builtin_prefetch(row + 2 * kThird - 1);
                }
                stream.first = it * kBatch + slice;
                if (it >= batches || stream.first >= rows) continue;
                stream.count = std::min(kGatherSlice, rows - stream.first);
                n2[a] += k.earlyStages(stream, 2, streamProbe, limit, idx[a] + n2[a], sum[a] + n2[a]);
            }
        } else if (it < batches) {
            stream.first = it * kBatch;
            stream.count = std::min(kBatch, rows - stream.first);
            n2[a] = k.earlyStages(stream, 3, streamProbe, limit, idx[a], sum[a]);
        }
        finish(idx3[a], sum3[a], n3[a]);
        if (gather) {
            n3[b] = third(idx[b], sum[b], n2[b], idx3[b], sum3[b]);
        } else {
            std::copy(idx[b], idx[b] + n2[b], idx3[b]);
            std::copy(sum[b], sum[b] + n2[b], sum3[b]);
            n3[b] = n2[b];
        }
        for (std::size_t j = 0; j < n3[b]; ++j) __builtin_prefetch(rest + idx3[b][j] * kRest);
    }
    if (match.found) match.similarity = best;
    return match;
}

namespace {

// Which early-stopping plan is fastest depends on the machine: on some,
// streaming stage 3 of every row beats fetching it for the sixth of the rows
// that need it; on others the reverse, and the narrower kernels can beat the
// wider ones on a memory-bound loop. Every plan gives the same results, so
// the first searches of a large collection try the plans in turn, timed, and
// the one with the lowest time per row is kept for the process (the fastest
// of a plan's trials: another program's load only ever adds time).
class EarlyStoppingChooser {
public:
    static EarlyStoppingChooser& instance() {
        static EarlyStoppingChooser chooser;
        return chooser;
    }

    // The plan to search `rows` rows with, and the trial it serves (-1: none).
    EarlyStoppingPlan plan(std::size_t rows, int& trial) {
        trial = -1;
        const int chosen = chosen_.load(std::memory_order_acquire);
        if (chosen >= 0) return candidates_[static_cast<std::size_t>(chosen)];
        if (rows < kTrialRows) return candidates_[0];
        trial = static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % candidates_.size());
        return candidates_[static_cast<std::size_t>(trial)];
    }

    void record(int trial, double nanosecondsPerRow) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chosen_.load(std::memory_order_relaxed) >= 0) return;
        times_[static_cast<std::size_t>(trial)].push_back(nanosecondsPerRow);
        int best = -1;
        double bestTime = 0;
        for (std::size_t c = 0; c < candidates_.size(); ++c) {
            const auto& t = times_[c];
            if (t.size() < kTrials) return;
            const double fastest = *std::min_element(t.begin(), t.end());
            if (best < 0 || fastest < bestTime) {
                best = static_cast<int>(c);
                bestTime = fastest;
            }
        }
        chosen_.store(best, std::memory_order_release);
    }

    EarlyStoppingPlan current() const {
        const int chosen = chosen_.load(std::memory_order_acquire);
        return candidates_[chosen >= 0 ? static_cast<std::size_t>(chosen) : 0];
    }
    bool decided() const { return chosen_.load(std::memory_order_acquire) >= 0; }

private:
    // Searches smaller than this run from cache, where the plans hardly
    // differ; they use the first candidate until a choice is made.
    static constexpr std::size_t kTrialRows = std::size_t{1} << 17;
    static constexpr std::size_t kTrials = 5;

    EarlyStoppingChooser() {
        for (const KernelSet* set : {SimilarityKernels::avx512Kernels(), SimilarityKernels::avx2Kernels()}) {
            if (!set) continue;
            // A set whose early-stopping kernels are another's is the same
            // plan.
            bool same = false;
            for (const auto& c : candidates_)
                same = same || (c.kernels->earlyStages == set->earlyStages &&
                                c.kernels->dotInt16Rows == set->dotInt16Rows);
            if (same) continue;
            for (StageThreeReads reads : {StageThreeReads::kStreamed, StageThreeReads::kGathered})
                candidates_.push_back(EarlyStoppingPlan{set, reads});
        }
        if (candidates_.empty()) {
            candidates_.push_back(EarlyStoppingPlan{&SimilarityKernels::scalarKernels(), StageThreeReads::kStreamed});
            chosen_.store(0);
        }
        times_.resize(candidates_.size());
    }

    std::vector<EarlyStoppingPlan> candidates_;  // fixed after construction
    std::atomic<int> chosen_{-1};
    std::atomic<unsigned> next_{0};
    std::mutex mutex_;
    std::vector<std::vector<double>> times_;  // guarded by mutex_
};

}  // namespace

TopMatch searchTopOneEarlyStopping(const FaceprintArena& arena, const std::vector<float>& probe, float threshold,
                                   const std::array<float, 4>& bounds) {
    EarlyStoppingChooser& chooser = EarlyStoppingChooser::instance();
    int trial = -1;
    const EarlyStoppingPlan plan = chooser.plan(arena.size(), trial);
    if (trial < 0) return searchTopOneEarlyStopping(arena, probe, threshold, bounds, plan);
    const auto start = std::chrono::steady_clock::now();
    const TopMatch match = searchTopOneEarlyStopping(arena, probe, threshold, bounds, plan);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    chooser.record(trial, elapsed.count() / static_cast<double>(arena.size()));
    return match;
}

EarlyStoppingPlan earlyStoppingPlan(bool* decided) {
    const EarlyStoppingChooser& chooser = EarlyStoppingChooser::instance();
    if (decided) *decided = chooser.decided();
    return chooser.current();
}

namespace {

// Staged rows per block of the batch search: about 270 KB, which stays in the
// second-level cache while every block of probes meets it.
constexpr std::size_t kStagedRowBlock = 512;
constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

static_assert(SimilarityKernels::kStagedRegions == FaceprintArena::kStagedRegions &&
                  SimilarityKernels::kStagedStrides[0] == FaceprintArena::kEarlyValues &&
                  SimilarityKernels::kStagedStrides[1] == FaceprintArena::kStage3Values &&
                  SimilarityKernels::kStagedStrides[2] == FaceprintArena::kRestValues &&
                  (SimilarityKernels::kStagedReadValues[0] - FaceprintArena::kEarlyValues) * 2 <=
                      FaceprintArena::kReadSlack &&
                  (SimilarityKernels::kStagedReadValues[1] - FaceprintArena::kStage3Values) * 2 <=
                      FaceprintArena::kReadSlack,
              "the kernels read the arena's staged rows");

// The 16-bit probe value that meets position x of a staged region's row in
// segment s, or 0 where the position holds padding or another stage's value.
std::int16_t stagedProbeValue(const std::int16_t* probe, int s, int region, std::size_t x) {
    static constexpr std::size_t kStageFirst[5] = {0, 25, 50, 100, 125};
    static constexpr std::size_t kStageEnd[5] = {25, 50, 100, 125, 250};
    const auto& part = FaceprintArena::kStagedParts[region];
    if (x >= part.count) return 0;
    const std::size_t value = part.first + x;
    return value >= kStageFirst[s] && value < kStageEnd[s] ? probe[value] : 0;
}

// Writes probe lane j of a block's pairs (kStagedPairs x kProbeBlock int32).
void putStagedProbe(const std::vector<float>& probe, std::size_t j, std::int32_t* pairs) {
    std::int16_t values[250];
    copyValues(probe, 0, 250, values);
    std::size_t q = 0;
    for (int s = 0; s < 5; ++s) {
        const auto& seg = SimilarityKernels::kStagedSegments[s];
        for (std::size_t i = 0; i < seg.pairs; ++i, ++q) {
            const std::size_t x = 2 * (seg.firstPair + i);
            const std::int16_t pair[2] = {stagedProbeValue(values, s, seg.region, x),
                                          stagedProbeValue(values, s, seg.region, x + 1)};
            std::memcpy(pairs + q * SimilarityKernels::kProbeBlock + j, pair, 4);
        }
    }
}

// Packed 125-slot probes over the staged layout: each block of rows meets
// every block of probes while it is in cache.
void stagedBatch(const FaceprintArena& arena, const std::vector<std::vector<float>>& probes,
                 const std::vector<std::size_t>& which, float threshold, const float* limits, const KernelSet& k,
                 std::vector<TopMatch>& result) {
    using SimilarityKernels::kProbeBlock;
    using SimilarityKernels::kStagedPairs;
    const std::size_t blocks = (which.size() + kProbeBlock - 1) / kProbeBlock;
    std::vector<std::int32_t> pairs(blocks * kStagedPairs * kProbeBlock, 0);
    std::vector<float> best(blocks * kProbeBlock, threshold);
    std::vector<std::uint32_t> bestRow(blocks * kProbeBlock, kNoRow);
    for (std::size_t t = 0; t < which.size(); ++t)
        putStagedProbe(probes[which[t]], t % kProbeBlock,
                       pairs.data() + (t / kProbeBlock) * kStagedPairs * kProbeBlock);

    SimilarityKernels::StagedRows rows{{arena.stagedRegion(0), arena.stagedRegion(1), arena.stagedRegion(2)},
                                       arena.outlierFlags(), 0, 0};
    for (std::size_t first = 0; first < arena.size(); first += kStagedRowBlock) {
        rows.first = first;
        rows.count = std::min(kStagedRowBlock, arena.size() - first);
        for (std::size_t b = 0; b < blocks; ++b)
            k.stagedTopOneBlock(rows, pairs.data() + b * kStagedPairs * kProbeBlock, limits,
                                best.data() + b * kProbeBlock, bestRow.data() + b * kProbeBlock);
    }
    for (std::size_t t = 0; t < which.size(); ++t) {
        if (bestRow[t] == kNoRow) continue;
        result[which[t]] = TopMatch{true, bestRow[t], best[t]};
    }
}

// Probes of the rows' length over the plain layout: each block of rows meets
// every probe in turn with the single-probe row kernels, so the values are
// those of the single search.
void plainBatch(const FaceprintArena& arena, const std::vector<std::vector<float>>& probes,
                const std::vector<std::size_t>& which, bool packed, float threshold, const KernelSet& k,
                std::vector<TopMatch>& result) {
    const std::size_t rows = arena.size();
    const std::size_t slots = arena.width();
    const std::size_t stride = arena.strideSlots();
    std::vector<Int16Buffer> packedProbes;
    if (packed) {
        packedProbes.reserve(which.size());
        for (std::size_t t = 0; t < which.size(); ++t) {
            packedProbes.emplace_back(2 * stride);
            copyValues(probes[which[t]], 0, 2 * slots, packedProbes.back().data());
        }
    }
    std::vector<float> best(which.size(), threshold);
    std::vector<TopMatch> match(which.size());
    const auto* region16 = reinterpret_cast<const std::int16_t*>(arena.plainRow(0));
    std::int32_t d[kBatch];
    float f[kBatch];
    for (std::size_t base = 0; base < rows; base += kBatch) {
        const std::size_t count = std::min(kBatch, rows - base);
        for (std::size_t t = 0; t < which.size(); ++t) {
            if (packed)
                k.dotInt16Rows(region16 + base * 2 * stride, 2 * stride, nullptr, count, packedProbes[t].data(),
                               2 * stride, d);
            else
                k.dotFloatRows(arena.plainRow(base), stride, nullptr, count, probes[which[t]].data(), slots, f);
            for (std::size_t j = 0; j < count; ++j) {
                if (!arena.dense(base + j)) continue;
                const float s = packed ? fromInt(d[j]) : f[j];
                if (s > best[t]) {  // false for NaN on either side
                    best[t] = s;
                    match[t] = TopMatch{true, base + j, s};
                }
            }
        }
    }
    for (std::size_t t = 0; t < which.size(); ++t) result[which[t]] = match[t];
}

}  // namespace

std::vector<TopMatch> searchTopOneBatch(const FaceprintArena& arena, const std::vector<std::vector<float>>& probes,
                                        bool packed, float threshold,
                                        const std::optional<std::array<float, 4>>& bounds, const KernelSet& k) {
    if (bounds)
        for (const auto& probe : probes)
            if (probe.size() != FaceprintArena::kStagedSlots)
                throw std::invalid_argument("searchTopOneBatch: with early stopping every probe must have 125 slots");
    std::vector<TopMatch> result(probes.size());
    if (arena.size() == 0) return result;

    const bool sixteen = packed || bounds.has_value();
    const bool fewRows = arena.size() < kNoRow;
    std::vector<std::size_t> staged, plain;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::size_t slots = probes[i].size();
        if (sixteen && arena.staged() && fewRows && slots == FaceprintArena::kStagedSlots)
            staged.push_back(i);
        else if (!bounds && !arena.staged() && slots == arena.width())
            plain.push_back(i);
        else
            result[i] = bounds ? searchTopOneEarlyStopping(arena, probes[i], threshold, *bounds,
                                                           EarlyStoppingPlan{&k, StageThreeReads::kStreamed})
                               : searchTopOne(arena, probes[i], packed, threshold, k);
    }
    float limits[4];
    if (bounds)
        for (int s = 0; s < 4; ++s) limits[s] = threshold < (*bounds)[s] ? threshold : (*bounds)[s];
    if (!staged.empty()) stagedBatch(arena, probes, staged, threshold, bounds ? limits : nullptr, k, result);
    if (!plain.empty()) plainBatch(arena, probes, plain, packed, threshold, k, result);
    return result;
}

std::vector<RankedRow> searchTopN(const FaceprintArena& arena, const std::vector<float>& probe,
                                  bool packed, std::size_t n, float threshold,
                                  const std::function<std::string_view(std::size_t)>& identityOf) {
    if (n == 0) return {};
    struct Entry {
        float similarity;
        std::size_t row;
    };
    struct BySimilarity {
        bool operator()(const Entry& a, const Entry& b) const { return a.similarity < b.similarity; }
    };
    // Inserting into a multiset places an element after its equals, so the
    // first element is the lowest similarity kept first.
    std::multiset<Entry, BySimilarity> kept;
    struct Best {
        float similarity;
        std::size_t row;
    };
    std::unordered_map<std::string_view, Best> byIdentity;

    scan(arena, probe, packed, SimilarityKernels::kernels(), [&](std::size_t row, float s) {
        if (!(s >= threshold)) return;
        const std::string_view identity = identityOf(row);
        const auto known = byIdentity.find(identity);
        if (known != byIdentity.end()) {
            Best& best = known->second;
            if (!(s > best.similarity)) return;
            auto range = kept.equal_range(Entry{best.similarity, 0});
            auto it = range.first;
            while (it != range.second && it->row != best.row) ++it;
            if (it == range.second) throw TopNInconsistency("searchTopN: the kept row of an identity is missing");
            kept.erase(it);
            kept.insert(Entry{s, row});
            best = Best{s, row};
            return;
        }
        if (kept.size() < n) {
            kept.insert(Entry{s, row});
            byIdentity.emplace(identity, Best{s, row});
            return;
        }
        if (!(s > kept.begin()->similarity)) return;
        byIdentity.erase(identityOf(kept.begin()->row));
        kept.erase(kept.begin());
        kept.insert(Entry{s, row});
        byIdentity.emplace(identity, Best{s, row});
    });

    std::vector<RankedRow> ranked;
    ranked.reserve(kept.size());
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) ranked.push_back(RankedRow{it->similarity, it->row});
    return ranked;
}

}  // namespace Zomerlin
