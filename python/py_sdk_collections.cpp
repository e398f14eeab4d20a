/*
 * Turns the SDK's collection and identification calls into functions that return tuples headed by
 * the ErrorCode, and defines the docstrings registered with them. The SDK reports its results
 * through reference out-parameters. Each wrapper creates those values locally, calls the SDK once
 * and moves them into the tuple, so the caller sees whatever the SDK left in them even when the
 * code reports a failure. The header include is needed: its extern declarations give the
 * namespace-scope const kDoc pointers below external linkage, which a const object at namespace
 * scope would otherwise lack.
 */
#include "py_sdk_collections.h"

#include <utility>

namespace zmpy {

// Only the FilePath's text reaches the SDK, so an SQLite path given as a path object and a
// PostgreSQL connection string take the same route.
ErrorCode createDatabaseConnection(SDK& sdk, const FilePath& database_connection_string) {
    return sdk.createDatabaseConnection(database_connection_string.text);
}

// The count starts at 0, so a failed removal that writes nothing reports zero faceprints removed.
// The SDK's unsigned int is returned as std::uint32_t.
std::tuple<ErrorCode, std::uint32_t> removeByIdentity(SDK& sdk, const std::string& identity) {
    unsigned int removed = 0;
    const ErrorCode code = sdk.removeByIdentity(identity, removed);
    return {code, removed};
}

// The list starts empty, so a failure that fills nothing gives the caller an empty list.
std::tuple<ErrorCode, std::vector<std::string>> getCollectionNames(SDK& sdk) {
    std::vector<std::string> names;
    const ErrorCode code = sdk.getCollectionNames(names);
    return {code, std::move(names)};
}

// The {} value-initialises the metadata, so any field the SDK does not set reads as zero, empty or
// false rather than indeterminate. This gives the header's "not found" values.
std::tuple<ErrorCode, CollectionMetadata> getCollectionMetadata(SDK& sdk, const std::string& collection_name) {
    CollectionMetadata metadata{};
    const ErrorCode code = sdk.getCollectionMetadata(collection_name, metadata);
    return {code, std::move(metadata)};
}

// The identities come back as one JSON string that is not parsed here. The docstring notes it can
// be the text null for a collection holding no faceprint.
std::tuple<ErrorCode, std::string> getCollectionIdentities(SDK& sdk, const std::string& collection_name) {
    std::string json;
    const ErrorCode code = sdk.getCollectionIdentities(collection_name, json);
    return {code, std::move(json)};
}

// uuid starts empty, which is the "" the header promises when nothing was enrolled.
std::tuple<ErrorCode, std::string> enrollFaceprint(SDK& sdk, const Faceprint& faceprint, const std::string& identity) {
    std::string uuid;
    const ErrorCode code = sdk.enrollFaceprint(faceprint, identity, uuid);
    return {code, std::move(uuid)};
}

// The SDK takes the candidates before the found flag, but the tuple puts found first to match the
// docstring. found defaults to false, so a call that fails without writing reads as no match.
std::tuple<ErrorCode, bool, std::vector<Candidate>> identifyTopCandidates(SDK& sdk, const Faceprint& faceprint,
                                                                          std::uint32_t num_candidates,
                                                                          float threshold) {
    std::vector<Candidate> candidates;
    bool found = false;
    const ErrorCode code = sdk.identifyTopCandidates(faceprint, candidates, found, num_candidates, threshold);
    return {code, found, std::move(candidates)};
}

// candidate is value-initialised, so its similarity, probability and texts read as 0 and empty
// when the SDK leaves it untouched. The docstring promises exactly that for "nothing found".
std::tuple<ErrorCode, bool, Candidate> identifyTopCandidate(SDK& sdk, const Faceprint& faceprint, float threshold) {
    Candidate candidate{};
    bool found = false;
    const ErrorCode code = sdk.identifyTopCandidate(faceprint, candidate, found, threshold);
    return {code, found, std::move(candidate)};
}

// The result holds one found flag and one candidate per probe. The SDK takes candidates before
// flags; the tuple reverses that order, as in identifyTopCandidates, so the Python side always
// sees code, found, result.
std::tuple<ErrorCode, std::vector<bool>, std::vector<Candidate>> batchIdentifyTopCandidate(
    SDK& sdk, const std::vector<Faceprint>& faceprints, float threshold) {
    std::vector<Candidate> candidates;
    std::vector<bool> found;
    const ErrorCode code = sdk.batchIdentifyTopCandidate(faceprints, candidates, found, threshold);
    return {code, std::move(found), std::move(candidates)};
}

// These raw strings become the Python help texts. Their leading newline and indentation are part
// of each string.
const char* const kDocCreateDatabaseConnection = R"(
    Connect to a new or existing database, creating it when it does not exist.
    With the memory-only store (:class:`DATABASEMANAGEMENTSYSTEM` NONE) it need not be called and does nothing.
    Connecting empties the collection held in memory.

    :Parameters:
    **database_connection_string** - for SQLite the path of the database file (str, bytes or a path object); for
    PostgreSQL a connection string of the client library's keyword=value parameters (adding "sslmode=require"
    enables encrypted connections).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocCreateLoadCollection = R"(
    Create a collection, or load it into memory when it already exists.
    Equivalent to :meth:`zmsdk.SDK.create_collection` followed by :meth:`zmsdk.SDK.load_collection`.

    :Parameters:
    **collection_name** - the name of the collection (valid UTF-8 text).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocCreateCollection = R"(
    Create a collection. A collection that already exists is left as it is, without error.
    A collection must be loaded (:meth:`zmsdk.SDK.load_collection`) before faceprints are enrolled into it.

    :Parameters:
    **collection_name** - the name of the collection: not empty, valid UTF-8 text.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocLoadCollection = R"(
    Load a collection into memory. Required before enrolment and identification.
    It is an error when the collection does not exist.

    :Parameters:
    **collection_name** - the name of the collection.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocDeleteCollection = R"(
    Delete a collection of the current database. It is an error when the collection does not exist.

    :Parameters:
    **collection_name** - the name of the collection.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocRemoveByUuid = R"(
    Remove one faceprint from the loaded collection by the UUID that enrolment returned.

    :Parameters:
    **UUID** - the UUID of the faceprint.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocRemoveByIdentity = R"(
    Remove every faceprint of an identity from the loaded collection.

    :Parameters:
    **identity** - the identity whose faceprints are removed.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation and the number of faceprints removed,
    in that order.
)";
const char* const kDocGetCollectionNames = R"(
    The names of all collections in the database, usable with :meth:`zmsdk.SDK.get_collection_metadata` and
    :meth:`zmsdk.SDK.get_collection_identities`.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation and the list of collection names, in that order.
)";
const char* const kDocGetCollectionMetadata = R"(
    The metadata of a collection, loaded or not.

    :Parameters:
    **collection_name** - the name of the collection.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation and the :class:`zmsdk.CollectionMetadata`,
    in that order.
)";
// This documents the JSON shape the caller must parse: identity mapped to a list of UUIDs, or null
// when empty. getCollectionIdentities passes the SDK's text through unchanged.
const char* const kDocGetCollectionIdentities = R"(
    The identities of a collection, loaded or not, with the UUIDs of their faceprints, as JSON text: an object
    mapping each identity to the list of its UUIDs (one identity can have several). "null" when the collection
    holds no faceprint.
    Slow for a collection that is not loaded: call it sparingly.

    :Parameters:
    **collection_name** - the name of the collection.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation and the JSON text, in that order.
)";
const char* const kDocEnrollFaceprint = R"(
    Enrol a faceprint into the loaded collection under a new or existing identity.
    The returned UUID identifies the faceprint (for :meth:`zmsdk.SDK.remove_by_UUID`): keeping it is advised.

    :Parameters:
    - **faceprint** - the :class:`zmsdk.Faceprint` to enrol (its feature vector must not be empty).
    - **identity** - the identity (valid UTF-8 text).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation and the UUID of the new faceprint (empty when
    nothing was enrolled), in that order.
)";
// The threshold rule differs by count: with num_candidates 1 a similarity equal to the threshold
// is rejected, with 2 or more it is kept. The text must state both cases because callers switching
// between the two methods otherwise see different results at the boundary.
const char* const kDocIdentifyTopCandidates = R"(
    Identify the best candidates of a probe in the loaded collection, each of a different identity, in descending
    order of similarity, with their similarities and match probabilities.
    A higher threshold can make the query faster.

    :Parameters:
    - **faceprint** - the probe :class:`zmsdk.Faceprint`.
    - **num_candidates** - the number of candidates wanted (at least 1).
    - **threshold** - the lowest similarity a candidate may have: with two or more candidates wanted, a similarity
      equal to the threshold counts; with one, the candidate must exceed it, as in
      :meth:`zmsdk.SDK.identify_top_candidate`.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, whether at least one match was found, and the
    list of :class:`zmsdk.Candidate`, in that order.
)";
const char* const kDocIdentifyTopCandidate = R"(
    Identify the best candidate of a probe in the loaded collection, with its similarity and match probability.

    :Parameters:
    - **faceprint** - the probe :class:`zmsdk.Faceprint`.
    - **threshold** - the similarity the candidate must exceed.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, whether a match was found, and the
    :class:`zmsdk.Candidate` (similarity and probability 0 when nothing was found), in that order.
)";
// The probes are searched one after another, so the run time grows with the length of the list.
// The two returned lists line up index by index with the probes.
const char* const kDocBatchIdentifyTopCandidate = R"(
    Identify the best candidate of each of several probes in the loaded collection; the probes are searched one
    after another.

    :Parameters:
    - **faceprints** - the list of probe :class:`zmsdk.Faceprint`.
    - **threshold** - the similarity a candidate must exceed.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, a list telling for each probe whether a match
    was found, and the list of :class:`zmsdk.Candidate` (similarity and probability 0 for a probe without a match),
    in that order.
)";

}  // namespace zmpy
