// The hosted-log client and the live log sink against a real TLS line
// server on loopback (the test CA's "localhost" certificate).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Logging/DDVelmoLiveLogger.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/HostedLog.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/ServerThread.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Directory holding server.pem, server.key and ca.pem; the server side loads the first two, and
// clientOptions() hands ca.pem to the client as the trusted CA unless a case passes another file.
const std::string kCertDir = TOLVA_TEST_CERT_DIR;
// Every line the client ships starts with this token and one space; record() builds the expected
// lines the same way.
constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A line server over TLS: it holds its port from the start (bound), and
// listens only when asked, so a client can meet a port that refuses, one
// that accepts but never answers, and one that serves. Connections are
// served one after the other; each line received is kept.
class TlsLineServer {
  public:
    explicit TlsLineServer(const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        addr.sin_port = 0;
        // A bind failure is recorded as a test failure, but construction goes on, so the case
        // fails later rather than here.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "bind: " << std::strerror(errno);
        }
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        ::pipe2(stopPipe_, O_CLOEXEC);
        // One context with the test certificate and key, shared by every connection's SSL object
        // until the destructor frees it.
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, (kCertDir + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context_, (kCertDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    }

    ~TlsLineServer() {
        const char stop = 's';
        // The stop byte is never read, so it stays readable and every later waitReadable() returns
        // false; this ends both the accept loop and a connection being served.
        [[maybe_unused]] auto written = ::write(stopPipe_[1], &stop, 1);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
        // Freed only after the join, since serveConnection() uses the context until the thread has
        // ended.
        SSL_CTX_free(context_);
    }

    int port() const { return port_; }

    // Takes connections into the kernel's queue but never accepts them:
    // the TLS handshake never gets an answer.
    void listenWithoutAnswering() { ::listen(fd_, 16); }

    // Listens and serves. With `closeAfterLines`, each connection is closed
    // by the server after that many lines.
    void serve(std::optional<size_t> closeAfterLines = std::nullopt) {
        // Set before the thread starts, so the thread reads it without taking the mutex.
        closeAfterLines_ = closeAfterLines;
        ::listen(fd_, 16);
        // listen() comes first, so clients that connect before the loop runs wait in the backlog
        // and are accepted once it does.
        thread_ = test::startServerThread([this] { acceptLoop(); });
    }

    // Waits (at most 30 s) until `count` lines have come; returns them all.
    std::vector<std::string> waitForLines(size_t count) {
        std::unique_lock lock(mutex_);
        // On a timeout this returns the lines that did come, even if fewer than `count`; callers
        // then see the shortfall as a size or content mismatch.
        changed_.wait_for(lock, 30s, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits (at most 30 s) until `count` handshakes have failed.
    bool waitForFailedHandshakes(int count) {
        std::unique_lock lock(mutex_);
        // Returns the predicate's value, so false means the 30 s ran out.
        return changed_.wait_for(lock, 30s, [&] { return failedHandshakes_ >= count; });
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    int closedConnections() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    // Blocks with no timeout until `fd` or the stop pipe is readable; a poll error such as EINTR
    // just polls again. False as soon as the stop pipe is readable, even when `fd` is readable
    // too.
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return !(fds[1].revents & POLLIN);
    }

    void acceptLoop() {
        // Connections are served one at a time: a second client stays in the backlog until the
        // first connection ends, which is why the reconnect case relies on the server closing.
        while (waitReadable(fd_)) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            serveConnection(client);
            ::close(client);
        }
    }

    void serveConnection(int client) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        // A failed handshake (the client rejected the certificate or gave up) is counted and
        // announced, so waitForFailedHandshakes() wakes; it is not counted in connections_.
        if (SSL_accept(ssl) != 1) {
            std::lock_guard lock(mutex_);
            ++failedHandshakes_;
            changed_.notify_all();
            SSL_free(ssl);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        std::string pending;
        size_t linesHere = 0;
        char buffer[16384];
        // Bytes OpenSSL has already decrypted and buffered leave the socket unreadable, so
        // SSL_pending keeps the loop reading them; a stop signal with nothing pending ends the
        // connection.
        while (waitReadable(client) || SSL_pending(ssl)) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // Zero or less means the peer closed or an error occurred; either ends this
            // connection.
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            bool close = false;
            // Only complete lines are kept; a partial line waits in `pending` for its newline.
            // Reads "ab" then "c\nd" yield the line "abc" and leave "d".
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, newline));
                pending.erase(0, newline + 1);
                changed_.notify_all();
                // With closeAfterLines 2 the second line closes the connection; any bytes still in
                // `pending` are discarded.
                if (closeAfterLines_ && ++linesHere == *closeAfterLines_) {
                    close = true;
                    break;
                }
            }
            if (close) break;
        }
        // The TLS close_notify and the socket shutdown let the client see the end now, although
        // acceptLoop() closes the descriptor only after this returns.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::shutdown(client, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        // Reached by every connection that passed the handshake, whether the close came from
        // closeAfterLines, the peer or the stop pipe.
        ++closed_;
    }

    int fd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    SSL_CTX* context_ = nullptr;
    std::optional<size_t> closeAfterLines_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // GUARDED_BY(mutex_)
    int connections_ = 0;             // GUARDED_BY(mutex_)
    int failedHandshakes_ = 0;        // GUARDED_BY(mutex_)
    int closed_ = 0;                  // GUARDED_BY(mutex_): connections the server ended
};

HostedLog::Options clientOptions(const TlsLineServer& server, const std::string& host = "localhost",
                                 const std::string& caFile = kCertDir + "/ca.pem") {
    HostedLog::Options options;
    options.host = host;
    options.port = server.port();
    options.caFile = caFile;
    // Small retry delays keep the tests that wait on failed connections and reconnects well inside
    // their 30 s waits.
    options.firstRetryDelay = 0.02;
    options.maxRetryDelay = 0.1;
    return options;
}

// record("[u]one") gives the token, a space, then "[u]one", which is what the server should
// receive for client.log("[u]one").
std::string record(const std::string& text) { return std::string(kToken) + " " + text; }

// Waits for a condition that another thread makes true (at most 30 s).
template <typename Condition>
bool eventually(Condition condition) {
    // A steady clock keeps the deadline unaffected by changes to the wall clock; the condition is
    // checked every 5 ms.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `work` on another thread and tells whether it ended within 20 s (a
// call that hangs fails the test instead of stalling it).
bool endsSoon(std::function<void()> work) {
    auto done = std::async(std::launch::async, std::move(work));
    return done.wait_for(20s) == std::future_status::ready;
}

// A logger whose one sink is a live log sink of the given user feeding `client`.
std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<DDVelmoLiveLogger>> liveLogger(
    HostedLog& client, std::optional<std::string> user) {
    DDVelmoLiveLogger::Options options;
    // The lambda holds its own copy of `user`, so the sink gives the same name, or none, for every
    // line.
    options.username = [user] { return user; };
    // `client` is captured by reference: it must outlive the logger and sink, which every test
    // ensures by declaring the client first.
    options.ship = [&client](const std::string& line) { client.log(line); };
    auto sink = std::make_shared<DDVelmoLiveLogger>(options);
    return {std::make_shared<spdlog::logger>("live-test", sink), sink};
}

TEST(HostedLogRecordText, EscapesWhatWouldBreakARecordAndCutsLongLines) {
    struct Case {
        std::string line;
        size_t maxBytes;
        std::string expected;
    };
    // Newlines and CRs become backslash escapes, other control bytes and every byte of an invalid
    // UTF-8 sequence (lone, overlong, surrogate, above U+10FFFF, cut short) become uppercase \xHH,
    // and tabs and valid UTF-8 stay. The literals are split so that "d" and "def" are not read as
    // further hex digits, and the length 13 keeps the embedded NUL.
    const std::vector<Case> cases = {
        {"plain text, tabs\tkept", 100, "plain text, tabs\tkept"},
        {"two\nlines\r\nand CR", 100, "two\\nlines\\r\\nand CR"},
        {std::string("nul\0bell\x07"
                     "del\x7f",
                     13),
         100, "nul\\x00bell\\x07del\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 100,
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"lone \xff byte", 100, "lone \\xFF byte"},
        {"overlong \xc0\xaf slash", 100, "overlong \\xC0\\xAF slash"},
        {"surrogate \xed\xa0\x80", 100, "surrogate \\xED\\xA0\\x80"},
        {"beyond \xf4\x90\x80\x80", 100, "beyond \\xF4\\x90\\x80\\x80"},
        {"cut off \xe2\x82", 100, "cut off \\xE2\\x82"},
        {"0123456789", 4, "0123... [6 bytes cut]"},
        // Never half a character: the euro sign does not fit in 5 bytes.
        {"abc\xe2\x82\xac"
         "def",
         5, "abc... [6 bytes cut]"},
        {"", 10, ""},
    };
    // A cut keeps maxBytes bytes and reports the rest: "0123456789" at 4 keeps "0123", 10 − 4 = 6
    // cut. "abc€def" is 9 bytes; 5 would end inside the 3-byte euro, so only "abc" stays and 9 − 3
    // = 6 are reported.
    for (const auto& c : cases) {
        EXPECT_EQ(HostedLog::recordText(c.line, c.maxBytes), c.expected) << c.line;
    }
}

// Two sinks share one client: a sink with no user gives "[]", an empty message still makes a
// record, an embedded newline is escaped so the line stays one record, and all five go over one
// connection.
TEST(HostedLog, LiveLogLinesArriveAsOneRecordEachWithTokenAndUser) {
    TlsLineServer server;
    server.serve();
    HostedLog client(clientOptions(server));
    client.setToken(kToken);
    auto [jane, janeSink] = liveLogger(client, "jane.doe");
    auto [nobody, nobodySink] = liveLogger(client, std::nullopt);

    jane->info("Opened the patient list");
    nobody->info("before anyone logged on");
    jane->warn("");
    jane->error("first line\nsecond line");
    jane->info("rows: {}", 42);

    const auto lines = server.waitForLines(5);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         record("[jane.doe]Opened the patient list"),
                         record("[]before anyone logged on"),
                         record("[jane.doe]"),
                         record("[jane.doe]first line\\nsecond line"),
                         record("[jane.doe]rows: 42"),
                     }));
    EXPECT_EQ(client.counters().connections, 1u);
}

TEST(HostedLog, AFormatterSetOnTheSinkRendersTheTextAndAnEmptyRenderingIsDropped) {
    TlsLineServer server;
    server.serve();
    HostedLog client(clientOptions(server));
    client.setToken(kToken);
    auto [logger, sink] = liveLogger(client, "jane.doe");

    // An empty pattern renders nothing, so nothing is shipped; "%l|%v" then gives the level name
    // and the text.
    sink->set_pattern("");
    logger->info("rendered as nothing");
    sink->set_pattern("%l|%v");
    logger->warn("rendered");

    const auto lines = server.waitForLines(1);
    EXPECT_EQ(lines, std::vector<std::string>{record("[jane.doe]warning|rendered")});
    // Lines arrive in order, so with the rendered line first, the earlier empty rendering was
    // never sent.
    EXPECT_EQ(server.lines().size(), 1u);
}

// The program's set-up: the sink added to the program's logger, the
// shared client configured by the configuration, no session yet.
TEST(HostedLog, TheProgramsSinkShipsTheProgramsLinesWhileItIsAdded) {
    TlsLineServer server;
    server.serve();
    const Json config = {{"hosted_log_host", "localhost"},
                         {"hosted_log_port", server.port()},
                         {"ca_file", kCertDir + "/ca.pem"}};
    // The shared client reads its host, port and CA from the configuration, so the file is written
    // and reloaded before the token is set and lines are logged.
    std::ofstream(Directories::config() / "config.json") << config.dump();
    Config::shared().reload();
    HostedLog::sharedInstance().setToken(kToken);
    // Built without options, it has no session user, hence the "[]" prefix in the expected lines.
    auto sink = std::make_shared<DDVelmoLiveLogger>();

    VLOG_WARN_RAW("before the sink is added");
    logging::addSink(sink);
    VLOG_WARN_RAW("while live logging is on");
    logging::removeSink(sink);
    VLOG_WARN_RAW("after the sink is removed");
    logging::addSink(sink);
    // Lines arrive in order, so once "marker" is in, a line logged while the sink was removed
    // would already have arrived before it.
    VLOG_WARN_RAW("marker");

    const auto lines = server.waitForLines(2);
    EXPECT_EQ(lines,
              (std::vector<std::string>{record("[]while live logging is on"), record("[]marker")}));
    logging::removeSink(sink);
}

TEST(HostedLog, WithoutATokenNothingIsQueuedOrSent) {
    TlsLineServer server;
    server.serve();
    HostedLog client(clientOptions(server));

    // Without a token, lines are dropped, not kept for later: only the line logged after
    // setToken() arrives.
    client.log("[jane]dropped: no token yet");
    client.log("[jane]dropped as well");
    client.setToken(kToken);
    client.log("[jane]sent");

    const auto lines = server.waitForLines(1);
    EXPECT_EQ(lines, std::vector<std::string>{record("[jane]sent")});
    EXPECT_TRUE(endsSoon([&] { client.shutdown(); }));
    EXPECT_EQ(server.lines().size(), 1u);
    EXPECT_EQ(client.counters().linesSent, 1u);
}

TEST(HostedLog, LinesQueuedWhileTheServerIsDownArriveInOrderOnceItIsUp) {
    TlsLineServer server;  // bound, not listening: connections are refused
    HostedLog client(clientOptions(server));
    client.setToken(kToken);
    for (int i = 0; i < 3; ++i) client.log("[u]line " + std::to_string(i));
    // Waiting for two failed connections shows the client retried after a refusal before the
    // server starts listening.
    ASSERT_TRUE(eventually([&] { return client.counters().failedConnections >= 2; }));
    EXPECT_TRUE(server.lines().empty());

    server.serve();
    const auto lines = server.waitForLines(3);
    EXPECT_EQ(lines, (std::vector<std::string>{record("[u]line 0"), record("[u]line 1"),
                                               record("[u]line 2")}));
    // The three queued lines go over the first connection that succeeds, in the order they were
    // logged.
    EXPECT_EQ(client.counters().connections, 1u);
}

TEST(HostedLog, AFullQueueDropsTheOldestLinesAndReportsHowMany) {
    TlsLineServer server;
    auto options = clientOptions(server);
    options.maxQueuedLines = 5;
    HostedLog client(options);
    client.setToken(kToken);
    for (int i = 0; i < 12; ++i) client.log("[u]line " + std::to_string(i));
    EXPECT_EQ(client.counters().linesDropped, 7u);

    server.serve();
    const auto lines = server.waitForLines(6);
    // The client first sends a notice with the dropped count, hence 6 lines for 5 queued.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         record("[HostedLog] 7 lines were dropped: the send queue was full"),
                         record("[u]line 7"), record("[u]line 8"), record("[u]line 9"),
                         record("[u]line 10"), record("[u]line 11")}));
}

TEST(HostedLog, AServerThatNeverAnswersBlocksNeitherTheCallerNorTheShutdown) {
    TlsLineServer server;
    server.listenWithoutAnswering();
    auto options = clientOptions(server);
    options.maxQueuedLines = 100;
    HostedLog client(options);
    client.setToken(kToken);
    auto logger = liveLogger(client, "jane.doe").first;

    EXPECT_TRUE(endsSoon([&] {
        for (int i = 0; i < 5000; ++i) logger->info("line {}", i);
    }));
    // With 100 queued at most, 5000 − 100 = 4900 lines are dropped while the handshake hangs.
    EXPECT_EQ(client.counters().linesDropped, 4900u);
    EXPECT_TRUE(endsSoon([&] { client.shutdown(); }));
    EXPECT_EQ(client.counters().linesSent, 0u);
    client.log("[u]after the shutdown");  // dropped, and no new sender
    EXPECT_EQ(client.counters().linesDropped, 4900u);
}

TEST(HostedLog, ALostConnectionIsMadeAgainAndNoLineIsLostOrSplit) {
    TlsLineServer server;
    server.serve(/*closeAfterLines=*/2);
    HostedLog client(clientOptions(server));
    client.setToken(kToken);

    client.log("[u]one");
    client.log("[u]two");
    // Both lines arrive before the server closes, as closeAfterLines 2 ends the connection right
    // after the second.
    ASSERT_EQ(server.waitForLines(2).size(), 2u);
    // The server has closed; the client finds out before it writes again.
    ASSERT_TRUE(eventually([&] { return server.closedConnections() == 1; }));
    client.log("[u]three");
    client.log("[u]four");

    const auto lines = server.waitForLines(4);
    EXPECT_EQ(lines, (std::vector<std::string>{record("[u]one"), record("[u]two"),
                                               record("[u]three"), record("[u]four")}));
    // The second connection is the reconnect after the server's close.
    EXPECT_EQ(client.counters().connections, 2u);
}

TEST(HostedLog, ShutdownSendsWhatIsQueuedOverTheOpenConnection) {
    TlsLineServer server;
    server.serve();
    HostedLog client(clientOptions(server));
    client.setToken(kToken);
    client.log("[u]first");
    // After the first line the connection is open, so the 200 lines logged next are queued behind
    // it.
    ASSERT_EQ(server.waitForLines(1).size(), 1u);

    for (int i = 0; i < 200; ++i) client.log("[u]queued " + std::to_string(i));
    EXPECT_TRUE(endsSoon([&] { client.shutdown(); }));

    // 1 + 200 lines: shutdown() sends the whole queue before it returns.
    const auto lines = server.waitForLines(201);
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.back(), record("[u]queued 199"));
}

// The peer must show a certificate of a trusted CA for the host name the
// client asked for; otherwise nothing is sent.
TEST(HostedLog, APeerThatCannotBeVerifiedGetsNoLine) {
    struct Case {
        const char* what;
        std::string serverAddress;
        std::string host;
        std::string caFile;
    };
    const std::vector<Case> cases = {
        {"test CA not trusted", "127.0.0.1", "localhost", ""},
        {"name not in the certificate", "127.0.0.2", "127.0.0.2", kCertDir + "/ca.pem"},
    };
    // Each case gets its own server and client; the client is destroyed before the server, in
    // reverse order of declaration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsLineServer server(c.serverAddress);
        server.serve();
        HostedLog client(clientOptions(server, c.host, c.caFile));
        client.setToken(kToken);
        client.log("[jane]patient data");
        // The server sees the failed handshake, the client counts a failed connection, and no line
        // and no successful connection follow.
        EXPECT_TRUE(server.waitForFailedHandshakes(1));
        EXPECT_TRUE(eventually([&] { return client.counters().failedConnections >= 1; }));
        EXPECT_TRUE(endsSoon([&] { client.shutdown(); }));
        EXPECT_TRUE(server.lines().empty());
        EXPECT_EQ(client.counters().connections, 0u);
    }
}

}  // namespace
}  // namespace tolva
