/*
 * Keeps no records and talks to no database: the only state is the current collection name, set by
 * creating and cleared by deleting that name. Enrolling only hands back a fresh UUID, removals and
 * loads succeed without effect, and a metadata write echoes its input back. The matcher builds
 * this store when no database management system is configured.
 */
#include "memory_only.h"

#include <utility>

namespace Zomerlin {

MemoryOnly::MemoryOnly(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options)
    : DbManager(std::move(logger), options) {}

MemoryOnly::~MemoryOnly() = default;

bool MemoryOnly::getDatabaseConnectionString(std::string&) { return true; }

bool MemoryOnly::getCollectionIdentities(const std::string&, std::unordered_multimap<std::string, std::string>&) {
    return false;
}

// Only the current name answers true, and then the output is left as the caller passed it.
bool MemoryOnly::getCollectionMetadata(const std::string& name, CollectionMetadata&) {
    if (name == collectionName) return true;
    logger->warn("Can only get metadata for current collection when using DatabaseManagementSystem::NONE");
    return false;
}

// Cleared first, so the list holds one name at most, and none before a create.
bool MemoryOnly::getCollectionNames(std::vector<std::string>& out) {
    out.clear();
    if (!collectionName.empty()) out.push_back(collectionName);
    return true;
}

bool MemoryOnly::createConnection(const std::string&) { return true; }

bool MemoryOnly::createCollection(CollectionMetadataInternal&, const std::string& name) {
    collectionName = name;
    return true;
}

bool MemoryOnly::loadCollection(Records&, CollectionMetadataInternal&, const std::string&) {
    return true;
}

// Deleting any other name still reports success and keeps the current one.
bool MemoryOnly::deleteCollection(const std::string& name) {
    if (name == collectionName) collectionName.clear();
    return true;
}

bool MemoryOnly::enrollIdentity(const Faceprint&, const std::string&, std::string& UUID) {
    UUID = generateUUID();
    return true;
}

bool MemoryOnly::removeByUUID(const std::string&) { return true; }
bool MemoryOnly::removeByIdentity(const std::string&) { return true; }
// The matcher caches whatever lands in `stored`, so a refusal here makes its metadata update
// return false.
bool MemoryOnly::writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                         CollectionMetadataInternal& stored) {
    if (metadata.template_size == 0) return false;  // no faceprint has length 0
    stored = metadata;
    return true;
}
bool MemoryOnly::isInitialized() { return true; }
bool MemoryOnly::isCollectionInitialized() { return true; }

}  // namespace Zomerlin
