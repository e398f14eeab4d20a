// SilenceWatch: finds a database connection that has gone silent while the
// store uses it, and makes the call waiting on it fail at once.
//
// The client library waits for an answer without a time limit. TCP keepalives
// and TCP_USER_TIMEOUT end a connection whose peer host stops answering at
// all, but not one whose peer's kernel still acknowledges every byte while
// nothing answers (a proxy or a server that hangs). The store marks the
// connection busy while it holds its mutex (every statement runs then), and
// pauses the mark around work of its own done meanwhile (reading a load's
// rows, applying changes). When the connection has been busy and nothing has
// arrived on its socket for the limit, the watch, on a thread of its own,
// shuts the socket down: the waiting call sees the connection closed and
// throws pqxx::broken_connection, which the matcher answers as any lost
// connection. A statement that legitimately runs longer than the limit
// without a byte of answer (a long lock wait) is cut too, and run again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/logger.h>

namespace Zomerlin {

class SilenceWatch {
public:
    static constexpr std::chrono::milliseconds kDefaultLimit{30000};

    explicit SilenceWatch(std::shared_ptr<spdlog::logger> logger);
    // Stops the thread and closes the watch's copy of the socket.
    ~SilenceWatch();
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // Watches socket `fd` from now on, in place of the one watched before; -1
    // watches none. The watch keeps a duplicate of the descriptor, so it
    // never acts on a number the client library has closed and the process
    // has reused. Starts the thread on the first socket.
    void watch(int fd);
    void setLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds limit() const;

    // The connection is in use from busy() to idle() (calls do not nest).
    void busy();
    void idle();

    // Work of the store's own while the connection is busy: silence does not
    // count during it, and counts again from its end.
    class Pause {
    public:
        explicit Pause(SilenceWatch& watch);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        SilenceWatch& watch_;
    };

private:
    void run();
    static std::int64_t nowNs();

    std::shared_ptr<spdlog::logger> logger_;
    // When the connection became busy, or ended a pause (steady clock,
    // nanoseconds); 0: idle.
    std::atomic<std::int64_t> busySince_{0};
    std::atomic<int> paused_{0};
    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    int socket_ = -1;        // the duplicate; -1: none
    bool shutDown_ = false;  // socket_ has been shut down
    bool stop_ = false;
    std::chrono::milliseconds limit_ = kDefaultLimit;
    // Started by the first watch(), joined by the destructor.
    std::thread thread_;
};

}  // namespace Zomerlin
