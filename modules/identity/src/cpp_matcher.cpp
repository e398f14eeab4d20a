#include "cpp_matcher.h"

#include "feature_vector_checks.h"

#include <algorithm>
#include <pqxx/except>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

namespace Zomerlin {

namespace {

constexpr int kMaxRuns = 5;
constexpr std::uint64_t kReconnectAttempts = 12;

using Lock = std::lock_guard<std::mutex>;
using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

}  // namespace

CppMatcher* CppMatcher::getInstance(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger) {
    static CppMatcher instance(options, std::move(logger));
    return &instance;
}

CppMatcher::CppMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger)
    : Matcher(options, std::move(logger)),
      collectionCurrent(dbManager->isCollectionInitialized()),
      earlyStopping(options.fr_vector_compression && options.fr_model == FacialRecognitionModel::FULL),
      quantized(options.fr_vector_compression) {}

CppMatcher::CppMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                       std::unique_ptr<DbManager> store)
    : Matcher(options, std::move(logger), std::move(store)),
      collectionCurrent(dbManager->isCollectionInitialized()),
      earlyStopping(options.fr_vector_compression && options.fr_model == FacialRecognitionModel::FULL),
      quantized(options.fr_vector_compression) {}

CppMatcher::~CppMatcher() {
    // The store's threads may still apply remote changes to `records`: stop
    // them (the store's destructor joins them) while the records exist. No
    // matcher lock is held here, so a thread waiting for it can finish.
    dbManager.reset();
}

void CppMatcher::fail(const std::string& message) {
    logger->error(message);
    throw std::runtime_error(message);
}

void CppMatcher::refreshCollectionCurrent() {
    const bool current = dbManager->isCollectionInitialized();
    Exclusive exclusive(rwLock);
    collectionCurrent = current;
}

bool CppMatcher::holdsNoRecords() const {
    Shared shared(rwLock);
    return records.empty();
}

bool CppMatcher::isCollectionCurrent() const {
    Shared shared(rwLock);
    return collectionCurrent;
}

void CppMatcher::requireLoadedForWrite(const char* message) {
    if (!isCollectionCurrent() || !dbManager->isCollectionInitialized()) fail(message);
}

void CppMatcher::requireSearchableVector(const Faceprint& faceprint) {
    const std::string fault =
        describeUnsearchableFeatureVector(faceprint.feature_vector, faceprint.model_options.fr_vector_compression);
    if (!fault.empty())
        fail("Faceprint feature vector " + fault +
             ": only finite, non-zero feature vectors no longer than unit length (as getFaceFeatureVector makes "
             "them, or means of them) can be enrolled or searched for");
}

void CppMatcher::setReconnectDelay(std::chrono::milliseconds delay) {
    Lock operation(operationMutex);
    reconnectDelay = delay;
}

// ---------------------------------------------------------------- records

// On an exception each writer leaves the records as they were.

void CppMatcher::appendRecordLocked(const std::vector<float>& featureVector, const std::string& identity,
                                    const std::string& UUID) {
    records.append(featureVector, identity, UUID);
}

void CppMatcher::replaceRecordsLocked(CollectionRecords&& replacement) { records = std::move(replacement); }

void CppMatcher::clearRecordsLocked() { records.clear(); }

void CppMatcher::removeByUUIDImpl(const std::string& UUID, unsigned int& numRemoved) {
    numRemoved = static_cast<unsigned int>(records.eraseUUID(UUID));
}

void CppMatcher::removeByIdentityImpl(const std::string& identity, unsigned int& numRemoved) {
    numRemoved = static_cast<unsigned int>(records.eraseIdentity(identity));
}

// ---------------------------------------------------------------- remote changes

void CppMatcher::enrollIdentityImplLock(const std::vector<float>& featureVector, const std::string& identity,
                                        const std::string& UUID) {
    Exclusive exclusive(rwLock);
    if (collectionName.empty() || loading) {
        logger->debug("Remote enrolment of " + UUID + " dropped: no collection is loaded");
        return;
    }
    // A row committed between the store starting to listen and reading the
    // collection is both loaded and announced: keep it once.
    if (records.containsUUID(UUID)) {
        logger->debug("Remote enrolment of " + UUID + " skipped: already in memory");
        return;
    }
    // The check a load makes: another process (an older version, another
    // program) may have stored what an enrolment here refuses.
    const std::string unfit = describeUnfitRecord(identity, featureVector, metadata, options.fr_vector_compression);
    if (!unfit.empty()) {
        logger->warn("Remote enrolment of {} left out of memory and not searched: {}", UUID, unfit);
        return;
    }
    appendRecordLocked(featureVector, identity, UUID);
}

void CppMatcher::removeByUUIDImplLock(const std::string& UUID) {
    Exclusive exclusive(rwLock);
    if (collectionName.empty() || loading) {
        logger->debug("Remote removal of " + UUID + " dropped: no collection is loaded");
        return;
    }
    unsigned int removed = 0;
    removeByUUIDImpl(UUID, removed);
}

void CppMatcher::removeByIdentityImplLock(const std::string& identity) {
    Exclusive exclusive(rwLock);
    if (collectionName.empty() || loading) {
        logger->debug("Remote removal by identity dropped: no collection is loaded");
        return;
    }
    unsigned int removed = 0;
    removeByIdentityImpl(identity, removed);
}

// ---------------------------------------------------------------- retry wrapper

ErrorCode CppMatcher::tryRunDbFunc(const std::function<ErrorCode()>& operation) {
    for (int run = 0; run < kMaxRuns; ++run) {
        try {
            return operation();
        } catch (const pqxx::broken_connection&) {
            std::string connection;
            if (!dbManager->getDatabaseConnectionString(connection)) throw;
            if (!reestablishConnection(connection)) throw;
        }
    }
    throw std::runtime_error("Database connection is intermittent.");
}

bool CppMatcher::reestablishConnection(const std::string& connection) {
    logger->warn("Database connection lost. Attempting to reconnect to database.");
    // Whatever happens, memory, the current name and the cached metadata
    // stay until a reload replaces them: searches answer from memory during
    // an outage of any length, and a failed reconnection leaves the next
    // call to try again (the store keeps its text and its collection).
    if (!tryReconnect(kReconnectAttempts, static_cast<std::uint64_t>(reconnectDelay.count()), connection))
        return false;
    logger->info("Database connection re-established.");
    std::string name;
    DbManager::CollectionMetadataInternal readMetadata;
    {
        Shared shared(rwLock);
        name = collectionName;
        readMetadata = metadata;
    }
    if (name.empty()) {
        refreshCollectionCurrent();
        return true;
    }
    CollectionRecords loaded;
    bool found = false;
    try {
        found = dbManager->loadCollection(loaded, readMetadata, name);
    } catch (const pqxx::broken_connection&) {
        // Lost again: the wrapper's next run finds it and reconnects again.
        return true;
    } catch (...) {
        unloadAfterFailedReload();
        throw;
    }
    if (!found) {
        unloadAfterFailedReload();
        return false;
    }
    const bool current = dbManager->isCollectionInitialized();
    Exclusive exclusive(rwLock);
    replaceRecordsLocked(std::move(loaded));
    metadata = readMetadata;
    collectionCurrent = current;
    return true;
}

void CppMatcher::unloadAfterFailedReload() {
    Exclusive exclusive(rwLock);
    clearRecordsLocked();
    collectionName.clear();
    collectionCurrent = false;
}

bool CppMatcher::reloadFromStore(const StoreReload& reload) {
    std::unique_lock<std::mutex> operation(operationMutex, std::try_to_lock);
    if (!operation.owns_lock()) return false;
    std::string name;
    DbManager::CollectionMetadataInternal readMetadata;
    {
        Shared shared(rwLock);
        name = collectionName;
        readMetadata = metadata;
    }
    CollectionRecords loaded;
    if (!reload(loaded, readMetadata, name)) return false;
    if (name.empty()) return true;
    Exclusive exclusive(rwLock);
    replaceRecordsLocked(std::move(loaded));
    metadata = readMetadata;
    return true;
}

bool CppMatcher::tryReconnect(std::uint64_t attempts, std::uint64_t milliseconds, const std::string& connection) {
    logger->info("Trying to reconnect to database.");
    for (std::uint64_t i = 0; i < attempts; ++i) {
        logger->info("Attempt: " + std::to_string(i));
        // Attempts start `milliseconds` apart: one that waited for a silent
        // network (up to its connect_timeout) has used up its pause, so the
        // policy takes as long whether the server refuses or never answers.
        const auto started = std::chrono::steady_clock::now();
        try {
            if (dbManager->reconnect(connection)) return true;
        } catch (const std::exception& e) {
            logger->info(std::string("Connection threw execption with message: ") + e.what());
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const std::uint64_t pause =
            static_cast<std::uint64_t>(spent.count()) >= milliseconds ? 0 : milliseconds - static_cast<std::uint64_t>(spent.count());
        logger->info("Unable to establish connection, sleeping for: " + std::to_string(pause) + " ms.");
        if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return false;
}

// ---------------------------------------------------------------- collection operations

ErrorCode CppMatcher::createDatabaseConnection(const std::string& connection) {
    Lock operation(operationMutex);
    {
        // Memory is emptied first and whatever the store answers; the store is
        // then called without the lock (it may stop a thread that waits for it).
        Exclusive exclusive(rwLock);
        clearRecordsLocked();
        collectionName.clear();
        metadata = DbManager::CollectionMetadataInternal{};
    }
    bool connected = false;
    try {
        connected = dbManager->createConnection(connection);
    } catch (...) {
        refreshCollectionCurrent();
        throw;
    }
    refreshCollectionCurrent();
    return connected ? ErrorCode::NO_ERROR : ErrorCode::DATABASE_CONNECTION_ERROR;
}

ErrorCode CppMatcher::createCollection(const std::string& name) {
    Lock operation(operationMutex);
    if (!dbManager->isInitialized())
        fail("Database has not been initialized. Be sure to call createDatabaseConnection before creating a "
             "collection.");
    const ErrorCode code = tryRunDbFunc([&] {
        // A store resets the record it is handed when it makes a new
        // collection: a scratch copy keeps the loaded collection's metadata.
        DbManager::CollectionMetadataInternal scratch;
        {
            Shared shared(rwLock);
            scratch = metadata;
        }
        return dbManager->createCollection(scratch, name) ? ErrorCode::NO_ERROR
                                                            : ErrorCode::COLLECTION_CREATION_ERROR;
    });
    refreshCollectionCurrent();
    return code;
}

ErrorCode CppMatcher::loadCollection(const std::string& name) {
    Lock operation(operationMutex);
    if (!dbManager->isInitialized())
        fail("Database has not been initialized. Be sure to call createDatabaseConnection before calling "
             "loadCollection.");
    return loadCollectionOpLocked(name);
}

ErrorCode CppMatcher::loadCollectionOpLocked(const std::string& name) {
    const bool memoryOnly = options.dbms == DatabaseManagementSystem::NONE;
    DbManager::CollectionMetadataInternal loadedMetadata;
    {
        Exclusive exclusive(rwLock);
        if (memoryOnly && name == collectionName) {
            // The memory-only store holds no copy: reloading the current
            // collection would erase every faceprint. Keep it as it is.
            exclusive.unlock();
            CollectionRecords none;
            DbManager::CollectionMetadataInternal scratch;
            return tryRunDbFunc([&] {
                return dbManager->loadCollection(none, scratch, name) ? ErrorCode::NO_ERROR
                                                                       : ErrorCode::NO_COLLECTION_FOUND;
            });
        }
        clearRecordsLocked();
        collectionName.clear();
        loading = true;
        // The memory-only store keeps no metadata: a collection of another
        // name starts with none recorded, as its memory starts empty.
        if (memoryOnly) metadata = DbManager::CollectionMetadataInternal{};
        loadedMetadata = metadata;
    }

    // The store reads without the matcher's lock; remote changes that arrive
    // meanwhile are dropped (what the store reads replaces them).
    CollectionRecords loaded;
    ErrorCode code;
    try {
        code = tryRunDbFunc([&] {
            loaded.clear();
            return dbManager->loadCollection(loaded, loadedMetadata, name) ? ErrorCode::NO_ERROR
                                                                           : ErrorCode::NO_COLLECTION_FOUND;
        });
    } catch (...) {
        Exclusive exclusive(rwLock);
        metadata = loadedMetadata;
        loading = false;
        collectionCurrent = false;
        throw;
    }
    // A failed load leaves nothing loaded, whatever the store still holds.
    const bool current = code == ErrorCode::NO_ERROR && dbManager->isCollectionInitialized();
    Exclusive exclusive(rwLock);
    metadata = loadedMetadata;
    loading = false;
    collectionCurrent = current;
    // A failed load installs nothing: no partial records, no current name.
    if (code == ErrorCode::NO_ERROR) {
        replaceRecordsLocked(std::move(loaded));
        collectionName = name;
    }
    return code;
}

ErrorCode CppMatcher::deleteCollection(const std::string& name) {
    Lock operation(operationMutex);
    if (!dbManager->isInitialized())
        fail("Database has not been initialized. Be sure to call createDatabaseConnection before calling "
             "deleteCollection.");
    const bool wasCurrent = dbManager->isCollectionInitialized();
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->deleteCollection(name) ? ErrorCode::NO_ERROR : ErrorCode::COLLECTION_DELETION_ERROR;
    });
    const bool current = dbManager->isCollectionInitialized();
    Exclusive exclusive(rwLock);
    collectionCurrent = collectionCurrent && current;
    if (code != ErrorCode::NO_ERROR) return code;
    // The store decides whether `name` was the loaded collection (SQLite
    // matches names without regard to case): it no longer has a current one.
    if (name == collectionName || (wasCurrent && !current)) {
        clearRecordsLocked();
        collectionName.clear();
    }
    return code;
}

ErrorCode CppMatcher::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    UUID.clear();
    Lock operation(operationMutex);
    requireLoadedForWrite("Error: createLoadCollection must be called before enrolling identity into collection");
    requireSearchableVector(faceprint);
    if (!checkTemplateHomogeneityOpLocked(faceprint)) return ErrorCode::ENROLLMENT_ERROR;
    // The store's UUID is handed out only once the faceprint is stored.
    std::string stored;
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->enrollIdentity(faceprint, identity, stored) ? ErrorCode::NO_ERROR
                                                                      : ErrorCode::ENROLLMENT_ERROR;
    });
    if (code != ErrorCode::NO_ERROR) return code;
    if (!dbManager->appliesOwnWrites()) {
        Exclusive exclusive(rwLock);
        appendRecordLocked(faceprint.feature_vector, identity, stored);
    }
    UUID = std::move(stored);
    return code;
}

ErrorCode CppMatcher::removeByUUID(const std::string& UUID) {
    Lock operation(operationMutex);
    requireLoadedForWrite("Error: createLoadCollection must be called before removing faceprint from collection");
    std::optional<std::size_t> stored;
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->removeByUUIDCounted(UUID, stored) ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
    });
    if (code != ErrorCode::NO_ERROR) return code;
    unsigned int removed = 0;
    if (!dbManager->appliesOwnWrites()) {
        Exclusive exclusive(rwLock);
        removeByUUIDImpl(UUID, removed);
    }
    // A store that counts reports what the removal deleted in the database,
    // which another process may have changed since the load.
    if (stored) removed = static_cast<unsigned int>(*stored);
    if (removed == 0) {
        logger->warn("Unable to remove Faceprint by UUID, no Faceprint found for UUID: " + UUID);
        return ErrorCode::NO_RECORD_FOUND;
    }
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::removeByIdentity(const std::string& identity, unsigned int& numRemoved) {
    numRemoved = 0;
    Lock operation(operationMutex);
    requireLoadedForWrite("Error: createLoadCollection must be called before removing faceprint from collection");
    if (options.encrypt_database.enable_encryption) {
        // An encrypted store cannot select rows by identity: remove the
        // identity's faceprints one UUID at a time, in memory order, once
        // memory holds what other processes changed so far. The count is
        // what the removals deleted: a faceprint another process removed
        // first is not counted, and the others are still removed.
        tryRunDbFunc([&] {
            dbManager->catchUp();
            return ErrorCode::NO_ERROR;
        });
        std::vector<std::string> uuids;
        {
            Shared shared(rwLock);
            for (std::size_t r = 0; r < records.size(); ++r) {
                if (records.identity(r) == identity) uuids.emplace_back(records.UUID(r));
            }
        }
        for (const std::string& uuid : uuids) {
            std::optional<std::size_t> stored;
            const ErrorCode code = tryRunDbFunc([&] {
                return dbManager->removeByUUIDCounted(uuid, stored) ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
            });
            if (code != ErrorCode::NO_ERROR) return code;
            unsigned int removed = 0;
            if (!dbManager->appliesOwnWrites()) {
                Exclusive exclusive(rwLock);
                removeByUUIDImpl(uuid, removed);
            }
            if (stored) removed = static_cast<unsigned int>(*stored);
            numRemoved += removed;
        }
    } else {
        std::optional<std::size_t> stored;
        const ErrorCode code = tryRunDbFunc([&] {
            return dbManager->removeByIdentityCounted(identity, stored) ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
        });
        if (code != ErrorCode::NO_ERROR) return code;
        if (!dbManager->appliesOwnWrites()) {
            Exclusive exclusive(rwLock);
            removeByIdentityImpl(identity, numRemoved);
        }
        if (stored) numRemoved = static_cast<unsigned int>(*stored);
    }
    if (numRemoved == 0) {
        logger->warn("Unable to remove Faceprint by identity, no Faceprint found for identity: " + identity);
        return ErrorCode::NO_RECORD_FOUND;
    }
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::getCollectionNames(std::vector<std::string>& names) {
    Lock operation(operationMutex);
    std::vector<std::string> listed;
    const ErrorCode code = tryRunDbFunc([&] {
        listed.clear();
        return dbManager->getCollectionNames(listed) ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
    });
    if (code == ErrorCode::NO_ERROR) names.insert(names.end(), listed.begin(), listed.end());
    return code;
}

ErrorCode CppMatcher::getCollectionMetadata(const std::string& name, CollectionMetadata& out) {
    Lock operation(operationMutex);
    if (options.dbms == DatabaseManagementSystem::NONE) {
        // The memory-only store remembers the name created last, which need
        // not be the loaded collection: the loaded one is known here.
        Shared shared(rwLock);
        if (!collectionName.empty() && name == collectionName) return memoryOnlyMetadataLocked(name, out);
    }
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->getCollectionMetadata(name, out) ? ErrorCode::NO_ERROR : ErrorCode::NO_COLLECTION_FOUND;
    });
    if (code != ErrorCode::NO_ERROR || options.dbms != DatabaseManagementSystem::NONE) return code;
    // A collection the memory-only store knows but that is not loaded holds
    // no faceprint.
    Shared shared(rwLock);
    if (name == collectionName) return memoryOnlyMetadataLocked(name, out);
    logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
    return code;
}

ErrorCode CppMatcher::memoryOnlyMetadataLocked(const std::string& name, CollectionMetadata& out) {
    if (metadata.template_size == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return ErrorCode::NO_ERROR;
    }
    std::unordered_set<std::string_view> identities;
    identities.reserve(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) identities.insert(records.identity(r));
    out.collection_name = name;
    out.num_identities = identities.size();
    out.num_faceprints = records.size();
    out.model_name = metadata.model_name;
    out.model_options = metadata.model_options;
    out.encrypted = metadata.encryption;
    out.feature_vector_size_bytes = static_cast<std::uint16_t>(metadata.template_size);
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::getCollectionIdentities(const std::string& name,
                                              std::unordered_multimap<std::string, std::string>& identities) {
    identities.clear();
    Lock operation(operationMutex);
    {
        Shared shared(rwLock);
        if (name == collectionName) {
            std::vector<std::pair<std::string, std::string>> entries;
            entries.reserve(records.size());
            for (std::size_t r = 0; r < records.size(); ++r)
                entries.emplace_back(records.identity(r), records.UUID(r));
            shared.unlock();
            DbManager::appendIdentities(identities, std::move(entries));
            return ErrorCode::NO_ERROR;
        }
    }
    if (options.dbms == DatabaseManagementSystem::NONE) {
        logger->warn("Can only get identities for current collection when using DatabaseManagementSystem::NONE");
        return ErrorCode::NO_COLLECTION_FOUND;
    }
    return tryRunDbFunc([&] {
        identities.clear();
        return dbManager->getCollectionIdentities(name, identities) ? ErrorCode::NO_ERROR
                                                                    : ErrorCode::NO_COLLECTION_FOUND;
    });
}

}  // namespace Zomerlin
