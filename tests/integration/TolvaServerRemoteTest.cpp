// The local server's remote branches over real loopback HTTP, against the
// fake remote server over HTTPS, with the real encrypted store and a session
// manager whose reachability the test decides: the pass-throughs, the
// logout, and the refresh and fetch of responses of other API paths.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Model/CachedURL.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/HttpClient.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/Files.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using Clock = std::chrono::system_clock;

// What the web application got.
struct Reply {
    // Set only when the HTTP client got some answer; a failed connection leaves it false with
    // status 0, and send() then records a test failure.
    bool arrived = false;
    int status = 0;
    std::string body;
    // The client's header map; header() returns the first value it finds for a name.
    httplib::Headers headers;

    // Absence comes back as nullopt, so tests can compare against std::nullopt to check that a
    // header was not sent.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// A cached response as the store holds it.
struct Stored {
    // The stored text of the cached response, compared byte for byte by the tests.
    std::string content;
    // When the row was last written or refreshed; a row without a time reads as the clock's epoch,
    // so it counts as very old in every comparison.
    Clock::time_point lastCalled;
};

// Shorthand for a scripted remote answer; the content type defaults to JSON because most cases
// reply with JSON.
ScriptedReply reply(int status, std::string body, std::string contentType = "application/json") {
    return ScriptedReply::content(status, std::move(body), std::move(contentType));
}

// Fixture whose local server takes its idea of being online from a real session manager, so a test
// can switch reachability without restarting the server.
class TolvaServerRemoteTest : public test::LocalServerFixture {
  protected:
    // Order matters: the manager is made and logged on before the server starts, so the first
    // request already finds a logged-on session. A fatal failure in the base setup stops here
    // before anything uses the store or server.
    void SetUp() override {
        test::LocalServerFixture::SetUp();
        if (HasFatalFailure()) return;
        makeManager();
        logOnWithoutServer("demo");
        TolvaServer::Services services;
        // Checked on every request, not once, so setOnline() takes effect at once; a null manager
        // counts as offline.
        services.clientHasInternet = [this] { return manager && manager->clientHasInternet(); };
        startLocalServer(std::move(services));
    }

    // "http://localhost:<port>": the origin under which the server sees the
    // requests of send().
    std::string localOrigin() const {
        // Uses "localhost" like send()'s default host, so cache keys built from it match what the
        // server looks up for those requests.
        return "http://localhost:" + std::to_string(localServer->port());
    }

    // Sends a request to the local server from another thread while this
    // one runs the main queue (where the remote completions run), and
    // returns the reply. `afterReply` runs on the sending thread as soon as
    // the reply has arrived, before anything else can run on the main queue.
    Reply send(const std::string& method, const std::string& target, httplib::Headers headers = {},
               std::string body = {}, std::function<void()> afterReply = {},
               const std::string& host = "localhost") {
        // The port is read here because the lambda copies everything by value and must not touch
        // the fixture from the other thread.
        const int port = localServer->port();
        // The request runs on a separate thread because this thread has to keep running the main
        // queue, where the remote completions run; without that the server would never answer.
        auto pending = std::async(std::launch::async, [=] {
            httplib::Client local(host, port);
            // Matches the 90-second limit of the main-loop wait below, so the client does not give
            // up first.
            local.set_read_timeout(90, 0);
            httplib::Request request;
            request.method = method;
            request.path = target;
            request.headers = headers;
            request.body = body;
            Reply got;
            // A falsy result means no HTTP reply at all; the fields then keep their defaults.
            if (auto result = local.send(request)) {
                got.arrived = true;
                got.status = result->status;
                got.body = result->body;
                got.headers = result->headers;
            }
            // Runs even when nothing arrived, so a test's snapshot callback always runs once.
            if (afterReply) afterReply();
            return got;
        });
        // Turns the main queue until the sending thread has finished, or for at most 90 seconds.
        const bool done = test::runMainLoopUntil(
            [&] { return pending.wait_for(0s) == std::future_status::ready; }, 90);
        EXPECT_TRUE(done) << method << " " << target << " got no reply";
        // Shutting the local server down ends a request that is still waiting, so the get() below
        // does not block for good.
        if (!done) localServer->shutdown();
        // Blocks until the sending thread returns, and passes on any exception it threw.
        Reply got = pending.get();
        EXPECT_TRUE(got.arrived) << method << " " << target;
        return got;
    }

    // A GET with no body; afterReply has the same timing as in send().
    Reply get(const std::string& target, httplib::Headers headers = {},
              std::function<void()> afterReply = {}) {
        return send("GET", target, std::move(headers), {}, std::move(afterReply));
    }

    // Prefixes the local origin so the row sits under the key the server uses for requests made
    // through send().
    void storeResponse(const std::string& target, const std::string& content,
                       Clock::time_point written) {
        StoreFixture::storeResponse(localOrigin(), target, content, written);
    }

    // The cached response of `target`, read in a transaction of its own.
    std::optional<Stored> storedResponse(const std::string& target) const {
        const std::string key = localOrigin() + target;
        return store()->read([&](Db& db) -> std::optional<Stored> {
            // Only rows of the other-response kind count; when there are several, the first is
            // taken.
            const auto rows = CachedURL::fetchByTablename(db, key, kCacheKindOtherResponse);
            if (rows.empty()) return std::nullopt;
            // A missing time becomes the epoch, so the age checks treat such a row as older than
            // any cut-off.
            return Stored{rows.front().content,
                          rows.front().lastCalled.value_or(Clock::time_point())};
        });
    }

    // Points the client at a loopback port where nothing answers.
    void cutOffRemoteServer() {
        // Nothing listens on that port, so every remote call fails to connect; each test that
        // calls this restores the domain right after its request.
        VLSharedSettings::setServerDomain("localhost:" +
                                          std::to_string(test::closedLoopbackPort()));
    }
    void restoreRemoteServer() { VLSharedSettings::setServerDomain(server.domain()); }

    // Also used between cases that log the session off (the logout and 401 cases), so it logs back
    // on first.
    void setOnline(bool online) {
        if (manager->state() != kUserStateLoggedOn) logOnWithoutServer("demo");
        // Reachability changes reach the manager through the main queue; draining it makes the
        // change visible before the check.
        sessionReachability.setReachable(online);
        drainMainQueue();
        // Stops the test if the manager did not take up the new state, since every later
        // expectation depends on it.
        ASSERT_EQ(manager->clientHasInternet(), online);
    }
};

// ---------------------------------------------------------------- read pass-through

TEST_F(TolvaServerRemoteTest, ReadPassThroughRepliesWithTheRemoteStatusAndTheBytesReceived) {
    // One remote answer and what the page must get back from it.
    struct Case {
        const char* name;
        ScriptedReply remote;
        int status;
        std::string body;
        // Success statuses are labelled "proxy"; the 404 and 500 cases expect no label at all.
        bool proxy;  // "Velmo-data-source" = "proxy"
    };
    // Each case keeps the status, the body bytes and the content type apart, so a change to the
    // body (decoding, trimming) shows up.
    const Case cases[] = {
        {"json", reply(200, R"({"ok":true})"), 200, R"({"ok":true})", true},
        {"another success status", reply(202, "accepted", "text/plain"), 202, "accepted", true},
        {"bytes that are not UTF-8",
         reply(200, std::string("\xff\xfe\x00\x80z", 5), "application/octet-stream"), 200,
         std::string("\xff\xfe\x00\x80z", 5), true},
        // Not decoded from its character set: the bytes as received.
        {"latin-1 text", reply(200, "caf\xe9", "text/plain; charset=iso-8859-1"), 200, "caf\xe9",
         true},
        {"empty success", reply(200, "", "application/json"), 200, "", true},
        {"remote error", reply(404, R"({"error":"Not found"})"), 404, R"({"error":"Not found"})",
         false},
        {"server error", reply(500, "oops", "text/plain"), 500, "oops", false},
    };
    // A fresh cached response of the same URL is passed by.
    storeResponse("/api/things?a=1&b=%20x", "cached text", Clock::now());
    // Online, so a fresh cached row would be served if the bypass were ignored.
    setOnline(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the count of one forwarded request belongs to this case.
        server.clearRequests();
        // Matched by path alone; the query of the request below is checked separately on the
        // remote side.
        server.setReply("/api/things", c.remote);
        // The exact "true" makes this a pass-through; "X-Trace" shows that the page's own headers
        // are forwarded.
        const Reply got =
            get("/api/things?a=1&b=%20x", {{"Velmo-proxy-bypass", "true"}, {"X-Trace", "t-1"}});
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("Velmo-data-source"),
                  c.proxy ? std::optional<std::string>("proxy") : std::nullopt);
        // The connected-status header is only set on the cached path, where it is checked against
        // the online state.
        EXPECT_EQ(got.header("Velmo-proxy-connected-status"), std::nullopt);
        // The same fixed origin is expected whatever the remote answers, errors included.
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_EQ(got.header("Access-Control-Expose-Headers"),
                  "Velmo-data-source, Velmo-proxy-connected-status");

        const auto sent = server.requestsTo("/api/things");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        // The query goes on unchanged, percent-encoding included: "%20" is not decoded into a
        // space.
        EXPECT_EQ(sent[0].query, "a=1&b=%20x");
        EXPECT_EQ(sent[0].header("X-Trace"), "t-1");
        // The Host header is replaced by the remote domain, so the remote never sees "localhost".
        EXPECT_EQ(sent[0].header("Host"), server.domain());
    }
    // Only what the web application sent goes on: not the peer and local
    // addresses that the embedded server notes among the headers (the
    // client's "SEND:" line lists every header it was given).
    EXPECT_TRUE(log->contains("SEND: GET " + server.url("/api/things")));
    // Each of these names would show up in the SEND line if it had been forwarded as a header.
    for (const char* noted : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        EXPECT_FALSE(log->contains(noted)) << noted;
    }
    // A pass-through neither reads nor overwrites the cached row, even though the remote answered
    // seven times.
    EXPECT_EQ(storedResponse("/api/things?a=1&b=%20x")->content, "cached text");
}

// Same pass-through as above, but the page names the server by its address instead of "localhost".
TEST_F(TolvaServerRemoteTest, APassThroughNamedByTheLoopbackAddressStillReachesTheRemoteServer) {
    // Any Host the local server sees must still lead to the remote domain.
    server.setReply("/api/things", reply(200, "remote"));
    const Reply got =
        send("GET", "/api/things", {{"Velmo-proxy-bypass", "true"}}, {}, {}, "127.0.0.1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "remote");
    const auto sent = server.requestsTo("/api/things");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Host"), server.domain());
}

// Secrets that the page sends in headers or in the query never reach the
// log in clear: neither in the client's SEND, RECV and FAIL lines nor in the
// server's own lines about the request.
TEST_F(TolvaServerRemoteTest, SecretsOfThePageAreMaskedInTheLog) {
    // Two endpoints: one for a fetch that succeeds and one that fails, so the SEND, RECV and FAIL
    // lines all get written.
    server.setReply("/api/things", reply(200, R"({"ok":true})"), "GET");
    // A 500 with nothing cached makes a failing fetch, which writes the FAIL line and the "Error:
    // Fetch to url" line.
    server.setReply("/api/status", reply(500, "oops", "text/plain"), "GET");
    setOnline(true);
    httplib::Headers headers = {{"X-Auth-Token", "tok-SECRET-1"},
                                {"X-CSRFToken", "csrf-SECRET-2"},
                                {"Authorization", "Bearer auth-SECRET-3"},
                                {"X-Trace", "t-1"}};
    // Secrets sit under a plain name and a percent-encoded one ("api%5Fkey"); both values must be
    // masked, while "user" stays in clear.
    const std::string query = "?user=zoe&password=pw-SECRET-4&api%5Fkey=key-SECRET-5";
    get("/api/status" + query, headers);  // a fetch that fails
    // Only the second request carries the bypass, so the two requests take different paths through
    // the server.
    headers.emplace("Velmo-proxy-bypass", "true");
    EXPECT_EQ(get("/api/things" + query, headers).body, R"({"ok":true})");
    ASSERT_EQ(server.requestsTo("/api/things").size(), 1u);
    // Masking applies to the log only: the remote still gets the real token.
    EXPECT_EQ(server.requestsTo("/api/things")[0].header("X-Auth-Token"), "tok-SECRET-1");

    const std::string text = log->text();
    // No line anywhere holds any of the five secrets.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // Names are kept and values replaced, in the form each log line is expected to show.
    const std::string masked = "?user=zoe&password=<masked>&api%5Fkey=<masked>";
    // Header values are masked inside the logged JSON of headers, and the "Bearer " scheme is
    // kept, while a header that is not secret stays readable.
    for (const std::string& line :
         {"SEND: GET " + server.url("/api/things") + masked,
          "RECV: GET " + server.url("/api/things") + masked,
          "FAIL: GET " + server.url("/api/status") + masked,
          "Request [" + localOrigin() + "/api/things" + masked + "] Response [",
          "Error: Fetch to url [" + localOrigin() + "/api/status" + masked + "]",
          std::string(R"("X-Auth-Token":"<masked>")"), std::string(R"("X-CSRFToken":"<masked>")"),
          std::string(R"("Authorization":"Bearer <masked>")"), std::string(R"("X-Trace":"t-1")")}) {
        EXPECT_TRUE(log->contains(line)) << line;
    }
}

// A reply of many megabytes is logged as one cut line: the log files keep
// their bound however large the replies that pass.
TEST_F(TolvaServerRemoteTest, AHugeReplyPassesWholeButIsLoggedCut) {
    // 3 MiB, well over both the per-line and per-file bounds checked below.
    const std::string huge(3 * 1024 * 1024, 'x');
    server.setReply("/api/huge", reply(200, huge, "text/plain"), "GET");
    // Measured before the request, so only the growth caused by this reply is checked.
    const size_t before = test::logFilesText().size();
    const Reply got = get("/api/huge", {{"Velmo-proxy-bypass", "true"}});
    EXPECT_EQ(got.status, 200);
    // The page gets the whole body; only its log line is cut.
    EXPECT_EQ(got.body.size(), huge.size());
    const std::string files = test::logFilesText();
    // 3 MiB passed, yet the log files grew by less than 64 KiB.
    EXPECT_LT(files.size() - before, 64u * 1024);
    // The cut line keeps the start of the body and then notes the full size.
    EXPECT_NE(files.find("/api/huge] Response [xxx"), std::string::npos);
    EXPECT_NE(files.find(" bytes in all]"), std::string::npos);
    // Every log file, old or new, stays at or under 2 MiB.
    for (const auto& file : logging::logFilesNewestFirst()) {
        EXPECT_LE(std::filesystem::file_size(file.path), 2u * 1024 * 1024);
    }
}

// ---------------------------------------------------------------- write pass-throughs

TEST_F(TolvaServerRemoteTest, WritePassThroughsRepliesWithTheRemoteStatusAndText) {
    // One write method, a remote answer, and what the page and the log must show.
    struct Case {
        const char* method;
        ScriptedReply remote;
        int status;
        std::string body;
        bool proxy;
        // Expected once in the log per case; null for cases that must log no failure.
        const char* warning;  // the failure line, or null
    };
    // Remote error statuses go back to the page with the remote's body but without the "proxy"
    // label, and each logs one failure line with that status.
    const Case cases[] = {
        {"POST", reply(201, R"({"id":7})"), 201, R"({"id":7})", true, nullptr},
        {"PUT", reply(200, R"([{"id":1}])"), 200, R"([{"id":1}])", true, nullptr},
        // The text, re-encoded as UTF-8 from the reply's character set.
        {"POST", reply(200, "\"caf\xe9\"", "application/json; charset=iso-8859-1"), 200,
         "\"caf\xc3\xa9\"", true, nullptr},
        {"PUT", reply(409, R"({"error":"conflict"})"), 409, R"({"error":"conflict"})", false,
         "Attempt to put failed with error [URLErrorDomain -1011: "},
        {"POST", reply(400, R"({"error":"bad"})"), 400, R"({"error":"bad"})", false,
         "Attempt to post failed with error [URLErrorDomain -1011: "},
        // A success that the client rejects (not JSON) fails with its status
        // and goes back as the bytes received.
        {"POST", reply(200, "<p>caf\xe9</p>", "text/html; charset=iso-8859-1"), 200,
         "<p>caf\xe9</p>", false, "Attempt to post failed with error [URLErrorDomain -1016: "},
    };
    // Holds a UTF-8 "ë" and an ampersand; the remote must get exactly these bytes.
    const std::string posted = "{\"name\":\"Zo\xc3\xab & co\",\"n\":1}";
    for (const auto& c : cases) {
        // Labelled by method and status because several cases share a method.
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.remote.status));
        server.clearRequests();
        server.setReply("/api/form/patient/3", c.remote);
        // The count before the request, so the check below proves exactly one new failure line.
        const size_t warnings = c.warning ? log->count(c.warning) : 0;
        const Reply got = send(c.method, "/api/form/patient/3",
                               {{"Velmo-proxy-bypass", "true"},
                                {"Accept", "application/json, text/plain, */*"},
                                {"Content-Type", "application/json"}},
                               posted);
        // The success that the client rejects keeps its 200 but loses the "proxy" label.
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("Velmo-data-source"),
                  c.proxy ? std::optional<std::string>("proxy") : std::nullopt);
        // The PUT pass-through carries no CORS headers, the POST one both.
        const bool cors = std::string(c.method) == "POST";
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"),
                  cors ? std::optional<std::string>("http://localhost:8000") : std::nullopt);
        EXPECT_EQ(
            got.header("Access-Control-Expose-Headers"),
            cors ? std::optional<std::string>("Velmo-data-source, Velmo-proxy-connected-status")
                 : std::nullopt);
        // Only cases that expect a failure check the log; the status in the line is the remote's.
        if (c.warning) {
            EXPECT_EQ(log->count(c.warning), warnings + 1) << log->text();
            EXPECT_TRUE(log->contains("and status code [" + std::to_string(c.status) + "]"));
        }

        // The write reaches the remote exactly once, with its method, body and content type
        // intact.
        const auto sent = server.requestsTo("/api/form/patient/3");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].body, posted);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    }
}

// Without the exact "true" a write takes the write path: offline it is
// queued and echoed, and nothing reaches the remote server. A DELETE never
// goes there, whatever it carries.
TEST_F(TolvaServerRemoteTest, WritesWithoutTheExactBypassAreNotForwarded) {
    // A write method and the bypass value it carries; the expected reply is what offline writes
    // answer.
    struct Case {
        const char* method;
        const char* bypass;  // null: no header
        int status;
        const char* body;
    };
    // "TRUE" shows the match is case-sensitive, and "false" shows the header's presence alone is
    // not enough.
    const Case cases[] = {{"PUT", nullptr, 200, R"({"id":3})"},
                          {"PUT", "TRUE", 200, R"({"id":3})"},
                          {"POST", "false", 200, R"({"id":3})"},
                          // takes back the write queued above
                          {"DELETE", "true", 200, nullptr}};
    // Offline, so a write that wrongly went to the remote would still be visible in its request
    // log.
    setOnline(false);
    // The remote would answer if asked, so a wrong forward would be recorded, not fail silently.
    server.setReply("/api/form/patient/3", reply(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.bypass ? c.bypass : "-"));
        // The cache id ties the PUT, POST and DELETE to one queued write.
        httplib::Headers headers = {{"X-CACHE-ID", "3"}};
        if (c.bypass) headers.emplace("Velmo-proxy-bypass", c.bypass);
        const Reply got = send(c.method, "/api/form/patient/3", headers, R"({"id":3})");
        EXPECT_EQ(got.status, c.status);
        // The DELETE's body is not checked; only its status is.
        if (c.body) {
            EXPECT_EQ(got.body, c.body);
        }
        // A missing header also passes, since nullopt differs from "proxy".
        EXPECT_NE(got.header("Velmo-data-source"), "proxy");
    }
    // None of the four requests reached the remote, including the DELETE with "true".
    EXPECT_TRUE(server.requestsTo("/api/form/patient/3").empty());
}

// ---------------------------------------------------------------- no response at all

// A reply that ends inside its header block is no response either.
TEST_F(TolvaServerRemoteTest, APassThroughThatGetsNoResponseIsAnswered502WithTheError) {
    // The message a connection refusal gives; the closed-port case must return exactly this text.
    const std::string cannotConnect = CurlError(CURLE_COULDNT_CONNECT).message;
    // Three answers the remote gives after reading the request, and a port where nothing listens.
    const std::optional<ScriptedReply> remotes[] = {
        ScriptedReply::dropped(),
        ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\n"),
        ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\nConte"),
        std::nullopt,  // nothing listens there
    };
    for (const char* method : {"GET", "PUT", "POST"}) {
        for (const auto& remote : remotes) {
            // True for every scripted answer: the remote was reached even though no response came
            // back.
            const bool dropped = remote.has_value();
            SCOPED_TRACE(std::string(method) + " " +
                         (remote ? remote->body + (remote->dropConnection ? "dropped" : "")
                                 : "closed port"));
            server.clearRequests();
            if (remote) {
                server.setReply("/api/things", *remote);
            } else {
                // Makes the call fail before any request is sent.
                cutOffRemoteServer();
            }
            const Reply got =
                send(method, "/api/things",
                     {{"Velmo-proxy-bypass", "true"}, {"Content-Type", "application/json"}},
                     std::string(method) == "GET" ? "" : "{}");
            // Restored before any assertion, so a failed ASSERT cannot leave later cases pointed
            // at the closed port.
            restoreRemoteServer();
            EXPECT_EQ(got.status, 502);
            EXPECT_EQ(got.header("Velmo-data-source"), std::nullopt);
            // The 502 body must be JSON with exactly one key, "error", holding a string.
            const Json body = Json::parse(got.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << got.body;
            ASSERT_EQ(body.size(), 1u) << got.body;
            ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << got.body;
            // Scripted cases only require some error text and a request seen by the remote; the
            // refused connection must give the exact curl message.
            if (dropped) {
                EXPECT_FALSE(body["error"].get<std::string>().empty());
                EXPECT_FALSE(server.requestsTo("/api/things").empty());
            } else {
                EXPECT_EQ(body["error"], cannotConnect);
            }
        }
    }
}

// ---------------------------------------------------------------- logout

TEST_F(TolvaServerRemoteTest, LogoutRepliesAtOnceAndLogsOffWhateverIsCached) {
    // The remote logout is kept waiting: the reply must not wait for it.
    ScriptedReply slow = reply(200, "{}");
    // The remote logout answers only after 60 seconds, far later than the checks below wait.
    slow.delaySeconds = 60;
    server.setReply("/api/logout/", slow, "POST");
    // A cached row for the path without slash, so the first target has something in the cache.
    storeResponse("/api/logout", R"({"cached":"logout"})", Clock::now());
    const char* targets[] = {"/api/logout", "/api/logout/"};
    // Both spellings are tried; each logs the session off and makes one more remote call to
    // "/api/logout/".
    for (size_t i = 0; i < std::size(targets); ++i) {
        SCOPED_TRACE(targets[i]);
        // Logs back on, since the previous pass logged the session off.
        setOnline(true);
        const Reply got = get(targets[i]);
        EXPECT_EQ(got.status, 200);
        // "{}" in both passes, even though a cached row holds other text.
        EXPECT_EQ(got.body, "{}");
        EXPECT_EQ(got.header("Velmo-data-source"), i == 0 ? "cached" : "proxy");
        EXPECT_EQ(manager->state(), kUserStateLoggedOff);
        // The remote logout has not finished yet, so its success line is not logged.
        EXPECT_FALSE(log->contains("Log out success"));
        // The remote call count is checked by waiting, because it is made after the reply.
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return server.requestsTo("/api/logout/").size() == i + 1; }));
    }
    // Neither spelling is forwarded as the page wrote it: the remote only sees the slash form.
    EXPECT_TRUE(server.requestsTo("/api/logout").empty());
    // Logging out leaves the cached row as it was.
    EXPECT_EQ(storedResponse("/api/logout")->content, R"({"cached":"logout"})");
}

// With the bypass the logout path is an ordinary GET: forwarded as written, with no logoff.
TEST_F(TolvaServerRemoteTest, LogoutWithTheBypassIsAReadPassThrough) {
    server.setReply("/api/logout", reply(200, R"({"remote":"logout"})"), "GET");
    const Reply got = get("/api/logout", {{"Velmo-proxy-bypass", "true"}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"remote":"logout"})");
    EXPECT_EQ(got.header("Velmo-data-source"), "proxy");
    // The session stays logged on, unlike the plain logout.
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(server.requestsTo("/api/logout").size(), 1u);
    // The logout call with the trailing slash is never made on this path.
    EXPECT_TRUE(server.requestsTo("/api/logout/").empty());
}

// ---------------------------------------------------------------- cached responses

TEST_F(TolvaServerRemoteTest, CachedResponsesAreServedRefreshedOrFetched) {
    // Each case sets up the cache, the reachability and the remote answer, then checks the reply,
    // the log and the store.
    struct Case {
        const char* name;
        const char* path;
        // The age of the stored row when the request comes in.
        std::optional<std::chrono::minutes> storedAge;  // none: nothing cached
        bool online;
        // A missing reply means the client is pointed at a closed port.
        std::optional<ScriptedReply> remote;  // none: nothing listens there
        int status;
        std::string body;
        const char* source;
        // What the store must hold once the reply has arrived.
        std::optional<std::string> storedAfter;  // none: nothing stored
        // When true, the row's time must be at least the request time; when false, more than 30
        // seconds older.
        bool storedNow;                          // stored afresh by this request
        bool reachesRemote;
        const char* logLine;
        // Only the 401 refresh case logs the session off.
        bool logsOff = false;
    };
    const auto day = std::chrono::minutes(24 * 60);
    // Expected to be refreshed, while rows one minute old are not.
    const auto old = day + 60min;  // 25 hours
    const std::string kOld = R"({"v":"old"})";
    const std::string kNew = R"({"v":"new"})";
    // For example, "refresh gets 401" passes the 401 and its body to the page, keeps the old row
    // and logs off; "missing, fetch gets 500" answers 503 with "{}" and stores nothing.
    const Case cases[] = {
        {"old response, offline, no server", "/api/patients", old, false, std::nullopt, 200, kOld,
         "cached", kOld, false, false,
         "Attempt to refresh failed with error [URLErrorDomain -1004"},
        {"old response refreshed", "/api/patients", old, true, reply(200, kNew), 200, kNew, "proxy",
         kNew, true, true, "Attempt to refresh data successful, caching..."},
        {"fresh response", "/api/patients", 1min, true, reply(200, kNew), 200, kOld, "cached", kOld,
         false, false, "Fetching Other table cache for url ["},
        {"status online is refreshed", "/api/status", 1min, true, reply(200, kNew), 200, kNew,
         "proxy", kNew, true, true, "Cache is old, attempted a refresh..."},
        {"status without trailing slash", "/api/status/", 1min, true, reply(200, kNew), 200, kNew,
         "proxy", kNew, true, true, "Cache is old, attempted a refresh..."},
        {"status offline from the cache", "/api/status", 1min, false, reply(200, kNew), 200, kOld,
         "cached", kOld, false, false, "Fetching Other table cache for url ["},
        {"refresh gets 401", "/api/patients", old, true, reply(401, R"({"error":"expired"})"), 401,
         R"({"error":"expired"})", "cached", kOld, false, true,
         "Attempt to refresh failed with error [", true},
        {"refresh gets 204", "/api/patients", old, true, reply(204, ""), 200, kOld, "cached", kOld,
         false, true, "Attempt to refresh failed with status code [204]"},
        {"refresh gets 500", "/api/patients", old, true, reply(500, "oops", "text/plain"), 200,
         kOld, "cached", kOld, false, true, "and status code [500]"},
        {"refresh gets no response", "/api/patients", old, true, ScriptedReply::dropped(), 200,
         kOld, "cached", kOld, false, true, "and status code [0]"},
        {"missing, fetched", "/api/status", std::nullopt, true, reply(200, kNew), 200, kNew,
         "proxy", kNew, true, true, "Attempt to fetch data successful, caching..."},
        {"missing, fetch gets 500", "/api/status", std::nullopt, true,
         reply(500, "oops", "text/plain"), 503, "{}", "proxy", std::nullopt, false, true,
         "Error: Fetch to url ["},
        {"missing, fetch gets 404", "/api/status", std::nullopt, true, reply(404, "{}"), 503, "{}",
         "proxy", std::nullopt, false, true, "Error: Fetch to url ["},
        {"missing, fetch gets 201", "/api/status", std::nullopt, true, reply(201, kNew), 503, "{}",
         "proxy", std::nullopt, false, true, "Error: Invalid status code [201] for url ["},
        {"missing, fetch gets no response", "/api/status", std::nullopt, true,
         ScriptedReply::dropped(), 503, "{}", "proxy", std::nullopt, false, true,
         "Error: Fetch to url ["},
        {"missing, offline", "/api/status", std::nullopt, false, reply(200, kNew), 404, "{}",
         "proxy", std::nullopt, false, false, "Cannot fetch table, we have no internet..."},
        // Letter case counts: not the logout, a response like any other.
        {"not the logout", "/API/logout", std::nullopt, true, reply(200, kNew), 200, kNew, "proxy",
         kNew, true, true, "Attempt to fetch data successful, caching..."},
    };
    // Indexed loop because the index also makes each case's URL unique.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has a URL of its own.
        const std::string target = std::string(c.path) + "?case=" + std::to_string(i);
        server.clearRequests();
        // Replies are cleared too, so a case with no remote cannot be answered by an earlier
        // case's reply.
        server.clearReplies();
        if (c.remote) {
            server.setReply(c.path, *c.remote, "GET");
        } else {
            cutOffRemoteServer();
        }
        // Set after pointing the client, and may log back on after the 401 case.
        setOnline(c.online);
        // Stored with a time in the past: now minus 25 hours or minus one minute.
        if (c.storedAge) storeResponse(target, kOld, Clock::now() - *c.storedAge);
        // Counted before the request, so the check below needs one new line.
        const size_t lines = log->count(c.logLine);

        // One second of slack, so a row stored during this request passes the "stored now" check.
        const auto before = Clock::now() - 1s;
        std::optional<Stored> storedAtReply;
        // The store is read on the sending thread the moment the reply arrives, before the main
        // queue runs anything more, so this proves the row was saved before the reply went out.
        const Reply got = get(target, {}, [&] { storedAtReply = storedResponse(target); });
        // Restored right after the request, before any assertion can end the test.
        restoreRemoteServer();

        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.header("Velmo-data-source"), c.source);
        // On the cached path this header always reports the reachability set for the case.
        EXPECT_EQ(got.header("Velmo-proxy-connected-status"), c.online ? "online" : "offline");
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_GT(log->count(c.logLine), lines) << c.logLine;
        // Whether the remote was called at all, by path without the case query.
        EXPECT_EQ(!server.requestsTo(c.path).empty(), c.reachesRemote);
        EXPECT_EQ(manager->state() == kUserStateLoggedOff, c.logsOff);

        // What the store held when the reply arrived: a refresh or fetch has
        // saved before the reply went out.
        ASSERT_EQ(storedAtReply.has_value(), c.storedAfter.has_value());
        if (storedAtReply) {
            EXPECT_EQ(storedAtReply->content, *c.storedAfter);
            if (c.storedNow) {
                EXPECT_GE(storedAtReply->lastCalled, before);
            } else {
                // The kept rows are 25 hours or one minute old, both well beyond 30 seconds.
                EXPECT_LT(storedAtReply->lastCalled, before - 30s);
            }
        }
    }
}

// After a refresh the new row counts as fresh, so later reads are served from the cache.
TEST_F(TolvaServerRemoteTest, ARefreshedResponseIsServedFromTheCacheAfterwards) {
    // 25 hours old, so the first online read refreshes it.
    storeResponse("/api/patients", R"({"v":"old"})", Clock::now() - 25h);
    server.setReply("/api/patients", reply(200, R"({"v":"new"})"), "GET");
    setOnline(true);
    EXPECT_EQ(get("/api/patients").body, R"({"v":"new"})");
    ASSERT_EQ(server.requestsTo("/api/patients").size(), 1u);

    // Both online and offline, the refreshed row is served without another remote call.
    for (const bool online : {true, false}) {
        setOnline(online);
        const Reply again = get("/api/patients");
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, R"({"v":"new"})");
        EXPECT_EQ(again.header("Velmo-data-source"), "cached");
    }
    // Only the first read reached the remote.
    EXPECT_EQ(server.requestsTo("/api/patients").size(), 1u);
}

// A reply that is not the API's answer is no response to serve from the
// cache: bytes without text (an image, bytes that are not UTF-8), a page in
// the API's place (maintenance, the login page a session's end leads to), a
// body that is not JSON, or one cut inside its headers. A fetch stores
// nothing, so the next read fetches again (the page gets the bytes as
// received, or 503 when nothing was received); a refresh keeps the copy it
// had.
TEST_F(TolvaServerRemoteTest, ARemoteReplyThatIsNotTheAPIsAnswerIsNeverServedFromTheCache) {
    // Built with an explicit length of 16 so the NUL bytes inside it are kept.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Builds an answer that only redirects to the given location.
    auto toLoginPage = [](const std::string& location) {
        ScriptedReply redirect;
        redirect.redirect = location;
        return redirect;
    };
    // One unsuitable answer, and what a fetch with nothing cached returns for it.
    struct Case {
        const char* name;
        ScriptedReply remote;
        int fetchStatus;
        // Not checked for the redirect cases.
        std::optional<std::string> fetchBody;  // none: not checked
    };
    // Answers with a body are passed to the page as received with 200; answers cut inside the
    // headers give 503 with "{}".
    const Case cases[] = {
        {"an image", reply(200, png, "image/png"), 200, png},
        {"a maintenance page", reply(200, "<html>back soon</html>", "text/html"), 200,
         "<html>back soon</html>"},
        {"a body that is not JSON", reply(200, "{\"v\":", "application/json"), 200, "{\"v\":"},
        {"an empty body", reply(200, "", "application/json"), 200, ""},
        {"the login page", toLoginPage("/login/"), 200, std::nullopt},
        {"the login page with a query", toLoginPage("/login/?next=/api/x"), 200, std::nullopt},
        {"a status line alone",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\n"), 503, "{}"},
        {"half a header line",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders,
                               "HTTP/1.1 200 OK\r\nContent-Type: appl"),
         503, "{}"},
    };
    const std::string kOld = R"({"v":"old"})";
    setOnline(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.setReply("/api/picture", c.remote, "GET");
        // Read twice: nothing was stored, so the second read must fetch again.
        for (size_t read = 1; read <= 2; ++read) {
            SCOPED_TRACE(read);
            const Reply got = get("/api/picture");
            EXPECT_EQ(got.status, c.fetchStatus);
            if (c.fetchBody) {
                EXPECT_EQ(got.body, *c.fetchBody);
            }
            EXPECT_EQ(got.header("Velmo-data-source"), "proxy");
            // The remote count equals the read number, 1 then 2.
            EXPECT_EQ(server.requestsTo("/api/picture").size(), read);
            // No row is ever stored for these answers.
            EXPECT_FALSE(storedResponse("/api/picture"));
        }

        // The refresh half: an old row meets the same answer.
        storeResponse("/api/patients", kOld, Clock::now() - 25h);
        server.setReply("/api/patients", c.remote, "GET");
        const Reply refreshed = get("/api/patients");
        // The page gets the old copy with 200, whatever the remote sent.
        EXPECT_EQ(refreshed.status, 200);
        EXPECT_EQ(refreshed.body, kOld);
        EXPECT_EQ(refreshed.header("Velmo-data-source"), "cached");
        EXPECT_EQ(server.requestsTo("/api/patients").size(), 1u);
        const auto kept = storedResponse("/api/patients");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->content, kOld);
        // The row's time was not moved, so it stays old.
        EXPECT_LT(kept->lastCalled, Clock::now() - 24h);
        // Even the redirect to the login page does not log the session off.
        EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    }
}

// ---------------------------------------------------------------- shutdown

TEST_F(TolvaServerRemoteTest, ShutdownWhileAPassThroughWaitsAnswers503AndTheLateReplyIsHarmless) {
    // The remote waits 60 seconds before answering, so shutdown comes while the pass-through is
    // still waiting.
    ScriptedReply slow = reply(200, R"({"late":true})");
    slow.delaySeconds = 60;
    server.setReply("/api/slow", slow);
    const int port = localServer->port();
    // The line the server logs when the late remote reply finally completes.
    const std::string late = "Request [" + localOrigin() + "/api/slow] Response [";
    // Sent directly rather than through send(), which would itself shut the server down on a
    // timeout.
    auto pending = std::async(std::launch::async, [port] {
        httplib::Client local("localhost", port);
        local.set_read_timeout(90, 0);
        return local.Get("/api/slow", {{"Velmo-proxy-bypass", "true"}});
    });
    // Waits until the remote has the request, so the pass-through is in flight when shutdown
    // comes.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !server.requestsTo("/api/slow").empty(); }));

    // The waiting request must get an answer from the shutdown itself.
    localServer->shutdown();
    // Ten seconds, far shorter than the remote's 60-second delay.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_TRUE(result);
    // The answer is 503 with "{}", not the late remote reply.
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(result->body, "{}");

    // The remote reply comes once its server stops; its completion fills a
    // reply that nobody sends.
    server.stop();
    // The completion still runs and logs its line after shutdown, without crashing.
    EXPECT_TRUE(waitForLog(late));
    // The late completion does not restart the server.
    EXPECT_FALSE(localServer->serverStarted());
}

}  // namespace
}  // namespace tolva
