// The similarity of two faceprints and the two searches of the loaded
// collection. The searches read the records' search arena
// (collection_records.h) under the shared lock; the arithmetic is
// SimilarityKernels', shared with getSimilarity.
//
// Choices made here:
// - The measure follows the probe's fr_vector_compression (which, after the
//   homogeneity check, is the collection's): packed probes use the 16-bit
//   measure, others the float measure.
// - Early stopping runs only with the options' early-stopping flag and a
//   packed probe of 125 slots (the 250 values its stages cover); any other
//   packed probe takes the plain 16-bit search.
// - Records whose length differs from the probe's are skipped: they may have
//   arrived from another process unchecked, and a shorter one would be read
//   past its end.
// - A NaN threshold or similarity never matches.
// - A batch of top-1 searches (identifyTopCandidateBatch) checks every probe
//   first, then searches them together (searchTopOneBatch); the results are
//   those of the single searches.
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "cpp_matcher.h"
#include "feature_vector_checks.h"
#include "faceprint_search.h"
#include "similarity_kernels.h"

namespace Zomerlin {
namespace {

using Shared = std::shared_lock<std::shared_mutex>;

// Where the threshold warning and the consistency failure send the reader.
constexpr const char* kThresholdHelpAddress = "https://zomerlin.example/docs/choosing-a-threshold";
constexpr const char* kSupportAddress = "support@zomerlin.example";

// A 16-bit probe as the float slots it was packed in (byte copies only: a
// slot's bits are not a meaningful float).
std::vector<float> slotsOf(const std::vector<std::int16_t>& values) {
    std::vector<float> slots(values.size() / 2);
    if (!slots.empty()) std::memcpy(slots.data(), values.data(), slots.size() * 4);
    return slots;
}

std::vector<std::int16_t> valuesOf(const std::vector<float>& slots) {
    std::vector<std::int16_t> values(slots.size() * 2);
    if (!values.empty()) std::memcpy(values.data(), slots.data(), slots.size() * 4);
    return values;
}

// A threshold above 1 is allowed but can never be reached.
void warnIfAboveOne(spdlog::logger& logger, float threshold) {
    if (threshold > 1.0f)
        logger.warn(std::string("Identification threshold has been set to more than 1 which means there will never "
                                "be a match. For information on choosing a threshold visit: ") +
                    kThresholdHelpAddress);
}

// A similarity above 1 (rounding of near-identical unit vectors) is reported
// as 1.
float clampToOne(float similarity) { return similarity <= 1.0f ? similarity : 1.0f; }

}  // namespace

ErrorCode Matcher::getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                 bool quantized) {
    if (a.size() != b.size()) return ErrorCode::FAILED;
    // A vector with no direction, or one that could inflate the similarity
    // (not finite, longer than 1), has no meaningful similarity: one holding
    // +inf would match everyone.
    if (!isSearchableFeatureVector(a, quantized) || !isSearchableFeatureVector(b, quantized))
        return ErrorCode::FAILED;
    similarity = SimilarityKernels::similarity(a.data(), b.data(), a.size(), quantized);
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                           float threshold) {
    warnIfAboveOne(*logger, threshold);
    if (!isCollectionCurrent())
        fail("Error: createLoadCollection must be called before running identification function");
    requireSearchableVector(probe);
    checkProbeFits(probe);

    const std::vector<float>& vector = probe.feature_vector;
    if (!probe.model_options.fr_vector_compression) return searchCollection(vector, candidate, found, threshold);
    if (earlyStopping && vector.size() == FaceprintArena::kStagedSlots)
        return searchCollectionEarlyStopping(valuesOf(vector), candidate, found, threshold);
    return searchCollection(valuesOf(vector), candidate, found, threshold);
}

namespace {

// The end of every top-1 search: without a match the candidate keeps the
// threshold and its old identity and UUID; with one it takes the record's.
void finishTopOne(const TopMatch& match, const CollectionRecords& records, Candidate& candidate, bool& found) {
    if (!match.found) {
        found = false;
        return;
    }
    candidate.similarity_measure = match.similarity;
    candidate.identity = records.identity(match.row);
    candidate.UUID = records.UUID(match.row);
    found = true;
    candidate.similarity_measure = clampToOne(candidate.similarity_measure);
}

}  // namespace

ErrorCode CppMatcher::searchCollection(const std::vector<std::int16_t>& probe, Candidate& candidate, bool& found,
                                       float threshold) {
    const std::vector<float> slots = slotsOf(probe);
    candidate.similarity_measure = threshold;
    Shared shared(rwLock);
    if (records.empty()) {
        found = false;
        return ErrorCode::NO_ERROR;
    }
    finishTopOne(searchTopOne(records.arena(), slots, true, threshold), records, candidate, found);
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::searchCollection(const std::vector<float>& probe, Candidate& candidate, bool& found,
                                       float threshold) {
    candidate.similarity_measure = threshold;
    Shared shared(rwLock);
    if (records.empty()) {
        found = false;
        return ErrorCode::NO_ERROR;
    }
    finishTopOne(searchTopOne(records.arena(), probe, false, threshold), records, candidate, found);
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::searchCollectionEarlyStopping(const std::vector<std::int16_t>& probe, Candidate& candidate,
                                                    bool& found, float threshold) {
    const std::vector<float> slots = slotsOf(probe);
    const std::array<float, 4> bounds = {earlyStoppingBound1, earlyStoppingBound2, earlyStoppingBound3,
                                         earlyStoppingBound4};
    candidate.similarity_measure = threshold;
    Shared shared(rwLock);
    if (records.empty()) {
        found = false;
        return ErrorCode::NO_ERROR;
    }
    finishTopOne(searchTopOneEarlyStopping(records.arena(), slots, threshold, bounds), records, candidate, found);
    return ErrorCode::NO_ERROR;
}

// ---- batches of top-1 searches

ErrorCode CppMatcher::identifyTopCandidateBatch(const std::vector<Faceprint>& probes,
                                                std::vector<Candidate>& candidates, std::vector<bool>& found,
                                                float threshold) {
    candidates.resize(probes.size());
    found.assign(probes.size(), false);
    for (const Faceprint& probe : probes) {
        warnIfAboveOne(*logger, threshold);
        if (!isCollectionCurrent())
            fail("Error: createLoadCollection must be called before running identification function");
        requireSearchableVector(probe);
        checkProbeFits(probe);
    }
    // Each probe gets the search identifyTopCandidate would give it: float,
    // 16-bit, or early stopping; probes of one kind share a pass.
    enum Kind { kFloatSearch, k16BitSearch, kEarlyStoppingSearch };
    std::vector<std::vector<float>> vectors[3];
    std::vector<std::size_t> indices[3];
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::vector<float>& vector = probes[i].feature_vector;
        const Kind kind = !probes[i].model_options.fr_vector_compression ? kFloatSearch
                          : earlyStopping && vector.size() == FaceprintArena::kStagedSlots ? kEarlyStoppingSearch
                                                                                            : k16BitSearch;
        vectors[kind].push_back(vector);
        indices[kind].push_back(i);
        candidates[i].similarity_measure = threshold;
    }
    const std::array<float, 4> bounds = {earlyStoppingBound1, earlyStoppingBound2, earlyStoppingBound3,
                                         earlyStoppingBound4};
    Shared shared(rwLock);
    if (records.empty()) return ErrorCode::NO_ERROR;
    for (int kind = 0; kind < 3; ++kind) {
        if (vectors[kind].empty()) continue;
        const auto matches =
            searchTopOneBatch(records.arena(), vectors[kind], kind != kFloatSearch, threshold,
                              kind == kEarlyStoppingSearch ? std::optional(bounds) : std::nullopt);
        for (std::size_t j = 0; j < matches.size(); ++j) {
            bool match = false;
            finishTopOne(matches[j], records, candidates[indices[kind][j]], match);
            found[indices[kind][j]] = match;
        }
    }
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                            unsigned int numCandidates, float threshold) {
    warnIfAboveOne(*logger, threshold);
    if (!isCollectionCurrent())
        fail("Error: createLoadCollection must be called before running identification function");
    requireSearchableVector(probe);
    checkProbeFits(probe);
    if (probe.model_options.fr_vector_compression)
        return identifyTopCandidatesImpl(valuesOf(probe.feature_vector), candidates, found, numCandidates, threshold);
    return identifyTopCandidatesImpl(probe.feature_vector, candidates, found, numCandidates, threshold);
}

namespace {

std::vector<RankedRow> rankTopN(const CollectionRecords& records, const std::vector<float>& probe, bool packed,
                                unsigned int numCandidates, float threshold) {
    try {
        return searchTopN(records.arena(), probe, packed, numCandidates, threshold,
                          [&records](std::size_t row) { return records.identity(row); });
    } catch (const TopNInconsistency&) {
        throw std::runtime_error(
            std::string("Unable to select correct candidate identity, this could indicate a bug in the "
                        "implementation. If you encounter this, please email ") +
            kSupportAddress);
    }
}

void appendCandidates(const std::vector<RankedRow>& ranked, const CollectionRecords& records,
                      std::vector<Candidate>& candidates, bool& found) {
    if (ranked.empty()) {
        found = false;
        return;
    }
    found = true;
    for (const RankedRow& row : ranked) {
        Candidate candidate{};
        candidate.similarity_measure = clampToOne(row.similarity);
        candidate.identity = records.identity(row.row);
        candidate.UUID = records.UUID(row.row);
        candidates.push_back(std::move(candidate));
    }
}

}  // namespace

ErrorCode CppMatcher::identifyTopCandidatesImpl(const std::vector<std::int16_t>& probe,
                                                std::vector<Candidate>& candidates, bool& found,
                                                unsigned int numCandidates, float threshold) {
    const std::vector<float> slots = slotsOf(probe);
    Shared shared(rwLock);
    appendCandidates(rankTopN(records, slots, true, numCandidates, threshold), records, candidates, found);
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::identifyTopCandidatesImpl(const std::vector<float>& probe, std::vector<Candidate>& candidates,
                                                bool& found, unsigned int numCandidates, float threshold) {
    Shared shared(rwLock);
    appendCandidates(rankTopN(records, probe, false, numCandidates, threshold), records, candidates, found);
    return ErrorCode::NO_ERROR;
}

CppMatcher::SearchCandidate::SearchCandidate(float similarity, const std::string& identity, const std::string& UUID)
    : similarity(similarity), identity(identity), UUID(UUID) {}

bool CppMatcher::SearchCandidate::operator<(const SearchCandidate& other) const {
    return similarity < other.similarity;
}

}  // namespace Zomerlin
