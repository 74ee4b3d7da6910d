// The write path (PUT and POST under "/api") and the deletion of queued
// writes, over real HTTP on loopback, with the real encrypted store and the
// fake remote server behind the remote API client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"
#include "Platform/NotificationCenter.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/S3Peer.h"
#include "support/SessionFixture.h"

namespace tolva {
namespace {

using test::ScriptedReply;

constexpr const char* kUser = "nurse";
// A device-made id (above 2^32), as the web application makes for a new row.
constexpr const char* kDeviceID = "5000000001";

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<none>") : found->second;
    }
};

class TolvaServerWriteTest : public test::SessionFixture {
  protected:
    void SetUp() override {
        SessionFixture::SetUp();
        server_ = std::make_unique<TolvaServer>(0);
        TolvaFeedback::Options feedbackOptions;
        feedbackOptions.feedbackURL = server.url("/appygrams");
        feedbackOptions.apiKey = "test-key";
        feedbackOptions.httpClient = http.get();
        feedbackOptions.reachability = &clientReachability;
        feedbackOptions.username = [] { return std::optional<std::string>(kUser); };
        feedback_ = std::make_unique<TolvaFeedback>(feedbackOptions);

        TolvaLogFileManager::Options uploadOptions;
        uploadOptions.username = [] { return std::optional<std::string>(kUser); };
        uploadOptions.cloudSettings = [this] { return cloud_; };
        uploadOptions.keyPrefix = [] { return std::string("KQRM"); };
        uploadOptions.logFiles = [this] { return logFiles_; };
        uploads_ = std::make_unique<TolvaLogFileManager>(uploadOptions);

        TolvaServer::Services services;
        services.remoteClient = client.get();
        services.clientHasInternet = [this] { return online_.load(); };
        services.username = [] { return std::optional<std::string>(kUser); };
        services.feedback = feedback_.get();
        services.logFileManager = uploads_.get();
        server_->setServices(std::move(services));
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        client->setLocalPort(server_->port());

        observer_ = NotificationCenter::defaultCenter().addObserver(
            "ErrorPostingData", [this](const Notification& n) { errors_.push_back(n.userInfo); });
    }

    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(observer_);
        server_.reset();
        SessionFixture::TearDown();
    }

    std::string localURL(const std::string& target) const {
        return "http://localhost:" + std::to_string(server_->port()) + target;
    }

    // Sends one request as the web application does (to "localhost", unless
    // `headers` names another "Host") while the main queue runs the
    // completions.
    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               httplib::Headers headers = {}) {
        if (!headers.contains("Host")) {
            headers.emplace("Host", "localhost:" + std::to_string(server_->port()));
        }
        const int port = server_->port();
        auto result = std::async(std::launch::async, [=] {
            httplib::Client local("127.0.0.1", port);
            local.set_read_timeout(30, 0);
            auto r = method == "PUT"    ? local.Put(target.c_str(), headers, body, "application/json")
                     : method == "POST"   ? local.Post(target.c_str(), headers, body, "application/json")
                     : method == "DELETE" ? local.Delete(target.c_str(), headers)
                                          : local.Get(target.c_str(), headers);
            Reply reply;
            if (r) reply = Reply{r->status, r->body, r->headers};
            return reply;
        });
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            30));
        return result.get();
    }

    std::vector<CachedPost> queued() {
        return store()->read([](Db& db) { return CachedPost::fetchAll(db); });
    }

    // The rows of a form table as a list read gives them.
    Json listed(const std::string& table) {
        const Reply reply = send("GET", "/api/form/" + table);
        if (reply.status != 200) return Json::array();
        return Json::parse(reply.body);
    }
    // The listed row of that id, or null.
    Json listedRow(const std::string& table, const std::string& id) {
        for (const auto& row : listed(table)) {
            if (row.contains("id") && textOf(row.at("id")) == id) return row;
        }
        return nullptr;
    }
    static std::string textOf(const Json& value) {
        return value.is_string() ? value.get<std::string>() : value.dump();
    }

    // Caches the table "patient" with server rows 41 and 42.
    void cacheServerRows() {
        const Json rows = Json::parse(R"({"patient": [
            {"id": 41, "name": "Ann", "archived": false, "deleted": false},
            {"id": 42, "name": "Bob", "archived": false, "deleted": false}]})");
        bool done = false;
        cacheFormTablesWithData(rows, "api/form", false, false,
                                [&](bool, std::optional<Error>, SyncPartCode) { done = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    }

    // Waits until the background merge of an accepted write shows in a read.
    bool waitForListedRow(const std::string& table, const std::string& id,
                          const std::string& name) {
        return test::runMainLoopUntil(
            [&] {
                const Json row = listedRow(table, id);
                return row.is_object() && row.value("name", "") == name;
            },
            10);
    }

    std::vector<test::RecordedRequest> remoteWrites() {
        std::vector<test::RecordedRequest> writes;
        for (const auto& r : server.requests()) {
            if (r.method == "PUT" || r.method == "POST") {
                if (r.path != "/appygrams") writes.push_back(r);
            }
        }
        return writes;
    }

    std::unique_ptr<TolvaServer> server_;
    std::unique_ptr<TolvaFeedback> feedback_;
    std::unique_ptr<TolvaLogFileManager> uploads_;
    CloudSettings cloud_;
    std::vector<logging::LogFile> logFiles_;
    std::atomic<bool> online_{false};
    std::vector<Json> errors_;
    NotificationCenter::Token observer_ = 0;
};

// Offline, and marked local while online: the write is queued once per
// table and cache id (the first write's push type, URL and headers kept, the
// newest body), merged into the form table and echoed byte for byte. A
// mark other than exactly "true" is no mark.
TEST_F(TolvaServerWriteTest, QueuesOfflineAndLocalWritesOncePerTableAndCacheID) {
    struct Case {
        const char* name;
        bool online;
        const char* local;
    };
    for (const Case& c : {Case{"offline", false, nullptr}, Case{"local", true, "true"}}) {
        SCOPED_TRACE(c.name);
        online_ = c.online;
        server.clearRequests();
        ASSERT_TRUE(store()->truncateAll());

        httplib::Headers first{{"X-CACHE-ID", kDeviceID}, {"X-Trace", "first"}};
        if (c.local) first.emplace("Velmo-proxy-local", c.local);
        // Odd spacing and key order: the echo is the bytes, not a rewrite.
        const std::string body1 = "{\"name\" :\"Cy\",  \"age\":3}";
        Reply reply = send("POST", "/api/form/patient", body1, first);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, body1);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kCORSAllowedOrigin);
        EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), kCORSExposedHeaders);

        // The edit of the row made offline: a PUT of its device-made id.
        httplib::Headers second{{"X-Trace", "second"}};
        if (c.local) second.emplace("Velmo-proxy-local", c.local);
        const std::string body2 = R"({"name":"Cyd","age":4})";
        reply = send("PUT", std::string("/api/form/patient/") + kDeviceID, body2, second);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, body2);

        const auto posts = queued();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].pushType(), kPushTypePOST);
        EXPECT_EQ(posts[0].tablename, "form-patient");
        EXPECT_EQ(posts[0].id, kDeviceID);
        EXPECT_EQ(posts[0].url, localURL("/api/form/patient"));
        const Json storedHeaders = Json::parse(posts[0].headers);
        EXPECT_EQ(storedHeaders.value("X-Trace", ""), "first");
        EXPECT_EQ(storedHeaders.value("X-CACHE-ID", ""), kDeviceID);
        // Only what the web application sent: not the connection's addresses,
        // which the server library files among the headers.
        for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
            EXPECT_FALSE(storedHeaders.contains(added)) << posts[0].headers;
        }
        EXPECT_EQ(posts[0].content, body2);

        const Json unsynced = Json::parse(send("GET", "/api/unsynced").body);
        ASSERT_EQ(unsynced.size(), 1u);
        EXPECT_EQ(unsynced[0].at("table"), "form-patient");
        EXPECT_EQ(unsynced[0].at("id"), kDeviceID);
        EXPECT_EQ(unsynced[0].at("data"), body2);

        const Json row = listedRow("patient", kDeviceID);
        ASSERT_TRUE(row.is_object()) << listed("patient").dump();
        EXPECT_EQ(row.at("name"), "Cyd");
        EXPECT_EQ(row.at("age"), 4);
        EXPECT_EQ(remoteWrites().size(), 0u);
        EXPECT_TRUE(errors_.empty());
    }

    // "TRUE" is not the mark: the write goes to the server.
    online_ = true;
    server.setReply("/api/form/patient/41", ScriptedReply::content(200, "[]"), "PUT");
    const Reply reply = send("PUT", "/api/form/patient/41", R"({"name":"X"})",
                             {{"Velmo-proxy-local", "TRUE"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(remoteWrites().size(), 1u);
}

// Offline POSTs without a cache id (no header, or an empty one) name no row
// to merge with: each is queued and shown under a device-made id of its own,
// listed, taken back and sent as the others are.
TEST_F(TolvaServerWriteTest, OfflinePOSTsWithoutACacheIDAreQueuedOneByOne) {
    struct Case {
        const char* name;
        httplib::Headers headers;
    };
    for (const Case& c : {Case{"no header", {}}, Case{"empty header", {{"X-CACHE-ID", ""}}}}) {
        SCOPED_TRACE(c.name);
        online_ = false;
        server.clearRequests();
        ASSERT_TRUE(store()->truncateAll());
        const std::string bodies[] = {R"({"name":"Hal"})", R"({"name":"Ida"})", R"({"name":"Jo"})"};
        for (const auto& body : bodies) {
            const Reply reply = send("POST", "/api/form/visit", body, c.headers);
            ASSERT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, body);
        }

        const auto posts = queued();
        ASSERT_EQ(posts.size(), 3u);
        const Json unsynced = Json::parse(send("GET", "/api/unsynced").body);
        ASSERT_EQ(unsynced.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(posts[i].content, bodies[i]);
            EXPECT_EQ(posts[i].pushType(), kPushTypePOST);
            EXPECT_TRUE(isUnsyncedID(posts[i].id)) << posts[i].id;
            EXPECT_EQ(unsynced[i].at("id"), posts[i].id);
            EXPECT_EQ(unsynced[i].at("data"), bodies[i]);
            const Json row = listedRow("visit", posts[i].id);
            ASSERT_TRUE(row.is_object()) << listed("visit").dump();
            EXPECT_EQ(row.at("name"), Json::parse(bodies[i]).at("name"));
        }
        EXPECT_NE(posts[0].id, posts[1].id);
        EXPECT_NE(posts[1].id, posts[2].id);
        EXPECT_NE(posts[0].id, posts[2].id);
        EXPECT_EQ(listed("visit").size(), 3u);

        // Taken back: that write and its row alone go.
        Reply reply = send("DELETE", "/api/form/visit/" + posts[0].id);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(queued().size(), 2u);
        EXPECT_TRUE(listedRow("visit", posts[0].id).is_null());

        // Sent once online, under the id it is listed with: it leaves the
        // queue and its row gives way to the server's.
        online_ = true;
        server.setReply("/api/form/visit",
                        ScriptedReply::content(
                            201, R"([{"id":90,"name":"Ida","archived":false,"deleted":false}])"),
                        "POST");
        reply = send("POST", "/api/form/visit", bodies[1], {{"X-CACHE-ID", posts[1].id}});
        EXPECT_EQ(reply.status, 201);
        ASSERT_TRUE(waitForListedRow("visit", "90", "Ida"));
        EXPECT_TRUE(listedRow("visit", posts[1].id).is_null());
        ASSERT_EQ(queued().size(), 1u);
        EXPECT_EQ(queued()[0].content, bodies[2]);
        EXPECT_EQ(remoteWrites().size(), 1u);
        EXPECT_TRUE(errors_.empty());
    }
}

// An offline edit of a server row is laid over it; the server's copy stays.
// A POST to ".../Change" is a change request carrying "X-USER-ID".
TEST_F(TolvaServerWriteTest, OfflineEditsOverlayServerRowsAndChangeRequestsAreRecorded) {
    cacheServerRows();
    Reply reply = send("PUT", "/api/form/patient/42", R"({"name":"Bobby"})");
    EXPECT_EQ(reply.status, 200);
    Json row = listedRow("patient", "42");
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row.at("name"), "Bob");
    const Json overlay = Json::parse(row.at("unsynced_data").get<std::string>());
    EXPECT_EQ(overlay.at("name"), "Bobby");
    EXPECT_EQ(overlay.at("id"), "42");

    reply = send("POST", "/api/form/patient/Change", R"({"name":"Bo"})",
                 {{"X-CACHE-ID", "5000000002"}, {"X-USER-ID", "7"}});
    EXPECT_EQ(reply.status, 200);
    const auto rows = store()->read([](Db& db) {
        const auto table = CachedURL::fetchByTablename(db, "form-patient", kCacheKindFormTable);
        return CachedObject::fetchById(db, table.at(0).rowid, "5000000002");
    });
    ASSERT_EQ(rows.size(), 1u);
    const Json change = Json::parse(rows[0].content);
    EXPECT_EQ(change.at("change_type"), "update");
    EXPECT_EQ(change.at("change_by"), "7");
    EXPECT_EQ(Json::parse(change.at("change_data").get<std::string>()).at("name"), "Bo");
}

// An accepted online write replaces the cached rows with the server's,
// drops the queued write of its table and cache id and, for a POST, the
// row made on the device under that id.
TEST_F(TolvaServerWriteTest, AcceptedOnlineWritesReplaceTheCachedRows) {
    cacheServerRows();
    // Queued while offline: an edit of row 42 and a new row.
    ASSERT_EQ(send("PUT", "/api/form/patient/42", R"({"name":"Bobby"})").status, 200);
    ASSERT_EQ(send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}})
                  .status,
              200);
    ASSERT_EQ(queued().size(), 2u);
    online_ = true;

    // PUT: the server's reply is merged, the overlay cleared.
    server.setReply("/api/form/patient/42",
                    ScriptedReply::content(
                        200, R"([{"id":42,"name":"Robert","archived":false,"deleted":false}])"),
                    "PUT");
    Reply reply = send("PUT", "/api/form/patient/42", R"({"name":"Robert"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"([{"id":42,"name":"Robert","archived":false,"deleted":false}])");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kCORSAllowedOrigin);
    ASSERT_EQ(remoteWrites().size(), 1u);
    EXPECT_EQ(remoteWrites()[0].body, R"({"name":"Robert"})");
    ASSERT_TRUE(waitForListedRow("patient", "42", "Robert"));
    EXPECT_EQ(listedRow("patient", "42").at("unsynced_data"), "");
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].id, kDeviceID);

    // POST: the device's row gives way to the server's row 77. (The PUT
    // above accepted "*/*", as a browser does, so its reply came back raw;
    // this one asks for JSON.)
    server.setReply("/api/form/patient",
                    ScriptedReply::content(
                        201, R"([{"id":77,"name":"Dee","archived":false,"deleted":false}])"),
                    "POST");
    reply = send("POST", "/api/form/patient", R"({"name":"Dee"})",
                 {{"X-CACHE-ID", kDeviceID}, {"Accept", "application/json"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.header("X-CACHE-ID"), "<none>");
    ASSERT_TRUE(waitForListedRow("patient", "77", "Dee"));
    EXPECT_TRUE(listedRow("patient", kDeviceID).is_null());
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(Json::parse(send("GET", "/api/unsynced").body), Json::array());
    EXPECT_TRUE(errors_.empty());
}

// A POST whose reply was lost after the server stored it waits in the queue;
// a sync has brought the server's row for it, and the clinician has edited
// that row offline. When the POST is saved again and the server answers with
// that row, the row keeps showing the edit that still waits in the queue:
// the page's next save of it builds on the edit, not on the server's copy.
TEST_F(TolvaServerWriteTest, AnAcceptedWriteKeepsShowingAnotherQueuedEdit) {
    cacheServerRows();
    ASSERT_EQ(
        send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}}).status,
        200);
    const std::string serverRow = R"({"id":77,"name":"Dee","archived":false,"deleted":false})";
    bool synced = false;
    cacheFormTablesWithData(Json{{"patient", Json::array({Json::parse(serverRow)})}}, "api/form",
                            false, false,
                            [&](bool, std::optional<Error>, SyncPartCode) { synced = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return synced; }));
    const std::string edit = R"({"name":"Deirdre"})";
    ASSERT_EQ(send("PUT", "/api/form/patient/77", edit).status, 200);

    online_ = true;
    server.setReply("/api/form/patient", ScriptedReply::content(201, "[" + serverRow + "]"),
                    "POST");
    const Reply reply =
        send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}});
    ASSERT_EQ(reply.status, 201);

    // The reply went out after the merge: the read shows its outcome.
    const Json row = listedRow("patient", "77");
    ASSERT_TRUE(row.is_object()) << listed("patient").dump();
    EXPECT_EQ(row.at("name"), "Dee");
    ASSERT_TRUE(row.at("unsynced_data").is_string()) << row.dump();
    ASSERT_NE(row.at("unsynced_data"), "") << row.dump();
    EXPECT_EQ(Json::parse(row.at("unsynced_data").get<std::string>()).at("name"), "Deirdre");
    EXPECT_TRUE(listedRow("patient", kDeviceID).is_null());
    const auto posts = queued();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, "77");
    EXPECT_EQ(posts[0].content, edit);
    EXPECT_TRUE(errors_.empty());
}

// A server that accepts with an empty reply: the posted object is merged
// under the cache id. Without a cache id nothing is merged and the missing id
// is announced; the reply is still the server's.
TEST_F(TolvaServerWriteTest, AcceptedWritesWithoutARowOrWithoutACacheID) {
    online_ = true;
    server.setReply("/api/form/visit", ScriptedReply::content(200, ""), "POST");
    Reply reply = send("POST", "/api/form/visit", R"({"name":"Eve","archived":false,"deleted":false})",
                       {{"X-CACHE-ID", "5000000003"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    ASSERT_TRUE(waitForListedRow("visit", "5000000003", "Eve"));

    reply = send("POST", "/api/form/visit", R"({"name":"Fay"})");
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0],
              (Json{{"url", localURL("/api/form/visit")},
                    {"message", "Error, unable to find 'id' from data POST to cache results"},
                    {"content", R"({"name":"Fay"})"}}));
    EXPECT_EQ(listed("visit").size(), 1u);
    EXPECT_TRUE(log->contains("Error, unable to find 'id' from data POST to cache results."));
}

// A refusal goes back as the server gave it (with "X-CACHE-ID" for a POST);
// nothing is queued and what was queued stays.
TEST_F(TolvaServerWriteTest, RefusedWritesChangeNothing) {
    cacheServerRows();
    ASSERT_EQ(send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}})
                  .status,
              200);
    online_ = true;
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* cacheIDHeader;  // expected on the reply
    };
    for (const Case& c : {Case{"POST", "/api/form/patient", 422, kDeviceID},
                          Case{"PUT", "/api/form/patient/42", 500, "<none>"},
                          Case{"PUT", "/api/form/patient/42", 404, "<none>"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        errors_.clear();
        const std::string text = R"({"error":"no"})";
        server.setReply(c.target, ScriptedReply::content(c.status, text), c.method);
        const Reply reply =
            send(c.method, c.target, R"({"name":"Zed"})", {{"X-CACHE-ID", kDeviceID}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, text);
        EXPECT_EQ(reply.header("X-CACHE-ID"), c.cacheIDHeader);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].at("url"), localURL(c.target));
        EXPECT_TRUE(errors_[0].at("message").get<std::string>().starts_with(
            "Error: Fetch to url failed with error ["));
        EXPECT_EQ(errors_[0].at("content"), R"({"name":"Zed"})");
        ASSERT_EQ(queued().size(), 1u);
        EXPECT_EQ(queued()[0].content, R"({"name":"Dee"})");
        EXPECT_EQ(listedRow("patient", "42").at("name"), "Bob");
        EXPECT_EQ(listedRow("patient", "42").at("unsynced_data"), "");
    }
}

// A write that named this server by another loopback name, in any letter
// case, still goes to the remote server (never back to this one, where it
// would wait behind itself), and is answered as any accepted write.
TEST_F(TolvaServerWriteTest, WritesNamedByAnyLoopbackNameReachTheRemoteServer) {
    online_ = true;
    server.setReply("/api/form/patient/41", ScriptedReply::content(200, "[]"), "PUT");
    server.setReply("/api/form/patient", ScriptedReply::content(200, "[]"), "POST");
    const std::string port = std::to_string(server_->port());
    for (const std::string host : {"127.0.0.1", "[::1]", "LOCALHOST", "LocalHost"}) {
        for (const char* method : {"PUT", "POST"}) {
            SCOPED_TRACE(host + " " + method);
            server.clearRequests();
            const char* target =
                std::string(method) == "PUT" ? "/api/form/patient/41" : "/api/form/patient";
            const Reply reply = send(method, target, R"({"id":41})",
                                     {{"Host", host + ":" + port}, {"X-CACHE-ID", "41"}});
            ASSERT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "[]");
            const auto writes = remoteWrites();
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].method, method);
            EXPECT_EQ(writes[0].path, target);
            EXPECT_EQ(writes[0].header("Host"), server.domain());
            EXPECT_TRUE(queued().empty());
        }
    }
    EXPECT_TRUE(errors_.empty());
}

// No HTTP response at all (nothing listens where the server should be): the
// write is queued and echoed as if offline, once.
TEST_F(TolvaServerWriteTest, ATransportFailureQueuesTheWrite) {
    online_ = true;
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(test::closedLoopbackPort()));
    const std::string body = R"({"name":"Gus"})";
    const Reply reply = send("PUT", "/api/form/patient/43", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].content, body);
    EXPECT_EQ(queued()[0].pushType(), kPushTypePUT);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], (Json{{"url", localURL("/api/form/patient/43")},
                                {"message", "Invalid status code 3 (0)"},
                                {"content", body}}));
    EXPECT_EQ(listedRow("patient", "43").at("name"), "Gus");
    EXPECT_EQ(log->count("Failure posting data, invalid status code"), 1u);
    // The failure completion hands the reply to the offline path alone.
    EXPECT_FALSE(log->contains("request latch released"));
}

// Replies that are not the API's answer to a write: cut inside their
// headers, a page in the API's place (maintenance, the login page that a
// session's end redirects to) or a success body that is not JSON. The server
// may not have stored the write: it stays queued, once per table and cache
// id, its row stays listed, and the page gets the echo of a queued write.
// The reply is read both ways: raw (the page accepts "*/*") and as JSON.
TEST_F(TolvaServerWriteTest, WritesThatGetNoAnswerOfTheAPIStayQueued) {
    // 303: the PUT, too, ends on the login page with a GET.
    auto redirect = [](const std::string& location) {
        ScriptedReply reply;
        reply.status = 303;
        reply.redirect = location;
        return reply;
    };
    struct Case {
        const char* name;
        ScriptedReply remote;
    };
    const Case cases[] = {
        {"a status line alone",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\n")},
        {"half a header line",
         ScriptedReply::broken(ScriptedReply::Break::kInHeaders, "HTTP/1.1 200 OK\r\nContent-Ty")},
        {"a maintenance page", ScriptedReply::content(200, "<html>back soon</html>", "text/html")},
        {"a success that is not JSON", ScriptedReply::content(200, "saved!", "application/json")},
        {"the login page", redirect("/login/")},
        {"the login page with a query", redirect("/login/?next=/api/form/patient")},
    };
    for (const char* accept : {"*/*", "application/json"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", Accept " + accept);
            online_ = false;
            ASSERT_TRUE(store()->truncateAll());
            cacheServerRows();
            ASSERT_EQ(send("PUT", "/api/form/patient/42", R"({"name":"Bobby"})").status, 200);
            ASSERT_EQ(
                send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}})
                    .status,
                200);
            online_ = true;
            server.clearRequests();
            errors_.clear();
            server.setReply("/api/form/patient/42", c.remote, "PUT");
            server.setReply("/api/form/patient", c.remote, "POST");

            const std::string edit = R"({"name":"Robert"})";
            Reply reply = send("PUT", "/api/form/patient/42", edit, {{"Accept", accept}});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, edit);
            const std::string created = R"({"name":"Deb"})";
            reply = send("POST", "/api/form/patient", created,
                         {{"X-CACHE-ID", kDeviceID}, {"Accept", accept}});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, created);
            EXPECT_EQ(remoteWrites().size(), 2u);
            EXPECT_EQ(errors_.size(), 2u);

            const auto posts = queued();
            ASSERT_EQ(posts.size(), 2u);
            for (const auto& post : posts) {
                EXPECT_EQ(post.content, post.id == "42" ? edit : created) << post.id;
            }
            const Json row = listedRow("patient", "42");
            ASSERT_TRUE(row.is_object());
            EXPECT_EQ(Json::parse(row.at("unsynced_data").get<std::string>()).at("name"), "Robert");
            const Json newRow = listedRow("patient", kDeviceID);
            ASSERT_TRUE(newRow.is_object()) << listed("patient").dump();
            EXPECT_EQ(newRow.at("name"), "Deb");
        }
    }
}

// A refusal that ends the session (401, 410, or one that ended on the login
// page) goes back to the page as the server gave it, but the log-off that
// follows would leave the write to nobody: it stays queued. Other refusals
// change nothing (see RefusedWritesChangeNothing).
TEST_F(TolvaServerWriteTest, WritesRefusedAtTheSessionsEndStayQueued) {
    ScriptedReply toLoginPage;
    toLoginPage.redirect = "/login/?next=/api/form/patient";
    struct Case {
        const char* name;
        ScriptedReply remote;
        int status;
        const char* body;
    };
    const char* loginPage = "<html>log in</html>";
    const Case cases[] = {
        {"401", ScriptedReply::content(401, R"({"detail":"expired"})"), 401,
         R"({"detail":"expired"})"},
        {"410", ScriptedReply::content(410, R"({"detail":"elsewhere"})"), 410,
         R"({"detail":"elsewhere"})"},
        {"the login page, refused", toLoginPage, 403, loginPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store()->truncateAll());
        online_ = true;
        errors_.clear();
        server.setReply("/api/form/patient/42", c.remote, "PUT");
        server.setReply("/api/form/patient", c.remote, "POST");
        // A 302 keeps the PUT a PUT on its way there.
        server.setReply("/login/", ScriptedReply::content(403, loginPage, "text/html"));

        const std::string edit = R"({"name":"Robert"})";
        Reply reply = send("PUT", "/api/form/patient/42", edit);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("X-CACHE-ID"), "<none>");
        const std::string created = R"({"name":"Deb"})";
        reply = send("POST", "/api/form/patient", created, {{"X-CACHE-ID", kDeviceID}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("X-CACHE-ID"), kDeviceID);
        EXPECT_EQ(errors_.size(), 2u);

        const auto posts = queued();
        ASSERT_EQ(posts.size(), 2u);
        for (const auto& post : posts) {
            EXPECT_EQ(post.content, post.id == "42" ? edit : created) << post.id;
        }
        EXPECT_TRUE(listedRow("patient", kDeviceID).is_object()) << listed("patient").dump();
    }
}

// The reply to an accepted write goes out once the server's rows are merged:
// a list read right after it shows them.
TEST_F(TolvaServerWriteTest, AListReadRightAfterAnAcceptedWriteShowsIt) {
    online_ = true;
    const int port = server_->port();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string serverID = std::to_string(100 + i);
        const std::string name = "P" + std::to_string(i);
        server.setReply(
            "/api/form/patient",
            ScriptedReply::content(201, R"([{"id":)" + serverID + R"(,"name":")" + name +
                                            R"(","archived":false,"deleted":false}])"),
            "POST");
        // The read follows the reply on the same thread, with nothing between.
        auto exchange = std::async(std::launch::async, [=] {
            httplib::Client local("127.0.0.1", port);
            local.set_read_timeout(30, 0);
            const httplib::Headers headers{{"Host", "localhost:" + std::to_string(port)},
                                           {"X-CACHE-ID", std::to_string(5000000100LL + i)}};
            auto posted = local.Post("/api/form/patient", headers, R"({"name":")" + name + "\"}",
                                     "application/json");
            auto read = local.Get("/api/form/patient", headers);
            return std::make_pair(posted ? posted->status : 0, read ? read->body : "");
        });
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return exchange.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            30));
        const auto [status, list] = exchange.get();
        ASSERT_EQ(status, 201);
        bool shown = false;
        for (const auto& row : Json::parse(list)) {
            shown = shown || (row.contains("id") && textOf(row.at("id")) == serverID);
        }
        EXPECT_TRUE(shown) << list;
    }
}

// Bodies that are not JSON and PUTs without a numeric id are refused at once,
// online or not: nothing is forwarded or queued.
TEST_F(TolvaServerWriteTest, RefusesUnreadableBodiesAndPUTsWithoutAnID) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* message;
        const char* replyStart;
    };
    const Case cases[] = {
        {"PUT", "/api/form/patient/42", "not json", "Unable to parse JSON data", "{'error':"},
        {"POST", "/api/form/patient", "", "Unable to parse JSON data", "{'error':"},
        {"POST", "/api/form/patient", std::string(600, '['), "Unable to parse JSON data",
         "{'error':"},
        {"PUT", "/api/form/patient/Change", "{}", "Invalid ID", "{'error':'Invalid ID'}"},
        {"PUT", "/api/form/patient", "{}", "Invalid ID", "{'error':'Invalid ID'}"},
    };
    for (const bool online : {false, true}) {
        online_ = online;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 10));
            errors_.clear();
            const Reply reply = send(c.method, c.target, c.body);
            EXPECT_EQ(reply.status, 500);
            EXPECT_TRUE(reply.body.starts_with(c.replyStart)) << reply.body;
            EXPECT_TRUE(reply.body.ends_with("}"));
            if (std::string(c.message) == "Unable to parse JSON data") {
                EXPECT_GT(reply.body.size(), std::string("{'error':}").size());
            }
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kCORSAllowedOrigin);
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], (Json{{"url", localURL(c.target)},
                                        {"message", c.message},
                                        {"content", c.body}}));
        }
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(remoteWrites().empty());
    EXPECT_TRUE(log->contains("Unable to parse JSON data from Put"));
}

// An encounter queued without "contact_date" is reported: a feedback note,
// then the log files, then the unsynced queue reach the support bucket. One
// with "contact_date" null is not reported. Both are queued and answered.
TEST_F(TolvaServerWriteTest, ReportsEncountersQueuedWithoutContactDate) {
    std::string error;
    test::S3Peer::Options peerOptions;
    auto peer = test::S3Peer::start(peerOptions, &error);
    ASSERT_TRUE(peer) << error;
    cloud_ = CloudSettings{peer->endpoint(), "us-east-1", test::S3Peer::kBucket,
                           peerOptions.accessKeyId, peerOptions.secretAccessKey, peer->caFile()};
    const auto logFile = Directories::caches().parent_path() / "write-test.log";
    std::filesystem::create_directories(logFile.parent_path());
    std::ofstream(logFile) << "a log line\n";
    logFiles_ = {{logFile, std::filesystem::last_write_time(logFile)}};

    Reply reply = send("POST", "/api/form/encounter", R"({"contact_date":null})",
                       {{"X-CACHE-ID", "5000000004"}});
    EXPECT_EQ(reply.status, 200);
    const std::string body = R"({"note":"<b>x</b>"})";
    reply = send("POST", "/api/form/encounter", body, {{"X-CACHE-ID", "5000000005"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(queued().size(), 2u);

    auto hasKey = [&](const std::string& start) {
        for (const auto& key : peer->keys()) {
            if (key.starts_with(start)) return true;
        }
        return false;
    };
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return hasKey("KQRM,nurse/savedata_nurse_"); }, 30));
    EXPECT_TRUE(hasKey("KQRM/nurse/bk_nurse_"));
    const auto notes = server.feedbackNotes();
    ASSERT_EQ(notes.size(), 1u);
    const std::string domain = Config::shared().string("support_mail_domain");
    const std::string note = httplib::detail::decode_url(notes[0].body, true);
    EXPECT_NE(note.find("nurse@" + domain), std::string::npos) << note;
    EXPECT_NE(note.find("Missing Data!! {\"note\":"), std::string::npos) << note;
    EXPECT_EQ(log->count("Missing Data Exception: " + body), 1u);
    EXPECT_EQ(log->count("Missing Data Exception"), 1u);
}

// While the store is closed a write is neither forwarded nor queued: PUT,
// POST and DELETE answer 503 with the reason, online or offline, whatever
// their body, and never echo a write that nothing stored.
TEST_F(TolvaServerWriteTest, WritesAnswer503WhileTheStoreIsClosed) {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    const std::string closed = R"({"error":"The cache store is not open"})";
    server.setReply("/api/form/patient/42", ScriptedReply::content(200, "[]"), "PUT");
    server.setReply("/api/form/patient", ScriptedReply::content(201, "[]"), "POST");
    struct Case {
        const char* method;
        std::string target;
        const char* body;
        httplib::Headers headers;
    };
    const Case cases[] = {
        {"PUT", "/api/form/patient/42", R"({"name":"Bobby"})", {}},
        {"POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}}},
        {"POST", "/api/form/patient", R"({"name":"Dee"})", {}},
        {"PUT", "/api/form/patient/42", "not json", {}},
        {"DELETE", std::string("/api/form/patient/") + kDeviceID, "", {}},
    };
    for (const bool online : {false, true}) {
        online_ = online;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(online ? "online " : "offline ") + c.method + " " + c.target +
                         " " + c.body);
            const Reply reply = send(c.method, c.target, c.body, c.headers);
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, closed);
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kCORSAllowedOrigin);
        }
    }
    EXPECT_TRUE(remoteWrites().empty());
    EXPECT_TRUE(errors_.empty());

    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_NE(store(), nullptr);
    EXPECT_TRUE(queued().empty());
}

// DELETE takes back a queued write and its row; it never calls the server.
TEST_F(TolvaServerWriteTest, DeleteRemovesAQueuedWriteAndItsRow) {
    cacheServerRows();
    ASSERT_EQ(send("POST", "/api/form/patient", R"({"name":"Dee"})", {{"X-CACHE-ID", kDeviceID}})
                  .status,
              200);
    ASSERT_EQ(send("PUT", "/api/form/patient/42", R"({"name":"Bobby"})").status, 200);
    online_ = true;
    server.clearRequests();

    struct Case {
        std::string target;
        int status;
        const char* body;
    };
    const char* kNotSingle = R"({"error":"Cannot delete anything but single items"})";
    const char* kNotFound = R"({"error":"cannot find item with that ID in unsynced cache"})";
    const char* kDeleted = R"({"success":"new item deleted from cache"})";
    const Case cases[] = {
        {"/api/form/patient/abc", 500, kNotSingle},
        {"/api/unsynced", 500, kNotSingle},
        {"/api/form/patient/41", 404, kNotFound},
        {std::string("/api/form/patient/") + kDeviceID, 200, kDeleted},
        {std::string("/api/form/patient/") + kDeviceID, 404, kNotFound},
        {"/api/form/patient/42", 200, kDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = send("DELETE", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kCORSAllowedOrigin);
        EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), kCORSExposedHeaders);
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(listedRow("patient", kDeviceID).is_null());
    // The queued edit's row goes with it, the server's copy included.
    EXPECT_TRUE(listedRow("patient", "42").is_null());
    EXPECT_TRUE(listedRow("patient", "41").is_object());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tolva
