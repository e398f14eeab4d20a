// Change notifications between processes that share one PostgreSQL database.
//
// Payload grammar (one text, fields separated by ONE space character each):
//
//   payload    := fingerprint SP command
//   fingerprint:= <36-character lower-case UUID> "-" <decimal process id>
//   command    := "insert_template" SP uuid SP letters SP identity
//               | "delete_by_uuid" SP uuid
//               | "delete_by_identity" SP identity
//   letters    := the raw bytes of the feature vector's float slots as
//                 enrolled (never encrypted), two letters 'a'..'p' per byte
//                 (Util::apEncodeToString); 8 letters per element
//   identity   := every byte after the separating space, verbatim (it may hold
//                 spaces, tabs, leading or trailing blanks, or be empty)
//
// A removal is announced as one delete_by_uuid per faceprint it deleted
// (a removal by UUID announces its UUID also when nothing matched):
// "delete_by_identity" comes only from processes of older releases, whose
// announcement also takes away, in every process that applies it, an
// enrolment of that identity that committed while the removal ran and that
// the table keeps.
//
// The fields are the values themselves, with no escaping of their own. The
// sender announces inside the transaction that makes the change, with
// SELECT pg_notify(<collection name>, <payload>), so a peer hears of a change
// exactly when it commits. Payloads are plain text even for encrypted
// collections: any role that can connect to the database can LISTEN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zomerlin {

struct RemoteChange {
    enum class Command { InsertTemplate, DeleteByUUID, DeleteByIdentity };
    Command command = Command::InsertTemplate;
    std::string fingerprint;
    std::string UUID;                  // insert_template, delete_by_uuid
    std::string identity;              // insert_template, delete_by_identity
    std::vector<float> feature_vector; // insert_template
};

enum class PayloadStatus {
    Change,          // `out` holds the change
    UnknownCommand,  // well-formed fingerprint, command word this code does not know
    Malformed,       // `error` says why; `out` is unspecified
};

// Parses one payload. Never throws for any input (allocation aside).
// An insert_template whose letters are not all 'a'..'p', or whose byte count
// is not a positive multiple of 4, is Malformed.
PayloadStatus parseNotificationPayload(const std::string& payload, RemoteChange& out, std::string& error);

std::string composeInsertPayload(const std::string& fingerprint, const std::string& uuid,
                                 const std::vector<float>& feature_vector, const std::string& identity);
std::string composeDeleteByUUIDPayload(const std::string& fingerprint, const std::string& uuid);
std::string composeDeleteByIdentityPayload(const std::string& fingerprint, const std::string& identity);

// For log lines: the first two fields, each cut to 64 bytes with anything
// outside printable ASCII replaced by '?', and the payload's length. A whole
// payload is never logged: it carries identities.
std::string describePayload(const std::string& payload);

}  // namespace Zomerlin
