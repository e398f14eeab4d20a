// Placeholder for the searches and the similarity measure, which are built
// separately and replace this file. Until then each refuses to run.
#include <stdexcept>

#include "cpp_matcher.h"

namespace Zomerlin {

namespace {
[[noreturn]] void notAvailable() { throw std::runtime_error("not available"); }
}  // namespace

ErrorCode Matcher::getSimilarity(const std::vector<float>&, const std::vector<float>&, float&, bool) {
    notAvailable();
}

ErrorCode CppMatcher::identifyTopCandidate(const Faceprint&, Candidate&, bool&, float) { notAvailable(); }

ErrorCode CppMatcher::identifyTopCandidates(const Faceprint&, std::vector<Candidate>&, bool&, unsigned int, float) {
    notAvailable();
}

ErrorCode CppMatcher::searchCollection(const std::vector<std::int16_t>&, Candidate&, bool&, float) {
    notAvailable();
}

ErrorCode CppMatcher::searchCollection(const std::vector<float>&, Candidate&, bool&, float) { notAvailable(); }

ErrorCode CppMatcher::searchCollectionEarlyStopping(const std::vector<std::int16_t>&, Candidate&, bool&, float) {
    notAvailable();
}

ErrorCode CppMatcher::identifyTopCandidatesImpl(const std::vector<std::int16_t>&, std::vector<Candidate>&, bool&,
                                                unsigned int, float) {
    notAvailable();
}

ErrorCode CppMatcher::identifyTopCandidatesImpl(const std::vector<float>&, std::vector<Candidate>&, bool&,
                                                unsigned int, float) {
    notAvailable();
}

CppMatcher::SearchCandidate::SearchCandidate(float similarity, const std::string& identity, const std::string& UUID)
    : similarity(similarity), identity(identity), UUID(UUID) {}

bool CppMatcher::SearchCandidate::operator<(const SearchCandidate& other) const {
    return similarity < other.similarity;
}

}  // namespace Zomerlin
