// Collection searches on one thread over 1M random unit FULL faceprints
// (250 values, packed to 125 slots), against the time to read their bytes and
// FAISS's flat inner-product index on the same vectors.
//   zm_identity_bench [--benchmark_filter=...]
//
// The collection (fixed seed) holds one planted record that the probe
// resembles (similarity about 0.8); every search must find it, checked after
// timing.
//
// Floors are measured like the work: reads of the arena's own memory (2 MiB
// pages where the arena has them), alternated with the timed searches in the
// same benchmark, so that the ratios (x_floor) hold within one run on a
// machine whose bandwidth drifts. Ratios to report: each early-stopping plan
// against the read of the bytes that plan needs (x_floor), and the plan the
// search chooses by itself; the full 16-bit scan against the read of its
// rows; top-N against top-1; FAISS against the float and 16-bit scans.
//
// Batches: 1,000 probes, each near its own planted record, searched one at a
// time (as the matcher did before batches; 50 of them, to keep the run
// short) and in one batch, against the int16 limit of the core (the
// multiply-adds of 1,000 probes by 1M rows of 250 values at the measured
// throughput of vpdpwssd, or of vpmaddwd with the AVX2 kernels; x_limit) and
// FAISS's batched search of the same float vectors (one thread, serial
// BLAS: the library is printed and its threads set to 1). Compare the
// ms_per_probe counters (milliseconds).
//
// Separately, a matcher's top-1 search of a 20,000-record collection alone
// and with an enrolment stalled inside the store beside it (the two should
// match).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include <sys/mman.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpp_matcher.h"
#include "faceprint_arena.h"
#include "memory_only.h"
#include "faceprint_search.h"
#include "feature_vector.h"
#include "similarity_kernels.h"

#ifdef ZM_HAVE_FAISS
#include <dlfcn.h>
#include <link.h>
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

using namespace Zomerlin;

constexpr std::size_t kRecords = 1000000;
constexpr std::size_t kValues = 250;
constexpr std::size_t kPlanted = 777777;
constexpr std::size_t kBatchProbes = 1000;
constexpr std::size_t kOneAtATimeProbes = 50;
constexpr float kThreshold = 0.5f;
const std::array<float, 4> kBounds = {-0.049f, 0.0249f, 0.1f, 0.2f};

struct Collection {
    FaceprintArena packed;     // 125-slot packed rows (staged layout)
    FaceprintArena unitFloat;  // the same unit vectors as 250 floats
    std::vector<std::string> identities;
    std::vector<float> probePacked;
    std::vector<float> probeUnit;
    // The batch: probe i resembles record batchPlanted[i].
    std::vector<std::vector<float>> batchPacked;
    std::vector<float> batchUnit;  // kBatchProbes x kValues, for FAISS
    std::vector<std::vector<float>> batchUnitRows;
    std::vector<std::size_t> batchPlanted;
#ifdef ZM_HAVE_FAISS
    std::unique_ptr<faiss::IndexFlatIP> faiss;
#endif
};

std::vector<float> randomUnit(std::mt19937& engine) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kValues);
    for (auto& x : v) x = normal(engine);
    normaliseFeatureVector(v);
    return v;
}

std::unique_ptr<Collection> build() {
    auto c = std::make_unique<Collection>();
    std::mt19937 engine(20261214);
    std::vector<float> planted, packed;
    std::vector<std::vector<float>> batchRecords(kBatchProbes);
    std::vector<std::int32_t> probeOfRow(kRecords, -1);
    for (std::size_t i = 0; i < kBatchProbes; ++i) {
        c->batchPlanted.push_back((i * 999983 + 12345) % kRecords);  // distinct rows
        probeOfRow[c->batchPlanted.back()] = static_cast<std::int32_t>(i);
    }
#ifdef ZM_HAVE_FAISS
    c->faiss = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(kValues));
    std::vector<float> chunk;
    constexpr std::size_t kChunk = 65536;
    chunk.reserve(kChunk * kValues);
#endif
    c->identities.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
        const std::vector<float> unit = randomUnit(engine);
        packFeatureVector(unit, packed);
        c->packed.append(packed);
        c->unitFloat.append(unit);
        c->identities.push_back("P" + std::to_string(i));
        if (i == kPlanted) planted = unit;
        if (probeOfRow[i] >= 0) batchRecords[static_cast<std::size_t>(probeOfRow[i])] = unit;
#ifdef ZM_HAVE_FAISS
        chunk.insert(chunk.end(), unit.begin(), unit.end());
        if (chunk.size() == kChunk * kValues || i + 1 == kRecords) {
            c->faiss->add(static_cast<faiss::Index::idx_t>(chunk.size() / kValues), chunk.data());
            chunk.clear();
        }
#endif
    }
    // The planted record plus noise of the same total length times 0.75:
    // similarity about 0.8.
    std::normal_distribution<float> noise(0.0f, 0.75f / std::sqrt(float(kValues)));
    c->probeUnit = planted;
    for (auto& x : c->probeUnit) x += noise(engine);
    normaliseFeatureVector(c->probeUnit);
    packFeatureVector(c->probeUnit, c->probePacked);
    for (std::size_t b = 0; b < kBatchProbes; ++b) {
        std::vector<float> unit = batchRecords[b];
        for (auto& x : unit) x += noise(engine);
        normaliseFeatureVector(unit);
        packFeatureVector(unit, packed);
        c->batchPacked.push_back(packed);
        c->batchUnitRows.push_back(unit);
        c->batchUnit.insert(c->batchUnit.end(), unit.begin(), unit.end());
    }
    return c;
}

const Collection& collection() {
    static const std::unique_ptr<Collection> c = build();
    return *c;
}

void addContext(benchmark::State& state, const FaceprintArena& arena) {
    state.counters["records"] = static_cast<double>(arena.size());
    state.counters["row_bytes"] = static_cast<double>(arena.rowBytes()) / static_cast<double>(arena.size());
}

// ---------------------------------------------------------------- bandwidth

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t sumWords(const std::uint64_t* data, std::size_t n) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    for (std::size_t i = 0; i + 16 <= n; i += 16)
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm256_add_epi64(acc[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 4 * k)));
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(acc[0], acc[1]), _mm256_add_epi64(acc[2], acc[3])));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#else
std::uint64_t sumWords(const std::uint64_t* data, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}
#endif

// Single-thread read bandwidth: the sum of a 1 GiB array, far larger than
// any cache. Arg 1: allocated as the arena allocates its rows (2 MiB pages
// where transparent huge pages allow); 0: ordinary 4 KiB pages, for
// comparison (one stream over them can run at half the huge-page rate).
void BM_MemoryBandwidth(benchmark::State& state) {
    constexpr std::size_t kBytes = std::size_t{1} << 30;
    constexpr std::size_t kWords = kBytes / 8;
    const bool huge = state.range(0) == 1;
    auto release = [huge](std::uint64_t* p) {
        if (huge) {
            FaceprintArena::releaseRegion(reinterpret_cast<unsigned char*>(p), kBytes);
        } else {
            std::free(p);
        }
    };
    std::unique_ptr<std::uint64_t, decltype(release)> data(nullptr, release);
    if (huge) {
        data.reset(reinterpret_cast<std::uint64_t*>(FaceprintArena::allocateRegion(kBytes)));
    } else {
        data.reset(static_cast<std::uint64_t*>(std::aligned_alloc(4096, kBytes)));
#ifdef MADV_NOHUGEPAGE
        if (data) (void)madvise(data.get(), kBytes, MADV_NOHUGEPAGE);
#endif
    }
    if (!data) {
        state.SkipWithError("out of memory");
        return;
    }
    for (std::size_t i = 0; i < kWords; ++i) data.get()[i] = i;  // touch every page
    std::uint64_t sum = sumWords(data.get(), kWords);             // warm-up
    for (auto _ : state) {
        sum = sumWords(data.get(), kWords);
        benchmark::DoNotOptimize(sum);
    }
    if (sum != kWords * (kWords - 1) / 2) state.SkipWithError("wrong sum");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.SetLabel(huge ? "the arena's pages" : "4 KiB pages");
}
BENCHMARK(BM_MemoryBandwidth)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- searches

void checkPlanted(benchmark::State& state, const TopMatch& match) {
    if (!match.found || match.row != kPlanted) state.SkipWithError("the planted record was not found");
}

// What the early-stopping search reads for the benchmark's probe: the rows
// that pass each stage, found by replaying the stages with the reference
// kernel outside the timing.
struct EarlyStoppingTraffic {
    std::vector<std::size_t> passed[4];  // rows kept after stages 1 to 4
};

EarlyStoppingTraffic earlyStoppingTraffic(const Collection& c) {
    const auto& ref = SimilarityKernels::scalarKernels();
    std::vector<std::int16_t> p(kValues), r(kValues);
    std::memcpy(p.data(), c.probePacked.data(), kValues * 2);
    auto stage = [&](std::size_t begin, std::size_t end) {
        return static_cast<float>(ref.dotInt16(p.data() + begin, r.data() + begin, end - begin)) *
               SimilarityKernels::kInt16Scale;
    };
    static constexpr std::size_t kEnds[5] = {0, 25, 50, 100, 125};
    EarlyStoppingTraffic t;
    for (std::size_t row = 0; row < c.packed.size(); ++row) {
        const std::vector<float> v = c.packed.vectorAt(row);
        std::memcpy(r.data(), v.data(), kValues * 2);
        float sum = 0.0f;
        for (int s = 0; s < 4; ++s) {
            sum += stage(kEnds[s], kEnds[s + 1]);
            if (!(sum >= std::min(kThreshold, kBounds[s]))) break;
            t.passed[s].push_back(row);
        }
    }
    return t;
}

const EarlyStoppingTraffic& traffic() {
    static const EarlyStoppingTraffic t = earlyStoppingTraffic(collection());
    return t;
}

// The cache lines of a stage-3 row (100 bytes from a 64-byte aligned base):
// the first and how many.
std::size_t firstLine(std::size_t row) { return row * FaceprintArena::kStage3Values * 2 / 64; }
std::size_t lineCount(std::size_t row) {
    return (row * FaceprintArena::kStage3Values * 2 + FaceprintArena::kStage3Values * 2 - 1) / 64 - firstLine(row) + 1;
}

// The bytes a plan reads (FaceprintArena's staged layout): stages 1 and 2
// of every row (100 bytes), stage 3 (100 bytes) of every row or the cache
// lines that hold it for the rows stage 2 keeps; the first line of the rest
// row for the rows stage 3 keeps, the other four for those stage 4 keeps.
double planBytes(const EarlyStoppingTraffic& t, std::size_t rows, StageThreeReads reads) {
    const bool gathered = reads == StageThreeReads::kGathered;
    double bytes = static_cast<double>(rows) * (gathered ? 100 : 200);
    if (gathered)
        for (std::size_t r : t.passed[1]) bytes += 64.0 * static_cast<double>(lineCount(r));
    return bytes + static_cast<double>(t.passed[2].size()) * 64 + static_cast<double>(t.passed[3].size()) * 256;
}

#if defined(__x86_64__)
// The sum of `lines` cache lines from `p` (64-byte aligned).
__attribute__((target("avx2"))) inline __m256i addLines(__m256i acc, const void* p, std::size_t lines) {
    const auto* v = static_cast<const __m256i*>(p);
    for (std::size_t i = 0; i < 2 * lines; i += 2)
        acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_load_si256(v + i), _mm256_load_si256(v + i + 1)));
    return acc;
}

// The lines holding rows [first, first + n) of a region of `rowBytes` rows
// (its slack covers the last line's end).
__attribute__((target("avx2"))) inline __m256i addRows(__m256i acc, const std::int16_t* region, std::size_t rowBytes,
                                                        std::size_t first, std::size_t n) {
    const std::size_t begin = first * rowBytes / 64, end = ((first + n) * rowBytes + 63) / 64;
    return addLines(acc, reinterpret_cast<const unsigned char*>(region) + 64 * begin, end - begin);
}

// The read floor of a plan: the bytes it needs, read from the arena's own
// memory in the search's order (batches of 256 rows; the scattered rows
// requested a batch ahead, as the search does), with no arithmetic but a sum.
__attribute__((target("avx2"))) std::uint64_t readPlanBytes(const FaceprintArena& arena,
                                                             const EarlyStoppingTraffic& t,
                                                             StageThreeReads reads) {
    constexpr std::size_t kRows = 256;
    const bool gathered = reads == StageThreeReads::kGathered;
    const auto* stage3 = reinterpret_cast<const unsigned char*>(arena.stagedRegion(1));
    const auto* rest = reinterpret_cast<const unsigned char*>(arena.stagedRegion(2));
    const std::vector<std::size_t>* scattered[3] = {gathered ? &t.passed[1] : nullptr, &t.passed[2], &t.passed[3]};
    // Row r of list k: lines from base + first(r) * 64, count(r) of them.
    auto first = [&](int k, std::size_t r) {
        return k == 0 ? stage3 + 64 * firstLine(r) : rest + r * 320 + (k == 2 ? 64 : 0);
    };
    auto count = [](int k, std::size_t r) { return k == 0 ? lineCount(r) : k == 1 ? 1 : 4; };
    std::size_t next[3] = {0, 0, 0}, ahead[3] = {0, 0, 0};
    __m256i acc = _mm256_setzero_si256();
    const std::size_t rows = arena.size();
    for (std::size_t base = 0; base < rows + kRows; base += kRows) {
        for (int k = 0; k < 3; ++k) {
            if (!scattered[k]) continue;
            const auto& list = *scattered[k];
            for (; ahead[k] < list.size() && list[ahead[k]] < base + kRows; ++ahead[k])
                for (std::size_t l = 0; l < count(k, list[ahead[k]]); ++l)
                    __builtin_prefetch(first(k, list[ahead[k]]) + 64 * l);
        }
        if (base < rows) {
            const std::size_t n = std::min(kRows, rows - base);
            acc = addRows(acc, arena.stagedRegion(0), 100, base, n);
            if (!gathered) acc = addRows(acc, arena.stagedRegion(1), 100, base, n);
        }
        for (int k = 0; k < 3; ++k) {
            if (!scattered[k]) continue;
            const auto& list = *scattered[k];
            for (; next[k] < list.size() && list[next[k]] < base; ++next[k])
                acc = addLines(acc, first(k, list[next[k]]), count(k, list[next[k]]));
        }
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#else
std::uint64_t readPlanBytes(const FaceprintArena& arena, const EarlyStoppingTraffic&, StageThreeReads) {
    std::uint64_t sum = 0;
    for (int k = 0; k < FaceprintArena::kStagedRegions; ++k)
        for (std::size_t i = 0; i < arena.size(); ++i) sum += static_cast<std::uint64_t>(arena.stagedRegion(k)[i]);
    return sum;
}
#endif

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The benchmark's loop: each timed call of `work` (its milliseconds kept in
// workMs) alternates with an untimed call of `measure` (its figure kept in
// figures: a floor's or a limit's), so that the ratio of the two medians
// holds within one run on a machine whose speed drifts.
template <class Work, class Measure>
void alternate(benchmark::State& state, Work&& work, Measure&& measure, std::vector<double>& workMs,
               std::vector<double>& figures) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        workMs.push_back(millisecondsSince(start));
        state.PauseTiming();
        figures.push_back(measure());
        state.ResumeTiming();
    }
}

// The milliseconds a read takes.
template <class Read>
double readMs(Read&& read) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read());
    return millisecondsSince(start);
}

std::string planName(const EarlyStoppingPlan& plan) {
    return std::string(plan.kernels->name) +
           (plan.stageThree == StageThreeReads::kGathered ? ", stage 3 gathered" : ", stage 3 streamed");
}

// Arg 0: the kernels (0 AVX-512, 1 AVX2; skipped where the processor lacks
// them), Arg 1: stage 3 streamed (0) or gathered (1). Arg 0 = 2: the plan the
// search chooses by itself (it times the plans on its first searches; the
// warm-up runs them). Each timed search alternates with a read of the bytes
// the plan needs, untimed; x_floor is the ratio of their medians.
void BM_TopOneEarlyStopping(benchmark::State& state) {
    const Collection& c = collection();
    const bool chosen = state.range(0) == 2;
    EarlyStoppingPlan plan{state.range(0) == 0 ? SimilarityKernels::avx512Kernels() : SimilarityKernels::avx2Kernels(),
                           state.range(1) == 1 ? StageThreeReads::kGathered : StageThreeReads::kStreamed};
    auto search = [&] {
        return chosen ? searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds)
                      : searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds, plan);
    };
    TopMatch match;
    if (chosen) {
        bool decided = false;
        for (int i = 0; i < 64 && !decided; ++i) {
            match = search();
            plan = earlyStoppingPlan(&decided);
        }
        if (!decided) {
            state.SkipWithError("the search did not choose a plan");
            return;
        }
    } else if (!plan.kernels) {
        state.SkipWithError("the processor lacks these kernels");
        return;
    }
    const EarlyStoppingTraffic& t = traffic();
    match = search();
    benchmark::DoNotOptimize(readPlanBytes(c.packed, t, plan.stageThree));
    std::vector<double> searchMs, floorMs;
    alternate(
        state, [&] { benchmark::DoNotOptimize(match = search()); },
        [&] { return readMs([&] { return readPlanBytes(c.packed, t, plan.stageThree); }); }, searchMs, floorMs);
    checkPlanted(state, match);
    addContext(state, c.packed);
    state.SetLabel((chosen ? "chosen: " : "") + planName(plan));
    state.counters["similarity"] = match.similarity;
    const double bytes = planBytes(t, c.packed.size(), plan.stageThree);
    state.counters["bytes_read"] = bytes;
    for (int s = 0; s < 4; ++s)
        state.counters["passed_stage" + std::to_string(s + 1)] = static_cast<double>(t.passed[s].size());
    state.counters["search_ms"] = median(searchMs);
    state.counters["floor_ms"] = median(floorMs);
    state.counters["x_floor"] = median(searchMs) / median(floorMs);
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * bytes));
}
BENCHMARK(BM_TopOneEarlyStopping)
    ->ArgNames({"kernels", "gather"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

#if defined(__x86_64__)
// The read floor of a whole-row scan: every row of the four staged regions,
// batch by batch as the scan reads them.
__attribute__((target("avx2"))) std::uint64_t readWholeRows(const FaceprintArena& arena) {
    constexpr std::size_t kRows = 256;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t base = 0; base < arena.size(); base += kRows) {
        const std::size_t n = std::min(kRows, arena.size() - base);
        for (int k = 0; k < FaceprintArena::kStagedRegions; ++k)
            acc = addRows(acc, arena.stagedRegion(k), FaceprintArena::kStagedParts[k].rowValues * 2, base, n);
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#else
std::uint64_t readWholeRows(const FaceprintArena& arena) { return readPlanBytes(arena, traffic(), {}); }
#endif

// The plain 16-bit search reads every value of every row; each timed search
// alternates with a read of the same rows, untimed (x_floor: the ratio of
// their medians).
void BM_TopOneFull16(benchmark::State& state) {
    const Collection& c = collection();
    TopMatch match = searchTopOne(c.packed, c.probePacked, true, kThreshold);
    benchmark::DoNotOptimize(readWholeRows(c.packed));
    std::vector<double> searchMs, floorMs;
    alternate(
        state, [&] { benchmark::DoNotOptimize(match = searchTopOne(c.packed, c.probePacked, true, kThreshold)); },
        [&] { return readMs([&] { return readWholeRows(c.packed); }); }, searchMs, floorMs);
    checkPlanted(state, match);
    addContext(state, c.packed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.packed.rowBytes()));
    state.counters["payload_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRecords * kValues * 2, benchmark::Counter::kIsRate);
    state.counters["search_ms"] = median(searchMs);
    state.counters["floor_ms"] = median(floorMs);
    state.counters["x_floor"] = median(searchMs) / median(floorMs);
}
BENCHMARK(BM_TopOneFull16)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Top N (16-bit): Arg 0 = n, Arg 1 = threshold in hundredths (0.1 lets about
// 5% of the random records through the threshold).
void BM_TopN16(benchmark::State& state) {
    const Collection& c = collection();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const float threshold = static_cast<float>(state.range(1)) / 100.0f;
    auto identityOf = [&c](std::size_t row) { return std::string_view(c.identities[row]); };
    std::vector<RankedRow> ranked = searchTopN(c.packed, c.probePacked, true, n, threshold, identityOf);
    for (auto _ : state) {
        ranked = searchTopN(c.packed, c.probePacked, true, n, threshold, identityOf);
        benchmark::DoNotOptimize(ranked.data());
    }
    if (ranked.empty() || ranked[0].row != kPlanted) state.SkipWithError("the planted record is not first");
    addContext(state, c.packed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.packed.rowBytes()));
}
BENCHMARK(BM_TopN16)->Args({10, 50})->Args({10, 10})->Args({1, 50})->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The float measure over the same unit vectors (250 floats, 1 KiB rows).
void BM_TopOneFloat(benchmark::State& state) {
    const Collection& c = collection();
    TopMatch match = searchTopOne(c.unitFloat, c.probeUnit, false, kThreshold);
    for (auto _ : state) {
        match = searchTopOne(c.unitFloat, c.probeUnit, false, kThreshold);
        benchmark::DoNotOptimize(match);
    }
    checkPlanted(state, match);
    addContext(state, c.unitFloat);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.unitFloat.rowBytes()));
}
BENCHMARK(BM_TopOneFloat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- searches beside a stalled store call

// A memory-only store whose enrolments stall inside the store until
// released, as an enrolment waiting out another program's SQLite write lock
// or a PostgreSQL reconnection does.
class StallingStore : public MemoryOnly {
public:
    using MemoryOnly::MemoryOnly;
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stall_) {
            inside_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !stall_; });
            inside_ = false;
        }
        return MemoryOnly::enrollIdentity(faceprint, identity, UUID);
    }
    void setStall(bool stall) {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = stall;
        changed_.notify_all();
    }
    void waitInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stall_ = false;
    bool inside_ = false;
};

constexpr std::size_t kMatcherRecords = 20000;
constexpr std::size_t kMatcherValues = 128;

struct MatcherFixture {
    MatcherFixture() {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::NONE;
        auto logger = std::make_shared<spdlog::logger>("bench");
        logger->set_level(spdlog::level::off);
        auto owned = std::make_unique<StallingStore>(logger, options);
        store = owned.get();
        matcher = std::make_unique<CppMatcher>(options, logger, std::move(owned));
        std::mt19937 engine(20261215);
        std::normal_distribution<float> normal;
        auto unit = [&] {
            std::vector<float> v(kMatcherValues);
            for (auto& x : v) x = normal(engine);
            normaliseFeatureVector(v);
            return v;
        };
        Faceprint faceprint;
        faceprint.model_name = "lite";
        faceprint.sdk_version = "bench";
        faceprint.model_options = ModelOptions{false};  // plain floats
        std::string uuid;
        for (std::size_t i = 0; i < kMatcherRecords; ++i) {
            faceprint.feature_vector = unit();
            matcher->enrollIdentity(faceprint, "person " + std::to_string(i), uuid);
            if (i == kMatcherRecords / 2) probe = faceprint;
        }
    }
    StallingStore* store = nullptr;
    std::unique_ptr<CppMatcher> matcher;
    Faceprint probe;
};

MatcherFixture& matcherFixture() {
    static MatcherFixture fixture;
    return fixture;
}

// Top-1 search of a 20,000-record plain collection through the matcher; with
// Arg(1) an enrolment is stalled inside the store on another thread for the
// whole measurement. The two times should match: searches never wait for the
// store.
void BM_MatcherSearchBesideStalledEnrolment(benchmark::State& state) {
    MatcherFixture& f = matcherFixture();
    const bool stalled = state.range(0) != 0;
    std::thread enrolment;
    if (stalled) {
        f.store->setStall(true);
        enrolment = std::thread([&f] {
            std::string uuid;
            f.matcher->enrollIdentity(f.probe, "stalled", uuid);
            f.matcher->removeByUUID(uuid);
        });
        f.store->waitInside();
    }
    Candidate candidate{};
    bool found = false;
    for (auto _ : state) {
        f.matcher->identifyTopCandidate(f.probe, candidate, found, kThreshold);
        benchmark::DoNotOptimize(candidate);
    }
    if (stalled) {
        f.store->setStall(false);
        enrolment.join();
    }
    if (!found || candidate.identity != "person " + std::to_string(kMatcherRecords / 2))
        state.SkipWithError("the search missed the probe's own record");
    state.counters["records"] = static_cast<double>(kMatcherRecords);
}
BENCHMARK(BM_MatcherSearchBesideStalledEnrolment)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

#ifdef ZM_HAVE_FAISS
// The peer: exhaustive inner-product search of one query, k results.
void BM_FaissFlatIP(benchmark::State& state) {
    const Collection& c = collection();
    omp_set_num_threads(1);
    const faiss::Index::idx_t k = state.range(0);
    std::vector<float> distances(static_cast<std::size_t>(k));
    std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(k));
    c.faiss->search(1, c.probeUnit.data(), k, distances.data(), labels.data());
    for (auto _ : state) {
        c.faiss->search(1, c.probeUnit.data(), k, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    }
    if (labels[0] != static_cast<faiss::Index::idx_t>(kPlanted)) state.SkipWithError("FAISS missed the planted record");
    state.counters["records"] = static_cast<double>(c.faiss->ntotal);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecords * kValues * 4));
}
BENCHMARK(BM_FaissFlatIP)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

// ---------------------------------------------------------------- batches

// Per-probe milliseconds of a batch of `probes`, from the median of the
// iterations' times (a plain number: the name holds the unit).
void setPerProbe(benchmark::State& state, std::size_t probes, const std::vector<double>& iterationMs) {
    state.counters["probes"] = static_cast<double>(probes);
    state.counters["ms_per_probe"] = median(iterationMs) / static_cast<double>(probes);
}

// ---- the int16 limit of the core

#if defined(__x86_64__)
// GCC 12 flags the self-initialised _mm512_undefined_* inside its own
// intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Multiply-adds per millisecond of the kernels' 16-bit instruction:
// independent chains in registers, nothing else (vpdpwssd: 32 per
// instruction; vpmaddwd + vpaddd: 16).
__attribute__((target("avx2,avx512f,avx512bw,avx512vnni"), noinline)) double vnniMacsPerMs(std::size_t rounds) {
    __m512i acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_epi32(i);
    __m512i a = _mm512_set1_epi32(0x00030005), b = _mm512_set1_epi32(0x00070002);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < rounds; ++k) {
        #pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpwssd_epi32(acc[i], a, b);
        asm volatile("" : "+v"(a));
    }
    const double ms = millisecondsSince(start);
    __m512i sum = acc[0];
    for (int i = 1; i < 12; ++i) sum = _mm512_add_epi32(sum, acc[i]);
    benchmark::DoNotOptimize(_mm512_reduce_add_epi32(sum));
    return static_cast<double>(rounds) * 12 * 32 / ms;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Six chains, each with its own multiplicand (sixteen vector registers).
__attribute__((target("avx2"), noinline)) double avx2MacsPerMs(std::size_t rounds) {
    __m256i acc[6], x[6];
    for (int i = 0; i < 6; ++i) {
        acc[i] = _mm256_set1_epi32(i);
        x[i] = _mm256_set1_epi32(0x00030005 + i);
    }
    __m256i b = _mm256_set1_epi32(0x00070002);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < rounds; ++k) {
        #pragma GCC unroll 6
        for (int i = 0; i < 6; ++i) acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(x[i], b));
        asm volatile("" : "+x"(b));
    }
    const double ms = millisecondsSince(start);
    __m256i sum = acc[0];
    for (int i = 1; i < 6; ++i) sum = _mm256_add_epi32(sum, acc[i]);
    benchmark::DoNotOptimize(_mm256_extract_epi32(sum, 0));
    return static_cast<double>(rounds) * 6 * 16 / ms;
}
#endif

// The fastest a probe of the batch can be searched on one core with the
// kernel set: its multiply-adds (1M rows x 250 values) at the measured
// throughput of the set's 16-bit instruction (the best of a few tries of
// about 10 ms). 0 when there is no such instruction (scalar kernels).
double int16LimitMsPerProbe(const SimilarityKernels::KernelSet& set) {
#if defined(__x86_64__)
    const bool vnni = &set == SimilarityKernels::avx512Kernels();
    const bool avx2 = &set == SimilarityKernels::avx2Kernels();
    if (!vnni && !avx2) return 0;
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, vnni ? vnniMacsPerMs(4000000) : avx2MacsPerMs(8000000));
    return static_cast<double>(kRecords) * kValues / best;
#else
    (void)set;
    return 0;
#endif
}

void checkBatch(benchmark::State& state, const std::vector<TopMatch>& matches, const Collection& c) {
    for (std::size_t i = 0; i < matches.size(); ++i)
        if (!matches[i].found || matches[i].row != c.batchPlanted[i]) {
            state.SkipWithError("a planted record of the batch was not found");
            return;
        }
}

// The batch as the matcher searched it before: one probe after another, each
// reading the whole collection (Arg 1: with early stopping, as the FULL model
// does; 0: the plain 16-bit search).
void BM_BatchOneAtATime(benchmark::State& state) {
    const Collection& c = collection();
    const bool early = state.range(0) == 1;
    std::vector<TopMatch> matches(kOneAtATimeProbes);
    std::vector<double> iterationMs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kOneAtATimeProbes; ++i)
            matches[i] = early ? searchTopOneEarlyStopping(c.packed, c.batchPacked[i], kThreshold, kBounds)
                               : searchTopOne(c.packed, c.batchPacked[i], true, kThreshold);
        benchmark::DoNotOptimize(matches.data());
        iterationMs.push_back(millisecondsSince(start));
    }
    checkBatch(state, matches, c);
    setPerProbe(state, kOneAtATimeProbes, iterationMs);
}
BENCHMARK(BM_BatchOneAtATime)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// All 1,000 probes in one pass (Arg 0: 1 early stopping, 0 plain 16-bit;
// Arg 1: the kernels, 0 the set in use, 1 AVX2). Each iteration alternates
// with a measurement of the int16 limit (untimed): x_limit is the batch's
// time per probe over the limit's, medians of the iterations.
void BM_Batch16(benchmark::State& state) {
    const Collection& c = collection();
    const bool early = state.range(0) == 1;
    const SimilarityKernels::KernelSet* set =
        state.range(1) == 1 ? SimilarityKernels::avx2Kernels() : &SimilarityKernels::kernels();
    if (!set) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    const auto bounds = early ? std::optional(kBounds) : std::nullopt;
    std::vector<TopMatch> matches = searchTopOneBatch(c.packed, c.batchPacked, true, kThreshold, bounds, *set);
    std::vector<double> iterationMs, limitMs;
    alternate(
        state,
        [&] {
            matches = searchTopOneBatch(c.packed, c.batchPacked, true, kThreshold, bounds, *set);
            benchmark::DoNotOptimize(matches.data());
        },
        [&] { return int16LimitMsPerProbe(*set); }, iterationMs, limitMs);
    checkBatch(state, matches, c);
    setPerProbe(state, kBatchProbes, iterationMs);
    state.counters["limit_ms_per_probe"] = median(limitMs);
    if (median(limitMs) > 0) state.counters["x_limit"] = median(iterationMs) / kBatchProbes / median(limitMs);
    state.SetLabel(set->name);
}
BENCHMARK(BM_Batch16)
    ->ArgNames({"early", "avx2"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The float measure over the unit vectors (1 KiB rows), 1,000 probes.
void BM_BatchFloat(benchmark::State& state) {
    const Collection& c = collection();
    std::vector<TopMatch> matches;
    std::vector<double> iterationMs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        matches = searchTopOneBatch(c.unitFloat, c.batchUnitRows, false, kThreshold, std::nullopt);
        benchmark::DoNotOptimize(matches.data());
        iterationMs.push_back(millisecondsSince(start));
    }
    checkBatch(state, matches, c);
    setPerProbe(state, kBatchProbes, iterationMs);
}
BENCHMARK(BM_BatchFloat)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef ZM_HAVE_FAISS
// The BLAS library that provides sgemm_ to this process.
std::string blasLibrary() {
    void* symbol = dlsym(RTLD_DEFAULT, "sgemm_");
    Dl_info info{};
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return "unknown";
    char resolved[4096];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

// Keeps the BLAS on one thread: an OpenBLAS built with threads (its pthread
// or OpenMP variant, installed as the system's BLAS) would otherwise spread
// FAISS's matrix product over every core. Returns what the library is.
std::string serialBlas() {
    using SetThreads = void (*)(int);
    using GetInt = int (*)();
    const auto setThreads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    const auto threads = reinterpret_cast<GetInt>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    const auto parallel = reinterpret_cast<GetInt>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
    if (!setThreads || !threads) return blasLibrary() + " (not OpenBLAS: its threads are not controlled here)";
    setThreads(1);
    const int kind = parallel ? parallel() : -1;
    return blasLibrary() + " (OpenBLAS " + (kind == 0 ? "serial" : kind == 1 ? "pthreads" : kind == 2 ? "OpenMP" : "?") +
           ", " + std::to_string(threads()) + " thread)";
}

// The peer: FAISS's batched exhaustive inner-product search of all probes
// (one thread, serial BLAS), k = 1.
void BM_FaissBatch(benchmark::State& state) {
    const Collection& c = collection();
    omp_set_num_threads(1);
    static const std::string blas = serialBlas();
    const auto n = static_cast<faiss::Index::idx_t>(kBatchProbes);
    std::vector<float> distances(kBatchProbes);
    std::vector<faiss::Index::idx_t> labels(kBatchProbes);
    std::vector<double> iterationMs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        c.faiss->search(n, c.batchUnit.data(), 1, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
        iterationMs.push_back(millisecondsSince(start));
    }
    for (std::size_t i = 0; i < kBatchProbes; ++i)
        if (labels[i] != static_cast<faiss::Index::idx_t>(c.batchPlanted[i])) {
            state.SkipWithError("FAISS missed a planted record");
            break;
        }
    setPerProbe(state, kBatchProbes, iterationMs);
    state.SetLabel("BLAS: " + blas);
}
BENCHMARK(BM_FaissBatch)->Unit(benchmark::kMillisecond)->Iterations(2);
#endif

}  // namespace
