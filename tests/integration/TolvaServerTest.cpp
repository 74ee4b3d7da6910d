// The local server over real HTTP on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "support/ConfigOverride.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/StoreFixture.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

struct RouteCase {
    const char* method;
    const char* path;
    int status;
    const char* body;  // none: not compared (the parser's own message)
};

class TolvaServerTest : public test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        server_ = std::make_unique<TolvaServer>(0);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        port_ = server_->port();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // The first read of the store keys a reader connection (64000 PBKDF2
        // rounds), which takes seconds in the sanitizer build on a busy machine.
        client_->set_read_timeout(60, 0);
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
        return client_->Get(path.c_str(), headers);
    }

    // Sends each case's request and checks its status, its body (when the
    // case names one) and the server's name on the reply.
    template <size_t N>
    void expectRoutes(const RouteCase (&cases)[N]) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path);
            httplib::Request request;
            request.method = c.method;
            request.path = c.path;
            auto result = client_->send(request);
            ASSERT_TRUE(result) << httplib::to_string(result.error());
            EXPECT_EQ(result->status, c.status);
            if (c.body) {
                EXPECT_EQ(result->body, c.body);
            }
            EXPECT_EQ(result->get_header_value("Server"), "TolvaLocalServer");
        }
    }

    std::unique_ptr<TolvaServer> server_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(TolvaServerTest, RoutesAPIPathsByCaseInsensitivePrefixAndMethod) {
    const RouteCase cases[] = {
        {"GET", "/api/unsynced", 200, "[]"},
        {"GET", "/api/unsynced/", 200, "[]"},
        {"GET", "/api/dsl", 200, "{}"},
        {"GET", "/api/feedback", 200, "{}"},
        // Special paths count letter case: /API/unsynced is routed but ends in
        // the cache branch, where nothing is cached under it.
        {"GET", "/API/unsynced", 404, "{}"},
        {"GET", "/apis", 404, "{}"},
        // "/api/sync..." goes to the sync (TolvaServerSyncTest).
        {"GET", "/api/form/patient", 404, "{}"},
        {"GET", "/%61pi/unsynced", 200, "[]"},  // the path is matched decoded
        // The write path: an empty body is no JSON.
        {"PUT", "/api/form/patient/12", 500, nullptr},
        {"POST", "/api/form/patient", 500, nullptr},
        {"DELETE", "/api/form/patient/12", 404,
         R"({"error":"cannot find item with that ID in unsynced cache"})"},
        {"PATCH", "/api/form/patient/12", 405, ""},
        {"PUT", "/index.html", 405, ""},
        {"POST", "/", 405, ""},
        {"DELETE", "/app.js", 405, ""},
        {"OPTIONS", "/index.html", 405, ""},
        // Methods the server does not know have no route either.
        {"FOO", "/api/form/patient", 405, ""},
        {"PROPFIND", "/", 405, ""},
        {"get", "/api/unsynced", 405, ""},
    };
    expectRoutes(cases);
}

// A closed store is not an empty one: every read that needs it answers 503
// with the reason, never "[]" or a 404 for data the file may well hold.
// Reads that need no store still answer.
TEST_F(TolvaServerTest, ReadsThatNeedTheStoreAnswer503WhileItIsClosed) {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    const std::string closed = R"({"error":"The cache store is not open"})";
    const RouteCase cases[] = {
        {"GET", "/api/unsynced", 503, closed.c_str()},
        {"GET", "/api/unsynced/form/patient/42", 503, closed.c_str()},
        {"GET", "/api/dsl", 503, closed.c_str()},
        {"HEAD", "/api/dsl", 503, ""},
        {"GET", "/api/form/patient", 503, closed.c_str()},
        {"GET", "/api/form/patient/prefill", 503, closed.c_str()},
        {"GET", "/api/status", 503, closed.c_str()},
        {"GET", "/api/feedback", 200, "{}"},
        {"GET", "/index.html", 200, nullptr},
    };
    expectRoutes(cases);

    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto open = get("/api/unsynced");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 200);
    EXPECT_EQ(open->body, "[]");
}

// "/api/unsynced" names no id: listing the queue writes no "No path
// components to parse" line to the system log (and its stderr copy).
TEST_F(TolvaServerTest, ListingTheQueueWritesNoSystemLogLine) {
    test::VerboseConsole console;
    testing::internal::CaptureStderr();
    auto result = client_->Get("/api/unsynced");
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(logged.find("No path components to parse"), std::string::npos) << logged;
}

TEST_F(TolvaServerTest, APIRepliesCarryGETCORSHeaders) {
    auto result = get("/api/unsynced");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost:8000");
    EXPECT_EQ(result->get_header_value("Access-Control-Expose-Headers"),
              "Velmo-data-source, Velmo-proxy-connected-status");
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Methods"));
}

TEST_F(TolvaServerTest, OptionsAnswersPreflightAndEchoesRequestedHeaders) {
    struct Case {
        bool withRequestHeaders;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withRequestHeaders);
        httplib::Request request;
        request.method = "OPTIONS";
        request.path = "/api/anything";
        if (c.withRequestHeaders) {
            request.set_header("Access-Control-Request-Headers", "content-type,x-cache-id");
        }
        auto result = client_->send(request);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, "");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Methods"), "DELETE,GET,POST,PUT");
        EXPECT_FALSE(result->has_header("Access-Control-Expose-Headers"));
        if (c.withRequestHeaders) {
            EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"),
                      "content-type,x-cache-id");
        } else {
            EXPECT_FALSE(result->has_header("Access-Control-Allow-Headers"));
        }
        EXPECT_EQ(result->get_header_value("Server"), "TolvaLocalServer");
    }
}

TEST_F(TolvaServerTest, HeadRunsTheGETHandlerWithoutABody) {
    auto getResult = get("/api/dsl");
    auto headResult = client_->Head("/api/dsl");
    ASSERT_TRUE(getResult);
    ASSERT_TRUE(headResult);
    EXPECT_EQ(headResult->status, getResult->status);
    EXPECT_TRUE(headResult->body.empty());
    for (const char* name : {"Server", "Access-Control-Allow-Origin", "Access-Control-Expose-Headers"}) {
        EXPECT_EQ(headResult->get_header_value(name), getResult->get_header_value(name)) << name;
    }
}

TEST_F(TolvaServerTest, FeedbackPathPostsTheNotificationOnTheMainQueue) {
    std::atomic<int> seen{0};
    auto token = NotificationCenter::defaultCenter().addObserver(
        "PostUserFeedbackView", [&](const Notification& n) {
            EXPECT_TRUE(Dispatch::isMainThread());
            EXPECT_TRUE(n.userInfo.is_null());
            ++seen;
        });
    auto result = get("/api/feedback");
    ASSERT_TRUE(result);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return seen.load() == 1; }));
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(TolvaServerTest, ServesStaticFilesFromWWW) {
    auto index = get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    EXPECT_NE(index->body.find("<html"), std::string::npos);
    EXPECT_EQ(index->get_header_value("Server"), "TolvaLocalServer");
    EXPECT_FALSE(index->has_header("Access-Control-Allow-Origin"));

    auto script = get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "application/x-javascript");

    auto missing = get("/missing.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");
    EXPECT_EQ(missing->get_header_value("Server"), "TolvaLocalServer");
}

class TempDocumentRoot {
public:
    TempDocumentRoot() {
        root_ = std::filesystem::temp_directory_path() /
                ("tolva-www-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(root_);
    }
    ~TempDocumentRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void write(const std::string& relative, const std::string& content) {
        auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    const std::filesystem::path& path() const { return root_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
};

TEST(TolvaServerStatic, ContentTypesIndexFilesAndNothingOutsideTheRoot) {
    TempDocumentRoot www;
    const std::pair<const char*, const char*> types[] = {
        {"a.xml", "text/xml"},        {"a.txt", "text/plain"},      {"a.htm", "text/html"},
        {"a.HTML", "text/html"},      {"a.css", "text/css"},        {"a.bmp", "image/x-ms-bmp"},
        {"a.ico", "image/x-icon"},    {"a.tiff", "image/tiff"},     {"a.tif", "image/tiff"},
        {"a.svg", "image/svg+xml"},   {"a.png", "image/png"},       {"a.jpeg", "image/jpeg"},
        {"a.JPG", "image/jpeg"},      {"a.gif", "image/gif"},       {"a.js", "application/x-javascript"},
        // Outside the table the handler sets no type; the embedded server
        // labels any untyped body as plain text.
        {"a.json", "text/plain"},     {"README", "text/plain"},
    };
    for (const auto& [name, type] : types) www.write(name, std::string("file ") + name);
    www.write("only-htm/index.htm", "htm index");
    www.write("both/index.html", "html index");
    www.write("both/index.htm", "htm index");
    www.write("empty/.keep", "");
    const auto secretDir = www.path().parent_path() / (www.path().filename().string() + "-secret");
    std::filesystem::create_directories(secretDir);
    std::ofstream(secretDir / "secret.txt") << "secret";

    TolvaServer server(0, www.path());
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    httplib::Client client("127.0.0.1", server.port());

    for (const auto& [name, type] : types) {
        SCOPED_TRACE(name);
        auto result = client.Get((std::string("/") + name).c_str());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, std::string("file ") + name);
        EXPECT_EQ(result->get_header_value("Content-Type"), type);
    }

    const std::pair<std::string, std::pair<int, std::string>> paths[] = {
        {"/only-htm", {200, "htm index"}},
        {"/only-htm/", {200, "htm index"}},
        {"/both/", {200, "html index"}},
        {"/empty/", {404, ""}},
        {"/../" + secretDir.filename().string() + "/secret.txt", {404, ""}},
        {"/%2e%2e/" + secretDir.filename().string() + "/secret.txt", {404, ""}},
        {"/both/..%2f..%2f" + secretDir.filename().string() + "%2fsecret.txt", {404, ""}},
    };
    for (const auto& [path, expected] : paths) {
        SCOPED_TRACE(path);
        std::string reply = test::rawHttpExchange(
            "127.0.0.1", server.port(),
            "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\n\r\n");
        ASSERT_FALSE(reply.empty());
        const int status = std::atoi(reply.c_str() + 9);
        EXPECT_EQ(status, expected.first);
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), expected.second);
        EXPECT_NE(reply.find("Server: TolvaLocalServer"), std::string::npos);
    }
    std::filesystem::remove_all(secretDir);
}

struct OriginCase {
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    const char* version = "HTTP/1.1";
};

TEST_F(TolvaServerTest, RefusesRequestsOfOtherSites) {
    const std::string own = "http://localhost:" + std::to_string(port_);
    const std::string ownHost = "localhost:" + std::to_string(port_);
    const OriginCase cases[] = {
        {"GET", "/api/unsynced", {{"Host", "evil.example:" + std::to_string(port_)}}, true},
        {"GET", "/", {{"Host", "localhost:1"}}, true},
        {"GET", "/", {{"Host", "127.0.0.1:" + std::to_string(port_)}}, false},
        {"GET", "/", {{"Host", "[::1]:" + std::to_string(port_)}}, false},
        {"GET", "/", {{"Host", "LOCALHOST:" + std::to_string(port_)}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Origin", "http://evil.example"}}, true},
        {"PUT", "/api/form/patient/1", {{"Host", ownHost}, {"Origin", "null"}}, true},
        {"DELETE", "/api/form/patient/1", {{"Host", ownHost}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"GET", "/api/sync?callback=x", {{"Host", ownHost}, {"Origin", "http://evil.example"}}, true},
        {"HEAD", "/api/sync", {{"Host", ownHost}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"GET", "/api/logout", {{"Host", ownHost}, {"Origin", "http://evil.example"}}, true},
        // Reads are not state-changing: the CORS headers keep others from reading them.
        {"GET", "/api/unsynced", {{"Host", ownHost}, {"Origin", "http://evil.example"}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Origin", "http://localhost:8000"}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Origin", own}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Sec-Fetch-Site", "same-origin"}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}}, false},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Sec-Fetch-Site", "none"}}, false},
        // A page on another localhost port is same-site, and still another
        // program: allowed only with an Origin the server allows.
        {"GET", "/api/logout", {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}}, true},
        {"GET", "/api/sync", {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}}, true},
        {"GET", "/api/feedback", {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}}, true},
        {"POST", "/api/form/patient", {{"Host", ownHost}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"DELETE", "/api/form/patient/1", {{"Host", ownHost}, {"Sec-Fetch-Site", "anything"}}, true},
        {"POST", "/api/form/patient",
         {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:8000"}},
         false},
        {"POST", "/api/form/patient",
         {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://evil.example"}},
         true},
        {"GET", "/api/unsynced", {{"Host", ownHost}, {"Sec-Fetch-Site", "same-site"}}, false},
        // A target in absolute form: its path decides what the request does,
        // and the host it names must be ours as well as the Host header.
        {"GET", own + "/api/sync?callback=x",
         {{"Host", ownHost}, {"Origin", "http://evil.example"}}, true},
        {"GET", own + "/%61pi/logout", {{"Host", ownHost}, {"Origin", "http://evil.example"}},
         true},
        {"POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/form/patient",
         {{"Host", ownHost}, {"Origin", "http://evil.example"}}, true},
        {"GET", "http://evil.example:" + std::to_string(port_) + "/api/unsynced",
         {{"Host", ownHost}}, true},
        {"GET", "http://localhost:1/api/unsynced", {{"Host", ownHost}}, true},
        {"GET", "http://localhost/api/unsynced", {{"Host", ownHost}}, true},
        {"GET", own + "/api/unsynced", {{"Host", "evil.example:" + std::to_string(port_)}}, true},
        {"GET", own + "/api/unsynced", {{"Host", ownHost}}, false},
        {"GET", "http://[::1]:" + std::to_string(port_) + "/api/unsynced", {{"Host", ownHost}},
         false},
        // No Host names no host of ours; of two Hosts or two site headers a
        // check that reads one would leave the other unseen.
        {"GET", "/api/unsynced", {}, true, "HTTP/1.0"},
        {"GET", "/api/unsynced", {}, true},
        {"GET", own + "/api/unsynced", {}, true},
        {"GET", "/api/unsynced", {{"Host", ownHost}, {"Host", ownHost}}, true},
        {"GET", "/api/unsynced", {{"Host", ownHost}, {"Host", "evil.example:1"}}, true},
        {"GET", "/api/unsynced", {{"Host", ownHost}, {"Origin", own}, {"Origin", own}}, true},
        {"POST", "/api/form/patient",
         {{"Host", ownHost}, {"Origin", own}, {"Origin", "http://evil.example"}}, true},
        {"POST", "/api/form/patient",
         {{"Host", ownHost}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"GET", "/api/unsynced", {{"Host", ownHost}}, false, "HTTP/1.0"},
    };
    for (const auto& c : cases) {
        std::string request = std::string(c.method) + " " + c.target + " " + c.version + "\r\n";
        for (const auto& [name, value] : c.headers) request += name + ": " + value + "\r\n";
        request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
        SCOPED_TRACE(request);
        const std::string reply = test::rawHttpExchange("127.0.0.1", port_, request);
        ASSERT_FALSE(reply.empty());
        const int status = std::atoi(reply.c_str() + 9);
        if (c.refused) {
            EXPECT_EQ(status, 403);
        } else {
            EXPECT_NE(status, 403);
        }
        EXPECT_NE(reply.find("Server: TolvaLocalServer"), std::string::npos);
    }
}

TEST_F(TolvaServerTest, TheBodyOfARefusedRequestIsNeverReadAsARequest) {
    const std::string ownHost = "localhost:" + std::to_string(port_);
    // A page of another site can make a browser send this body; were it left
    // unread, it would be taken for a request of our own site.
    const std::string hidden =
        "GET /api/unsynced HTTP/1.1\r\nHost: " + ownHost + "\r\nConnection: close\r\n\r\n";
    const std::string head = "POST /api/form/patient HTTP/1.1\r\nHost: " + ownHost +
                             "\r\nOrigin: http://evil.example\r\nExpect: 100-continue\r\n"
                             "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
    const std::string next =
        "GET /api/dsl HTTP/1.1\r\nHost: " + ownHost + "\r\nConnection: close\r\n\r\n";
    const std::string transcript =
        test::rawHttpConversation("127.0.0.1", port_, {head, hidden, next});
    SCOPED_TRACE(transcript);
    const auto replies = test::parseRawReplies(transcript);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[1].body, "{}");  // the reply to GET /api/dsl, not to the hidden request
}

// A Content-Length that is not one run of digits is a bad request: 400 with
// "{}", and the connection closes, as where its body ends is unknown.
TEST_F(TolvaServerTest, AnUnreadableContentLengthIsABadRequest) {
    const std::string ownHost = "localhost:" + std::to_string(port_);
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> lengths;
        int status;
    } cases[] = {
        {"PUT", "/api/form/patient/1", {"abc"}, 400},
        {"POST", "/api/form/patient", {"-5"}, 400},
        {"PUT", "/api/form/patient/1", {"12abc"}, 400},
        {"PUT", "/api/form/patient/1", {"0x10"}, 400},
        {"PUT", "/api/form/patient/1", {"2", "3"}, 400},
        {"DELETE", "/api/form/patient/1", {"+2"}, 400},
        {"GET", "/api/unsynced", {"abc"}, 400},
        {"GET", "/api/unsynced", {"0"}, 200},
        {"GET", "/api/unsynced", {"0", "0"}, 200},
    };
    for (const auto& c : cases) {
        std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: " +
                              ownHost + "\r\n";
        for (const auto& length : c.lengths) request += "Content-Length: " + length + "\r\n";
        // What follows is either a body or the next request; either way the
        // server must not answer it as a request after a 400.
        request += "\r\nGET /api/unsynced HTTP/1.1\r\nHost: " + ownHost +
                   "\r\nConnection: close\r\n\r\n";
        SCOPED_TRACE(request);
        const auto replies =
            test::parseRawReplies(test::rawHttpExchange("127.0.0.1", port_, request));
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0].status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(replies[0].body, "{}");
            EXPECT_EQ(replies.size(), 1u);
        } else {
            // Sent without waiting for the first reply, and answered too.
            EXPECT_EQ(replies.size(), 2u);
        }
    }
}

// After an error reply to a request that was not read to its end, what
// follows on the connection may be the rest of that request (a body, the
// chunks after a bad one): the connection closes, and nothing of it is
// answered as a request. A request read whole keeps the connection, error
// reply or not, and the requests sent after it are answered in order.
TEST_F(TolvaServerTest, NothingAfterARequestNotReadWholeIsReadAsARequest) {
    const std::string ownHost = "localhost:" + std::to_string(port_);
    // Its reply ("{}") tells it from the replies to the requests before it.
    const std::string hidden = "GET /api/dsl HTTP/1.1\r\nHost: " + ownHost + "\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
    auto head = [&](const std::string& line, const std::string& headers) {
        return line + "\r\nHost: " + ownHost + "\r\n" + headers + "\r\n";
    };
    struct Case {
        const char* name;
        std::string sent;
        std::vector<int> statuses;  // the replies, in order; then the connection closes
    } cases[] = {
        {"unknown method with a body",
         head("PROPFIND /api/form/patient HTTP/1.1", length) + hidden, {405}},
        {"method without a route with a body",
         head("PATCH /api/form/patient/1 HTTP/1.1", length) + hidden, {405}},
        {"bad chunk size",
         head("PUT /api/form/patient/1 HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "zz\r\n" +
             hidden,
         {400}},
        {"GET with a body", head("GET /api/unsynced HTTP/1.1", length) + hidden, {200}},
        {"unreadable request line", "GARBAGE\r\n\r\n" + hidden, {400}},
        // Read whole: the connection goes on.
        {"error reply to a body read whole",
         head("PUT /index.html HTTP/1.1", "Content-Length: 2\r\n") + "{}" + hidden, {405, 200}},
        {"pipelined requests", head("GET /api/unsynced HTTP/1.1", "") + hidden, {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string transcript = test::rawHttpExchange("127.0.0.1", port_, c.sent);
        SCOPED_TRACE(transcript);
        const auto replies = test::parseRawReplies(transcript);
        EXPECT_EQ(replies.size(), c.statuses.size());
        if (replies.size() != c.statuses.size()) continue;
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].status, c.statuses[i]);
        }
        if (c.statuses.size() == 1) {
            EXPECT_EQ(replies[0].header("Connection"), "close");
        } else {
            EXPECT_EQ(replies[1].body, "{}");
        }
    }
}

TEST_F(TolvaServerTest, EveryReplyCarriesExactlyOneServerHeader) {
    const std::string ownHost = "localhost:" + std::to_string(port_);
    auto request = [&](const std::string& line) {
        return line + "\r\nHost: " + ownHost + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    const std::pair<std::string, int> cases[] = {
        {request("GET / HTTP/1.1"), 200},
        {request("GET /api/unsynced HTTP/1.1"), 200},
        {"GARBAGE\r\n\r\n", 400},
        {"BREW /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},  // refused before any handler
        {"GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
        {request("POST /api/form/patient HTTP/1.1"), 500},
        {request("GET /missing.js HTTP/1.1"), 404},
        {request("GET /api/form/patient HTTP/1.1"), 404},
        {request("PATCH /api/form/patient/1 HTTP/1.1"), 405},
        {request("PUT /index.html HTTP/1.1"), 405},
        {request("GET /" + std::string(9000, 'a') + " HTTP/1.1"), 414},
        {request("PUT /api/form/patient/1 HTTP/1.1"), 500},
    };
    for (const auto& [raw, status] : cases) {
        SCOPED_TRACE(raw.substr(0, 60));
        const auto reply = test::parseRawReply(test::rawHttpRequest("127.0.0.1", port_, raw));
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.headerCount("Server"), 1);
        EXPECT_EQ(reply.header("Server"), "TolvaLocalServer");
    }
}

std::vector<std::string> nonLoopbackAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

TEST_F(TolvaServerTest, ListensOnLoopbackOnly) {
    EXPECT_TRUE(test::canConnect("127.0.0.1", port_));
    const bool haveIPv6Loopback = [] {
        httplib::Server probe;
        return probe.bind_to_any_port("::1") > 0;
    }();
    if (haveIPv6Loopback) {
        EXPECT_TRUE(test::canConnect("::1", port_));
    }
    for (const auto& address : nonLoopbackAddresses()) {
        EXPECT_FALSE(test::canConnect(address, port_)) << address;
    }
}

TEST(TolvaServerLifecycle, StopsStartsAgainAndReportsAPortInUse) {
    TolvaServer server(0);
    EXPECT_FALSE(server.serverStarted());
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();

    TolvaServer second(port);
    second.startServer();
    EXPECT_FALSE(second.serverStarted());

    server.stopServer();
    EXPECT_FALSE(server.serverStarted());
    EXPECT_FALSE(test::canConnect("127.0.0.1", port));

    // A stopped server may have its port back.
    TolvaServer third(port);
    third.startServer();
    EXPECT_TRUE(third.serverStarted());
    third.stopServer();
    server.startServer();
    EXPECT_TRUE(server.serverStarted());
}

bool machineHasIPv6Loopback() {
    test::ListeningSocket probe("::1", 0);
    return probe.port() > 0;
}

TEST(TolvaServerLifecycle, FailsWholeWhenEitherLoopbackAddressIsTaken) {
    struct Case {
        const char* takenAddress;
        const char* otherAddress;
    } cases[] = {{"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.takenAddress);
        // Without IPv6 there is no ::1 to take (the server then listens on
        // 127.0.0.1 alone).
        const bool ipv6 = machineHasIPv6Loopback();
        if (std::string(c.takenAddress) == "::1" && !ipv6) continue;
        // The port is held on both addresses until just before the start, so
        // that no other process takes the free one meanwhile.
        std::unique_ptr<test::ListeningSocket> other;
        std::unique_ptr<test::ListeningSocket> heldFree;
        for (int attempt = 0; attempt < 20 && !heldFree; ++attempt) {
            other = std::make_unique<test::ListeningSocket>(c.takenAddress, 0);
            ASSERT_GT(other->port(), 0) << std::strerror(other->error());
            auto candidate = std::make_unique<test::ListeningSocket>(c.otherAddress, other->port());
            if (candidate->port() > 0 || !ipv6) heldFree = std::move(candidate);
        }
        ASSERT_TRUE(heldFree);
        const int port = other->port();
        heldFree.reset();

        TolvaServer server(port);
        test::VerboseConsole console;
        testing::internal::CaptureStderr();
        server.startServer();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(server.serverStarted());
        EXPECT_EQ(server.port(), 0);
        EXPECT_NE(log.find("Error starting HTTP server: "), std::string::npos) << log;
        // Nothing of the failed start listens on the other address.
        EXPECT_FALSE(test::canConnect(c.otherAddress, port));
        // What it bound is released: the port is whole again once the other
        // program lets it go.
        test::ListeningSocket retaken(c.otherAddress, port);
        EXPECT_EQ(retaken.port(), port) << std::strerror(retaken.error());
    }
}

TEST(TolvaServerLifecycle, AListenerThatDiesIsNotCountedAsStarted) {
    const test::DefaultStoreScope store;
    TolvaServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();
    ASSERT_EQ(test::shutDownListeningSockets(AF_INET, port), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.serverStarted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(server.serverStarted());

    // The next activation starts it afresh.
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    httplib::Client client("127.0.0.1", server.port());
    auto result = client.Get("/api/unsynced");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

// Thread stacks that no running thread uses: those of threads that ended
// without being joined, and the few that the C library keeps for reuse.
// Counted as the private writable mappings of the default stack size, less
// the threads that run.
long idleThreadStacks() {
    pthread_attr_t attributes;
    size_t stackSize = 0;
    pthread_getattr_default_np(&attributes);
    pthread_attr_getstacksize(&attributes, &stackSize);
    pthread_attr_destroy(&attributes);
    long stacks = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        unsigned long offset = 0, inode = 0;
        char device[16] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &start, &end, permissions,
                        &offset, device, &inode) != 6) {
            continue;
        }
        const unsigned long size = end - start;
        if (std::string(permissions) == "rw-p" && inode == 0 && size <= stackSize &&
            size + 64 * 1024 > stackSize) {
            ++stacks;
        }
    }
    long threads = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++threads;
    }
    return stacks - (threads - 1);  // the main thread runs on the process's own stack
}

TEST(TolvaServerLifecycle, StartStopCyclesKeepNoThreadBehind) {
    TolvaServer server(0);
    auto cycle = [&server] {
        server.startServer();
        ASSERT_TRUE(server.serverStarted());
        EXPECT_TRUE(test::canConnect("127.0.0.1", server.port()));
        server.stopServer();
    };
    // Counted with every thread of the server joined (shutdown), so that
    // none is caught between its end and its join.
    for (int i = 0; i < 10; ++i) cycle();
    server.shutdown();
    const long before = idleThreadStacks();
    constexpr int kCycles = 60;
    for (int i = 0; i < kCycles; ++i) cycle();
    server.shutdown();
    const long after = idleThreadStacks();
    // A thread kept per stop would leave one stack per cycle behind.
    EXPECT_LT(after - before, kCycles / 4) << before << " -> " << after << " idle stacks";
}

// A handler that holds its request until the test lets it go.
class SlowServer : public TolvaServer {
public:
    using TolvaServer::TolvaServer;
    ~SlowServer() override { shutdown(); }
    void APIRequestPOST(const LocalRequest&, LocalResponse& response) override {
        entered.set_value();
        release.get_future().wait();
        releasedBeforeReturn = true;
        response.setStatus(200);
        response.setBody("slow");
    }
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> releasedBeforeReturn{false};
};

TEST(TolvaServerSerial, ASlowHandlerHoldsEveryOtherConnection) {
    const test::DefaultStoreScope store;
    SlowServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();
    auto entered = server.entered.get_future();

    auto slow = std::async(std::launch::async, [port] {
        httplib::Client client("127.0.0.1", port);
        auto result = client.Post("/api/slow", "", "text/plain");
        return result ? result->body : std::string("no reply");
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    struct Other {
        const char* path;
    } others[] = {{"/api/unsynced"}, {"/index.html"}};
    std::vector<std::future<bool>> waiting;
    for (const auto& other : others) {
        waiting.push_back(std::async(std::launch::async, [&server, port, other] {
            httplib::Client client("127.0.0.1", port);
            auto result = client.Get(other.path);
            // Answered only after the slow request was let go.
            return result && result->status == 200 && server.releasedBeforeReturn.load();
        }));
    }
    for (auto& w : waiting) {
        EXPECT_EQ(w.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    server.release.set_value();
    EXPECT_EQ(slow.get(), "slow");
    for (auto& w : waiting) EXPECT_TRUE(w.get());
}

using test::ConfigOverride;

// Records what reaches the handlers and on which thread.
class RecordingServer : public TolvaServer {
public:
    using TolvaServer::TolvaServer;
    ~RecordingServer() override { shutdown(); }

    void APIRequestGET(const LocalRequest& request, LocalResponse& response) override {
        record(request);
        TolvaServer::APIRequestGET(request, response);
    }
    void APIRequestPUT(const LocalRequest& request, LocalResponse& response) override {
        record(request);
        response.setStatus(200);
        response.setBody("{}");
    }

    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void record(const LocalRequest& request) {
        std::lock_guard lock(mutex_);
        if (request.method == "PUT") bodies_.push_back(request.body);
        threads_.insert(std::this_thread::get_id());
    }

    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::set<std::thread::id> threads_;
};

TEST(TolvaServerLimits, BodiesOverTheLimitGet413WhateverTheirFraming) {
    ConfigOverride config(R"({"max_request_body_bytes": 1024})");
    RecordingServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const std::string ownHost = "localhost:" + std::to_string(server.port());

    enum Framing { kLength, kChunked, kNone };
    struct Case {
        Framing framing;
        size_t size;
        int status;
    } cases[] = {
        {kLength, 1024, 200}, {kLength, 1025, 413}, {kLength, 200000, 413},
        {kChunked, 1024, 200}, {kChunked, 1025, 413}, {kChunked, 200000, 413},
        // Neither header: no body, answered at once (not read until the
        // connection closes).
        {kNone, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.framing) + " " + std::to_string(c.size));
        const size_t before = server.bodies().size();
        const std::string body(c.size, 'x');
        std::string request = "PUT /api/form/patient/1 HTTP/1.1\r\nHost: " + ownHost +
                              "\r\nConnection: close\r\n";
        if (c.framing == kChunked) {
            request += "Transfer-Encoding: chunked\r\n\r\n";
            for (size_t at = 0; at < body.size(); at += 1000) {
                const std::string chunk = body.substr(at, 1000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx", chunk.size());
                request += std::string(size) + "\r\n" + chunk + "\r\n";
            }
            request += "0\r\n\r\n";
        } else if (c.framing == kLength) {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            request += "\r\n";
        }
        const auto reply =
            test::parseRawReply(test::rawHttpExchange("127.0.0.1", server.port(), request));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "{}");
        EXPECT_EQ(reply.headerCount("Server"), 1);
        const auto bodies = server.bodies();
        if (c.status == 200) {
            ASSERT_EQ(bodies.size(), before + 1);
            EXPECT_EQ(bodies.back(), body);
        } else {
            EXPECT_EQ(bodies.size(), before);  // no handler saw it
        }
    }
}

// Connections that send their request a byte at a time cannot hold the
// listener: their deadlines count from the accept, and the body has one too,
// so a flood of them is closed and a plain request gets its reply while they
// are still sending. Many more slow senders than the listener has connection
// threads: each connected (and so accepted) before the plain request.
TEST(TolvaServerLimits, SlowSendersAreCutOffSoThatOthersGetAnswered) {
    const test::DefaultStoreScope store;
    ConfigOverride config(R"({"request_header_timeout_seconds": 1})");
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = std::max(8u, cores > 0 ? cores - 1 : 0);
    struct Case {
        const char* name;
        unsigned connections;
        // Sent at once, then `trickled` a byte at a time.
        std::function<std::string(const std::string& ownHost)> opening;
        std::function<std::string(const std::string& ownHost)> trickled;
        int status;  // the reply a slow sender may get before its close; 0: none
    } cases[] = {
        // Headers: ten turns of the connection threads, each a deadline long
        // were it counted from when a thread takes the connection.
        {"headers", 10 * threads, [](const std::string&) { return std::string("G"); },
         [](const std::string& ownHost) {
             return "ET /api/dsl HTTP/1.1\r\nHost: " + ownHost + "\r\n\r\n";
         },
         0},
        // A declared body of 1,000 bytes.
        {"body", 2 * threads,
         [](const std::string& ownHost) {
             return "PUT /api/form/patient/1 HTTP/1.1\r\nHost: " + ownHost +
                    "\r\nContent-Length: 1000\r\n\r\n";
         },
         [](const std::string&) { return std::string(1000, 'x'); }, 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server(0);
        server.startServer();
        ASSERT_TRUE(server.serverStarted());
        const int port = server.port();
        const std::string ownHost = "localhost:" + std::to_string(port);

        std::vector<std::unique_ptr<test::RawConnection>> slow;
        for (unsigned i = 0; i < c.connections; ++i) {
            slow.push_back(std::make_unique<test::RawConnection>("127.0.0.1", port));
            ASSERT_TRUE(slow.back()->connected());
            ASSERT_TRUE(slow.back()->send(c.opening(ownHost)));
        }
        std::mutex mutex;
        std::condition_variable stop;
        bool answered = false;
        bool sentWhole = false;
        // A byte on each connection every 100 ms, well inside the per-read
        // time-out, until the plain request is answered.
        std::thread trickle([&] {
            const std::string rest = c.trickled(ownHost);
            std::unique_lock lock(mutex);
            for (const char byte : rest) {
                if (stop.wait_for(lock, std::chrono::milliseconds(100), [&] { return answered; })) {
                    return;
                }
                for (auto& connection : slow) connection->send(std::string(1, byte));
            }
            sentWhole = true;
        });

        const auto reply = test::parseRawReply(test::rawHttpRequest(
            "127.0.0.1", port,
            "GET /api/dsl HTTP/1.1\r\nHost: " + ownHost + "\r\nConnection: close\r\n\r\n", 300));
        bool stillSending = false;
        {
            std::lock_guard lock(mutex);
            answered = true;
            stillSending = !sentWhole;
        }
        stop.notify_all();
        trickle.join();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{}");
        EXPECT_TRUE(stillSending) << "answered only once the slow senders had sent everything";
        EXPECT_TRUE(server.bodies().empty());
        for (auto& connection : slow) {
            const auto closed = connection->readUntilClosed(30);
            ASSERT_TRUE(closed.has_value());
            // A reply may be lost to the reset of a connection closed with
            // bytes still unread.
            if (!closed->empty()) {
                EXPECT_EQ(test::parseRawReply(*closed).status, c.status);
            }
        }
    }
}

// Senders of a whole header block and then a body at a byte a second hold
// connection threads only until their request's deadline, which counts from
// the accept: a plain request that waits behind many times as many of them
// as there are connection threads is answered within its own header
// deadline and a little, not after a deadline for each turn of the threads.
TEST(TolvaServerLimits, SlowBodiesLeaveAPlainRequestItsHeaderDeadline) {
    const test::DefaultStoreScope store;
    constexpr int kHeaderSeconds = 2;
    ConfigOverride config(R"({"request_header_timeout_seconds": 2})");
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = std::max(8u, cores > 0 ? cores - 1 : 0);
    // At least six turns of the connection threads.
    const unsigned connections = std::max(50u, 6 * threads);
    RecordingServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const std::string ownHost = "localhost:" + std::to_string(server.port());

    std::vector<std::unique_ptr<test::RawConnection>> slow;
    for (unsigned i = 0; i < connections; ++i) {
        slow.push_back(std::make_unique<test::RawConnection>("127.0.0.1", server.port()));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("PUT /api/form/patient/1 HTTP/1.1\r\nHost: " + ownHost +
                                      "\r\nContent-Length: 1000\r\n\r\n"));
    }
    std::mutex mutex;
    std::condition_variable stop;
    bool answered = false;
    std::thread trickle([&] {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, std::chrono::seconds(1), [&] { return answered; })) {
            for (auto& connection : slow) connection->send("x");
        }
    });

    // The wait ends with the reply; its limit is well past the header
    // deadline and well short of a deadline for each turn of the threads.
    const double limit = kHeaderSeconds + 4;
    const auto reply = test::parseRawReply(test::rawHttpRequest(
        "127.0.0.1", server.port(),
        "GET /api/dsl HTTP/1.1\r\nHost: " + ownHost + "\r\nConnection: close\r\n\r\n", limit));
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    stop.notify_all();
    trickle.join();
    EXPECT_EQ(reply.status, 200) << "no reply within " << limit << " s behind " << connections
                                 << " slow bodies";
    EXPECT_EQ(reply.body, "{}");
    EXPECT_TRUE(server.bodies().empty());
}

TEST(TolvaServerLimits, ShippedLimitIs64MiB) {
    EXPECT_EQ(Config::shared().integer("max_request_body_bytes"), 64 * 1024 * 1024);
}

TEST(TolvaServerThreads, EveryHandlerRunsOnOneThread) {
    const test::DefaultStoreScope store;
    RecordingServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();
    std::vector<std::future<int>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::async(std::launch::async, [port] {
            httplib::Client client("127.0.0.1", port);
            int answered = 0;
            for (int j = 0; j < 5; ++j) {
                auto result = client.Get("/api/unsynced");
                answered += result && result->status == 200 ? 1 : 0;
            }
            return answered;
        }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), 5);
    const auto threads = server.threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A GET of "/api/wait" waits on its latch for a completion that the test
// holds and runs (or never runs) on the main thread.
class WaitingServer : public TolvaServer {
public:
    using TolvaServer::TolvaServer;
    ~WaitingServer() override { shutdown(); }

    void APIRequestGET(const LocalRequest& request, LocalResponse& response) override {
        if (request.url.decodedPath() != "/api/wait") {
            TolvaServer::APIRequestGET(request, response);
            return;
        }
        auto latch = RequestLatch::create();
        latch->enter();
        {
            std::lock_guard lock(mutex_);
            latch_ = latch;
            completion_ = [latch, &response] {
                response.setStatus(200);
                response.setBody("done");
                latch->leave();
            };
        }
        cv_.notify_all();
        latch->wait();
    }

    // Waits until a request waits on its latch and takes its completion.
    std::function<void()> takeCompletion() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return bool(completion_); });
        return std::exchange(completion_, nullptr);
    }
    std::shared_ptr<RequestLatch> latch() {
        std::lock_guard lock(mutex_);
        return latch_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> completion_;
    std::shared_ptr<RequestLatch> latch_;
};

TEST(TolvaServerShutdown, StopNeverWaitsAndShutdownAnswersWaitingRequests) {
    struct Case {
        bool shutDown;  // else the completion comes after the stop
        int status;
        const char* body;
    } cases[] = {{false, 200, "done"}, {true, 503, "{}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shutDown ? "shutdown" : "stop, then completion");
        WaitingServer server(0);
        server.startServer();
        ASSERT_TRUE(server.serverStarted());
        const int port = server.port();
        auto reply = std::async(std::launch::async, [port] {
            return test::parseRawReply(test::rawHttpExchange(
                "127.0.0.1", port,
                "GET /api/wait HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n",
                20.0));
        });
        auto completion = server.takeCompletion();
        ASSERT_TRUE(completion);

        server.stopServer();  // returns while the request waits
        EXPECT_FALSE(server.serverStarted());
        EXPECT_FALSE(test::canConnect("127.0.0.1", port));
        if (c.shutDown) {
            server.shutdown();
            EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            // The completion that comes too late writes into a response that
            // is no longer sent and releases a latch nobody waits on.
            completion();
            EXPECT_EQ(server.latch()->releaseCount(), 1);
        } else {
            completion();
        }
        const auto answer = reply.get();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.headerCount("Server"), 1);
    }
}

TEST(TolvaServerShutdown, ShutdownWithoutRequestsStopsAndCanStartAgain) {
    const test::DefaultStoreScope store;
    TolvaServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();
    server.shutdown();
    EXPECT_FALSE(server.serverStarted());
    EXPECT_FALSE(test::canConnect("127.0.0.1", port));
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    httplib::Client client("127.0.0.1", server.port());
    auto result = client.Get("/api/dsl");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

// Sends `request` to host:port from a child process that runs as `uid`
// (and its group, without supplementary groups), and returns what the
// server sent until it closed the connection. None when the child could not
// switch to that user or connect, or the server kept the connection open
// for a minute.
std::optional<std::string> exchangeAsUser(uid_t uid, const std::string& host, int port,
                                          const std::string& request) {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    if (host.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
        addressLength = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
        addressLength = sizeof v6;
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // The test process has other threads: only system calls from here.
        ::close(channel[0]);
        const gid_t gid = uid;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
            ::syscall(SYS_setuid, uid) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
            ::_exit(3);
        }
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // closed: what it sent back is still read
            sent += static_cast<size_t>(n);
        }
        char buffer[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 60000) <= 0) ::_exit(4);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;  // closed or reset
            if (::write(channel[1], buffer, static_cast<size_t>(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return received;
}

// Loopback is open to every account of the machine: a connection of another
// OS user is closed before anything of it is read, on both addresses, and
// logged once; the user the server runs as is served, from any process.
TEST(TolvaServerPeers, OnlyTheOSUserOfTheServerIsServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "connecting as another OS user takes root; this test runs as uid "
                     << ::geteuid();
    }
    constexpr uid_t kNobody = 65534;
    const test::DefaultStoreScope store;
    RecordingServer server(0);
    server.startServer();
    ASSERT_TRUE(server.serverStarted());
    const int port = server.port();
    const std::string ownHost = "localhost:" + std::to_string(port);
    const std::string put = "PUT /api/form/patient/456 HTTP/1.1\r\nHost: " + ownHost +
                            "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    const std::string get =
        "GET /api/unsynced HTTP/1.1\r\nHost: " + ownHost + "\r\nConnection: close\r\n\r\n";
    std::vector<std::string> hosts{"127.0.0.1"};
    if (machineHasIPv6Loopback()) hosts.push_back("::1");

    std::string logged;
    {
        test::VerboseConsole console;
        testing::internal::CaptureStderr();
        for (const auto& host : hosts) {
            for (const auto& request : {get, put}) {
                SCOPED_TRACE(host + " " + request.substr(0, 20));
                const auto received = exchangeAsUser(kNobody, host, port, request);
                ASSERT_TRUE(received.has_value()) << "uid " << kNobody << " could not connect";
                EXPECT_EQ(*received, "");
            }
        }
        logged = testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(server.bodies().empty());
    const std::string warning = "Closing a connection of uid 65534 without reading it";
    const size_t first = logged.find(warning);
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, first + 1), std::string::npos) << "logged more than once";

    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        const auto received = exchangeAsUser(::geteuid(), host, port, put);
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(test::parseRawReply(*received).status, 200);
    }
    EXPECT_EQ(server.bodies().size(), hosts.size());
}

}  // namespace
}  // namespace tolva
