/*
 * Speaks raw HTTP over plain TCP sockets: it connects, sends the bytes as given and collects what
 * comes back until the peer closes, a deadline passes or a stop condition holds. The exchange
 * helpers share connectTo, sendAll and the polling receive loop. rawHttpRequest stops once the
 * first full reply is in, which it detects by reparsing everything received so far with
 * parseRawReplies. parseRawReplies splits a byte stream into replies by status line, headers and
 * Content-Length, and drops interim 1xx replies. The socket helpers find a loopback port with no
 * listener, hold a listening socket open, or shut down this process's own listening sockets on a
 * port.
 */
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "Platform/Text.h"

namespace tolva::test {
namespace {

// Only numeric addresses are accepted (AI_NUMERICHOST), so no name lookup happens. Each result is
// tried in turn; the first socket that connects is returned, or -1.
int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(result);
    return fd;
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Appends what the peer sends to `reply` until it closes, the deadline
// passes, or `enough` holds.
template <typename Enough>
void receive(int fd, std::string& reply, std::chrono::steady_clock::time_point deadline,
             Enough enough) {
    char buffer[4096];
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 50 ms slices lets the loop recheck `enough` and the deadline even while
        // nothing arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed; an error ends reading the same way.
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

}  // namespace

// Reads until the peer closes or the timeout passes, so a peer that keeps the connection open
// makes this wait the full timeout. A failed send is ignored, and "" means the connect failed.
std::string rawHttpExchange(const std::string& host, int port, const std::string& request,
                            double timeoutSeconds) {
    int fd = connectTo(host, port);
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string reply;
    receive(fd, reply, deadlineAfter(timeoutSeconds), [] { return false; });
    close(fd);
    return reply;
}

std::string rawHttpRequest(const std::string& host, int port, const std::string& request,
                           double timeoutSeconds) {
    int fd = connectTo(host, port);
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string reply;
    // Without Content-Length this stops as soon as the headers are in. With "Content-Length: 10"
    // and only 4 body bytes received, it keeps reading. A lone 1xx reply parses to nothing, so
    // reading goes on.
    receive(fd, reply, deadlineAfter(timeoutSeconds), [&reply] {
        const auto replies = parseRawReplies(reply);
        if (replies.empty()) return false;
        const std::string length = replies.front().header("Content-Length");
        return length.empty() ||
               replies.front().body.size() >= static_cast<size_t>(std::atoll(length.c_str()));
    });
    close(fd);
    return reply;
}

std::string rawHttpConversation(const std::string& host, int port,
                                const std::vector<std::string>& messages, double timeoutSeconds) {
    int fd = connectTo(host, port);
    if (fd < 0) return "";
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::string reply;
    // Each message after the first is sent only once at least one new byte has arrived for the
    // previous one. All messages share one deadline, and only the last reads until close.
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!sendAll(fd, messages[i])) break;
        const size_t received = reply.size();
        const bool last = i + 1 == messages.size();
        receive(fd, reply, deadline, [&] { return !last && reply.size() > received; });
    }
    close(fd);
    return reply;
}

// A failed connect leaves fd_ at -1; send then returns false and readUntilClosed returns an empty
// string at once.
RawConnection::RawConnection(const std::string& host, int port) : fd_(connectTo(host, port)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& data) { return fd_ >= 0 && sendAll(fd_, data); }

// A close returns what was received, possibly nothing; a timeout returns nullopt. This separates a
// peer that hung up from one that stalled.
std::optional<std::string> RawConnection::readUntilClosed(double timeoutSeconds) {
    if (fd_ < 0) return std::string();
    const auto deadline = deadlineAfter(timeoutSeconds);
    std::string received;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return received;
        received.append(buffer, static_cast<size_t>(n));
    }
    return std::nullopt;
}

int RawReply::headerCount(const std::string& name) const {
    int count = 0;
    for (const auto& header : headers) count += equalsIgnoringCase(header.first, name) ? 1 : 0;
    return count;
}

// Returns the first match; "" both when the header is absent and when its value is empty.
std::string RawReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return "";
}

std::vector<RawReply> parseRawReplies(const std::string& text) {
    std::vector<RawReply> replies;
    size_t start = 0;
    // Each reply must begin exactly at `start`; other bytes there, or headers not yet ended by a
    // blank line, stop the parse.
    while (text.compare(start, 7, "HTTP/1.") == 0) {
        const size_t end = text.find("\r\n\r\n", start);
        if (end == std::string::npos) break;
        RawReply reply;
        // Offset 9 skips "HTTP/1.x " to the status code, e.g. "HTTP/1.1 404 Not Found" gives 404.
        reply.status = std::atoi(text.c_str() + start + 9);
        size_t line = text.find("\r\n", start) + 2;
        while (line < end) {
            const size_t next = text.find("\r\n", line);
            const std::string header = text.substr(line, next - line);
            const size_t colon = header.find(':');
            // Lines without a colon are skipped; values lose surrounding whitespace.
            if (colon != std::string::npos) {
                reply.headers.emplace_back(header.substr(0, colon),
                                           std::string(trimWhitespace(header.substr(colon + 1))));
            }
            line = next + 2;
        }
        start = end + 4;
        const std::string length = reply.header("Content-Length");
        // A 1xx reply has no body. Without Content-Length the body is the rest of the text, chunk
        // framing included. Otherwise it is at most that many bytes: "Content-Length: 5" with 3
        // bytes left gives a 3-byte body.
        const size_t size = reply.status < 200 ? 0
                            : length.empty()   ? text.size() - start
                                               : static_cast<size_t>(std::atoll(length.c_str()));
        reply.body = text.substr(start, size);
        // Advancing by the bytes actually taken puts `start` on the next reply's status line.
        start += reply.body.size();
        if (reply.status >= 200) replies.push_back(std::move(reply));
    }
    return replies;
}

RawReply parseRawReply(const std::string& text) {
    auto replies = parseRawReplies(text);
    return replies.empty() ? RawReply{} : std::move(replies.front());
}

bool canConnect(const std::string& host, int port) {
    int fd = connectTo(host, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Port 0 makes the kernel pick a free loopback port, which getsockname reads back. Once the socket
// is closed, nothing listens on that port until something binds it again.
int closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Binds only the first resolved address and listens with a backlog of 4. On failure error_ holds
// errno, or EINVAL when the host does not parse.
ListeningSocket::ListeningSocket(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
        error_ = EINVAL;
        return;
    }
    fd_ = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    if (fd_ < 0 || bind(fd_, result->ai_addr, result->ai_addrlen) != 0 || listen(fd_, 4) != 0) {
        error_ = errno;
        freeaddrinfo(result);
        return;
    }
    freeaddrinfo(result);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Reading the port back reports the port the kernel chose when `port` was 0.
    port_ = address.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) close(fd_);
}

// Scans this process's descriptors in /proc/self/fd and shuts down, in both directions, each
// listening socket of `family` bound to `port`. It returns how many it shut down, and 0 when the
// directory cannot be opened. The descriptors themselves stay open.
int shutDownListeningSockets(int family, int port) {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return 0;
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        // Skips descriptors 0 to 2, the directory's own descriptor, and entries such as "." that
        // atoi reads as 0.
        if (fd <= 2 || fd == dirfd(fds)) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        // SO_ACCEPTCONN is nonzero only for listening sockets; descriptors that are not sockets
        // fail getsockopt and are skipped.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != family) {
            continue;
        }
        const int bound = family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (bound == port && shutdown(fd, SHUT_RDWR) == 0) ++count;
    }
    closedir(fds);
    return count;
}

}  // namespace tolva::test
