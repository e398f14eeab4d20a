// The listener of one collection's change notifications. It runs inside
// libpqxx's dispatch, always with the store mutex held (a drain, or a
// connection-level statement of a store operation), so it only hands the
// payload to the store, which parses and queues it; it never touches the
// matcher. Nothing is thrown out of it.
#pragma once

#include <pqxx/notification>

#include <string>
#include <string_view>

namespace Zomerlin {

class PostgresDbManager;

class ZomerlinNotificationReceiver : public pqxx::notification_receiver {
public:
    // LISTENs on `channel` (libpqxx quotes it as an identifier). REQUIRES: the
    // store mutex is held.
    ZomerlinNotificationReceiver(pqxx::connection_base& connection, std::string_view channel,
                                 PostgresDbManager& store);
    // UNLISTENs when it is the channel's last receiver; throws nothing, also
    // on a dead connection. REQUIRES: the store mutex is held.
    ~ZomerlinNotificationReceiver() override;

    void operator()(const std::string& payload, int backend_pid) override;

private:
    PostgresDbManager& store_;
};

}  // namespace Zomerlin
