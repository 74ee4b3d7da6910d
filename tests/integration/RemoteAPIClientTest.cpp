// RemoteAPIClient over real HTTPS on loopback, against the fake remote server.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/Directories.h"
#include "Platform/HttpClient.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/ConfigOverride.h"
#include "support/FakeRemoteServer.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using test::FakeRemoteServer;
using test::ScriptedReply;

// Not listened on: only the rewrite looks at it.
constexpr int kLocalPort = 47011;

// Tests RemoteAPIClient end to end: each call goes through a real HttpClient over HTTPS to
// FakeRemoteServer, with a fake reachability service and a session double that records state
// changes. The fixture starts the server, points the shared settings at its domain and builds a
// client whose local port is kLocalPort. run() then starts one call and spins the main loop until
// either callback has filled an Outcome. The fields of Outcome are set from the RemoteOperation on
// success and on failure alike, so a failed call still shows its status, final URL and body.
// Session events ("logOff", "expired") and, where wanted, "failure" are appended to one vector, so
// a test can check the order in which they happen. Logging goes to files only, so tests can search
// the SEND and RECV lines for what was sent and what was masked.
struct Outcome {
    bool done = false;
    bool succeeded = false;
    long status = 0;
    std::string finalURL;
    std::string data;
    HttpRequest request;
    ResponseObject object;
    std::optional<Error> error;
};

using Call = std::function<void(RemoteSuccess, RemoteFailure)>;

// Starts the call that `call` wraps and waits on the main loop for one of its callbacks. If the
// wait runs out, the EXPECT fails and the Outcome comes back with done still false.
Outcome run(const Call& call) {
    Outcome outcome;
    // Shared by both callbacks. It copies the operation's status, final URL, body and request, and
    // sets done last, so the wait never ends on a half-filled Outcome.
    auto record = [&outcome](RemoteOperation& operation) {
        outcome.status = operation.statusCode();
        outcome.finalURL = operation.responseURL();
        outcome.data = operation.responseData();
        outcome.request = operation.request();
        outcome.done = true;
    };
    // The success callback keeps the parsed object; the failure callback keeps the error. Each
    // then records the operation.
    call(
        [&, record](RemoteOperation& operation, const ResponseObject& object) {
            outcome.succeeded = true;
            outcome.object = object;
            record(operation);
        },
        [&, record](RemoteOperation& operation, const Error& error) {
            outcome.error = error;
            record(operation);
        });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome.done; }, 20));
    return outcome;
}

// Only name, value, domain and path are set; every other cookie field keeps its default.
Cookie hostCookie(const std::string& name, const std::string& value, const std::string& domain,
                  const std::string& path = "/") {
    Cookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = domain;
    cookie.path = path;
    return cookie;
}

// The text after "SEND: <method> <url> " in the log, parsed; null when there
// is no such line.
Json loggedSendHeaders(const std::string& method, const std::string& url) {
    // rfind picks the last matching line, so a repeated request is judged by its latest send. If
    // no newline follows, find gives npos, the length npos - from covers the rest of the log, and
    // substr stops at its end.
    const std::string log = test::logFilesText();
    const std::string start = "SEND: " + method + " " + url + " ";
    const size_t at = log.rfind(start);
    if (at == std::string::npos) return nullptr;
    const size_t from = at + start.size();
    // Parsing with exceptions off means malformed text gives a value that is not an object.
    // Callers check is_object() before they read it.
    return Json::parse(log.substr(from, log.find('\n', from) - from), nullptr, false);
}

// Keeps the names in header order, so two lists compare equal only if the same cookies went out in
// the same order.
std::vector<std::string> cookieNames(const std::string& header) {
    std::vector<std::string> names;
    for (const auto& pair : splitCookiePairs(header)) names.push_back(pair.name);
    return names;
}

class RemoteAPIClientTest : public ::testing::Test {
  protected:
    // Logs to files only, once for the whole suite. The tests read the files back through
    // logFilesText(), and the console stays quiet.
    static void SetUpTestSuite() {
        logging::Options options;
        options.console = false;
        options.systemLog = false;
        options.file = true;
        logging::setUp(options);
    }

    // The server starts first because its domain must be known before it is stored as the server
    // name.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // Saved before setServerDomain overwrites it, so TearDown can restore the prior value or
        // remove the key if there was none.
        savedServerName = UserDefaults::standard().stringForKey("server_name");
        VLSharedSettings::setServerDomain(server.domain());

        // The client trusts the fake server's CA file and shares the fixture's cookie store, so
        // tests can seed cookies before a call and inspect them after it.
        http =
            std::make_unique<HttpClient>(HttpClient::Options{FakeRemoteServer::caFile(), &cookies});

        // localPort only decides which origin counts as local for the rewrite; no socket is opened
        // on it. The probe hosts are handed to the fake reachability service.
        RemoteAPIClient::Options options;
        options.httpClient = http.get();
        options.reachability = &reachability;
        options.localPort = kLocalPort;
        options.probeHost = "probe.test";
        options.probeHost2 = "probe2.test";
        client = std::make_unique<RemoteAPIClient>(options);
        client->setSession(&session);
        // Each session-expired notification appends "expired" to events, next to the session's
        // "logOff".
        expiredToken = NotificationCenter::defaultCenter().addObserver(
            kUserSessionExpiredNotification,
            [this](const Notification&) { events.push_back("expired"); });
    }

    // The observer goes first, so no notification can reach a torn-down fixture. The client is
    // reset before the HttpClient, because the client holds a raw pointer to it.
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(expiredToken);
        client.reset();
        http.reset();
        // An empty saved value means the key was absent, so it is removed rather than set to an
        // empty domain.
        if (savedServerName.empty()) {
            UserDefaults::standard().removeObjectForKey("server_name");
        } else {
            VLSharedSettings::setServerDomain(savedServerName);
        }
    }

    // Builds the URL the local server would have been asked for, which the client must rewrite to
    // the remote origin.
    std::string local(const std::string& pathAndQuery) const {
        return "http://localhost:" + std::to_string(kLocalPort) + pathAndQuery;
    }

    // Neither the extended time-out nor the cache flag is set, so the request gets the 60-second
    // time-out checked below.
    Outcome get(const std::string& path, const HttpHeaders& headers = {},
                bool ignoreJSONParse = false) {
        return run([&](RemoteSuccess success, RemoteFailure failure) {
            client->get(local(path), false, false, headers, ignoreJSONParse, std::move(success),
                        std::move(failure));
        });
    }

    // Runs the failure callback's record into `events` as well.
    Outcome getRecordingFailure(const std::string& path, bool ignoreJSONParse = false) {
        // The failure callback is wrapped so that "failure" lands in events after any session
        // event the client raised, which shows that those come before the callback.
        return run([&](RemoteSuccess success, RemoteFailure failure) {
            client->get(local(path), false, false, {}, ignoreJSONParse, std::move(success),
                        [this, failure](RemoteOperation& operation, const Error& error) {
                            events.push_back("failure");
                            failure(operation, error);
                        });
        });
    }

    // Members are destroyed in reverse order. The session, the reachability service and the cookie
    // store are declared before the client, so they outlive the client that points at them.
    FakeRemoteServer server;
    CookieStore cookies;
    test::FakeReachabilityService reachability;
    std::unique_ptr<HttpClient> http;
    std::vector<std::string> events;
    // Only the logged-off state is recorded; other states passed to the session leave events
    // unchanged.
    test::RecordingSession session{[this](int state) {
        if (state == kUserStateLoggedOff) events.push_back("logOff");
    }};
    std::unique_ptr<RemoteAPIClient> client;
    NotificationCenter::Token expiredToken = 0;
    std::string savedServerName;
};

TEST_F(RemoteAPIClientTest, RewritesTheLocalOriginOnlyWhereItIsLiteral) {
    const std::string remote = "https://" + server.domain();
    const std::string port = std::to_string(kLocalPort);
    struct Case {
        std::string in;
        std::string url;     // replaceLocalhostWithRemoteForURL
        std::string header;  // headerValueByReplacingLocahostForRemote
    };
    // Every occurrence is replaced, including those inside the query, after a fragment mark and
    // the bare origin at the end. For example, "localhost:47011" stays as it is in a URL but
    // becomes the server's domain in a header.
    const Case cases[] = {
        {local("/api/a?next=" + local("/b#") + local("")),
         remote + "/api/a?next=" + remote + "/b#" + remote,
         remote + "/api/a?next=" + remote + "/b#" + remote},
        {"localhost:" + port, "localhost:" + port, server.domain()},
        {"http://localhost:8000/api", "http://localhost:8000/api", "http://localhost:8000/api"},
        {"HTTP://LOCALHOST:" + port + "/x", "HTTP://LOCALHOST:" + port + "/x",
         "HTTP://LOCALHOST:" + port + "/x"},
        {"https://localhost:" + port + "/x", "https://localhost:" + port + "/x",
         "https://" + server.domain() + "/x"},
        {"http://127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/x",
         "http://127.0.0.1:" + port + "/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client->replaceLocalhostWithRemoteForURL(c.in), c.url) << c.in;
        EXPECT_EQ(client->headerValueByReplacingLocahostForRemote(c.in), c.header) << c.in;
    }

    // The local origin follows the running local server's port.
    client->setLocalPort(8000);
    EXPECT_EQ(client->replaceLocalhostWithRemoteForURL("http://localhost:8000/api"),
              remote + "/api");
}

// Caller headers are rewritten like URLs, except X-Other, whose port is not the local one. The
// client-type header is replaced with "ipad" whatever its case or value. Of two headers differing
// only in case, the later one is the one sent.
TEST_F(RemoteAPIClientTest, SendsTheRewrittenRequestWithTheClientTypeHeader) {
    server.setReply("/api/things/", ScriptedReply::content(200, R"({"ok":true})"));
    const HttpHeaders headers = {
        {"Host", "localhost:" + std::to_string(kLocalPort)},
        {"Origin", local("")},
        {"Referer", local("/index.html?from=" + local("/x"))},
        {"X-Other", "http://localhost:8000/keep"},
        {"velmo-client-type", "android"},
        {"Content-Length", "999"},
        {"X-Repeated", "first"},
        {"x-repeated", "second"},
    };
    const Outcome outcome = get("/api/things/?next=" + local("/x"), headers);
    ASSERT_TRUE(outcome.succeeded);

    const auto recorded = server.requestsTo("/api/things/");
    ASSERT_EQ(recorded.size(), 1u);
    const auto& request = recorded[0];
    const std::string remote = server.origin();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.query, "next=" + remote + "/x");
    EXPECT_EQ(request.header("Host"), server.domain());
    EXPECT_EQ(request.header("Origin"), remote);
    EXPECT_EQ(request.header("Referer"), remote + "/index.html?from=" + remote + "/x");
    EXPECT_EQ(request.header("X-Other"), "http://localhost:8000/keep");
    EXPECT_EQ(request.header("Velmo-Client-Type"), "ipad");
    EXPECT_EQ(request.header("X-Repeated"), "second");
    // Counts client-type headers without regard to case; 17 is the length of "Velmo-Client-Type".
    // The client must send exactly one, even though the caller sent its own.
    int clientTypes = 0;
    for (const auto& [name, value] : request.headers) {
        if (name.size() == 17 && strncasecmp(name.c_str(), "Velmo-Client-Type", 17) == 0) {
            ++clientTypes;
        }
    }
    EXPECT_EQ(clientTypes, 1);
    // The request kept in the Outcome is the rewritten one, query included.
    EXPECT_EQ(outcome.request.url, remote + "/api/things/?next=" + remote + "/x");
}

// The time-out follows from the flags: extended gives 600 seconds whether or not there is a cache,
// a cache alone gives 10, and neither gives 60.
TEST_F(RemoteAPIClientTest, ChoosesTheTimeOutFromTheFlags) {
    server.setReply("/t/", ScriptedReply::content(200, "{}"));
    struct Case {
        bool extendedTimeout;
        bool hasCache;
        double seconds;
    };
    for (const Case& c : {Case{false, false, 60}, Case{false, true, 10}, Case{true, false, 600},
                          Case{true, true, 600}}) {
        const Outcome outcome = run([&](RemoteSuccess success, RemoteFailure failure) {
            client->get(local("/t/"), c.extendedTimeout, c.hasCache, {}, std::move(success),
                        std::move(failure));
        });
        EXPECT_EQ(outcome.request.timeoutSeconds, c.seconds)
            << c.extendedTimeout << " " << c.hasCache;
    }
}

// Content-Length "2" is shorter than the body, yet the server receives the whole body. This shows
// the caller's framing headers are not carried over, while Content-Type is.
TEST_F(RemoteAPIClientTest, SendsTheBodyOfWritesOnly) {
    server.setReply("/api/form/patient/", ScriptedReply::content(201, "[]"));
    const std::string body = R"({"name":"Ann"})";
    // The local request's framing headers do not describe the remote one.
    const HttpHeaders json = {
        {"Content-Type", "application/json"}, {"Content-Length", "2"}, {"Connection", "close"}};

    Outcome put = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->put(local("/api/form/patient/"), body, json, std::move(success),
                    std::move(failure));
    });
    Outcome post = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->post(local("/api/form/patient/"), body, json, std::move(success),
                     std::move(failure));
    });
    Outcome head = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->head(local("/api/form/patient/"), {}, std::move(success), std::move(failure));
    });
    EXPECT_TRUE(put.succeeded);
    EXPECT_TRUE(post.succeeded);
    EXPECT_TRUE(head.succeeded);
    EXPECT_EQ(put.status, 201);

    const auto recorded = server.requestsTo("/api/form/patient/");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].method, "PUT");
    EXPECT_EQ(recorded[0].body, body);
    EXPECT_EQ(recorded[1].method, "POST");
    EXPECT_EQ(recorded[1].body, body);
    EXPECT_EQ(recorded[2].method, "HEAD");
    EXPECT_EQ(recorded[2].body, "");
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");

    // A POST without body or headers, as the logout sends it, names no type.
    Outcome bare = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->post(local("/api/form/patient/"), std::nullopt, {}, std::move(success),
                     std::move(failure));
    });
    EXPECT_TRUE(bare.succeeded);
    ASSERT_EQ(server.requestsTo("/api/form/patient/").size(), 4u);
    EXPECT_EQ(server.requestsTo("/api/form/patient/")[3].header("Content-Type"), std::nullopt);
}

// Cookies from the store replace the caller's Cookie header as soon as the store holds any cookie,
// even one that does not match. Three requests show it: an empty store keeps "caller=1", a
// non-matching cookie leaves no Cookie header, and two matches send only theirs.
TEST_F(RemoteAPIClientTest, SendsTheStoresCookiesInStoreOrderInPlaceOfTheCallers) {
    server.setReply("/api/cookies/", ScriptedReply::content(200, "{}"));
    const HttpHeaders callerCookie = {{"Cookie", "caller=1"}};

    // An empty store leaves the caller's header as it is.
    get("/api/cookies/", callerCookie);
    // A store with cookies sends those that match the URL, and none here.
    ASSERT_TRUE(cookies.setCookie(hostCookie("other", "three", "elsewhere.example")));
    const Outcome noneMatching = get("/api/cookies/", callerCookie);
    // Cookies for "localhost" match the remote host that the rewritten URL names.
    ASSERT_TRUE(cookies.setCookie(hostCookie("alpha", "one", "localhost")));
    ASSERT_TRUE(cookies.setCookie(hostCookie("beta", "two", "localhost", "/api/")));
    const Outcome twoMatching = get("/api/cookies/", callerCookie);

    const auto recorded = server.requestsTo("/api/cookies/");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].header("Cookie"), "caller=1");
    EXPECT_EQ(recorded[1].header("Cookie"), std::nullopt);
    // beta was added after alpha, yet it comes first in the header.
    EXPECT_EQ(recorded[2].header("Cookie"), "beta=two; alpha=one");
    EXPECT_TRUE(noneMatching.succeeded);
    EXPECT_TRUE(twoMatching.succeeded);
}

TEST_F(RemoteAPIClientTest, KeepsTheCookiesThatResponsesSet) {
    const HttpHeaders form = {{"Accept", "*/*"},
                              {"Content-Type", "application/x-www-form-urlencoded"}};
    const Outcome login = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->post(server.url("/login/"), std::string("username=demo&password=demo"), form,
                     std::move(success), std::move(failure));
    });
    ASSERT_TRUE(login.succeeded);
    EXPECT_EQ(login.finalURL, server.url("/"));
    EXPECT_EQ(login.object.kind, ResponseObject::Kind::kData);

    // The status call succeeds only if the cookie set by the login reply was kept in the shared
    // store and sent back.
    const Outcome status = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->get(server.url("/api/status/"), false, false, {}, std::move(success),
                    std::move(failure));
    });
    ASSERT_TRUE(status.succeeded);
    ASSERT_EQ(status.object.kind, ResponseObject::Kind::kJson);
    EXPECT_EQ(status.object.json.value("session", ""), "active");
}

TEST_F(RemoteAPIClientTest, ParsesTheReplyByModeAndContentType) {
    using Kind = ResponseObject::Kind;
    struct Case {
        const char* name;
        ScriptedReply reply;
        HttpHeaders headers;
        bool ignoreJSONParse;
        bool succeeded;
        Kind kind;
        Json json;      // kJson
        int errorCode;  // failure
    };
    const Case cases[] = {
        {"object",
         ScriptedReply::content(200, R"({"a":[1,2]})"),
         {},
         false,
         true,
         Kind::kJson,
         Json::parse(R"({"a":[1,2]})"),
         0},
        {"text fragment",
         ScriptedReply::content(200, R"("hello")", "text/json"),
         {},
         false,
         true,
         Kind::kJson,
         "hello",
         0},
        {"number fragment",
         ScriptedReply::content(200, "42", "text/javascript"),
         {},
         false,
         true,
         Kind::kJson,
         42,
         0},
        {"null fragment",
         ScriptedReply::content(200, "null", "application/json; charset=utf-8"),
         {},
         false,
         true,
         Kind::kJson,
         nullptr,
         0},
        {"201 list",
         ScriptedReply::content(201, "[{}]"),
         {},
         false,
         true,
         Kind::kJson,
         Json::parse("[{}]"),
         0},
        {"empty body", ScriptedReply::content(200, ""), {}, false, true, Kind::kNone, nullptr, 0},
        {"empty html",
         ScriptedReply::content(200, "", "text/html"),
         {},
         false,
         true,
         Kind::kNone,
         nullptr,
         0},
        {"blank html",
         ScriptedReply::content(200, " ", "text/html"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotDecodeContentData},
        {"line break as text",
         ScriptedReply::content(200, "\r\n", "text/plain"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotDecodeContentData},
        {"blank JSON",
         ScriptedReply::content(200, " "),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotParseResponse},
        {"line break as text/json",
         ScriptedReply::content(200, "\n", "text/json"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotParseResponse},
        {"blank raw",
         ScriptedReply::content(200, " ", "text/html"),
         {},
         true,
         true,
         Kind::kData,
         nullptr,
         0},
        {"html in JSON mode",
         ScriptedReply::content(200, "<html></html>", "text/html"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotDecodeContentData},
        {"not JSON",
         ScriptedReply::content(200, "{oops"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotParseResponse},
        {"html raw",
         ScriptedReply::content(200, "<html></html>", "text/html"),
         {},
         true,
         true,
         Kind::kData,
         nullptr,
         0},
        {"accept */*",
         ScriptedReply::content(200, "<p>", "text/html"),
         {{"Accept", "*/*"}},
         false,
         true,
         Kind::kData,
         nullptr,
         0},
        {"accept JSON then */*",
         ScriptedReply::content(200, "<p>", "text/html"),
         {{"Accept", "application/json, */*"}},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorCannotDecodeContentData},
        {"500 with JSON",
         ScriptedReply::content(500, R"({"error":"x"})"),
         {},
         false,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorBadServerResponse},
        {"404 raw",
         ScriptedReply::content(404, "missing", "text/plain"),
         {},
         true,
         false,
         Kind::kNone,
         nullptr,
         kURLErrorBadServerResponse},
    };
    // The reply is reset before each case, so every case sees only its own script.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("/api/parse/", c.reply);
        const Outcome outcome = get("/api/parse/", c.headers, c.ignoreJSONParse);
        // Status and body are recorded on failure too, so these two checks hold for every case.
        EXPECT_EQ(outcome.status, c.reply.status);
        EXPECT_EQ(outcome.data, c.reply.body);
        // If this assertion fails, the remaining cases do not run, because ASSERT leaves the test
        // function.
        ASSERT_EQ(outcome.succeeded, c.succeeded);
        if (c.succeeded) {
            EXPECT_EQ(outcome.object.kind, c.kind);
            if (c.kind == Kind::kJson) {
                EXPECT_EQ(outcome.object.json, c.json);
            }
            if (c.kind == Kind::kData) {
                EXPECT_EQ(outcome.object.data, c.reply.body);
            }
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
            EXPECT_EQ(outcome.error->code, c.errorCode);
        }
    }
    // The parse failure is expected in the log with exactly this text.
    EXPECT_NE(test::logFilesText().find("FAIL: Unable to parse JSON object from JSON string []"),
              std::string::npos);
    // None of these statuses or replies ended or expired the session.
    EXPECT_TRUE(events.empty());
}

// The RECV preview counts characters, not bytes. A body of 255 characters is logged whole, and one
// of 256 is cut to its first 254. 254 two-byte "é" plus two more characters are cut to the 508
// bytes of the "é"s, so no character is split.
TEST_F(RemoteAPIClientTest, LogsAPreviewOfTheReplyAfterRECV) {
    struct Case {
        std::string body;
        std::string logged;
    };
    std::string eAcute = "\xC3\xA9";
    std::string e254;
    for (int i = 0; i < 254; ++i) e254 += eAcute;
    const Case cases[] = {
        {std::string(254, 'a') + "Z", std::string(254, 'a') + "Z"},
        {std::string(254, 'b') + "YZ", std::string(254, 'b')},
        {e254 + "XY", e254},
    };
    for (const Case& c : cases) {
        server.setReply("/api/preview/", ScriptedReply::content(200, c.body, "text/plain"));
        get("/api/preview/", {}, true);
        const std::string line = "RECV: GET " + server.url("/api/preview/") + " " + c.logged;
        const std::string log = test::logFilesText();
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << c.logged.size();
        // A newline must follow the expected text directly, so nothing more of the body and no
        // marker was appended.
        EXPECT_EQ(log[at + line.size()], '\n');
    }
}

// A 401, raw or not, logs off before the failure callback, and a 410 posts the expiry notice
// instead. In JSON mode, a redirect that ends on the login root logs off whatever its query. A
// redirect below the root, or a 403, only fails. In raw mode, a redirect to the login page
// succeeds and raises nothing.
TEST_F(RemoteAPIClientTest, TurnsFailedRepliesIntoSessionEventsBeforeTheCallback) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool ignoreJSONParse;
        std::vector<std::string> events;
    };
    ScriptedReply toLoginRoot;
    toLoginRoot.redirect = "/login/";
    ScriptedReply toLoginWithQuery;
    toLoginWithQuery.redirect = "/login/?next=/api/session/";
    ScriptedReply belowLogin;
    belowLogin.redirect = "/login/reset/";
    const Case cases[] = {
        {"401", ScriptedReply::content(401, "{}"), false, {"logOff", "failure"}},
        {"401 raw", ScriptedReply::content(401, "no", "text/plain"), true, {"logOff", "failure"}},
        {"410", ScriptedReply::content(410, "{}"), false, {"expired", "failure"}},
        {"403", ScriptedReply::content(403, "{}"), false, {"failure"}},
        {"login root, JSON", toLoginRoot, false, {"logOff", "failure"}},
        {"login root, raw", toLoginRoot, true, {}},
        {"login root with a query, JSON", toLoginWithQuery, false, {"logOff", "failure"}},
        {"below the login root", belowLogin, false, {"failure"}},
        {"200", ScriptedReply::content(200, "{}"), false, {}},
    };
    // Gives the redirect to the reset page an HTML page to land on.
    server.setReply("/login/reset/",
                    ScriptedReply::content(200, "<html>reset</html>", "text/html"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        server.setReply("/api/session/", c.reply);
        const Outcome outcome = getRecordingFailure("/api/session/", c.ignoreJSONParse);
        EXPECT_EQ(events, c.events);
        // Redirected cases end with a 200 at their target. Where they fail, it is because HTML
        // cannot be decoded in JSON mode.
        if (!c.reply.redirect.empty()) {
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(outcome.finalURL, server.url(c.reply.redirect));
            if (!outcome.succeeded) {
                ASSERT_TRUE(outcome.error);
                EXPECT_EQ(outcome.error->code, kURLErrorCannotDecodeContentData);
            }
        }
    }
}

// With the server stopped, no response exists, so status stays 0 and the final URL stays empty.
TEST_F(RemoteAPIClientTest, ReportsATransferErrorWithoutAResponse) {
    const std::string url = server.url("/login/");
    server.stop();
    events.clear();
    const Outcome outcome = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->get(url, false, false, {}, std::move(success), std::move(failure));
    });
    ASSERT_FALSE(outcome.succeeded);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.finalURL, "");
    // The request's URL was the login root, but no response came from there.
    EXPECT_TRUE(events.empty());
}

// The reply size limit and the deadlines come from the settings, read at
// each call: a sync download has its own, longer deadline.
TEST_F(RemoteAPIClientTest, BoundsEachCallByTheSettings) {
    // Exactly 1024 bytes fits the limit set below; one byte more exceeds it.
    server.setReply("/api/fits/", ScriptedReply::content(200, std::string(1024, ' ')));
    server.setReply("/api/big/", ScriptedReply::content(200, std::string(1025, ' ')));
    // A blank every 50 ms for ever: the idle time-outs never come.
    server.setReply("/api/trickle/",
                    ScriptedReply::broken(ScriptedReply::Break::kTrickle, R"({"id": 1})"));
    struct Case {
        const char* name;
        const char* path;
        bool extended;
        Json settings;
        std::optional<int> code;  // none: a success
    };
    const Json limit = {{"max_remote_reply_bytes", 1024}};
    const Case cases[] = {
        {"at the limit", "/api/fits/", false, limit, std::nullopt},
        {"over the limit", "/api/big/", false, limit, kURLErrorDataLengthExceedsMaximum},
        {"over the limit, sync download", "/api/big/", true, limit,
         kURLErrorDataLengthExceedsMaximum},
        {"a call trickling past its deadline",
         "/api/trickle/",
         false,
         {{"remote_call_deadline_seconds", 1}, {"remote_sync_deadline_seconds", 3600}},
         kURLErrorTimedOut},
        {"a sync download trickling past its deadline",
         "/api/trickle/",
         true,
         {{"remote_call_deadline_seconds", 3600}, {"remote_sync_deadline_seconds", 1}},
         kURLErrorTimedOut},
    };
    // The settings are overridden for one case only. The cache flag is always the inverse of the
    // extended flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In each trickle case only the deadline that applies is short, 1 second against 3600. A
        // time-out therefore shows that the call picked the right one.
        test::ConfigOverride config(c.settings);
        const Outcome outcome = run([&](RemoteSuccess success, RemoteFailure failure) {
            client->get(local(c.path), c.extended, !c.extended, {}, true, std::move(success),
                        std::move(failure));
        });
        ASSERT_TRUE(outcome.done);
        if (!c.code) {
            EXPECT_TRUE(outcome.succeeded);
            EXPECT_EQ(outcome.data.size(), 1024u);
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, *c.code) << outcome.error->message;
        // When the call fails on size or time, no status and no partial body reach the caller.
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.data, "");
    }
}

// The server still receives the real cookie values. The log shows each cookie as "name=<masked>",
// keeps only the scheme of the Authorization header, and leaves out every secret, including the
// password in the body.
TEST_F(RemoteAPIClientTest, KeepsCookieValuesAndCredentialsOutOfTheLogs) {
    server.setReply("/api/secret/", ScriptedReply::content(200, "{}"));
    ASSERT_TRUE(cookies.setCookie(hostCookie("session", "cookie-value-4f1e", "localhost")));
    ASSERT_TRUE(cookies.setCookie(hostCookie("csrftoken", "csrf-value-9a7c", "localhost")));
    run([&](RemoteSuccess success, RemoteFailure failure) {
        client->post(local("/api/secret/"), std::string("username=demo&password=pw-7d2b"),
                     {{"Authorization", "Bearer auth-value-3c8d"},
                      {"Proxy-Authorization", "Basic proxy-value-6e0f"}},
                     std::move(success), std::move(failure));
    });
    ASSERT_EQ(server.requestsTo("/api/secret/").size(), 1u);
    EXPECT_EQ(server.requestsTo("/api/secret/")[0].cookie("session"), "cookie-value-4f1e");

    const std::string log = test::logFilesText();
    EXPECT_NE(log.find("SEND: POST " + server.url("/api/secret/")), std::string::npos);
    EXPECT_NE(log.find("session=<masked>"), std::string::npos);
    EXPECT_NE(log.find("Bearer <masked>"), std::string::npos);
    for (const char* secret : {"cookie-value-4f1e", "csrf-value-9a7c", "pw-7d2b", "auth-value-3c8d",
                               "proxy-value-6e0f"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(RemoteAPIClientTest, EndsTheSessionAtTheLoginServiceRootWhateverItsQuery) {
    // A second live server gives a real, answering port that differs from the login root's.
    FakeRemoteServer otherPort;
    ASSERT_TRUE(otherPort.start());
    const std::string login = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string api = server.origin();
    struct Case {
        std::string setting;
        std::string finalURL;
        bool logsOff;
    };
    const Case cases[] = {
        {login + "/", login + "/", true},
        {login, login + "/", true},
        // The root with a query, as servers send a session's end.
        {login + "/", login + "/?next=%2Fapi", true},
        {login + "/", login + "/x?next=%2Fapi", false},
        {login + "/", login + "/login/", false},
        {login + "/", api + "/", false},
        {login + "/", api + "/login/", false},
        {login + "/", "https://127.0.0.1:" + std::to_string(otherPort.port()) + "/", false},
        // Empty, or not a URL: the API server's own login page.
        {"", api + "/login/", true},
        {"", api + "/", false},
        {"/login/", api + "/login/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " -> " + c.finalURL);
        test::ConfigOverride config(Json{{"login_service_root", c.setting}});
        ScriptedReply redirect;
        redirect.redirect = c.finalURL;
        server.setReply("/api/session/", redirect);
        events.clear();
        const Outcome outcome = getRecordingFailure("/api/session/");
        EXPECT_EQ(outcome.finalURL, c.finalURL);
        // Every final page here is HTML, so JSON mode fails each case, whether or not the session
        // ends.
        ASSERT_FALSE(outcome.succeeded) << "an HTML page in JSON mode";
        const std::vector<std::string> expected =
            c.logsOff ? std::vector<std::string>{"logOff", "failure"}
                      : std::vector<std::string>{"failure"};
        EXPECT_EQ(events, expected);
    }
}

// The login reply sets exactly one cookie. Its value is kept so the log can be searched for it
// below.
TEST_F(RemoteAPIClientTest, LogsTheCookiesThatWentOutWithTheirValuesMasked) {
    const Outcome login = run([&](RemoteSuccess success, RemoteFailure failure) {
        client->post(server.url("/login/"), std::string("username=demo&password=demo"),
                     {{"Accept", "*/*"}}, std::move(success), std::move(failure));
    });
    ASSERT_TRUE(login.succeeded);
    ASSERT_EQ(cookies.cookies().size(), 1u);
    const std::string token = cookies.cookies()[0].value;
    ASSERT_FALSE(get("/api/status/").object.json.is_null());
    // The last SEND line for the status request must list the session cookie with its value
    // masked.
    const Json status = loggedSendHeaders("GET", server.url("/api/status/"));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("Cookie", ""), "session=<masked>");

    // libcurl sends no more than about 8 KB of cookies: the line names the
    // ones that went out, not all that match.
    const std::string big(3000, 'Q');
    // Three 3000-byte cookies plus the session cookie exceed the amount libcurl sends, so fewer
    // than four go out.
    for (const char* name : {"big1", "big2", "big3"}) {
        ASSERT_TRUE(cookies.setCookie(hostCookie(name, big, "localhost", "/api/")));
    }
    server.setReply("/api/echo/", ScriptedReply::content(200, "{}"));
    ASSERT_TRUE(get("/api/echo/").succeeded);
    const auto sentNames =
        cookieNames(server.requestsTo("/api/echo/")[0].header("Cookie").value_or(""));
    EXPECT_LT(sentNames.size(), 4u);
    const Json echo = loggedSendHeaders("GET", server.url("/api/echo/"));
    ASSERT_TRUE(echo.is_object());
    // The names in the logged Cookie header must match, in order, the ones the server actually
    // received.
    EXPECT_EQ(cookieNames(echo.value("Cookie", "")), sentNames);

    const std::string log = test::logFilesText();
    // Neither the session token nor any 40-character run of a big cookie's value may appear in the
    // log.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(std::string(40, 'Q')), std::string::npos);
}

}  // namespace
}  // namespace tolva
