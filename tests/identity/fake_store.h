// A scripted identity store for the matcher tests: every call is logged,
// answers and lost connections are set per operation, and hooks run inside
// a call before or while the store's own mutex is held (as a database store
// applies other processes' changes).
#pragma once

#include <pqxx/except>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_manager.h"

namespace zmtest {

struct FakeScript {
    using Metadata = Zomerlin::DbManager::CollectionMetadataInternal;

    // Set up before the matcher runs; read-only while it does.
    std::map<std::string, bool> answers;                             // default true
    std::map<std::string, int> losses;                               // broken_connection this many times
    std::map<std::string, std::string> failures;                     // std::runtime_error with this text
    std::map<std::string, std::function<void()>> beforeStoreMutex;   // runs before the store mutex is taken
    std::map<std::string, std::function<void()>> underStoreMutex;    // runs with the store mutex held
    bool initialized = true;
    bool collectionInitialized = true;
    bool hasConnection = true;
    std::string connection = "host=db";
    std::vector<Zomerlin::DbRecord> collection;  // what a load appends
    Metadata stored;                             // what a load reads
    bool resetOnCreate = true;                   // as the SQL stores do for a new collection
    // A metadata row another process recorded since the load: the metadata
    // write then keeps it and hands it back.
    std::optional<Metadata> alreadyRecorded;

    // Filled by the store.
    Zomerlin::Matcher* matcher = nullptr;
    std::function<void()> onDestroy;
    std::mutex storeMutex;  // the store's own mutex, as a database store has

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(logMutex);
        calls.push_back(call);
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(logMutex);
        return calls;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(logMutex);
        calls.clear();
    }
    std::vector<Metadata> writtenMetadata() {
        std::lock_guard<std::mutex> lock(logMutex);
        return written;
    }
    int count(const std::string& prefix) {
        int n = 0;
        for (const std::string& call : log()) n += call.rfind(prefix, 0) == 0;
        return n;
    }

    std::mutex logMutex;
    std::vector<std::string> calls;
    std::vector<Metadata> written;
    int uuids = 0;
};

class FakeStore : public Zomerlin::DbManager {
public:
    using Metadata = CollectionMetadataInternal;

    FakeStore(std::shared_ptr<FakeScript> script, std::shared_ptr<spdlog::logger> logger,
              const Zomerlin::ConfigurationOptions& options)
        : DbManager(std::move(logger), options), script(std::move(script)) {}
    ~FakeStore() override {
        if (script->onDestroy) script->onDestroy();
    }

    bool getDatabaseConnectionString(std::string& out) override {
        script->record("getDatabaseConnectionString");
        if (!script->hasConnection) return false;
        out = script->connection;
        return true;
    }
    bool getCollectionIdentities(const std::string& name,
                                 std::unordered_multimap<std::string, std::string>& out) override {
        return step("getCollectionIdentities", name, [&] {
            for (const auto& record : script->collection) out.emplace(record.identity, record.UUID);
        });
    }
    bool getCollectionMetadata(const std::string& name, Zomerlin::CollectionMetadata& out) override {
        return step("getCollectionMetadata", name, [&] { out.collection_name = name + " from the store"; });
    }
    bool getCollectionNames(std::vector<std::string>& out) override {
        return step("getCollectionNames", "", [&] { out = {"a", "b"}; });
    }
    bool createConnection(const std::string& connection) override {
        return step("createConnection", connection, [] {});
    }
    bool createCollection(Metadata& metadata, const std::string& name) override {
        return step("createCollection", name, [&] {
            if (script->resetOnCreate) metadata = Metadata{};
        });
    }
    bool loadCollection(Records& records, Metadata& metadata, const std::string& name) override {
        // Appends and fills before answering, so a false answer or a throw
        // leaves partial results behind for the matcher to discard.
        for (const Record& record : script->collection) records.append(record);
        metadata = script->stored;
        return step("loadCollection", name, [] {});
    }
    bool deleteCollection(const std::string& name) override { return step("deleteCollection", name, [] {}); }
    bool enrollIdentity(const Zomerlin::Faceprint&, const std::string& identity, std::string& UUID) override {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", ++script->uuids);
        UUID = text;
        return step("enrollIdentity", identity, [] {});
    }
    bool removeByUUID(const std::string& UUID) override { return step("removeByUUID", UUID, [] {}); }
    bool removeByIdentity(const std::string& identity) override {
        return step("removeByIdentity", identity, [] {});
    }
    bool writeCollectionMetadata(const Metadata& metadata, Metadata& stored) override {
        {
            std::lock_guard<std::mutex> lock(script->logMutex);
            script->written.push_back(metadata);
        }
        return step("writeCollectionMetadata", metadata.model_name,
                    [&] { stored = script->alreadyRecorded ? *script->alreadyRecorded : metadata; });
    }
    using DbManager::writeCollectionMetadata;
    bool isInitialized() override { return script->initialized; }
    bool isCollectionInitialized() override { return script->collectionInitialized; }
    void registerMatcher(Zomerlin::Matcher* matcher) override { script->matcher = matcher; }

private:
    template <typename Effect>
    bool step(const std::string& operation, const std::string& argument, Effect effect) {
        script->record(operation + "(" + argument + ")");
        run(script->beforeStoreMutex, operation);
        std::lock_guard<std::mutex> storeLock(script->storeMutex);
        run(script->underStoreMutex, operation);
        const auto loss = script->losses.find(operation);
        if (loss != script->losses.end() && loss->second > 0) {
            --loss->second;
            throw pqxx::broken_connection("connection lost");
        }
        const auto failure = script->failures.find(operation);
        if (failure != script->failures.end()) throw std::runtime_error(failure->second);
        const auto answer = script->answers.find(operation);
        if (answer != script->answers.end() && !answer->second) return false;
        effect();
        return true;
    }
    static void run(const std::map<std::string, std::function<void()>>& hooks, const std::string& operation) {
        const auto hook = hooks.find(operation);
        if (hook != hooks.end() && hook->second) hook->second();
    }

    std::shared_ptr<FakeScript> script;
};

}  // namespace zmtest
