// A peer process for the multi-process notification tests: one matcher on its
// own PostgreSQL store, sharing a collection with other peers.
//
//   pg_peer CONNECTION COLLECTION PERIOD_MS ENROLMENTS EXPECTED TIMEOUT_S
//
// Loads COLLECTION (creating it if needed), enrols ENROLMENTS faceprints
// (identity "p<pid>-<i>"; a negative count enrols until killed), then waits
// until its memory holds EXPECTED records (0: any number) and the same UUIDs
// as the table, three checks in a row, calling a store operation between
// checks so that a lost connection is found and mended. Prints
// "records <n> unique <u> db <d>" and exits 0, or 1 on timeout. EXPECTED
// "none" ends right after the enrolments (the benchmark's writers).
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <pqxx/pqxx>
#include <set>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>

#include "cpp_matcher.h"
#include "postgres_db_manager.h"

using namespace Zomerlin;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: pg_peer CONNECTION COLLECTION PERIOD_MS ENROLMENTS EXPECTED TIMEOUT_S\n";
        return 2;
    }
    const std::string connection = argv[1], collection = argv[2];
    const auto period = std::chrono::milliseconds(std::stoll(argv[3]));
    const long long enrolments = std::stoll(argv[4]);
    const bool waitForPeers = std::string(argv[5]) != "none";
    const std::size_t expected = waitForPeers ? std::stoull(argv[5]) : 0;
    const auto timeout = std::chrono::seconds(std::stoll(argv[6]));

    auto logger = spdlog::stderr_logger_mt("peer");
    logger->set_level(spdlog::level::warn);
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::POSTGRESQL;
    auto store = std::make_unique<PostgresDbManager>(logger, options);
    store->setNotificationPeriod(period);
    CppMatcher matcher(options, logger, std::move(store));
    matcher.setReconnectDelay(std::chrono::milliseconds(200));
    if (matcher.createDatabaseConnection(connection) != ErrorCode::NO_ERROR ||
        matcher.createCollection(collection) != ErrorCode::NO_ERROR ||
        matcher.loadCollection(collection) != ErrorCode::NO_ERROR) {
        std::cerr << "peer: cannot open the collection\n";
        return 1;
    }
    const std::string prefix = "p" + std::to_string(getpid()) + "-";
    for (long long i = 0; enrolments < 0 || i < enrolments; ++i) {
        Faceprint f;
        f.feature_vector = {static_cast<float>(getpid() % 1000), static_cast<float>(i), 0.5f, -0.5f};
        f.sdk_version = "peer";
        f.model_name = "zmv5";
        f.model_options = ModelOptions{false};
        std::string uuid;
        if (matcher.enrollIdentity(f, prefix + std::to_string(i), uuid) != ErrorCode::NO_ERROR) {
            std::cerr << "peer: enrolment failed\n";
            return 1;
        }
    }

    if (!waitForPeers) return 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int agreeing = 0;
    std::size_t records = 0, unique = 0, stored = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> names;
        matcher.getCollectionNames(names);  // finds and mends a lost connection
        std::unordered_multimap<std::string, std::string> ids;
        matcher.getCollectionIdentities(collection, ids);
        std::multiset<std::string> memory;
        for (const auto& kv : ids) memory.insert(kv.second);
        std::multiset<std::string> table;
        try {
            // A connection of its own each time: the tests cut connections.
            pqxx::connection check(connection);
            pqxx::work tx(check);
            for (const auto& row : tx.exec("SELECT uuid FROM " + tx.quote_name(collection))) table.insert(row[0].c_str());
        } catch (const pqxx::failure&) {
            agreeing = 0;
            continue;
        }
        records = memory.size();
        unique = std::set<std::string>(memory.begin(), memory.end()).size();
        stored = table.size();
        const bool agree = memory == table && (expected == 0 || records == expected);
        agreeing = agree ? agreeing + 1 : 0;
        if (agreeing == 3) break;
    }
    std::cout << "records " << records << " unique " << unique << " db " << stored << std::endl;
    return agreeing == 3 ? 0 : 1;
}
