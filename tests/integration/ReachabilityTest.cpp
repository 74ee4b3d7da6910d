// Reachability: the TCP test and the system watch on loopback sockets, and
// the test double that other tests flip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/Reachability.h"
#include "support/MainLoop.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// A TCP listener on an ephemeral loopback port, for as long as it lives.
class Listener {
  public:
    // On `port`, or an ephemeral one when 0.
    explicit Listener(int backlog = 16, int port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, backlog);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Answers of one-off tests, in the order they arrive.
struct Answers {
    std::vector<std::pair<std::string, bool>> received;
    bool allOnMainThread = true;

    ReachabilityService::Answer recordAs(const std::string& name) {
        return [this, name](bool reachable) {
            allOnMainThread = allOnMainThread && Dispatch::isMainThread();
            received.emplace_back(name, reachable);
        };
    }
};

// Callbacks of a watch, gathered from whatever thread they run on.
struct Findings {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reports;
    std::vector<std::thread::id> threads;

    void attach(Reachability& watch) {
        watch.setReachableCallback([this](Reachability&) { add(true); });
        watch.setUnreachableCallback([this](Reachability&) { add(false); });
    }
    void add(bool reachable) {
        std::lock_guard<std::mutex> guard(mutex);
        reports.push_back(reachable);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return reports.size() >= count; });
    }
};

TEST(CanConnect, AnswersWhetherATcpConnectionOpens) {
    Listener open;
    Listener closed;
    closed.close();
    struct Case {
        std::string host;
        bool reachable;
    };
    const Case cases[] = {
        {open.hostAndPort(), true},      {"localhost:" + std::to_string(open.port()), true},
        {closed.hostAndPort(), false},   {"", false},
        {"no-such-host.invalid", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemReachabilityService::canConnect(c.host, 2.0), c.reachable) << c.host;
    }
}

TEST(CanConnect, GivesUpAtItsTimeOut) {
    // A non-routable address: the attempt hangs, fails at once where there
    // is no route, or is answered by an intercepting proxy; whichever, the
    // answer comes within the time-out.
    const auto started = std::chrono::steady_clock::now();
    SystemReachabilityService::canConnect("10.255.255.1:443", 0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(SystemReachability, OneOffTestsConnectOffTheMainThreadAndAnswerOnTheMainQueue) {
    SystemReachabilityService service(60.0);
    Listener open;
    Listener closed;
    closed.close();
    test::SilentTcpPeer silent;
    Answers answers;
    service.canReach(silent.hostAndPort(), answers.recordAs("silent"));
    service.canReach(open.hostAndPort(), answers.recordAs("open"));
    service.canReach(closed.hostAndPort(), answers.recordAs("closed"));

    // The main loop runs, and the other tests answer, while the silent host
    // keeps its test waiting.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.received.size() == 2; }));
    EXPECT_TRUE(answers.allOnMainThread);
    std::sort(answers.received.begin(), answers.received.end());
    EXPECT_EQ(answers.received,
              (std::vector<std::pair<std::string, bool>>{{"closed", false}, {"open", true}}));

    // Shutting down ends the waiting test without an answer; tests asked for
    // afterwards answer false.
    service.shutdown();
    service.canReach(open.hostAndPort(), answers.recordAs("after shutdown"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.received.size() == 3; }));
    EXPECT_EQ(answers.received.back(), std::make_pair(std::string("after shutdown"), false));
}

// A test that shutdown() ends while its connection attempt waits on the
// socket must leave nothing behind; LeakSanitizer checks at the program's
// end. (A stop that GLib's sources saw on the stopping thread while the
// attempt's thread destroyed them left one source behind now and then, so
// the rounds are many: a hundred found it about one time in three.)
TEST(SystemReachability, ShutdownDuringAttemptsLeavesNothingBehind) {
    test::SilentTcpPeer silent;
    for (int round = 0; round < 200; ++round) {
        Listener open;  // its queue of connections never accepted fills up
        SystemReachabilityService service(60.0);
        Answers answers;
        service.canReach(silent.hostAndPort(), answers.recordAs("silent"));
        service.canReach(open.hostAndPort(), answers.recordAs("open"));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.received.size() == 1; }));
        service.shutdown();
        EXPECT_EQ(answers.received.front(), std::make_pair(std::string("open"), true));
    }
}

TEST(SystemReachability, ReportsTheFirstFindingOnItsOwnThread) {
    SystemReachabilityService service(2.0);
    Listener open;
    Listener closed;
    closed.close();

    auto up = service.reachabilityWithHostname(open.hostAndPort());
    auto down = service.reachabilityWithHostname(closed.hostAndPort());
    Findings upFindings;
    Findings downFindings;
    upFindings.attach(*up);
    downFindings.attach(*down);
    ASSERT_TRUE(up->startNotifier());
    ASSERT_TRUE(down->startNotifier());

    ASSERT_TRUE(upFindings.waitFor(1));
    ASSERT_TRUE(downFindings.waitFor(1));
    EXPECT_EQ(upFindings.reports, std::vector<bool>{true});
    EXPECT_EQ(downFindings.reports, std::vector<bool>{false});
    EXPECT_NE(upFindings.threads[0], std::this_thread::get_id());
    EXPECT_NE(upFindings.threads[0], downFindings.threads[0]) << "one queue per watch";
    EXPECT_TRUE(up->isReachable());
    EXPECT_FALSE(down->isReachable());

    up->stopNotifier();
    up->stopNotifier();
    down.reset();
}

TEST(SystemReachability, StopsFromItsOwnCallback) {
    SystemReachabilityService service(2.0);
    Listener open;
    auto watch = service.reachabilityWithHostname(open.hostAndPort());
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    watch->setReachableCallback([&](Reachability& self) {
        self.stopNotifier();
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        stopped.notify_all();
    });
    ASSERT_TRUE(watch->startNotifier());
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(stopped.wait_for(lock, 10s, [&] { return done; }));
}

// A host that stops answering, and answers again, on a network that does not
// change: the watch notices at its steady interval, or at once when asked.
TEST(SystemReachability, FindsAHostThatGoesAndComesBackWithoutANetworkChange) {
    struct Case {
        const char* name;
        double recheckSeconds;  // 0: none
        bool askAgain;
    };
    for (const Case& c :
         {Case{"at the steady interval", 0.1, false}, Case{"when asked to probe again", 0, true}}) {
        SCOPED_TRACE(c.name);
        SystemReachabilityService service(2.0, c.recheckSeconds);
        // Probes are never accepted: a long queue keeps them from filling it.
        auto host = std::make_unique<Listener>(1024);
        const int port = host->port();
        auto watch = service.reachabilityWithHostname(host->hostAndPort());
        Findings findings;
        findings.attach(*watch);
        ASSERT_TRUE(watch->startNotifier());
        ASSERT_TRUE(findings.waitFor(1));

        host.reset();
        if (c.askAgain) watch->probeAgain();
        ASSERT_TRUE(findings.waitFor(2));
        EXPECT_FALSE(watch->isReachable());

        host = std::make_unique<Listener>(1024, port);
        ASSERT_EQ(host->port(), port);
        if (c.askAgain) watch->probeAgain();
        ASSERT_TRUE(findings.waitFor(3));
        EXPECT_EQ(findings.reports, (std::vector<bool>{true, false, true}));
        watch->stopNotifier();
        watch->probeAgain();  // a stopped watch probes no more
    }
}

TEST(FakeReachability, FlipsEveryRunningWatchAndTheOneOffTest) {
    test::FakeReachabilityService service(true);
    auto watch = service.reachabilityWithHostname("probe.example:443");
    auto idle = service.reachabilityWithHostname("probe.example:443");
    Findings findings;
    Findings idleFindings;
    findings.attach(*watch);
    idleFindings.attach(*idle);

    ASSERT_TRUE(watch->startNotifier());
    EXPECT_EQ(findings.reports, std::vector<bool>{true}) << "first finding at start";
    EXPECT_TRUE(watch->isReachable());
    Answers answers;
    service.canReach("probe2.example", answers.recordAs("online"));
    EXPECT_TRUE(answers.received.empty()) << "answered on a later turn";

    service.setReachable(false);
    service.setReachable(false);
    EXPECT_EQ(findings.reports, (std::vector<bool>{true, false})) << "changes only";
    EXPECT_FALSE(watch->isReachable());
    service.canReach("probe2.example", answers.recordAs("offline"));
    EXPECT_TRUE(idleFindings.reports.empty()) << "a watch that was never started stays quiet";

    // Held tests wait until the test answers them.
    service.holdProbes();
    service.canReach("probe2.example", answers.recordAs("held"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.received.size() == 2; }));
    EXPECT_EQ(service.waitingProbes(), 1u);
    EXPECT_TRUE(service.answerProbe(true));
    EXPECT_FALSE(service.answerProbe(true));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.received.size() == 3; }));
    EXPECT_EQ(answers.received, (std::vector<std::pair<std::string, bool>>{
                                    {"online", true}, {"offline", false}, {"held", true}}));
    EXPECT_TRUE(answers.allOnMainThread);

    watch->stopNotifier();
    service.setReachable(true);
    EXPECT_EQ(findings.reports.size(), 2u) << "a stopped watch stays quiet";
    EXPECT_EQ(service.runningWatches(), 0);
    EXPECT_EQ(service.watchesMade(), 2);
    EXPECT_EQ(service.probedHosts(),
              (std::vector<std::string>{"probe2.example", "probe2.example", "probe2.example"}));
}

}  // namespace
}  // namespace tolva
