// CppMatcher: the one implementation of Matcher (lock order and rules in
// matcher.h). The collection operations, the retry wrapper and the
// remote-change operations are in cpp_matcher.cpp; the searches in
// cpp_matcher_search.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection_records.h"
#include "matcher.h"

namespace Zomerlin {

class CppMatcher : public Matcher {
public:
    // The process-wide instance: a function-local static constructed by the
    // first call with its arguments (thread-safe), destroyed at process exit.
    // Later calls ignore their arguments. A construction that throws leaves
    // nothing behind and the next call constructs again.
    static CppMatcher* getInstance(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);

    CppMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);
    // For tests: runs on `store` (see Matcher's protected constructor).
    CppMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
               std::unique_ptr<DbManager> store);
    // Destroys the store first (stopping its threads), then the members.
    ~CppMatcher() override;

    ErrorCode createDatabaseConnection(const std::string& connection) override;
    ErrorCode createCollection(const std::string& name) override;
    ErrorCode loadCollection(const std::string& name) override;
    ErrorCode deleteCollection(const std::string& name) override;
    ErrorCode removeByIdentity(const std::string& identity, unsigned int& numRemoved) override;
    ErrorCode removeByUUID(const std::string& UUID) override;
    ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) override;
    ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                   float threshold) override;
    ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                    unsigned int numCandidates, float threshold) override;
    ErrorCode identifyTopCandidateBatch(const std::vector<Faceprint>& probes, std::vector<Candidate>& candidates,
                                        std::vector<bool>& found, float threshold) override;
    ErrorCode getCollectionNames(std::vector<std::string>& names) override;
    ErrorCode getCollectionMetadata(const std::string& name, CollectionMetadata& metadata) override;
    ErrorCode getCollectionIdentities(const std::string& name,
                                      std::unordered_multimap<std::string, std::string>& identities) override;

    // Changes made by other processes, applied by a store (on its own thread
    // or on a caller's thread inside a store call, with the store's mutex
    // held). Each takes the exclusive lock and changes memory only. A change
    // is applied only while a collection is loaded and no load is running;
    // otherwise it is dropped with a debug line (a load in progress replaces
    // memory with what the store reads). An enrolment is checked as a load
    // checks each record (describeUnfitRecord, against the cached metadata or
    // the configured layout): one that fails is left out with a warning.
    void enrollIdentityImplLock(const std::vector<float>& featureVector, const std::string& identity,
                                const std::string& UUID);
    void removeByUUIDImplLock(const std::string& UUID);
    void removeByIdentityImplLock(const std::string& identity);

    // Erase every record whose UUID, or identity, equals the argument byte
    // for byte, keep the order of the rest, and give the number erased.
    // REQUIRES: the exclusive lock held.
    void removeByUUIDImpl(const std::string& UUID, unsigned int& numRemoved);
    void removeByIdentityImpl(const std::string& identity, unsigned int& numRemoved);

    // The retry wrapper: runs `operation`; when it throws
    // pqxx::broken_connection, reconnects (reestablishConnection) and runs it
    // again, at most 5 runs, then throws std::runtime_error "Database
    // connection is intermittent.". Other exceptions pass. REQUIRES: the
    // operation mutex held, no matcher lock held.
    ErrorCode tryRunDbFunc(const std::function<ErrorCode()>& operation) override;
    bool holdsNoRecords() const override;
    // Reconnects (the store's reconnect, 12 attempts, reconnectDelay apart)
    // and reloads the current collection into memory in one step. true when
    // it reconnected and the collection was reloaded (or was lost again while
    // loading: the wrapper's next run finds that). false when every attempt
    // failed, memory, the current name and the cached metadata then left as
    // they were, or when the collection is gone (nothing loaded then).
    // REQUIRES: as tryRunDbFunc.
    bool reestablishConnection(const std::string& connection);
    // true as soon as one of `attempts` reconnections (the store's
    // reconnect) succeeds; attempts start `milliseconds` apart (a failed
    // attempt that took longer is followed by the next at once).
    // REQUIRES: as tryRunDbFunc.
    bool tryReconnect(std::uint64_t attempts, std::uint64_t milliseconds, const std::string& connection);

    // For a store's own thread that found its connection lost: unless a
    // caller holds the operation mutex (its own wrapper then mends the
    // connection; false at once), holds it and runs `reload` with the
    // current collection's name (empty when none), which reconnects and
    // reads the collection; on true the records read replace memory in one
    // step (searches answer from the previous memory until then) and the
    // metadata read replaces the cache. REQUIRES: no lock of the matcher or
    // the store held.
    using StoreReload =
        std::function<bool(CollectionRecords&, DbManager::CollectionMetadataInternal&, const std::string&)>;
    bool reloadFromStore(const StoreReload& reload);

    // The pause between reconnection attempts (5000 ms); tests shorten it.
    void setReconnectDelay(std::chrono::milliseconds delay);

    // The working record of the top-N search, ordered by similarity alone.
    struct SearchCandidate {
        SearchCandidate(float similarity, const std::string& identity, const std::string& UUID);
        bool operator<(const SearchCandidate& other) const;

        float similarity;
        std::string identity;
        std::string UUID;
    };

private:
    // The form of loadCollection for a caller holding the operation mutex.
    ErrorCode loadCollectionOpLocked(const std::string& name);
    // Nothing loaded after a reload that found no collection or threw.
    void unloadAfterFailedReload();
    // The memory-only store's metadata answer for the loaded collection
    // `name`, from memory. REQUIRES: the shared lock held.
    ErrorCode memoryOnlyMetadataLocked(const std::string& name, CollectionMetadata& out);
    // Misuse unless `faceprint`'s vector passes isSearchableFeatureVector
    // (finite, not all zeros, no longer than unit length beyond rounding;
    // feature_vector_checks.h).
    void requireSearchableVector(const Faceprint& faceprint);
    // Misuse: log at error level, throw std::runtime_error with the text.
    [[noreturn]] void fail(const std::string& message);

    // Takes the store's answer to whether a collection is current into
    // `collectionCurrent`. Called wherever that answer may change (connect,
    // create, load, delete, reconnect). REQUIRES: the operation mutex held,
    // no matcher lock held.
    void refreshCollectionCurrent();
    // `collectionCurrent`, read under the shared lock.
    bool isCollectionCurrent() const;
    // Misuse unless a collection is loaded in the store and in the matcher.
    // REQUIRES: the operation mutex held.
    void requireLoadedForWrite(const char* message);

    // The only writers of `records`, besides removeByUUIDImpl and
    // removeByIdentityImpl. REQUIRES: the exclusive lock held.
    void appendRecordLocked(const std::vector<float>& featureVector, const std::string& identity,
                            const std::string& UUID);
    void replaceRecordsLocked(CollectionRecords&& replacement);
    void clearRecordsLocked();

    // The searches (cpp_matcher_search.cpp). REQUIRES: no lock held; each
    // takes the shared lock for its scan.
    ErrorCode searchCollection(const std::vector<std::int16_t>& probe, Candidate& candidate, bool& found,
                               float threshold);
    ErrorCode searchCollection(const std::vector<float>& probe, Candidate& candidate, bool& found, float threshold);
    ErrorCode searchCollectionEarlyStopping(const std::vector<std::int16_t>& probe, Candidate& candidate,
                                            bool& found, float threshold);
    ErrorCode identifyTopCandidatesImpl(const std::vector<std::int16_t>& probe, std::vector<Candidate>& candidates,
                                        bool& found, unsigned int numCandidates, float threshold);
    ErrorCode identifyTopCandidatesImpl(const std::vector<float>& probe, std::vector<Candidate>& candidates,
                                        bool& found, unsigned int numCandidates, float threshold);

    // Guarded by `rwLock` (written only with the operation mutex held too,
    // except by the remote-change operations, which take the exclusive lock).
    // Load order, then enrolment order; removal keeps the order of the rest.
    // The searches read the vectors in its arena; a remote enrolment finds a
    // UUID already held through its index.
    CollectionRecords records;
    // The loaded collection; empty when none is.
    std::string collectionName;
    // A load is between emptying memory and installing what it read.
    bool loading = false;
    // The store has a current collection (its isCollectionInitialized), as
    // last asked; false after a failed load whatever the store answers. The
    // searches read it here so that they never wait for the store.
    bool collectionCurrent = false;

    // Fixed after construction.
    bool earlyStopping;  // vector compression with the FULL model
    bool quantized;      // vector compression
    float earlyStoppingBound1 = -0.049f;
    float earlyStoppingBound2 = 0.0249f;
    float earlyStoppingBound3 = 0.1f;
    float earlyStoppingBound4 = 0.2f;

    // Guarded by the operation mutex.
    std::chrono::milliseconds reconnectDelay{5000};
};

}  // namespace Zomerlin
