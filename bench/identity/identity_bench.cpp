// Collection searches on one thread over 1M random unit FULL faceprints
// (250 values, packed to 125 slots), against the machine's single-thread
// memory bandwidth and FAISS's flat inner-product index on the same vectors.
//   zm_identity_bench [--benchmark_filter=...]
//
// The collection (fixed seed) holds one planted record that the probe
// resembles (similarity about 0.8); every search must find it, checked after
// timing. Ratios to report: early-stopping top-1 time against the time to
// read its bytes at the measured bandwidth (also with the AVX2 kernels on a
// processor that has AVX-512); full 16-bit scan time against the time to
// read the same bytes; top-N against top-1; FAISS against the float and
// 16-bit scans.
//
// Batches: 1,000 probes, each near its own planted record, searched one at a
// time (as the matcher did before batches; 50 of them, to keep the run
// short) and in one batch, against FAISS's batched search of the same float
// vectors (one thread; its matrix product runs in the BLAS that the FAISS
// library was linked with, printed at start: OpenBLAS where the system's
// BLAS alternative is OpenBLAS). Compare the ms_per_probe counters.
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

// What the early-stopping search reads for the benchmark's probe: the rows
// that pass each stage and the bytes of the stage blocks they reach
// (FaceprintArena's layout), found by replaying the stages with the reference
// kernel outside the timing.
struct EarlyStoppingTraffic {
    double passed[4] = {0, 0, 0, 0};  // rows kept after stages 1 to 4
    double bytes = 0;
};

EarlyStoppingTraffic earlyStoppingTraffic(const Collection& c) {
    const auto& ref = SimilarityKernels::scalarKernels();
    std::vector<std::int16_t> p(kValues), r(kValues);
    std::memcpy(p.data(), c.probePacked.data(), kValues * 2);
    auto stage = [&](std::size_t begin, std::size_t end) {
        return static_cast<float>(ref.dotInt16(p.data() + begin, r.data() + begin, end - begin)) *
               SimilarityKernels::kInt16Scale;
    };
    auto limit = [](int s) { return std::min(kThreshold, kBounds[s]); };
    EarlyStoppingTraffic t;
    for (std::size_t row = 0; row < c.packed.size(); ++row) {
        const std::vector<float> v = c.packed.vectorAt(row);
        std::memcpy(r.data(), v.data(), kValues * 2);
        t.bytes += 256;  // stages 1 to 3 stream through their regions for every row
        float sum = 0.0f;
        sum += stage(0, 25);
        if (!(sum >= limit(0))) continue;
        ++t.passed[0];
        sum += stage(25, 50);
        if (!(sum >= limit(1))) continue;
        ++t.passed[1];
        sum += stage(50, 100);
        if (!(sum >= limit(2))) continue;
        ++t.passed[2];
        t.bytes += 64;  // stage 4: rest row bytes [0, 64)
        sum += stage(100, 125);
        if (!(sum >= limit(3))) continue;
        ++t.passed[3];
        t.bytes += 256;  // stage 5: the rest of the rest row, bytes [64, 320)
    }
    return t;
}

// Arg 0: the kernels in use; 1: the AVX2 kernels (when the processor has
// them), for the comparison within one run.
void BM_TopOneEarlyStopping(benchmark::State& state) {
    const Collection& c = collection();
    const SimilarityKernels::KernelSet* set = &SimilarityKernels::kernels();
    if (state.range(0) == 1) set = SimilarityKernels::avx2Kernels();
    if (!set) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    state.SetLabel(set->name);
    TopMatch match = searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds, *set);
    for (auto _ : state) {
        match = searchTopOneEarlyStopping(c.packed, c.probePacked, kThreshold, kBounds, *set);
        benchmark::DoNotOptimize(match);
    }
    checkPlanted(state, match);
    addContext(state, c.packed);
    state.counters["similarity"] = match.similarity;
    static const EarlyStoppingTraffic traffic = earlyStoppingTraffic(c);
    state.counters["bytes_read"] = traffic.bytes;
    for (int s = 0; s < 4; ++s) state.counters["passed_stage" + std::to_string(s + 1)] = traffic.passed[s];
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * traffic.bytes));
}
BENCHMARK(BM_TopOneEarlyStopping)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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

void setPerProbe(benchmark::State& state, std::size_t probes) {
    state.counters["probes"] = static_cast<double>(probes);
    state.counters["ms_per_probe"] = benchmark::Counter(
        static_cast<double>(probes) / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
    for (auto _ : state) {
        for (std::size_t i = 0; i < kOneAtATimeProbes; ++i)
            matches[i] = early ? searchTopOneEarlyStopping(c.packed, c.batchPacked[i], kThreshold, kBounds)
                               : searchTopOne(c.packed, c.batchPacked[i], true, kThreshold);
        benchmark::DoNotOptimize(matches.data());
    }
    checkBatch(state, matches, c);
    setPerProbe(state, kOneAtATimeProbes);
}
BENCHMARK(BM_BatchOneAtATime)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// All 1,000 probes in one pass (Arg 1: early stopping; 0: plain 16-bit).
void BM_Batch16(benchmark::State& state) {
    const Collection& c = collection();
    const bool early = state.range(0) == 1;
    const auto bounds = early ? std::optional(kBounds) : std::nullopt;
    std::vector<TopMatch> matches = searchTopOneBatch(c.packed, c.batchPacked, true, kThreshold, bounds);
    for (auto _ : state) {
        matches = searchTopOneBatch(c.packed, c.batchPacked, true, kThreshold, bounds);
        benchmark::DoNotOptimize(matches.data());
    }
    checkBatch(state, matches, c);
    setPerProbe(state, kBatchProbes);
    state.SetLabel(SimilarityKernels::kernels().name);
}
BENCHMARK(BM_Batch16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The float measure over the unit vectors (1 KiB rows), 1,000 probes.
void BM_BatchFloat(benchmark::State& state) {
    const Collection& c = collection();
    std::vector<TopMatch> matches;
    for (auto _ : state) {
        matches = searchTopOneBatch(c.unitFloat, c.batchUnitRows, false, kThreshold, std::nullopt);
        benchmark::DoNotOptimize(matches.data());
    }
    checkBatch(state, matches, c);
    setPerProbe(state, kBatchProbes);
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

// The peer: FAISS's batched exhaustive inner-product search of all probes
// (one thread), k = 1.
void BM_FaissBatch(benchmark::State& state) {
    const Collection& c = collection();
    omp_set_num_threads(1);
    const auto n = static_cast<faiss::Index::idx_t>(kBatchProbes);
    std::vector<float> distances(kBatchProbes);
    std::vector<faiss::Index::idx_t> labels(kBatchProbes);
    for (auto _ : state) {
        c.faiss->search(n, c.batchUnit.data(), 1, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    }
    for (std::size_t i = 0; i < kBatchProbes; ++i)
        if (labels[i] != static_cast<faiss::Index::idx_t>(c.batchPlanted[i])) {
            state.SkipWithError("FAISS missed a planted record");
            break;
        }
    setPerProbe(state, kBatchProbes);
    static const std::string blas = blasLibrary();
    state.SetLabel("BLAS: " + blas);
}
BENCHMARK(BM_FaissBatch)->Unit(benchmark::kMillisecond)->Iterations(2);
#endif

}  // namespace
