#include "zomerlin_notification_receiver.h"

#include "postgres_db_manager.h"

namespace Zomerlin {

ZomerlinNotificationReceiver::ZomerlinNotificationReceiver(pqxx::connection_base& connection,
                                                           std::string_view channel, PostgresDbManager& store)
    : pqxx::notification_receiver(connection, std::string(channel)), store_(store) {}

ZomerlinNotificationReceiver::~ZomerlinNotificationReceiver() = default;

void ZomerlinNotificationReceiver::operator()(const std::string& payload, int /*backend_pid*/) {
    try {
        store_.queueNotification(channel(), payload);
    } catch (...) {
        // Out of memory while queueing: the change is lost for this process,
        // as a dropped notification would be; libpqxx must go on dispatching.
    }
}

}  // namespace Zomerlin
