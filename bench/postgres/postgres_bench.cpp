// The PostgreSQL store on the test server (ZM_TEST_POSTGRES, see
// scripts/pg-test-server): enrolment throughput with one and with four
// processes, against raw per-row INSERTs on one connection as the peer, and
// the delay from a commit in one process to the record being searchable in
// another (drained as fast as possible, so it is the delivery and apply cost;
// the notification thread adds up to its 30 s period on top).
//
//   scripts/pg-test-server run build/bench/postgres/zm_postgres_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <pqxx/pqxx>
#include <random>

#include "cpp_matcher.h"
#include "pg_test_database.h"
#include "postgres_db_manager.h"

extern char** environ;

namespace Zomerlin {
namespace {

constexpr std::size_t kSlots = 125;  // a packed FULL faceprint

// A packed FULL faceprint of a random unit vector: 250 values, each
// lroundf(32768 v) in 16 bits, two per float slot. Unit length makes every
// faceprint its own best match.
Faceprint randomFaceprint(std::mt19937& rng) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> values(2 * kSlots);
    double norm = 0.0;
    for (auto& v : values) {
        v = d(rng);
        norm += double(v) * v;
    }
    std::vector<std::int16_t> packed(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        packed[i] = static_cast<std::int16_t>(std::lroundf(32767.0f * values[i] / float(std::sqrt(norm))));
    Faceprint f;
    f.feature_vector.resize(kSlots);
    std::memcpy(f.feature_vector.data(), packed.data(), kSlots * sizeof(float));
    f.model_name = "zmv4";
    f.sdk_version = "bench";
    f.model_options = ModelOptions{true};
    return f;
}

struct Pair {
    PostgresDbManager* store = nullptr;
    std::unique_ptr<CppMatcher> matcher;
};

Pair openPair(const std::string& connection) {
    ConfigurationOptions o;
    o.dbms = DatabaseManagementSystem::POSTGRESQL;
    o.fr_vector_compression = true;
    o.fr_model = FacialRecognitionModel::FULL;
    auto logger = std::make_shared<spdlog::logger>("bench");
    auto store = std::make_unique<PostgresDbManager>(logger, o);
    Pair p;
    p.store = store.get();
    p.matcher = std::make_unique<CppMatcher>(o, logger, std::move(store));
    p.matcher->createDatabaseConnection(connection);
    p.matcher->createCollection("c");
    p.matcher->loadCollection("c");
    return p;
}

bool serverOrSkip(benchmark::State& state) {
    if (zmtest::postgresServer()) return true;
    state.SkipWithError("ZM_TEST_POSTGRES is not set (run under scripts/pg-test-server run ...)");
    return false;
}

void BM_EnrolOneProcess(benchmark::State& state) {
    if (!serverOrSkip(state)) return;
    zmtest::PgTestDatabase db;
    Pair p = openPair(db.connectionString());
    std::mt19937 rng(7);
    std::vector<Faceprint> faceprints;
    for (int i = 0; i < 256; ++i) faceprints.push_back(randomFaceprint(rng));
    std::string uuid;
    p.matcher->enrollIdentity(faceprints[0], "warm-up", uuid);
    std::size_t i = 0;
    for (auto _ : state) {
        if (p.matcher->enrollIdentity(faceprints[i++ % faceprints.size()], "id", uuid) != ErrorCode::NO_ERROR)
            state.SkipWithError("enrolment failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (std::stoll(db.exec("SELECT count(*) FROM c")) != static_cast<long long>(state.iterations()) + 1)
        state.SkipWithError("rows lost");
}
BENCHMARK(BM_EnrolOneProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: one INSERT of the same row shape per transaction, no
// announcement, no matcher.
void BM_RawInsertOneConnection(benchmark::State& state) {
    if (!serverOrSkip(state)) return;
    zmtest::PgTestDatabase db;
    Pair p = openPair(db.connectionString());  // creates the table
    p.matcher.reset();
    pqxx::connection c(db.connectionString());
    c.prepare("ins", "INSERT INTO c (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
    std::mt19937 rng(7);
    Faceprint f = randomFaceprint(rng);
    const std::string uuid = DbManager::generateUUID();
    for (auto _ : state) {
        pqxx::work tx(c);
        tx.exec_prepared("ins", uuid, pqxx::binarystring(std::string("id")), f.sdk_version,
                         pqxx::binarystring(f.feature_vector.data(), f.feature_vector.size() * sizeof(float)));
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertOneConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the announcement of the same size in the same transaction:
// what the database itself costs an enrolment.
void BM_RawInsertAndNotifyOneConnection(benchmark::State& state) {
    if (!serverOrSkip(state)) return;
    zmtest::PgTestDatabase db;
    Pair p = openPair(db.connectionString());
    p.matcher.reset();
    pqxx::connection c(db.connectionString());
    c.prepare("ins", "INSERT INTO c (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
    std::mt19937 rng(7);
    Faceprint f = randomFaceprint(rng);
    const std::string uuid = DbManager::generateUUID();
    const std::string payload = composeInsertPayload("fp", uuid, f.feature_vector, "id");
    for (auto _ : state) {
        pqxx::work tx(c);
        tx.exec_prepared("ins", uuid, pqxx::binarystring(std::string("id")), f.sdk_version,
                         pqxx::binarystring(f.feature_vector.data(), f.feature_vector.size() * sizeof(float)));
        tx.exec_params("SELECT pg_notify($1, $2)", "c", payload);
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertAndNotifyOneConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef ZM_PG_PEER
// N processes enrol `perProcess` faceprints each into one collection, start
// to end (process start and load included, which 500 enrolments dwarf).
void BM_EnrolProcesses(benchmark::State& state) {
    if (!serverOrSkip(state)) return;
    const int processes = static_cast<int>(state.range(0));
    constexpr int perProcess = 500;
    for (auto _ : state) {
        state.PauseTiming();
        zmtest::PgTestDatabase db;
        Pair creator = openPair(db.connectionString());
        creator.matcher.reset();
        state.ResumeTiming();
        std::vector<pid_t> pids;
        for (int i = 0; i < processes; ++i) {
            std::vector<std::string> args = {ZM_PG_PEER, db.connectionString(), "c", "30000",
                                             std::to_string(perProcess), "none", "60"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            posix_spawn(&pid, ZM_PG_PEER, nullptr, nullptr, argv.data(), environ);
            pids.push_back(pid);
        }
        bool ok = true;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        state.PauseTiming();
        if (!ok || std::stoi(db.exec("SELECT count(*) FROM c")) != processes * perProcess)
            state.SkipWithError("a peer failed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * processes * perProcess);
}
BENCHMARK(BM_EnrolProcesses)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif

// From the commit of an enrolment in A (its call returned) to B finding the
// record as its top candidate, B draining without pause.
void BM_CommitToSearchableInAnother(benchmark::State& state) {
    if (!serverOrSkip(state)) return;
    zmtest::PgTestDatabase db;
    Pair a = openPair(db.connectionString());
    Pair b = openPair(db.connectionString());
    std::mt19937 rng(11);
    std::string uuid;
    a.matcher->enrollIdentity(randomFaceprint(rng), "warm-up", uuid);
    b.store->drainNotifications();
    for (auto _ : state) {
        Faceprint f = randomFaceprint(rng);
        a.matcher->enrollIdentity(f, "probe", uuid);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            b.store->drainNotifications();
            Candidate c{};
            bool found = false;
            b.matcher->identifyTopCandidate(f, c, found, -1.0f);
            if (found && c.UUID == uuid) break;
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
                state.SkipWithError("the record never arrived");
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_CommitToSearchableInAnother)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace Zomerlin
