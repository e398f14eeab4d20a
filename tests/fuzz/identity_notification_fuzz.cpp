// Change-notification payloads arrive from any role that can NOTIFY on the
// channel: parsing must never read out of bounds or throw, and whatever it
// accepts as a change must be exactly what the writer would have sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "postgres_notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    Zomerlin::RemoteChange change;
    std::string error;
    const Zomerlin::PayloadStatus status = Zomerlin::parseNotificationPayload(payload, change, error);
    (void)Zomerlin::describePayload(payload);
    if (status != Zomerlin::PayloadStatus::Change) return 0;
    std::string again;
    switch (change.command) {
        case Zomerlin::RemoteChange::Command::InsertTemplate:
            if (change.feature_vector.empty()) std::abort();
            again = Zomerlin::composeInsertPayload(change.fingerprint, change.UUID, change.feature_vector,
                                                   change.identity);
            break;
        case Zomerlin::RemoteChange::Command::DeleteByUUID:
            again = Zomerlin::composeDeleteByUUIDPayload(change.fingerprint, change.UUID);
            break;
        case Zomerlin::RemoteChange::Command::DeleteByIdentity:
            again = Zomerlin::composeDeleteByIdentityPayload(change.fingerprint, change.identity);
            break;
    }
    if (again != payload) std::abort();
    return 0;
}
