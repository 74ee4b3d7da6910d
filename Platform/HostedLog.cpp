/*
 * Sends log lines to a remote service over TLS from one background thread. log() escapes and caps
 * each line, queues it under mutex_ within line and byte limits that drop the oldest first, and
 * writes the eventfd so the sender wakes; the first line that arrives with a token starts that
 * thread. run() connects (name lookup, non-blocking connect, verified TLS handshake), sends
 * batches of token-prefixed lines, puts unwritten lines back at the front on failure, and retries
 * with a doubling delay. shutdown() sets stopping_, wakes the sender and joins it; the sender then
 * flushes within the grace period, but only over a connection it already holds.
 */
#include "Platform/HostedLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Config.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The batch stops taking lines once it reaches this size, so it can exceed it by one record and
// its token.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(seconds));
}

// Milliseconds from now until `deadline` for poll(2); -1 for no deadline.
int pollTimeout(std::optional<SteadyClock::time_point> deadline) {
    if (!deadline) return -1;
    // Rounded up so poll does not return before the deadline; a deadline already past gives 0
    // (poll returns at once) and a far one is capped at INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

std::string openSslErrors() {
    std::string text;
    // Drains the thread's OpenSSL error queue, so the next operation starts with it empty; entries
    // are joined with "; ".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown TLS error" : text;
}

bool isIPAddress(const std::string& host) {
    // Sized for the larger IPv6 form; the parsed address itself is not used.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The length of the well-formed UTF-8 sequence at `text[i]`, or 0.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    // The second byte's range shuts out overlong forms, surrogates and values beyond U+10FFFF; E0
    // 80 80, for example, fails because 0x80 is below 0xA0.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and its lead byte is escaped
    // instead.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

void appendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    // High nibble first: byte 0x1B gives "\x1B".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

std::string dropReport(uint64_t count) {
    return "[HostedLog] " + std::to_string(count) + (count == 1 ? " line was" : " lines were") +
           " dropped: the send queue was full";
}

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

}  // namespace

// One TLS connection to the service; closes its socket when destroyed.
struct HostedLog::Connection {
    int fd = -1;
    SSL* ssl = nullptr;

    // SSL_free releases the TLS state, but the descriptor is closed separately here.
    ~Connection() {
        if (ssl) {
            SSL_shutdown(ssl);  // best effort: the socket is non-blocking
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    }
};

namespace {

enum class WaitMode {
    kAnyWakeup,     // a new line or shutdown ends the wait
    kStop,          // only shutdown ends the wait
    kIgnoreWakeups  // neither does (the final flush)
};

// kReady: the socket showed its events; kTimedOut: the deadline passed; kWoken: a heeded wake-up;
// kFailed: poll failed, with errno set.
enum class WaitResult { kReady, kTimedOut, kWoken, kFailed };

}  // namespace

// Only these three settings come from the configuration; the other Options fields keep the values
// Options starts with.
HostedLog::Options HostedLog::Options::fromConfig() {
    Options options;
    const Config& config = Config::shared();
    options.host = config.string("hosted_log_host");
    options.port = config.integer("hosted_log_port");
    options.caFile = config.string("ca_file");
    return options;
}

HostedLog& HostedLog::sharedInstance() {
    // Built once (a function-local static is initialised once, across threads) and never deleted;
    // the atexit handler lets the sender flush and be joined when the process exits.
    static HostedLog* instance = [] {
        auto* made = new HostedLog(Options::fromConfig());
        std::atexit([] { sharedInstance().shutdown(); });
        return made;
    }();
    return *instance;
}

HostedLog::HostedLog(Options options) : options_(std::move(options)) {
    // Non-blocking so that wake() and the drain loop in waitFor never block; each write adds to
    // the counter and a read takes it back to zero.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        logging::systemLog(std::string("Hosted log: no event descriptor (") + std::strerror(errno) +
                           "); no line will be sent");
    }
}

HostedLog::~HostedLog() {
    shutdown();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HostedLog::setToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
}

void HostedLog::log(const std::string& line) {
    // Escaped before the lock is taken: callers on other threads wait for
    // no more than a queue operation.
    std::string record = recordText(line, options_.maxLineBytes);
    bool warnNoToken = false;
    {
        std::lock_guard lock(mutex_);
        // Without an eventfd the sender could never be woken, so lines are dropped; after shutdown
        // too, which also stops a joined sender from being started again.
        if (stopping_ || wakeFd_ < 0) return;
        if (token_.empty()) {
            // The flag is set under the lock, so only one caller writes the warning.
            warnNoToken = !warnedNoToken_;
            warnedNoToken_ = true;
        } else {
            // The sender thread starts lazily on the first line that has a token to go with it.
            if (!sender_.joinable()) {
                try {
                    sender_ = std::thread([this] { run(); });
                } catch (const std::system_error& e) {
                    // Nothing can be sent; the next line tries again.
                    return;
                }
            }
            queuedBytes_ += record.size();
            queue_.push_back(std::move(record));
            // With a line limit of 3 and three lines queued, a fourth pushes the oldest out and
            // counts one drop; a single record above the byte limit is dropped itself.
            dropOldestBeyondLimits();
        }
    }
    if (warnNoToken) {
        logging::systemLog("Hosted log: no token was given; log lines are not sent");
        return;
    }
    wake();
}

void HostedLog::shutdown() {
    // Serialises the atexit call and the destructor; the second caller finds sender_ already moved
    // out and returns after the wake-up.
    std::lock_guard serial(shutdownMutex_);
    std::thread sender;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        sender = std::move(sender_);
    }
    wake();
    if (!sender.joinable()) return;
    // A thread cannot join itself, so a shutdown that runs on the sender thread detaches it.
    if (sender.get_id() == std::this_thread::get_id()) {
        sender.detach();
    } else {
        sender.join();
    }
}

HostedLog::Counters HostedLog::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// The cap is checked before each byte, so an escape can run up to three bytes past it; with
// maxBytes 5, "abcdef\n" gives "abcde... [2 bytes cut]", the suffix added beyond the cap.
std::string HostedLog::recordText(const std::string& line, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(line.size(), maxBytes) + 16);
    std::size_t i = 0;
    while (i < line.size() && out.size() < maxBytes) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
            out += static_cast<char>(byte);
        } else if (byte < 0x80) {
            appendHexEscape(out, byte);  // other control bytes and DEL
        } else if (const std::size_t length = utf8SequenceLength(line, i)) {
            // Breaking leaves i on the lead byte, so the whole character counts among the cut
            // bytes.
            if (out.size() + length > maxBytes) break;  // never half a character
            out.append(line, i, length);
            i += length;
            continue;
        } else {
            appendHexEscape(out, byte);
        }
        ++i;
    }
    if (i < line.size()) out += "... [" + std::to_string(line.size() - i) + " bytes cut]";
    return out;
}

void HostedLog::dropOldestBeyondLimits() {
    // Drops from the front, oldest first, until both limits hold; each drop feeds the next report
    // and the lifetime counter.
    while (!queue_.empty() && (queue_.size() > options_.maxQueuedLines ||
                               queuedBytes_ > options_.maxQueuedBytes)) {
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        ++unreportedDrops_;
        ++counters_.linesDropped;
    }
}

void HostedLog::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write leaves it
    // readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

namespace {

// Waits until `fd` shows `events` (fd < 0: only the wake-ups and the
// deadline count), the deadline passes, or a wake-up that `mode` heeds.
WaitResult waitFor(int fd, short events, int wakeFd, WaitMode mode,
                   std::optional<SteadyClock::time_point> deadline,
                   const std::function<bool()>& stopping) {
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        // The socket, when there is one, takes slot 0, so wakeIndex is 0 when fd < 0.
        if (fd >= 0) fds[count++] = {fd, events, 0};
        const nfds_t wakeIndex = count;
        if (mode != WaitMode::kIgnoreWakeups) fds[count++] = {wakeFd, POLLIN, 0};
        const int ready = ::poll(fds, count, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::kFailed;
        }
        if (ready == 0) return WaitResult::kTimedOut;
        // Any socket event, errors and hang-ups included, counts as ready; the error shows in the
        // operation that follows.
        if (fd >= 0 && fds[0].revents != 0) return WaitResult::kReady;
        if (mode != WaitMode::kIgnoreWakeups && (fds[wakeIndex].revents & POLLIN)) {
            uint64_t value;
            // Reads until EAGAIN; one read already empties the counter.
            while (::read(wakeFd, &value, sizeof value) > 0) {
            }
            // In kStop mode a wake-up from a new line is consumed and the wait goes on with the
            // same deadline.
            if (mode == WaitMode::kAnyWakeup || stopping()) return WaitResult::kWoken;
        }
    }
}

// Runs one step of a non-blocking TLS operation until it succeeds or fails
// for good. `step` returns what SSL_connect/SSL_write return.
bool driveTls(SSL* ssl, int fd, int wakeFd, WaitMode mode, SteadyClock::time_point deadline,
              const std::function<bool()>& stopping, const std::function<int()>& step, int* result,
              std::string* error) {
    for (;;) {
        ERR_clear_error();
        // Clearing first lets SSL_get_error and openSslErrors see only this step's errors.
        const int rc = step();
        if (rc > 0) {
            *result = rc;
            return true;
        }
        const int code = SSL_get_error(ssl, rc);
        short events;
        if (code == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            if (code == SSL_ERROR_SYSCALL && errno != 0) {
                *error = std::strerror(errno);
            } else if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL)) {
                *error = "the peer closed the connection";
            } else {
                *error = openSslErrors();
            }
            // Appending the verification result names why a handshake was refused on the
            // certificate.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                *error +=
                    std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
            }
            return false;
        }
        // After the socket is ready in the direction TLS asked for, the same step is tried again.
        switch (waitFor(fd, events, wakeFd, mode, deadline, stopping)) {
            case WaitResult::kReady:
                break;
            case WaitResult::kTimedOut:
                *error = "timed out";
                return false;
            case WaitResult::kWoken:
                *error = "stopped";
                return false;
            case WaitResult::kFailed:
                *error = std::strerror(errno);
                return false;
        }
    }
}

SslContextPtr makeContext(const std::string& caFile, std::string* error) {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        *error = openSslErrors();
        return nullptr;
    }
    // TLS 1.2 at least, and the handshake fails unless the peer's certificate verifies.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A partial write returns the bytes written, and sendBatch's loop goes on from that offset.
    SSL_CTX_set_mode(context.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without system certificates the context is still used; the error is cleared so it does not
    // appear in later messages.
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) ERR_clear_error();
    if (!caFile.empty() &&
        SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
        logging::systemLog("Hosted log: cannot read the CA file " + caFile + " (" +
                           openSslErrors() + "); trusting the system's certificates only");
    }
    return context;
}

}  // namespace

void HostedLog::run() {
    // A peer that closes while a line is written must not end the process:
    // SIGPIPE is a signal of the writing thread, held back here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask is per thread, so other threads keep their SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    const std::string where = options_.host + ":" + std::to_string(options_.port);

    std::string contextError;
    // Made once per run; on failure each connect attempt reports contextError.
    SslContextPtr context = makeContext(options_.caFile, &contextError);

    // Opens a TCP connection and runs the TLS handshake; none (with *error
    // set) on failure.
    const auto connect = [&](std::string* error) -> std::unique_ptr<Connection> {
        if (!context) {
            *error = contextError;
            return nullptr;
        }
        if (options_.host.empty() || options_.port <= 0 || options_.port > 65535) {
            *error = "no host and port are configured";
            return nullptr;
        }
        // One deadline covers every address's connect and the handshake, not the name lookup.
        const auto deadline = after(options_.networkTimeout);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* addresses = nullptr;
        const std::string port = std::to_string(options_.port);
        if (const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &addresses)) {
            *error = gai_strerror(rc);
            return nullptr;
        }
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(addresses, freeaddrinfo);
        auto connection = std::make_unique<Connection>();
        *error = "no address";
        for (addrinfo* address = addresses; address; address = address->ai_next) {
            const int fd =
                ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol);
            if (fd < 0) {
                *error = std::strerror(errno);
                continue;
            }
            // A non-blocking connect normally answers EINPROGRESS; completion shows as
            // writability, and SO_ERROR then tells success from refusal.
            if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
                *error = std::strerror(errno);
                ::close(fd);
                continue;
            }
            const WaitResult waited =
                waitFor(fd, POLLOUT, wakeFd_, WaitMode::kStop, deadline, stopping);
            int socketError = 0;
            socklen_t length = sizeof socketError;
            if (waited == WaitResult::kReady &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 &&
                socketError == 0) {
                connection->fd = fd;
                break;
            }
            *error = waited == WaitResult::kTimedOut ? "timed out"
                     : waited == WaitResult::kWoken
                         ? "stopped"
                         : std::strerror(socketError ? socketError : errno);
            ::close(fd);
            // A refused address moves on to the next one; a timeout, a stop or a poll failure ends
            // the whole attempt.
            if (waited != WaitResult::kReady) return nullptr;
        }
        if (connection->fd < 0) return nullptr;

        connection->ssl = SSL_new(context.get());
        if (!connection->ssl) {
            *error = openSslErrors();
            return nullptr;
        }
        SSL_set_fd(connection->ssl, connection->fd);
        // An IP literal is checked against the certificate's IP entries; a name is sent as SNI and
        // checked as the host name.
        if (isIPAddress(options_.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection->ssl), options_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(connection->ssl, options_.host.c_str());
            SSL_set1_host(connection->ssl, options_.host.c_str());
        }
        int result = 0;
        SSL* ssl = connection->ssl;
        if (!driveTls(
                ssl, connection->fd, wakeFd_, WaitMode::kStop, deadline, stopping,
                [ssl] { return SSL_connect(ssl); }, &result, error)) {
            return nullptr;
        }
        return connection;
    };

    // Reads what the peer sent (nothing is expected) and tells whether the
    // connection is still open. A peer that keeps sending is read a little
    // at a time, between the batches.
    const auto stillOpen = [](Connection& connection) {
        char buffer[4096];
        for (int reads = 0; reads < 16; ++reads) {
            pollfd fd{connection.fd, POLLIN, 0};
            // A zero timeout makes this a check that does not wait: nothing readable and no
            // buffered TLS data means the connection is taken as open.
            if (::poll(&fd, 1, 0) <= 0 && SSL_pending(connection.ssl) == 0) return true;
            if (fd.revents & (POLLERR | POLLNVAL)) return false;
            ERR_clear_error();
            const int rc = SSL_read(connection.ssl, buffer, sizeof buffer);
            // What the peer sent is discarded; at most 16 reads of 4096 bytes happen per call.
            if (rc > 0) continue;
            const int code = SSL_get_error(connection.ssl, rc);
            // WANT_READ means no complete record has arrived yet; a close or an error means the
            // connection is gone.
            return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
        }
        return true;
    };

    // Sends one batch of queued lines (the report of dropped lines first).
    // On failure the lines not written in full go back to the front of the
    // queue, and the report too when it was not written in full.
    const auto sendBatch = [&](Connection& connection, WaitMode mode,
                               std::optional<SteadyClock::time_point> until, std::string* error) {
        std::string buffer;
        // A line counts as sent only when the written byte count reaches its end offset.
        std::vector<std::pair<std::size_t, std::string>> lines;  // (end offset, record)
        uint64_t drops = 0;
        std::size_t reportLength = 0;
        {
            std::lock_guard lock(mutex_);
            // With the token taken back, everything queued is discarded rather than sent later.
            if (token_.empty()) {  // the token was taken back: nothing may go out
                queue_.clear();
                queuedBytes_ = 0;
                unreportedDrops_ = 0;
                return true;
            }
            drops = unreportedDrops_;
            unreportedDrops_ = 0;
            // The drop report goes first, with the token; reportLength marks its end, 0 when there
            // is none.
            if (drops) buffer += token_ + " " + dropReport(drops) + "\n";
            reportLength = buffer.size();
            while (!queue_.empty() && buffer.size() < kMaxBatchBytes) {
                std::string record = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= record.size();
                buffer += token_;
                buffer += ' ';
                buffer += record;
                buffer += '\n';
                lines.emplace_back(buffer.size(), std::move(record));
            }
        }
        std::size_t written = 0;
        while (written < buffer.size()) {
            auto deadline = after(options_.networkTimeout);
            if (until) deadline = std::min(deadline, *until);
            int result = 0;
            SSL* ssl = connection.ssl;
            const char* data = buffer.data() + written;
            const int size =
                static_cast<int>(std::min<std::size_t>(buffer.size() - written, INT_MAX));
            // Each write round gets a fresh network-timeout deadline, cut to `until` during the
            // final flush.
            if (!driveTls(
                    ssl, connection.fd, wakeFd_, mode, deadline, stopping,
                    [ssl, data, size] { return SSL_write(ssl, data, size); }, &result, error)) {
                break;
            }
            written += static_cast<std::size_t>(result);
        }
        std::lock_guard lock(mutex_);
        uint64_t sent = 0;
        std::vector<std::string> unsent;
        for (auto& [end, record] : lines) {
            if (end <= written) {
                ++sent;
            } else {
                unsent.push_back(std::move(record));
            }
        }
        counters_.linesSent += sent;
        if (written == buffer.size()) return true;
        // The drop count returns only when the report did not go out in full.
        if (written < reportLength) unreportedDrops_ += drops;
        // Pushing in reverse keeps the order: unsent [a, b] pushes b, then a, giving a, b, ... at
        // the front.
        for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) {
            queuedBytes_ += it->size();
            queue_.push_front(std::move(*it));
        }
        // log() may have queued lines meanwhile, so the limits are applied again, dropping the
        // oldest.
        dropOldestBeyondLimits();
        return false;
    };

    std::unique_ptr<Connection> connection;
    double retryDelay = options_.firstRetryDelay;
    std::optional<SteadyClock::time_point> nextAttempt;
    bool failing = false;
    // Only the first failure of a run is logged; each failure doubles the wait up to
    // maxRetryDelay, so a first delay of 1 s gives 1, 2, 4, ... seconds.
    const auto connectionFailed = [&](const std::string& what, const std::string& error) {
        connection.reset();
        {
            std::lock_guard lock(mutex_);
            ++counters_.failedConnections;
        }
        if (!failing) logging::systemLog("Hosted log: " + what + " " + where + ": " + error);
        failing = true;
        nextAttempt = after(retryDelay);
        retryDelay = std::min(retryDelay * 2, options_.maxRetryDelay);
    };

    for (;;) {
        bool stop, pending;
        {
            std::lock_guard lock(mutex_);
            stop = stopping_;
            pending = !queue_.empty() || unreportedDrops_ > 0;
        }
        if (stop) {
            // The final flush uses only a connection that exists; none is opened at shutdown. It
            // ends when the queue empties, a batch fails or the grace period ends.
            if (connection && pending) {
                const auto until = after(options_.shutdownGrace);
                std::string error;
                while (connection && SteadyClock::now() < until) {
                    {
                        std::lock_guard lock(mutex_);
                        if (queue_.empty() && unreportedDrops_ == 0) break;
                    }
                    if (!sendBatch(*connection, WaitMode::kIgnoreWakeups, until, &error)) {
                        connection.reset();
                    }
                }
            }
            break;
        }
        // While idle, a held connection's socket is also watched, so a peer that closes is noticed
        // before the next line.
        if (!pending) {
            if (connection) {
                const WaitResult waited = waitFor(connection->fd, POLLIN, wakeFd_,
                                                  WaitMode::kAnyWakeup, std::nullopt, stopping);
                if (waited == WaitResult::kReady && !stillOpen(*connection)) connection.reset();
            } else {
                waitFor(-1, 0, wakeFd_, WaitMode::kAnyWakeup, std::nullopt, stopping);
            }
            continue;
        }
        if (connection && !stillOpen(*connection)) connection.reset();
        if (!connection) {
            // During the back-off only shutdown ends the wait early; new lines wait for the next
            // attempt.
            if (nextAttempt && SteadyClock::now() < *nextAttempt) {
                waitFor(-1, 0, wakeFd_, WaitMode::kStop, nextAttempt, stopping);
                continue;
            }
            std::string error;
            connection = connect(&error);
            if (!connection) {
                // A stop is not counted as a failure; the next turn of the loop sees stopping_.
                if (error != "stopped") connectionFailed("cannot connect to", error);
                continue;
            }
            // The retry delay is kept until a batch goes out.
            nextAttempt.reset();
            std::lock_guard lock(mutex_);
            ++counters_.connections;
        }
        // A failed batch may have left half a record on the connection:
        // the connection goes, also when the failure was the shutdown.
        std::string error;
        if (sendBatch(*connection, WaitMode::kStop, std::nullopt, &error)) {
            // The retry delay starts over only once lines went out: a peer that
            // takes connections and drops them is not asked every second.
            if (failing) logging::systemLog("Hosted log: sending to " + where + " again");
            failing = false;
            retryDelay = options_.firstRetryDelay;
        } else {
            if (error == "stopped") {
                connection.reset();
            } else {
                connectionFailed("lost the connection to", error);
            }
        }
    }
    // Destroying the connection runs SSL_shutdown and closes the socket before the thread ends.
    connection.reset();
}

}  // namespace tolva
