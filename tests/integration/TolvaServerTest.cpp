// The local server over real HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "Classes/Networking/TolvaServer.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva {
namespace {

class TolvaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TolvaServer>(0);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        port_ = server_->port();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
        return client_->Get(path.c_str(), headers);
    }

    std::unique_ptr<TolvaServer> server_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

struct RouteCase {
    const char* method;
    const char* path;
    int status;
    const char* body;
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
        {"GET", "/api/sync?callback=done", 501, "{}"},
        {"GET", "/api/syncing", 501, "{}"},
        {"GET", "/api/form/patient", 404, "{}"},
        {"GET", "/%61pi/unsynced", 200, "[]"},  // the path is matched decoded
        {"PUT", "/api/form/patient/12", 501, "{}"},
        {"POST", "/api/form/patient", 501, "{}"},
        {"DELETE", "/api/form/patient/12", 501, "{}"},
        {"PATCH", "/api/form/patient/12", 405, ""},
        {"PUT", "/index.html", 405, ""},
        {"POST", "/", 405, ""},
        {"DELETE", "/app.js", 405, ""},
        {"OPTIONS", "/index.html", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        auto result = client_->send(request);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->get_header_value("Server"), "TolvaLocalServer");
    }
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

TEST_F(TolvaServerTest, ServerHeaderIsOnTheServersOwnErrorReplies) {
    // A request line the embedded server refuses before any handler runs.
    const std::string reply = test::rawHttpExchange(
        "127.0.0.1", port_, "BREW /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 1.0);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply;
    EXPECT_NE(reply.find("Server: TolvaLocalServer"), std::string::npos) << reply;
}

struct OriginCase {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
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
    };
    for (const auto& c : cases) {
        std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\n";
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

// A handler that holds its request until the test lets it go.
class SlowServer : public TolvaServer {
public:
    using TolvaServer::TolvaServer;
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

}  // namespace
}  // namespace tolva
