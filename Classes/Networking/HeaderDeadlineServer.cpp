#include "Classes/Networking/HeaderDeadlineServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tolva {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The connection's socket as the library's request handling reads and
// writes it: buffered reads that fail once the header deadline has passed.
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(socket_t sock, std::chrono::microseconds readTimeout,
                   std::chrono::microseconds writeTimeout)
        : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    void startDeadline(std::chrono::milliseconds deadline) {
        deadline_ = SteadyClock::now() + deadline;
    }
    void stopDeadline() { deadline_.reset(); }
    bool missedDeadline() const { return missed_; }

    bool is_readable() const override { return waitFor(POLLIN, readTimeout_); }
    bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < filled_) return takeBuffered(ptr, size);
        if (!is_readable()) return -1;
        if (size >= buffer_.size()) return ::recv(sock_, ptr, size, 0);
        const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return n;
        offset_ = 0;
        filled_ = static_cast<size_t>(n);
        return takeBuffered(ptr, size);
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
    ssize_t takeBuffered(char* ptr, size_t size) {
        const size_t n = std::min(size, filled_ - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    // Waits up to `timeout` for `events`, and no longer than the header
    // deadline while it runs.
    bool waitFor(short events, std::chrono::microseconds timeout) const {
        auto until = SteadyClock::now() + timeout;
        if (deadline_) until = std::min(until, *deadline_);
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
            if (left.count() <= 0) break;
            pollfd fd{sock_, events, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        if (deadline_ && SteadyClock::now() >= *deadline_) missed_ = true;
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
    std::optional<SteadyClock::time_point> deadline_;
    mutable bool missed_ = false;
    std::array<char, 4096> buffer_{};
    size_t offset_ = 0;
    size_t filled_ = 0;
};

// The stream of the request that this connection thread reads, if any.
thread_local DeadlineStream* tCurrentStream = nullptr;

}  // namespace

HeaderDeadlineServer::HeaderDeadlineServer(std::chrono::milliseconds headerDeadline)
    : headerDeadline_(headerDeadline) {}

void HeaderDeadlineServer::headersRead() {
    if (tCurrentStream) tCurrentStream->stopDeadline();
}

bool HeaderDeadlineServer::waitForRequest(socket_t sock) const {
    const auto until = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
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
    DeadlineStream stream(
        sock,
        std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    tCurrentStream = &stream;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && waitForRequest(sock); --left) {
        stream.startDeadline(headerDeadline_);
        bool connectionClosed = false;
        ok = process_request(stream, left == 1, connectionClosed, nullptr);
        stream.stopDeadline();
        if (!ok || connectionClosed || stream.missedDeadline()) break;
    }
    tCurrentStream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace tolva
