// Glue and docstrings of the SDK collection and identification methods
// (create_database_connection ... batch_identify_top_candidate).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

// (code, number of faceprints removed)
// An SQLite file may be given as a path object too.
ErrorCode createDatabaseConnection(SDK& sdk, const FilePath& database_connection_string);
std::tuple<ErrorCode, std::uint32_t> removeByIdentity(SDK& sdk, const std::string& identity);
// (code, the collection names)
std::tuple<ErrorCode, std::vector<std::string>> getCollectionNames(SDK& sdk);
// (code, the metadata; zero counts, empty texts and false flags when not found)
std::tuple<ErrorCode, CollectionMetadata> getCollectionMetadata(SDK& sdk, const std::string& collection_name);
// (code, the identities' JSON text)
std::tuple<ErrorCode, std::string> getCollectionIdentities(SDK& sdk, const std::string& collection_name);
// (code, the new faceprint's UUID, "" when nothing was enrolled)
std::tuple<ErrorCode, std::string> enrollFaceprint(SDK& sdk, const Faceprint& faceprint, const std::string& identity);
// (code, found, the candidates)
std::tuple<ErrorCode, bool, std::vector<Candidate>> identifyTopCandidates(SDK& sdk, const Faceprint& faceprint,
                                                                          std::uint32_t num_candidates,
                                                                          float threshold);
// (code, found, the candidate; similarity and probability 0 and texts empty
// when nothing was found)
std::tuple<ErrorCode, bool, Candidate> identifyTopCandidate(SDK& sdk, const Faceprint& faceprint, float threshold);
// (code, one found flag per probe, one candidate per probe)
std::tuple<ErrorCode, std::vector<bool>, std::vector<Candidate>> batchIdentifyTopCandidate(
    SDK& sdk, const std::vector<Faceprint>& faceprints, float threshold);

extern const char* const kDocCreateDatabaseConnection;
extern const char* const kDocCreateLoadCollection;
extern const char* const kDocCreateCollection;
extern const char* const kDocLoadCollection;
extern const char* const kDocDeleteCollection;
extern const char* const kDocRemoveByUuid;
extern const char* const kDocRemoveByIdentity;
extern const char* const kDocGetCollectionNames;
extern const char* const kDocGetCollectionMetadata;
extern const char* const kDocGetCollectionIdentities;
extern const char* const kDocEnrollFaceprint;
extern const char* const kDocIdentifyTopCandidates;
extern const char* const kDocIdentifyTopCandidate;
extern const char* const kDocBatchIdentifyTopCandidate;

}  // namespace zmpy
