#include "matcher.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "cpp_matcher.h"
#include "memory_only.h"
#include "postgres_db_manager.h"
#include "sqlite_db_manager.h"

namespace Zomerlin {

namespace {

// The store that `dbms` names. Every store is registered with the matcher by
// the constructor (a no-op for stores that apply no remote changes).
std::unique_ptr<DbManager> makeStore(const ConfigurationOptions& options,
                                     const std::shared_ptr<spdlog::logger>& logger) {
    switch (options.dbms) {
        case DatabaseManagementSystem::NONE:
            return std::make_unique<MemoryOnly>(logger, options);
        case DatabaseManagementSystem::SQLITE:
            return std::make_unique<SqliteDbManager>(logger, options);
        case DatabaseManagementSystem::POSTGRESQL:
            return std::make_unique<PostgresDbManager>(logger, options);
        default:
            throw std::invalid_argument("Unsupported database management system");
    }
}

const char* boolText(bool value) { return value ? "true" : "false"; }

bool fits(const Faceprint& faceprint, const DbManager::CollectionMetadataInternal& cached, bool encryption) {
    return faceprint.feature_vector.size() == cached.template_size &&
           faceprint.model_options.fr_vector_compression == cached.model_options.fr_vector_compression &&
           faceprint.model_name == cached.model_name && encryption == cached.encryption;
}

// Throws the three-line mismatch message unless `faceprint` fits `cached`.
void requireFits(const Faceprint& faceprint, const DbManager::CollectionMetadataInternal& cached, bool encryption) {
    const std::uint64_t size = faceprint.feature_vector.size();
    if (fits(faceprint, cached, encryption)) return;
    std::ostringstream message;
    message << "[Error] Faceprint metadata does not match metadata in collection\n"
            << "[Got]      Size: " << size << ", Model Name: " << faceprint.model_name
            << ", Model Options: " << DbManager::stringifyModelOptions(faceprint.model_options)
            << ", Database encryption: " << boolText(encryption) << "\n"
            << "[Expected] Size: " << cached.template_size << ", Model Name: " << cached.model_name
            << ", Model Options: " << DbManager::stringifyModelOptions(cached.model_options)
            << ", Database encryption: " << boolText(cached.encryption);
    throw std::runtime_error(message.str());
}

}  // namespace

Matcher::Matcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger)
    : Matcher(options, logger, makeStore(options, logger)) {}

Matcher::Matcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                 std::unique_ptr<DbManager> store)
    : dbManager(std::move(store)), options(options), logger(std::move(logger)) {
    dbManager->registerMatcher(this);
}

Matcher::~Matcher() = default;

void Matcher::checkProbeFits(const Faceprint& probe) {
    std::shared_lock<std::shared_mutex> shared(rwLock);
    if (metadata.template_size != 0) requireFits(probe, metadata, options.encrypt_database.enable_encryption);
}

bool Matcher::checkTemplateHomogeneity(const Faceprint& faceprint) {
    {
        // Usual case: metadata recorded, compare under the shared lock alone.
        std::shared_lock<std::shared_mutex> shared(rwLock);
        if (metadata.template_size != 0) {
            requireFits(faceprint, metadata, options.encrypt_database.enable_encryption);
            return true;
        }
    }
    std::lock_guard<std::mutex> operation(operationMutex);
    return checkTemplateHomogeneityOpLocked(faceprint);
}

bool Matcher::checkTemplateHomogeneityOpLocked(const Faceprint& faceprint) {
    const bool encryption = options.encrypt_database.enable_encryption;
    DbManager::CollectionMetadataInternal cached;
    {
        std::shared_lock<std::shared_mutex> shared(rwLock);
        cached = metadata;
    }
    // While the collection holds no faceprint its metadata binds nothing (one
    // recorded from a probe by older versions, one left behind by a
    // collection deleted and made again): the store is asked to record the
    // faceprint's, and keeps what stands if another process has stored a
    // faceprint meanwhile.
    if (cached.template_size == 0 || (!fits(faceprint, cached, encryption) && holdsNoRecords())) {
        DbManager::CollectionMetadataInternal recorded;
        recorded.template_size = faceprint.feature_vector.size();
        recorded.model_name = faceprint.model_name;
        recorded.model_options = faceprint.model_options;
        recorded.encryption = encryption;
        if (!updateCollectionMetadataOpLocked(recorded)) return false;
        std::shared_lock<std::shared_mutex> shared(rwLock);
        cached = metadata;
    }
    // Also after recording: the store hands back the record that stands,
    // which another process may have written before this one.
    requireFits(faceprint, cached, encryption);
    return true;
}

bool Matcher::holdsNoRecords() const { return false; }

bool Matcher::updateCollectionMetadata(const DbManager::CollectionMetadataInternal& recorded) {
    std::lock_guard<std::mutex> operation(operationMutex);
    return updateCollectionMetadataOpLocked(recorded);
}

bool Matcher::updateCollectionMetadataOpLocked(const DbManager::CollectionMetadataInternal& recorded) {
    // The store first, without the matcher's lock: a store may apply remote
    // changes (which take that lock) inside the write.
    DbManager::CollectionMetadataInternal stored;
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->writeCollectionMetadata(recorded, stored) ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
    });
    if (code != ErrorCode::NO_ERROR) return false;
    std::unique_lock<std::shared_mutex> exclusive(rwLock);
    metadata = stored;
    return true;
}

Matcher* MatcherFactory::getMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger) {
    return CppMatcher::getInstance(options, std::move(logger));
}

}  // namespace Zomerlin
