// What the local server answers when a remote reply is not a whole answer:
// one that breaks off after its status line, one larger than the reply
// limit, one that trickles past the call's deadline, and a write whose
// connection dies once the remote has read it. Over real HTTP on loopback,
// with the real encrypted store and the fake remote server behind the
// remote API client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Classes/Model/CachedPost.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Json.h"
#include "support/ConfigOverride.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"

namespace tolva {
namespace {

using test::ConfigOverride;
using test::ScriptedReply;

constexpr const char* kDeviceID = "5000000001";

struct Reply {
    int status = 0;
    std::string body;
};

// A remote reply that is not a whole answer, and the settings it meets.
struct BrokenReplyCase {
    const char* name;
    ScriptedReply remote;
    Json settings;
};

class TolvaServerRemoteBoundsTest : public test::LocalServerFixture {
  protected:
    void SetUp() override {
        LocalServerFixture::SetUp();
        if (HasFatalFailure()) return;
        TolvaServer::Services services;
        services.clientHasInternet = [] { return true; };
        services.username = [] { return std::optional<std::string>("nurse"); };
        startLocalServer(std::move(services));
    }

    // Sends one request as the web application does while the main queue
    // runs the completions.
    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               httplib::Headers headers = {}) {
        const int port = localServer->port();
        headers.emplace("Host", "localhost:" + std::to_string(port));
        auto pending = std::async(std::launch::async, [=] {
            httplib::Client local("127.0.0.1", port);
            local.set_read_timeout(90, 0);
            auto result = method == "POST"
                              ? local.Post(target.c_str(), headers, body, "application/json")
                              : local.Get(target.c_str(), headers);
            return result ? Reply{result->status, result->body} : Reply{};
        });
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            90))
            << "no reply";
        return pending.get();
    }

    size_t queuedWrites() {
        return store()->read([](Db& db) { return CachedPost::fetchAll(db).size(); });
    }
};

// A pass-through whose remote reply is not a whole answer gets 502 with an
// error, never the 200 that came first with part of a body.
TEST_F(TolvaServerRemoteBoundsTest, APassThroughWithoutAWholeReplyIs502) {
    const BrokenReplyCase cases[] = {
        {"ten bytes of a thousand, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kClose, R"({"id": 1})", 1000), Json::object()},
        {"over the reply limit",
         ScriptedReply::content(200, std::string(2048, ' ')),
         {{"max_remote_reply_bytes", 1024}}},
        {"trickling past the deadline",
         ScriptedReply::broken(ScriptedReply::Break::kTrickle, R"([{"id": 1})"),
         {{"remote_call_deadline_seconds", 1}}},
    };
    for (const auto& c : cases) {
        ConfigOverride config(c.settings);
        server.setReply("/api/passed/", c.remote);
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + method);
            const Reply reply =
                send(method, "/api/passed/", "{}", {{"Velmo-proxy-bypass", "true"}});
            EXPECT_EQ(reply.status, 502);
            const Json body = Json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << reply.body;
            EXPECT_TRUE(body["error"].is_string()) << reply.body;
        }
    }
}

// A write whose reply breaks off after "200 OK" (or stalls until the
// deadline) failed on the transport: it is queued and the posted body is
// echoed, as when offline.
TEST_F(TolvaServerRemoteBoundsTest, AWriteWhoseReplyBreaksOffIsQueued) {
    const BrokenReplyCase cases[] = {
        {"ten bytes of a thousand, then closed",
         ScriptedReply::broken(ScriptedReply::Break::kClose, R"([{"id":1}])", 1000),
         Json::object()},
        {"headers, then a stall past the deadline",
         ScriptedReply::broken(ScriptedReply::Break::kStall, "", 1000),
         {{"remote_call_deadline_seconds", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store()->truncateAll());
        ConfigOverride config(c.settings);
        server.setReply("/api/form/patient", c.remote, "POST");
        const std::string body = R"({"name":"Kept"})";
        const Reply reply = send("POST", "/api/form/patient", body, {{"X-CACHE-ID", kDeviceID}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, body);
        EXPECT_EQ(queuedWrites(), 1u);
    }
}

// The remote reads a write on a connection kept from an earlier call and
// closes it without replying: it has seen the write once, and the write is
// queued (the queue alone sends it again).
TEST_F(TolvaServerRemoteBoundsTest, AWriteOnAConnectionThatDiesReachesTheRemoteOnce) {
    server.setReply("/api/warm/", ScriptedReply::content(200, "{}"));
    server.setReply("/api/form/patient", ScriptedReply::dropped(), "POST");
    ASSERT_EQ(send("GET", "/api/warm/", "", {{"Velmo-proxy-bypass", "true"}}).status, 200);

    const std::string body = R"({"name":"Once"})";
    const Reply reply = send("POST", "/api/form/patient", body, {{"X-CACHE-ID", kDeviceID}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(server.requestsTo("/api/form/patient").size(), 1u);
    EXPECT_EQ(queuedWrites(), 1u);
}

// A sync whose forms reply is larger than the limit fails before anything
// is written or pruned.
TEST_F(TolvaServerRemoteBoundsTest, ASyncReplyOverTheLimitPrunesNothing) {
    logInToFakeServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(send("GET", "/api/sync").status, 200);
    const Json before = Json::parse(send("GET", "/api/form/patient").body, nullptr, false);
    ASSERT_TRUE(before.is_array());
    ASSERT_FALSE(before.empty());

    const Json emptyForms =
        Json::array({Json{{"type", "form"}, {"key", "patient"}, {"value", Json::array()}}});
    std::string padded = emptyForms.dump();
    padded.insert(1, 4096, ' ');
    server.setReply("/api/bi/sync/", ScriptedReply::content(200, padded));
    ConfigOverride config(Json{{"max_remote_reply_bytes", 2048}});
    const Reply reply = send("GET", "/api/sync");
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(Json::parse(send("GET", "/api/form/patient").body, nullptr, false), before);
}

}  // namespace
}  // namespace tolva
