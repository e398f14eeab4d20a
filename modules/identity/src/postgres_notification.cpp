/*
 * Writes and reads the change feed's text payloads: a fingerprint, a command word and its
 * arguments, separated by single spaces. parseNotificationPayload walks the payload field by field
 * with takeField, checks each field and fills a RemoteChange. It returns a change, a malformed
 * payload with an error text, or an unknown command. The compose functions write the layout that
 * the parser reads back, with the feature vector as letters a..p. describePayload gives a log view
 * of the first two fields only.
 */
#include "postgres_notification.h"

#include <cstring>

#include "ap_encoding.h"

namespace Zomerlin {

namespace {

constexpr const char* kInsert = "insert_template";
constexpr const char* kDeleteByUUID = "delete_by_uuid";
constexpr const char* kDeleteByIdentity = "delete_by_identity";

// Splits off the field before the next single space; false when there is no
// space left (the rest is then one field).
bool takeField(const std::string& s, std::size_t& pos, std::string& field) {
    // A field ends at the first space from pos, and pos then skips just that space, so two spaces
    // in a row give an empty field; for example, "fp cmd x" read from 0 gives "fp" and leaves pos
    // at 3.
    std::size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) return false;
    field.assign(s, pos, sp - pos);
    pos = sp + 1;
    return true;
}

std::string printable(const std::string& s, std::size_t from, std::size_t to) {
    std::string out;
    // At most 64 characters are copied, and bytes outside printable ASCII become '?', so a logged
    // field can be neither long nor hold control bytes.
    for (std::size_t i = from; i < to && out.size() < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

PayloadStatus parseNotificationPayload(const std::string& payload, RemoteChange& out, std::string& error) {
    std::size_t pos = 0;
    std::string command;
    // A payload that starts with a space gives an empty fingerprint and is refused, as one with no
    // space at all is.
    if (!takeField(payload, pos, out.fingerprint) || out.fingerprint.empty()) {
        error = "no fingerprint and command";
        return PayloadStatus::Malformed;
    }
    // The command is followed by a space for every known command; an unknown
    // word may stand alone.
    if (!takeField(payload, pos, command)) {
        command = payload.substr(pos);
        pos = payload.size();
        if (command == kInsert || command == kDeleteByUUID || command == kDeleteByIdentity) {
            error = "command without arguments";
            return PayloadStatus::Malformed;
        }
        return PayloadStatus::UnknownCommand;
    }
    if (command == kDeleteByIdentity) {
        out.command = RemoteChange::Command::DeleteByIdentity;
        // The identity is the whole rest of the payload, spaces included, and may be empty.
        out.identity.assign(payload, pos, std::string::npos);
        return PayloadStatus::Change;
    }
    if (command == kDeleteByUUID) {
        out.command = RemoteChange::Command::DeleteByUUID;
        out.UUID.assign(payload, pos, std::string::npos);
        if (out.UUID.empty() || out.UUID.find(' ') != std::string::npos) {
            error = "delete_by_uuid needs exactly one UUID";
            return PayloadStatus::Malformed;
        }
        return PayloadStatus::Change;
    }
    if (command != kInsert) return PayloadStatus::UnknownCommand;

    out.command = RemoteChange::Command::InsertTemplate;
    std::string letters;
    // The UUID and the letters each need a space after them; the identity is whatever follows, so
    // it may hold spaces.
    if (!takeField(payload, pos, out.UUID) || !takeField(payload, pos, letters)) {
        error = "insert_template needs a UUID, a feature vector and an identity";
        return PayloadStatus::Malformed;
    }
    if (out.UUID.empty()) {
        error = "empty UUID";
        return PayloadStatus::Malformed;
    }
    // The check takes 8 letters per 4-byte element: "abcdefgh" passes as one float, while 12
    // letters are refused.
    if (letters.empty() || letters.size() % 8 != 0) {
        error = "feature vector of " + std::to_string(letters.size()) +
                " letters is not a whole number of 4-byte elements";
        return PayloadStatus::Malformed;
    }
    for (char c : letters) {
        if (c < 'a' || c > 'p') {
            error = "feature vector holds a letter outside a..p";
            return PayloadStatus::Malformed;
        }
    }
    out.identity.assign(payload, pos, std::string::npos);
    std::vector<unsigned char> bytes = Util::apDecodeToVector(letters);
    // With the letter count a multiple of 8, the memcpy fills the resized vector exactly, as long
    // as the decoder yields one byte per two letters.
    out.feature_vector.resize(bytes.size() / 4);
    std::memcpy(out.feature_vector.data(), bytes.data(), bytes.size());
    return PayloadStatus::Change;
}

std::string composeInsertPayload(const std::string& fingerprint, const std::string& uuid,
                                 const std::vector<float>& feature_vector, const std::string& identity) {
    // The floats are encoded byte by byte in memory order, the order in which the parser copies
    // them back.
    return fingerprint + " " + kInsert + " " + uuid + " " +
           Util::apEncodeToString(feature_vector.data(), feature_vector.size() * sizeof(float)) + " " + identity;
}

std::string composeDeleteByUUIDPayload(const std::string& fingerprint, const std::string& uuid) {
    return fingerprint + " " + kDeleteByUUID + " " + uuid;
}

std::string composeDeleteByIdentityPayload(const std::string& fingerprint, const std::string& identity) {
    return fingerprint + " " + kDeleteByIdentity + " " + identity;
}

// Only the fingerprint and the command word are shown, plus the total length, because later fields
// can hold an identity.
std::string describePayload(const std::string& payload) {
    std::size_t first = payload.find(' ');
    std::size_t end1 = first == std::string::npos ? payload.size() : first;
    std::string out = "\"" + printable(payload, 0, end1) + "\"";
    if (first != std::string::npos) {
        std::size_t second = payload.find(' ', first + 1);
        std::size_t end2 = second == std::string::npos ? payload.size() : second;
        out += " \"" + printable(payload, first + 1, end2) + "\"";
    }
    return out + " (" + std::to_string(payload.size()) + " bytes)";
}

}  // namespace Zomerlin
