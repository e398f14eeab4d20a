// Lock-order regression tests: a store applies other processes' changes
// (which take the matcher's exclusive lock) while it holds its own mutex, on
// the caller's thread or on a thread of its own. None of this may deadlock;
// each scenario runs under a watchdog that fails the test instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "cpp_matcher.h"
#include "fake_store.h"
#include "identity_test_support.h"

namespace zmtest {
namespace {

using Zomerlin::ConfigurationOptions;
using Zomerlin::CppMatcher;
using Zomerlin::DatabaseManagementSystem;
using Zomerlin::ErrorCode;
using Identities = std::unordered_multimap<std::string, std::string>;

// Runs `scenario` on a thread of its own; when it has not finished within the
// limit the process ends with a failure (a deadlocked thread cannot be
// stopped, and a hanging test would stall CI).
void withinDeadline(const std::string& what, const std::function<void()>& scenario) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        try {
            scenario();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not finish within 30 s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    worker.join();
    finished.get();
}

struct Subject {
    Subject() : script(std::make_shared<FakeScript>()) {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::POSTGRESQL;
        for (int i = 0; i < 3; ++i)
            script->collection.emplace_back(makeFaceprint(8, i).feature_vector, "x", "stored-" + std::to_string(i));
        matcher = std::make_unique<CppMatcher>(options, log.logger,
                                               std::make_unique<FakeStore>(script, log.logger, options));
    }
    // The matcher as the store sees it (registered by the constructor).
    CppMatcher& registered() { return *static_cast<CppMatcher*>(script->matcher); }
    std::size_t memorySize(const std::string& name) {
        Identities identities;
        EXPECT_EQ(matcher->getCollectionIdentities(name, identities), ErrorCode::NO_ERROR);
        return identities.size();
    }

    CapturedLogger log;
    std::shared_ptr<FakeScript> script;
    std::unique_ptr<CppMatcher> matcher;
};

// The operations during which a store may apply a change, each reaching the
// store operation named first. "writeCollectionMetadata" is the recording of
// the first faceprint's metadata.
const struct Operation {
    const char* storeOperation;
    std::function<void(CppMatcher&)> call;
} kOperations[] = {
    {"createConnection", [](CppMatcher& m) { m.createDatabaseConnection("host=db"); }},
    {"loadCollection", [](CppMatcher& m) { m.loadCollection("c"); }},
    {"writeCollectionMetadata", [](CppMatcher& m) { m.checkTemplateHomogeneity(makeFaceprint(8, 1)); }},
    {"enrollIdentity",
     [](CppMatcher& m) {
         std::string id;
         m.enrollIdentity(makeFaceprint(8, 1), "e", id);
     }},
    {"removeByUUID", [](CppMatcher& m) { m.removeByUUID("stored-0"); }},
    {"removeByIdentity",
     [](CppMatcher& m) {
         unsigned int n = 0;
         m.removeByIdentity("x", n);
     }},
    {"createCollection", [](CppMatcher& m) { m.createCollection("d"); }},
    {"deleteCollection", [](CppMatcher& m) { m.deleteCollection("d"); }},
    {"getCollectionNames",
     [](CppMatcher& m) {
         std::vector<std::string> names;
         m.getCollectionNames(names);
     }},
    {"getCollectionIdentities",
     [](CppMatcher& m) {
         Identities identities;
         m.getCollectionIdentities("other", identities);
     }},
};

TEST(CppMatcherLocks, ChangeAppliedOnTheCallingThreadInsideAStoreCall) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.storeOperation);
        Subject subject;
        ASSERT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        std::atomic<int> applied{0};
        // As libpqxx delivers a notification inside a statement: same thread,
        // store mutex held.
        subject.script->underStoreMutex[operation.storeOperation] = [&] {
            subject.registered().enrollIdentityImplLock({1.0f}, "remote", "remote-" + std::to_string(++applied));
        };
        withinDeadline(operation.storeOperation, [&] { operation.call(*subject.matcher); });
        EXPECT_EQ(applied.load(), 1);
    }
}

TEST(CppMatcherLocks, ChangeArrivingDuringALoadIsDroppedAndTheLoadInstallsTheStoresRecords) {
    Subject subject;
    ASSERT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    subject.script->underStoreMutex["loadCollection"] = [&] {
        subject.registered().enrollIdentityImplLock({1.0f}, "remote", "remote-1");
        subject.registered().removeByUUIDImplLock("stored-0");
    };
    withinDeadline("load", [&] { EXPECT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR); });
    EXPECT_EQ(subject.memorySize("c"), 3u);
}

TEST(CppMatcherLocks, NotificationThreadHoldingTheStoreMutexDuringConnectLoadAndMetadataWrite) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.storeOperation);
        Subject subject;
        subject.script->stored = {};  // nothing recorded: the first faceprint writes metadata
        ASSERT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        // The store's own thread drains under the store mutex and applies a
        // change while the caller is inside the store call; the caller then
        // waits for the store mutex.
        subject.script->beforeStoreMutex[operation.storeOperation] = [&] {
            std::thread drain([&] {
                std::lock_guard<std::mutex> storeLock(subject.script->storeMutex);
                subject.registered().removeByIdentityImplLock("nobody");
                subject.registered().enrollIdentityImplLock({1.0f}, "remote", "remote-1");
            });
            drain.join();
        };
        withinDeadline(operation.storeOperation, [&] { operation.call(*subject.matcher); });
    }
}

TEST(CppMatcherLocks, ConcurrentDrainsAndCallsKeepMemoryConsistent) {
    Subject subject;
    ASSERT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    std::atomic<bool> stop{false};
    withinDeadline("concurrent drains", [&] {
        std::thread drain([&] {
            for (int i = 0; !stop.load(); ++i) {
                std::lock_guard<std::mutex> storeLock(subject.script->storeMutex);
                const std::string id = "remote-" + std::to_string(i);
                subject.registered().enrollIdentityImplLock(makeFaceprint(8, i).feature_vector, "r", id);
                if (i % 2 == 0) subject.registered().removeByUUIDImplLock(id);
                if (i % 50 == 49) subject.registered().removeByIdentityImplLock("r");
            }
        });
        for (int i = 0; i < 200; ++i) {
            std::string id;
            EXPECT_EQ(subject.matcher->enrollIdentity(makeFaceprint(8, i), "local", id), ErrorCode::NO_ERROR);
            subject.matcher->checkTemplateHomogeneity(makeFaceprint(8, i));
            Identities identities;
            EXPECT_EQ(subject.matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
            if (i % 20 == 19) {
                EXPECT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
            }
            if (i % 7 == 0) subject.matcher->removeByUUID(id);
        }
        stop = true;
        drain.join();
    });
    Identities identities;
    ASSERT_EQ(subject.matcher->getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_GE(identities.count("x"), 3u);
}

// Searches read memory only: a store call held inside the store (a write
// lock another program holds, a reconnection that waits) must not hold up a
// search of the loaded collection. Each row holds one store operation
// inside the store until the search beside it has finished.
TEST(CppMatcherLocks, SearchFinishesWhileAStoreCallIsHeldInsideTheStore) {
    const Operation* held[] = {&kOperations[3], &kOperations[4], &kOperations[9]};
    const struct {
        const char* name;
        std::function<void(CppMatcher&)> search;
    } searches[] = {
        {"top candidate",
         [](CppMatcher& m) {
             Zomerlin::Candidate candidate{};
             bool found = false;
             m.identifyTopCandidate(makeFaceprint(8, 0), candidate, found, 0.5f);
             EXPECT_TRUE(found);
         }},
        {"top candidates",
         [](CppMatcher& m) {
             std::vector<Zomerlin::Candidate> candidates;
             bool found = false;
             m.identifyTopCandidates(makeFaceprint(8, 0), candidates, found, 2, 0.5f);
             EXPECT_TRUE(found);
         }},
    };
    for (const Operation* operation : held) {
        for (const auto& search : searches) {
            SCOPED_TRACE(std::string(operation->storeOperation) + " held, " + search.name);
            Subject subject;
            subject.script->stored.template_size = 8;
            subject.script->stored.model_name = "zmv5";
            ASSERT_EQ(subject.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
            std::promise<void> entered;
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            subject.script->beforeStoreMutex[operation->storeOperation] = [&] {
                entered.set_value();
                released.wait();
            };
            std::thread holder([&] { operation->call(*subject.matcher); });
            ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
            std::future<void> searched =
                std::async(std::launch::async, [&] { search.search(*subject.matcher); });
            const bool finished = searched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            release.set_value();
            holder.join();
            searched.get();
            EXPECT_TRUE(finished) << "the search waited for the store call";
        }
    }
}

}  // namespace
}  // namespace zmtest
