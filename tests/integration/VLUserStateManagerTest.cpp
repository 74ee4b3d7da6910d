// The session state manager on fake seams, re-authenticating against the fake
// remote server over HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLMemoryCache.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/Dispatch.h"
#include "Platform/Reachability.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/S3Peer.h"
#include "support/SessionFixture.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

using test::ScriptedReply;
using Names = std::vector<std::string>;

// Rows in the three cache tables.
std::int64_t cachedRows() {
    // Both queries below rely on the store's read() handing back what the lambda returns. The
    // three counts are summed in one statement, so after fillCache() an untouched cache reads 3
    // (one row per table) and an emptied one reads 0.
    return Store::defaultStore()->read([](Db& db) {
        auto statement = db.prepare(
            "SELECT (SELECT count(*) FROM cached_url) + (SELECT count(*) FROM cached_object) + "
            "(SELECT count(*) FROM cached_post)");
        statement.step();
        return statement.integer(0);
    });
}

// Inserts exactly one row into each of the three cache tables. The cached_object row takes
// last_insert_rowid() to point at the cached_url row inserted just before it, so these statements
// must stay in this order. A failed save stops only this helper, not the calling test, since fatal
// gtest assertions return from the function they are in.
void fillCache() {
    ASSERT_TRUE(Store::defaultStore()->blockingSave([](Db& db) {
        db.exec(
            "INSERT INTO cached_url (tablename, path, content, type) "
            "VALUES ('form-patient', 'api/form/patient', '[]', 1);"
            "INSERT INTO cached_object (cached_url, id, content) "
            "VALUES (last_insert_rowid(), '7', '{\"id\":7}');"
            "INSERT INTO cached_post (url, type, id, tablename, content) "
            "VALUES ('http://localhost:36869/api/form/patient/7', 1, '7', 'patient', '{}');");
    }));
}

// Writes set aside at a user switch.
std::int64_t setAsideRows() {
    // Polled by the upload test: rows stay in set_aside_post until their upload has been stored,
    // then drop to 0.
    return Store::defaultStore()->read([](Db& db) {
        auto statement = db.prepare("SELECT count(*) FROM set_aside_post");
        statement.step();
        return statement.integer(0);
    });
}

// A secure, httpOnly cookie named session for localhost. With withExpiry it expires 24 hours from
// now, which lets the keychain test check that the saved copy has no expiry.
Cookie sessionCookie(const std::string& value, bool withExpiry) {
    Cookie cookie;
    cookie.name = "session";
    cookie.value = value;
    cookie.domain = "localhost";
    cookie.secure = true;
    cookie.httpOnly = true;
    if (withExpiry) cookie.expires = std::chrono::system_clock::now() + std::chrono::hours(24);
    return cookie;
}

// Adds two helpers on top of SessionFixture, whose members (manager, server, keychain, defaults,
// the reachability fakes, the log) all the tests share.
class VLUserStateManagerTest : public test::SessionFixture {
  protected:
    // Once the start-up's re-authentications (`statusChecks` of them) are
    // through: the state reached and what was posted; then the manager goes.
    void expectStartUpEndedIn(size_t statusChecks, int state, const Names& posted) {
        // With zero expected checks no "Reauth sucessfull" line can come, so there is nothing to
        // wait for.
        if (statusChecks > 0) {
            EXPECT_TRUE(waitForLog("Reauth sucessfull", statusChecks));
        }
        // Transitions post their notifications on a later main-loop turn, so the queue is run
        // before notifications() is read.
        drainMainQueue();
        EXPECT_EQ(server.requestsTo("/api/status/").size(), statusChecks);
        EXPECT_EQ(manager->state(), state);
        EXPECT_EQ(notifications(), posted);
        // Each start-up case ends here with its manager gone and no recorded notifications. The
        // next case's makeManager() then starts from the stored session alone.
        destroyManager();
        forgetNotifications();
    }

    // Brings a fresh manager to `state` through setState(), then forgets the
    // notifications that took.
    void bringTo(int state) {
        // Every starting state begins from a stored logged-off session for "demo". Logged off
        // returns right after construction. Every other state goes through a log-on first, and
        // disconnected is then entered from logged on. The queue is drained and its notifications
        // dropped, so only the transition under test is seen.
        storeSession(kUserStateLoggedOff, "demo");
        makeManager();
        if (state == kUserStateLoggedOff) return;
        logOnWithoutServer("demo");
        if (state == kUserStateDisconnected) manager->setState(kUserStateDisconnected);
        drainMainQueue();
        forgetNotifications();
    }
};

TEST_F(VLUserStateManagerTest, TransitionsPostTheirNotificationOnALaterTurnAndStoreTheState) {
    struct Case {
        int from;
        int to;
        Names posted;
    };
    // Read as 0 logged off, 1 disconnected and 2 logged on, as the start-up test's case names
    // show. Entering logged on from logged off posts UserIsLoggedOn, but returning to it from
    // disconnected posts nothing.
    const Case cases[] = {
        {0, 2, {"UserIsLoggedOn"}}, {1, 2, {}},  {2, 1, {"UserDisconnected"}},
        {2, 0, {"UserLoggedOff"}},  {1, 0, {"UserLoggedOff"}},
    };
    for (const Case& c : cases) {
        // Labels a failure with its transition, for example "2 -> 1".
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        bringTo(c.from);
        manager->setUsername("demo");
        manager->setState(c.to);
        EXPECT_EQ(manager->state(), c.to);
        // The new state is written to the defaults synchronously, before setState() returns.
        EXPECT_EQ(defaults->integerForKey(kCachedAuthStateKey), c.to);
        // Nothing may be posted while setState() is still running; observers run only once the
        // main queue is drained below.
        EXPECT_TRUE(notifications().empty()) << "posted from inside setState()";
        drainMainQueue();
        EXPECT_EQ(notifications(), c.posted);
        destroyManager();
        forgetNotifications();
    }
}

// Setting the state the manager already holds must be a no-op. That covers the stored state, the
// notifications and the cleaning timer, both when a fresh manager is logged off and when it is
// logged on.
TEST_F(VLUserStateManagerTest, SettingTheCurrentStateWritesAndPostsNothing) {
    makeManager();
    manager->setState(kUserStateLoggedOff);
    drainMainQueue();
    EXPECT_TRUE(defaults->objectForKey(kCachedAuthStateKey).is_null());
    EXPECT_TRUE(notifications().empty());

    logOnWithoutServer("demo");
    // The stored key is removed first, so any rewrite by the repeated log-on would make it
    // reappear.
    defaults->removeObjectForKey(kCachedAuthStateKey);
    // If a new log-on transition ran, it would schedule a cleaning timer and grow this count.
    const int timersBefore = static_cast<int>(cleaningTimerIntervals.size());
    manager->setState(kUserStateLoggedOn);
    drainMainQueue();
    EXPECT_TRUE(defaults->objectForKey(kCachedAuthStateKey).is_null());
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(static_cast<int>(cleaningTimerIntervals.size()), timersBefore);
}

// The observer samples the cache while UserIsLoggedOn is being delivered. Because that happens on
// a later turn, the cache must already be emptied (or kept) by the time any observer can see the
// log-on.
TEST_F(VLUserStateManagerTest, ANewUserEmptiesTheCacheBeforeLoggedOnIsObservedTheSameUserKeepsIt) {
    makeManager();
    std::vector<std::int64_t> rowsWhenObserved;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kUserIsLoggedOnNotification, [&](const Notification&) {
            rowsWhenObserved.push_back(cachedRows());
        });

    struct Step {
        const char* user;
        bool emptied;
    };
    // The first user ever counts as a new one.
    const Step steps[] = {{"demo", true}, {"demo", false}, {"other", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.user);
        fillCache();
        // Set before each log-on to show that the new-user cleaning also clears the synced token,
        // and that a returning user keeps it.
        defaults->setObject(kSyncedTokenKey, "token-1");
        manager->setUsername(step.user);
        manager->setState(kUserStateLoggedOn);
        EXPECT_EQ(cachedRows(), step.emptied ? 0 : 3);
        EXPECT_EQ(defaults->objectForKey(kSyncedTokenKey).is_null(), step.emptied);
        EXPECT_EQ(defaults->stringForKey(kLastLoggedInUserKey), step.user);
        // Emptying the cache tears the store down. It must be set up again before setState()
        // returns, or the next cachedRows() would have no store.
        ASSERT_TRUE(Store::defaultStore()) << "the store was not set up again";
        drainMainQueue();
        // Logging off between steps makes the next setState(kUserStateLoggedOn) a real transition
        // rather than the no-op of setting the current state.
        manager->setState(kUserStateLoggedOff);
        EXPECT_EQ(manager->username(), step.user) << "the user name survives a log-off";
    }
    EXPECT_EQ(rowsWhenObserved, (std::vector<std::int64_t>{0, 3, 0}));
    NotificationCenter::defaultCenter().removeObserver(token);
}

// The queued writes of the user before are not dropped by the next user's
// login: they are set aside (the log says how many) and go to support under
// that user's name; once stored there, the device's copy goes. The new user
// sees nothing of them.
TEST_F(VLUserStateManagerTest, ANewUsersLoginSetsThePreviousUsersQueueAsideAndSendsItToSupport) {
    std::string error;
    // Starts a fake S3 endpoint. On failure it returns null and fills error.
    const std::unique_ptr<test::S3Peer> peer = test::S3Peer::start({}, &error);
    ASSERT_TRUE(peer) << error;
    TolvaLogFileManager::Options uploads;
    // The session's user name, as the program's uploader takes it.
    uploads.username = [this] { return manager->username(); };
    uploads.cloudSettings = [cloud = peer->cloudSettings()] { return cloud; };
    uploads.keyPrefix = [] { return std::string("KQRM"); };
    TolvaLogFileManager uploader(uploads);
    // Assigned before makeManager(), like the other manager settings these tests change, so the
    // manager made there uploads through this uploader.
    managerUploader = &uploader;

    makeManager();
    logOnWithoutServer("alice");
    // Two queued writes for alice, both in cached_post, so cachedRows() reads 2 while they stay.
    ASSERT_TRUE(Store::defaultStore()->blockingSave([](Db& db) {
        db.exec(
            "INSERT INTO cached_post (url, type, id, tablename, content) VALUES "
            "('http://localhost:36869/api/form/patient/7', 1, '7', 'patient', '{\"a\":1}'),"
            "('http://localhost:36869/api/form/encounter/4294967297', 0, '4294967297', "
            "'encounter', '{}');");
    }));
    // A log-off alone does not touch the queue; only the next, different user's log-on does.
    manager->setState(kUserStateLoggedOff);

    // The same user again keeps the queue and sends nothing.
    logOnWithoutServer("alice");
    EXPECT_EQ(cachedRows(), 2);
    manager->setState(kUserStateLoggedOff);

    logOnWithoutServer("bob");
    // bob's log-on moves alice's two writes out of the cache tables into set_aside_post and logs
    // their count.
    EXPECT_EQ(cachedRows(), 0) << "the next user sees the previous user's writes";
    EXPECT_TRUE(log->contains("Setting 2 queued writes of the previous user aside"));
    // The set-aside rows are deleted only after the upload has stored them, so this waits up to 60
    // for the upload to finish.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return setAsideRows() == 0; }, 60))
        << "the writes stay set aside after their upload";
    EXPECT_TRUE(log->contains("Upload Complete"));

    const std::vector<std::string> keys = peer->keys();
    ASSERT_EQ(keys.size(), 1u);
    // The key carries alice although the manager holds bob by now. The uploaded writes are filed
    // under the user they came from.
    EXPECT_TRUE(keys[0].starts_with("KQRM,alice/savedata_alice_")) << keys[0];
    // Parsing with exceptions off turns a malformed upload into a discarded value, which fails the
    // comparison below instead of throwing.
    const Json sent = Json::parse(test::readFile(peer->objectPath(keys[0])), nullptr, false);
    // Each row becomes an object: the table is "form-" plus the row's tablename, and data is the
    // row's content kept as a string. For example, patient with {"a":1} becomes form-patient with
    // "{\"a\":1}".
    EXPECT_EQ(sent, Json::parse(R"([{"table": "form-patient", "id": "7", "data": "{\"a\":1}"},
                                    {"table": "form-encounter", "id": "4294967297", "data": "{}"}])"));
}

// With the store torn down, cleanAndResetupDB() sets it up again. Unlike the new-user cleaning, it
// leaves the synced token in place.
TEST_F(VLUserStateManagerTest, CleanAndResetupDBOnlySetsUpAStoreThatIsNotSetUp) {
    makeManager();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    defaults->setObject(kSyncedTokenKey, "kept");
    manager->cleanAndResetupDB();
    EXPECT_TRUE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    EXPECT_EQ(defaults->stringForKey(kSyncedTokenKey), "kept");
}

TEST_F(VLUserStateManagerTest, ReachabilityMovesBetweenLoggedOnAndDisconnectedUntilALogOff) {
    makeManager();
    logOnWithoutServer("demo");
    // Right after a log-on the session's watch reports the fake network, which starts reachable.
    EXPECT_TRUE(manager->clientHasInternet());

    struct Step {
        bool reachable;
        int state;
        Names posted;
    };
    // While logged on, losing the network moves to disconnected and posts UserDisconnected.
    // Regaining it returns to logged on silently, and a repeated reachable report changes nothing.
    const Step whileLoggedOn[] = {
        {false, kUserStateDisconnected, {"UserDisconnected"}},
        {true, kUserStateLoggedOn, {}},
        {true, kUserStateLoggedOn, {}},
    };
    for (const Step& step : whileLoggedOn) {
        sessionReachability.setReachable(step.reachable);
        drainMainQueue();
        EXPECT_EQ(manager->state(), step.state);
        EXPECT_EQ(notifications(), step.posted);
        EXPECT_EQ(manager->clientHasInternet(), step.reachable);
        forgetNotifications();
    }

    // A log-off stops the watch. Later flips of the network then move no state, and
    // clientHasInternet() stays false whatever the network does.
    manager->setState(kUserStateLoggedOff);
    drainMainQueue();
    forgetNotifications();
    EXPECT_EQ(sessionReachability.runningWatches(), 0);
    for (bool reachable : {false, true}) {
        sessionReachability.setReachable(reachable);
        drainMainQueue();
        EXPECT_EQ(manager->state(), kUserStateLoggedOff);
        EXPECT_FALSE(manager->clientHasInternet()) << "no watch runs after a log-off";
    }
    EXPECT_TRUE(notifications().empty());

    // Each log-on makes exactly one new watch, and its first finding is reachable again.
    const int watchesBefore = sessionReachability.watchesMade();
    logOnWithoutServer("demo");
    EXPECT_EQ(sessionReachability.watchesMade(), watchesBefore + 1);
    EXPECT_TRUE(manager->clientHasInternet());
}

TEST_F(VLUserStateManagerTest, StartUpRestoresTheSessionAndReauthenticatesWhenOnline) {
    struct Case {
        const char* name;
        int stored;
        bool network;
        size_t statusChecks;
        int state;
        Names posted;
    };
    // Worked through: a stored disconnected session online is re-authenticated twice, once per
    // reachability test, and ends logged on. Stored logged on needs one check. Offline, nothing
    // reaches the server. Restoring disconnected posts UserIsLoggedOn, while restoring logged on
    // posts nothing until the watch reports offline.
    const Case cases[] = {
        {"logged off", 0, true, 0, 0, {}},
        {"disconnected, offline", 1, false, 0, 1, {"UserIsLoggedOn"}},
        {"disconnected, online", 1, true, 2, 2, {}},
        {"logged on, online", 2, true, 1, 2, {}},
        // The watch's first finding moves it on.
        {"logged on, offline", 2, false, 0, 1, {"UserDisconnected"}},
    };
    // Every status check succeeds, so the outcome depends only on the stored state and the
    // network.
    server.setReply("/api/status/", ScriptedReply::content(200, R"({"session": "active"})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        storeSession(c.stored, "demo");
        // The restored user needs a password in the keychain. The password test shows that a user
        // name without one logs a logged-on session off.
        keychain.setPassword("secret", kPasswordKeychainService, "demo");
        sessionReachability.setReachable(c.network);
        makeManager();
        // The user name is restored from the stored session during construction.
        EXPECT_EQ(manager->username(), "demo");
        expectStartUpEndedIn(c.statusChecks, c.state, c.posted);
    }
}

// The start-up's two reachability tests wait here until the test answers
// them: meanwhile the main loop runs other work and nothing of the start-up's
// later steps has happened; each answer then brings the steps that follow it,
// in order.
TEST_F(VLUserStateManagerTest, StartUpGoesOnWhenItsReachabilityTestsAnswer) {
    struct Case {
        const char* name;
        bool network;
        size_t statusChecks;
        int state;
        Names posted;
        const char* lineAfterFirstAnswer;  // none when the first answer logs nothing
        const char* lineAfterSecondAnswer;
    };
    const Case cases[] = {
        {"online",
         true,
         2,
         kUserStateLoggedOn,
         {},
         "We have internet, re-authenticating user...",
         "We were disconnected, and now have internet, reauthenticate user..."},
        {"offline",
         false,
         0,
         kUserStateDisconnected,
         {"UserIsLoggedOn"},
         nullptr,
         "We were disconnected, and still don't have internet..."},
    };
    server.setReply("/api/status/", ScriptedReply::content(200, R"({"session": "active"})"));
    // From here on the fake keeps each reachability probe waiting until answerProbe() is called,
    // so each step of the start-up can be observed.
    sessionReachability.holdProbes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        storeSession(kUserStateDisconnected, "demo");
        keychain.setPassword("secret", kPasswordKeychainService, "demo");
        sessionReachability.setReachable(c.network);
        // Lines of this case only.
        const auto logged = [&, before = log->text().size()](const std::string& line) {
            return log->text().find(line, before) != std::string::npos;
        };
        makeManager();
        // Construction returned with its first probe still unanswered, so the start-up does not
        // wait for it.
        EXPECT_EQ(sessionReachability.waitingProbes(), 1u);

        bool otherWorkRan = false;
        // The posted block only runs if the main loop keeps turning while the probe is pending.
        Dispatch::main([&] { otherWorkRan = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return otherWorkRan; }));
        EXPECT_EQ(manager->state(), kUserStateDisconnected);
        EXPECT_FALSE(logged("We have internet"));
        EXPECT_FALSE(logged("We were disconnected"));
        EXPECT_TRUE(notifications().empty());

        // After the first answer, a stored disconnected state is probed a second time, and only
        // its answer may log the disconnected branch's line.
        ASSERT_TRUE(sessionReachability.answerProbe(c.network));
        ASSERT_TRUE(test::runMainLoopUntil([&] {
            return sessionReachability.waitingProbes() == 1;
        })) << "a stored disconnected state is tested a second time";
        // The offline first answer logs nothing, hence null in its case.
        if (c.lineAfterFirstAnswer) {
            EXPECT_TRUE(logged(c.lineAfterFirstAnswer));
        }
        EXPECT_FALSE(logged("We were disconnected"));
        EXPECT_EQ(manager->state(), kUserStateDisconnected);

        ASSERT_TRUE(sessionReachability.answerProbe(c.network));
        // The second answer yields the disconnected branch's line. After that the start-up
        // finishes as in the table test.
        EXPECT_TRUE(waitForLog(c.lineAfterSecondAnswer));
        expectStartUpEndedIn(c.statusChecks, c.state, c.posted);
    }
}

// The same with the system's TCP test and a probe host that never answers:
// the manager is made at once and the main loop keeps running until the
// tests give up.
TEST_F(VLUserStateManagerTest, StartUpDoesNotWaitOnTheMainThreadForASilentProbeHost) {
    test::SilentTcpPeer silent;
    SystemReachabilityService system(1.0);
    managerReachability = &system;
    // Both probe hosts point at the peer that never answers.
    managerProbeHost = silent.hostAndPort();
    managerProbeHost2 = silent.hostAndPort();
    storeSession(kUserStateDisconnected, "demo");
    keychain.setPassword("secret", kPasswordKeychainService, "demo");

    // Had the probe run synchronously on the main thread, its give-up line would already be logged
    // when makeManager() returns.
    makeManager();
    EXPECT_FALSE(log->contains("We were disconnected, and still don't have internet..."))
        << "the start-up tested the probe host on the main thread";
    bool otherWorkRan = false;
    Dispatch::main([&] { otherWorkRan = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return otherWorkRan; }));
    EXPECT_FALSE(log->contains("We were disconnected, and still don't have internet..."));

    // Once the tests give up, the outcome is that of an offline start-up: disconnected, with
    // UserIsLoggedOn posted.
    EXPECT_TRUE(waitForLog("We were disconnected, and still don't have internet..."));
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateDisconnected);
    EXPECT_EQ(notifications(), Names{"UserIsLoggedOn"});
    destroyManager();
}

// A remote that stumbles while the start-up re-authenticates (an error
// status with the network up) does not end the session: it waits,
// disconnected, with its password and cookie, is checked again, and is
// logged on once the remote confirms it. A log-off made meanwhile stands.
TEST_F(VLUserStateManagerTest, AStumblingRemoteAtStartUpKeepsTheSessionAndIsCheckedAgain) {
    // A short recheck delay, so the second status check comes quickly.
    managerRecheckSeconds = 0.01;
    storeSession(kUserStateLoggedOn, "demo");
    keychain.setPassword("secret", kPasswordKeychainService, "demo");
    // The session cookie is kept in the keychain as the JSON text of its property list. The
    // start-up restores it, and the status checks send it.
    keychain.setPassword(JSONString(sessionCookie("token-A", false).propertyList()).value(),
                         kSessionCookieKeychainService, "demo");
    server.setReply("/api/status/", ScriptedReply::content(500, "<h1>Server Error</h1>",
                                                           "text/html"));
    makeManager();
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return manager->state() == kUserStateDisconnected;
    }));
    // The failed check cost neither the password, the saved cookie nor the restored cookie.
    EXPECT_EQ(keychain.passwordFor(kPasswordKeychainService, "demo"), "secret");
    EXPECT_TRUE(keychain.passwordFor(kSessionCookieKeychainService, "demo"));
    EXPECT_EQ(cookies.cookies().size(), 1u);

    // Checked again while the remote still fails, then once it answers.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return server.requestsTo("/api/status/").size() >= 2;
    }));
    server.setReply("/api/status/", ScriptedReply::content(200, R"({"session": "active"})"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == kUserStateLoggedOn; }));
    drainMainQueue();
    EXPECT_EQ(notifications(), Names{"UserDisconnected"});
    // The confirming check carried the cookie restored from the keychain.
    EXPECT_EQ(server.requestsTo("/api/status/").back().cookie("session"), "token-A");

    // A check that fails after a log-off leaves the session logged off.
    forgetNotifications();
    server.setReply("/api/status/", ScriptedReply::content(503, "{}"));
    // The reply is held so the log-off below lands while this check is still in flight.
    server.holdReplies("/api/status/");
    const size_t checks = server.requestsTo("/api/status/").size();
    client->reauthenticateUser();
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return server.requestsTo("/api/status/").size() > checks;
    }));
    // When the held failure arrives after the log-off, the check only logs that the session is
    // kept. It must not move the state back to disconnected.
    manager->setState(kUserStateLoggedOff);
    server.releaseReplies("/api/status/");
    EXPECT_TRUE(waitForLog("the session is kept"));
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    EXPECT_EQ(notifications(), Names{"UserLoggedOff"});
}

// Started while its probe host could not be reached, the session goes
// online once the host answers again, though the network never changed
// (the program's own watch, probing a loopback port).
TEST_F(VLUserStateManagerTest, AProbeHostThatAnswersAgainBringsTheSessionBackOnline) {
    // Nothing listens on this port yet, so the watch's first probes fail and the start-up ends
    // disconnected.
    const int port = test::closedLoopbackPort();
    SystemReachabilityService watching(2.0, 0.1);
    managerReachability = &watching;
    managerProbeHost = managerProbeHost2 = "127.0.0.1:" + std::to_string(port);
    storeSession(kUserStateLoggedOn, "demo");
    keychain.setPassword("secret", kPasswordKeychainService, "demo");
    makeManager();
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return manager->state() == kUserStateDisconnected; }, 30));
    EXPECT_FALSE(manager->clientHasInternet());

    // The host answers on the same port.
    const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    // Lets the bind succeed on a port that was in use shortly before.
    setsockopt(host, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(host, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(host, 1024), 0);
    // Only the watch's repeated probing can notice the listener, since the network as such never
    // changed.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return manager->state() == kUserStateLoggedOn; }, 30));
    EXPECT_TRUE(manager->clientHasInternet());
    destroyManager();
    watching.shutdown();
    close(host);
}

TEST_F(VLUserStateManagerTest, SessionCookieIsKeptWithoutItsExpiryAndRestoredAtStartUp) {
    makeManager();
    manager->setUsername("demo");
    // The cookie is set with an expiry before the log-on, which is the transition that saves it.
    cookies.setCookie(sessionCookie("token-A", /*withExpiry=*/true));
    manager->setState(kUserStateLoggedOn);

    const auto saved = keychain.passwordFor(kSessionCookieKeychainService, "demo");
    ASSERT_TRUE(saved);
    const auto properties = objectFromJSONString(*saved);
    ASSERT_TRUE(properties);
    // The saved copy drops the expiry but keeps the value, and is written indented, so it spans
    // several lines.
    EXPECT_FALSE(properties->contains("Expires"));
    EXPECT_EQ(properties->value("Value", ""), "token-A");
    EXPECT_NE(saved->find('\n'), std::string::npos) << "written as indented JSON";

    destroyManager();
    cookies.deleteAllCookies();
    // Offline, the start-up sends no status check, as in the start-up table's offline cases, so
    // only the restore is exercised.
    sessionReachability.setReachable(false);
    makeManager();
    const auto restored = cookies.cookies();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].value, "token-A");
    // Restored without an expiry, the cookie lasts only for the session.
    EXPECT_FALSE(restored[0].expires);
    EXPECT_TRUE(manager->readsSessionCookieFromKeyChain());

    // A log-off wipes every cookie and the saved copy (once the start-up,
    // which waits for its reachability test, is over).
    drainMainQueue();
    // A second, unrelated cookie shows that the log-off clears every cookie, not just the session
    // one.
    cookies.setCookie(sessionCookie("other", false));
    manager->setState(kUserStateLoggedOff);
    EXPECT_TRUE(cookies.isEmpty());
    EXPECT_FALSE(keychain.passwordFor(kSessionCookieKeychainService, "demo"));
    EXPECT_FALSE(manager->readsSessionCookieFromKeyChain());
}

TEST_F(VLUserStateManagerTest, CookieLinesOfTheSessionManagerDoNotShowTheValue) {
    // Verbose system-log lines: they reach stderr only on a verbose console.
    test::VerboseConsole console;
    testing::internal::CaptureStderr();
    makeManager();
    manager->setUsername("demo");
    cookies.setCookie(sessionCookie("very-secret-token", true));
    manager->setState(kUserStateLoggedOn);
    // Making the manager again also exercises the restore path's logging.
    destroyManager();
    makeManager();
    const std::string systemLog = testing::internal::GetCapturedStderr();
    // Both lines must appear, or the check that the token is absent would prove nothing.
    EXPECT_NE(systemLog.find("cookieString:"), std::string::npos);
    EXPECT_NE(systemLog.find("jsonDict:"), std::string::npos);
    EXPECT_EQ(systemLog.find("very-secret-token"), std::string::npos);
}

TEST_F(VLUserStateManagerTest, PasswordLivesInTheKeychainUnderTheUserName) {
    makeManager();
    // Without a user name, setPassword() stores nothing and password() returns an empty string.
    manager->setPassword("nobody's");
    EXPECT_EQ(keychain.size(), 0u) << "no user name, nothing stored";
    EXPECT_EQ(manager->password(), "");

    manager->setUsername("demo");
    manager->setPassword("pw");
    EXPECT_EQ(keychain.passwordFor(kPasswordKeychainService, "demo"), "pw");
    EXPECT_EQ(manager->password(), "pw");

    // The log-off removes the password and clears the auth token in memory and in the defaults.
    // The user name stays in both places.
    manager->setState(kUserStateLoggedOn);
    manager->setAuthToken("auth");
    manager->setState(kUserStateLoggedOff);
    drainMainQueue();
    forgetNotifications();
    EXPECT_FALSE(keychain.passwordFor(kPasswordKeychainService, "demo"));
    EXPECT_FALSE(manager->authToken());
    EXPECT_TRUE(defaults->objectForKey(kCachedAuthTokenKey).is_null());
    EXPECT_EQ(manager->username(), "demo");
    EXPECT_EQ(defaults->stringForKey(kCachedUsernameKey), "demo");

    // A user name without a password logs an error and a log-off, which
    // changes nothing here.
    EXPECT_EQ(manager->password(), "");
    EXPECT_TRUE(log->contains("We have a username but no password!"));
    drainMainQueue();
    EXPECT_TRUE(notifications().empty());

    // While logged on the same finding logs the user off.
    logOnWithoutServer("demo");
    // With the password removed behind the manager's back, the next password() read logs the
    // session off before returning.
    keychain.deletePassword(kPasswordKeychainService, "demo");
    EXPECT_EQ(manager->password(), "");
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
}

TEST_F(VLUserStateManagerTest, RemoteSessionEndsLogOff) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        size_t alerts;
    };
    // Both statuses end the session. Only 410 raises an alert, and since alerts are not reset, the
    // count is cumulative: 0 after 401, then 1 after 410.
    const Case cases[] = {
        {"401", ScriptedReply::content(401, R"({"error": "Not logged in"})"), 0},
        {"410, session taken over", ScriptedReply::content(410, "{}"), 1},
    };
    makeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logOnWithoutServer("demo");
        server.setReply("/api/patients/", c.reply);
        bool failed = false;
        client->get(
            server.url("/api/patients/"), false, false, {},
            [](RemoteOperation&, const ResponseObject&) {},
            [&](RemoteOperation&, const Error&) { failed = true; });
        // The failure handler and the log-off may come in either order, so the wait is for both.
        EXPECT_TRUE(test::runMainLoopUntil([&] {
            return failed && manager->state() == kUserStateLoggedOff;
        }));
        drainMainQueue();
        EXPECT_EQ(notifications(), Names{"UserLoggedOff"});
        EXPECT_EQ(alerts->count(), c.alerts);
    }
    // The last alert is the one the 410 raised.
    const Alert alert = alerts->alerts().back();
    EXPECT_EQ(alert.title, "Session Expired");
    EXPECT_EQ(alert.message,
              "Someone has logged in as you on another device. Please log back in to restore "
              "your session and no information will be lost.");
    EXPECT_EQ(alert.buttons, Names{"OK"});
    EXPECT_TRUE(alerts->tap(0));
}

// A remote call that gets no HTTP response makes the session's watch probe
// again at once; an answer of any status does not, nor does a call after a
// log-off (no watch runs then).
TEST_F(VLUserStateManagerTest, ARemoteCallWithoutAnyResponseMakesTheWatchProbeAgain) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: nothing listens
        bool loggedOn;
        int probes;
    };
    // Only calls that get no HTTP response at all count. A 500 is an answer, and after a log-off
    // no watch exists to ask.
    const Case cases[] = {
        {"connection refused", std::nullopt, true, 1},
        {"connection dropped", ScriptedReply::dropped(), true, 1},
        {"server error", ScriptedReply::content(500, "{}"), true, 0},
        {"connection refused after a log-off", std::nullopt, false, 0},
    };
    makeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loggedOn) {
            logOnWithoutServer("demo");
        } else {
            // The same manager runs every case, and the previous case left it logged on, so this
            // log-off is a real transition.
            manager->setState(kUserStateLoggedOff);
        }
        std::string url = server.url("/api/patients/");
        if (c.reply) {
            server.setReply("/api/patients/", *c.reply);
        } else {
            // A closed loopback port makes the connection be refused.
            url = "https://localhost:" + std::to_string(test::closedLoopbackPort()) + "/api/";
        }
        const int before = sessionReachability.probesAskedAgain();
        bool failed = false;
        client->get(
            url, false, false, {}, [](RemoteOperation&, const ResponseObject&) {},
            [&](RemoteOperation&, const Error&) { failed = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return failed; }));
        EXPECT_EQ(sessionReachability.probesAskedAgain(), before + c.probes);
    }
}

TEST_F(VLUserStateManagerTest, CleaningTimerRunsEveryTwelveHoursWhileLoggedOn) {
    // The timer is recorded with its real interval, 43200 s or twelve hours, while the fixture
    // lets it fire after 0.02 s.
    cleaningTimerFiresAfter = 0.02;
    makeManager();
    logOnWithoutServer("demo");
    EXPECT_EQ(cleaningTimerIntervals, std::vector<double>{43200});

    auto& cache = VLMemoryCache::sharedInstance();
    cache.setObject("value", "key");
    // Each firing empties the shared memory cache, so the key disappearing shows that the timer
    // ran.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !cache.getObjectForKey("key"); }));

    manager->setState(kUserStateLoggedOff);
    drainMainQueue();
    cache.setObject("value", "key");
    test::runMainLoopFor(0.2);
    // If the key survives 0.2 s, the log-off stopped the timer. The message describes the failure.
    EXPECT_TRUE(cache.getObjectForKey("key")) << "the timer still runs after a log-off";

    logOnWithoutServer("demo");
    // The second log-on schedules a new timer, so two intervals are recorded.
    EXPECT_EQ(cleaningTimerIntervals.size(), 2u);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !cache.getObjectForKey("key"); }));
}

// setState() from several threads at once (and, without log-offs, with the
// watch reporting from another thread): each transition runs whole, so the
// notifications follow a possible sequence of states and the stored state is
// the last one.
TEST_F(VLUserStateManagerTest, TransitionsFromManyThreadsRunOneAtATime) {
    struct Case {
        const char* name;
        std::vector<int> states;
        bool flipReachability;
    };
    // The watch case leaves out log-offs, because a log-off stops the watch that thread 3 is
    // flipping.
    const Case cases[] = {
        {"every state", {0, 1, 2}, false},
        {"with the watch", {1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager();
        logOnWithoutServer("demo");

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Four threads make 40 calls each. They all spin on go so that their calls overlap.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 40; ++i) {
                    if (t == 3 && c.flipReachability) {
                        sessionReachability.setReachable(i % 2 == 0);
                    } else {
                        manager->setUsername("demo");
                        // The offset t makes threads ask for different states at once. For
                        // example, with three states thread 1 asks for 1, 2, 0, 1 and so on.
                        manager->setState(c.states[(i + t) % c.states.size()]);
                    }
                }
            });
        }
        go.store(true);
        for (auto& thread : threads) thread.join();
        drainMainQueue();

        // Whatever the interleaving, the stored state equals the manager's final one.
        EXPECT_EQ(defaults->integerForKey(kCachedAuthStateKey), manager->state());
        // Leaving logged on or logged off always passes through another
        // state, which posts or does not; a state cannot be entered twice
        // in a row.
        const Names& posted = notifications();
        for (size_t i = 1; i < posted.size(); ++i) {
            EXPECT_FALSE(posted[i] == "UserLoggedOff" && posted[i - 1] == "UserLoggedOff") << i;
            EXPECT_FALSE(posted[i] == "UserIsLoggedOn" && posted[i - 1] == "UserIsLoggedOn") << i;
        }
        if (manager->state() == kUserStateLoggedOff) {
            EXPECT_FALSE(manager->clientHasInternet());
        }
        // Thread 3's last flip (i = 39, odd) left the network unreachable, so it is reset before
        // the next case.
        sessionReachability.setReachable(true);
        destroyManager();
        forgetNotifications();
    }
}

// A transition whose keychain work hangs (a Secret Service that does not
// answer) holds no lock: the getters and the other threads' calls return
// meanwhile, and what they asked for runs afterwards, in order.
TEST_F(VLUserStateManagerTest, ASlowTransitionBlocksNeitherGettersNorOtherThreads) {
    makeManager();
    logOnWithoutServer("demo");
    // The log-off's keychain write blocks until released. waitForHeldWrite() makes sure the
    // transition is mid-way before the other thread starts.
    keychain.holdWrites();
    std::thread logOff([&] { manager->setState(kUserStateLoggedOff); });
    ASSERT_TRUE(keychain.waitForHeldWrite());

    std::promise<void> returned;
    std::thread other([&] {
        EXPECT_EQ(manager->username(), "demo");
        manager->clientHasInternet();
        manager->state();
        manager->setState(kUserStateLoggedOn);
        returned.set_value();
    });
    // Within 10 seconds, the getters and the queued log-on must return while the log-off is still
    // held.
    const bool otherReturned =
        returned.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(otherReturned) << "a getter or setState() waited for the slow transition";
    // Once released, the log-off finishes and the queued log-on runs after it. That gives the
    // final logged-on state and the two notifications in that order.
    keychain.releaseWrites();
    logOff.join();
    other.join();

    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(defaults->integerForKey(kCachedAuthStateKey), kUserStateLoggedOn);
    EXPECT_EQ(notifications(), (Names{"UserLoggedOff", "UserIsLoggedOn"}));
}

// A transition that throws is logged and ends there; the next ones still run.
TEST_F(VLUserStateManagerTest, ATransitionThatThrowsDoesNotStopLaterOnes) {
    makeManager();
    logOnWithoutServer("demo");
    // Makes the log-off's keychain write throw. setState() must catch this and log it rather than
    // let it escape.
    keychain.throwOnWrite = true;
    try {
        manager->setState(kUserStateLoggedOff);
    } catch (const std::exception&) {
        ADD_FAILURE() << "setState() let an exception through";
    }
    keychain.throwOnWrite = false;
    EXPECT_TRUE(log->contains("Session transition interrupted"));

    manager->setUsername("demo");
    manager->setState(kUserStateLoggedOn);
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    // A transition requested from another thread has taken effect by the time the join returns.
    std::thread([&] { manager->setState(kUserStateDisconnected); }).join();
    EXPECT_EQ(manager->state(), kUserStateDisconnected);
}

// The client reaches no session manager but the one handed to it: a client
// without one moves no state, and none is made on its behalf.
TEST_F(VLUserStateManagerTest, AClientWithoutASessionMovesNoState) {
    // A client built without a session manager. Its failing re-authentication and its 401 are only
    // logged, and no shared manager is created for it.
    RemoteAPIClient::Options options;
    options.httpClient = http.get();
    options.reachability = &clientReachability;
    RemoteAPIClient lone(options);
    server.setReply("/api/status/", ScriptedReply::content(200, R"({"session": "false"})"));
    lone.reauthenticateUser();
    server.setReply("/api/patients/", ScriptedReply::content(401, "{}"));
    bool failed = false;
    lone.get(
        server.url("/api/patients/"), false, false, {},
        [](RemoteOperation&, const ResponseObject&) {},
        [&](RemoteOperation&, const Error&) { failed = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return failed && log->contains("Reauth failure"); }));
    drainMainQueue();
    EXPECT_EQ(VLUserStateManager::sharedInstanceIfCreated(), nullptr)
        << "a session manager was made for the client";

    // A manager withdraws itself from its client when it goes.
    makeManager();
    logOnWithoutServer("demo");
    destroyManager();
    failed = false;
    // The manager was destroyed while logged on. The 401 still scripted for this path must now
    // post nothing and leave the stored state logged on.
    client->get(
        server.url("/api/patients/"), false, false, {},
        [](RemoteOperation&, const ResponseObject&) {},
        [&](RemoteOperation&, const Error&) { failed = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return failed; }));
    drainMainQueue();
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(defaults->integerForKey(kCachedAuthStateKey), kUserStateLoggedOn);
    EXPECT_EQ(VLUserStateManager::sharedInstanceIfCreated(), nullptr);
}

}  // namespace
}  // namespace tolva
