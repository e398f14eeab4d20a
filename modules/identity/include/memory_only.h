// MemoryOnly: the store of DatabaseManagementSystem::NONE. It keeps no
// faceprint and no metadata: the matcher's memory is the only copy of the
// collection, lost when the process ends. It remembers one collection name
// and otherwise says yes (see each operation).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_manager.h"

namespace Zomerlin {

class MemoryOnly : public DbManager {
public:
    // Throws as DbManager's constructor (encryption on with an empty key).
    MemoryOnly(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options);
    ~MemoryOnly() override;

    // true; `out` is left as it was.
    bool getDatabaseConnectionString(std::string& out) override;
    // false; nothing is touched (the matcher answers from its memory).
    bool getCollectionIdentities(const std::string& name,
                                 std::unordered_multimap<std::string, std::string>& out) override;
    // true for the current name, `out` left as it was (the matcher fills it
    // from memory); otherwise the warning "Can only get metadata for current
    // collection when using DatabaseManagementSystem::NONE" and false.
    bool getCollectionMetadata(const std::string& name, CollectionMetadata& out) override;
    // Empties `out`, then appends the current name when there is one; true.
    bool getCollectionNames(std::vector<std::string>& out) override;
    // true; the text is ignored and the current name kept.
    bool createConnection(const std::string& connection) override;
    // The name becomes current; `metadata` is left as it was; true.
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& name) override;
    // true; records, metadata and the current name are left as they were.
    bool loadCollection(Records& records, CollectionMetadataInternal& metadata,
                        const std::string& name) override;
    // Forgets the current name when it equals `name`; true in every case.
    bool deleteCollection(const std::string& name) override;
    // `UUID` receives a new UUID; true.
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) override;
    // true; nothing is done.
    bool removeByUUID(const std::string& UUID) override;
    bool removeByIdentity(const std::string& identity) override;
    // Keeps nothing: `stored` becomes `metadata` (the matcher's memory is the
    // only copy); false for template size 0.
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata,
                                 CollectionMetadataInternal& stored) override;
    using DbManager::writeCollectionMetadata;
    // true.
    bool isInitialized() override;
    bool isCollectionInitialized() override;

private:
    // Set by createCollection, emptied by deleteCollection of that name.
    std::string collectionName;
};

}  // namespace Zomerlin
