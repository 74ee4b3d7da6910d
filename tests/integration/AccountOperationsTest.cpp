// Login, re-authentication, logout and password change against the fake
// remote server over HTTPS, with the session manager on fake seams.
#include <gtest/gtest.h>

#include <functional>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/ConfigOverride.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/SessionFixture.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

using test::ScriptedReply;
using Names = std::vector<std::string>;

// "localhost:<port>" of a loopback port that nothing listens on.
std::string unreachableDomain() {
    // Connecting to a loopback port with no listener is refused straight away, so requests fail
    // fast instead of waiting out a deadline.
    return "localhost:" + std::to_string(test::closedLoopbackPort());
}

// Filled in by the callbacks on the main loop; in each callback `done`, the flag the tests wait
// on, is set after the other field.
struct AccountOutcome {
    bool done = false;
    bool succeeded = false;
    std::optional<std::string> message;

    // A success callback that records into this outcome.
    std::function<void()> onSuccess() {
        // The callbacks capture `this`, so the outcome must stay where it is until one of them has
        // run; the helpers below keep it on their stack and wait for `done` before returning a
        // copy.
        return [this] {
            succeeded = true;
            done = true;
        };
    }
    // A failure callback that records into this outcome; `Message` is the
    // operation's message type.
    template <typename Message>
    std::function<void(const Message&)> onFailure() {
        return [this](const Message& text) {
            message = text;
            done = true;
        };
    }
};

class AccountOperationsTest : public test::SessionFixture {
  protected:
    // Each test starts with a manager already made; tests that need a session call login first.
    void SetUp() override {
        test::SessionFixture::SetUp();
        makeManager();
    }

    // Waits up to 20 seconds for either callback; on a time-out the EXPECT fails and the outcome
    // comes back with `done` false.
    AccountOutcome login(const std::string& username, const std::string& password) {
        AccountOutcome outcome;
        client->loginWithUsername(username, password, outcome.onSuccess(),
                                  outcome.onFailure<std::string>());
        EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }, 20));
        return outcome;
    }

    AccountOutcome logout() {
        AccountOutcome outcome;
        // No main-loop turn runs between this call and the two checks, so they see only what
        // logoutWithSuccess did synchronously.
        client->logoutWithSuccess(outcome.onSuccess(), outcome.onFailure<std::string>());
        EXPECT_EQ(manager->state(), kUserStateLoggedOff) << "the local log-off comes first";
        EXPECT_TRUE(cookies.isEmpty());
        EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }, 20));
        return outcome;
    }

    // Runs one re-authentication to its end.
    void reauthenticate() {
        // Counting before the call lets the wait end on this run's own line, a success or a
        // failure, even when earlier runs logged the same lines.
        const size_t before = log->count("failure") + log->count("Reauth sucessfull");
        client->reauthenticateUser();
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return log->count("failure") + log->count("Reauth sucessfull") > before; }, 20));
        // State changes and notifications that the finish queued on the main queue run before the
        // caller checks them.
        drainMainQueue();
    }
};

TEST_F(AccountOperationsTest, LoginSuccessStoresTheCredentialsAndLogsOn) {
    const AccountOutcome outcome = login("demo", "demo");
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(manager->username(), "demo");
    EXPECT_EQ(keychain.passwordFor(kPasswordKeychainService, "demo"), "demo");
    // The notification is posted through the main queue, so it is seen only after the drain.
    drainMainQueue();
    EXPECT_EQ(notifications(), Names{"UserIsLoggedOn"});

    const auto posts = server.requestsTo("/login/");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body, "username=demo&password=demo");
    EXPECT_EQ(posts[0].header("Accept"), "*/*");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // The session cookie of the reply is kept for the next run.
    const auto saved = keychain.passwordFor(kSessionCookieKeychainService, "demo");
    ASSERT_TRUE(saved);
    ASSERT_EQ(cookies.cookies().size(), 1u);
    EXPECT_NE(saved->find(cookies.cookies()[0].value), std::string::npos);
    EXPECT_EQ(saved->find("Expires"), std::string::npos);
}

TEST_F(AccountOperationsTest, LoginFailuresLeaveTheSessionAlone) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: the fake's own answer
        const char* password;
        bool probeReachable;
        std::string message;
    };
    // The probe flag changes the message only for a server error: a refused password keeps the
    // server's wording either way, while a 500 with the probe down becomes the connection message.
    const Case cases[] = {
        {"wrong password", std::nullopt, "wrong", true, "Invalid username/password."},
        {"wrong password, probe down", std::nullopt, "wrong", false, "Invalid username/password."},
        {"server error", ScriptedReply::content(500, "oops", "text/plain"), "demo", true,
         "Request failed with status code 500"},
        {"server error, probe down", ScriptedReply::content(500, "oops", "text/plain"), "demo",
         false, "Please check your internet connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies scripted by the previous case are cleared, so a case without one gets the fake's
        // own answer.
        server.clearReplies();
        if (c.reply) server.setReply("/login/", *c.reply, "POST");
        clientReachability.setReachable(c.probeReachable);
        const AccountOutcome outcome = login("demo", c.password);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(manager->state(), kUserStateLoggedOff);
        EXPECT_FALSE(manager->username());
        // A size of zero means neither the password nor a cookie was stored.
        EXPECT_EQ(keychain.size(), 0u);
    }
}

TEST_F(AccountOperationsTest, LoginFormEncodesTheFields) {
    server.addUser("a b&c", "p=w d");
    const AccountOutcome outcome = login("a b&c", "p=w d");
    EXPECT_TRUE(outcome.succeeded);
    const auto posts = server.requestsTo("/login/");
    ASSERT_FALSE(posts.empty());
    // Form encoding turns a space into +, & into %26 and = into %3D, so "a b&c" and "p=w d" cannot
    // split into extra fields.
    EXPECT_EQ(posts[0].body, "username=a+b%26c&password=p%3Dw+d");
    EXPECT_EQ(manager->username(), "a b&c");
}

// A user name that is not UTF-8 is the user's own: it logs in and is kept,
// and the settings file holds it with U+FFFD in place of the bad byte.
TEST_F(AccountOperationsTest, LoginWithAUserNameThatIsNotUTF8) {
    // \xe9 alone is not a valid UTF-8 sequence; the \xef\xbf\xbd below is U+FFFD in UTF-8.
    const std::string name = "caf\xe9";
    server.addUser(name, "pw");
    ASSERT_TRUE(login(name, "pw").succeeded);
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(manager->username(), name);
    EXPECT_EQ(keychain.passwordFor(kPasswordKeychainService, name), "pw");
    // Reloading reads the file back, so the checks see what was written rather than the value in
    // memory.
    defaults->reload();
    EXPECT_EQ(defaults->stringForKey(kCachedUsernameKey), "caf\xef\xbf\xbd");
    EXPECT_EQ(defaults->integerForKey(kCachedAuthStateKey), kUserStateLoggedOn);
}

// The failure paths of re-authentication and logout ask whether the second
// probe host can be reached and go on only when it answers; the main loop
// runs meanwhile.
TEST_F(AccountOperationsTest, FailuresWaitForTheProbeHostsAnswerWithoutBlocking) {
    ASSERT_TRUE(login("demo", "demo").succeeded);
    drainMainQueue();
    forgetNotifications();
    // With the domain unreachable the status call fails, and the held probes let the test look at
    // the state between that failure and the reachability answer.
    VLSharedSettings::setServerDomain(unreachableDomain());
    clientReachability.holdProbes();

    client->reauthenticateUser();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return clientReachability.waitingProbes() == 1; }));
    bool otherWorkRan = false;
    // Work queued after the probe started still runs, which shows the wait does not block the main
    // loop.
    Dispatch::main([&] { otherWorkRan = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return otherWorkRan; }));
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    // A false answer takes the no-connection branch: disconnected rather than logged off, with a
    // single UserDisconnected post.
    ASSERT_TRUE(clientReachability.answerProbe(false));
    EXPECT_TRUE(waitForLog("Re-auth failure (no internet connection)"));
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateDisconnected);
    EXPECT_EQ(notifications(), Names{"UserDisconnected"});

    AccountOutcome outcome;
    client->logoutWithSuccess(outcome.onSuccess(), outcome.onFailure<std::string>());
    // The domain is still unreachable, so logout's server call fails too and waits on its own
    // probe.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return clientReachability.waitingProbes() == 1; }));
    EXPECT_FALSE(outcome.done);
    ASSERT_TRUE(clientReachability.answerProbe(true));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }));
    EXPECT_FALSE(outcome.succeeded);
    // With the probe answering true the failure is reported, but not as a connection problem.
    EXPECT_NE(outcome.message, "Please check your internet connection.");
    // Both failure paths asked the second probe host and no other.
    EXPECT_EQ(clientReachability.probedHosts(), (Names{"probe2.test", "probe2.test"}));
}

// Only an answer that the session is gone logs off: 401, 410, the login page
// (with or without a query) or a status answer saying so. Anything else (an
// error status, a page that is not the API's, a reply that is not the status
// answer, no reply in time, no network) keeps the session, disconnected, with
// its password and cookie.
TEST_F(AccountOperationsTest, ReauthenticationOutcomes) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: the fake's own answer
        bool serverUp;
        bool secondProbeReachable;
        int state;
        Names posted;
        int callDeadlineSeconds = 0;  // 0: the configured one
    };
    // A reply that carries only a redirect target, used to send the status request to the login
    // page.
    const auto redirect = [](const char* to) {
        ScriptedReply reply;
        reply.redirect = to;
        return reply;
    };
    // A reply that stalls after sending "{"; its case sets a one-second call deadline so the
    // time-out comes quickly.
    ScriptedReply stalled = ScriptedReply::broken(ScriptedReply::Break::kStall, "{", 100);
    const Names off{"UserLoggedOff"};
    const Names disconnected{"UserDisconnected"};
    // Only a "session" entry that is the string "false", or no entry at all, counts as a
    // logged-off answer; JSON false and an empty object are taken as live, and a 201 is not taken
    // as the status answer even with an active session.
    const Case cases[] = {
        {"live session", std::nullopt, true, true, 2, {}},
        {"session JSON false", ScriptedReply::content(200, R"({"session": false})"), true, true, 2,
         {}},
        {"session object", ScriptedReply::content(200, R"({"session": {}})"), true, true, 2, {}},
        {"session \"false\"", ScriptedReply::content(200, R"({"session": "false"})"), true, true,
         0, off},
        {"no session entry", ScriptedReply::content(200, "{}"), true, true, 0, off},
        {"401, online", ScriptedReply::content(401, "{}"), true, true, 0, off},
        {"401, offline", ScriptedReply::content(401, "{}"), true, false, 0, off},
        {"410", ScriptedReply::content(410, "{}"), true, true, 0, off},
        {"the login page", redirect("/login/"), true, true, 0, off},
        {"the login page with a query", redirect("/login/?next=/api/status/"), true, true, 0, off},
        {"server error, online", ScriptedReply::content(500, "{}"), true, true, 1, disconnected},
        {"an HTML page, online",
         ScriptedReply::content(200, "<html>Down for maintenance</html>", "text/html"), true, true,
         1, disconnected},
        {"an HTML error page, online",
         ScriptedReply::content(502, "<html>Bad Gateway</html>", "text/html"), true, true, 1,
         disconnected},
        {"no reply object", ScriptedReply::content(200, ""), true, true, 1, disconnected},
        {"not an object", ScriptedReply::content(200, "[1]"), true, true, 1, disconnected},
        {"201 with a live session", ScriptedReply::content(201, R"({"session": "active"})"), true,
         true, 1, disconnected},
        {"a dropped connection, online", ScriptedReply::dropped(), true, true, 1, disconnected},
        {"a time-out, online", stalled, true, true, 1, disconnected, 1},
        {"no server, offline", std::nullopt, false, false, 1, disconnected},
    };
    // One login up front; a case logs in again only when it ended logged off.
    ASSERT_TRUE(login("demo", "demo").succeeded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        // Without a scripted reply the fake answers the status path itself, as in the live-session
        // and no-server cases.
        if (c.reply) server.setReply("/api/status/", *c.reply);
        if (!c.serverUp) VLSharedSettings::setServerDomain(unreachableDomain());
        clientReachability.setReachable(c.secondProbeReachable);
        // The state is forced back to logged on before every case so a disconnected case does not
        // carry over; the drain and forget then clear whatever this reset posted.
        manager->setState(kUserStateLoggedOn);
        drainMainQueue();
        forgetNotifications();
        // The override lives only for the re-authentication and is reset right after, so later
        // cases and the re-login use the configured deadline.
        std::optional<test::ConfigOverride> deadline;
        if (c.callDeadlineSeconds) {
            deadline.emplace(Json{{"remote_call_deadline_seconds", c.callDeadlineSeconds}});
        }

        reauthenticate();
        deadline.reset();
        EXPECT_EQ(manager->state(), c.state);
        EXPECT_EQ(notifications(), c.posted);
        // Anything short of a log-off must keep the password, the saved cookie and the cookie jar;
        // a log-off must clear all three.
        const bool kept = c.state != kUserStateLoggedOff;
        EXPECT_EQ(keychain.passwordFor(kPasswordKeychainService, "demo").has_value(), kept);
        EXPECT_EQ(keychain.passwordFor(kSessionCookieKeychainService, "demo").has_value(), kept);
        EXPECT_EQ(cookies.isEmpty(), !kept);

        // The real domain and a reachable probe are restored first, since the re-login below needs
        // both.
        VLSharedSettings::setServerDomain(server.domain());
        // Log back in for the next case.
        clientReachability.setReachable(true);
        if (manager->state() == kUserStateLoggedOff) {
            server.clearReplies();
            ASSERT_TRUE(login("demo", "demo").succeeded);
        }
    }
}

TEST_F(AccountOperationsTest, LogoutEndsTheLocalSessionFirstAndTellsTheServer) {
    ASSERT_TRUE(login("demo", "demo").succeeded);
    ASSERT_EQ(cookies.cookies().size(), 1u);
    // The value is kept to check, after logout, that the server has ended that session.
    const std::string session = cookies.cookies()[0].value;
    const AccountOutcome online = logout();
    EXPECT_TRUE(online.succeeded);
    const auto logouts = server.requestsTo("/api/logout/");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].method, "POST");
    EXPECT_EQ(logouts[0].cookie("session"), session) << "the server cannot end the session";
    EXPECT_FALSE(keychain.passwordFor(kPasswordKeychainService, "demo"));
    // The server ended that session: its cookie opens it no more.
    std::optional<Json> status;
    // The old cookie is sent by hand because logout emptied the jar.
    client->get(
        server.url("/api/status/"), false, false, {{"Cookie", "session=" + session}},
        [&](RemoteOperation&, const ResponseObject& reply) { status = reply.json; },
        [&](RemoteOperation&, const Error&) { status = Json(); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return status.has_value(); }, 20));
    EXPECT_EQ(*status, Json::parse(R"({"session": "false"})"));

    ASSERT_TRUE(login("demo", "demo").succeeded);
    // With no server and the probe down, logout reports the connection message, yet the local
    // state still ends logged off.
    VLSharedSettings::setServerDomain(unreachableDomain());
    clientReachability.setReachable(false);
    const AccountOutcome offline = logout();
    EXPECT_FALSE(offline.succeeded);
    EXPECT_EQ(offline.message, "Please check your internet connection.");
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
}

TEST_F(AccountOperationsTest, PasswordChange) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool probeReachable;
        bool succeeded;
        std::optional<std::string> message;
    };
    // Any 200 counts as accepted whatever its body; a refusal passes on the server's error text
    // when there is one, none when the entry is missing, and the connection message when the probe
    // is down.
    const Case cases[] = {
        {"accepted", ScriptedReply::content(200, "<html>done</html>", "text/html"), true, true,
         std::nullopt},
        {"refused", ScriptedReply::content(400, R"({"error": "Passwords do not match"})"), true,
         false, "Passwords do not match"},
        {"refused without an error entry", ScriptedReply::content(400, "{}"), true, false,
         std::nullopt},
        {"refused, probe down", ScriptedReply::content(400, R"({"error": "x"})"), false, false,
         "Please check your internet connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the recorded requests are cleared; the reply is replaced by setReply just below.
        server.clearRequests();
        server.setReply("/login/changepassword/", c.reply, "POST");
        clientReachability.setReachable(c.probeReachable);
        AccountOutcome outcome;
        // The failure message here is an optional string, since a refusal can come without text.
        client->passwordResetWithURL(server.url("/login/changepassword/"), "new pw", "new pw",
                                     outcome.onSuccess(),
                                     outcome.onFailure<std::optional<std::string>>());
        ASSERT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }, 20));
        EXPECT_EQ(outcome.succeeded, c.succeeded);
        EXPECT_EQ(outcome.message, c.message);
        const auto posts = server.requestsTo("/login/changepassword/");
        ASSERT_EQ(posts.size(), 1u);
        // Both fields carry the same value, form-encoded with + for the space.
        EXPECT_EQ(posts[0].body, "password=new+pw&confirmpassword=new+pw");
        EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
    }
}

TEST_F(AccountOperationsTest, NoSecretReachesTheLogs) {
    // The log files, and every line of the console (where the system-log
    // lines are copied too).
    test::VerboseConsole console;

    const std::string password = "Pa55-w0rd secret!";
    server.addUser("nurse", password);
    // Stderr is captured from before the login until after the manager is remade, covering the
    // login, the re-authentication and the cookie restore.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(login("nurse", password).succeeded);
    client->reauthenticateUser();
    ASSERT_TRUE(waitForLog("Reauth sucessfull"));
    destroyManager();
    makeManager();  // restores the cookie from the keychain
    const std::string systemLog = testing::internal::GetCapturedStderr();

    ASSERT_EQ(cookies.cookies().size(), 1u);
    // The token is read after the remake, from the cookie restored from the keychain.
    const std::string token = cookies.cookies()[0].value;
    const std::string files = test::logFilesText();
    ASSERT_NE(files.find("SEND: POST"), std::string::npos) << "nothing was logged to a file";
    // The password is searched both as typed and URL-encoded as in the form body, along with the
    // session token, in the log files and in the captured console.
    for (const std::string& secret : {password, urlencode(password), token}) {
        EXPECT_EQ(files.find(secret), std::string::npos) << secret;
        EXPECT_EQ(systemLog.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace tolva
