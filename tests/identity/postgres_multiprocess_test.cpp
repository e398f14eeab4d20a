// Real processes sharing one database stay in step through change
// notifications (peer program: pg_peer.cpp). Each peer ends only when its
// memory equals the table, so a pass means every process holds every record
// exactly once.
#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "cpp_matcher.h"
#include "pg_test_database.h"
#include "postgres_notification.h"
#include "postgres_db_manager.h"

extern char** environ;

namespace Zomerlin {
namespace {

class Peer {
public:
    // pg_peer CONNECTION c PERIOD_MS ENROLMENTS EXPECTED TIMEOUT_S
    Peer(const std::string& connection, long long enrolments, std::size_t expected, int periodMs = 1000,
         int timeoutS = 60)
        : Peer({connection, "c", std::to_string(periodMs), std::to_string(enrolments), std::to_string(expected),
                std::to_string(timeoutS)}) {}
    // pg_peer with these arguments; its input and output are piped here.
    explicit Peer(std::vector<std::string> args) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        args.insert(args.begin(), ZM_PG_PEER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZM_PG_PEER, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~Peer() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The next line of its output without the newline; nothing at its end.
    std::optional<std::string> readLine() {
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to peer");
    }

    // Waits for the end; returns the exit status (-1: killed) and the output
    // not read yet.
    std::pair<int, std::string> finish() {
        std::string text = std::move(buffered_);
        char buf[256];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }
    void killNow() { kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffered_;
};

std::string summary(std::size_t n) {
    const std::string s = std::to_string(n);
    return "records " + s + " unique " + s + " db " + s + "\n";
}

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZM_REQUIRE_POSTGRES();
        db = std::make_unique<zmtest::PgTestDatabase>();
        // The collection exists before the peers race to load it.
        db->exec("CREATE TABLE c_metadata ( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,"
                 "model_name TEXT NOT NULL,model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL);"
                 "CREATE TABLE c ( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,"
                 "sdk_version TEXT,template bytea NOT NULL)");
    }
    std::unique_ptr<zmtest::PgTestDatabase> db;
};

TEST_F(MultiProcessTest, TwoProcessesSeeEachOthersEnrolments) {
    Peer a(db->connectionString(), 3, 6), b(db->connectionString(), 3, 6);
    auto ra = a.finish(), rb = b.finish();
    EXPECT_EQ(ra.first, 0);
    EXPECT_EQ(ra.second, summary(6));
    EXPECT_EQ(rb.first, 0);
    EXPECT_EQ(rb.second, summary(6));
}

TEST_F(MultiProcessTest, RemovalsReachAnotherProcess) {
    // A peer waits for 4 records while this process enrols 6 and removes 2
    // (one by UUID, one by identity).
    Peer p(db->connectionString(), 0, 4);
    ConfigurationOptions o;
    o.dbms = DatabaseManagementSystem::POSTGRESQL;
    auto logger = std::make_shared<spdlog::logger>("here");
    CppMatcher m(o, logger);
    ASSERT_EQ(m.createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(m.loadCollection("c"), ErrorCode::NO_ERROR);
    std::vector<std::string> uuids;
    for (int i = 0; i < 6; ++i) {
        Faceprint f;
        // A unit vector, as the recognizer makes them.
        const float norm = std::sqrt(1.5f + static_cast<float>(i * i));
        f.feature_vector = {1.0f / norm, static_cast<float>(i) / norm, 0.5f / norm, -0.5f / norm};
        f.model_name = "zmv5";
        f.model_options = ModelOptions{false};
        std::string u;
        ASSERT_EQ(m.enrollIdentity(f, "id" + std::to_string(i), u), ErrorCode::NO_ERROR);
        uuids.push_back(u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the peer has seen all six
    ASSERT_EQ(m.removeByUUID(uuids[0]), ErrorCode::NO_ERROR);
    unsigned int removed = 0;
    ASSERT_EQ(m.removeByIdentity("id1", removed), ErrorCode::NO_ERROR);
    auto r = p.finish();
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, summary(4));
}

TEST_F(MultiProcessTest, FourProcessesThousandEnrolmentsEach) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Peer>(db->connectionString(), 1000, 4000, 1000, 120));
    for (auto& p : peers) {
        auto r = p->finish();
        EXPECT_EQ(r.first, 0);
        EXPECT_EQ(r.second, summary(4000));
    }
    EXPECT_EQ(db->exec("SELECT count(DISTINCT uuid) FROM c"), "4000");
}

TEST_F(MultiProcessTest, PeerKilledMidStreamLeavesTheOthersConsistent) {
    Peer doomed(db->connectionString(), -1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Peer a(db->connectionString(), 200, 0), b(db->connectionString(), 200, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    doomed.killNow();
    auto ra = a.finish(), rb = b.finish();
    const std::size_t stored = std::stoul(db->exec("SELECT count(*) FROM c"));
    EXPECT_GT(stored, 400u);
    EXPECT_EQ(ra.first, 0);
    EXPECT_EQ(ra.second, summary(stored));
    EXPECT_EQ(rb.first, 0);
    EXPECT_EQ(rb.second, summary(stored));
}

TEST_F(MultiProcessTest, TerminatedBackendIsDetectedAndTheProcessReloads) {
    Peer p(db->connectionString(), 5, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_NE(db->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "0");
    // Enrolled while the peer is cut off: it learns of them only by reloading.
    pqxx::connection c(db->connectionString());
    for (int i = 0; i < 5; ++i) {
        pqxx::work tx(c);
        tx.exec_params("INSERT INTO c (uuid, identity, template) VALUES ($1, 'x', '\\x0000003f0000003f0000003f0000003f')",
                       "u-" + std::to_string(i));
        tx.commit();
    }
    auto r = p.finish();
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, summary(10));
}

TEST_F(MultiProcessTest, RealThirtySecondPeriod) {
    Peer a(db->connectionString(), 2, 4, 30000, 70), b(db->connectionString(), 2, 4, 30000, 70);
    auto ra = a.finish(), rb = b.finish();
    EXPECT_EQ(ra.second, summary(4));
    EXPECT_EQ(rb.second, summary(4));
}

// Two processes enrol and remove the same identities at the same moments
// (removals by identity racing enrolments of that identity), a third only
// listens, while another connection terminates backends at random moments
// (some inside commits). After the writes, every process's memory equals the
// table row for row, and every enrolment reported as success is stored
// exactly once.
TEST_F(MultiProcessTest, ChurnWithTerminatedBackendsEndsWithMemoryEqualToTheTable) {
    constexpr int kRounds = 900;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int rounds : {kRounds, kRounds, 0})
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{
            db->connectionString(), "c", "200", "churn", std::to_string(rounds), "120"}));

    for (auto& peer : peers) ASSERT_EQ(peer->readLine(), std::optional<std::string>("ready"));
    std::atomic<bool> writing{true};
    std::atomic<int> terminated{0};
    std::thread killer([&] {
        std::mt19937 engine(34);
        // Short pauses: on a quiet machine the peers' rounds take about a
        // second, and the churn must still see many terminations. A bounded
        // number: each one costs a peer a reconnection and a reload, so on a
        // slow machine (or under the sanitizers) unbounded terminations
        // slowed the peers, which drew more terminations, for minutes.
        constexpr int kTerminations = 40;
        std::uniform_int_distribution<int> pause(5, 50);
        pqxx::connection third(db->connectionString());
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (writing.load() && terminated.load() < kTerminations && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(engine)));
            pqxx::nontransaction tx(third);
            terminated += tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                                  "AND backend_type = 'client backend' ORDER BY random() LIMIT 1")
                              .size();
        }
    });

    std::map<std::string, std::string> kept;  // UUID -> identity, reported as enrolled
    for (auto& peer : peers) {
        for (;;) {
            auto line = peer->readLine();
            ASSERT_TRUE(line.has_value()) << "peer ended early";
            if (line->rfind("kept ", 0) == 0) {
                const auto space = line->find(' ', 5);
                kept[line->substr(5, space - 5)] = line->substr(space + 1);
                continue;
            }
            EXPECT_EQ(line->rfind("done ", 0), 0u) << *line;
            break;
        }
    }
    writing = false;
    killer.join();
    // How many land depends on how fast the peers run; a few are enough for
    // the check to mean something, many are usual.
    EXPECT_GE(terminated.load(), 3);
    RecordProperty("terminations", terminated.load());

    // A change committed after every write: once a process holds it, it has
    // applied everything before it.
    {
        pqxx::connection c(db->connectionString());
        pqxx::work tx(c);
        tx.exec("INSERT INTO c (uuid, identity, template) VALUES ('sentinel', 'sentinel', "
                "'\\x0000003f0000003f0000003f0000003f')");
        tx.exec_params("SELECT pg_notify($1, $2)", "c",
                       composeInsertPayload("11111111-2222-3333-4444-555555555555-1", "sentinel",
                                            {0.5f, 0.5f, 0.5f, 0.5f}, "sentinel"));
        tx.commit();
    }
    const std::size_t stored = std::stoul(db->exec("SELECT count(*) FROM c"));
    for (auto& peer : peers) {
        peer->send("check sentinel");
        auto r = peer->finish();
        EXPECT_EQ(r.first, 0) << r.second;
        EXPECT_EQ(r.second, "equal " + std::to_string(stored) + "\n");
    }
    EXPECT_GT(kept.size(), static_cast<std::size_t>(kRounds / 3));
    std::map<std::string, int> uuids, identities;
    for (const auto& row : db->column("SELECT uuid || ' ' || convert_from(identity, 'UTF8') FROM c")) {
        const auto space = row.find(' ');
        ++uuids[row.substr(0, space)];
        ++identities[row.substr(space + 1)];
    }
    for (const auto& [uuid, identity] : kept) {
        SCOPED_TRACE(identity);
        EXPECT_EQ(uuids[uuid], 1) << "an enrolment reported as success is missing";
        EXPECT_EQ(identities[identity], 1) << "stored more than once";
    }
}

}  // namespace
}  // namespace Zomerlin
