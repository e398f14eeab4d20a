// Applying other processes' enrolments to the matcher's memory, the work the
// PostgreSQL store's notification drains do under the matcher's exclusive
// lock (while searches wait), on collections of 100,000 and 1,000,000
// records of 125-slot packed FULL faceprints.
//   zm_remote_changes_bench [--benchmark_filter=...]
//
// BM_ApplyRemoteEnrolments: 1,000 remote enrolments of new UUIDs, each
// checked against the UUIDs in memory (a UUID already held is skipped).
// BM_ScanForUUID is the peer: the same check as a scan of every record's
// UUID (100 of them), which is what each remote enrolment cost before memory
// kept its UUIDs indexed. Compare items_per_second. Both check their outcome
// after timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpp_matcher.h"
#include "packed_faceprint.h"

namespace {

using namespace Zomerlin;


// A random unit vector packed as the recognizer packs it (the matcher leaves
// out remote enrolments an enrolment would refuse).
std::vector<float> packedUnit(std::mt19937& engine) { return zmbench::packedFaceprint(engine).feature_vector; }
constexpr int kBatch = 1000;

std::string uuidFor(std::size_t i) {
    // UUID-shaped, 36 characters, distinct per i.
    char text[64];
    std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", i & 0xffffffffu, (i * 2654435761u) & 0xffffffffffffu);
    return text;
}

struct Loaded {
    std::unique_ptr<CppMatcher> matcher;
    std::vector<std::string> uuids;  // the records' UUIDs, for the peer
};

// A matcher on the memory-only store with `records` records in memory.
std::unique_ptr<Loaded> build(std::size_t records) {
    auto loaded = std::make_unique<Loaded>();
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::NONE;
    options.fr_vector_compression = true;
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    loaded->matcher = std::make_unique<CppMatcher>(options, logger);
    if (loaded->matcher->createCollection("c") != ErrorCode::NO_ERROR ||
        loaded->matcher->loadCollection("c") != ErrorCode::NO_ERROR)
        std::abort();
    std::mt19937 engine(20261214);
    loaded->uuids.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        const std::vector<float> vector = packedUnit(engine);
        loaded->uuids.push_back(uuidFor(i));
        loaded->matcher->enrollIdentityImplLock(vector, "P" + std::to_string(i), loaded->uuids.back());
    }
    return loaded;
}

Loaded& collection(std::size_t records) {
    static std::unordered_map<std::size_t, std::unique_ptr<Loaded>> cache;
    auto& slot = cache[records];
    if (!slot) slot = build(records);
    return *slot;
}

std::size_t recordsHeld(CppMatcher& matcher) {
    std::unordered_multimap<std::string, std::string> identities;
    matcher.getCollectionIdentities("c", identities);
    return identities.size();
}

void BM_ApplyRemoteEnrolments(benchmark::State& state) {
    const auto records = static_cast<std::size_t>(state.range(0));
    Loaded& loaded = collection(records);
    std::mt19937 engine(7);
    const std::vector<float> vector = packedUnit(engine);
    std::vector<std::string> fresh;
    for (int k = 0; k < kBatch; ++k) fresh.push_back(uuidFor(records + static_cast<std::size_t>(k)));
    for (auto _ : state) {
        for (const std::string& uuid : fresh) loaded.matcher->enrollIdentityImplLock(vector, "remote", uuid);
        state.PauseTiming();
        if (recordsHeld(*loaded.matcher) != records + kBatch) state.SkipWithError("remote enrolments missing");
        loaded.matcher->removeByIdentityImplLock("remote");
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ApplyRemoteEnrolments)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ScanForUUID(benchmark::State& state) {
    const auto records = static_cast<std::size_t>(state.range(0));
    const Loaded& loaded = collection(records);
    // A tenth of the batch: a whole one takes tens of seconds at 1M.
    std::vector<std::string> fresh;
    for (int k = 0; k < kBatch / 10; ++k) fresh.push_back(uuidFor(records + static_cast<std::size_t>(k)));
    std::size_t found = 0;
    for (auto _ : state) {
        for (const std::string& uuid : fresh) {
            for (const std::string& held : loaded.uuids) {
                if (held == uuid) {
                    ++found;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
    if (found != 0) state.SkipWithError("a fresh UUID was found");
    state.counters["records"] = static_cast<double>(records);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fresh.size()));
}
BENCHMARK(BM_ScanForUUID)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
