#pragma once
// The hosted log service's client: lines handed to log() are sent in the
// background, one record per line, over TLS to hosted_log_host:
// hosted_log_port, each prefixed with the service token:
//   "<token> <line>\n"
// A line's own line breaks and other control bytes are escaped ("\n",
// "\r", "\xNN"), as are bytes that are not UTF-8, so a line is always one
// record; an over-long line is cut.
//
// Threads: log() and setToken() may be called from any thread and never
// wait for the network: log() only appends to a bounded queue and wakes the
// sender. The sender is a thread of the client's own, started by the first
// line that log() accepts (so nothing connects while no sink uses the
// client). It connects (the peer's certificate checked against the system's
// CAs and `caFile`, and its name against the host), sends what is queued,
// and when the connection fails or drops, tries again after a delay that
// doubles from `firstRetryDelay` up to `maxRetryDelay`. Lines that arrive
// meanwhile wait in the queue; when the queue is full the oldest are
// dropped, and their number is sent in a line of its own before the next
// line that goes out. The client's own troubles are written to the system
// log (logging::systemLog), never through the logging framework, whose
// sinks may be what is calling log().
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tolva {

class HostedLog {
  public:
    struct Options {
        std::string host;
        int port = 0;
        std::string caFile;  // an extra CA bundle trusted besides the system's ("" for none)
        std::size_t maxQueuedLines = 10000;
        std::size_t maxQueuedBytes = 8 * 1024 * 1024;
        std::size_t maxLineBytes = 64 * 1024;
        double firstRetryDelay = 1.0;
        double maxRetryDelay = 60.0;
        // Connecting (TCP and TLS) and each wait for the peer to take more
        // bytes give up after this long; the connection is then dropped.
        double networkTimeout = 20.0;
        // How long shutdown() may spend sending what is still queued over
        // a connection that is up.
        double shutdownGrace = 2.0;

        // "hosted_log_host", "hosted_log_port" and "ca_file" of the
        // program's configuration.
        static Options fromConfig();
    };

    // The program's client with Options::fromConfig(), made on first use
    // (thread-safe) and never destroyed; it is shut down at process exit.
    static HostedLog& sharedInstance();

    explicit HostedLog(Options options);
    // shutdown().
    ~HostedLog();
    HostedLog(const HostedLog&) = delete;
    HostedLog& operator=(const HostedLog&) = delete;

    // The token of the service's account, sent in front of every line.
    // Lines still queued go out with the token current when they are sent.
    void setToken(const std::string& token);

    // Queues one line and returns at once. Without a token the line is
    // dropped (the first such drop writes a warning to the system log);
    // after shutdown() every line is dropped.
    void log(const std::string& line);

    // Stops the sender: what is queued is sent for at most `shutdownGrace`
    // when a connection is up, then the connection is closed and the thread
    // joined. Safe to call more than once and from any thread but the
    // sender's.
    void shutdown();

    struct Counters {
        uint64_t linesSent = 0;          // lines the peer took (written to the socket)
        uint64_t linesDropped = 0;       // lines the full queue pushed out
        uint64_t connections = 0;        // connections established
        uint64_t failedConnections = 0;  // connections that could not be made or were lost
    };
    Counters counters() const;

    // The record text of `line`: control bytes and bytes that are not
    // UTF-8 escaped, cut to `maxBytes` (at a character boundary) with a
    // note of the bytes cut.
    static std::string recordText(const std::string& line, std::size_t maxBytes);

  private:
    struct Connection;
    void run();
    void wake();
    // Drops the oldest records while the queue is over its limits; call
    // with mutex_ held.
    void dropOldestBeyondLimits();

    const Options options_;
    int wakeFd_ = -1;  // an eventfd that log() and shutdown() signal

    mutable std::mutex mutex_;
    std::string token_;              // GUARDED_BY(mutex_)
    std::deque<std::string> queue_;  // GUARDED_BY(mutex_): record texts, oldest first
    std::size_t queuedBytes_ = 0;    // GUARDED_BY(mutex_)
    uint64_t unreportedDrops_ = 0;   // GUARDED_BY(mutex_)
    bool warnedNoToken_ = false;     // GUARDED_BY(mutex_)
    bool stopping_ = false;          // GUARDED_BY(mutex_)
    Counters counters_;              // GUARDED_BY(mutex_)
    std::thread sender_;             // GUARDED_BY(mutex_): started by the first line
    std::mutex shutdownMutex_;       // one shutdown() at a time
};

}  // namespace tolva
