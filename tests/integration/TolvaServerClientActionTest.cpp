// The client-action commands of the local server's POST route, over real
// HTTP on loopback: the action-bar notifications, scripts run through the
// shell's delegate on the main queue, and log messages whose exceptions are
// reported to a real feedback endpoint and a real S3 service before the
// page gets its reply.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "support/ConfigOverride.h"
#include "support/FakeRemoteServer.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"
#include "support/StoreFixture.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using test::runMainLoopUntil;

// Keeps the error-level lines written while it is added.
class ErrorLines : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> containing(const std::string& part) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level != spdlog::level::err) return;
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;  // GUARDED_BY(mutex_)
};

// The shell's side as the commands see it: every call is recorded and must
// come on the main queue; the answer is the test's, given on a later turn of
// the main queue as a web view gives it.
class TestDelegate : public TolvaServerDelegate {
  public:
    enum class Mode { Answer, Drop, Hold };
    struct Call {
        bool actionBar;
        std::string script;
        bool onMainThread;
    };

    void executeActionBarJavascript(const std::string& script,
                                    ScriptCompletion completion) override {
        run(true, script, std::move(completion));
    }
    void executeWebViewJavascript(const std::string& script, ScriptCompletion completion) override {
        run(false, script, std::move(completion));
    }

    Mode mode = Mode::Answer;
    Json result = nullptr;
    std::optional<Error> error;
    std::vector<Call> calls;  // main thread only
    ScriptCompletion held;    // Mode::Hold

  private:
    void run(bool actionBar, const std::string& script, ScriptCompletion completion) {
        EXPECT_TRUE(Dispatch::isMainThread()) << "the delegate is called off the main queue";
        calls.push_back({actionBar, script, Dispatch::isMainThread()});
        switch (mode) {
            case Mode::Answer:
                Dispatch::main([completion = std::move(completion), result = result,
                                error = error] { completion(result, error); });
                break;
            case Mode::Drop:
                break;
            case Mode::Hold:
                held = std::move(completion);
                break;
        }
    }
};

struct Reply {
    int status = 0;  // 0: no reply
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class TolvaServerClientActionTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        logging::addSink(log_);
        for (const char* name : {"ShowActionBar", "HideActionBar"}) {
            observers_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification& n) { posted_.push_back(n); }));
        }
        server_ = std::make_unique<TolvaServer>(0);
        server_->setDelegate(delegate_);
        TolvaServer::Services services;
        services.alertPresenter = alerts_;
        server_->setServices(services);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
    }

    void TearDown() override {
        server_.reset();
        for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
        logging::removeSink(log_);
        StoreFixture::TearDown();
    }

    // POSTs `body` to `path` from another thread while the main queue runs,
    // as the page's requests come while the shell's loop runs. `afterReply`
    // runs on that thread as soon as the reply has arrived.
    Reply post(const std::string& path, const std::string& body, httplib::Headers headers = {},
               std::function<void()> afterReply = nullptr) {
        const int port = server_->port();
        auto sent = std::async(std::launch::async, [=] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            Reply reply;
            if (auto result = client.Post(path.c_str(), headers, body, "application/json")) {
                reply.status = result->status;
                reply.body = result->body;
                reply.headers = result->headers;
            }
            if (afterReply) afterReply();
            return reply;
        });
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            90))
            << "no reply to " << path;
        drainMainQueue();
        return sent.get();
    }

    // Runs what the main queue holds now (notifications posted before the
    // reply included).
    static void drainMainQueue() {
        bool reached = false;
        Dispatch::main([&reached] { reached = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return reached; }));
    }

    static void expectCORS(const Reply& reply) {
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_EQ(reply.header("Access-Control-Expose-Headers"),
                  "Velmo-data-source, Velmo-proxy-connected-status");
    }

    // The reply body of a body that does not read as JSON.
    static std::string parseErrorBody(const std::string& body) {
        std::string error;
        EXPECT_TRUE(parseJson(body, &error).is_discarded());
        return "{'error':'" + error + "'}";
    }

    std::shared_ptr<ErrorLines> log_ = std::make_shared<ErrorLines>();
    std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
    std::shared_ptr<test::RecordingAlertPresenter> alerts_ =
        std::make_shared<test::RecordingAlertPresenter>();
    std::vector<Notification> posted_;  // main thread
    std::vector<NotificationCenter::Token> observers_;
    std::unique_ptr<TolvaServer> server_;
};

struct CommandCase {
    const char* path;
    std::string body;
    int status;
    std::string reply;         // empty: the parse error of `body`
    const char* notification;  // null: nothing posted
    Json html = nullptr;       // the "html" entry of the notification
};

// Each command's outcomes that need no script or report, one request after
// another on one server: each gives exactly one reply and frees the server
// for the next.
TEST_F(TolvaServerClientActionTest, CommandsReplyOnceAndPostTheirNotifications) {
    const std::string html = "<div class=\"bar\">Save & close</div>";
    const CommandCase cases[] = {
        {"/api/client/action/showactionbar", Json{{"html", html}}.dump(), 200, "{}",
         "ShowActionBar", html},
        {"/api/client/action/showactionbar", R"({"html":""})", 400,
         "{'error':'Missing required html object'}", nullptr},
        {"/api/client/action/showactionbar", R"({"other":"<b>"})", 400,
         "{'error':'Missing required html object'}", nullptr},
        {"/api/client/action/showactionbar", R"({"html":null})", 400,
         "{'error':'Missing required html object'}", nullptr},
        {"/api/client/action/showactionbar", R"({"html":["<b>"]})", 400,
         "{'error':'Missing required html object'}", nullptr},
        {"/api/client/action/showactionbar", "<b>not json</b>", 500, "", nullptr},
        {"/api/client/action/showactionbar", "", 500, "", nullptr},
        {"/api/client/action/showactionbar", R"({"html":"<b>")", 500, "", nullptr},
        {"/api/client/action/showactionbar", "\"<b>a bare text</b>\"", 400,
         "{'error':'The body must be a JSON object'}", nullptr},
        {"/api/client/action/showactionbar", R"([{"html":"<b>"}])", 400,
         "{'error':'The body must be a JSON object'}", nullptr},
        // The body of "hideactionbar" is not read.
        {"/api/client/action/hideactionbar", "", 200, "{}", "HideActionBar"},
        {"/api/client/action/hideactionbar", "not json at all", 200, "{}", "HideActionBar"},
        // Only the last component names the command, and the prefix is a
        // prefix of the path's text.
        {"/api/client/action/extra/hideactionbar", "", 200, "{}", "HideActionBar"},
        {"/api/client/actionbar/hideactionbar", "", 200, "{}", "HideActionBar"},
        {"/api/client/action/hideactionbar/", "", 200, "{}", "HideActionBar"},
        // Unknown commands, the bare command path and names in another case.
        {"/api/client/action", "{}", 404, "{'error':'Unknown command'}", nullptr},
        {"/api/client/action/", "{}", 404, "{'error':'Unknown command'}", nullptr},
        {"/api/client/action/reload", "{}", 404, "{'error':'Unknown command'}", nullptr},
        {"/api/client/action/HideActionBar", "{}", 404, "{'error':'Unknown command'}", nullptr},
        // The checks of the script's body, before any script runs.
        {"/api/client/action/executecode", "{", 500, "", nullptr},
        {"/api/client/action/executecode", "[]", 400, "{'error':'The body must be a JSON object'}",
         nullptr},
        {"/api/client/action/executecode", R"({"target":"actionbar"})", 400,
         "{'error':'Missing required code object'}", nullptr},
        {"/api/client/action/executecode", R"({"code":null})", 400,
         "{'error':'The code entry must be a text'}", nullptr},
        {"/api/client/action/executecode", R"({"code":["1+2"]})", 400,
         "{'error':'The code entry must be a text'}", nullptr},
        {"/api/client/action/logmessage", "7", 400, "{'error':'The body must be a JSON object'}",
         nullptr},
        {"/api/client/action/logmessage", "message: hi", 500, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        posted_.clear();
        const Reply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply.empty() ? parseErrorBody(c.body) : c.reply);
        expectCORS(reply);
        if (c.notification) {
            ASSERT_EQ(posted_.size(), 1u);
            EXPECT_EQ(posted_[0].name, c.notification);
            if (c.html.is_null()) {
                EXPECT_TRUE(posted_[0].userInfo.is_null() || posted_[0].userInfo.empty());
            } else {
                EXPECT_EQ(posted_[0].userInfo, (Json{{"html", c.html}}));
            }
        } else {
            EXPECT_TRUE(posted_.empty()) << posted_[0].name;
        }
    }
    EXPECT_TRUE(delegate_->calls.empty()) << "a script ran";
    EXPECT_EQ(alerts_->count(), 0u);
    EXPECT_TRUE(log_->containing("[JAVASCRIPT]").empty()) << "a message was logged";
}

TEST_F(TolvaServerClientActionTest, TheCommandPrefixCountsLetterCase) {
    // Routed (the route ignores case) but no command: it goes to the write path.
    const Reply reply = post("/API/CLIENT/ACTION/hideactionbar", "{}");
    EXPECT_NE(reply.status, 0);
    expectCORS(reply);
    EXPECT_TRUE(posted_.empty());
}

TEST_F(TolvaServerClientActionTest, ACommandFromAnotherSiteIsRefusedBeforeItRuns) {
    const Reply reply = post("/api/client/action/executecode", R"x({"code":"steal()"})x",
                             {{"Origin", "http://evil.example"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(delegate_->calls.empty());
}

struct ScriptCase {
    const char* name;
    Json body;
    Json result;
    std::optional<Error> error;
    bool inActionBar;
    std::string reply;
};

// The script runs on the main queue in the view that "target" names, and
// its result or error comes back to the page with status 200.
TEST_F(TolvaServerClientActionTest, ExecuteCodeRepliesWithTheScriptsResultOrError) {
    const ScriptCase cases[] = {
        {"action bar",
         {{"target", "actionbar"}, {"code", "1+2"}},
         3,
         std::nullopt,
         true,
         "{'result':'3'}"},
        {"page without target", {{"code", "1+2"}}, 3, std::nullopt, false, "{'result':'3'}"},
        {"other target",
         {{"target", "ActionBar"}, {"code", "1+2"}},
         3,
         std::nullopt,
         false,
         "{'result':'3'}"},
        {"target not a text",
         {{"target", 1}, {"code", "1+2"}},
         3,
         std::nullopt,
         false,
         "{'result':'3'}"},
        {"text result",
         {{"code", "document.title"}},
         "Patient's chart",
         std::nullopt,
         false,
         "{'result':'Patient's chart'}"},
        {"no result", {{"code", "void 0"}}, nullptr, std::nullopt, false, "{'result':''}"},
        {"object result",
         {{"code", "({a:[1,true]})"}},
         Json{{"a", {1, true}}},
         std::nullopt,
         false,
         R"({'result':'{"a":[1,true]}'})"},
        {"error in the action bar",
         {{"target", "actionbar"}, {"code", "boom()"}},
         nullptr,
         Error{"WKErrorDomain", 4, "ReferenceError: Can't find variable: boom"},
         true,
         "{'error':'ReferenceError: Can't find variable: boom'}"},
        {"error in the page",
         {{"code", "throw 1"}},
         nullptr,
         Error{"WKErrorDomain", 4, "A JavaScript exception occurred"},
         false,
         "{'error':'A JavaScript exception occurred'}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->calls.clear();
        delegate_->result = c.result;
        delegate_->error = c.error;
        const size_t alertsBefore = alerts_->count();

        const Reply reply = post("/api/client/action/executecode", c.body.dump());

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
        expectCORS(reply);
        ASSERT_EQ(delegate_->calls.size(), 1u);
        EXPECT_EQ(delegate_->calls[0].actionBar, c.inActionBar);
        EXPECT_EQ(delegate_->calls[0].script, c.body["code"].get<std::string>());
        EXPECT_TRUE(delegate_->calls[0].onMainThread);
        if (c.error) {
            ASSERT_EQ(alerts_->count(), alertsBefore + 1);
            const Alert alert = alerts_->alerts().back();
            EXPECT_EQ(alert.title, "Action Bar Error");
            EXPECT_EQ(alert.message, c.error->message);
            EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        } else {
            EXPECT_EQ(alerts_->count(), alertsBefore);
        }
    }
}

// Without a page to run the script in, the page hears so at once instead of
// the request (and the whole server) waiting for ever; no alert is shown.
TEST_F(TolvaServerClientActionTest, ExecuteCodeWithoutAPageReplies503) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no delegate set", [&] { server_->setDelegate({}); }},
        {"delegate gone",
         [&] {
             auto gone = std::make_shared<TestDelegate>();
             server_->setDelegate(gone);
         }},
        {"completion dropped",
         [&] {
             server_->setDelegate(delegate_);
             delegate_->mode = TestDelegate::Mode::Drop;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Reply reply = post("/api/client/action/executecode", R"({"code":"1+2"})");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "{'error':'No page to run the script in'}");
        expectCORS(reply);
    }
    EXPECT_EQ(alerts_->count(), 0u);
    // The server still serves.
    EXPECT_EQ(post("/api/client/action/hideactionbar", "").status, 200);
}

// A script that does not finish in time (one that never ends, say) is
// answered 503 once at its deadline and frees the server; its completion,
// should it still come, does nothing.
TEST_F(TolvaServerClientActionTest, AScriptThatDoesNotFinishInTimeIsAnswered503) {
    test::ConfigOverride config(R"({"script_timeout_ms": 200})");
    delegate_->mode = TestDelegate::Mode::Hold;
    for (const char* target : {"page", "actionbar"}) {
        SCOPED_TRACE(target);
        delegate_->calls.clear();
        const Json body = {{"target", target}, {"code", "while(true){}"}};
        const Reply reply = post("/api/client/action/executecode", body.dump());
        ASSERT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "{'error':'The script did not finish in time'}");
        expectCORS(reply);
        ASSERT_EQ(delegate_->calls.size(), 1u);
        EXPECT_EQ(delegate_->calls[0].actionBar, std::string(target) == "actionbar");

        // The server serves the next request while the script still runs.
        EXPECT_EQ(post("/api/client/action/hideactionbar", "").status, 200);
        ASSERT_TRUE(delegate_->held);
        delegate_->held(nullptr, Error{"WKErrorDomain", 4, "late"});
        delegate_->held = nullptr;
    }
    drainMainQueue();
    EXPECT_EQ(alerts_->count(), 0u);
    EXPECT_TRUE(log_->containing("completed more than once").empty());
}

// A script still running when the server shuts down: the page gets the
// server's 503, and the completion that comes later writes into a reply
// that is no longer sent (it holds no part of the server).
TEST_F(TolvaServerClientActionTest, AScriptThatOutlivesTheServerIsHarmless) {
    delegate_->mode = TestDelegate::Mode::Hold;
    const int port = server_->port();
    auto sent = std::async(std::launch::async, [port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        auto result = client.Post("/api/client/action/executecode", R"x({"code":"slow()"})x",
                                  "application/json");
        return result ? result->status : 0;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return static_cast<bool>(delegate_->held); }));
    server_->shutdown();
    server_.reset();
    EXPECT_EQ(sent.get(), 503);
    delegate_->held(Json("late"), std::nullopt);
    delegate_->held = nullptr;
}

struct MessageCase {
    Json body;
    std::string logged;  // what the line shows between the brackets
};

TEST_F(TolvaServerClientActionTest, LogMessageWritesOneErrorLineAndReplies) {
    const MessageCase cases[] = {
        {{{"message", "hello from the page"}}, "hello from the page"},
        {{{"message", "plain"}, {"exception", false}}, "plain"},
        {{{"message", "zero"}, {"exception", 0}}, "zero"},
        {{{"message", "zero float"}, {"exception", 0.0}}, "zero float"},
        {{{"message", "false text"}, {"exception", "false"}}, "false text"},
        {{{"message", "no text"}, {"exception", "no"}}, "no text"},
        {{{"message", "zeros"}, {"exception", " 000"}}, "zeros"},
        {{{"message", "null"}, {"exception", nullptr}}, "null"},
        {{{"message", "list"}, {"exception", {true}}}, "list"},
        {{{"message", 42}}, "42"},
        {{{"message", {{"line", 3}}}}, R"({"line":3})"},
        {Json::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const std::string line = "[JAVASCRIPT] Javascript message: [" + c.logged + "]";
        const size_t before = log_->containing(line).size();

        const Reply reply = post("/api/client/action/logmessage", c.body.dump());

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{'success':'logged message'}");
        expectCORS(reply);
        const auto lines = log_->containing(line);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), "[TolvaServer+ClientAction.cpp][clientActionCommand]" + line);
    }
    EXPECT_TRUE(log_->containing("Javascript exception").empty());
}

// A report that goes nowhere (no feedback service, no bucket) still runs all
// three steps and ends in the empty 200 reply; this is also how each
// reading of "exception" as true is told apart from a plain message.
TEST_F(TolvaServerClientActionTest, AnExceptionReplyComesAfterItsStepsWhateverTheirOutcome) {
    TolvaFeedback feedback(TolvaFeedback::Options{});  // no endpoint: every note fails
    TolvaLogFileManager::Options noBucket;
    noBucket.cloudSettings = [] { return CloudSettings{}; };  // every upload fails
    noBucket.username = [] { return std::optional<std::string>(); };
    TolvaLogFileManager uploader(noBucket);
    TolvaServer::Services services;
    services.alertPresenter = alerts_;
    services.feedback = &feedback;
    services.logFileManager = &uploader;
    services.username = [] { return std::optional<std::string>(); };
    server_->setServices(services);

    const Json truths[] = {true, "true", "YES", " +01", 1, -2, 0.5};
    for (const auto& truth : truths) {
        const std::string message = "exception " + truth.dump();
        SCOPED_TRACE(message);
        const Reply reply = post("/api/client/action/logmessage",
                                 Json{{"message", message}, {"exception", truth}}.dump());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        expectCORS(reply);
        EXPECT_EQ(log_->containing("[JAVASCRIPT] Javascript exception: [" + message + "]").size(),
                  1u);
    }
    EXPECT_EQ(log_->containing("[JAVASCRIPT] Javascript message:").size(), 0u);
    // The three steps of each report ran and failed.
    const size_t reports = std::size(truths);
    EXPECT_EQ(log_->containing("note is not sent").size(), reports);
    EXPECT_EQ(log_->containing("Failed to send log file.").size(), reports);
    EXPECT_EQ(log_->containing("Failed to send database.").size(), reports);
}

// The whole report against the real services: the note reaches the feedback
// endpoint and both objects are in the bucket before the page gets its reply.
TEST_F(TolvaServerClientActionTest, AnExceptionIsReportedBeforeThePageGetsItsReply) {
    test::FakeRemoteServer remote;
    ASSERT_TRUE(remote.start());
    std::string error;
    const test::S3Peer::Options peerOptions;
    auto peer = test::S3Peer::start(peerOptions, &error);
    ASSERT_TRUE(peer) << error;

    HttpClient http(HttpClient::Options{test::FakeRemoteServer::caFile(), nullptr});
    test::FakeReachabilityService reachability(true);
    TolvaFeedback::Options feedbackOptions;
    feedbackOptions.feedbackURL = remote.url("/appygrams");
    feedbackOptions.apiKey = "0123456789abcdef0123456789abcdef01234567";
    feedbackOptions.httpClient = &http;
    feedbackOptions.reachability = &reachability;
    feedbackOptions.username = [] { return std::optional<std::string>("jane.doe"); };
    TolvaFeedback feedback(feedbackOptions);

    TolvaLogFileManager::Options uploadOptions;
    uploadOptions.username = [] { return std::optional<std::string>("jane.doe"); };
    CloudSettings cloud;
    cloud.endpoint = peer->endpoint();
    cloud.region = "us-east-1";
    cloud.bucket = test::S3Peer::kBucket;
    cloud.accessKeyId = peerOptions.accessKeyId;
    cloud.secretAccessKey = peerOptions.secretAccessKey;
    cloud.caFile = peer->caFile();
    uploadOptions.cloudSettings = [cloud] { return cloud; };
    uploadOptions.keyPrefix = [] { return std::string("KQRM"); };
    TolvaLogFileManager uploader(uploadOptions);

    TolvaServer::Services services;
    services.alertPresenter = alerts_;
    services.feedback = &feedback;
    services.logFileManager = &uploader;
    services.username = [] { return std::optional<std::string>("jane.doe"); };
    server_->setServices(services);
    // A slow note: the uploads must still wait for it.
    remote.setFeedbackReply(200, 0.5);

    std::vector<std::string> keysAtReply;
    size_t notesAtReply = 0;
    const Reply reply = post(
        "/api/client/action/logmessage",
        R"({"message":"TypeError: x is undefined <at> chart.js:12","exception":true})", {}, [&] {
            keysAtReply = peer->keys();
            notesAtReply = remote.feedbackNotes().size();
        });

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    expectCORS(reply);
    EXPECT_EQ(log_->containing("[JAVASCRIPT] Javascript exception: [TypeError: x is undefined "
                               "<at> chart.js:12]")
                  .size(),
              1u);
    EXPECT_EQ(notesAtReply, 1u);
    ASSERT_EQ(keysAtReply.size(), 2u);
    EXPECT_EQ(keysAtReply[0].rfind("KQRM/jane.doe/bk_jane.doe_", 0), 0u) << keysAtReply[0];
    EXPECT_EQ(keysAtReply[1], "KQRM/jane.doe/jane.doeVelmoTolva.sqlite");

    const auto notes = remote.feedbackNotes();
    ASSERT_EQ(notes.size(), 1u);
    const auto decoded = test::formFields(notes[0].body);
    const std::map<std::string, std::string> fields(decoded.begin(), decoded.end());
    const std::string domain = Config::shared().string("support_mail_domain");
    ASSERT_FALSE(domain.empty());
    EXPECT_EQ(fields.at("email"), "jane.doe@" + domain);
    EXPECT_EQ(fields.at("message"), "Exception!! TypeError: x is undefined &lt;at&gt; chart.js:12");
}

}  // namespace
}  // namespace tolva
