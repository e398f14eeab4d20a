// Collection searches on one thread over 1M random unit FULL faceprints
// (250 values, packed to 125 slots), against the machine's single-thread
// memory bandwidth and FAISS's flat inner-product index on the same vectors.
//   zm_identity_bench [--benchmark_filter=...]
//
// The collection (fixed seed) holds one planted record that the probe
// resembles (similarity about 0.8); every search must find it, checked after
// timing. Ratios to report: early-stopping top-1 time; full 16-bit scan time
// against the time to read the same bytes at the measured bandwidth; top-N
// against top-1; FAISS against the float and 16-bit scans.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "faceprint_arena.h"
#include "faceprint_search.h"
#include "feature_vector.h"
#include "similarity_kernels.h"

#ifdef ZM_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

using namespace Zomerlin;

constexpr std::size_t kRecords = 1000000;
constexpr std::size_t kValues = 250;
constexpr std::size_t kPlanted = 777777;
constexpr float kThreshold = 0.5f;
const std::array<float, 4> kBounds = {-0.049f, 0.0249f, 0.1f, 0.2f};

struct Collection {
    FaceprintArena packed;     // 125-slot packed rows (staged layout)
    FaceprintArena unitFloat;  // the same unit vectors as 250 floats
    std::vector<std::string> identities;
    std::vector<float> probePacked;
    std::vector<float> probeUnit;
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
// any cache.
void BM_MemoryBandwidth(benchmark::State& state) {
    constexpr std::size_t kBytes = std::size_t{1} << 30;
    constexpr std::size_t kWords = kBytes / 8;
    std::unique_ptr<std::uint64_t, decltype(&std::free)> data(
        static_cast<std::uint64_t*>(std::aligned_alloc(64, kBytes)), &std::free);
    for (std::size_t i = 0; i < kWords; ++i) data.get()[i] = i;  // touch every page
    std::uint64_t sum = sumWords(data.get(), kWords);             // warm-up
    for (auto _ : state) {
        sum = sumWords(data.get(), kWords);
        benchmark::DoNotOptimize(sum);
    }
    if (sum != kWords * (kWords - 1) / 2) state.SkipWithError("wrong sum");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemoryBandwidth)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- searches

void checkPlanted(benchmark::State& state, const TopMatch& match) {
    if (!match.found || match.row != kPlanted) state.SkipWithError("the planted record was not found");
}

void BM_TopOneEarlyStopping(benchmark::State& state) {
    const Collection& c = collection();
    TopMatch match = searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds);
    for (auto _ : state) {
        match = searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds);
        benchmark::DoNotOptimize(match);
    }
    checkPlanted(state, match);
    addContext(state, c.packed);
    state.counters["similarity"] = match.similarity;
}
BENCHMARK(BM_TopOneEarlyStopping)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The plain 16-bit search reads every value of every row.
void BM_TopOneFull16(benchmark::State& state) {
    const Collection& c = collection();
    TopMatch match = searchTopOne(c.packed, c.probePacked, true, kThreshold);
    for (auto _ : state) {
        match = searchTopOne(c.packed, c.probePacked, true, kThreshold);
        benchmark::DoNotOptimize(match);
    }
    checkPlanted(state, match);
    addContext(state, c.packed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.packed.rowBytes()));
    state.counters["payload_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRecords * kValues * 2, benchmark::Counter::kIsRate);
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

}  // namespace
