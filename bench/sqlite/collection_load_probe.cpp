// One side of zm_collection_load_bench, run by it in a process of its own so
// that each side starts on a fresh heap, as a user's first load does:
//   zm_collection_load_probe make <file> <rows>  writes the bench's file:
//                                            collection "faces" of <rows>
//                                            packed FULL faceprints
//   zm_collection_load_probe raw <file>      the floor: row count, then a raw
//                                            SELECT into plain arrays
//   zm_collection_load_probe scan <file>     the bare SELECT: every column
//                                            of every row read, nothing kept
//   zm_collection_load_probe sqlite <file>   CppMatcher::loadCollection of
//                                            "faces" (packed FULL, SQLite)
//   zm_collection_load_probe memory <rows>   <rows> packed FULL enrolments
//                                            into a memory-only collection
// Prints one line of name=value figures about the measured call: ms, rows,
// rss_kb (resident after it), base_rss_kb (before it), hwm_kb (the process's
// peak), minflt and majflt (page faults, getrusage), allocs (calls of the
// malloc family, counted here by interposing it: the search arena's large
// regions are mapped directly and do not count).
#include <sqlite3.h>
#include <spdlog/logger.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "cpp_matcher.h"
#include "sqlite_bench_support.h"

// ---------------------------------------------------------------- allocation count

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<unsigned long> gAllocations{0};
void counted() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(std::size_t bytes) {
    counted();
    return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) {
    counted();
    return __libc_calloc(count, bytes);
}
void* realloc(void* p, std::size_t bytes) {
    counted();
    return __libc_realloc(p, bytes);
}
void* memalign(std::size_t alignment, std::size_t bytes) {
    counted();
    return __libc_memalign(alignment, bytes);
}
void* aligned_alloc(std::size_t alignment, std::size_t bytes) {
    counted();
    return __libc_memalign(alignment, bytes);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
    counted();
    void* p = __libc_memalign(alignment, bytes);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

using Clock = std::chrono::steady_clock;

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

struct Sample {
    Clock::time_point time;
    rusage usage{};
    unsigned long allocations = 0;
    long rssKb = 0;
};
Sample sample() {
    Sample s;
    s.rssKb = statusKb("VmRSS");
    getrusage(RUSAGE_SELF, &s.usage);
    s.allocations = gAllocations.load();
    s.time = Clock::now();
    return s;
}

// The figures of the call measured since `before`; the line ends with the
// rows the check counts afterwards.
void report(const Sample& before) {
    const Sample after = sample();
    std::printf("ms=%.1f rss_kb=%ld base_rss_kb=%ld hwm_kb=%ld minflt=%ld majflt=%ld allocs=%lu",
                std::chrono::duration<double, std::milli>(after.time - before.time).count(), after.rssKb,
                before.rssKb, statusKb("VmHWM"), after.usage.ru_minflt - before.usage.ru_minflt,
                after.usage.ru_majflt - before.usage.ru_majflt, after.allocations - before.allocations);
}

Zomerlin::ConfigurationOptions packedFull(Zomerlin::DatabaseManagementSystem dbms) {
    Zomerlin::ConfigurationOptions options;
    options.dbms = dbms;
    options.fr_vector_compression = true;
    options.fr_model = Zomerlin::FacialRecognitionModel::FULL;
    return options;
}

std::shared_ptr<spdlog::logger> quietLogger() {
    auto logger = std::make_shared<spdlog::logger>("collection_load_probe");
    logger->set_level(spdlog::level::off);
    return logger;
}

// After the figures: prints the rows the matcher holds; fails unless it
// finds `probe`. With ZM_PROBE_NO_CHECK set (for profiling the measured
// call alone) the process ends here instead.
int check(Zomerlin::CppMatcher& matcher, const Zomerlin::Faceprint& probe) {
    if (std::getenv("ZM_PROBE_NO_CHECK") != nullptr) {
        std::printf("\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::unordered_multimap<std::string, std::string> identities;
    matcher.getCollectionIdentities("faces", identities);
    std::printf(" rows=%zu\n", identities.size());
    Zomerlin::Candidate candidate{};
    bool found = false;
    matcher.identifyTopCandidate(probe, candidate, found, 0.5f);
    if (!found || candidate.similarity_measure < 0.99f) {
        std::fprintf(stderr, "wrong collection: the probe is not found\n");
        return 1;
    }
    return 0;
}

// The file: the matcher makes the collection, its metadata and the first
// row; raw SQLite adds the rest in one transaction, then reads them all once
// (page cache warm). Row r's identity is "person" + r / 4.
int make(const std::string& path, std::size_t rows) {
    std::mt19937 engine(zmbench::kMillionRowSeed);
    {
        Zomerlin::CppMatcher matcher(packedFull(Zomerlin::DatabaseManagementSystem::SQLITE), quietLogger());
        std::string uuid;
        if (matcher.createDatabaseConnection(path) != Zomerlin::ErrorCode::NO_ERROR ||
            matcher.createCollection("faces") != Zomerlin::ErrorCode::NO_ERROR ||
            matcher.loadCollection("faces") != Zomerlin::ErrorCode::NO_ERROR ||
            matcher.enrollIdentity(zmbench::packedFaceprint(engine), "person0", uuid) != Zomerlin::ErrorCode::NO_ERROR)
            return 1;
    }
    sqlite3* db = zmbench::openRaw(path);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO \"faces\" (uuid, identity, sdk_version, template) VALUES (?, ?, ?, ?)", -1,
                       &stmt, nullptr);
    for (std::size_t r = 1; r < rows; ++r) {
        const Zomerlin::Faceprint f = zmbench::packedFaceprint(engine);
        const std::string uuid = Zomerlin::DbManager::generateUUID(), identity = "person" + std::to_string(r / 4);
        sqlite3_bind_text(stmt, 1, uuid.data(), static_cast<int>(uuid.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, identity.data(), static_cast<int>(identity.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, f.sdk_version.data(), static_cast<int>(f.sdk_version.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 4, f.feature_vector.data(), static_cast<int>(f.feature_vector.size() * 4),
                          SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) return 1;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::printf("rows=%zu\n", zmbench::rawScan(db));
    sqlite3_close(db);
    return 0;
}

int scan(const std::string& file) {
    sqlite3* db = zmbench::openRaw(file);
    const Sample before = sample();
    const std::size_t rows = zmbench::rawScan(db);
    report(before);
    std::printf(" rows=%zu\n", rows);
    sqlite3_close(db);
    return rows == 0 ? 1 : 0;
}

int raw(const std::string& file) {
    sqlite3* db = zmbench::openRaw(file);
    zmbench::PlainArrays arrays;
    const Sample before = sample();
    const std::size_t rows = zmbench::rawIntoArrays(db, arrays);
    report(before);
    std::printf(" rows=%zu\n", rows);
    sqlite3_close(db);
    return rows == 0 ? 1 : 0;
}

int sqlite(const std::string& file) {
    Zomerlin::CppMatcher matcher(packedFull(Zomerlin::DatabaseManagementSystem::SQLITE), quietLogger());
    if (matcher.createDatabaseConnection(file) != Zomerlin::ErrorCode::NO_ERROR) return 1;
    const Sample before = sample();
    if (matcher.loadCollection("faces") != Zomerlin::ErrorCode::NO_ERROR) return 1;
    report(before);
    std::mt19937 engine(zmbench::kMillionRowSeed);  // the file's first row
    return check(matcher, zmbench::packedFaceprint(engine));
}

int memory(std::size_t rows) {
    Zomerlin::CppMatcher matcher(packedFull(Zomerlin::DatabaseManagementSystem::NONE), quietLogger());
    if (matcher.createCollection("faces") != Zomerlin::ErrorCode::NO_ERROR ||
        matcher.loadCollection("faces") != Zomerlin::ErrorCode::NO_ERROR)
        return 1;
    // 1,024 distinct faceprints in turn: what a row costs does not depend
    // on its values, and drawing a million would dominate the time.
    std::mt19937 engine(zmbench::kMillionRowSeed);
    std::vector<Zomerlin::Faceprint> faceprints;
    for (int i = 0; i < 1024; ++i) faceprints.push_back(zmbench::packedFaceprint(engine));
    const Sample before = sample();
    std::string uuid;
    for (std::size_t i = 0; i < rows; ++i) {
        if (matcher.enrollIdentity(faceprints[i % faceprints.size()], "person" + std::to_string(i / 4), uuid) !=
            Zomerlin::ErrorCode::NO_ERROR)
            return 1;
    }
    report(before);
    return check(matcher, faceprints[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) return make(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s make <file> <rows> | raw|scan|sqlite <file> | memory <rows>\n", argv[0]);
        return 2;
    }
    if (mode == "raw") return raw(argv[2]);
    if (mode == "scan") return scan(argv[2]);
    if (mode == "sqlite") return sqlite(argv[2]);
    if (mode == "memory") return memory(std::strtoull(argv[2], nullptr, 10));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
