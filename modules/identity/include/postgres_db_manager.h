// PostgresDbManager: the identity store on a PostgreSQL database, shared by
// any number of processes that keep their in-memory copies in step through
// change notifications (postgres_notification.h). Its code is in one file per
// concern: the connection (postgres_db_manager.cpp), the schema and the
// collection operations (postgres_collections.cpp), the writes and their
// settlement (postgres_writes.cpp), and the change feed with the notification
// thread (postgres_change_feed.cpp).
//
// Layout in the database named by the connection string (all in schema
// public): collection N is the table N (id BIGSERIAL, uuid TEXT, identity
// bytea, sdk_version TEXT, template bytea) plus the table N + "_metadata"
// (id BIGSERIAL, template_size INT, model_name TEXT, model_options TEXT,
// encryption BOOLEAN), whose first row by id is the collection's metadata.
// An old-schema collection holds its identities as TEXT; it is read and
// written without encryption and without the metadata's encryption column.
//
// Names never change what SQL does: table names go through quote_name, values
// are bound. A collection name is refused at create when it is empty, holds a
// NUL byte or an upper-case letter, or is longer than 54 bytes (the server cuts
// identifiers at 63 bytes and "_metadata" adds 9), and when it ends in
// "_metadata" unless such a collection is stored already (an older release
// made them). A name that is another collection's metadata table
// ("x_metadata" beside collection "x") is refused by every collection
// operation. A collection operation the server refuses (pqxx::sql_error)
// logs the server's reason at error level and answers false. The connection
// string and the encryption key are never logged.
//
// Threads and locks. `mutex_` (the store mutex) serialises every use of the
// one connection: each transaction, preparing statements, LISTEN/UNLISTEN and
// every drain of notifications. libpqxx hands notifications to the receiver
// inside drains and inside some connection-level statements, always with the
// store mutex held; the receiver only parses and queues. The queue is applied
// to the matcher (its remote-change operations take the matcher's exclusive
// lock) with the store mutex held, by drains and by every write, so the lock
// order is: matcher operation mutex -> store mutex -> matcher lock, and the
// matcher never waits for the store mutex while it holds its own lock.
//
// Order of changes. Memory must end equal to the database, whatever the
// interleaving of this process's writes with other processes' changes that
// are still queued. Every change reaches memory under the store mutex, in one
// order: before each write the store drains what has arrived and applies it;
// a committed write is applied to memory at once (the matcher leaves memory
// to the store); removals delete in the database, report what they deleted
// there (DELETE ... RETURNING) and announce exactly that, one UUID at a
// time. PostgreSQL delivers notifications in
// commit order, this session's own included, so a remote change received
// before the echo of one of our writes was committed before that write: it
// is applied without undoing the write (a remote enrolment our removal
// deleted is not added, a remote removal spares our later enrolments).
//
// Lost connections. Every connection is opened with reactivation inhibited,
// so an outage stays visible: pqxx::broken_connection leaves the operation
// (nothing of it committed) and the matcher reconnects, reloads and retries.
// A commit whose outcome is unknown (pqxx::in_doubt_error) also leaves as
// pqxx::broken_connection. Each write takes its transaction's id before it
// commits, and its retry asks the server for that transaction's fate
// (txid_status), not for the row, which another process may have removed
// since: a committed enrolment answers its UUID and is not stored again (a
// load reads its row like any other), a committed removal reports what it
// deleted and is not run again, a rolled-back one runs afresh. The metadata
// write is safe to run again. The write frame catches pqxx::sql_error
// only (warning, roll back, false).
//
// Silent networks. Connections are opened with TCP keepalives,
// tcp_user_timeout and connect_timeout (kLivenessDefaults: a dead peer is
// found within about 30 s, an attempt to connect gives up after 5 s) unless
// the connection string sets them, and a statement that waits longer than the
// silence limit (30 s) without a byte of answer has its socket shut down by
// the silence watch (silence_watch.h): either way the call sees
// pqxx::broken_connection and the matcher handles it as any lost connection.
//
// Who reconnects. The matcher's reconnection (reconnect) opens a new
// connection with the text held and keeps the current collection; the matcher
// then loads it again. A reconnection that fails keeps the text and the
// collection too (memory stays, searches answer from it): the next call tries
// again, and so does the notification thread, which reconnects and reloads at
// the very wake-up that finds the connection lost and at every later one
// until the server answers. The session of the connection replaced is ended
// at the server, so that a transaction it left open (a COMMIT that never
// arrived) is rolled back before the write's retry asks for its fate.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pqxx/connection>
#include <pqxx/result>
#include <pqxx/transaction>

#include "db_manager.h"
#include "postgres_notification.h"


namespace Util {
class TimerKiller;
}

namespace Zomerlin {

class ZomerlinNotificationReceiver;
class CppMatcher;
class SilenceWatch;

class PostgresDbManager : public DbManager {
public:
    // Longest collection name accepted at create, in bytes.
    static constexpr std::size_t kMaxCollectionNameBytes = 54;
    // Default time between two drains of the notification thread.
    static constexpr std::chrono::milliseconds kDefaultNotificationPeriod{30000};

    // Connects nothing. Throws what DbManager's constructor throws.
    PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options);
    // Stops and joins the notification thread, stops listening, closes.
    ~PostgresDbManager() override;

    // DbManager operations (contracts in db_manager.h). Each one that uses the
    // connection takes the store mutex per transaction and lets
    // pqxx::broken_connection and other client-library errors pass, except
    // where stated.
    bool getDatabaseConnectionString(std::string& out) override;
    bool getCollectionIdentities(const std::string& name,
                                 std::unordered_multimap<std::string, std::string>& out) override;
    // Throws std::runtime_error "Error, must connect to database before
    // calling getCollectionMetadata" without a connection.
    bool getCollectionMetadata(const std::string& name, CollectionMetadata& out) override;
    // Throws std::runtime_error "Error, must connect to database before
    // calling getCollectionNames" without a connection.
    bool getCollectionNames(std::vector<std::string>& out) override;
    // Stops notifications and forgets the current collection first. Parses
    // the string by libpq's own rules (parseConnectionString); the database
    // name must be lower case and not a template database (false, error log,
    // and any earlier connection closed).
    // Connects to the maintenance database "postgres" (template1 when the
    // server has none) on the same server only to look for the database and
    // create it when missing, then to the database itself. Processes that
    // start together on a database that does not exist yet all succeed. On
    // any failure after the checks no connection is kept (isInitialized
    // false). Connections are opened with TCP keepalives, tcp_user_timeout
    // and connect_timeout (kLivenessDefaults) unless the string sets them.
    bool createConnection(const std::string& connection) override;
    // The matcher's reconnection. For the connection text held (that of the
    // last createConnection) it opens a new connection to the same database
    // and keeps everything else: the text, the current collection (to be
    // loaded again on the new connection; writes throw
    // pqxx::broken_connection until it is) and the notification thread. On
    // failure the lost connection is dropped and its exception passes, and
    // still the text and the collection stay: the next call, or the
    // notification thread, reconnects once the server answers. The session
    // of the connection replaced is ended at the server (pg_terminate_backend,
    // if it still runs). Another text: createConnection.
    bool reconnect(const std::string& connection) override;
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& name) override;
    // LISTENs on the collection's channel before the rows are read, then
    // starts a new notification thread. After false or any throw no
    // collection is current (the one loaded before included) and no
    // notification thread runs, except when a load of the current collection
    // loses its connection: it stays current, and the thread runs to reload
    // it when the server answers. Every record is checked before it is handed
    // over (stored_records.h): those that are not fit stay in the database
    // and are named in one warning; "wrong encryption key: ..." is thrown when
    // the records as a whole do not decrypt under the configured key.
    bool loadCollection(Records& records, CollectionMetadataInternal& metadata,
                        const std::string& name) override;
    bool deleteCollection(const std::string& name) override;
    // An identity holding a NUL byte is refused (warning, false).
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) override;
    bool removeByUUID(const std::string& UUID) override;
    // Throws std::runtime_error "Cannot remove by identity from an encrypted
    // collection" with encryption on, before any database work. An identity
    // holding a NUL byte is refused (warning, false).
    bool removeByIdentity(const std::string& identity) override;
    // `removed`: the rows the removal deleted in the database (DELETE ...
    // RETURNING), together with those of an earlier run of the same removal
    // whose commit answer was lost.
    bool removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) override;
    bool removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) override;
    // true: every write, once committed, is applied to the registered
    // matcher's memory under the store mutex (see "Order of changes" above).
    bool appliesOwnWrites() const override;
    // drainNotifications.
    void catchUp() override;
    // Inserts only into a metadata table without a row of a real size (rows of
    // size 0 are deleted first, and every row while the collection holds no
    // faceprint: metadata no faceprint backs binds nothing), serialised
    // between processes by an advisory lock, and hands back the first row,
    // which stands.
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                 CollectionMetadataInternal& stored) override;
    using DbManager::writeCollectionMetadata;
    // A connection, or the text of the last successful createConnection
    // while the connection is lost.
    bool isInitialized() override;
    bool isCollectionInitialized() override;
    // Keeps the matcher to which changes are applied; null detaches it
    // (waits, on the store mutex, for a change being applied to end).
    void registerMatcher(Matcher* matcher) override;

    // The database name of a libpq connection string, by libpq's own parsing
    // (keyword = value pairs with single-quoted values and backslash escapes,
    // or a postgresql:// URI); of repeated keywords the last counts, as it does
    // for the connection. Throws std::runtime_error "Error, must specify
    // database name" when none is given (or the string is empty), and "Error,
    // poorly formed database connection string: " + libpq's reason when libpq
    // cannot parse it.
    static std::string parseConnectionString(const std::string& connection);

    // This store's instance fingerprint: a UUID drawn at construction, "-",
    // the process id. The first field of every payload it sends.
    std::string getFingerprint() const;

    // ---------------------------------------------------------------- notifications
    // Stops the notification thread, LISTENs on the current collection's
    // channel (dropping changes queued for any earlier one) and starts a new
    // thread. Called by loadCollection.
    void launchNotificationHandler();
    // Body of the notification thread: every period, check the connection
    // (a statement, so that silence is found), drain and apply, until
    // stopped. When it finds the connection lost it flags it (the next store
    // operation then throws pqxx::broken_connection, so the matcher's
    // wrapper mends it) and, at that very wake-up and each following one
    // until the server answers, reconnects and reloads through the matcher
    // (CppMatcher::reloadFromStore) unless a caller is using the store;
    // memory answers searches as it was until the reload is installed.
    // Nothing escapes it.
    void waitOnNotification();
    // Drains the notifications that have arrived and applies every queued
    // change to the registered matcher, in the order received, all under the
    // store mutex (so concurrent drains apply in commit order). Returns the
    // number of notifications handed over by the drain. Throws
    // pqxx::broken_connection when the connection is lost. For tests and the
    // notification thread; any thread not holding the matcher's lock may call
    // it.
    std::size_t drainNotifications();
    // Time between two drains of the next notification thread started.
    void setNotificationPeriod(std::chrono::milliseconds period);
    // How long a statement may wait for the first byte of its answer before
    // its connection counts as lost (SilenceWatch; default 30 s).
    void setSilenceLimit(std::chrono::milliseconds limit);
    // Called by the receiver, with the store mutex held: parses and queues.
    void queueNotification(const std::string& channel, const std::string& payload);

    // ---------------------------------------------------------------- testing
    // Called at named points, with the store mutex held: "enroll:begin" and
    // "remove:begin" after the write's transaction opened, "enroll:commit" and
    // "remove:commit" right before the commit, "enroll:committed" and
    // "remove:committed" right after it, "enroll:settle" when the look-up of
    // an in-doubt enrolment has begun, "drain:apply" before queued changes
    // are applied. Tests use it to cut the connection or commit other
    // processes' changes at those points; it may throw.
    void setFaultHookForTesting(std::function<void(std::string_view)> hook);

private:
    // An enrolment whose commit may or may not have happened; kept across the
    // reconnection that follows, settled by the next load or enrolment of the
    // same collection on the same database.
    struct InDoubtEnrollment {
        std::string connectionString;
        std::string collectionName;
        std::string UUID;
        std::string identity;
        std::vector<float> feature_vector;
        std::string txid;  // the transaction's id (txid_current), empty if not known
    };
    // A removal whose commit may or may not have happened, with the rows it
    // deleted; its retry reports them too.
    struct InDoubtRemoval {
        std::string connectionString;
        std::string collectionName;
        RemoteChange::Command command;
        std::string key;  // the UUID or the identity
        std::unordered_set<std::string> removed;
        std::string txid;
    };
    enum class TransactionFate { Committed, Aborted, Unknown };
    // The store mutex. Every use of the connection happens while it is held,
    // so while it is held the connection counts as busy for the silence
    // watch (SilenceWatch::busy).
    class StoreMutex {
    public:
        explicit StoreMutex(SilenceWatch& watch) : watch_(watch) {}
        void lock();
        void unlock();

    private:
        std::mutex mutex_;
        SilenceWatch& watch_;
    };
    // A committed write of this store some of whose announcements have not
    // come back yet; already applied to memory. An enrolment announces
    // insert_template of its UUID, a removal delete_by_uuid of each UUID it
    // deleted (of the UUID asked for, when by UUID).
    struct LocalWrite {
        bool insert = false;
        std::string UUID;                         // insert
        std::string identity;                     // insert
        std::vector<float> feature_vector;        // insert
        std::unordered_set<std::string> removed;  // removal: the UUIDs deleted
        std::unordered_set<std::string> echoesDue;
    };

    bool hasUppercase(const std::string& text) const;
    // Runs `body`; a server error (pqxx::sql_error) is logged at error level
    // as `operation`, the quoted name and the server's reason, and answers
    // false. Lost connections and other exceptions pass.
    bool refuseOnServerError(const char* operation, const std::string& name, const std::function<bool()>& body);
    // The collection operations inside refuseOnServerError.
    bool deleteCollectionAs(const std::string& name);
    bool describeCollection(const std::string& name, CollectionMetadata& out);
    bool listIdentities(const std::string& name, std::unordered_multimap<std::string, std::string>& out);
    // loadCollection's work once the previous collection is forgotten.
    bool loadCollectionAs(Records& records, CollectionMetadataInternal& md, const std::string& name);
    // No current collection, no notification thread.
    void forgetCurrentCollection();
    bool doesDatabaseExist(const std::string& name);
    bool createDatabase(const std::string& name);
    // Creates the database unless it exists, on the maintenance connection;
    // another process creating it at the same moment is not an error.
    void ensureDatabase(const std::string& name);
    bool doesCollectionExist(const std::string& name);
    // true (error logged) when `name` is the metadata table of collection
    // `name` minus "_metadata" and not a collection of its own (no
    // `name` + "_metadata" table): every collection operation refuses it.
    bool namesAnotherCollectionsMetadata(const std::string& name);
    bool checkEncryptedSupported(const std::string& name, bool& out);
    bool createCollectionTables(const std::string& name);
    bool dropTable(const std::string& name);
    void warnMissingOnDelete(const std::string& name);
    void prepareStatements(bool withEncryptionColumn);
    bool loadCollectionMetadata(const std::string& metadataTable, CollectionMetadataInternal& md,
                                bool withEncryptionColumn);
    bool loadRecords(Records& records, CollectionMetadataInternal& md, bool withEncryptionColumn);
    // Decodes `rows` (uuid, identity, template) of collection `name`,
    // decrypted with encryption on, screens them against `md`
    // (stored_records.h) and hands each record let through to `take`, which
    // may move from it; for a load, or for an identity listing when
    // `listing`. Throws what the screen's finish throws.
    void readCheckedRows(const pqxx::result& rows, const std::string& name, const CollectionMetadataInternal& md,
                         bool withEncryptionColumn, bool listing, const std::function<void(Record&)>& take);
    bool getNumIdentities(const std::string& name, std::uint64_t& out);
    bool getNumFaceprints(const std::string& name, std::uint64_t& out);
    // Throws pqxx::broken_connection when the connection was found lost (or
    // is gone while a connection text is held), and std::runtime_error
    // without a connection.
    pqxx::connection& usableConnection();
    // usableConnection for the writes: also pqxx::broken_connection while
    // the current collection is not loaded on this connection.
    pqxx::connection& collectionConnection();
    // The server session of a connection, to end it once the connection is
    // found lost and replaced.
    struct Backend {
        std::string connectionString;
        int pid = 0;
        std::string started;  // backend_start, as text
    };
    Backend describeBackend(pqxx::connection& c, const std::string& text);
    // Makes `fresh` the connection: watched, no statements, no channel, the
    // collection not loaded on it; ends the session of the previous
    // connection to the same database.
    void installConnection(std::unique_ptr<pqxx::connection> fresh, Backend backend);
    // reconnect's work for the text held; throws what opening throws.
    void reopen(const std::string& text);
    // Drops the lost connection (and the receiver on it): usableConnection
    // throws pqxx::broken_connection until a reconnection.
    void markConnectionLost();
    // The collection stays current, not loaded, and the notification thread
    // runs to load it again.
    void keepCurrentUntilReconnected(const std::string& name);
    void startNotificationThread();
    // A trivial statement, so that a connection that went silent while idle
    // is found (by the silence watch) at the next wake-up.
    void checkConnection();
    void stopNotificationThread();
    // The load without stopping or starting the notification thread.
    void loadInPlace(Records& records, CollectionMetadataInternal& md, const std::string& name);
    // For the notification thread, with the matcher's operation mutex held
    // (CppMatcher::reloadFromStore): opens a new connection with the held
    // connection text and, when the server answers, replaces the lost one
    // and loads `name` (none when empty) in place. false: not reconnected,
    // or the collection is gone.
    bool reconnectInPlace(Records& records, CollectionMetadataInternal& md, const std::string& name);
    // The notification thread's recovery after a lost connection.
    void recoverConnection();
    void destroyReceiver();
    void closeConnection();
    // REQUIRES (these four): mutex_ held.
    // Hands over what has arrived without waiting, and applies the queue.
    void catchUpLocked(pqxx::connection& c);
    void applyQueueLocked();
    void applyChangeLocked(CppMatcher* cpp, const RemoteChange& change);
    // The two removals: deletes, announces, commits, applies to memory.
    bool removeRows(RemoteChange::Command command, const std::string& key, std::optional<std::size_t>& removed);
    static bool isEchoOf(const LocalWrite& write, const RemoteChange& change);
    // The fate of transaction `txid` by txid_status (Unknown without an id,
    // for an id the server cannot tell about, or without txid_status).
    // While it is in progress (its COMMIT never reached the server and its
    // session lives on), asks again for about 5 s, then throws
    // pqxx::broken_connection. REQUIRES: mutex_ held.
    TransactionFate fateOf(pqxx::connection& c, const std::string& txid);
    // Settles an enrolment whose commit was in doubt (store mutex held).
    // Returns true when `faceprint`/`identity` are that enrolment and it was
    // committed: `UUID` then holds its UUID and nothing more must be stored.
    bool settleInDoubtEnrollment(const Faceprint& faceprint, const std::string& identity, std::string& UUID);
    // The current collection's metadata row that stands (its first by id,
    // of a size other than 0, while the collection holds a faceprint), read
    // with the row lock `lock` ("FOR KEY SHARE", or "" for none); none
    // otherwise. REQUIRES: the store mutex held.
    std::optional<CollectionMetadataInternal> readStandingMetadata(pqxx::work& tx, const char* lock);
    // Makes `wanted` the current collection's metadata unless a row stands;
    // `standing` receives the row that stands after it. Server errors pass
    // as pqxx::sql_error. REQUIRES: the store mutex held.
    void standingMetadataLocked(pqxx::work& tx, const CollectionMetadataInternal& wanted,
                                CollectionMetadataInternal& standing);
    void faultPoint(std::string_view point);

    // Fixed after construction.
    const std::string insertStatement = "insert_template";
    const std::string deleteByUUIDStatement = "delete_by_uuid";
    const std::string deleteByIdentityStatement = "delete_by_identity";
    const std::string updateMetadataStatement = "update_metadata";
    std::string fingerprintPrefix;
    // Watches the connection's socket; told of every connection replaced,
    // with mutex_ held.
    std::unique_ptr<SilenceWatch> silenceWatch_;

    // Guarded by mutex_ (the store mutex).
    std::unique_ptr<pqxx::connection> connection;
    std::unique_ptr<ZomerlinNotificationReceiver> receiver;
    std::string collectionName;
    std::string metadataTableName;
    bool statementsPrepared = false;
    bool encryptedSupported = false;
    // The current collection is loaded on `connection` (statements prepared,
    // channel listened to).
    bool collectionReady_ = false;
    std::string connectionString;
    // The session of `connection`.
    std::optional<Backend> backend_;
    std::optional<InDoubtEnrollment> inDoubt_;
    std::optional<InDoubtRemoval> inDoubtRemoval_;
    // Oldest first; emptied by a load or a new connection.
    std::deque<LocalWrite> unechoed_;
    std::function<void(std::string_view)> faultHook_;
    StoreMutex mutex_{*silenceWatch_};

    // Owned by the callers that start and stop the notification thread (the
    // matcher's operation mutex serialises them).
    std::thread notificationThread;
    std::unique_ptr<Util::TimerKiller> timerKiller;
    std::chrono::milliseconds notificationPeriod_ = kDefaultNotificationPeriod;

    // Set when the connection is found lost; cleared by a new connection.
    std::atomic<bool> connectionLost_{false};
    // Element count of the current collection's vectors (0: not recorded),
    // used to reject announced vectors of another length.
    std::atomic<std::uint64_t> templateSize_{0};

    // Guarded by queueMutex_ (taken inside mutex_): the channel listened to
    // and the changes parsed from it, not yet applied.
    std::mutex queueMutex_;
    std::string listeningChannel_;
    std::deque<RemoteChange> queue_;

    // Guarded by mutex_: the matcher to which changes are applied.
    Matcher* matcher = nullptr;
};

}  // namespace Zomerlin
