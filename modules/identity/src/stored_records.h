// What the database stores do with the records they read, before any
// reaches the matcher's memory or a caller: loads (SQLite and PostgreSQL,
// plain and encrypted, and PostgreSQL's reload after a lost connection) and
// the identity listings of collections that are not loaded.
//
// A record is let through only when describeUnfitRecord
// (feature_vector_checks.h) finds nothing wrong with it, the check every
// enrolment passes: any writer of the database may have stored one that
// fails (older versions enrolled +inf vectors; another program may write
// anything). A record that fails stays in the database as it is, is not
// searched, and is named with the others of its load in one warning.
//
// Encrypted collections. The template cipher carries no authentication, so a
// wrong key decrypts every record to noise without an error, and noise of a
// few values can pass the checks by chance. The key is refused ("wrong
// encryption key: ...") only when the records as a whole do not decrypt
// under it: none gives a fit record, or no more than noise would give by
// chance (chanceOfRandomFitRecord, summed over the records). Otherwise the
// key is right, and records that do not decrypt to fit ones (enrolled under
// another key into a collection that was empty, or damaged) are left out like
// any other unfit record: one such record can never lock the right key out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "db_records.h"

namespace Zomerlin {

// Bytes of the IV in front of every stored ciphertext.
constexpr std::uint64_t kStoredIvBytes = 16;

// Why stored byte lengths cannot hold a record ("" when they can), checked
// before any stored byte is read: an encrypted identity holds at least the IV
// ("identity is of unexpected size <S> bytes"); a plain template is whole
// 4-byte elements, an encrypted one the IV followed by whole 4-byte elements
// ("template is of unexpected size <S> bytes").
std::string describeStoredIdentitySize(std::uint64_t bytes, bool encrypted);
std::string describeStoredTemplateSize(std::uint64_t bytes, bool encrypted);

// A load's encryption check: throws std::runtime_error "Error, trying to load
// encrypted database. Must enable encryption in SDK." (or "... un-encrypted
// database. Must disable ...") when `metadata` records a faceprint and an
// encryption setting other than `encryptionOn`.
void requireStoredEncryption(const DbCollectionMetadataInternal& metadata, bool encryptionOn);

// Screens the records of one read of one collection, in the order read.
class StoredRecordScreen {
public:
    // What happened to the records left out, for the warning.
    enum class Use { Load, Listing };

    // `metadata`: the collection's stored metadata (template size 0 when
    // none is recorded: then the vectors are read in the `configuredPacked`
    // layout and no length is compared). `encrypted`: the records were
    // decrypted with the configured key.
    StoredRecordScreen(const DbCollectionMetadataInternal& metadata, bool configuredPacked, bool encrypted);

    // A row whose stored lengths cannot hold a record (`why` from the two
    // functions above): left out.
    void refuse(const std::string& UUID, const std::string& why);
    // true when `record` may be let through; otherwise it is left out.
    bool admit(const DbRecord& record);

    // After the last row. Encrypted and the records do not decrypt as a
    // whole under the key: throws std::runtime_error "wrong encryption key:
    // ...; the collection was not loaded" (the same text for a load and a
    // listing). Otherwise, when records were left out, logs one warning
    // naming the collection, how many were left out of how many, and each
    // one's UUID with why.
    void finish(spdlog::logger& logger, const std::string& collection, Use use) const;

private:
    const DbCollectionMetadataInternal metadata_;
    const bool configuredPacked_;
    const bool encrypted_;
    std::size_t rows_ = 0;       // every row seen
    std::size_t decrypted_ = 0;  // rows whose lengths held a record
    std::size_t fit_ = 0;        // records let through
    // The decrypted records by (identity bytes, slots): how many of them
    // noise would make fit is summed from these at the end.
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> shapes_;
    std::vector<std::string> refused_;  // "UUID (why)", in the order read
};

}  // namespace Zomerlin
