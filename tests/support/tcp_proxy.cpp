/*
 * A loopback TCP proxy in which one worker thread owns every connection and socket. Other threads
 * only set request flags under mutex_ and write a byte to a self-pipe, which wakes the worker's
 * poll. Each round reads and clears the one-shot requests and applies close before hold. It then
 * polls the pipe, the listener and a pair of descriptors for each unheld link, with a timeout set
 * by the earliest queued chunk. Finally it accepts and connects new links, reads each readable end
 * into a queue stamped with a due time, writes the due chunks, and drops links that have closed.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zmtest {

namespace {

// Adds O_NONBLOCK to the existing status flags, so reads and accepts return EAGAIN instead of
// stalling the loop.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

TcpProxy::TcpProxy(const std::string& host, int port) : host_(host), targetPort_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("TcpProxy: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // A constructor that throws runs no destructor, so the listener is closed here before
    // throwing.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener_);
        throw std::runtime_error("TcpProxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    setNonBlocking(listener_);
    int pipeEnds[2];
    // Both pipe ends are non-blocking: wake never blocks on a full pipe, and the drain loop in run
    // stops at EAGAIN.
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listener_);
        throw std::runtime_error("TcpProxy: pipe");
    }
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    // Started last, so every descriptor run uses is already valid.
    thread_ = std::thread(&TcpProxy::run, this);
}

TcpProxy::~TcpProxy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
    // Joined before touching links_, which only the worker may use.
    thread_.join();
    for (auto& link : links_) closeLink(*link);
    close(listener_);
    close(wakeRead_);
    close(wakeWrite_);
}

void TcpProxy::wake() {
    const char byte = 1;
    (void)!write(wakeWrite_, &byte, 1);
}

void TcpProxy::holdAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One-shot: run swaps the flag back to false, so two calls within one round act once.
        holdRequested_ = true;
    }
    wake();
}

void TcpProxy::closeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeRequested_ = true;
    }
    wake();
}

void TcpProxy::refuseNew(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unlike hold and close, this flag stays set until it is changed again.
        refusing_ = on;
    }
    wake();
}

void TcpProxy::setDelay(std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // pump reads delay_ once per call, so chunks already queued keep their earlier due time.
        delay_ = delay;
    }
    wake();
}

void TcpProxy::closeLink(Link& link) {
    if (link.client >= 0) close(link.client);
    if (link.server >= 0) close(link.server);
    // -1 marks the link dead; run erases links whose client is -1.
    link.client = link.server = -1;
}

// Reads until EAGAIN, queuing each read as a chunk due at now plus the delay. It returns false on
// EOF (n == 0) or on any error other than EAGAIN or EINTR.
bool TcpProxy::pump(int from, std::deque<Chunk>& queue) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = delay_;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n > 0) {
            queue.push_back({std::chrono::steady_clock::now() + delay, std::string(buffer, static_cast<size_t>(n))});
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Sends due chunks in order. A partial send trims the chunk and stops until the socket is writable
// again. Only a real error returns false, and MSG_NOSIGNAL turns a closed peer into EPIPE instead
// of SIGPIPE.
bool TcpProxy::flush(int to, std::deque<Chunk>& queue) {
    const auto now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.front().due <= now) {
        std::string& bytes = queue.front().bytes;
        const ssize_t n = send(to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        bytes.erase(0, static_cast<size_t>(n));
        if (!bytes.empty()) return true;
        queue.pop_front();
    }
    return true;
}

void TcpProxy::run() {
    for (;;) {
        bool holdNow = false, closeNow = false, refusing = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            // swap reads and clears each one-shot request in one step.
            std::swap(holdNow, holdRequested_);
            std::swap(closeNow, closeRequested_);
            refusing = refusing_;
        }
        if (closeNow) {
            for (auto& link : links_) closeLink(*link);
            links_.clear();
        }
        if (holdNow)
            for (auto& link : links_) link->held = true;

        std::vector<pollfd> fds;
        // Slots 0 and 1 are fixed, and each unheld link adds a client, server pair from slot 2 on.
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto& link : links_) {
            if (link->held) continue;
            short clientEvents = POLLIN, serverEvents = POLLIN;
            if (!link->toClient.empty()) {
                clientEvents |= POLLOUT;
                next = std::min(next, link->toClient.front().due);
            }
            if (!link->toServer.empty()) {
                serverEvents |= POLLOUT;
                next = std::min(next, link->toServer.front().due);
            }
            fds.push_back({link->client, clientEvents, 0});
            fds.push_back({link->server, serverEvents, 0});
        }
        int timeout = -1;
        if (next != std::chrono::steady_clock::time_point::max()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            // Adds 1 ms because the cast truncates: a chunk due in 2.4 ms gives 2, then 3, so poll
            // does not wake early and spin.
            timeout = static_cast<int>(std::max<long long>(0, wait.count() + 1));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;

        if (fds[0].revents != 0) {
            char drain[64];
            // Drains every wake byte so the pipe does not stay readable and make poll return at
            // once.
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) break;
                // Counted before the refusal check, so refused connections are included.
                ++accepted_;
                if (refusing) {
                    close(client);
                    continue;
                }
                const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(targetPort_));
                inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
                // connect runs while the socket still blocks, so the loop waits here. On failure
                // the client is closed and sees its connection end.
                if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    if (server >= 0) close(server);
                    close(client);
                    continue;
                }
                setNonBlocking(server);
                const int one = 1;
                // Nagle is turned off on both sides, so small writes are not held back beyond the
                // set delay.
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto link = std::make_unique<Link>();
                link->client = client;
                link->server = server;
                links_.push_back(std::move(link));
            }
        }
        // The polled links are the first ones not held, in order.
        std::size_t at = 2;
        for (auto& link : links_) {
            if (link->held) continue;
            if (at + 1 >= fds.size()) break;  // accepted during this round
            const short clientEvents = fds[at].revents, serverEvents = fds[at + 1].revents;
            at += 2;
            bool open = true;
            // POLLHUP and POLLERR also trigger a read, so pump sees the EOF or error and reports
            // the end closed.
            if (clientEvents & (POLLIN | POLLHUP | POLLERR)) open = pump(link->client, link->toServer) && open;
            if (serverEvents & (POLLIN | POLLHUP | POLLERR)) open = pump(link->server, link->toClient) && open;
            // Flushes even without POLLOUT, because a chunk can become due by time alone.
            open = flush(link->server, link->toServer) && open;
            open = flush(link->client, link->toClient) && open;
            // If either end fails, both are closed and any queued bytes are dropped.
            if (!open) closeLink(*link);
        }
        links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& link) { return link->client < 0; }),
                     links_.end());
    }
}

}  // namespace zmtest
