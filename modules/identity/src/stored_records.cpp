/*
 * Checks stored byte lengths, checks a load's encryption setting, and screens the records of one
 * read of a collection. The screen keeps its counters and shape tally across calls: refuse for
 * each row whose lengths fail, admit for each decoded record, then finish once, which may reject
 * the key. For an encrypted read, finish weighs the fit records against how many noise would give,
 * so the outcome depends on every row seen before it.
 */
#include "stored_records.h"

#include <cmath>
#include <stdexcept>

#include "feature_vector_checks.h"

namespace Zomerlin {

namespace {

// A count of fit records that noise gives with at least this probability is
// "no more than chance": a wrong key passes a load less often than that.
constexpr double kChanceLevel = 1e-2;

// Whether `fit` fit records among records of which noise would make
// `expected` fit on average is a count chance gives (Poisson tail at or above
// kChanceLevel). Zero fit records are always "chance".
bool explainedByChance(std::size_t fit, double expected) {
    // With no fit record, nothing shows that the key works.
    if (fit == 0) return true;
    // When noise would make no record fit, even one fit record cannot come from chance.
    if (expected <= 0.0) return false;
    // A count at or below the noise mean is treated as chance without summing the tail.
    if (double(fit) <= expected) return true;
    double tail = 0.0;
    for (std::size_t k = fit; k < fit + 1000; ++k) {
        // This is the Poisson term for k, computed in log space so that expected^k and k! never
        // overflow.
        const double term = std::exp(-expected + double(k) * std::log(expected) - std::lgamma(double(k) + 1.0));
        tail += term;
        // Once a term adds almost nothing, the loop stops; 1000 terms is the hard cap.
        if (term <= tail * 1e-12) break;
    }
    // For example, with expected 0.5 and fit 3 the tail is about 0.0144, which counts as chance.
    return tail >= kChanceLevel;
}

}  // namespace

std::string describeStoredIdentitySize(std::uint64_t bytes, bool encrypted) {
    if (encrypted && bytes < kStoredIvBytes) return "identity is of unexpected size " + std::to_string(bytes) + " bytes";
    return "";
}

std::string describeStoredTemplateSize(std::uint64_t bytes, bool encrypted) {
    const bool ok = encrypted ? bytes >= kStoredIvBytes && (bytes - kStoredIvBytes) % 4 == 0 : bytes % 4 == 0;
    return ok ? "" : "template is of unexpected size " + std::to_string(bytes) + " bytes";
}

// A template size of 0 means no faceprint is recorded yet, so either setting is accepted.
void requireStoredEncryption(const DbCollectionMetadataInternal& metadata, bool encryptionOn) {
    if (metadata.template_size == 0 || metadata.encryption == encryptionOn) return;
    throw std::runtime_error(metadata.encryption
                                 ? "Error, trying to load encrypted database. Must enable encryption in SDK."
                                 : "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
}

StoredRecordScreen::StoredRecordScreen(const DbCollectionMetadataInternal& metadata, bool configuredPacked,
                                       bool encrypted)
    : metadata_(metadata), configuredPacked_(configuredPacked), encrypted_(encrypted) {}

void StoredRecordScreen::refuse(const std::string& UUID, const std::string& why) {
    ++rows_;
    refused_.push_back(UUID + " (" + why + ")");
}

bool StoredRecordScreen::admit(const DbRecord& record) {
    ++rows_;
    ++decrypted_;
    // The shape is tallied before the fit check, so both fit and unfit records add to the noise
    // expectation.
    if (encrypted_) ++shapes_[{record.identity.size(), record.feature_vector.size()}];
    const std::string why = describeUnfitRecord(record.identity, record.feature_vector, metadata_, configuredPacked_);
    if (why.empty()) {
        ++fit_;
        return true;
    }
    refused_.push_back(record.UUID + " (" + why + ")");
    return false;
}

void StoredRecordScreen::finish(spdlog::logger& logger, const std::string& collection, Use use) const {
    // This uses the recorded layout when metadata holds one and the configured layout otherwise,
    // as admit's check does.
    const bool packed =
        metadata_.template_size != 0 ? metadata_.model_options.fr_vector_compression : configuredPacked_;
    double chance = 0.0;
    for (const auto& [shape, count] : shapes_)
        chance += double(count) * chanceOfRandomFitRecord(shape.first, shape.second, packed);
    if (encrypted_ && decrypted_ > 0 && explainedByChance(fit_, chance)) {
        const std::string count = std::to_string(decrypted_);
        throw std::runtime_error(
            fit_ == 0 ? "wrong encryption key: none of the collection's " + count +
                            " stored faceprints decrypts to a valid faceprint under this key; the collection was "
                            "not loaded"
                      : "wrong encryption key: only " + std::to_string(fit_) + " of the collection's " + count +
                            " stored faceprints decrypt to valid faceprints under this key, no more than a wrong key "
                            "gives by chance; the collection was not loaded");
    }
    // Because a wrong key throws above, the warning is only logged for a key that was accepted.
    if (refused_.empty()) return;
    std::string named;
    for (const std::string& entry : refused_) named += (named.empty() ? "" : ", ") + entry;
    logger.warn("Collection \"{}\": {} of {} stored faceprints were {}; they stay in the database as they are{}: {}",
                collection, refused_.size(), rows_,
                use == Use::Load ? "not loaded and are not searched" : "not listed (a load leaves them out)",
                encrypted_ ? " (a faceprint enrolled under another key decrypts to values like these)" : "", named);
}

}  // namespace Zomerlin
