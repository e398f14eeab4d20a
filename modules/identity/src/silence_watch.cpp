/*
 * Watches one duplicated database socket on a thread of its own and shuts it down when the store
 * has held it busy with nothing received for the limit. busy() and idle() set an atomic start
 * time, and Pause raises a counter that suspends the check. run() wakes every quarter of the
 * limit, reads the socket's TCP_INFO, and shuts the socket down at most once per watch() call.
 */
#include "silence_watch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace Zomerlin {

SilenceWatch::SilenceWatch(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

// stop_ is set under the mutex so the wait's predicate sees it; the thread is joined before the
// socket is closed, so run() never touches a closed descriptor.
SilenceWatch::~SilenceWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
}

std::int64_t SilenceWatch::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SilenceWatch::watch(int fd) {
    const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0) close(socket_);
    socket_ = copy;
    // A newly watched socket may be shut down again.
    shutDown_ = false;
    if (socket_ >= 0 && !thread_.joinable()) thread_ = std::thread(&SilenceWatch::run, this);
}

void SilenceWatch::setLimit(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = limit;
    }
    wake_.notify_all();
}

std::chrono::milliseconds SilenceWatch::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void SilenceWatch::busy() { busySince_.store(nowNs()); }

void SilenceWatch::idle() { busySince_.store(0); }

SilenceWatch::Pause::Pause(SilenceWatch& watch) : watch_(watch) { ++watch_.paused_; }

SilenceWatch::Pause::~Pause() {
    // Silence counts from the end of the pause, not from before it (only the
    // thread holding the store mutex marks or pauses).
    if (watch_.busySince_.load() != 0) watch_.busySince_.store(nowNs());
    --watch_.paused_;
}

void SilenceWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // A quarter of the limit between looks: a silence is found at most
        // a quarter late.
        const auto before = limit_;
        // A limit of 30000 ms gives a tick of 1000 ms (7500 clamped), and a limit of 20 ms gives
        // 10 ms (5 clamped).
        const auto tick = std::clamp(before / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        wake_.wait_for(lock, tick, [&] { return stop_ || limit_ != before; });
        if (stop_ || socket_ < 0 || shutDown_) continue;
        const std::int64_t since = busySince_.load();
        if (since == 0 || paused_.load() != 0) continue;
        tcp_info info{};
        socklen_t length = sizeof info;
        // Not a TCP socket (a Unix-domain one): nothing to watch.
        if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
        const auto busyFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(nowNs() - since));
        // Taking the smaller of the two ignores silence from before busy(): busy for 5 s with the
        // last data 40 s ago counts as 5 s.
        const auto silent = std::min(busyFor, std::chrono::milliseconds(info.tcpi_last_data_recv));
        if (silent < limit_) continue;
        // shutdown, not close: the descriptor stays valid for the waiting call and for a later
        // close.
        shutdown(socket_, SHUT_RDWR);
        shutDown_ = true;
        logger_->warn("No answer from the database server for {} ms: the connection is treated as lost",
                      silent.count());
    }
}

}  // namespace Zomerlin
