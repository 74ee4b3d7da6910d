// HttpClient over real HTTPS on loopback, against the fake remote server.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "Platform/CookieStore.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "support/FakeRemoteServer.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva {
namespace {

using test::FakeRemoteServer;
using test::PlainHttpServer;
using test::RecordedRequest;
using test::ScriptedReply;

// Drives HttpClient end to end over HTTPS on loopback against FakeRemoteServer, with a
// PlainHttpServer for the plain-HTTP cases. Each test builds requests with get(), sends them
// through run() or client.start(), and pumps the main loop until the completion callback fires. It
// then checks two things: the HttpResponse or Error that was delivered, and the requests the
// server recorded. The fixture starts the server in SetUp and shares one CookieStore that
// trusting() wires into each client, so cookies set earlier in a test reach later requests in that
// test. Tests that reuse a path call setReply again and clearRequests, so that requestsTo counts
// only the current case.
struct Outcome {
    bool done = false;
    HttpResponse response;
    std::optional<Error> error;
    bool onMainThread = false;
};

// Starts the request and pumps the main loop until the completion has set done or timeout seconds
// have passed. The completion fills outcome through a reference capture and records whether it ran
// on the main thread. If the wait runs out, the EXPECT fails and the returned Outcome keeps done
// false and its default fields.
Outcome run(HttpClient& client, HttpRequest request, double timeout = 15) {
    Outcome outcome;
    client.start(std::move(request),
                 [&](const HttpResponse& response, const std::optional<Error>& error) {
                     outcome.response = response;
                     outcome.error = error;
                     outcome.onMainThread = Dispatch::isMainThread();
                     outcome.done = true;
                 });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }, timeout));
    return outcome;
}

// Sets only the URL. Every other field keeps its HttpRequest default, which the tests treat as a
// GET with no body.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// SetUp asserts that the server started, so no test body runs without a live server. cookies is a
// fixture member and outlives every client built inside a test.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Trusts the fake server's test CA on top of the system store and routes cookie handling
    // through the fixture's store. Without caFile the handshake fails, as the first test shows.
    HttpClient::Options trusting() {
        HttpClient::Options options;
        options.caFile = FakeRemoteServer::caFile();
        options.cookieStore = &cookies;
        return options;
    }

    FakeRemoteServer server;
    CookieStore cookies;
};

// Certificate checks stay on. Only the case naming the test CA file succeeds; an empty path or a
// file that cannot be read leaves just the system store, which yields
// kURLErrorServerCertificateUntrusted and status 0.
TEST_F(HttpClientTest, VerifiesTheServerAgainstTheSystemStorePlusTheConfiguredCaFile) {
    struct Case {
        const char* name;
        std::string caFile;
        bool trusted;
    };
    const Case cases[] = {
        {"test CA configured", FakeRemoteServer::caFile(), true},
        {"system store only", "", false},
        {"unreadable CA file", "/nonexistent/ca.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Options are built positionally: the CA file first, then the cookie store.
        HttpClient client(HttpClient::Options{c.caFile, &cookies});
        const Outcome outcome = run(client, get(server.url("/login/")));
        // In the untrusted cases no HTTP exchange happens, so the response keeps status 0 rather
        // than carrying a server status.
        if (c.trusted) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(outcome.response.status, 200);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
            EXPECT_EQ(outcome.error->code, kURLErrorServerCertificateUntrusted);
            EXPECT_EQ(outcome.response.status, 0);
        }
    }
}

// A 503 comes back as a normal response with no Error. Header lookup ignores case, so "x-reply"
// finds "X-Reply". The script names no Content-Type, yet the test expects application/json.
TEST_F(HttpClientTest, DeliversStatusBodyAndHeadersOnTheMainQueue) {
    ScriptedReply reply;
    reply.status = 503;
    reply.body = R"({"busy":true})";
    reply.headers = {{"X-Reply", "yes"}};
    server.setReply("/api/busy/", reply);
    HttpClient client(trusting());
    // The reply is keyed by path alone, so "?a=1" still matches it, and the full URL with its
    // query comes back as response.url.
    const Outcome outcome = run(client, get(server.url("/api/busy/?a=1")));
    EXPECT_FALSE(outcome.error) << "an HTTP status is not a transfer error";
    EXPECT_TRUE(outcome.onMainThread);
    EXPECT_EQ(outcome.response.status, 503);
    EXPECT_EQ(outcome.response.body, R"({"busy":true})");
    // text is the decoded body. With no charset named and valid bytes, it equals the raw body.
    EXPECT_EQ(outcome.response.text, R"({"busy":true})");
    EXPECT_EQ(outcome.response.header("x-reply"), "yes");
    EXPECT_EQ(outcome.response.header("Content-Type"), "application/json");
    EXPECT_EQ(outcome.response.url, server.url("/api/busy/?a=1"));
}

// The request must reach the wire as written: the method, a body with an embedded NUL, the query
// untouched, and the header rules below.
TEST_F(HttpClientTest, SendsMethodBodyAndHeaders) {
    server.setReply("/api/form/thing/7/", ScriptedReply::content(200, "[]"));
    HttpClient client(trusting());
    HttpRequest request = get(server.url("/api/form/thing/7/?x=%20y"));
    request.method = "PUT";
    // The explicit length of 10 keeps the NUL and the bytes after it; built from the C string
    // alone, the body would stop at the NUL.
    request.body = std::string("{\"a\":\"\0b\"}", 10);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("X-Cache-Id", "1");
    request.setHeader("x-cache-id", "2");  // replaces the first, whatever the case
    // A value holding CR LF must not go out at all. The test expects neither X-Injected nor a
    // split-off X-Evil header on the recorded request.
    request.setHeader("X-Injected", "a\r\nX-Evil: 1");
    const Outcome outcome = run(client, request);
    ASSERT_FALSE(outcome.error);
    const auto recorded = server.requestsTo("/api/form/thing/7/");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "PUT");
    // The percent-escape arrives exactly as sent, neither decoded nor encoded again.
    EXPECT_EQ(recorded[0].query, "x=%20y");
    EXPECT_EQ(recorded[0].body, std::string("{\"a\":\"\0b\"}", 10));
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
    EXPECT_EQ(recorded[0].header("X-Cache-Id"), "2");
    EXPECT_FALSE(recorded[0].header("X-Injected"));
    EXPECT_FALSE(recorded[0].header("X-Evil"));
}

// The chain runs from /start/ by a relative Location with the script's default status, then
// through a 301 with an absolute Location to /end/?done=1. The response carries the final URL, the
// final body and the last hop's headers.
TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalUrl) {
    ScriptedReply first;
    first.redirect = "/hop/";
    server.setReply("/start/", first);
    ScriptedReply second;
    second.status = 301;
    second.redirect = server.url("/end/?done=1");
    server.setReply("/hop/", second);
    server.setReply("/end/", ScriptedReply::content(200, "arrived", "text/plain"));
    HttpClient client(trusting());

    const Outcome outcome = run(client, get(server.url("/start/")));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.url, server.url("/end/?done=1"));
    EXPECT_EQ(outcome.response.text, "arrived");
    EXPECT_EQ(outcome.response.header("Content-Type"), "text/plain")
        << "the last response's headers";

    // A refused login: the POST is redirected to the login page and read with GET.
    HttpRequest login = get(server.url("/login/"));
    // With wrong credentials the test expects the login handler to redirect to /login/?error=1.
    // The followed request is a GET, so the POST body is not sent twice.
    login.method = "POST";
    login.body = "username=demo&password=wrong";
    const Outcome refused = run(client, login);
    ASSERT_FALSE(refused.error);
    EXPECT_EQ(refused.response.status, 200);
    EXPECT_EQ(refused.response.url, server.url("/login/?error=1"));
    // Both hits count under /login/ because recorded paths exclude the query: the POST and the GET
    // to /login/?error=1.
    ASSERT_EQ(server.requestsTo("/login/").size(), 2u);
    EXPECT_EQ(server.requestsTo("/login/")[1].method, "GET");
}

// The body always comes back as raw bytes. text is the body converted to UTF-8 using the charset
// parameter, whose name matches in any case and may be quoted; with no charset the bytes must
// already be valid UTF-8. Invalid bytes or an unknown charset give nullopt rather than lossy text,
// and an empty body gives empty text, not nullopt.
TEST_F(HttpClientTest, DecodesTheTextWithTheCharsetTheResponseNames) {
    struct Case {
        const char* contentType;
        std::string body;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"text/plain", "caf\xc3\xa9", std::string("caf\xc3\xa9")},
        {"text/plain; charset=ISO-8859-1", "caf\xe9", std::string("caf\xc3\xa9")},
        {"text/html; Charset=\"windows-1252\"", "\x80 5", std::string("\xe2\x82\xac 5")},
        {"application/json; charset=UTF-8", "\"\xc3\xa9\"", std::string("\"\xc3\xa9\"")},
        {"application/json", "\xff\xfe", std::nullopt},
        {"text/plain; charset=x-no-such-charset", "abc", std::nullopt},
        {"text/plain", "", std::string()},
    };
    HttpClient client(trusting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        // The same path is scripted again for each case, replacing the previous reply, and one
        // client serves all cases.
        server.setReply("/text/", ScriptedReply::content(200, c.body, c.contentType));
        const Outcome outcome = run(client, get(server.url("/text/")));
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.response.body, c.body) << "the bytes as received";
        EXPECT_EQ(outcome.response.text, c.text);
    }
}

// Three transfer failures map to three distinct codes: idle time-out, refused connection and
// unsupported scheme.
TEST_F(HttpClientTest, ReportsTransferFailuresApart) {
    ScriptedReply slow;
    // The server holds its reply for 20 s, far beyond the 1 s time-out, so only the client's timer
    // can end these requests.
    slow.delaySeconds = 20;
    slow.body = "late";
    server.setReply("/slow/", slow);
    HttpClient client(trusting());

    // The time-out counts from the last byte that moved either way: a body
    // just sent must not hold it off (libcurl's own low-speed check averages
    // over several seconds and would).
    for (const char* method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        const auto started = std::chrono::steady_clock::now();
        HttpRequest request = get(server.url("/slow/"));
        request.method = method;
        // PUT uploads 64 KiB just before the idle wait begins. The timer must still fire about 1 s
        // after that last byte.
        if (request.method == "PUT") request.body = std::string(64 * 1024, 'x');
        request.timeoutSeconds = 1;
        const Outcome timedOut = run(client, request);
        ASSERT_TRUE(timedOut.error);
        EXPECT_EQ(timedOut.error->code, kURLErrorTimedOut);
        // Counted from the body sent, libcurl alone would need 6 s or more.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }

    // closedLoopbackPort gives a port with nothing listening, so the connect is refused and no
    // status is ever read.
    const Outcome refused =
        run(client, get("https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, kURLErrorCannotConnectToHost);
    EXPECT_EQ(refused.response.status, 0);

    // The ftp scheme is rejected with kURLErrorUnsupportedURL.
    const Outcome unsupported = run(client, get("ftp://127.0.0.1/file"));
    ASSERT_TRUE(unsupported.error);
    EXPECT_EQ(unsupported.error->code, kURLErrorUnsupportedURL);
}

// start returns a task handle. Cancelling it mid-transfer completes the request exactly once with
// kURLErrorCancelled.
TEST_F(HttpClientTest, CancelledRequestCompletesOnceWithCancelled) {
    ScriptedReply slow;
    slow.delaySeconds = 20;
    server.setReply("/slow/", slow);
    HttpClient client(trusting());
    int completions = 0;
    std::optional<Error> error;
    auto task = client.start(get(server.url("/slow/")),
                             [&](const HttpResponse&, const std::optional<Error>& e) {
                                 ++completions;
                                 error = e;
                             });
    // The test waits until the server has recorded the request, so the cancel lands on a transfer
    // in flight rather than one not yet started.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !server.requestsTo("/slow/").empty(); }));
    task->cancel();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return completions > 0; }, 5));
    // A second cancel comes after completion. The following 0.1 s of loop gives any stray second
    // callback time to arrive before the count is checked.
    task->cancel();
    test::runMainLoopFor(0.1);
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorCancelled);
}

// Destroying a client with a transfer running still delivers that transfer's completion, with
// kURLErrorCancelled. The callback captures locals declared outside the client's block, so they
// outlive the client.
TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatRuns) {
    ScriptedReply slow;
    slow.delaySeconds = 20;
    server.setReply("/slow/", slow);
    std::optional<Error> error;
    bool done = false;
    {
        HttpClient client(trusting());
        client.start(get(server.url("/slow/")),
                     [&](const HttpResponse&, const std::optional<Error>& e) {
                         error = e;
                         done = true;
                     });
        // The request must reach the server before the block ends and the client is destroyed.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !server.requestsTo("/slow/").empty(); }));
    }
    // The completion arrives after the destructor has run, so the loop is pumped outside the
    // block.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, 5));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorCancelled);
}

// The third argument of start is a progress callback taking bytes received and bytes expected. It
// must be called during the transfer and end at 200000 of 200000.
TEST_F(HttpClientTest, ReportsDownloadProgressBeforeCompletion) {
    const std::string body(200000, 'x');
    server.setReply("/big/", ScriptedReply::content(200, body, "application/octet-stream"));
    HttpClient client(trusting());
    HttpRequest request = get(server.url("/big/"));
    // The identity encoding keeps the body uncompressed, so the received counts are comparable to
    // body.size().
    request.setHeader("Accept-Encoding", "identity");
    std::vector<std::pair<int64_t, int64_t>> reports;
    bool completedAfterProgress = false;
    bool done = false;
    client.start(
        request,
        [&](const HttpResponse& response, const std::optional<Error>& error) {
            EXPECT_FALSE(error);
            EXPECT_EQ(response.body.size(), body.size());
            // Records whether any progress report arrived before the completion ran.
            completedAfterProgress = !reports.empty();
            done = true;
        },
        [&](int64_t received, int64_t expected) { reports.emplace_back(received, expected); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    EXPECT_TRUE(completedAfterProgress);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, static_cast<int64_t>(body.size()));
    EXPECT_EQ(reports.back().second, static_cast<int64_t>(body.size()));
    // The received count never goes backwards between reports.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
}

// A correct login POST is redirected to "/". The session cookie its reply sets lands in the store
// and goes out on the redirected request itself as well as on later requests.
TEST_F(HttpClientTest, KeepsCookiesThatResponsesSetAndSendsThem) {
    HttpClient client(trusting());
    HttpRequest login = get(server.url("/login/"));
    login.method = "POST";
    login.body = "username=demo&password=demo";
    const Outcome loggedIn = run(client, login);
    ASSERT_FALSE(loggedIn.error);
    EXPECT_EQ(loggedIn.response.url, server.url("/"));

    const auto stored = cookies.cookies();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "session");
    // requestsTo("/")[0] is the redirected hop, which shows the store was updated before that hop
    // was sent.
    EXPECT_EQ(server.requestsTo("/")[0].cookie("session"), stored[0].value)
        << "the cookie goes out on the redirect already";

    const Outcome status = run(client, get(server.url("/api/status/")));
    ASSERT_FALSE(status.error);
    // Parsing is called with exceptions off. The status endpoint reporting "active" confirms that
    // the server matched the cookie.
    EXPECT_EQ(Json::parse(*status.response.text, nullptr, false)["session"], "active");
    EXPECT_EQ(server.requestsTo("/api/status/")[0].header("Cookie"), "session=" + stored[0].value);
}

// The caller's Cookie header goes out only while the store holds nothing for the request. A stored
// cookie replaces it entirely rather than merging with it, and handleCookies false bypasses the
// store, so the caller's header is sent again.
TEST_F(HttpClientTest, SendsTheCallersCookieHeaderOnlyWhileTheStoreIsEmpty) {
    server.setReply("/echo/", ScriptedReply::content(200, "{}"));
    HttpClient client(trusting());
    HttpRequest request = get(server.url("/echo/"));
    request.setHeader("Cookie", "caller=1");

    ASSERT_FALSE(run(client, request).error);
    EXPECT_EQ(server.requestsTo("/echo/").back().header("Cookie"), "caller=1");

    Cookie stored;
    stored.name = "stored";
    stored.value = "2";
    // The stored cookie's domain has to match the host in server.url for it to replace the
    // caller's header.
    stored.domain = "localhost";
    ASSERT_TRUE(cookies.setCookie(stored));
    ASSERT_FALSE(run(client, request).error);
    EXPECT_EQ(server.requestsTo("/echo/").back().header("Cookie"), "stored=2");

    request.handleCookies = false;
    ASSERT_FALSE(run(client, request).error);
    EXPECT_EQ(server.requestsTo("/echo/").back().header("Cookie"), "caller=1");
}

// The choice between the caller's header and the store is made again on each hop. The first hop
// sends caller=1, its Set-Cookie fills the store, and the second hop sends only session=abc.
// headerValues checks that exactly one Cookie header goes out each time.
TEST_F(HttpClientTest, DecidesOnTheCallersCookieHeaderForEachHop) {
    // The first hop goes out while the store is empty; its reply sets a cookie.
    ScriptedReply setsCookie;
    setsCookie.redirect = "/landing/";
    setsCookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    server.setReply("/start/", setsCookie);
    server.setReply("/landing/", ScriptedReply::content(200, "{}"));
    HttpClient client(trusting());
    HttpRequest request = get(server.url("/start/"));
    request.setHeader("Cookie", "caller=1");

    const Outcome outcome = run(client, request);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response.url, server.url("/landing/"));
    ASSERT_EQ(server.requestsTo("/start/").size(), 1u);
    EXPECT_EQ(server.requestsTo("/start/")[0].headerValues("Cookie"),
              std::vector<std::string>{"caller=1"});
    ASSERT_EQ(server.requestsTo("/landing/").size(), 1u);
    EXPECT_EQ(server.requestsTo("/landing/")[0].headerValues("Cookie"),
              std::vector<std::string>{"session=abc"});
}

TEST_F(HttpClientTest, FollowsRedirectsAsBrowsersDo) {
    struct Case {
        int status;
        std::string method;
        std::string nextMethod;  // "" when the redirect keeps the method
    };
    // Under the table, 301 and 302 turn POST, PUT and DELETE into GET, 303 turns everything but
    // HEAD into GET, and 307 and 308 keep the method. Whenever the method changes, the body and
    // Content-Type are dropped.
    const Case cases[] = {
        {301, "POST", "GET"}, {302, "POST", "GET"}, {303, "POST", "GET"},   {303, "PUT", "GET"},
        {301, "PUT", "GET"},  {302, "PUT", "GET"},  {302, "DELETE", "GET"}, {303, "HEAD", ""},
        {302, "HEAD", ""},    {307, "POST", ""},    {308, "PUT", ""},
    };
    // /to/ is scripted once. /from/ is scripted again and requests are cleared for each case, so
    // to.size() counts only the current case.
    server.setReply("/to/", ScriptedReply::content(200, "", "text/plain"));
    HttpClient client(trusting());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        ScriptedReply redirect;
        redirect.status = c.status;
        redirect.redirect = "/to/";
        server.setReply("/from/", redirect);
        server.clearRequests();
        HttpRequest request = get(server.url("/from/"));
        request.method = c.method;
        // HEAD carries no body, so a kept HEAD expects an empty body on the second hop.
        if (c.method != "HEAD") request.body = "a=1";
        request.setHeader("Content-Type", "application/x-www-form-urlencoded");
        request.setHeader("Authorization", "Bearer t");

        const Outcome outcome = run(client, request);
        ASSERT_FALSE(outcome.error);
        const auto to = server.requestsTo("/to/");
        ASSERT_EQ(to.size(), 1u);
        const bool changed = !c.nextMethod.empty();
        EXPECT_EQ(to[0].method, changed ? c.nextMethod : c.method);
        // This reads as (changed || HEAD) ? "" : "a=1": only a kept POST or PUT carries its body
        // over.
        EXPECT_EQ(to[0].body, changed || c.method == "HEAD" ? "" : "a=1");
        EXPECT_EQ(to[0].header("Content-Type").has_value(), !changed);
        // Authorization survives every case here because /to/ is on the same origin.
        EXPECT_EQ(to[0].header("Authorization"), "Bearer t") << "same origin";
    }

    // Another origin (the same server under another name) gets no
    // credentials and no "Host" meant for the first.
    cookies.deleteAllCookies();
    ScriptedReply away;
    // The IP form of the same server is a different host and therefore another origin.
    away.redirect = "https://127.0.0.1:" + std::to_string(server.port()) + "/to/";
    server.setReply("/away/", away);
    server.clearRequests();
    HttpRequest request = get(server.url("/away/"));
    request.setHeader("Authorization", "Bearer t");
    request.setHeader("Cookie", "caller=1");
    // The caller's Host names the first origin. On the second hop it must be replaced by the new
    // authority, port included.
    request.setHeader("Host", server.domain());
    request.setHeader("X-Other", "kept");
    ASSERT_FALSE(run(client, request).error);
    const auto to = server.requestsTo("/to/");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_FALSE(to[0].header("Authorization"));
    EXPECT_FALSE(to[0].header("Cookie"));
    EXPECT_EQ(to[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // Headers that carry no credentials and do not name a host survive the cross-origin hop.
    EXPECT_EQ(to[0].header("X-Other"), "kept");

    // A loop ends after 16 redirects.
    ScriptedReply loop;
    loop.redirect = "/loop/";
    server.setReply("/loop/", loop);
    server.clearRequests();
    const Outcome looped = run(client, get(server.url("/loop/")));
    ASSERT_TRUE(looped.error);
    EXPECT_EQ(looped.error->code, kURLErrorHTTPTooManyRedirects);
    // The 17 requests are the first one plus 16 followed redirects. The redirect in the 17th reply
    // is not followed, and the request ends with kURLErrorHTTPTooManyRedirects.
    EXPECT_EQ(server.requestsTo("/loop/").size(), 17u);
}

// A write's body goes to the origin it was meant for and to no other: a
// redirect elsewhere either turns the write into a bare GET or is the answer.
TEST_F(HttpClientTest, TakesAWritesBodyToNoOtherOrigin) {
    struct Case {
        int status;
        std::string method;
        bool followed;
    };
    // A 301, 302 or 303 turns the write into a bodiless GET and is followed. A 307 or 308 would
    // resend the body elsewhere, so it is not followed and is itself the answer. A 307 GET and a
    // 308 HEAD carry no body and are followed with their method kept.
    const Case cases[] = {
        {301, "PUT", true},   {302, "PUT", true},  {303, "PUT", true},  {302, "POST", true},
        {307, "POST", false}, {307, "PUT", false}, {308, "PUT", false}, {308, "DELETE", false},
        {307, "GET", true},   {308, "HEAD", true},
    };
    // The same server under its other name is another origin.
    const std::string elsewhere =
        "https://127.0.0.1:" + std::to_string(server.port()) + "/?next=/api/form/patient/1/";
    // "/" on the other origin answers every followed redirect in this test.
    server.setReply("/", ScriptedReply::content(200, "<html>login</html>", "text/html"));
    HttpClient client(trusting());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        // The redirect carries the body "moved", so the unfollowed cases can check that the
        // redirect arrives whole as the answer.
        ScriptedReply redirect = ScriptedReply::content(c.status, "moved", "text/plain");
        redirect.redirect = elsewhere;
        server.setReply("/api/form/patient/1/", redirect);
        server.clearRequests();
        HttpRequest request = get(server.url("/api/form/patient/1/"));
        request.method = c.method;
        if (c.method != "GET" && c.method != "HEAD") {
            request.body = R"({"name": "SECRET-DIAGNOSIS"})";
            request.setHeader("Content-Type", "application/json");
        }

        const Outcome outcome = run(client, request);
        ASSERT_FALSE(outcome.error);
        const auto away = server.requestsTo("/");
        if (c.followed) {
            ASSERT_EQ(away.size(), 1u);
            EXPECT_EQ(away[0].method, c.method == "HEAD" ? "HEAD" : "GET");
            EXPECT_EQ(away[0].body, "");
            EXPECT_FALSE(away[0].header("Content-Type"));
            EXPECT_EQ(outcome.response.status, 200);
            EXPECT_EQ(outcome.response.url, elsewhere) << "the final URL, for the login page";
        } else {
            EXPECT_TRUE(away.empty());
            EXPECT_EQ(outcome.response.status, c.status) << "the redirect is the answer";
            EXPECT_EQ(outcome.response.url, server.url("/api/form/patient/1/"));
            EXPECT_EQ(outcome.response.header("Location"), elsewhere);
            EXPECT_EQ(outcome.response.text, "moved");
        }
        // Every recorded request is scanned: only the original path may have received the body.
        for (const auto& recorded : server.requests()) {
            if (recorded.path == "/api/form/patient/1/") continue;
            EXPECT_EQ(recorded.body.find("SECRET"), std::string::npos) << recorded.path;
        }
    }
}

// Nothing that went over HTTPS follows a redirect to plain HTTP: neither a
// body nor a cookie goes out in clear.
TEST_F(HttpClientTest, NeverFollowsARedirectFromHttpsToPlainHttp) {
    // A second server speaks plain HTTP, and every redirect in this test points at it.
    PlainHttpServer plain;
    ASSERT_TRUE(plain.start());
    Cookie session;
    session.name = "session";
    session.value = "s3cret";
    session.domain = "127.0.0.1";
    session.secure = true;
    ASSERT_TRUE(cookies.setCookie(session));
    const std::string from = "https://127.0.0.1:" + std::to_string(server.port()) + "/from/";
    struct Case {
        int status;
        std::string method;
    };
    // The cases mix redirects that keep the body, one that would turn the write into a GET, and
    // redirects of GETs. None of them is followed: the redirect status is the response and the URL
    // stays at from.
    const Case cases[] = {{307, "POST"}, {308, "PUT"}, {301, "POST"}, {302, "GET"}, {303, "GET"}};
    HttpClient client(trusting());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        ScriptedReply redirect;
        redirect.status = c.status;
        redirect.redirect = plain.url("/x");
        server.setReply("/from/", redirect);
        server.clearRequests();
        HttpRequest request = get(from);
        request.method = c.method;
        if (c.method != "GET") request.body = R"({"name": "SECRET-DIAGNOSIS"})";

        const Outcome outcome = run(client, request);
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.response.status, c.status);
        EXPECT_EQ(outcome.response.url, from);
        ASSERT_EQ(server.requestsTo("/from/").size(), 1u);
        EXPECT_EQ(server.requestsTo("/from/")[0].cookie("session"), "s3cret") << "over HTTPS";
    }
    // Across all cases the plain server received nothing at all.
    EXPECT_TRUE(plain.requests().empty());
}

// libcurl's cookie engine counts plain HTTP to a loopback host as secure;
// the client does not. Cookies that a plain-HTTP reply sets or removes still
// reach the store.
TEST_F(HttpClientTest, SendsSecureCookiesOverHttpsOnly) {
    PlainHttpServer plain;
    ASSERT_TRUE(plain.start());
    auto cookie = [](const char* name, const char* value, bool secure) {
        Cookie made;
        made.name = name;
        made.value = value;
        made.domain = "127.0.0.1";
        made.secure = secure;
        return made;
    };
    ASSERT_TRUE(cookies.setCookie(cookie("session", "s3cret", true)));
    ASSERT_TRUE(cookies.setCookie(cookie("theme", "dark", false)));
    ASSERT_TRUE(cookies.setCookie(cookie("old", "1", false)));
    ScriptedReply reply = ScriptedReply::content(200, "{}");
    // The plain reply adds lang and deletes old with Max-Age=0.
    reply.headers = {{"Set-Cookie", "lang=en; Path=/"}, {"Set-Cookie", "old=; Max-Age=0; Path=/"}};
    plain.setReply(reply);
    HttpClient client(trusting());

    ASSERT_FALSE(run(client, get(plain.url("/x"))).error);
    ASSERT_EQ(plain.requests().size(), 1u);
    const RecordedRequest sent = plain.requests()[0];
    // session is secure, so it is withheld over plain HTTP even though the host is loopback.
    EXPECT_FALSE(sent.cookie("session"));
    EXPECT_EQ(sent.cookie("theme"), "dark");
    // old is still sent because its deletion arrives in this same reply, after the request went
    // out.
    EXPECT_EQ(sent.cookie("old"), "1");

    std::vector<std::string> stored;
    for (const Cookie& kept : cookies.cookies()) stored.push_back(kept.name + "=" + kept.value);
    std::sort(stored.begin(), stored.end());
    // Afterwards lang has been added, old removed and session kept. The names are sorted so the
    // check does not depend on the store's order.
    EXPECT_EQ(stored, (std::vector<std::string>{"lang=en", "session=s3cret", "theme=dark"}));

    server.setReply("/echo/", ScriptedReply::content(200, "{}"));
    // Over HTTPS to the same host, the secure session is sent, lang set by the plain reply is
    // sent, and old stays gone.
    const std::string secure = "https://127.0.0.1:" + std::to_string(server.port()) + "/echo/";
    ASSERT_FALSE(run(client, get(secure)).error);
    const RecordedRequest overTls = server.requestsTo("/echo/").back();
    EXPECT_EQ(overTls.cookie("session"), "s3cret");
    EXPECT_EQ(overTls.cookie("lang"), "en");
    EXPECT_FALSE(overTls.cookie("old"));
}

// The client never supplies a Content-Type on its own, with or without a body. Only a value the
// caller set appears, and a request with no body records an empty one.
TEST_F(HttpClientTest, SendsNoContentTypeTheCallerDidNotSet) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> contentType;
    };
    const Case cases[] = {
        {"POST", std::nullopt, std::nullopt},
        {"POST", std::string("a=1"), std::nullopt},
        {"PUT", std::string("{}"), std::nullopt},
        {"POST", std::string("{}"), std::string("application/json")},
    };
    server.setReply("/type/", ScriptedReply::content(200, "{}"));
    HttpClient client(trusting());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("(none)"));
        HttpRequest request = get(server.url("/type/"));
        request.method = c.method;
        request.body = c.body;
        if (c.contentType) request.setHeader("Content-Type", *c.contentType);
        ASSERT_FALSE(run(client, request).error);
        const auto recorded = server.requestsTo("/type/").back();
        EXPECT_EQ(recorded.header("Content-Type"), c.contentType);
        EXPECT_EQ(recorded.body, c.body.value_or(""));
    }
}

// The fourth argument of start is called with the request headers as they went out, before the
// completion; the third, {}, leaves progress unobserved.
TEST_F(HttpClientTest, ReportsTheHeadersThatWentOutBeforeTheCompletion) {
    server.setReply("/echo/", ScriptedReply::content(200, "{}"));
    Cookie stored;
    stored.name = "stored";
    stored.value = "2";
    stored.domain = "localhost";
    ASSERT_TRUE(cookies.setCookie(stored));
    HttpClient client(trusting());
    HttpRequest request = get(server.url("/echo/"));
    request.setHeader("Cookie", "caller=1");
    request.setHeader("X-Mine", "1");

    std::optional<HttpHeaders> sent;
    bool sentBeforeCompletion = false;
    bool done = false;
    client.start(
        request,
        [&](const HttpResponse&, const std::optional<Error>& error) {
            EXPECT_FALSE(error);
            sentBeforeCompletion = sent.has_value();
            done = true;
        },
        {}, [&](const HttpHeaders& headers) { sent = headers; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    ASSERT_TRUE(sentBeforeCompletion);
    // The reported Cookie is the one taken from the store, not the caller's, and Host was added
    // during the transfer. Both match what the server recorded.
    EXPECT_EQ(headerValue(*sent, "Cookie"), "stored=2") << "what libcurl sent, not the caller's";
    EXPECT_EQ(headerValue(*sent, "X-Mine"), "1");
    EXPECT_EQ(headerValue(*sent, "Host"), server.domain());
    EXPECT_EQ(server.requestsTo("/echo/")[0].header("Cookie"), headerValue(*sent, "Cookie"));

    // Nothing went out: the fields handed to libcurl.
    sent.reset();
    done = false;
    HttpRequest unanswered =
        get("https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/");
    unanswered.setHeader("X-Mine", "1");
    client.start(
        unanswered,
        [&](const HttpResponse&, const std::optional<Error>& error) {
            EXPECT_TRUE(error);
            done = true;
        },
        {}, [&](const HttpHeaders& headers) { sent = headers; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    ASSERT_TRUE(sent);
    // On a refused connection the callback still fires, with exactly the caller's fields and no
    // Host or Cookie added.
    EXPECT_EQ(*sent, (HttpHeaders{{"X-Mine", "1"}}));
}

// `size` blanks, gzip-compressed (a few kilobytes for megabytes).
std::string gzippedBlanks(size_t size) {
    // Uses the gzip format at level 9. A fixed 64 KiB run of blanks is fed again and again, so the
    // full size is never held in memory.
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    const std::string input(64 * 1024, ' ');
    std::string output;
    char buffer[64 * 1024];
    size_t left = size;
    for (;;) {
        // Each pass feeds up to 64 KiB of what remains and flags the last piece as the end of
        // input. For example, 8 MiB is 128 pieces, and the 128th has length == left. Once left is
        // 0, empty passes with the end flag keep flushing until the compressor returns FINISHED.
        const size_t length = std::min(left, input.size());
        const GConverterFlags flags =
            length == left ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS;
        gsize read = 0;
        gsize written = 0;
        const GConverterResult result =
            g_converter_convert(G_CONVERTER(compressor), input.data(), length, buffer,
                                sizeof buffer, flags, &read, &written, nullptr);
        // Whatever was produced is appended even when the input was only partly consumed. Because
        // every input byte is a blank, restarting at input.data() after a partial read still feeds
        // the right bytes.
        output.append(buffer, written);
        left -= read;
        // An error also ends the loop, so a failure returns truncated output instead of spinning
        // forever.
        if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR) break;
    }
    g_object_unref(compressor);
    return output;
}

TEST_F(HttpClientTest, StopsABodyAsSoonAsItPassesTheLimit) {
    // The limit is 1 MiB, 1048576 bytes. A body of exactly that size passes, while one byte more
    // fails with kURLErrorDataLengthExceedsMaximum, status 0 and an empty body, however the excess
    // arrives.
    constexpr size_t kLimit = 1 << 20;
    // A reply over the limit that then stalls: stopped at the limit, it
    // fails at once as too large; read to its end it would wait for the
    // (long) idle time-out instead.
    const std::string bomb = gzippedBlanks(8 * kLimit);
    // The 8 MiB of blanks compress to less than 128 KiB, so the size on the wire says nothing
    // about the decoded size.
    ASSERT_LT(bomb.size(), kLimit / 8);
    // The third argument is the announced length, as in "ten bytes of a thousand" below.
    // Announcing one byte more than is sent leaves the client waiting after the last byte unless
    // the limit stops it first.
    ScriptedReply compressed =
        ScriptedReply::broken(ScriptedReply::Break::kStall, bomb, bomb.size() + 1);
    compressed.headers = {{"Content-Encoding", "gzip"}};
    // With no Content-Length and 64 KiB pieces, the excess can only be caught while the body is
    // being read.
    ScriptedReply chunked = ScriptedReply::content(200, std::string(kLimit + 1, 'x'));
    chunked.pieceBytes = 64 * 1024;
    chunked.announceLength = false;
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool fits;
    };
    const Case cases[] = {
        {"exactly the limit", ScriptedReply::content(200, std::string(kLimit, 'x')), true},
        {"one byte over, announced", ScriptedReply::content(200, std::string(kLimit + 1, 'x')),
         false},
        {"over, chunked", chunked, false},
        {"small gzip of many blanks, then a stall", compressed, false},
    };
    HttpClient client(trusting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("/big/", c.reply);
        HttpRequest request = get(server.url("/big/"));
        request.maxBodyBytes = kLimit;
        // With a 600 s idle time-out and a 60 s wait, a stalling case can pass only by being
        // stopped at the limit.
        request.timeoutSeconds = 600;
        const Outcome outcome = run(client, request, 60);
        if (c.fits) {
            ASSERT_FALSE(outcome.error) << outcome.error->message;
            EXPECT_EQ(outcome.response.body.size(), kLimit);
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
        EXPECT_EQ(outcome.error->code, kURLErrorDataLengthExceedsMaximum) << outcome.error->message;
        EXPECT_EQ(outcome.response.status, 0);
        EXPECT_TRUE(outcome.response.body.empty());
    }
}

TEST_F(HttpClientTest, AReplyThatBreaksOffAfterItsStatusLineIsNoResponse) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        double idleTimeout;  // short only where the time-out is what ends it
        int code;
    };
    // A reply that breaks off after its status line is no response. A close gives
    // kURLErrorNetworkConnectionLost and a stall gives kURLErrorTimedOut, whether the break comes
    // in the body or in the headers.
    const Case cases[] = {
        {"ten bytes of a thousand, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kClose, R"({"id": 1})", 1000), 600,
         kURLErrorNetworkConnectionLost},
        {"headers, then a stall", ScriptedReply::broken(ScriptedReply::Break::kStall, "", 1000), 1,
         kURLErrorTimedOut},
        {"a status line alone, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\n"), 600,
         kURLErrorNetworkConnectionLost},
        {"half a header line, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders,
                               "HTTP/1.1 200 OK\r\nContent-Type: applica"),
         600, kURLErrorNetworkConnectionLost},
        {"whole header lines without the blank line, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"),
         600, kURLErrorNetworkConnectionLost},
    };
    HttpClient client(trusting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("/broken/", c.reply);
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            HttpRequest request = get(server.url("/broken/"));
            request.method = method;
            // The 600 s idle time-out in the close cases makes sure that the close, not the timer,
            // is what ends them.
            request.timeoutSeconds = c.idleTimeout;
            const Outcome outcome = run(client, request, 60);
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, c.code) << outcome.error->message;
            // Nothing from a broken reply is kept: no status, no headers, no body and no text.
            EXPECT_EQ(outcome.response.status, 0) << "the 200 that came first is no answer";
            EXPECT_TRUE(outcome.response.headers.empty());
            EXPECT_TRUE(outcome.response.body.empty());
            EXPECT_FALSE(outcome.response.text);
        }
    }
}

// The blank line that ends the header block is what makes a reply an
// answer, even one whose body is empty and whose end is the connection's.
TEST_F(HttpClientTest, AReplyWhoseHeaderBlockEndedIsAResponseHoweverShort) {
    struct Case {
        const char* name;
        const char* raw;
        long status;
    };
    // A header block that ends, with no body before the close, makes a 200 response. A 100
    // Continue is skipped, and the 204 after it is reported.
    const Case cases[] = {
        {"no body, closed", "HTTP/1.1 200 OK\r\n\r\n", 200},
        {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         204},
    };
    HttpClient client(trusting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("/short/", ScriptedReply::broken(ScriptedReply::Break::kInHeaders, c.raw));
        const Outcome outcome = run(client, get(server.url("/short/")));
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.response.status, c.status);
        EXPECT_TRUE(outcome.response.body.empty());
    }
    // An interim reply alone is no answer.
    server.setReply("/short/", ScriptedReply::broken(ScriptedReply::Break::kInHeaders,
                                                     "HTTP/1.1 100 Continue\r\n\r\n"));
    // A 100 Continue followed by the close gives an error and status 0.
    const Outcome outcome = run(client, get(server.url("/short/")));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.response.status, 0);
}

// A connection kept from an earlier request that the server closes once it
// has read the next one: libcurl would send that request again on a new
// connection. A write goes out once and fails.
TEST_F(HttpClientTest, NeverSendsARequestThatChangesStateTwice) {
    // The warm GET leaves a connection for the client to reuse. /write/ is scripted to close that
    // connection once it has read the next request.
    server.setReply("/warm/", ScriptedReply::content(200, "{}"));
    server.setReply("/write/", ScriptedReply::dropped());
    HttpClient client(trusting());
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        server.clearRequests();
        // The warm-up runs on every iteration because each dropped write ends the reused
        // connection.
        ASSERT_FALSE(run(client, get(server.url("/warm/"))).error);
        HttpRequest request = get(server.url("/write/"));
        request.method = method;
        request.body = R"({"name":"once"})";
        const Outcome outcome = run(client, request);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.response.status, 0);
        // The server records the write exactly once: it was not sent again on a new connection
        // after the drop.
        EXPECT_EQ(server.requestsTo("/write/").size(), 1u);
    }
}

TEST_F(HttpClientTest, TheDeadlineEndsATransferThatKeepsTrickling) {
    // A blank every 50 ms for ever: the idle time-out never comes.
    server.setReply("/trickle/",
                    ScriptedReply::broken(ScriptedReply::Break::kTrickle, R"([{"id":1})"));
    // The lambda is invoked on the spot and builds a reply that redirects to /trickle/ with the
    // script's default status.
    server.setReply("/hop/", [] {
        ScriptedReply reply;
        reply.redirect = "/trickle/";
        return reply;
    }());
    HttpClient client(trusting());
    for (const char* path : {"/trickle/", "/hop/"}) {
        SCOPED_TRACE(path);
        HttpRequest request = get(server.url(path));
        // The 600 s idle time-out never fires against the trickle, so only the 1 s deadline can
        // end the transfer, and through /hop/ it covers the redirect as well.
        request.timeoutSeconds = 600;
        request.deadlineSeconds = 1;
        const Outcome outcome = run(client, request, 60);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, kURLErrorTimedOut) << outcome.error->message;
        EXPECT_EQ(outcome.response.status, 0);
    }
}

}  // namespace
}  // namespace tolva
