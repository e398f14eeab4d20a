// The PostgreSQL store's change feed: the receiver's queue, the drains that
// apply other processes' changes to the matcher, and the notification thread
// that drains, checks the connection and mends a lost one.
#include "postgres_db_manager.h"

#include <pqxx/pqxx>

#include "cpp_matcher.h"
#include "postgres_sql.h"
#include "silence_watch.h"
#include "timer_killer.h"
#include "zomerlin_notification_receiver.h"

namespace Zomerlin {

// ---------------------------------------------------------------- notifications

void PostgresDbManager::registerMatcher(Matcher* m) {
    std::lock_guard<StoreMutex> lock(mutex_);
    matcher = m;
}

void PostgresDbManager::setNotificationPeriod(std::chrono::milliseconds period) { notificationPeriod_ = period; }

void PostgresDbManager::stopNotificationThread() {
    if (timerKiller) timerKiller->kill();
    if (notificationThread.joinable()) notificationThread.join();
}

void PostgresDbManager::closeConnection() {
    std::lock_guard<StoreMutex> lock(mutex_);
    silenceWatch_->watch(-1);
    connection.reset();
    connectionLost_ = false;
}

void PostgresDbManager::destroyReceiver() {
    std::lock_guard<StoreMutex> lock(mutex_);
    receiver.reset();
}

void PostgresDbManager::launchNotificationHandler() {
    stopNotificationThread();
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        if (!receiver || receiver->channel() != collectionName) {
            auto next = std::make_unique<ZomerlinNotificationReceiver>(usableConnection(), collectionName, *this);
            receiver.swap(next);
        }
    }
    startNotificationThread();
}

void PostgresDbManager::startNotificationThread() {
    timerKiller = std::make_unique<Util::TimerKiller>();
    notificationThread = std::thread(&PostgresDbManager::waitOnNotification, this);
}

void PostgresDbManager::queueNotification(const std::string& channel, const std::string& payload) {
    RemoteChange change;
    std::string error;
    PayloadStatus status = parseNotificationPayload(payload, change, error);
    if (status == PayloadStatus::UnknownCommand) {
        // A newer peer's command: every listener would warn on each one.
        logger->debug("Ignoring a database notification with an unknown command: {}", describePayload(payload));
        return;
    }
    if (status == PayloadStatus::Malformed) {
        logger->warn("Ignoring a malformed database notification ({}): {}", error, describePayload(payload));
        return;
    }
    const std::uint64_t expected = templateSize_.load();
    if (change.fingerprint != getFingerprint() && change.command == RemoteChange::Command::InsertTemplate &&
        expected != 0 && change.feature_vector.size() != expected) {
        logger->warn("Ignoring a database notification with {} elements where the collection has {}: {}",
                     change.feature_vector.size(), expected, describePayload(payload));
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (channel != listeningChannel_) return;
    queue_.push_back(std::move(change));
}

std::size_t PostgresDbManager::drainNotifications() {
    std::lock_guard<StoreMutex> lock(mutex_);
    std::size_t count = 0;
    if (connection || !connectionString.empty()) {
        pqxx::connection& c = usableConnection();
        if (templateSize_.load() == 0 && !collectionName.empty()) {
            // Another process may have recorded the collection's metadata
            // since the load: announced vectors are checked against it.
            // A metadata table dropped by another process leaves it unknown.
            try {
                pqxx::work tx(c);
                pqxx::result r = tx.exec("SELECT template_size FROM " + publicTable(tx, metadataTableName) +
                                         " ORDER BY id LIMIT 1");
                commitOrLost(tx);
                if (!r.empty()) templateSize_ = static_cast<std::uint64_t>(r[0][0].as<std::int64_t>());
            } catch (const pqxx::sql_error&) {
            }
        }
        for (;;) {
            int n = c.await_notification(0, 10);
            if (n <= 0) break;
            count += static_cast<std::size_t>(n);
        }
    }
    if (count > 0) logger->debug("Postgres notifications processed: {}", count);
    applyQueueLocked();
    return count;
}

bool PostgresDbManager::isEchoOf(const LocalWrite& write, const RemoteChange& change) {
    const bool insert = change.command == RemoteChange::Command::InsertTemplate;
    if (!insert && change.command != RemoteChange::Command::DeleteByUUID) return false;
    return write.insert == insert && write.echoesDue.count(change.UUID) != 0;
}

void PostgresDbManager::applyQueueLocked() {
    std::deque<RemoteChange> changes;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        changes.swap(queue_);
    }
    if (changes.empty()) return;
    // Applying waits for the matcher's exclusive lock (searches hold it
    // shared), not for the server.
    SilenceWatch::Pause pause(*silenceWatch_);
    faultPoint("drain:apply");
    auto* cpp = dynamic_cast<CppMatcher*>(matcher);
    for (auto& change : changes) {
        try {
            applyChangeLocked(cpp, change);
        } catch (const std::exception& e) {
            logger->warn("Applying a database notification failed: {}", e.what());
        }
    }
}

void PostgresDbManager::applyChangeLocked(CppMatcher* cpp, const RemoteChange& change) {
    using Command = RemoteChange::Command;
    if (change.fingerprint == getFingerprint()) {
        // One of our own writes, already in memory: from here on the stream
        // holds changes committed after it.
        // A transaction's announcements arrive together, so the writes
        // before it have come back whole.
        auto it = std::find_if(unechoed_.begin(), unechoed_.end(),
                               [&change](const LocalWrite& write) { return isEchoOf(write, change); });
        if (it == unechoed_.end()) return;
        it->echoesDue.erase(change.UUID);
        unechoed_.erase(unechoed_.begin(), it->echoesDue.empty() ? it + 1 : it);
        return;
    }
    if (cpp == nullptr) {
        logger->warn("Database notification dropped: no matcher to apply it to");
        return;
    }
    // Every write still in `unechoed_` was committed after this change and
    // is already in memory: the change must not undo it.
    switch (change.command) {
    case Command::InsertTemplate:
        for (const LocalWrite& write : unechoed_)
            if (write.removed.count(change.UUID) != 0) return;  // our later removal deleted it
        cpp->enrollIdentityImplLock(change.feature_vector, change.identity, change.UUID);
        break;
    case Command::DeleteByUUID:
        for (const LocalWrite& write : unechoed_)
            if (write.insert && write.UUID == change.UUID) return;
        cpp->removeByUUIDImplLock(change.UUID);
        break;
    case Command::DeleteByIdentity:
        // Only processes of older releases announce a removal by identity.
        cpp->removeByIdentityImplLock(change.identity);
        // Our later enrolments of that identity were not in its database
        // removal: they stay.
        for (const LocalWrite& write : unechoed_)
            if (write.insert && write.identity == change.identity)
                cpp->enrollIdentityImplLock(write.feature_vector, write.identity, write.UUID);
        break;
    }
}

void PostgresDbManager::recoverConnection() {
    CppMatcher* cpp = nullptr;
    {
        std::lock_guard<StoreMutex> lock(mutex_);
        cpp = dynamic_cast<CppMatcher*>(matcher);
    }
    if (cpp == nullptr) return;
    try {
        cpp->reloadFromStore(
            [this](Records& records, CollectionMetadataInternal& md, const std::string& name) {
                return reconnectInPlace(records, md, name);
            });
    } catch (const pqxx::broken_connection&) {
        connectionLost_ = true;
    } catch (const std::exception& e) {
        connectionLost_ = true;
        logger->warn("Reloading the collection after a lost connection failed: {}", e.what());
    }
}

void PostgresDbManager::checkConnection() {
    std::lock_guard<StoreMutex> lock(mutex_);
    if (!collectionReady_) return;
    pqxx::nontransaction tx(usableConnection());
    tx.exec("SELECT 1");
}

void PostgresDbManager::waitOnNotification() {
    Util::TimerKiller* killer = timerKiller.get();
    const auto period = notificationPeriod_;
    while (killer->wait_for(period)) {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard<StoreMutex> lock(mutex_);
            hook = faultHook_;
        }
        if (hook) hook("notify:wake");
        if (!connectionLost_.load()) {
            try {
                // A question each time: a connection that went silent
                // while idle is found now, not at the next call.
                checkConnection();
                drainNotifications();
                continue;
            } catch (const pqxx::broken_connection&) {
                connectionLost_ = true;
                logger->warn("Database connection lost while waiting for notifications; reconnecting and "
                             "reloading the collection");
            } catch (const std::exception& e) {
                logger->warn("Draining database notifications failed: {}", e.what());
                continue;
            } catch (...) {
                logger->warn("Draining database notifications failed");
                continue;
            }
        }
        // At the wake-up that finds the loss, and at each later one until the
        // server answers.
        recoverConnection();
    }
}

}  // namespace Zomerlin
