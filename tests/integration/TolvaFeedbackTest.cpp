// The feedback client over real HTTPS on loopback, against the fake remote
// server's feedback endpoint.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Platform/CookieStore.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"
#include "support/ConfigOverride.h"
#include "support/FakeRemoteServer.h"
#include "support/MainLoop.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using test::FakeReachabilityService;
using test::FakeRemoteServer;
using test::RecordedRequest;
using test::ScriptedReply;

// The key the options carry to the service; the first form field of every note must equal it
// unchanged.
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef01234567";
// The prefix of each warning that a failed note logs; the cases build their expected warning lines
// by putting it in front of the rest.
constexpr const char* kOperation = "[TolvaFeedback postFeedbackWithContent] ";
// A lone lead byte and a NUL inside the text.
constexpr char kBadUtf8[] = "bad \xC3( and \0 end";

// What a callback saw on its last call; calls counts every call, so a duplicate shows up as 2, and
// done is set last so a wait on it sees the other fields filled.
struct Outcome {
    bool done = false;
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    bool onMainThread = false;
};

// A callback that records into `outcome` (shared: a late call stays harmless).
TolvaFeedback::Callback recordInto(std::shared_ptr<Outcome> outcome) {
    // The shared_ptr is captured by value, so the Outcome stays alive as long as the callback even
    // if the waiting test gave up and dropped its own pointer.
    return [outcome](bool success, const std::optional<Error>& error) {
        ++outcome->calls;
        outcome->success = success;
        outcome->error = error;
        // Recorded on every call, so a test can check that the callback was posted to the main
        // queue whatever thread finished the request.
        outcome->onMainThread = Dispatch::isMainThread();
        outcome->done = true;
    };
}

// Returns the first value under `name` in the decoded form; a missing field fails the test and
// gives an empty string, so the comparison that follows fails too instead of crashing.
std::string fieldValue(const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    ADD_FAILURE() << "no field " << name;
    return {};
}

class TolvaFeedbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT in SetUp stops the test before anything posts to a server that never started.
        ASSERT_TRUE(server.start());
        // A session cookie that the remote client would send to this host.
        Cookie session;
        session.name = "session";
        session.value = "the-session-secret";
        session.domain = "localhost";
        // The session cookie matches the fake server's host, so the header test can show that the
        // note leaves it out even though the client could send it.
        ASSERT_TRUE(cookies.setCookie(session));
        // Routes the framework's lines into a 256-message ring buffer; TearDown removes the sink
        // so it does not outlive the fixture.
        logging::addSink(log);
    }
    void TearDown() override { logging::removeSink(log); }

    // Options aimed at the fake server's feedback path with the fixture's client and reachability
    // double; username is read through a lambda on each post, so changing the `username` field
    // between posts changes the name sent by the same TolvaFeedback.
    TolvaFeedback::Options options() {
        TolvaFeedback::Options options;
        options.feedbackURL = server.url("/appygrams");
        options.apiKey = kApiKey;
        options.httpClient = &client;
        options.reachability = &reachability;
        options.username = [this] { return username; };
        return options;
    }

    // Posts a note and runs the main queue until its callback has run.
    Outcome post(TolvaFeedback& feedback, const std::string& content,
                 const std::string& email = "reporter@example.com") {
        // Shared, so a callback that arrives after the 20 s wait timed out writes into a live
        // object, not a freed stack value.
        auto outcome = std::make_shared<Outcome>();
        feedback.postFeedbackWithContent(content, email, recordInto(outcome));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome->done; }, 20));
        test::runMainLoopFor(0.05);  // a second call would show up here
        // A copy: later calls to the callback no longer change what the caller checks.
        return *outcome;
    }

    // Expects exactly one recorded note; with none it returns an empty request so the checks on it
    // fail instead of reading past an empty vector.
    RecordedRequest onlyNote() {
        const auto notes = server.feedbackNotes();
        EXPECT_EQ(notes.size(), 1u);
        return notes.empty() ? RecordedRequest{} : notes.back();
    }

    // Forgets the lines captured so far.
    void restartLog() {
        logging::removeSink(log);
        // The sink only offers its last messages, so forgetting them means a fresh buffer; the old
        // sink is removed first so no line lands in both.
        log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        logging::addSink(log);
    }

    // Whether a line of the logging framework at `level` reads `text`.
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        // The whole payload must match, not a part of it: a line with extra text does not count.
        for (const auto& message : log->last_raw()) {
            if (message.level == level &&
                std::string(message.payload.data(), message.payload.size()) == text) {
                return true;
            }
        }
        return false;
    }
    bool warned(const std::string& text) { return logged(spdlog::level::warn, text); }

    FakeRemoteServer server;
    CookieStore cookies;
    // The client trusts the fake server's CA file and shares the fixture's cookie store, the one
    // holding the session cookie.
    HttpClient client{HttpClient::Options{FakeRemoteServer::caFile(), &cookies}};
    // Reachable by default; cases switch it with setReachable before posting.
    FakeReachabilityService reachability{true};
    // nullopt stands for no user yet, which the cases expect on the wire as "(null)".
    std::optional<std::string> username = "dr.smith";
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

TEST_F(TolvaFeedbackTest, SendsTheFieldsInOrderHtmlEscapedThenFormEncoded) {
    struct Case {
        const char* name;
        std::string content;
        std::string email;
        std::optional<std::string> username;
        std::string expectedMessage;
        std::string expectedName;
    };
    // The name is HTML-escaped like the message while the email never is; in the last case the
    // string is built with an explicit length so the inner NUL is kept and the array's closing NUL
    // dropped, and each bad sequence is expected back as the UTF-8 replacement character.
    const Case cases[] = {
        {"HTML tag and ampersand", "<b>Save</b> fails & hangs", "reporter@example.com", "dr.smith",
         "&lt;b&gt;Save&lt;/b&gt; fails &amp; hangs", "dr.smith"},
        {"form-significant characters", "a=b+c 100% done?&x=1", "first+tag@example.com", "dr.smith",
         "a=b+c 100% done?&amp;x=1", "dr.smith"},
        {"letters outside ASCII", "Café für Ärztin, 診療", "zoë@example.com", "José Núñez",
         "Café für Ärztin, 診療", "José Núñez"},
        {"a user name with markup", "note", "a<b>&c@example.com", "<admin>&co", "note",
         "&lt;admin&gt;&amp;co"},
        {"no user known yet", "note", "reporter@example.com", std::nullopt, "note", "(null)"},
        {"bytes that are not UTF-8 and a NUL", std::string(kBadUtf8, sizeof kBadUtf8 - 1),
         "reporter@example.com", "dr.smith", "bad \xEF\xBF\xBD( and \xEF\xBF\xBD end", "dr.smith"},
    };
    // One TolvaFeedback serves every case; only the name changes, through the fixture's username
    // field set below.
    TolvaFeedback feedback(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // So that onlyNote sees this case's note alone.
        server.clearRequests();
        username = c.username;
        const Outcome outcome = post(feedback, c.content, c.email);
        EXPECT_TRUE(outcome.success);
        EXPECT_FALSE(outcome.error);

        const RecordedRequest note = onlyNote();
        // Only form-safe ASCII on the wire: every "&" separates two fields.
        for (const char ch : note.body) {
            // Any other byte, such as a raw byte of "Café", fails the case and prints its numeric
            // value.
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') ||
                        std::string("%+=&._-~").find(ch) != std::string::npos)
                << "raw byte " << static_cast<int>(static_cast<unsigned char>(ch));
        }
        // Decoded in wire order, so the order of the names is checked as well as each value.
        const auto fields = test::formFields(note.body);
        std::vector<std::string> names;
        for (const auto& field : fields) names.push_back(field.first);
        EXPECT_EQ(names, (std::vector<std::string>{"api_key", "name", "email", "message",
                                                   "platform", "version"}));
        EXPECT_EQ(fieldValue(fields, "api_key"), kApiKey);
        EXPECT_EQ(fieldValue(fields, "name"), c.expectedName);
        EXPECT_EQ(fieldValue(fields, "email"), c.email);  // never HTML-escaped
        EXPECT_EQ(fieldValue(fields, "message"), c.expectedMessage);
        EXPECT_EQ(fieldValue(fields, "platform"), "ipad");
        // Built from the compile-time version and build number macros.
        EXPECT_EQ(fieldValue(fields, "version"),
                  std::string("Version ") + TOLVA_VERSION + " (" + TOLVA_BUILD_NUMBER + ")");
    }
}

TEST_F(TolvaFeedbackTest, SendsOnlyTheFormContentTypeAndNoCookieOrClientType) {
    TolvaFeedback feedback(options());
    ASSERT_TRUE(post(feedback, "hello").success);
    // The exact debug line, with file and function tag, that every post logs first.
    EXPECT_TRUE(logged(spdlog::level::debug,
                       "[TolvaFeedback.cpp][postFeedbackWithContent] Posting user feedback..."));
    const RecordedRequest note = onlyNote();
    EXPECT_EQ(note.method, "POST");
    EXPECT_EQ(note.header("Content-Type"), "application/x-www-form-urlencoded");
    // The stream after it is only evaluated when the expectation fails, that is, when the header
    // exists, so the dereference never touches an empty optional.
    EXPECT_FALSE(note.header("Cookie")) << *note.header("Cookie");
    EXPECT_FALSE(note.header(kClientTypeHeader));
    // Besides the content type, only what the HTTP transport itself sends.
    const std::set<std::string> transport = {
        "host", "user-agent", "accept", "accept-encoding", "content-length", "content-type"};
    for (const auto& [name, value] : note.headers) {
        // Header names are compared in lower case since their case on the wire may vary.
        EXPECT_TRUE(transport.count(lowercaseASCII(name)))
            << "unexpected header " << name << ": " << value;
    }
    // The note leaves the store as it was.
    ASSERT_EQ(cookies.cookies().size(), 1u);
    // Same count and value: the note neither added nor replaced a cookie.
    EXPECT_EQ(cookies.cookies()[0].value, "the-session-secret");
}

TEST_F(TolvaFeedbackTest, ReportsEachOutcomeWithItsCodeAndMessage) {
    struct Case {
        const char* name;
        int status;  // 0: nothing listens at the endpoint
        bool hostReachable;
        bool success;
        int code;
        const char* message;
        std::string warning;  // "" for none
    };
    const std::string tryAgain = kFeedbackTryAgainMessage;
    const std::string noConnection = kFeedbackNoConnectionMessage;
    const std::string op = kOperation;
    // A 2xx other than 200 fails with the status as its code and the try-again message, without
    // testing the host, so 202 keeps that message even while unreachable; any other status fails
    // with code 0 and a message chosen by reachability, e.g. "404, host unreachable" gives the
    // no-connection message and the warning ending " [status code:404]".
    const Case cases[] = {
        {"200", 200, true, true, 0, nullptr, ""},
        {"204", 204, true, false, 204, kFeedbackTryAgainMessage,
         op + "Feedback failed with status code [204]"},
        {"202 while the host is unreachable", 202, false, false, 202, kFeedbackTryAgainMessage,
         op + "Feedback failed with status code [202]"},
        {"500, host reachable", 500, true, false, 0, kFeedbackTryAgainMessage,
         op + tryAgain + " [status code:500]"},
        {"404, host unreachable", 404, false, false, 0, kFeedbackNoConnectionMessage,
         op + noConnection + " [status code:404]"},
        {"no response, host reachable", 0, true, false, 0, kFeedbackTryAgainMessage,
         op + tryAgain + " [status code:0]"},
        {"no response, host unreachable", 0, false, false, 0, kFeedbackNoConnectionMessage,
         op + noConnection + " [status code:0]"},
    };
    // An endpoint where nothing listens any more.
    FakeRemoteServer gone;
    // Started and stopped at once to get an endpoint and port where nothing listens; goneHost is
    // what the reachability probe is expected to name.
    ASSERT_TRUE(gone.start());
    const std::string goneURL = gone.url("/appygrams");
    const std::string goneHost = "localhost:" + std::to_string(gone.port());
    gone.stop();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TolvaFeedback::Options opts = options();
        // Only the unreachable endpoint makes these cases fail; the live server is still given a
        // 200 reply below.
        if (c.status == 0) opts.feedbackURL = goneURL;
        TolvaFeedback feedback(std::move(opts));
        server.setFeedbackReply(c.status == 0 ? 200 : c.status);
        reachability.setReachable(c.hostReachable);
        // The double keeps its probes across cases, so only the ones added by this post are
        // counted.
        const size_t probesBefore = reachability.probedHosts().size();
        // So that warned only sees this case's lines.
        restartLog();

        const Outcome outcome = post(feedback, "note");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_EQ(outcome.success, c.success);
        if (c.success) {
            EXPECT_FALSE(outcome.error);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain, "Feedback");
            EXPECT_EQ(outcome.error->code, c.code);
            EXPECT_EQ(outcome.error->message, c.message);
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(warned(c.warning)) << c.warning;
        }

        // Only a failure outside 2xx tests the feedback service's own host.
        const auto probes = reachability.probedHosts();
        // Status 0 falls below 200 and so counts as a failure path: 204 gives no probe, 500 or 0
        // one probe.
        const bool failurePath = c.status < 200 || c.status > 299;
        ASSERT_EQ(probes.size() - probesBefore, failurePath ? 1u : 0u);
        if (failurePath) {
            // The probe names host:port of the endpoint that failed, not some fixed host.
            EXPECT_EQ(probes.back(),
                      c.status == 0 ? goneHost : "localhost:" + std::to_string(server.port()));
        }
    }
}

TEST_F(TolvaFeedbackTest, AReplySlowerThanTheTimeOutIsAFailure) {
    // The note reaches the service, whose reply is held until the note has
    // failed: had the note waited for it, it would have succeeded.
    server.holdReplies("/appygrams");
    // The case needs the note to arrive before the time-out; where the
    // machine is too busy to send it that soon, it runs again with a longer one.
    Outcome outcome;
    bool arrived = false;
    size_t attempts = 0;
    // The time-out runs 1, 2, 4, 8 and 16 seconds; past 16 the ASSERT ends the test.
    for (double timeout = 1; !arrived; timeout *= 2) {
        ASSERT_LE(timeout, 16) << "the note never reached the service";
        SCOPED_TRACE("time-out " + std::to_string(timeout));
        // So that `arrived` only reflects this attempt's note.
        server.clearRequests();
        restartLog();
        TolvaFeedback::Options opts = options();
        opts.timeoutSeconds = timeout;
        TolvaFeedback feedback(std::move(opts));
        outcome = post(feedback, "slow");
        ++attempts;
        // The held note was recorded by the server, so the failure came from the time-out and not
        // from a lost request.
        arrived = server.feedbackNotes().size() == 1;
    }
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 0);
    EXPECT_EQ(outcome.error->message, kFeedbackTryAgainMessage);
    EXPECT_TRUE(warned(std::string(kOperation) + kFeedbackTryAgainMessage + " [status code:0]"));
    // Every attempt, arrived or not, failed with status 0 and so probed the host once.
    EXPECT_EQ(reachability.probedHosts().size(), attempts);
    server.stop();  // sends the held replies
}

TEST_F(TolvaFeedbackTest, AReplyPastTheBoundsOfEveryRemoteCallIsAFailure) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        Json settings;
    };
    // Each case sets one bound in the configuration; both end as a status-0 failure with the
    // try-again message, since the host stays reachable.
    const Case cases[] = {
        {"a body over max_remote_reply_bytes",
         ScriptedReply::content(200, std::string(4096, 'x')),
         {{"max_remote_reply_bytes", 1024}}},
        // A blank every 50 ms for ever: the idle time-out never comes.
        {"a reply trickling past remote_call_deadline_seconds",
         ScriptedReply::broken(ScriptedReply::Break::kTrickle, "ok"),
         {{"remote_call_deadline_seconds", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The override is held for this iteration only, so the second case does not see the first
        // case's bound.
        test::ConfigOverride config(c.settings);
        server.setReply("/appygrams", c.reply);
        TolvaFeedback::Options opts = options();
        // Far beyond the test's wait: only the configured bound can end the note.
        opts.timeoutSeconds = 600;
        TolvaFeedback feedback(std::move(opts));
        restartLog();

        const Outcome outcome = post(feedback, "note");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.success);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, 0);
        EXPECT_EQ(outcome.error->message, kFeedbackTryAgainMessage);
        EXPECT_TRUE(
            warned(std::string(kOperation) + kFeedbackTryAgainMessage + " [status code:0]"));
    }
}

TEST_F(TolvaFeedbackTest, AFailedNoteWaitsForTheReachabilityAnswerOffTheMainThread) {
    // 503 is outside 2xx, so the failure path tests the host.
    server.setFeedbackReply(503);
    // Probes stay pending until the test answers them, so the order of callback and answer is
    // under its control.
    reachability.holdProbes();
    TolvaFeedback feedback(options());
    auto outcome = std::make_shared<Outcome>();
    feedback.postFeedbackWithContent("note", "reporter@example.com", recordInto(outcome));
    // The main queue keeps turning while the test of the host is pending.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return reachability.waitingProbes() == 1; }));
    // Keeps the main loop turning for a while: had the callback not waited for the probe, it would
    // have run here.
    test::runMainLoopFor(0.1);
    EXPECT_FALSE(outcome->done);
    // An unreachable answer turns the failure into the no-connection message.
    ASSERT_TRUE(reachability.answerProbe(false));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->message, kFeedbackNoConnectionMessage);
}

TEST_F(TolvaFeedbackTest, PostsFromAnyThreadAndCallsBackOnTheMainQueue) {
    TolvaFeedback feedback(options());
    auto outcome = std::make_shared<Outcome>();
    // Posting from another thread, joined before the main loop runs, so the callback can only come
    // through the main queue.
    std::thread worker([&] {
        feedback.postFeedbackWithContent("from a worker", "reporter@example.com",
                                         recordInto(outcome));
    });
    worker.join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->success);
    EXPECT_TRUE(outcome->onMainThread);
}

TEST_F(TolvaFeedbackTest, WithoutAUsableEndpointNothingIsSentAndTheNoteFails) {
    struct Case {
        const char* name;
        std::string feedbackURL;
        std::string logged;
    };
    const Case cases[] = {
        {"not configured", "", "(\"feedback_url\" is empty)"},
        {"not a URL", "feedback.example/appygrams", "(\"feedback_url\" is not an http(s) URL)"},
        {"not http(s)", "ftp://localhost/appygrams", "(\"feedback_url\" is not an http(s) URL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TolvaFeedback::Options opts = options();
        opts.feedbackURL = c.feedbackURL;
        TolvaFeedback feedback(std::move(opts));
        restartLog();

        auto outcome = std::make_shared<Outcome>();
        feedback.postFeedbackWithContent("note", "reporter@example.com", recordInto(outcome));
        // Even with nothing sent, the failure is not reported before postFeedbackWithContent
        // returns.
        EXPECT_FALSE(outcome->done) << "the callback runs on a later turn of the main queue";
        ASSERT_TRUE(test::runMainLoopUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_FALSE(outcome->success);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain, "Feedback");
        EXPECT_EQ(outcome->error->code, 0);
        EXPECT_EQ(outcome->error->message, kFeedbackTryAgainMessage);

        bool logged = false;
        for (const auto& message : log->last_raw()) {
            const std::string text(message.payload.data(), message.payload.size());
            // Only an error-level line containing the case's reason counts; other text around it
            // is allowed.
            if (message.level == spdlog::level::err && text.find(c.logged) != std::string::npos)
                logged = true;
        }
        EXPECT_TRUE(logged) << c.logged;
    }
    // Checked after all cases: a bad endpoint is refused before any request is made or any host is
    // tested.
    EXPECT_TRUE(server.feedbackNotes().empty());
    EXPECT_TRUE(reachability.probedHosts().empty());
}

}  // namespace
}  // namespace tolva
