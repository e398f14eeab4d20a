// Change notifications: the payload format, and matcher-and-store pairs that
// share one database on the test server staying in step.
#include "postgres_notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <iostream>
#include <limits>
#include <map>
#include <pqxx/pqxx>
#include <thread>

#include "cpp_matcher.h"
#include "log_capture.h"
#include "pg_test_database.h"
#include "postgres_db_manager.h"
#include "tcp_proxy.h"

namespace Zomerlin {
namespace {

const std::string kFingerprint = "0d13ddbb-7bc8-4bf8-80f0-918523156f9e-4242";

// A unit vector (as the recognizer makes them) that `seed` tells apart.
std::vector<float> someVector(float seed, std::size_t n = 4) {
    std::vector<float> v(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = seed - 0.5f * static_cast<float>(i) + 0.25f;
        sum += double(v[i]) * v[i];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

// ---------------------------------------------------------------- payload format (no server)

TEST(NotificationPayload, RoundTripKeepsEveryIdentityVerbatim) {
    const std::string identities[] = {"alice", "", " ", "  two  spaces ", "tab\there", "trailing ", "ünï cödé",
                                      "insert_template x y"};
    for (const auto& identity : identities) {
        SCOPED_TRACE("[" + identity + "]");
        RemoteChange change;
        std::string error;
        const auto v = someVector(1.5f);
        ASSERT_EQ(parseNotificationPayload(composeInsertPayload(kFingerprint, "u-1", v, identity), change, error),
                  PayloadStatus::Change)
            << error;
        EXPECT_EQ(change.command, RemoteChange::Command::InsertTemplate);
        EXPECT_EQ(change.fingerprint, kFingerprint);
        EXPECT_EQ(change.UUID, "u-1");
        EXPECT_EQ(change.identity, identity);
        EXPECT_EQ(change.feature_vector, v);

        RemoteChange removal;
        ASSERT_EQ(parseNotificationPayload(composeDeleteByIdentityPayload(kFingerprint, identity), removal, error),
                  PayloadStatus::Change);
        EXPECT_EQ(removal.command, RemoteChange::Command::DeleteByIdentity);
        EXPECT_EQ(removal.identity, identity);
    }
    RemoteChange byUuid;
    std::string error;
    ASSERT_EQ(parseNotificationPayload(composeDeleteByUUIDPayload(kFingerprint, "u-2"), byUuid, error),
              PayloadStatus::Change);
    EXPECT_EQ(byUuid.command, RemoteChange::Command::DeleteByUUID);
    EXPECT_EQ(byUuid.UUID, "u-2");
}

TEST(NotificationPayload, WireFormatIsFixed) {
    // 1.0f is 00 00 80 3f in memory: "aaaaiadp".
    EXPECT_EQ(composeInsertPayload("fp-1", "u", {1.0f}, "a b"), "fp-1 insert_template u aaaaiadp a b");
    EXPECT_EQ(composeDeleteByUUIDPayload("fp-1", "u"), "fp-1 delete_by_uuid u");
    EXPECT_EQ(composeDeleteByIdentityPayload("fp-1", " x"), "fp-1 delete_by_identity  x");
}

TEST(NotificationPayload, HostilePayloadsAreRejected) {
    struct Case {
        const char* label;
        std::string payload;
        PayloadStatus status;
    } cases[] = {
        {"empty", "", PayloadStatus::Malformed},
        {"one word", "fp", PayloadStatus::Malformed},
        {"leading space", " insert_template u aaaaiadp x", PayloadStatus::Malformed},
        {"known command without arguments", "fp delete_by_uuid", PayloadStatus::Malformed},
        {"insert without identity separator", "fp insert_template u aaaaiadp", PayloadStatus::Malformed},
        {"insert without vector", "fp insert_template u", PayloadStatus::Malformed},
        {"insert with empty UUID", "fp insert_template  aaaaiadp x", PayloadStatus::Malformed},
        {"letters outside a..p", "fp insert_template u aaaaiadz x", PayloadStatus::Malformed},
        {"upper-case letters", "fp insert_template u AAAAIADP x", PayloadStatus::Malformed},
        {"odd letter count", "fp insert_template u aaaaiad x", PayloadStatus::Malformed},
        {"6 bytes", "fp insert_template u aaaaiadpaaaa x", PayloadStatus::Malformed},
        {"empty vector", "fp insert_template u  x", PayloadStatus::Malformed},
        {"delete_by_uuid with two words", "fp delete_by_uuid u extra", PayloadStatus::Malformed},
        {"delete_by_uuid empty", "fp delete_by_uuid ", PayloadStatus::Malformed},
        {"7,999 bytes of one word", std::string(7999, 'x'), PayloadStatus::Malformed},
        {"unknown command", "fp drop_everything now", PayloadStatus::UnknownCommand},
        {"unknown command alone", "fp shutdown", PayloadStatus::UnknownCommand},
        {"command in another case", "fp INSERT_TEMPLATE u aaaaiadp x", PayloadStatus::UnknownCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RemoteChange change;
        std::string error;
        EXPECT_EQ(parseNotificationPayload(c.payload, change, error), c.status);
        if (c.status == PayloadStatus::Malformed) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(NotificationPayload, DescriptionNeverHoldsTheIdentity) {
    const std::string payload = composeInsertPayload(kFingerprint, "u", someVector(1), "secret person");
    const std::string d = describePayload(payload);
    EXPECT_EQ(d.find("secret"), std::string::npos) << d;
    EXPECT_NE(d.find("insert_template"), std::string::npos) << d;
    EXPECT_NE(d.find(std::to_string(payload.size()) + " bytes"), std::string::npos) << d;
    EXPECT_EQ(describePayload(std::string("\x01\xff y", 4)), "\"??\" \"y\" (4 bytes)");
}

// ---------------------------------------------------------------- pairs on one database

struct Pair {
    PostgresDbManager* store = nullptr;
    std::unique_ptr<CppMatcher> matcher;
};

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZM_REQUIRE_POSTGRES();
        logger->set_level(spdlog::level::trace);
        db = std::make_unique<zmtest::PgTestDatabase>();
    }

    Pair makePair(std::chrono::milliseconds period = PostgresDbManager::kDefaultNotificationPeriod,
                  bool encrypt = false, const std::string& connection = "") {
        ConfigurationOptions o;
        o.dbms = DatabaseManagementSystem::POSTGRESQL;
        o.encrypt_database.enable_encryption = encrypt;
        o.encrypt_database.key = "shared key";
        auto store = std::make_unique<PostgresDbManager>(logger, o);
        store->setNotificationPeriod(period);
        Pair p;
        p.store = store.get();
        p.matcher = std::make_unique<CppMatcher>(o, logger, std::move(store));
        p.matcher->setReconnectDelay(std::chrono::milliseconds(50));
        EXPECT_EQ(p.matcher->createDatabaseConnection(connection.empty() ? db->connectionString() : connection),
                  ErrorCode::NO_ERROR);
        EXPECT_EQ(p.matcher->createCollection("c"), ErrorCode::NO_ERROR);
        EXPECT_EQ(p.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
        return p;
    }

    // Memory of a matcher as "UUID -> identity|vector bytes".
    static std::map<std::string, std::string> memoryOf(CppMatcher& m) {
        std::unordered_multimap<std::string, std::string> ids;
        EXPECT_EQ(m.getCollectionIdentities("c", ids), ErrorCode::NO_ERROR);
        std::map<std::string, std::string> out;
        for (const auto& [identity, uuid] : ids) {
            EXPECT_EQ(out.count(uuid), 0u) << "duplicate " << uuid;
            out[uuid] = identity;
        }
        return out;
    }

    // Drains `p` until its memory equals `expected` or 10 s passed. The
    // server hands a committed notification to the listener's socket
    // asynchronously, so one drain right after a commit may come too early.
    static bool drainUntilEqual(Pair& p, const std::map<std::string, std::string>& expected) {
        for (int i = 0; i < 500; ++i) {
            p.store->drainNotifications();
            if (memoryOf(*p.matcher) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits (without draining) until the notification thread of `p` brought
    // its memory to `expected`.
    static bool waitUntilEqual(Pair& p, const std::map<std::string, std::string>& expected,
                               std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (memoryOf(*p.matcher) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return memoryOf(*p.matcher) == expected;
    }

    // The table of collection "c" as "UUID -> identity".
    std::map<std::string, std::string> tableOf() const {
        std::map<std::string, std::string> out;
        for (const auto& row : db->column("SELECT uuid || '|' || convert_from(identity, 'UTF8') FROM c")) {
            const auto bar = row.find('|');
            out[row.substr(0, bar)] = row.substr(bar + 1);
        }
        return out;
    }

    // Brings every change committed so far into `reader`'s memory: `writer`
    // enrols a marker, and notifications arrive in commit order, so once the
    // marker is in memory everything before it has been applied. The marker
    // is removed again (and that removal drained) before returning.
    static void syncWith(Pair& reader, Pair& writer, float seed = 99.0f) {
        Faceprint f;
        f.feature_vector = someVector(seed);
        f.model_name = "zmv5";
        f.model_options = ModelOptions{false};
        std::string marker;
        ASSERT_EQ(writer.matcher->enrollIdentity(f, "marker", marker), ErrorCode::NO_ERROR);
        auto holdsMarker = [&] { return memoryOf(*reader.matcher).count(marker) != 0; };
        for (int i = 0; i < 500 && !holdsMarker(); ++i) {
            reader.store->drainNotifications();
            if (!holdsMarker()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(holdsMarker());
        ASSERT_EQ(writer.matcher->removeByUUID(marker), ErrorCode::NO_ERROR);
        for (int i = 0; i < 500 && holdsMarker(); ++i) {
            reader.store->drainNotifications();
            if (holdsMarker()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(holdsMarker());
    }

    std::size_t warningsHolding(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : sink->lines())
            if (l.level == spdlog::level::warn && l.message.find(text) != std::string::npos) ++n;
        return n;
    }
    bool anyLogHolds(const std::string& text) {
        for (const auto& l : sink->lines())
            if (l.formatted.find(text) != std::string::npos) return true;
        return false;
    }

    Faceprint faceprint(float seed) {
        Faceprint f;
        f.feature_vector = someVector(seed);
        f.sdk_version = "1.0";
        f.model_name = "zmv5";
        f.model_options = ModelOptions{false};
        return f;
    }

    std::shared_ptr<zmtest::CaptureSink> sink = std::make_shared<zmtest::CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("pg", sink);
    std::unique_ptr<zmtest::PgTestDatabase> db;
};

TEST_F(NotificationTest, TwoPairsHoldTheSameRecordsAfterADrain) {
    Pair a = makePair();
    Pair b = makePair();
    std::string u1, u2, u3, u4;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "alice", u1), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(2), "  bob  the builder ", u2), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(3), "", u3), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(4), "carol", u4), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->removeByUUID(u1), ErrorCode::NO_ERROR);
    unsigned int removed = 0;
    ASSERT_EQ(a.matcher->removeByIdentity("carol", removed), ErrorCode::NO_ERROR);
    const auto expected = memoryOf(*a.matcher);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_TRUE(drainUntilEqual(b, expected));

    // Vectors arrive bit for bit: the same probe finds the same best match.
    // (Where the search is built.)
    try {
        Candidate ca{}, cb{};
        bool fa = false, fb = false;
        if (a.matcher->identifyTopCandidate(faceprint(2), ca, fa, -1.0f) == ErrorCode::NO_ERROR) {
            ASSERT_EQ(b.matcher->identifyTopCandidate(faceprint(2), cb, fb, -1.0f), ErrorCode::NO_ERROR);
            EXPECT_EQ(fa, fb);
            EXPECT_EQ(ca.UUID, cb.UUID);
            EXPECT_EQ(ca.similarity_measure, cb.similarity_measure);
        }
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not available");
    }

    // A's own announcements came back to A and were ignored.
    a.store->drainNotifications();
    EXPECT_EQ(memoryOf(*a.matcher), expected);
}

TEST_F(NotificationTest, EncryptedRowsPlainAnnouncements) {
    Pair a = makePair(PostgresDbManager::kDefaultNotificationPeriod, true);
    Pair b = makePair(PostgresDbManager::kDefaultNotificationPeriod, true);
    std::string u;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "alice", u), ErrorCode::NO_ERROR);
    EXPECT_TRUE(drainUntilEqual(b, {{u, "alice"}}));
    EXPECT_EQ(db->exec("SELECT position('alice'::bytea in identity) FROM c"), "0");
}

TEST_F(NotificationTest, HostilePayloadsAreLoggedAndSkipped) {
    Pair b = makePair(std::chrono::milliseconds(100));
    Pair a = makePair();
    std::string u0;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "kept", u0), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitUntilEqual(b, {{u0, "kept"}}, std::chrono::seconds(10)));

    const std::string fp = "11111111-2222-3333-4444-555555555555-1";
    const std::string hostile[] = {
        fp + " insert_template u-bad aaaaiadz secret-name-1",           // letter outside a..p
        fp + " insert_template u-bad aaaaiad secret-name-2",            // odd letters
        fp + " insert_template u-bad aaaaiadpaaaaiadp secret-name-3",   // 2 elements, collection has 4
        fp + " insert_template u-bad " + std::string(7900, 'a') + " x", // 7,9xx bytes, wrong length
        fp + " delete_by_uuid " + u0 + " extra",                        // two words
        fp + " drop_everything now",                                    // unknown command
        std::string(7999, 'x'),                                         // 7,999 bytes, one word
        "",
    };
    pqxx::connection peer(db->connectionString());
    for (const auto& payload : hostile) {
        pqxx::work tx(peer);
        tx.exec_params("SELECT pg_notify($1, $2)", "c", payload);
        tx.commit();
    }
    {
        // A valid removal on another channel: nobody here listens to it.
        pqxx::work tx(peer);
        tx.exec_params("SELECT pg_notify($1, $2)", "other", composeDeleteByUUIDPayload(fp, u0));
        tx.exec_params("SELECT pg_notify($1, $2)", "C", composeDeleteByUUIDPayload(fp, u0));
        tx.commit();
    }
    // The thread keeps working: a later valid change arrives.
    std::string u1;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(2), "after", u1), ErrorCode::NO_ERROR);
    const bool arrived = waitUntilEqual(b, {{u0, "kept"}, {u1, "after"}}, std::chrono::seconds(10));
    if (!arrived)
        for (const auto& l : sink->lines()) std::cerr << l.formatted.substr(0, 300) << "\n";
    ASSERT_TRUE(arrived);
    EXPECT_GE(warningsHolding("Ignoring a malformed database notification"), 6u);
    EXPECT_GE(warningsHolding("Ignoring a database notification with 2 elements where the collection has 4"), 1u);
    EXPECT_EQ(warningsHolding("unknown command"), 0u) << "a newer peer's command is no fault";
    EXPECT_FALSE(anyLogHolds("secret-name")) << "a whole payload was logged";
    EXPECT_FALSE(anyLogHolds(std::string(100, 'x')));
}

// A remote change still waiting to be drained, then a local write: after
// the next drain both processes hold what the database holds, and a removal
// reports what it removed there.
TEST_F(NotificationTest, RemovalOfARemoteEnrolmentNotYetDrained) {
    struct Case {
        const char* label;
        bool byUUID;
        const char* remoteAt;  // B's write point at which A enrols; nullptr: before B's call
    } cases[] = {{"by identity, announcement waiting", false, nullptr},
                 {"by identity, announced after the removal began", false, "remove:begin"},
                 {"by UUID, announcement waiting", true, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair a = makePair();
        Pair b = makePair();
        std::string remote;
        if (c.remoteAt == nullptr) {
            ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "x", remote), ErrorCode::NO_ERROR);
        } else {
            b.store->setFaultHookForTesting([&, point = std::string(c.remoteAt)](std::string_view at) {
                if (at == point && remote.empty()) {
                    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "x", remote), ErrorCode::NO_ERROR);
                }
            });
        }
        unsigned int removed = 0;
        const ErrorCode code = c.byUUID ? b.matcher->removeByUUID(remote) : b.matcher->removeByIdentity("x", removed);
        b.store->setFaultHookForTesting(nullptr);
        EXPECT_EQ(code, ErrorCode::NO_ERROR);
        if (!c.byUUID) {
            EXPECT_EQ(removed, 1u);
        }
        EXPECT_TRUE(tableOf().empty());
        syncWith(b, a);
        syncWith(a, b);
        EXPECT_EQ(memoryOf(*b.matcher), tableOf()) << "a ghost of the removed faceprint";
        EXPECT_EQ(memoryOf(*a.matcher), tableOf());
    }
}

TEST_F(NotificationTest, EnrolmentAfterARemoteRemovalNotYetDrained) {
    struct Case {
        const char* label;
        const char* remoteAt;  // B's write point at which A removes; nullptr: before B's call
    } cases[] = {{"announcement waiting", nullptr}, {"announced after the enrolment began", "enroll:begin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair a = makePair();
        Pair b = makePair();
        std::string first;
        ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "x", first), ErrorCode::NO_ERROR);
        syncWith(b, a);
        ASSERT_EQ(memoryOf(*b.matcher), tableOf());
        bool removedRemotely = false;
        auto removeRemotely = [&] {
            unsigned int n = 0;
            ASSERT_EQ(a.matcher->removeByIdentity("x", n), ErrorCode::NO_ERROR);
            removedRemotely = true;
        };
        if (c.remoteAt == nullptr) {
            removeRemotely();
        } else {
            b.store->setFaultHookForTesting([&, point = std::string(c.remoteAt)](std::string_view at) {
                if (at == point && !removedRemotely) removeRemotely();
            });
        }
        // Re-enrolling the person: B's new record must survive A's removal,
        // which was committed first.
        std::string again;
        ASSERT_EQ(b.matcher->enrollIdentity(faceprint(2), "x", again), ErrorCode::NO_ERROR);
        b.store->setFaultHookForTesting(nullptr);
        EXPECT_TRUE(removedRemotely);
        EXPECT_EQ(tableOf(), (std::map<std::string, std::string>{{again, "x"}}));
        syncWith(b, a);
        syncWith(a, b);
        EXPECT_EQ(memoryOf(*b.matcher), tableOf()) << "the own enrolment was erased";
        EXPECT_EQ(memoryOf(*a.matcher), tableOf());
    }
}

// A removal by identity whose DELETE ran before another process's enrolment
// of that identity committed, and which committed after it: the table keeps
// the new row (the DELETE never saw it), and so must every memory, the
// enrolling process's and a bystander's included.
TEST_F(NotificationTest, RemovalByIdentityRacingAnEnrolmentOfThatIdentity) {
    struct Case {
        const char* label;
        bool heldBefore;  // the identity had a faceprint before the race
    } cases[] = {{"the identity held a faceprint", true}, {"the identity held none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair enrolling = makePair();
        Pair removing = makePair();
        Pair bystander = makePair();
        std::string old;
        if (c.heldBefore) {
            ASSERT_EQ(enrolling.matcher->enrollIdentity(faceprint(1), "x", old), ErrorCode::NO_ERROR);
            syncWith(removing, enrolling);
        }
        std::string raced;
        removing.store->setFaultHookForTesting([&](std::string_view at) {
            if (at == "remove:commit" && raced.empty()) {
                ASSERT_EQ(enrolling.matcher->enrollIdentity(faceprint(2), "x", raced), ErrorCode::NO_ERROR);
            }
        });
        unsigned int removed = 0;
        const ErrorCode code = removing.matcher->removeByIdentity("x", removed);
        removing.store->setFaultHookForTesting(nullptr);
        ASSERT_FALSE(raced.empty());
        EXPECT_EQ(code, c.heldBefore ? ErrorCode::NO_ERROR : ErrorCode::NO_RECORD_FOUND);
        EXPECT_EQ(removed, c.heldBefore ? 1u : 0u);
        const std::map<std::string, std::string> table = tableOf();
        EXPECT_EQ(table, (std::map<std::string, std::string>{{raced, "x"}}));
        syncWith(enrolling, removing);
        syncWith(removing, enrolling);
        syncWith(bystander, enrolling);
        EXPECT_EQ(memoryOf(*enrolling.matcher), table) << "the enrolling process lost its own faceprint";
        EXPECT_EQ(memoryOf(*removing.matcher), table);
        EXPECT_EQ(memoryOf(*bystander.matcher), table);
    }
}

// With encryption a removal by identity goes one UUID at a time through the
// faceprints memory holds. Another process changed the identity just before
// (committed, its announcement not yet applied here): every faceprint of the
// identity still stored goes, the count is what was deleted, and
// NO_RECORD_FOUND only when nothing was.
TEST_F(NotificationTest, EncryptedRemovalByIdentityAfterAnotherProcessChangedIt) {
    enum class Change { RemovedOne, EnrolledOne, RemovedAll };
    struct Case {
        const char* label;
        Change change;
        ErrorCode code;
        unsigned int removed;
    } cases[] = {
        {"another process removed one of its faceprints", Change::RemovedOne, ErrorCode::NO_ERROR, 2},
        {"another process enrolled one more", Change::EnrolledOne, ErrorCode::NO_ERROR, 4},
        {"another process removed them all", Change::RemovedAll, ErrorCode::NO_RECORD_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair here = makePair(PostgresDbManager::kDefaultNotificationPeriod, true);
        Pair there = makePair(PostgresDbManager::kDefaultNotificationPeriod, true);
        std::vector<std::string> uuids(3);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(here.matcher->enrollIdentity(faceprint(static_cast<float>(i)), "x", uuids[i]),
                      ErrorCode::NO_ERROR);
        std::string other;
        ASSERT_EQ(here.matcher->enrollIdentity(faceprint(7), "y", other), ErrorCode::NO_ERROR);
        syncWith(there, here);
        unsigned int n = 0;
        std::string more;
        switch (c.change) {
        case Change::RemovedOne:
            ASSERT_EQ(there.matcher->removeByUUID(uuids[0]), ErrorCode::NO_ERROR);
            break;
        case Change::EnrolledOne:
            ASSERT_EQ(there.matcher->enrollIdentity(faceprint(5), "x", more), ErrorCode::NO_ERROR);
            break;
        case Change::RemovedAll:
            ASSERT_EQ(there.matcher->removeByIdentity("x", n), ErrorCode::NO_ERROR);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the announcement reach `here`
        unsigned int removed = 99;
        EXPECT_EQ(here.matcher->removeByIdentity("x", removed), c.code);
        EXPECT_EQ(removed, c.removed);
        // The rows hold cipher text: compared by UUID.
        EXPECT_EQ(db->column("SELECT uuid FROM c"), std::vector<std::string>{other});
        syncWith(there, here);
        const std::map<std::string, std::string> expected = {{other, "y"}};
        EXPECT_EQ(memoryOf(*here.matcher), expected);
        EXPECT_EQ(memoryOf(*there.matcher), expected);
    }
}

// Another program (an older release) commits rows an enrolment here refuses
// and announces them: they stay out of memory, each with a warning; the
// good one beside them is applied. (A payload is text: an identity that is
// not UTF-8 cannot be announced.)
TEST_F(NotificationTest, RemoteEnrolmentsAnEnrolmentRefusesStayOutOfMemory) {
    Pair a = makePair();
    Pair b = makePair();
    std::string first;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "alice", first), ErrorCode::NO_ERROR);  // records the metadata
    syncWith(b, a);
    pqxx::connection peer(db->connectionString());
    const std::string fp = "11111111-2222-3333-4444-555555555555-1";
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* uuid;
        std::string identity;
        std::vector<float> vector;
    } rows[] = {
        {"u-inf", "planted", {inf, 0.0f, 0.0f, 0.0f}},
        {"u-long", "planted", {2.0f, 0.0f, 0.0f, 0.0f}},
        {"u-good", "bob", someVector(6)},
    };
    for (const auto& row : rows) {
        pqxx::work tx(peer);
        tx.exec_params("INSERT INTO c (uuid, identity, template) VALUES ($1, $2, $3)", row.uuid,
                       pqxx::binarystring(row.identity.data(), row.identity.size()),
                       pqxx::binarystring(row.vector.data(), row.vector.size() * sizeof(float)));
        tx.exec_params("SELECT pg_notify($1, $2)", "c", composeInsertPayload(fp, row.uuid, row.vector, row.identity));
        tx.commit();
    }
    syncWith(b, a);
    syncWith(a, b);
    const std::map<std::string, std::string> expected = {{first, "alice"}, {"u-good", "bob"}};
    EXPECT_EQ(memoryOf(*a.matcher), expected);
    EXPECT_EQ(memoryOf(*b.matcher), expected);
    // One warning in each of the two (which share a logger here).
    for (const char* uuid : {"u-inf", "u-long"})
        EXPECT_EQ(warningsHolding(std::string("Remote enrolment of ") + uuid + " left out of memory"), 2u) << uuid;
}

TEST_F(NotificationTest, ConcurrentDrainsApplyChangesInCommitOrder) {
    Pair b = makePair();
    pqxx::connection peer(db->connectionString());
    const std::string fp = "11111111-2222-3333-4444-555555555555-1";
    auto commit = [&](const std::string& sql, const std::string& payload) {
        pqxx::work tx(peer);
        tx.exec(sql);
        tx.exec_params("SELECT pg_notify($1, $2)", "c", payload);
        tx.commit();
    };
    commit("INSERT INTO c (uuid, identity, template) VALUES ('u-1', 'x', '\\x0000003f0000003f0000003f0000003f')",
           composeInsertPayload(fp, "u-1", {0.5f, 0.5f, 0.5f, 0.5f}, "x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach b's socket

    // The first drain has taken the enrolment; while it has not applied it
    // yet, the removal is committed and a second drain runs.
    std::mutex m;
    std::condition_variable cv;
    bool secondMayStart = false, secondDone = false, held = false;
    b.store->setFaultHookForTesting([&](std::string_view at) {
        if (at != "drain:apply" || held) return;
        held = true;
        commit("DELETE FROM c WHERE uuid = 'u-1'", composeDeleteByUUIDPayload(fp, "u-1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach b's socket
        std::unique_lock<std::mutex> lock(m);
        secondMayStart = true;
        cv.notify_all();
        // A drain that waits for this one never finishes meanwhile.
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return secondDone; });
    });
    std::thread second([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return secondMayStart; });
        }
        b.store->drainNotifications();
        std::lock_guard<std::mutex> lock(m);
        secondDone = true;
        cv.notify_all();
    });
    b.store->drainNotifications();
    second.join();
    b.store->setFaultHookForTesting(nullptr);
    b.store->drainNotifications();
    EXPECT_TRUE(tableOf().empty());
    EXPECT_TRUE(memoryOf(*b.matcher).empty()) << "the removal was applied before the enrolment";
}

TEST_F(NotificationTest, RemoteEnrolmentOfAUUIDHeldIsSkippedAfterEveryKindOfChange) {
    // The UUIDs in memory are looked up, not scanned: the look-up must follow
    // every change of memory (load, enrolment, removal, unloading).
    Pair a = makePair();
    std::string loaded;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "loaded", loaded), ErrorCode::NO_ERROR);
    Pair b = makePair();  // loads `loaded`
    const auto v = someVector(5);
    auto remote = [&](const std::string& uuid) { b.matcher->enrollIdentityImplLock(v, "remote", uuid); };
    remote(loaded);
    EXPECT_EQ(memoryOf(*b.matcher), tableOf()) << "after a load";
    std::string local;
    ASSERT_EQ(b.matcher->enrollIdentity(faceprint(2), "local", local), ErrorCode::NO_ERROR);
    remote(local);
    EXPECT_EQ(memoryOf(*b.matcher), tableOf()) << "after an enrolment";
    ASSERT_EQ(b.matcher->removeByUUID(local), ErrorCode::NO_ERROR);
    remote(local);
    EXPECT_EQ(memoryOf(*b.matcher).count(local), 1u) << "after a removal the UUID is free again";
    b.matcher->removeByUUIDImplLock(local);
    ASSERT_EQ(b.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    remote(loaded);
    EXPECT_EQ(memoryOf(*b.matcher), tableOf()) << "after a reload";
    ASSERT_EQ(b.matcher->createCollection("d"), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.matcher->loadCollection("d"), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    remote(loaded);
    remote("fresh");
    auto expected = tableOf();
    expected["fresh"] = "remote";
    EXPECT_EQ(memoryOf(*b.matcher), expected) << "after unloading and loading again";
}

TEST_F(NotificationTest, UnknownCommandsAreIgnoredWithoutAWarning) {
    Pair b = makePair();
    const std::size_t from = sink->lines().size();
    pqxx::connection peer(db->connectionString());
    const std::string fp = "11111111-2222-3333-4444-555555555555-1";
    for (const std::string& payload : {fp + " rename_identity a b", fp + " compact"}) {
        pqxx::work tx(peer);
        tx.exec_params("SELECT pg_notify($1, $2)", "c", payload);
        tx.commit();
    }
    // Both handed over: the drain counts them.
    std::size_t handed = 0;
    for (int i = 0; i < 500 && handed < 2; ++i) {
        handed += b.store->drainNotifications();
        if (handed < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(handed, 2u);
    const auto lines = sink->lines();
    for (std::size_t i = from; i < lines.size(); ++i) EXPECT_LT(lines[i].level, spdlog::level::info) << lines[i].message;
    EXPECT_TRUE(memoryOf(*b.matcher).empty());
}

TEST_F(NotificationTest, ThreadFlagsALostConnectionAndTheNextOperationReloads) {
    Pair b = makePair(std::chrono::milliseconds(100));
    Pair a = makePair();
    std::string u0;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "early", u0), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitUntilEqual(b, {{u0, "early"}}, std::chrono::seconds(10)));

    // Every backend but the test's own: a's next enrolment reconnects through
    // its matcher's wrapper, b's thread finds its connection gone.
    ASSERT_NE(db->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "0");
    // While b is cut off, a enrols: the announcement is lost for b.
    std::string u1;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(2), "while-away", u1), ErrorCode::NO_ERROR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end &&
           warningsHolding("Database connection lost while waiting for notifications") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(warningsHolding("Database connection lost while waiting for notifications"), 1u);
    // The next operation through the matcher, or b's own thread, whichever
    // comes first, reconnects and reloads (the enrolment may then also
    // arrive as a notification on the new connection).
    std::vector<std::string> names;
    ASSERT_EQ(b.matcher->getCollectionNames(names), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitUntilEqual(b, {{u0, "early"}, {u1, "while-away"}}, std::chrono::seconds(10)));
    // And notifications flow again.
    std::string u2;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(3), "later", u2), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitUntilEqual(b, {{u0, "early"}, {u1, "while-away"}, {u2, "later"}}, std::chrono::seconds(10)));
}

TEST_F(NotificationTest, AProcessThatOnlyReadsReconnectsAndReloadsByItself) {
    Pair b = makePair(std::chrono::milliseconds(200));
    Pair a = makePair();
    std::string u0;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "before", u0), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitUntilEqual(b, {{u0, "before"}}, std::chrono::seconds(10)));
    ASSERT_NE(db->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "0");
    // Committed while b is cut off (a's own wrapper reconnects): b hears of
    // them only by reloading, and it calls no store operation at all.
    std::string u1, u2;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(2), "while-away-1", u1), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(3), "while-away-2", u2), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitUntilEqual(b, tableOf(), std::chrono::seconds(30)));
    // Its notifications flow again.
    std::string u3;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(4), "later", u3), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitUntilEqual(b, tableOf(), std::chrono::seconds(30)));
    EXPECT_EQ(tableOf().size(), 4u);
}

TEST_F(NotificationTest, ChangesBetweenListenAndReadAreNotDuplicated) {
    Pair a = makePair();
    Pair b = makePair();
    // Changes committed after b listens but before it reads (b's reload here
    // re-listens on the same channel and reads again) come both ways.
    std::string u1;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "x", u1), ErrorCode::NO_ERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the announcement reach b's socket
    ASSERT_EQ(b.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    for (int i = 0; i < 5; ++i) b.store->drainNotifications();
    EXPECT_EQ(memoryOf(*b.matcher), (std::map<std::string, std::string>{{u1, "x"}}));
}

TEST_F(NotificationTest, StoppingIsPromptAtEveryPeriod) {
    // A store waiting out a 30-second period stops at once when loading again,
    // reconnecting or being destroyed.
    Pair b = makePair();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(b.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.matcher->createDatabaseConnection(db->connectionString()), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    b.matcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}


TEST_F(NotificationTest, LoadingAnotherCollectionListensToItsChannelOnly) {
    Pair a = makePair();
    Pair b = makePair();
    ASSERT_EQ(b.matcher->createCollection("d"), ErrorCode::NO_ERROR);
    ASSERT_EQ(b.matcher->loadCollection("d"), ErrorCode::NO_ERROR);
    std::string inC;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(1), "in c", inC), ErrorCode::NO_ERROR);
    ASSERT_EQ(a.matcher->loadCollection("d"), ErrorCode::NO_ERROR);
    std::string inD;
    ASSERT_EQ(a.matcher->enrollIdentity(faceprint(2), "in d", inD), ErrorCode::NO_ERROR);
    std::unordered_multimap<std::string, std::string> ids;
    for (int i = 0; i < 500; ++i) {
        b.store->drainNotifications();
        ids.clear();
        ASSERT_EQ(b.matcher->getCollectionIdentities("d", ids), ErrorCode::NO_ERROR);
        if (!ids.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ids, (std::unordered_multimap<std::string, std::string>{{"in d", inD}}));
}


// ---------------------------------------------------------------- silent networks and outages

// A pair whose connections go through `proxy`, finding a silent connection
// after 300 ms and pausing 20 ms between reconnection attempts.
class ProxiedTest : public NotificationTest {
protected:
    void SetUp() override {
        NotificationTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        const auto [host, port] = zmtest::postgresAddress();
        proxy = std::make_unique<zmtest::TcpProxy>(host, port);
    }
    Pair makeProxiedPair(std::chrono::milliseconds period = PostgresDbManager::kDefaultNotificationPeriod) {
        Pair p = makePair(period, false, db->connectionStringThrough(proxy->port()));
        p.store->setSilenceLimit(std::chrono::milliseconds(300));
        p.matcher->setReconnectDelay(std::chrono::milliseconds(20));
        return p;
    }
    // Runs `call` on a thread of its own and waits for it at most 30 s; a call
    // still waiting then is a failure (the proxy then lets it go).
    template <class Call>
    auto answeredInTime(Call call) {
        auto answer = std::async(std::launch::async, call);
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the call waited for a silent connection";
            proxy->closeAll();
        }
        return answer.get();
    }
    // Declared after the pairs of a test: closes every proxied connection
    // before they are destroyed, so that a store still waiting on a held
    // one ends.
    struct Release {
        zmtest::TcpProxy& proxy;
        ~Release() {
            proxy.refuseNew(false);
            proxy.closeAll();
        }
    };
    // Enrols "before" (its UUID is returned), then takes the server away for
    // longer than the retry policy: an enrolment made then raises as a lost
    // connection.
    std::string outlastTheRetryPolicy(Pair& p) {
        std::string before;
        EXPECT_EQ(p.matcher->enrollIdentity(faceprint(1), "before", before), ErrorCode::NO_ERROR);
        proxy->refuseNew(true);
        proxy->closeAll();
        std::string lost;
        EXPECT_THROW(p.matcher->enrollIdentity(faceprint(2), "during", lost), pqxx::broken_connection);
        return before;
    }
    std::unique_ptr<zmtest::TcpProxy> proxy;
};

// A connection whose packets are neither answered nor refused: the call
// waiting on it treats it as lost within the silence limit, reconnects and
// runs again, and the database holds what the caller was told.
TEST_F(ProxiedTest, SilentConnectionIsLostWithinTheLimit) {
    struct Case {
        const char* label;
        const char* heldAt;  // the write's point at which the network goes silent; nullptr: before the call
        bool removal;
    } cases[] = {{"silent before an enrolment", nullptr, false},
                 {"silent with an enrolment's COMMIT on its way", "enroll:commit", false},
                 {"silent with a removal's COMMIT on its way", "remove:commit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair p = makeProxiedPair();
        Release release{*proxy};
        std::string first;
        ASSERT_EQ(p.matcher->enrollIdentity(faceprint(1), "x", first), ErrorCode::NO_ERROR);
        bool held = false;
        if (c.heldAt == nullptr) {
            proxy->holdAll();
        } else {
            p.store->setFaultHookForTesting([&, point = std::string(c.heldAt)](std::string_view at) {
                if (held || at != point) return;
                held = true;
                proxy->holdAll();
            });
        }
        std::string uuid;
        unsigned int removed = 0;
        const ErrorCode code = answeredInTime([&] {
            return c.removal ? p.matcher->removeByIdentity("x", removed)
                             : p.matcher->enrollIdentity(faceprint(2), "y", uuid);
        });
        p.store->setFaultHookForTesting(nullptr);
        EXPECT_EQ(code, ErrorCode::NO_ERROR);
        if (c.heldAt != nullptr) {
            EXPECT_TRUE(held);
        }
        const std::map<std::string, std::string> expected =
            c.removal ? std::map<std::string, std::string>{}
                      : std::map<std::string, std::string>{{first, "x"}, {uuid, "y"}};
        if (c.removal) {
            EXPECT_EQ(removed, 1u);
        }
        EXPECT_EQ(tableOf(), expected);
        EXPECT_EQ(memoryOf(*p.matcher), expected);
        EXPECT_GE(warningsHolding("No answer from the database server"), 1u);
    }
}

// A process that only searches, whose connection goes silent: its
// notification thread finds it at its next wake-up and reloads.
TEST_F(ProxiedTest, SilentConnectionOfAProcessThatOnlySearchesIsFoundByItsThread) {
    Pair reader = makeProxiedPair(std::chrono::milliseconds(100));
    Pair writer = makePair();
    Release release{*proxy};
    std::string u0;
    ASSERT_EQ(writer.matcher->enrollIdentity(faceprint(1), "before", u0), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitUntilEqual(reader, tableOf(), std::chrono::seconds(10)));
    proxy->holdAll();
    std::string u1;
    ASSERT_EQ(writer.matcher->enrollIdentity(faceprint(2), "while silent", u1), ErrorCode::NO_ERROR);
    EXPECT_TRUE(waitUntilEqual(reader, tableOf(), std::chrono::seconds(20)));
    EXPECT_EQ(tableOf().size(), 2u);
}

// A process whose notification thread finds the connection lost reconnects
// and reloads at that very wake-up, not at the next one.
TEST_F(NotificationTest, AProcessThatOnlySearchesReloadsAtTheWakeUpThatFindsTheLoss) {
    Pair reader = makePair(std::chrono::milliseconds(150));
    Pair writer = makePair();
    std::string u0;
    ASSERT_EQ(writer.matcher->enrollIdentity(faceprint(1), "announced", u0), ErrorCode::NO_ERROR);
    ASSERT_TRUE(waitUntilEqual(reader, tableOf(), std::chrono::seconds(10)));
    // A row committed without an announcement: only a reload brings it.
    {
        const std::vector<float> v = someVector(2);
        pqxx::connection peer(db->connectionString());
        pqxx::work tx(peer);
        tx.exec_params("INSERT INTO c (uuid, identity, template) VALUES ('u-silent', 'quiet', $1)",
                       pqxx::binarystring(v.data(), v.size() * sizeof(float)));
        tx.commit();
    }
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> reloadedByNextWake;
    reader.store->setFaultHookForTesting([&](std::string_view at) {
        if (at != "notify:wake" || warningsHolding("Database connection lost while waiting for notifications") == 0)
            return;
        std::lock_guard<std::mutex> lock(m);
        if (reloadedByNextWake) return;
        reloadedByNextWake = memoryOf(*reader.matcher) == tableOf();
        cv.notify_all();
    });
    ASSERT_NE(db->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "0");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reloadedByNextWake.has_value(); }));
    }
    reader.store->setFaultHookForTesting(nullptr);
    EXPECT_TRUE(*reloadedByNextWake) << "the reload waited for another period";
    EXPECT_EQ(memoryOf(*reader.matcher).count("u-silent"), 1u);
}

// The server is away for longer than the retry policy: the call made then
// gives up, but the process is not dead for good. Searches answer from
// memory meanwhile; once the server answers, the notification thread
// reloads by itself and the next call works.
TEST_F(ProxiedTest, AnOutageLongerThanTheRetryPolicyIsMended) {
    Pair p = makeProxiedPair(std::chrono::milliseconds(100));
    Pair other = makePair();
    Release release{*proxy};
    const std::string u0 = outlastTheRetryPolicy(p);
    Candidate candidate{};
    bool found = false;
    try {
        ASSERT_EQ(p.matcher->identifyTopCandidate(faceprint(1), candidate, found, -1.0f), ErrorCode::NO_ERROR);
        EXPECT_TRUE(found);
        EXPECT_EQ(candidate.UUID, u0);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "searches stopped answering: " << e.what();
    }
    std::string u1;
    ASSERT_EQ(other.matcher->enrollIdentity(faceprint(3), "committed during the outage", u1), ErrorCode::NO_ERROR);
    proxy->refuseNew(false);
    EXPECT_TRUE(waitUntilEqual(p, tableOf(), std::chrono::seconds(20))) << "the notification thread did not reload";
    std::string u2;
    EXPECT_EQ(p.matcher->enrollIdentity(faceprint(4), "after", u2), ErrorCode::NO_ERROR);
    EXPECT_EQ(p.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
    EXPECT_EQ(memoryOf(*p.matcher), tableOf());
    EXPECT_EQ(tableOf().size(), 3u);
}

// The same outage while the process makes calls only: once the server is
// back, each kind of call works without a new connection or load, and the
// next enrolment reconnects and reloads.
TEST_F(ProxiedTest, AnOutageLongerThanTheRetryPolicyIsMendedByTheNextCall) {
    enum class Next { Enrolment, Identification, Load };
    const std::pair<const char*, Next> cases[] = {
        {"an enrolment", Next::Enrolment}, {"an identification", Next::Identification}, {"a load", Next::Load}};
    for (const auto& [label, next] : cases) {
        SCOPED_TRACE(label);
        db = std::make_unique<zmtest::PgTestDatabase>();
        Pair p = makeProxiedPair();  // its thread wakes every 30 s: not within this test
        Release release{*proxy};
        const std::string before = outlastTheRetryPolicy(p);
        proxy->refuseNew(false);
        switch (next) {
            case Next::Enrolment: {
                std::string uuid;
                EXPECT_EQ(p.matcher->enrollIdentity(faceprint(3), "after", uuid), ErrorCode::NO_ERROR);
                break;
            }
            case Next::Identification: {
                Candidate candidate{};
                bool found = false;
                EXPECT_EQ(p.matcher->identifyTopCandidate(faceprint(1), candidate, found, -1.0f), ErrorCode::NO_ERROR);
                EXPECT_TRUE(found);
                EXPECT_EQ(candidate.UUID, before);
                break;
            }
            case Next::Load:
                EXPECT_EQ(p.matcher->loadCollection("c"), ErrorCode::NO_ERROR);
                break;
        }
        EXPECT_EQ(memoryOf(*p.matcher), tableOf());
        std::string later;
        EXPECT_EQ(p.matcher->enrollIdentity(faceprint(4), "later", later), ErrorCode::NO_ERROR);
        EXPECT_EQ(memoryOf(*p.matcher), tableOf());
        EXPECT_EQ(tableOf().size(), next == Next::Enrolment ? 3u : 2u);
    }
}

}  // namespace
}  // namespace Zomerlin
