// The PostgreSQL store's writes: enrolment, the removals and the metadata
// write, each in one transaction with its announcement, and the settlement
// of a write whose commit answer was lost.
#include "postgres_db_manager.h"

#include <pqxx/pqxx>
#include <stdexcept>
#include <unordered_set>

#include "cpp_matcher.h"
#include "postgres_sql.h"
#include "silence_watch.h"

namespace Zomerlin {

// ---------------------------------------------------------------- writes

void PostgresDbManager::faultPoint(std::string_view point) {
    if (!faultHook_) return;
    SilenceWatch::Pause pause(*silenceWatch_);
    faultHook_(point);
}

void PostgresDbManager::setFaultHookForTesting(std::function<void(std::string_view)> hook) {
    std::lock_guard<StoreMutex> lock(mutex_);
    faultHook_ = std::move(hook);
}

PostgresDbManager::TransactionFate PostgresDbManager::fateOf(pqxx::connection& c, const std::string& txid) {
    if (txid.empty()) return TransactionFate::Unknown;
    // A transaction whose COMMIT has not reached the server stays in
    // progress until its session ends.
    constexpr auto kStep = std::chrono::milliseconds(20);
    constexpr int kSteps = 250;
    for (int step = 0;; ++step) {
        std::string status;
        try {
            pqxx::nontransaction tx(c);
            const pqxx::result r = tx.exec_params("SELECT txid_status($1::bigint)", txid);
            if (r.empty() || r[0][0].is_null()) return TransactionFate::Unknown;  // too old to tell
            status = r[0][0].c_str();
        } catch (const pqxx::sql_error&) {
            // A server without txid_status, or one that never had this
            // transaction (another cluster answers at the same address).
            return TransactionFate::Unknown;
        }
        if (status == "committed") return TransactionFate::Committed;
        if (status == "aborted") return TransactionFate::Aborted;
        if (step == kSteps)
            throw pqxx::broken_connection("The outcome of a transaction whose commit was in doubt is not known yet");
        std::this_thread::sleep_for(kStep);
    }
}

bool PostgresDbManager::settleInDoubtEnrollment(const Faceprint& faceprint, const std::string& identity,
                                                std::string& UUID) {
    // The marker stays until the look-up has answered: a look-up that loses
    // its connection is run again after the reconnection. The transaction's
    // fate decides, not the row: another process may have removed a row that
    // was committed.
    pqxx::connection& c = usableConnection();
    faultPoint("enroll:settle");
    const TransactionFate fate = fateOf(c, inDoubt_->txid);
    bool present = false;
    if (fate != TransactionFate::Aborted) {
        pqxx::nontransaction tx(c);
        present = !tx.exec_params("SELECT 1 FROM " + publicTable(tx, collectionName) + " WHERE uuid = $1",
                                  inDoubt_->UUID)
                       .empty();
    }
    InDoubtEnrollment pending = std::move(*inDoubt_);
    inDoubt_.reset();
    const bool committed = fate == TransactionFate::Committed || (fate == TransactionFate::Unknown && present);
    if (!committed) return false;
    // Memory holds a committed row when a load since read it; otherwise it is
    // added now (memory skips a UUID it holds). One removed meanwhile is not:
    // its removal's announcement takes it from memory where a load read it.
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher); cpp != nullptr && present)
        cpp->enrollIdentityImplLock(pending.feature_vector, pending.identity, pending.UUID);
    if (pending.identity == identity && pending.feature_vector == faceprint.feature_vector) {
        UUID = pending.UUID;
        return true;
    }
    return false;
}

void PostgresDbManager::catchUpLocked(pqxx::connection& c) {
    c.get_notifs();
    applyQueueLocked();
}

bool PostgresDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    UUID = generateUUID();
    if (holdsNul(identity)) {
        logger->warn("Cannot enroll an identity that holds a NUL byte");
        return false;
    }
    const bool encrypt = options.encrypt_database.enable_encryption;
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::connection& c = collectionConnection();
    catchUpLocked(c);
    if (inDoubt_ && (inDoubt_->collectionName != collectionName || inDoubt_->connectionString != connectionString))
        inDoubt_.reset();
    if (inDoubt_ && settleInDoubtEnrollment(faceprint, identity, UUID)) return true;

    if (!encryptedSupported && encrypt)
        throw std::runtime_error("Unexpected code path reached!. Encryption enabled but using old schema format");
    std::string txid;
    pqxx::work tx(c);
    faultPoint("enroll:begin");
    try {
        // The faceprint and a metadata row that describes it are written in
        // one transaction: another process may have deleted and made the
        // collection again, or recorded other metadata, since it was loaded.
        CollectionMetadataInternal wanted;
        wanted.template_size = faceprint.feature_vector.size();
        wanted.model_name = faceprint.model_name;
        wanted.model_options = faceprint.model_options;
        wanted.encryption = encryptedSupported && encrypt;
        CollectionMetadataInternal standing;
        standingMetadataLocked(tx, wanted, standing);
        if (!describes(standing, wanted)) {
            logger->warn("{}", metadataMismatch(collectionName, standing, wanted));
            tx.abort();
            return false;
        }
        if (encryptedSupported) {
            std::vector<unsigned char> identityBytes;
            std::vector<float> templateFloats;
            const void* tmplData = faceprint.feature_vector.data();
            std::size_t tmplSize = faceprint.feature_vector.size() * sizeof(float);
            if (encrypt) {
                templateCrypto->encryptBuffer(identity, identityBytes);
                templateCrypto->encryptBuffer(faceprint.feature_vector, templateFloats);
                tmplData = templateFloats.data();
                tmplSize = templateFloats.size() * sizeof(float);
            } else {
                identityBytes.assign(identity.begin(), identity.end());
            }
            tx.exec_prepared(insertStatement, UUID,
                             pqxx::binarystring(identityBytes.data(), identityBytes.size()),
                             faceprint.sdk_version, pqxx::binarystring(tmplData, tmplSize));
        } else {
            tx.exec_prepared(insertStatement, UUID, identity, faceprint.sdk_version,
                             pqxx::binarystring(faceprint.feature_vector.data(),
                                                faceprint.feature_vector.size() * sizeof(float)));
        }
        // The transaction's id settles a commit whose answer is lost.
        txid = tx.exec_params("SELECT pg_notify($1, $2), txid_current()", collectionName,
                              composeInsertPayload(getFingerprint(), UUID, faceprint.feature_vector, identity))[0][1]
                   .c_str();
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    faultPoint("enroll:commit");
    try {
        tx.commit();
        faultPoint("enroll:committed");
    } catch (const pqxx::in_doubt_error&) {
        inDoubt_ = InDoubtEnrollment{connectionString, collectionName, UUID, identity, faceprint.feature_vector, txid};
        throw pqxx::broken_connection("The database connection was lost while an enrolment committed");
    }
    LocalWrite write;
    write.insert = true;
    write.UUID = UUID;
    write.identity = identity;
    write.feature_vector = faceprint.feature_vector;
    write.echoesDue.insert(UUID);
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
        cpp->enrollIdentityImplLock(write.feature_vector, write.identity, write.UUID);
    unechoed_.push_back(std::move(write));
    return true;
}

bool PostgresDbManager::removeRows(RemoteChange::Command command, const std::string& key,
                                   std::optional<std::size_t>& removed) {
    removed.reset();
    std::lock_guard<StoreMutex> lock(mutex_);
    pqxx::connection& c = collectionConnection();
    catchUpLocked(c);
    // A run of this very removal whose commit answer was lost: committed, it
    // was the removal (it is not run again: that would remove what others
    // enrolled since); rolled back, it never was; of unknown fate, what it
    // deleted counts for this run too (if it committed, this run finds
    // nothing more).
    std::unordered_set<std::string> deleted;
    if (inDoubtRemoval_) {
        const InDoubtRemoval& earlier = *inDoubtRemoval_;
        if (earlier.connectionString == connectionString && earlier.collectionName == collectionName &&
            earlier.command == command && earlier.key == key) {
            const TransactionFate fate = fateOf(c, earlier.txid);
            if (fate == TransactionFate::Committed) {
                deleted = std::move(inDoubtRemoval_->removed);
                inDoubtRemoval_.reset();
                if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
                    for (const std::string& uuid : deleted) cpp->removeByUUIDImplLock(uuid);
                removed = deleted.size();
                return true;
            }
            if (fate == TransactionFate::Unknown) deleted = earlier.removed;
        } else {
            inDoubtRemoval_.reset();
        }
    }
    const bool byUUID = command == RemoteChange::Command::DeleteByUUID;
    // What this run announces: the UUID asked for, or every UUID its DELETE
    // deleted. An identity is never announced: its DELETE cannot see an
    // enrolment of that identity that commits while it runs, which the table
    // keeps and every process must keep too.
    std::unordered_set<std::string> announced;
    std::string txid;
    pqxx::work tx(c);
    faultPoint("remove:begin");
    try {
        pqxx::result rows;
        if (byUUID) {
            rows = tx.exec_prepared(deleteByUUIDStatement, key);
            txid = tx.exec_params("SELECT pg_notify($1, $2), txid_current()", collectionName,
                                  composeDeleteByUUIDPayload(getFingerprint(), key))[0][1]
                       .c_str();
            announced.insert(key);
        } else {
            const std::string prefix = composeDeleteByUUIDPayload(getFingerprint(), "");
            if (encryptedSupported)
                // As bytes for a bytea column: a text parameter would be read
                // in bytea's escape syntax, where "\x41" means "A".
                rows = tx.exec_prepared(deleteByIdentityStatement, pqxx::binarystring(key), collectionName, prefix);
            else
                rows = tx.exec_prepared(deleteByIdentityStatement, key, collectionName, prefix);
            for (const auto& row : rows) announced.insert(row[0].c_str());
            if (!rows.empty()) txid = rows[0][2].c_str();
        }
        for (const auto& row : rows) deleted.insert(row[0].c_str());
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    faultPoint("remove:commit");
    try {
        tx.commit();
        faultPoint("remove:committed");
    } catch (const pqxx::in_doubt_error&) {
        inDoubtRemoval_ = InDoubtRemoval{connectionString, collectionName, command, key, deleted, txid};
        throw pqxx::broken_connection("The database connection was lost while a removal committed");
    }
    inDoubtRemoval_.reset();
    if (auto* cpp = dynamic_cast<CppMatcher*>(matcher))
        for (const std::string& uuid : deleted) cpp->removeByUUIDImplLock(uuid);
    removed = deleted.size();
    if (announced.empty()) return true;
    LocalWrite write;
    write.removed = std::move(deleted);
    write.echoesDue = std::move(announced);
    unechoed_.push_back(std::move(write));
    return true;
}

bool PostgresDbManager::removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) {
    removed.reset();
    if (holdsNul(UUID)) {
        logger->warn("Cannot remove a UUID that holds a NUL byte");
        return false;
    }
    return removeRows(RemoteChange::Command::DeleteByUUID, UUID, removed);
}

bool PostgresDbManager::removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) {
    removed.reset();
    if (options.encrypt_database.enable_encryption)
        throw std::runtime_error("Cannot remove by identity from an encrypted collection");
    if (holdsNul(identity)) {
        logger->warn("Cannot remove an identity that holds a NUL byte");
        return false;
    }
    return removeRows(RemoteChange::Command::DeleteByIdentity, identity, removed);
}

bool PostgresDbManager::removeByUUID(const std::string& UUID) {
    std::optional<std::size_t> removed;
    return removeByUUIDCounted(UUID, removed);
}

bool PostgresDbManager::removeByIdentity(const std::string& identity) {
    std::optional<std::size_t> removed;
    return removeByIdentityCounted(identity, removed);
}

bool PostgresDbManager::appliesOwnWrites() const { return true; }

void PostgresDbManager::catchUp() { drainNotifications(); }

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadataInternal& md, CollectionMetadataInternal& stored) {
    if (md.template_size == 0) return false;  // no faceprint has length 0
    std::lock_guard<StoreMutex> lock(mutex_);
    if (collectionName.empty()) return false;
    pqxx::work tx(collectionConnection());
    CollectionMetadataInternal standing;
    try {
        standingMetadataLocked(tx, md, standing);
    } catch (const pqxx::sql_error& e) {
        logger->warn("{}", e.what());
        tx.abort();
        return false;
    }
    commitOrLost(tx);
    if (templateSize_ == 0) templateSize_ = standing.template_size;
    stored = standing;
    return true;
}

std::optional<DbManager::CollectionMetadataInternal> PostgresDbManager::readStandingMetadata(pqxx::work& tx,
                                                                                            const char* lock) {
    const std::string M = publicTable(tx, metadataTableName);
    const std::string T = publicTable(tx, collectionName);
    // A row stands once a faceprint is stored. Until then it binds nothing
    // (a row of size 0 written by older versions, one recorded from a probe,
    // one left by a collection deleted and made again by another process).
    // Only a row that stands is locked: a transaction that goes on to record
    // its own row must hold no row lock while it waits for the advisory lock
    // (another process holding that lock may wait for the row).
    const pqxx::result r = tx.exec(std::string("SELECT model_name, model_options, template_size, ") +
                                   (encryptedSupported ? "encryption" : "false") + " FROM " + M +
                                   " WHERE template_size <> 0 AND EXISTS (SELECT 1 FROM " + T +
                                   ") ORDER BY id LIMIT 1 " + lock);
    if (r.empty()) return std::nullopt;
    CollectionMetadataInternal standing;
    standing.model_name = r[0][0].as<std::string>();
    standing.model_options = destringifyModelOptions(r[0][1].as<std::string>());
    standing.template_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(r[0][2].as<std::int32_t>()));
    standing.encryption = r[0][3].as<bool>();
    return standing;
}

void PostgresDbManager::standingMetadataLocked(pqxx::work& tx, const CollectionMetadataInternal& wanted,
                                               CollectionMetadataInternal& standing) {
    // The common case, without waiting for anyone: a row stands. Holding it
    // (FOR KEY SHARE) until commit keeps another process from replacing it
    // before this transaction's faceprint is stored.
    if (auto found = readStandingMetadata(tx, "FOR KEY SHARE")) {
        standing = *found;
        return;
    }
    // Serialises two processes recording the same collection's first row;
    // locking every row waits for the transactions that hold one, whose
    // faceprints the look that follows (a statement of its own, so a fresh
    // snapshot) then sees.
    tx.exec_params("SELECT pg_advisory_xact_lock(hashtext($1))", collectionName);
    tx.exec("SELECT 1 FROM " + publicTable(tx, metadataTableName) + " FOR UPDATE");
    if (auto found = readStandingMetadata(tx, "")) {
        standing = *found;
        return;
    }
    tx.exec("DELETE FROM " + publicTable(tx, metadataTableName));
    const auto size = static_cast<std::int64_t>(wanted.template_size);
    if (encryptedSupported)
        tx.exec_prepared(updateMetadataStatement, size, wanted.model_name, stringifyModelOptions(wanted.model_options),
                         wanted.encryption);
    else
        tx.exec_prepared(updateMetadataStatement, size, wanted.model_name,
                         stringifyModelOptions(wanted.model_options));
    standing = wanted;
    if (!encryptedSupported) standing.encryption = false;
}

}  // namespace Zomerlin
