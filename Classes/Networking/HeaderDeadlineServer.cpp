#include "Classes/Networking/HeaderDeadlineServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "Platform/Logging.h"
#include "Platform/PeerCredentials.h"

namespace tolva {

namespace {

using SteadyClock = std::chrono::steady_clock;

// When the connection that the calling connection thread runs was accepted.
thread_local std::optional<SteadyClock::time_point> tAcceptedAt;

// The listener's pool of connection threads. The accept loop hands each
// connection over the moment it has accepted it, so the time it is handed
// over is when it was accepted, however long it then waits for a thread.
class AcceptTimedPool : public httplib::TaskQueue {
  public:
    explicit AcceptTimedPool(size_t threads) : pool_(threads) {}

    void enqueue(std::function<void()> fn) override {
        pool_.enqueue([fn = std::move(fn), accepted = SteadyClock::now()] {
            tAcceptedAt = accepted;
            fn();
            tAcceptedAt.reset();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
};

// The connection's socket as the library's request handling reads and
// writes it: buffered reads and writes that never wait past the running
// deadline. What has already arrived is still read after it (a request that
// was sent whole while it waited for a thread is served).
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(socket_t sock, std::chrono::microseconds readTimeout,
                   std::chrono::microseconds writeTimeout)
        : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    void startHeaders(SteadyClock::time_point deadline) {
        phase_ = Phase::Headers;
        headerDeadline_ = deadline;
        readWhole_ = false;
    }
    void startBody() {
        if (phase_ != Phase::Headers) return;
        phase_ = Phase::Body;
        bodyBytes_ = 0;
    }
    // Ends the running deadline; `whole`: the request was read to its end.
    void stopReading(bool whole) {
        phase_ = Phase::None;
        readWhole_ = whole;
    }
    bool readWhole() const { return readWhole_; }
    bool missedDeadline() const { return missed_; }
    // Whether bytes of the next request have been read from the socket
    // already (a client that sends its requests without waiting).
    bool hasBuffered() const { return offset_ < filled_; }

    bool is_readable() const override { return waitFor(POLLIN, readTimeout_); }
    bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        const ssize_t n = readSome(ptr, size);
        if (n > 0 && phase_ == Phase::Body) bodyBytes_ += static_cast<size_t>(n);
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            describe(address, length, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            describe(address, length, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

  private:
    enum class Phase { None, Headers, Body };

    ssize_t readSome(char* ptr, size_t size) {
        if (offset_ < filled_) return takeBuffered(ptr, size);
        if (!is_readable()) return -1;
        if (size >= buffer_.size()) return ::recv(sock_, ptr, size, 0);
        const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return n;
        offset_ = 0;
        filled_ = static_cast<size_t>(n);
        return takeBuffered(ptr, size);
    }

    ssize_t takeBuffered(char* ptr, size_t size) {
        const size_t n = std::min(size, filled_ - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    std::optional<SteadyClock::time_point> deadline() const {
        switch (phase_) {
            case Phase::None:
                return std::nullopt;
            case Phase::Headers:
                return headerDeadline_;
            case Phase::Body:
                return headerDeadline_ + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(
                                                 static_cast<double>(bodyBytes_) /
                                                 HeaderDeadlineServer::kMinBodyBytesPerSecond));
        }
        return std::nullopt;
    }

    // Waits up to `timeout` for `events`, and no longer than the running
    // deadline; once that has passed, only asks whether they are there.
    bool waitFor(short events, std::chrono::microseconds timeout) const {
        auto until = SteadyClock::now() + timeout;
        const auto limit = deadline();
        if (limit) until = std::min(until, *limit);
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
            pollfd fd{sock_, events, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
            if (ready == 0 && left.count() <= 0) break;
        }
        if (limit && SteadyClock::now() >= *limit) missed_ = true;
        return false;
    }

    static void describe(const sockaddr_storage& address, socklen_t length, std::string& ip,
                         int& port) {
        std::array<char, NI_MAXHOST> host{};
        std::array<char, NI_MAXSERV> service{};
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(),
                          host.size(), service.data(), service.size(),
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host.data();
            port = std::atoi(service.data());
        }
    }

    const socket_t sock_;
    const std::chrono::microseconds readTimeout_;
    const std::chrono::microseconds writeTimeout_;
    Phase phase_ = Phase::None;
    SteadyClock::time_point headerDeadline_;
    size_t bodyBytes_ = 0;
    mutable bool missed_ = false;
    bool readWhole_ = false;
    std::array<char, 4096> buffer_{};
    size_t offset_ = 0;
    size_t filled_ = 0;
};

// The stream of the request that this connection thread reads, if any.
thread_local DeadlineStream* tCurrentStream = nullptr;

}  // namespace

HeaderDeadlineServer::HeaderDeadlineServer(std::chrono::milliseconds headerDeadline,
                                           std::shared_ptr<std::atomic<bool>> peerWarned)
    : headerDeadline_(headerDeadline), peerWarned_(std::move(peerWarned)) {
    new_task_queue = [] { return new AcceptTimedPool(CPPHTTPLIB_THREAD_POOL_COUNT); };
}

void HeaderDeadlineServer::headersRead() {
    if (tCurrentStream) tCurrentStream->startBody();
}

void HeaderDeadlineServer::requestRead() {
    if (tCurrentStream) tCurrentStream->stopReading(true);
}

void HeaderDeadlineServer::stopReading() {
    if (tCurrentStream) tCurrentStream->stopReading(false);
}

bool HeaderDeadlineServer::requestReadWhole() {
    return tCurrentStream && tCurrentStream->readWhole();
}

bool HeaderDeadlineServer::deadlineMissed() {
    return tCurrentStream && tCurrentStream->missedDeadline();
}

bool HeaderDeadlineServer::servesPeer(socket_t sock) {
    std::string problem;
    const std::optional<uid_t> owner = loopbackPeerOwner(sock, &problem);
    const uid_t self = ::geteuid();
    if (owner == self) return true;
    // No owner and no problem: the client has closed its socket already (it
    // could read no reply), which is routine and not worth the one warning.
    // A lookup that fails serves nobody: it is said once, as an error.
    if (owner && !peerWarned_->exchange(true)) {
        VLOG_WARN("Closing a connection of uid {} without reading it: only uid {} is served",
                  *owner, self);
    } else if (!owner && !problem.empty() && !peerWarned_->exchange(true)) {
        VLOG_ERROR("Closing a connection without reading it: which OS user it comes from cannot "
                   "be told ({}), and only uid {} is served",
                   problem, self);
    }
    return false;
}

bool HeaderDeadlineServer::waitForRequest(socket_t sock, SteadyClock::time_point until) const {
    until = std::min(until, SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_));
    while (svr_sock_ != INVALID_SOCKET) {
        pollfd fd{sock, POLLIN, 0};
        // Short waits, so that a stopped server lets its connections go.
        const int ready = ::poll(&fd, 1, 10);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (SteadyClock::now() >= until) return false;
    }
    return false;
}

// The library's own loop over a connection's requests, over DeadlineStream.
bool HeaderDeadlineServer::process_and_close_socket(socket_t sock) {
    if (!servesPeer(sock)) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
    }
    DeadlineStream stream(
        sock,
        std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    tCurrentStream = &stream;
    // The first request's time runs from the accept, the next ones' from
    // the reply before them.
    SteadyClock::time_point ready = tAcceptedAt.value_or(SteadyClock::now());
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        const SteadyClock::time_point deadline = ready + headerDeadline_;
        if (!stream.hasBuffered() && !waitForRequest(sock, deadline)) break;
        stream.startHeaders(deadline);
        bool connectionClosed = false;
        ok = process_request(stream, left == 1, connectionClosed, nullptr);
        const bool readWhole = stream.readWhole();
        stream.stopReading(false);
        if (!ok || connectionClosed || stream.missedDeadline() || !readWhole) break;
        ready = SteadyClock::now();
    }
    tCurrentStream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace tolva
