// SDK::Impl: collections and identification. Everything here is carried out
// by the process-wide matcher; the facade adds the checks made before the
// matcher is reached, the match probabilities, the zeroing of candidates that
// found nothing and the identities' JSON text.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "match_probability.h"
#include "sdk_impl.h"
#include "string_utils.h"

namespace Zomerlin {

namespace {

// Texts that the stores keep as keys, and that are read back as JSON or as
// Python text, must be UTF-8 so that reading them back cannot fail.
void requireUtf8(const std::string& text, const char* what) {
    if (!Util::isValidUtf8(text)) throw std::runtime_error(std::string(what) + " must be valid UTF-8 text");
}

// A probe or an enrolment without a feature vector would otherwise fix an
// empty collection's metadata at length 0 (which the matcher reads as "not
// recorded") or be compared as a vector of no values.
void requireFeatureVector(const Faceprint& faceprint, const std::shared_ptr<spdlog::logger>& logger) {
    if (faceprint.feature_vector.empty()) {
        const std::string message = "Faceprint feature vector cannot be empty";
        logger->error(message);
        throw std::runtime_error(message);
    }
}

// The checks every probe passes before the matcher is reached: its model
// chooses the calibration (an unknown name throws here, not after a search
// that may already have recorded it as an empty collection's metadata).
FacialRecognitionModel checkedProbeModel(const Faceprint& probe, const std::shared_ptr<spdlog::logger>& logger) {
    const FacialRecognitionModel model = FaceRecognizer::getModel(probe.model_name);
    requireFeatureVector(probe, logger);
    return model;
}

void setProbability(Candidate& candidate, FacialRecognitionModel model) {
    candidate.match_probability = matchProbability(model, candidate.similarity_measure);
}

void zeroScores(Candidate& candidate) {
    candidate.similarity_measure = 0.0f;
    candidate.match_probability = 0.0f;
}

}  // namespace

std::vector<std::string> identityOptionsDiffer(const ConfigurationOptions& mine, const ConfigurationOptions& inUse) {
    std::vector<std::string> differ;
    if (mine.dbms != inUse.dbms) differ.emplace_back("dbms");
    const bool encrypt = mine.encrypt_database.enable_encryption;
    if (encrypt != inUse.encrypt_database.enable_encryption) {
        differ.emplace_back("encryption");
    } else if (encrypt && mine.encrypt_database.key != inUse.encrypt_database.key) {
        differ.emplace_back("encryption key");
    }
    if (mine.fr_vector_compression != inUse.fr_vector_compression) differ.emplace_back("fr_vector_compression");
    if (mine.fr_model != inUse.fr_model) differ.emplace_back("fr_model");
    return differ;
}

std::string identitiesToJson(const std::unordered_multimap<std::string, std::string>& identities) {
    nlohmann::json value;  // null until the first entry
    for (const auto& [identity, uuid] : identities) value[identity].push_back(uuid);
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

Matcher* SDK::Impl::getMatcher() const {
    Matcher* matcher = MatcherFactory::getMatcher(options, logger);
    if (!matcherOptionsChecked) {
        matcherOptionsChecked = true;
        const std::vector<std::string> differ = identityOptionsDiffer(options, matcher->getOptions());
        if (!differ.empty()) {
            std::string names;
            for (const std::string& name : differ) names += (names.empty() ? "" : ", ") + name;
            logger->warn(
                "The process-wide matcher was created by an earlier SDK with other options (differing: {}); this SDK "
                "uses that matcher with the earlier SDK's options, store and loaded collection",
                names);
        }
    }
    return matcher;
}

ErrorCode SDK::Impl::createDatabaseConnection(const std::string& connection) {
    if (options.dbms == DatabaseManagementSystem::NONE) return ErrorCode::NO_ERROR;
    return getMatcher()->createDatabaseConnection(connection);
}

ErrorCode SDK::Impl::createCollection(const std::string& name) {
    if (name.empty()) throw std::runtime_error("Collection name cannot be empty");
    requireUtf8(name, "Collection name");
    return getMatcher()->createCollection(name);
}

ErrorCode SDK::Impl::loadCollection(const std::string& name) { return getMatcher()->loadCollection(name); }

ErrorCode SDK::Impl::createLoadCollection(const std::string& name) {
    requireUtf8(name, "Collection name");
    Matcher* matcher = getMatcher();
    const ErrorCode created = matcher->createCollection(name);
    if (created != ErrorCode::NO_ERROR) return created;
    return matcher->loadCollection(name);
}

ErrorCode SDK::Impl::deleteCollection(const std::string& name) { return getMatcher()->deleteCollection(name); }

ErrorCode SDK::Impl::removeByUUID(const std::string& UUID) { return getMatcher()->removeByUUID(UUID); }

ErrorCode SDK::Impl::removeByIdentity(const std::string& identity, unsigned int& numRemoved) {
    numRemoved = 0;
    return getMatcher()->removeByIdentity(identity, numRemoved);
}

ErrorCode SDK::Impl::getCollectionNames(std::vector<std::string>& names) {
    names.clear();
    return getMatcher()->getCollectionNames(names);
}

ErrorCode SDK::Impl::getCollectionMetadata(const std::string& name, CollectionMetadata& metadata) {
    metadata = CollectionMetadata{};
    return getMatcher()->getCollectionMetadata(name, metadata);
}

ErrorCode SDK::Impl::getCollectionIdentities(const std::string& name, std::string& json) {
    std::unordered_multimap<std::string, std::string> identities;
    const ErrorCode code = getMatcher()->getCollectionIdentities(name, identities);
    json = identitiesToJson(identities);
    return code;
}

ErrorCode SDK::Impl::enrollFaceprint(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    UUID.clear();
    requireFeatureVector(faceprint, logger);
    requireUtf8(identity, "Identity");
    return getMatcher()->enrollIdentity(faceprint, identity, UUID);
}

ErrorCode SDK::Impl::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                          float threshold) {
    const FacialRecognitionModel model = checkedProbeModel(probe, logger);
    found = false;
    const ErrorCode code = getMatcher()->identifyTopCandidate(probe, candidate, found, threshold);
    // Without a match the matcher leaves the threshold in the similarity.
    if (found) {
        setProbability(candidate, model);
    } else {
        zeroScores(candidate);
    }
    return code;
}

ErrorCode SDK::Impl::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                           unsigned int numCandidates, float threshold) {
    candidates.clear();
    found = false;
    if (numCandidates == 0) {
        logger->error("The number of requested candidates must be at least 1");
        return ErrorCode::FAILED;
    }
    if (numCandidates == 1) {
        Candidate candidate{};
        const ErrorCode code = identifyTopCandidate(probe, candidate, found, threshold);
        if (found) candidates.push_back(std::move(candidate));
        return code;
    }
    const FacialRecognitionModel model = checkedProbeModel(probe, logger);
    const ErrorCode code = getMatcher()->identifyTopCandidates(probe, candidates, found, numCandidates, threshold);
    if (code != ErrorCode::NO_ERROR) return code;
    for (Candidate& candidate : candidates) {
        if (found) {
            setProbability(candidate, model);
        } else {
            zeroScores(candidate);
        }
    }
    return code;
}

ErrorCode SDK::Impl::batchIdentifyTopCandidate(const std::vector<Faceprint>& probes,
                                               std::vector<Candidate>& candidates, std::vector<bool>& found,
                                               float threshold) {
    candidates.assign(probes.size(), Candidate{});
    found.assign(probes.size(), false);
    if (probes.empty()) return ErrorCode::NO_ERROR;
    // Every probe is checked before the first search, so a bad probe late in
    // the list cannot follow searches that already ran (and possibly fixed
    // an empty collection's metadata).
    std::vector<FacialRecognitionModel> models;
    models.reserve(probes.size());
    for (const Faceprint& probe : probes) models.push_back(checkedProbeModel(probe, logger));
    (void)getMatcher()->identifyTopCandidateBatch(probes, candidates, found, threshold);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (found[i]) {
            setProbability(candidates[i], models[i]);
        } else {
            zeroScores(candidates[i]);
        }
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Zomerlin
