#include "faceprint_search.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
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
    std::memcpy(out, reinterpret_cast<const unsigned char*>(packed.data()) + first * 2, count * 2);
}

float fromInt(std::int32_t sum) { return static_cast<float>(sum) * kInt16Scale; }

// Calls visit(row, similarity) for every row of the probe's length, in row
// order.
template <class Visit>
void scan(const FaceprintArena& arena, const std::vector<float>& probe, bool packed, Visit&& visit) {
    if (arena.size() == 0) return;
    const KernelSet& k = SimilarityKernels::kernels();
    const std::size_t slots = probe.size();

    if (slots != arena.width()) {
        for (const auto& outlier : arena.outliers())
            if (outlier.vector.size() == slots)
                visit(outlier.row,
                      SimilarityKernels::similarity(probe.data(), outlier.vector.data(), slots, packed));
        return;
    }

    const std::size_t rows = arena.size();
    if (packed && arena.staged()) {
        Int16Buffer p1(FaceprintArena::kStage1Values), p2(FaceprintArena::kStage2Values),
            p3(FaceprintArena::kRestValues);
        copyValues(probe, 0, 25, p1.data());
        copyValues(probe, 25, 25, p2.data());
        copyValues(probe, 50, 200, p3.data());
        std::int32_t d1[kBatch], d2[kBatch], d3[kBatch];
        for (std::size_t base = 0; base < rows; base += kBatch) {
            const std::size_t count = std::min(kBatch, rows - base);
            k.dotInt16Rows(arena.stagedRegion(0) + base * FaceprintArena::kStage1Values,
                           FaceprintArena::kStage1Values, nullptr, count, p1.data(),
                           FaceprintArena::kStage1Values, d1);
            k.dotInt16Rows(arena.stagedRegion(1) + base * FaceprintArena::kStage2Values,
                           FaceprintArena::kStage2Values, nullptr, count, p2.data(),
                           FaceprintArena::kStage2Values, d2);
            k.dotInt16Rows(arena.stagedRegion(2) + base * FaceprintArena::kRestValues,
                           FaceprintArena::kRestValues, nullptr, count, p3.data(),
                           FaceprintArena::kRestValues, d3);
            for (std::size_t j = 0; j < count; ++j) {
                if (!arena.dense(base + j)) continue;
                const std::uint32_t sum = static_cast<std::uint32_t>(d1[j]) +
                                          static_cast<std::uint32_t>(d2[j]) +
                                          static_cast<std::uint32_t>(d3[j]);
                visit(base + j, fromInt(static_cast<std::int32_t>(sum)));
            }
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
    scan(arena, probe, packed, [&](std::size_t row, float s) { visit(row, s); });
}

TopMatch searchTopOne(const FaceprintArena& arena, const std::vector<float>& probe, bool packed,
                      float threshold) {
    TopMatch match;
    float best = threshold;
    scan(arena, probe, packed, [&](std::size_t row, float s) {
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
                                   float threshold, const std::array<float, 4>& bounds) {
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
                const std::int32_t d = SimilarityKernels::kernels().dotInt16(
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
    // a row holds another stage's values (see FaceprintArena):
    //   stage 1  stage1 row [0,32)   values 0..24
    //   stage 2  stage2 row [0,32)   values 25..49
    //   stage 3  rest row   [0,64)   values 50..99 at 0..49
    //   stage 4  rest row   [48,80)  values 100..124 at 50..74
    //   stage 5  rest row   [64,208) values 125..249 at 75..199
    constexpr std::size_t kRest = FaceprintArena::kRestValues;
    Int16Buffer p1(32), p2(32), p3(64), p4(32), p5(144);
    copyValues(probe, 0, 25, p1.data());
    copyValues(probe, 25, 25, p2.data());
    copyValues(probe, 50, 50, p3.data());
    copyValues(probe, 100, 25, p4.data() + 2);
    copyValues(probe, 125, 125, p5.data() + 11);

    const KernelSet& k = SimilarityKernels::kernels();
    const std::int16_t* stage1 = arena.stagedRegion(0);
    const std::int16_t* stage2 = arena.stagedRegion(1);
    const std::int16_t* rest = arena.stagedRegion(2);
    std::int32_t d[kBatch];
    float sum[kBatch], kept[kBatch];
    std::size_t idx[kBatch];

    for (std::size_t base = 0; base < rows; base += kBatch) {
        const std::size_t count = std::min(kBatch, rows - base);
        k.dotInt16Rows(stage1 + base * 32, 32, nullptr, count, p1.data(), 32, d);
        std::size_t m = 0;
        for (std::size_t j = 0; j < count; ++j) {
            if (!arena.dense(base + j)) continue;
            float s = 0.0f;
            s += fromInt(d[j]);
            if (!(s >= limit[0])) continue;
            sum[m] = s;
            idx[m++] = base + j;
        }
        // Stages 2 to 4 on the survivors, in row order.
        struct Stage {
            const std::int16_t* rows;
            std::size_t stride;
            const std::int16_t* probe;
            std::size_t n;
        };
        const Stage stages[4] = {{stage2, 32, p2.data(), 32},
                                 {rest, kRest, p3.data(), 64},
                                 {rest + 48, kRest, p4.data(), 32},
                                 {rest + 64, kRest, p5.data(), 144}};
        for (int s = 0; s < 4 && m > 0; ++s) {
            k.dotInt16Rows(stages[s].rows, stages[s].stride, idx, m, stages[s].probe, stages[s].n, d);
            if (s == 3) {
                for (std::size_t j = 0; j < m; ++j) {
                    const float total = sum[j] + fromInt(d[j]);
                    if (total > best) {
                        best = total;
                        match.found = true;
                        match.row = idx[j];
                    }
                }
                break;
            }
            std::size_t next = 0;
            for (std::size_t j = 0; j < m; ++j) {
                kept[j] = sum[j] + fromInt(d[j]);
                if (!(kept[j] >= limit[s + 1])) continue;
                sum[next] = kept[j];
                idx[next++] = idx[j];
            }
            m = next;
        }
    }
    if (match.found) match.similarity = best;
    return match;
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

    scan(arena, probe, packed, [&](std::size_t row, float s) {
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
