// Real processes sharing one database stay in step through change
// notifications (peer program: pg_peer.cpp). Each peer ends only when its
// memory equals the table, so a pass means every process holds every record
// exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "cpp_matcher.h"
#include "pg_test_database.h"
#include "postgres_db_manager.h"

extern char** environ;

namespace Zomerlin {
namespace {

class Peer {
public:
    Peer(const std::string& connection, long long enrolments, std::size_t expected, int periodMs = 1000,
         int timeoutS = 60) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {ZM_PG_PEER,
                                         connection,
                                         "c",
                                         std::to_string(periodMs),
                                         std::to_string(enrolments),
                                         std::to_string(expected),
                                         std::to_string(timeoutS)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZM_PG_PEER, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Waits for the end; returns the exit status (-1: killed) and its output.
    std::pair<int, std::string> finish() {
        std::string text;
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
        f.feature_vector = {1.0f, static_cast<float>(i), 0.5f, -0.5f};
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
        tx.exec_params("INSERT INTO c (uuid, identity, template) VALUES ($1, 'x', '\\x0000803f0000803f0000803f0000803f')",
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

}  // namespace
}  // namespace Zomerlin
