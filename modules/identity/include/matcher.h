// Matcher: the process-wide keeper of the loaded collection. It holds the
// collection in memory, forwards every collection operation to its one
// identity store (db_manager.h), turns the store's answers into ErrorCodes
// and mends lost database connections. CppMatcher (cpp_matcher.h) is the only
// implementation; MatcherFactory hands out its single instance.
//
// Locks, always taken in this order:
//   1. the operation mutex: held by every public operation that reaches the
//      store (retries and reloads included), so the store is used by one
//      caller at a time. Never taken by the remote-change path.
//   2. the store's own mutex (inside the store, if it has one).
//   3. the reader-writer lock: guards memory only (records, current name,
//      cached metadata). No store call, no wait for a store's mutex and no
//      join of a store's thread ever happens while it is held, shared or
//      exclusive. A store may thus apply other processes' changes (which take
//      it exclusive) from any thread, inside any store call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "db_manager.h"
#include "zm_types.h"

namespace Zomerlin {

class Matcher {
public:
    // Copies the options, keeps the logger, zeroes the cached metadata and
    // creates the store that `dbms` names (NONE: MemoryOnly). Throws
    // std::invalid_argument "Unsupported database management system" for a
    // store that is not available; a store constructor's exception (missing
    // encryption key) passes out. Nothing is left behind on a throw.
    Matcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);
    virtual ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Every operation returns an ErrorCode. Misuse (no database, no loaded
    // collection) is logged at error level and thrown as std::runtime_error
    // with the same text; other exceptions of the store pass out unchanged.

    // Empties memory, the current name and the cached metadata, then asks the
    // store to connect: NO_ERROR or DATABASE_CONNECTION_ERROR. No retry; the
    // memory is emptied even when the connection fails or throws.
    virtual ErrorCode createDatabaseConnection(const std::string& connection) = 0;
    // COLLECTION_CREATION_ERROR on failure. Memory, the current name and the
    // cached metadata are not touched.
    virtual ErrorCode createCollection(const std::string& name) = 0;
    // Replaces memory with the stored collection. NO_COLLECTION_FOUND when the
    // store refuses; memory is then empty and nothing is current.
    virtual ErrorCode loadCollection(const std::string& name) = 0;
    // COLLECTION_DELETION_ERROR on failure; deleting the loaded collection
    // empties memory (the cached metadata stays until the next load).
    virtual ErrorCode deleteCollection(const std::string& name) = 0;
    // `numRemoved` is set to 0 first, then to the number of faceprints
    // removed (a store that counts says how many it deleted in the database,
    // which other processes may have changed). With encryption the store
    // cannot select by identity: the identity's faceprints in memory (once
    // the store has applied the other processes' changes that reached it) are
    // removed one UUID at a time, each still stored is removed and counted
    // whatever another process removed first, and the first refusal ends the
    // removal. NO_RECORD_FOUND when none was removed; FAILED when the store
    // refused (the count holds what was removed before).
    virtual ErrorCode removeByIdentity(const std::string& identity, unsigned int& numRemoved) = 0;
    // NO_RECORD_FOUND when the UUID was not in memory; FAILED when the store
    // refused. The store is asked before memory is consulted.
    virtual ErrorCode removeByUUID(const std::string& UUID) = 0;
    // Checks the faceprint against the collection's metadata (recording it
    // from the first faceprint), stores it and appends it to memory. A
    // feature vector that is not finite, all zeros or longer than unit length
    // (feature_vector_checks.h) is misuse.
    // ENROLLMENT_ERROR when the store refuses, or cannot record the
    // metadata; memory is then unchanged. `UUID` is emptied first and holds
    // the new UUID only when the faceprint was enrolled.
    virtual ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                     std::string& UUID) = 0;
    // The searches of the loaded collection. They read memory under the
    // shared lock only: no store call, no operation mutex, so they never wait
    // for a store operation in progress. The probe is compared with the
    // collection's metadata when some is recorded; a search records none. A
    // probe that is not finite, all zeros or longer than unit length is
    // misuse.
    virtual ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                           float threshold) = 0;
    virtual ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates,
                                            bool& found, unsigned int numCandidates, float threshold) = 0;
    // identifyTopCandidate for each probe, with the same candidates, found
    // flags, log lines and exceptions, except that every probe is checked
    // (warning, loaded check, homogeneity check, in probe order) before the
    // first search, and the searches then share one pass over memory under one
    // shared lock. `candidates` is resized to the number of probes (entries
    // already there are the ones a search without a match leaves as they
    // were) and `found` is set to one flag per probe. Always NO_ERROR.
    virtual ErrorCode identifyTopCandidateBatch(const std::vector<Faceprint>& probes,
                                                std::vector<Candidate>& candidates, std::vector<bool>& found,
                                                float threshold) = 0;
    // FAILED when the store cannot list them.
    virtual ErrorCode getCollectionNames(std::vector<std::string>& names) = 0;
    // NO_COLLECTION_FOUND when the store does not know the collection.
    virtual ErrorCode getCollectionMetadata(const std::string& name, CollectionMetadata& metadata) = 0;
    // `identities` (identity to UUID) is cleared first. The loaded collection
    // is answered from memory; NO_COLLECTION_FOUND otherwise when the store
    // does not know the collection.
    virtual ErrorCode getCollectionIdentities(const std::string& name,
                                              std::unordered_multimap<std::string, std::string>& identities) = 0;

    // The options the matcher was created with (fixed after construction).
    const ConfigurationOptions& getOptions() const { return options; }

    // Similarity of two feature vectors: the dot product of the floats, or
    // with `quantized` of the packed 16-bit values scaled by 2^-30. FAILED,
    // `similarity` unchanged, when their byte lengths differ or either is not
    // a vector that passes isSearchableFeatureVector (feature_vector_checks.h).
    static ErrorCode getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                   bool quantized);

    // Whether `faceprint` fits the loaded collection, as enrolment asks it:
    // element count, model name, model options and the configured encryption
    // setting must equal the collection's metadata, else std::runtime_error
    // with the three-line mismatch message (nothing logged). When no metadata
    // is cached yet, or the faceprint does not fit it while memory holds no
    // faceprint (metadata no faceprint backs binds nothing), the store is
    // asked to record the faceprint's (updateCollectionMetadata) and the
    // faceprint is compared with what the store then holds, which another
    // process may have recorded first.
    // Returns false, with nothing cached, when the store could not record it.
    // REQUIRES: no lock of the matcher held (it takes the operation mutex
    // when it must record).
    bool checkTemplateHomogeneity(const Faceprint& faceprint);
    // Asks the store to record `metadata` unless the collection has some
    // (inside the retry wrapper: a lost connection reconnects, reloads and
    // runs it again), then caches what the store holds. false, cache
    // unchanged, when the store recorded nothing. REQUIRES: no lock of the
    // matcher held.
    bool updateCollectionMetadata(const DbManager::CollectionMetadataInternal& metadata);

protected:
    // For tests and for stores built elsewhere: uses `store` instead of
    // creating one, and registers the matcher with it.
    Matcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
            std::unique_ptr<DbManager> store);

    // The forms of the two public members above for a caller that already
    // holds the operation mutex.
    bool checkTemplateHomogeneityOpLocked(const Faceprint& faceprint);
    bool updateCollectionMetadataOpLocked(const DbManager::CollectionMetadataInternal& metadata);
    // The searches' form: compares with the cached metadata under the shared
    // lock, and records nothing when none is cached. REQUIRES: no lock held.
    void checkProbeFits(const Faceprint& probe);
    // Whether memory holds no faceprint of the loaded collection; the base
    // answers false. REQUIRES: no lock of the matcher held.
    virtual bool holdsNoRecords() const;
    // Runs a store call with the reconnect-and-retry policy (CppMatcher).
    // REQUIRES: the operation mutex held, no matcher lock held.
    virtual ErrorCode tryRunDbFunc(const std::function<ErrorCode()>& operation) = 0;

    // Owned; created by the constructor, destroyed first by the most derived
    // destructor so that no store thread outlives the members it reaches.
    std::unique_ptr<DbManager> dbManager;
    // Fixed after construction.
    const ConfigurationOptions options;

    // Guarded by `rwLock`; written only with `operationMutex` held too, so a
    // holder of the operation mutex may read it under the shared lock.
    // template_size 0: nothing recorded.
    DbManager::CollectionMetadataInternal metadata;
    // Guards memory only (see the top of this file).
    mutable std::shared_mutex rwLock;
    // Serialises every use of the store by callers (see the top of this file).
    std::mutex operationMutex;

    // Fixed after construction.
    std::shared_ptr<spdlog::logger> logger;
};

class MatcherFactory {
public:
    // The process-wide matcher (CppMatcher::getInstance), created by the first
    // call with its arguments; later calls' arguments are ignored. Not owned
    // by the caller. Throws what the construction throws, leaving no matcher;
    // the next call tries again.
    static Matcher* getMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger);
};

}  // namespace Zomerlin
