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
//
//   pg_peer CONNECTION COLLECTION PERIOD_MS churn ROUNDS TIMEOUT_S
//
// Churn: prints "ready" once the collection is loaded, then ROUNDS steps that
// take turns at enrolling the shared identity of the moment, enrolling an
// identity of its own ("keep-<pid>-<i>", never removed; prints "kept <UUID>
// <identity>" when the enrolment reports success) and removing the shared
// identity of the moment. The shared identity changes every 40 ms of the
// wall clock ("shared-<n>"), so the peers' removals by identity race their
// enrolments of that identity; each removal holds its transaction open a few
// milliseconds between its DELETE and its commit, so that enrolments of
// other peers commit in between (the DELETE does not see them, the table
// keeps them). ROUNDS 0 makes a bystander that only listens. Calls that
// throw (connection intermittent) are counted and the run goes on. Prints
// "done <errors>", then waits for a line "check <UUID>" on its input: once
// its memory holds that UUID (committed after every write of the run, so
// every earlier notification has been applied), it compares memory with the
// table row for row (UUID and identity), prints "equal <n>" or the
// differences, and exits 0 when they are equal.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string_view>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>

#include "cpp_matcher.h"
#include "postgres_db_manager.h"

using namespace Zomerlin;

namespace {

// A unit vector (as the recognizer makes them) that this process and `i`
// tell apart.
std::vector<float> peerVector(long long i) {
    std::vector<float> v = {static_cast<float>(getpid() % 1000), static_cast<float>(i), 0.5f, -0.5f};
    double sum = 0.0;
    for (float x : v) sum += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

std::multiset<std::pair<std::string, std::string>> memoryRows(CppMatcher& matcher, const std::string& collection) {
    std::unordered_multimap<std::string, std::string> ids;
    matcher.getCollectionIdentities(collection, ids);
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& [identity, uuid] : ids) out.emplace(uuid, identity);
    return out;
}

std::multiset<std::pair<std::string, std::string>> tableRows(const std::string& connection,
                                                              const std::string& collection) {
    pqxx::connection check(connection);
    pqxx::work tx(check);
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& row : tx.exec("SELECT uuid, identity FROM " + tx.quote_name(collection))) {
        pqxx::binarystring identity(row[1]);
        out.emplace(row[0].c_str(), std::string(reinterpret_cast<const char*>(identity.data()), identity.size()));
    }
    return out;
}

// The shared identity of the moment: the same in every peer at one time.
std::string sharedIdentityNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "shared-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 40);
}

int churn(CppMatcher& matcher, PostgresDbManager& store, const std::string& connection,
          const std::string& collection, long long rounds, std::chrono::seconds timeout) {
    const std::string own = "keep-" + std::to_string(getpid()) + "-";
    store.setFaultHookForTesting([](std::string_view point) {
        if (point == "remove:commit") std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });
    std::cout << "ready" << std::endl;
    int errors = 0;
    for (long long i = 0; i < rounds; ++i) {
        Faceprint f;
        f.feature_vector = peerVector(i);
        f.sdk_version = "peer";
        f.model_name = "zmv5";
        f.model_options = ModelOptions{false};
        const std::string shared = sharedIdentityNow();
        try {
            std::string uuid;
            unsigned int removed = 0;
            switch (i % 3) {
            case 0:
                matcher.enrollIdentity(f, shared, uuid);
                break;
            case 1:
                if (matcher.enrollIdentity(f, own + std::to_string(i), uuid) == ErrorCode::NO_ERROR)
                    std::cout << "kept " << uuid << " " << own << i << std::endl;
                break;
            default:
                matcher.removeByIdentity(shared, removed);
                break;
            }
        } catch (const std::exception& e) {
            // What an application does when a call gives up ("Database
            // connection is intermittent." leaves no collection loaded).
            ++errors;
            std::cerr << "peer: " << e.what() << "\n";
            try {
                matcher.loadCollection(collection);
            } catch (const std::exception&) {
            }
        }
    }
    store.setFaultHookForTesting(nullptr);
    std::cout << "done " << errors << std::endl;

    std::string word, sentinel;
    if (!(std::cin >> word >> sentinel) || word != "check") return 2;
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool holds = false;
    while (!holds && std::chrono::steady_clock::now() < end) {
        try {
            std::vector<std::string> names;
            matcher.getCollectionNames(names);  // mends a lost connection
            store.drainNotifications();
        } catch (const std::exception&) {
        }
        for (const auto& row : memoryRows(matcher, collection)) holds = holds || row.first == sentinel;
        if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto memory = memoryRows(matcher, collection);
    const auto table = tableRows(connection, collection);
    if (holds && memory == table) {
        std::cout << "equal " << table.size() << std::endl;
        return 0;
    }
    std::cout << "sentinel " << (holds ? "seen" : "missing") << "\n";
    for (const auto& row : memory)
        if (table.count(row) != memory.count(row)) std::cout << "memory " << row.first << " " << row.second << "\n";
    for (const auto& row : table)
        if (table.count(row) != memory.count(row)) std::cout << "table " << row.first << " " << row.second << "\n";
    std::cout << std::flush;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: pg_peer CONNECTION COLLECTION PERIOD_MS ENROLMENTS EXPECTED TIMEOUT_S\n";
        return 2;
    }
    const std::string connection = argv[1], collection = argv[2];
    const auto period = std::chrono::milliseconds(std::stoll(argv[3]));
    const bool churning = std::string(argv[4]) == "churn";
    const long long enrolments = churning ? 0 : std::stoll(argv[4]);
    const bool waitForPeers = std::string(argv[5]) != "none";
    const std::size_t expected = waitForPeers && !churning ? std::stoull(argv[5]) : 0;
    const auto timeout = std::chrono::seconds(std::stoll(argv[6]));

    auto logger = spdlog::stderr_logger_mt("peer");
    logger->set_level(spdlog::level::warn);
    ConfigurationOptions options;
    options.dbms = DatabaseManagementSystem::POSTGRESQL;
    auto store = std::make_unique<PostgresDbManager>(logger, options);
    store->setNotificationPeriod(period);
    PostgresDbManager& storeRef = *store;
    CppMatcher matcher(options, logger, std::move(store));
    matcher.setReconnectDelay(std::chrono::milliseconds(200));
    if (matcher.createDatabaseConnection(connection) != ErrorCode::NO_ERROR ||
        matcher.createCollection(collection) != ErrorCode::NO_ERROR ||
        matcher.loadCollection(collection) != ErrorCode::NO_ERROR) {
        std::cerr << "peer: cannot open the collection\n";
        return 1;
    }
    if (std::string(argv[4]) == "churn")
        return churn(matcher, storeRef, connection, collection, std::stoll(argv[5]), timeout);
    const std::string prefix = "p" + std::to_string(getpid()) + "-";
    for (long long i = 0; enrolments < 0 || i < enrolments; ++i) {
        Faceprint f;
        f.feature_vector = peerVector(i);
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
