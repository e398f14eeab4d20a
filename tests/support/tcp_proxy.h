// A TCP proxy on 127.0.0.1 in front of one server, for tests of networks that
// misbehave. It forwards bytes both ways; on request it closes the
// connections it carries, holds them silently (bytes are neither passed on
// nor refused: the proxy's own kernel still acknowledges them, so each end
// sees silence, not an error), delays what it passes on, or closes new
// connections as soon as it accepts them (a server that is down).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zmtest {

class TcpProxy {
public:
    // Listens on a free port of 127.0.0.1 and forwards every connection to
    // `host`:`port` (a numeric IPv4 address). Throws std::runtime_error when
    // it cannot listen.
    TcpProxy(const std::string& host, int port);
    // Closes every connection and stops.
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    // Every connection open now passes no more bytes, either way, until it is
    // closed; connections accepted later are forwarded.
    void holdAll();
    // Closes every connection open now, both of its ends.
    void closeAll();
    // While on, a new connection is closed as soon as it is accepted.
    void refuseNew(bool on);
    // Bytes are passed on `delay` after they arrived (0: at once).
    void setDelay(std::chrono::milliseconds delay);
    // Connections accepted so far, refused ones included.
    int accepted() const { return accepted_.load(); }

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    struct Link {
        int client = -1;
        int server = -1;
        bool held = false;
        std::deque<Chunk> toServer, toClient;
    };

    void run();
    void wake();
    void closeLink(Link& link);
    // Reads what `from` has and queues it for the other end; false when
    // `from` has closed.
    bool pump(int from, std::deque<Chunk>& queue);
    // Writes what is due; false when the other end has closed.
    bool flush(int to, std::deque<Chunk>& queue);

    std::string host_;
    int targetPort_ = 0;
    int port_ = 0;
    int listener_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<int> accepted_{0};

    // Guarded by mutex_: requests for the proxy's thread.
    std::mutex mutex_;
    bool stop_ = false;
    bool holdRequested_ = false;
    bool closeRequested_ = false;
    bool refusing_ = false;
    std::chrono::milliseconds delay_{0};

    // The proxy's thread only.
    std::vector<std::unique_ptr<Link>> links_;
    std::thread thread_;
};

}  // namespace zmtest
