// The SQLite identity store against raw SQLite on the same file layout and
// the same connection settings (default journal and synchronous modes, 2000
// ms busy timeout), measured in the same run:
//   - enrolment: SqliteDbManager::enrollIdentity, one autocommitted row per
//     call, against raw per-row inserts (a statement prepared per row, as the
//     store does, and one prepared once and reset);
//   - load: SqliteDbManager::loadCollection of 1,000,000 packed FULL
//     faceprints (125 slots) into records, against a raw SELECT that steps
//     the same rows and reads every column (alone, and after the row count
//     that the store also runs);
//   - the matcher's load (the store's load into the records the matcher
//     keeps) against a raw SELECT into plain arrays sized from the row count:
//     every byte the load must keep, copied once. Both run in this process
//     one after the other; zm_collection_load_bench runs each side in a
//     fresh process, as a user's first load meets it, and gives the memory.
//   zm_sqlite_bench [--benchmark_filter=...]
// Figures move with the machine's load and the disk (each enrolment waits for
// an fsync): the *Paired benchmarks alternate store and raw inside one loop
// and report the ratio as a counter; compare the others within one run.
// The million-row file is written once per process (a few seconds, ~600 MB
// in the temporary directory) before the first load benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpp_matcher.h"
#include "sqlite_db_manager.h"
#include "sqlite_bench_support.h"
#include "test_paths.h"

namespace {

using Zomerlin::DbManager;
using Zomerlin::SqliteDbManager;
using zmbench::kFullPackedSlots;
using zmbench::openRaw;
using zmbench::packedFaceprint;
using zmbench::PlainArrays;
using zmbench::rawIntoArrays;
using zmbench::rawScan;

constexpr int kLoadRows = 1000000;

std::shared_ptr<spdlog::logger> quietLogger() {
    auto logger = std::make_shared<spdlog::logger>("sqlite_bench");
    logger->set_level(spdlog::level::off);
    return logger;
}

Zomerlin::ConfigurationOptions storeOptions(bool encryption) {
    Zomerlin::ConfigurationOptions options;
    options.encrypt_database.enable_encryption = encryption;
    options.encrypt_database.key = "bench key";
    return options;
}

// A connected store with collection "faces" created, loaded and its metadata
// recorded, so that enrolments go straight to the insert.
std::unique_ptr<SqliteDbManager> readyStore(const std::string& file, bool encryption, const Zomerlin::Faceprint& f) {
    auto store = std::make_unique<SqliteDbManager>(quietLogger(), storeOptions(encryption));
    DbManager::CollectionMetadataInternal metadata;
    DbManager::Records records;
    if (!store->createConnection(file) || !store->createCollection(metadata, "faces") ||
        !store->loadCollection(records, metadata, "faces"))
        throw std::runtime_error("cannot prepare " + file);
    metadata.template_size = f.feature_vector.size();
    metadata.model_name = f.model_name;
    metadata.model_options = f.model_options;
    metadata.encryption = encryption;
    store->writeCollectionMetadata(metadata);
    return store;
}

std::int64_t countRows(const std::string& file) {
    sqlite3* db = openRaw(file);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM faces", -1, &stmt, nullptr);
    const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

const char* const kInsert = "INSERT INTO \"faces\" (uuid, identity, sdk_version, template) VALUES (?, ?, ?, ?)";

// Binds and steps one row; the statement is left reset for the next row.
bool insertRow(sqlite3_stmt* stmt, const std::string& uuid, const std::string& identity,
               const Zomerlin::Faceprint& f) {
    sqlite3_bind_text(stmt, 1, uuid.data(), static_cast<int>(uuid.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, identity.data(), static_cast<int>(identity.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, f.sdk_version.data(), static_cast<int>(f.sdk_version.size()), SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 4, f.feature_vector.data(), static_cast<int>(f.feature_vector.size() * sizeof(float)),
                      SQLITE_STATIC);
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
}

constexpr int kWarmupRows = 20;

// ---------------------------------------------------------------- enrolment

void BM_EnrolStore(benchmark::State& state) {
    const bool encryption = state.range(0) != 0;
    zmtest::TempDir dir;
    const std::string file = (dir / "enrol.db").string();
    std::mt19937 engine(20240601);
    const auto f = packedFaceprint(engine);
    auto store = readyStore(file, encryption, f);
    std::string uuid;
    for (int i = 0; i < kWarmupRows; ++i) store->enrollIdentity(f, "person", uuid);
    for (auto _ : state) {
        if (!store->enrollIdentity(f, "person", uuid)) state.SkipWithError("enrolment failed");
    }
    store.reset();
    if (countRows(file) != static_cast<std::int64_t>(state.iterations()) + kWarmupRows)
        state.SkipWithError("row count differs");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrolStore)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Raw per-row inserts on the same table and settings. `reuse` 0: each row
// prepares and finalises its statement, as the store does; 1: one statement
// prepared once and reset after each row.
void BM_EnrolRaw(benchmark::State& state) {
    const bool reuse = state.range(0) != 0;
    zmtest::TempDir dir;
    const std::string file = (dir / "enrol.db").string();
    std::mt19937 engine(20240601);
    const auto f = packedFaceprint(engine);
    readyStore(file, false, f);  // same schema and metadata row, then closed
    sqlite3* db = openRaw(file);
    sqlite3_stmt* shared = nullptr;
    if (reuse) sqlite3_prepare_v2(db, kInsert, -1, &shared, nullptr);
    auto insert = [&](const std::string& uuid) {
        if (reuse) return insertRow(shared, uuid, "person", f);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) return false;
        const bool ok = insertRow(stmt, uuid, "person", f);
        return sqlite3_finalize(stmt) == SQLITE_OK && ok;
    };
    for (int i = 0; i < kWarmupRows; ++i) insert(DbManager::generateUUID());
    for (auto _ : state) {
        if (!insert(DbManager::generateUUID())) state.SkipWithError("insert failed");
    }
    sqlite3_finalize(shared);
    sqlite3_close(db);
    if (countRows(file) != static_cast<std::int64_t>(state.iterations()) + kWarmupRows)
        state.SkipWithError("row count differs");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrolRaw)->ArgName("reuse")->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Store and raw per-row inserts (statement prepared per row) alternating row
// by row on two files of the same directory, so that the disk's and the
// machine's drift hits both alike; the counters give each side's time per
// row and their ratio (store / raw).
void BM_EnrolPaired(benchmark::State& state) {
    zmtest::TempDir dir;
    const std::string storeFile = (dir / "store.db").string();
    const std::string rawFile = (dir / "raw.db").string();
    std::mt19937 engine(20240601);
    const auto f = packedFaceprint(engine);
    auto store = readyStore(storeFile, false, f);
    readyStore(rawFile, false, f);
    sqlite3* db = openRaw(rawFile);
    auto rawInsert = [&] {
        const std::string uuid = DbManager::generateUUID();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) return false;
        const bool ok = insertRow(stmt, uuid, "person", f);
        return sqlite3_finalize(stmt) == SQLITE_OK && ok;
    };
    std::string uuid;
    for (int i = 0; i < kWarmupRows; ++i) {
        store->enrollIdentity(f, "person", uuid);
        rawInsert();
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration storeTime{}, rawTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool stored = store->enrollIdentity(f, "person", uuid);
        const auto t1 = Clock::now();
        const bool inserted = rawInsert();
        const auto t2 = Clock::now();
        if (!stored || !inserted) state.SkipWithError("insert failed");
        storeTime += t1 - t0;
        rawTime += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    sqlite3_close(db);
    store.reset();
    const auto rows = static_cast<std::int64_t>(state.iterations()) + kWarmupRows;
    if (countRows(storeFile) != rows || countRows(rawFile) != rows) state.SkipWithError("row count differs");
    const double n = static_cast<double>(state.iterations());
    const double storeUs = std::chrono::duration<double, std::micro>(storeTime).count() / n;
    const double rawUs = std::chrono::duration<double, std::micro>(rawTime).count() / n;
    state.counters["store_us"] = storeUs;
    state.counters["raw_us"] = rawUs;
    state.counters["ratio"] = storeUs / rawUs;
}
BENCHMARK(BM_EnrolPaired)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---------------------------------------------------------------- load

// The million-row file, written once per process in one transaction through
// raw SQLite (the layout is the store's: it made the tables).
const std::string& millionRowFile() {
    static zmtest::TempDir dir;
    static const std::string file = [] {
        const std::string path = (dir / "million.db").string();
        std::mt19937 engine(20240602);
        readyStore(path, false, packedFaceprint(engine));
        sqlite3* db = openRaw(path);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
        for (int i = 0; i < kLoadRows; ++i) {
            const auto f = packedFaceprint(engine);
            if (!insertRow(stmt, DbManager::generateUUID(), "person" + std::to_string(i / 4), f))
                throw std::runtime_error("cannot fill the million-row file");
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return path;
    }();
    return file;
}

void BM_LoadStore(benchmark::State& state) {
    const std::string& file = millionRowFile();
    SqliteDbManager store(quietLogger(), storeOptions(false));
    if (!store.createConnection(file)) throw std::runtime_error("cannot open " + file);
    DbManager::CollectionMetadataInternal metadata;
    {
        DbManager::Records warm;
        store.loadCollection(warm, metadata, "faces");  // page cache warm
    }
    size_t loaded = 0;
    for (auto _ : state) {
        DbManager::Records records;
        if (!store.loadCollection(records, metadata, "faces")) state.SkipWithError("load failed");
        loaded = records.size();
        benchmark::DoNotOptimize(&records);
        state.PauseTiming();  // releasing a million records is not part of a load
        records.clear();
        state.ResumeTiming();
    }
    if (loaded != static_cast<size_t>(kLoadRows) || metadata.template_size != kFullPackedSlots)
        state.SkipWithError("wrong load");
    state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_LoadStore)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadRawSelect(benchmark::State& state) {
    const bool count = state.range(0) != 0;
    const std::string& file = millionRowFile();
    sqlite3* db = openRaw(file);
    rawScan(db, count);  // page cache warm
    size_t rows = 0;
    for (auto _ : state) rows = rawScan(db, count);
    sqlite3_close(db);
    if (rows != static_cast<size_t>(kLoadRows)) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_LoadRawSelect)->ArgName("count")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's load and the raw SELECT (alone and after the count) in turn,
// each iteration, so that drift hits all alike; counters give each in ms
// and the ratios store / raw.
void BM_LoadPaired(benchmark::State& state) {
    const std::string& file = millionRowFile();
    SqliteDbManager store(quietLogger(), storeOptions(false));
    if (!store.createConnection(file)) throw std::runtime_error("cannot open " + file);
    sqlite3* db = openRaw(file);
    DbManager::CollectionMetadataInternal metadata;
    rawScan(db, false);  // page cache warm
    using Clock = std::chrono::steady_clock;
    Clock::duration storeTime{}, rawTime{}, rawCountTime{};
    for (auto _ : state) {
        DbManager::Records records;
        const auto t0 = Clock::now();
        const bool loaded = store.loadCollection(records, metadata, "faces");
        const auto t1 = Clock::now();
        const size_t rows = rawScan(db, false);
        const auto t2 = Clock::now();
        const size_t countedRows = rawScan(db, true);
        const auto t3 = Clock::now();
        if (!loaded || records.size() != static_cast<size_t>(kLoadRows) || rows != records.size() ||
            countedRows != rows)
            state.SkipWithError("wrong load");
        storeTime += t1 - t0;
        rawTime += t2 - t1;
        rawCountTime += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    sqlite3_close(db);
    const double n = static_cast<double>(state.iterations());
    auto ms = [n](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    state.counters["store_ms"] = ms(storeTime);
    state.counters["raw_ms"] = ms(rawTime);
    state.counters["raw_count_ms"] = ms(rawCountTime);
    state.counters["ratio"] = ms(storeTime) / ms(rawTime);
    state.counters["ratio_count"] = ms(storeTime) / ms(rawCountTime);
}
BENCHMARK(BM_LoadPaired)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// CppMatcher::loadCollection (the store's load into the matcher's records)
// and the raw SELECT into plain arrays in turn, each iteration; the
// memory of both is released outside the timing. Counters: each in ms and
// the ratio matcher / raw.
void BM_LoadMatcherPaired(benchmark::State& state) {
    const std::string& file = millionRowFile();
    Zomerlin::ConfigurationOptions options = storeOptions(false);
    options.fr_vector_compression = true;
    options.fr_model = Zomerlin::FacialRecognitionModel::FULL;
    Zomerlin::CppMatcher matcher(options, quietLogger());
    sqlite3* db = openRaw(file);
    {
        PlainArrays warm;
        rawIntoArrays(db, warm);  // page cache warm
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration matcherTime{}, rawTime{};
    for (auto _ : state) {
        // Connecting empties the matcher's memory: the release is not timed.
        if (matcher.createDatabaseConnection(file) != Zomerlin::ErrorCode::NO_ERROR)
            state.SkipWithError("cannot connect");
        const auto t0 = Clock::now();
        const bool loaded = matcher.loadCollection("faces") == Zomerlin::ErrorCode::NO_ERROR;
        const auto t1 = Clock::now();
        size_t rows = 0;
        {
            PlainArrays arrays;
            const auto t2 = Clock::now();
            rows = rawIntoArrays(db, arrays);
            rawTime += Clock::now() - t2;
        }
        if (!loaded || rows != static_cast<size_t>(kLoadRows)) state.SkipWithError("wrong load");
        matcherTime += t1 - t0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    sqlite3_close(db);
    std::unordered_multimap<std::string, std::string> identities;
    matcher.getCollectionIdentities("faces", identities);
    if (identities.size() != static_cast<size_t>(kLoadRows)) state.SkipWithError("wrong load");
    const double n = static_cast<double>(state.iterations());
    auto ms = [n](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    state.counters["matcher_ms"] = ms(matcherTime);
    state.counters["raw_arrays_ms"] = ms(rawTime);
    state.counters["ratio"] = ms(matcherTime) / ms(rawTime);
}
BENCHMARK(BM_LoadMatcherPaired)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
