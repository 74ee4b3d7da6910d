// GET "/api/sync" over real loopback HTTP against the fake remote server over
// HTTPS, with the real encrypted store: the two downloads of the newer
// scheme, their progress, the page's callback through the delegate, the
// hand-over to the old sync, the failures with their alerts and log-off, the
// writing of the forms response and the prune, and reading the synced tables
// back with the device offline.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/CloudUpload.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/ConfigOverride.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

ScriptedReply reply(int status, std::string body, std::string contentType = "application/json") {
    return ScriptedReply::content(status, std::move(body), std::move(contentType));
}
ScriptedReply held(ScriptedReply r, const std::string& hold) {
    r.hold = hold;
    return r;
}

struct Reply {
    bool arrived = false;
    int status = 0;
    std::string body;
};

// The page's side: every call must come on the main queue; the answer comes
// on a later turn, as a web view gives it, unless the test holds it.
class TestDelegate : public TolvaServerDelegate {
  public:
    void executeActionBarJavascript(const std::string&, ScriptCompletion) override {
        ADD_FAILURE() << "the sync runs no action-bar script";
    }
    void executeWebViewJavascript(const std::string& script, ScriptCompletion completion) override {
        EXPECT_TRUE(Dispatch::isMainThread()) << "the delegate is called off the main queue";
        scripts.push_back(script);
        if (hold) {
            held = std::move(completion);
            return;
        }
        Dispatch::main(
            [completion = std::move(completion), error = error] { completion(nullptr, error); });
    }

    std::vector<std::string> scripts;  // main thread only
    std::optional<Error> error;
    bool hold = false;
    ScriptCompletion held;
};

// One progress notification ("Hide" for the hide notification).
struct Progress {
    double percent;
    std::string title;
    bool operator==(const Progress&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Progress& p) {
    return out << "{" << p.percent << ", " << p.title << "}";
}
const Progress kHide{-100, "Hide"};

class TolvaServerSyncTest : public test::LocalServerFixture {
  protected:
    void SetUp() override {
        test::LocalServerFixture::SetUp();
        if (HasFatalFailure()) return;
        logInToFakeServer();
        if (HasFatalFailure()) return;

        TolvaLogFileManager::Options noBucket;
        noBucket.cloudSettings = [] { return CloudSettings{}; };  // every upload fails
        noBucket.username = [] { return std::optional<std::string>(); };
        uploader_ = std::make_unique<TolvaLogFileManager>(noBucket);
        startLocalServer(services(client.get()), delegate_);
        if (HasFatalFailure()) return;

        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            "UpdateProgressNotification", [this](const Notification& n) {
                progress_.push_back({n.userInfo.value("percent", -1000.0),
                                     n.userInfo.value("title", std::string())});
            }));
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            "HideProgressNotification",
            [this](const Notification&) { progress_.push_back(kHide); }));
    }

    // The services of the local server, over `remote`.
    TolvaServer::Services services(RemoteAPIClient* remote) {
        TolvaServer::Services services;
        services.remoteClient = remote;
        services.clientHasInternet = [online = online_] { return online->load(); };
        services.alertPresenter = alerts;
        services.logFileManager = uploader_.get();
        services.setState = [this](int state) { states_.push_back(state); };
        services.sessionUnconfirmed = [this] { ++unconfirmed_; };
        services.openURL = [this](const std::string& url) { opened_.push_back(url); };
        services.beforeCacheWrite = [this] {
            if (endSessionInNextSave_.exchange(false)) Store::endSession();
            if (corruptNextSave_.exchange(false)) {
                throw StoreCorruptError(Error{kStoreErrorDomain, 11, "malformed"});
            }
        };
        return services;
    }

    void TearDown() override {
        for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
        test::LocalServerFixture::TearDown();
    }

    std::string localOrigin() const {
        return "http://localhost:" + std::to_string(localServer->port());
    }

    // Starts a GET from another thread; the main queue must run meanwhile.
    // `accept`, when given, is the request's Accept header (else the
    // client's own, "*/*").
    std::future<Reply> start(const std::string& target, const std::string& accept = "") {
        httplib::Headers headers;
        if (!accept.empty()) headers.emplace("Accept", accept);
        return startRequest("GET", target, "", headers);
    }
    // The same for any method; a body goes out as JSON.
    std::future<Reply> startRequest(const std::string& method, const std::string& target,
                                    const std::string& body, const httplib::Headers& headers) {
        const int port = localServer->port();
        return std::async(std::launch::async, [=] {
            httplib::Client local("localhost", port);
            local.set_read_timeout(90, 0);
            auto result = method == "PUT"    ? local.Put(target, headers, body, "application/json")
                          : method == "POST" ? local.Post(target, headers, body, "application/json")
                                             : local.Get(target, headers);
            Reply got;
            if (result) {
                got.arrived = true;
                got.status = result->status;
                got.body = result->body;
            }
            return got;
        });
    }
    Reply wait(std::future<Reply>& pending) {
        const bool done = test::runMainLoopUntil(
            [&] { return pending.wait_for(0s) == std::future_status::ready; }, 90);
        EXPECT_TRUE(done) << "no reply";
        if (!done) localServer->shutdown();
        Reply got = pending.get();
        EXPECT_TRUE(got.arrived);
        drainMainQueue();  // the deferred notifications
        return got;
    }
    Reply get(const std::string& target) {
        auto pending = start(target);
        return wait(pending);
    }

    // The rows of a cached form table, by id.
    std::map<std::string, CachedObject> rowsOf(const std::string& tablename) {
        return store()->read([&](Db& db) {
            std::map<std::string, CachedObject> rows;
            for (const auto& table :
                 CachedURL::fetchByTablename(db, tablename, kCacheKindFormTable)) {
                for (auto& row : CachedObject::fetchForURL(db, table.rowid)) {
                    rows[row.id.value_or("(none)")] = row;
                }
            }
            return rows;
        });
    }
    std::optional<std::string> snapshot(const std::string& id) {
        const std::string key = localOrigin() + "/api/snapshot/patient/" + id + "/";
        return store()->read([&](Db& db) -> std::optional<std::string> {
            auto rows = CachedURL::fetchByTablename(db, key, kCacheKindOtherResponse);
            if (rows.empty()) return std::nullopt;
            return rows.front().content;
        });
    }
    void storeSnapshot(const std::string& id) {
        storeResponse(localOrigin(), "/api/snapshot/patient/" + id + "/", R"({"old":true})",
                      std::chrono::system_clock::now());
    }

    std::vector<Progress> percents() const {
        std::vector<Progress> only;
        for (const auto& p : progress_) {
            if (!(p == kHide)) only.push_back(p);
        }
        return only;
    }
    std::vector<std::string> alertTitles() const {
        std::vector<std::string> titles;
        for (const auto& alert : alerts->alerts()) titles.push_back(alert.title);
        return titles;
    }

    std::shared_ptr<std::atomic<bool>> online_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
    std::unique_ptr<TolvaLogFileManager> uploader_;
    std::vector<Progress> progress_;
    std::vector<int> states_;
    // How often a run kept the session, disconnected, for lack of an answer.
    int unconfirmed_ = 0;
    std::vector<std::string> opened_;
    std::atomic<bool> corruptNextSave_{false};  // the sync's next save meets a corrupt store
    // The login session ends inside the sync's next save, before it writes.
    std::atomic<bool> endSessionInNextSave_{false};
    std::vector<NotificationCenter::Token> observers_;
};

const std::string kDSL = R"({"clinic": [{"id": 1, "name": "North"}]})";

// ---------------------------------------------------------------- success

TEST_F(TolvaServerSyncTest, ProgressFollowsTheOrderInWhichThePartsSucceed) {
    // The other part is held until the first one's progress shows.
    struct Case {
        const char* name;
        std::string heldPath;
        Progress first;
    };
    const Case cases[] = {
        {"DSL first", "/api/bi/sync/", {25, "Loaded Data..."}},
        {"forms first", "/api/bi/dsl/", {75, "Loaded Data..."}},
    };
    const std::string forms = R"([{"type":"form","key":"patient","value":[{"id":1}]}])";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress_.clear();
        server.clearReplies();
        server.setReply("/api/bi/dsl/", reply(200, kDSL));
        server.setReply("/api/bi/sync/", reply(200, forms));
        server.setReply(c.heldPath,
                        held(reply(200, c.heldPath == "/api/bi/dsl/" ? kDSL : forms), "later"));
        auto pending = start("/api/sync");
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                return std::find(progress_.begin(), progress_.end(), c.first) != progress_.end();
            },
            60));
        server.release("later");
        const Reply got = wait(pending);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "{}");
        EXPECT_EQ(percents(), (std::vector<Progress>{
                                  {0, "Downloading Data..."}, c.first, {100, "Loaded Data..."}}));
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), kHide);
        EXPECT_EQ(localServer->percentageSynced(), 100);
        EXPECT_FALSE(localServer->snapshotIDs()) << "the prune clears the list";
    }
    EXPECT_TRUE(alerts->alerts().empty());
    EXPECT_TRUE(states_.empty());
}

TEST_F(TolvaServerSyncTest, ASyncStoresTheTablesAndTheReadsAreServedOfflineAfterwards) {
    VLSharedSettings::setLastSyncTime(std::chrono::system_clock::time_point());
    const Reply got = get("/api/sync");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    EXPECT_GT(VLSharedSettings::lastSyncTime().value_or(std::chrono::system_clock::time_point()),
              std::chrono::system_clock::now() - 1min);

    // Offline, with the remote server out of reach.
    online_->store(false);
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(test::closedLoopbackPort()));

    const Reply patients = get("/api/form/patient");
    EXPECT_EQ(patients.status, 200);
    const Json rows = Json::parse(patients.body, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << patients.body;
    EXPECT_EQ(rows.size(), server.formRows("patient").size());

    const Reply encounters = get("/api/form/encounter");
    EXPECT_EQ(encounters.status, 200);
    EXPECT_EQ(Json::parse(encounters.body, nullptr, false).size(), 2u);

    const Reply dsl = get("/api/dsl");
    EXPECT_EQ(dsl.status, 200);
    EXPECT_TRUE(Json::parse(dsl.body, nullptr, false).contains("clinic")) << dsl.body;

    const Reply snap = get("/api/snapshot/patient/1/");
    EXPECT_EQ(snap.status, 200);
    const Json value = Json::parse(snap.body, nullptr, false);
    EXPECT_EQ(value["patient"]["auto_name"], "Ada Lovelace") << snap.body;
    // Stored as the indented text of the item's value.
    EXPECT_EQ(snap.body, JSONString(value).value_or(""));
}

// ---------------------------------------------------------------- callback

TEST_F(TolvaServerSyncTest, TheCallbackRunsOnceBothPartsAreDoneAndTheReplyWaitsForIt) {
    delegate_->hold = true;
    auto pending = start("/api/sync?callback=app.sync.done");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->held != nullptr; }, 60));
    EXPECT_EQ(delegate_->scripts, std::vector<std::string>{"app.sync.done()"});
    // The hide notification does not wait for the script; the reply does.
    test::runMainLoopFor(0.2);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), kHide);

    delegate_->held(nullptr, std::nullopt);
    const Reply got = wait(pending);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
}

TEST_F(TolvaServerSyncTest, EndingsWithACallbackParameter) {
    struct Case {
        const char* name;
        std::string query;
        bool withDelegate;
        std::optional<Error> scriptError;
        std::vector<std::string> scripts;
        const char* logged;  // a line the ending writes once
    };
    const Case cases[] = {
        {"script fails",
         "?callback=notDefined",
         true,
         Error{"WebKit", 4, "not defined"},
         {"notDefined()"},
         "Error reporting sync as complete ["},
        {"no delegate",
         "?callback=done",
         false,
         std::nullopt,
         {},
         "No delegate to run the sync callback"},
        {"not a script name",
         "?callback=alert(document.cookie)%3Bx",
         true,
         std::nullopt,
         {},
         "is not a script name"},
        {"no callback", "", true, std::nullopt, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->scripts.clear();
        delegate_->error = c.scriptError;
        localServer->setDelegate(c.withDelegate ? std::weak_ptr<TolvaServerDelegate>(delegate_)
                                                : std::weak_ptr<TolvaServerDelegate>());
        const size_t before = c.logged ? log->count(c.logged) : 0;
        const Reply got = get("/api/sync" + c.query);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "{}");
        EXPECT_EQ(delegate_->scripts, c.scripts);
        if (c.logged) {
            EXPECT_EQ(log->count(c.logged), before + 1);
        }
    }
}

// ---------------------------------------------------------------- fall-back

TEST_F(TolvaServerSyncTest, TheOlderSchemeHandsTheRequestToTheOldSync) {
    struct Case {
        const char* name;
        std::string path;
        ScriptedReply remote;
    };
    const Case cases[] = {
        {"forms: empty body", "/api/bi/sync/", reply(200, "")},
        {"forms: 204 empty", "/api/bi/sync/", reply(204, "")},
        {"forms: error object", "/api/bi/sync/", reply(200, R"({"error":"no such view"})")},
        {"forms: 404", "/api/bi/sync/", reply(404, R"({"error":"x"})")},
        {"forms: 504", "/api/bi/sync/", reply(504, "gateway", "text/plain")},
        {"DSL: empty body", "/api/bi/dsl/", reply(200, "")},
        {"DSL: 404", "/api/bi/dsl/", reply(404, "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        progress_.clear();
        server.setReply(c.path, c.remote);
        server.clearRequests();
        const Reply got = get("/api/sync");
        // The old sync ran on the same request, and replied.
        EXPECT_EQ(server.requestsTo("/api/sync").size(), 1u);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "{}");
        for (const auto& p : progress_) {
            EXPECT_NE(p.percent, -1) << "a fall-back is no error";
            EXPECT_NE(p.percent, 100);
        }
        EXPECT_TRUE(alerts->alerts().empty());
        EXPECT_TRUE(states_.empty());
    }
    // The switch of the fake server to the older scheme.
    server.clearReplies();
    server.setOldSchemeOnly(true);
    server.clearRequests();
    EXPECT_EQ(get("/api/sync").status, 200);
    EXPECT_EQ(server.requestsTo("/api/sync").size(), 1u);
}

TEST_F(TolvaServerSyncTest, AFormsDownloadThatTimesOutHandsTheRequestToTheOldSync) {
    // A client of the same session whose extended time-out, the forms
    // download's, runs out soon. The old sync's download has the same
    // time-out, and its connection and TLS handshake must fit in it on a
    // busy machine under the sanitizers: a few seconds, not one.
    RemoteAPIClient::Options options;
    options.httpClient = http.get();
    options.reachability = &clientReachability;
    options.probeHost = "probe.test";
    options.probeHost2 = "probe2.test";
    options.extendedTimeoutSeconds = 5;
    RemoteAPIClient shortClient(options);
    shortClient.setLocalPort(localServer->port());
    localServer->setServices(services(&shortClient));

    // Answered only when the server stops.
    server.setReply("/api/bi/sync/", held(reply(200, "[]"), "never"));
    server.setReply("/api/sync", reply(200, server.oldSyncReply().dump()));
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    EXPECT_EQ(server.requestsTo("/api/sync").size(), 1u) << "the old sync did not run";
    EXPECT_TRUE(log->contains("Customer still on old pre-TRV sync ["));
    for (const auto& p : progress_) EXPECT_NE(p.percent, -1) << "a fall-back is no error";
    EXPECT_TRUE(alerts->alerts().empty());
    EXPECT_TRUE(states_.empty());

    // Nothing of the run may reach the short-lived client once it is gone.
    localServer->setServices(services(client.get()));
}

// A download that passes the sync's whole deadline (bytes trickling in, so
// the idle time-out never comes) fails the run: it is no sign of the older
// scheme, and the old sync would only download everything again. Both parts
// run under that deadline, not under the shorter one of ordinary calls.
TEST_F(TolvaServerSyncTest, ADownloadPastTheSyncDeadlineFailsTheRunWithoutTheOldSync) {
    test::ConfigOverride config(
        Json{{"remote_sync_deadline_seconds", 1}, {"remote_call_deadline_seconds", 3600}});
    online_->store(false);
    for (const char* path : {"/api/bi/sync/", "/api/bi/dsl/"}) {
        SCOPED_TRACE(path);
        server.clearReplies();
        server.clearRequests();
        progress_.clear();
        server.setReply(path, ScriptedReply::broken(ScriptedReply::Break::kTrickle, "[ "));
        const Reply got = get("/api/sync");
        EXPECT_TRUE(server.requestsTo("/api/sync").empty()) << "the old sync ran";
        // No whole HTTP response came.
        EXPECT_EQ(got.status, 502);
        const Json body = parseJson(got.body);
        ASSERT_TRUE(body.is_object()) << got.body;
        EXPECT_NE(body.value("error", std::string()).find("within the 1 seconds allowed"),
                  std::string::npos)
            << got.body;
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), (Progress{-1, "Error Loading..."}));
    }
}

// ---------------------------------------------------------------- failures

TEST_F(TolvaServerSyncTest, AFailedDownloadEndsTheRunWith500AndTheErrorBody) {
    // Every failure carries {"error": ...}, also one whose part wrote no
    // error of its own (a success status the run cannot use).
    struct Case {
        const char* name;
        std::string path;
        ScriptedReply remote;
        bool online;
        bool syncingError;  // alert and log-off
        bool tokenRemoved;
        // No answer from the server: the session is kept, disconnected.
        bool unconfirmed = false;
    };
    const Case cases[] = {
        {"forms 500 online", "/api/bi/sync/", reply(500, R"({"detail":"boom"})"), true, true, true},
        {"forms 500 offline", "/api/bi/sync/", reply(500, R"({"detail":"boom"})"), false, false,
         false},
        // A real 502 of the remote server is an error of the server: only a
        // download without any HTTP response answers 502.
        {"forms 502 offline", "/api/bi/sync/", reply(502, "Bad Gateway", "text/plain"), false,
         false, false},
        {"forms 200 not JSON", "/api/bi/sync/", reply(200, "<html></html>", "text/html"), true,
         true, true},
        {"forms no response", "/api/bi/sync/", ScriptedReply::dropped(), false, false, false, true},
        {"forms no response online", "/api/bi/sync/", ScriptedReply::dropped(), true, false, false,
         true},
        {"DSL no response online", "/api/bi/dsl/", ScriptedReply::dropped(), true, false, false,
         true},
        {"forms 202 list", "/api/bi/sync/", reply(202, "[]"), true, false, false},
        {"DSL 500 online", "/api/bi/dsl/", reply(500, "{}"), true, true, false},
        {"DSL 202", "/api/bi/dsl/", reply(202, "{}"), true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        progress_.clear();
        states_.clear();
        unconfirmed_ = 0;
        const size_t alertsBefore = alerts->count();
        UserDefaults::standard().setObject("SyncedToken", "token-1");
        online_->store(c.online);
        server.setReply(c.path, c.remote);
        // The other part succeeds once this one has failed, so that the
        // failure's own body is the last one written.
        const bool dslFails = c.path == "/api/bi/dsl/";
        server.setReply(dslFails ? "/api/bi/sync/" : "/api/bi/dsl/",
                        held(reply(200, dslFails ? "[]" : kDSL), "other"));
        const size_t errorsBefore = log->count("Error saving synced forms to cache");

        const Reply got = get("/api/sync");
        server.release("other");
        ASSERT_TRUE(waitForLog(dslFails ? "Attempt to sync forms data successful"
                                        : "Attempt to sync DSL successful"));
        waitForSaves();
        // Without any HTTP response there is no server status: 502.
        EXPECT_EQ(got.status, c.remote.dropConnection ? 502 : 500);
        const Json body = Json::parse(got.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << got.body;
        EXPECT_TRUE(body["error"].is_string()) << got.body;
        EXPECT_EQ(log->count("Error saving synced forms to cache"), errorsBefore + 1);
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), (Progress{-1, "Error Loading..."}));
        EXPECT_EQ(localServer->percentageSynced(), 0);
        if (c.syncingError) {
            EXPECT_EQ(alerts->count(), alertsBefore + 1);
            EXPECT_EQ(alerts->alerts().back().title, "Syncing Error");
            EXPECT_EQ(states_, std::vector<int>{0});
        } else {
            EXPECT_EQ(alerts->count(), alertsBefore);
            EXPECT_TRUE(states_.empty());
        }
        EXPECT_EQ(unconfirmed_, c.unconfirmed ? 1 : 0);
        UserDefaults::standard().reload();
        EXPECT_EQ(UserDefaults::standard().objectForKey("SyncedToken").is_null(), c.tokenRemoved);
    }
}

TEST_F(TolvaServerSyncTest, ADownloadWithoutAnyResponseReplies502WhenItIsTheLastWrite) {
    // The DSL part succeeds; the forms part gets no HTTP response at all.
    server.setReply("/api/bi/sync/", ScriptedReply::dropped());
    online_->store(false);
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 502);
    EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
}

TEST_F(TolvaServerSyncTest, APasswordResetLogsOffOnlyWhenOKIsTapped) {
    server.setReply("/api/bi/sync/", [] {
        ScriptedReply r;
        r.redirect = "/login/changepassword/abc/";
        return r;
    }());
    server.setReply("/login/changepassword/abc/", reply(200, "<html>reset</html>", "text/html"));
    UserDefaults::standard().setObject("SyncedToken", "token-1");
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 500);
    ASSERT_EQ(alertTitles(), std::vector<std::string>{"Password Reset"});
    EXPECT_TRUE(states_.empty());
    EXPECT_FALSE(UserDefaults::standard().objectForKey("SyncedToken").is_null());

    ASSERT_TRUE(alerts->tap());
    EXPECT_EQ(states_, std::vector<int>{0});
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_NE(opened_[0].find("/login/changepassword/abc/"), std::string::npos);
}

TEST_F(TolvaServerSyncTest, WhenBothPartsFailOnlyTheFirstErrorActs) {
    online_->store(false);
    server.setReply("/api/bi/dsl/", reply(500, "{}"));
    server.setReply("/api/bi/sync/", held(reply(500, "{}"), "second"));
    const size_t failures = log->count("Attempt to sync failed with error [");
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 500);
    // The later part reports too.
    server.release("second");
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return log->count("Attempt to sync failed with error [") == failures + 2; }, 60));
    drainMainQueue();
    size_t errors = 0;
    for (const auto& p : progress_) errors += p.percent == -1;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(log->count("Error saving synced forms to cache"), 1u);
}

// ---------------------------------------------------------------- writing

TEST_F(TolvaServerSyncTest, RowsAreUpdatedInPlaceAndNewRowsTakeTheServersName) {
    storeTable("form-encounter", kCacheKindFormTable,
               {{"1", R"({"id":1,"auto_name":"Old"})", R"({"id":"1","edited":true})", "Old"}},
               std::chrono::system_clock::now());
    server.setReply("/api/bi/sync/", reply(200, R"([
        {"type":"snapshot","key":"patient","value":{"patient":{"id":1}}},
        {"type":"snapshot","key":"patient","value":{"patient":{"id":"p-7"}}},
        {"type":"form","key":"encounter","value":[
            {"id":1,"auto_name":"New"},
            {"id":4,"auto_name":null},
            {"id":"p-7","auto_name":"Text id"},
            {"id":5,"auto_name":"Five"},
            {"id":5,"auto_name":"Five again"}
        ]}
    ])"));
    const Reply got = get("/api/sync");
    ASSERT_EQ(got.status, 200);
    const auto rows = rowsOf("form-encounter");
    ASSERT_EQ(rows.size(), 4u);
    const CachedObject& one = rows.at("1");
    EXPECT_EQ(one.content, R"({"id":1,"auto_name":"New"})");
    EXPECT_FALSE(one.unsyncedContent) << "the server's copy replaces a local edit";
    EXPECT_EQ(one.auto_name, "Old") << "an update keeps the name";
    EXPECT_FALSE(rows.at("4").auto_name) << "a null name is no name";
    EXPECT_EQ(rows.at("p-7").auto_name, "Text id");
    EXPECT_EQ(rows.at("5").content, R"({"id":5,"auto_name":"Five again"})")
        << "a second row with the same id updates the first";
    EXPECT_TRUE(snapshot("p-7")) << "a text patient id is its own id text";
    EXPECT_EQ(localServer->snapshotIDs(), std::nullopt);
}

// A forms response in another charset: asked for as JSON it is read as the
// text it stands for; asked for as anything, its bytes are not JSON text and
// the run fails. Either way nothing the response lists is pruned.
TEST_F(TolvaServerSyncTest, AFormsResponseInAnotherCharsetIsReadAsItsTextOrFails) {
    // "José" in ISO-8859-1: é is the single byte 0xE9.
    const std::string body =
        "[{\"type\":\"form\",\"key\":\"latin\",\"value\":[{\"id\":1,\"auto_name\":\"Jos\xE9\"}]},"
        "{\"type\":\"snapshot\",\"patient_id\":1,\"value\":{\"patient\":{\"id\":1}}}]";
    struct Case {
        const char* accept;
        int status;
    };
    for (const Case c : {Case{"application/json", 200}, Case{"*/*", 500}}) {
        SCOPED_TRACE(c.accept);
        server.clearReplies();
        ASSERT_EQ(get("/api/sync").status, 200);
        ASSERT_TRUE(snapshot("1"));
        server.setReply("/api/bi/sync/", reply(200, body, "application/json; charset=ISO-8859-1"));
        auto pending = start("/api/sync", c.accept);
        EXPECT_EQ(wait(pending).status, c.status);
        if (c.status == 200) {
            const auto rows = rowsOf("form-latin");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows.at("1").auto_name, "Jos\u00e9");
        }
        EXPECT_TRUE(snapshot("1")) << "nothing the response lists is pruned";
    }
}

// The rows' stored texts are the compact texts of the rows as the program's
// JSON reader reads them, whether the response is read piece by piece or
// (for what the fast reader refuses) whole, and whether the page asks for
// JSON or for anything.
TEST_F(TolvaServerSyncTest, StoredRowsAreTheCompactTextsOfTheRowsAsRead) {
    const std::vector<std::string> rows = {
        R"({ "id" : 1, "name": "Ann \"Bee\" \\ \/ \u00e9 \ud83d\ude00 \u0001\u001f\u007f \b\f\n\r\t", "n": null, "b": [true, false, []], "e": {}})",
        R"({"id":2,"x":1.0,"y":1E5,"z":-0,"w":-0.0,"v":0.1,"u":1e-7,"t":1e300,"s":-1.5e-300,"big":18446744073709551615,"neg":-9223372036854775808})",
        R"({"id":3,"a":1,"b":[{"k":1,"k":[2]}],"a":"last"})",
        R"({"id":4,"k01":1,"k02":2,"k03":3,"k04":4,"k05":5,"k06":6,"k07":7,"k08":8,"k09":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k05":"again"})",
        R"({"id":"5","auto_name":"Text id","deep":{"a":{"b":[{"c":{}},[[]]]}},"empty":""})",
        R"({"id":6.5,"auto_name":12})",
        R"({"auto_name":"no id"})",
    };
    struct Case {
        const char* name;
        std::string prefix;  // before the list
        std::string extraRow;
        const char* accept;
    };
    const Case cases[] = {
        {"read piece by piece", "", "", "application/json"},
        {"read piece by piece, raw", "\n  ", "", "*/*"},
        {"with a byte order mark", "\xEF\xBB\xBF", "", "application/json"},
        {"an integer beyond 64 bits: read whole", "",
         R"({"id":8,"huge":123456789012345678901234567890})", "application/json"},
        {"read whole, raw", "", R"({"id":8,"huge":-123456789012345678901234567890})", "*/*"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "mixed" + std::to_string(n++);
        std::string list = "[\n";
        for (const auto& row : rows) list += "  " + row + ",\n";
        list += c.extraRow.empty() ? "7" : c.extraRow;
        list += "\n]";
        const std::string body =
            c.prefix + R"([{"type":"form","key":")" + key + R"(","value":)" + list + "}]";
        ASSERT_FALSE(parseJson(body).is_discarded()) << body;
        server.clearReplies();
        server.setReply("/api/bi/sync/", reply(200, body));

        auto pending = start("/api/sync", c.accept);
        const Reply got = wait(pending);
        ASSERT_EQ(got.status, 200);

        const auto stored = rowsOf("form-" + key);
        std::vector<std::string> texts = rows;
        if (!c.extraRow.empty()) texts.push_back(c.extraRow);
        ASSERT_EQ(stored.size(), texts.size());
        for (const auto& text : texts) {
            const Json row = parseJson(text);
            const std::string id =
                row.contains("id")
                    ? (row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump())
                    : "(none)";
            ASSERT_TRUE(stored.count(id)) << id;
            EXPECT_EQ(stored.at(id).content, JSONStringRepresentation(row).value_or("?")) << text;
        }
        EXPECT_EQ(stored.at("5").auto_name, "Text id");
        EXPECT_EQ(stored.at("6.5").auto_name, "12") << "a number's text form";
        EXPECT_EQ(stored.at("(none)").auto_name, "no id");
        const auto tables = store()->read([&](Db& db) {
            return CachedURL::fetchByTablename(db, "form-" + key, kCacheKindFormTable);
        });
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(tables.front().content, JSONStringRepresentation(parseJson(list)).value_or("?"));
        EXPECT_EQ(log->count("of table [form-" + key + "] in sync item 0: not an object"),
                  c.extraRow.empty() ? 1u : 0u);
    }
}

// A long list is read on a thread of its own, batch by batch, while its rows
// are stored; a short one row by row. Either way every object of the list
// becomes a row in list order with its compact text (an object with a
// repeated key too), entries that are not objects are skipped by their place
// in the list, and a second sync updates the same rows and adds the new one.
TEST_F(TolvaServerSyncTest, ShortAndLongListsAreStoredRowByRowInListOrder) {
    struct Expected {
        std::string id;
        std::string content;
    };
    const auto listOf = [](size_t count, const std::string& version,
                           std::vector<Expected>& expected, std::vector<size_t>& skipped) {
        std::string list = "[";
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) list += ",";
            const std::string id = std::to_string(i);
            if (i % 257 == 100) {
                list += id;
                skipped.push_back(i);
            } else if (i % 97 == 5) {
                list += R"({"id":)" + id + R"(,"a":1,"v":")" + version + R"(","a":"last"})";
                expected.push_back(
                    {id, R"({"id":)" + id + R"(,"a":"last","v":")" + version + "\"}"});
            } else {
                const std::string row =
                    R"({"id":)" + id + R"(,"auto_name":"n)" + id + R"(","v":")" + version + "\"}";
                list += row;
                expected.push_back({id, row});
            }
        }
        return list + "]";
    };
    const auto storedInOrder = [&](const std::string& tablename) {
        return store()->read([&](Db& db) {
            std::vector<CachedObject> rows;
            for (const auto& table :
                 CachedURL::fetchByTablename(db, tablename, kCacheKindFormTable)) {
                for (auto& row : CachedObject::fetchForURL(db, table.rowid)) rows.push_back(row);
            }
            return rows;
        });
    };
    for (const size_t count : {size_t{40}, size_t{3000}}) {
        SCOPED_TRACE(count);
        const std::string key = "list" + std::to_string(count);
        std::vector<std::int64_t> firstPks;
        for (const std::string version : {"1", "2"}) {
            SCOPED_TRACE(version);
            std::vector<Expected> expected;
            std::vector<size_t> skipped;
            std::string list = listOf(count, version, expected, skipped);
            if (version == "2") {
                list.back() = ',';
                list += R"({"id":"new"}])";
                expected.push_back({"new", R"({"id":"new"})"});
            }
            server.clearReplies();
            server.setReply("/api/bi/sync/", reply(200, R"([{"type":"form","key":")" + key +
                                                            R"(","value":)" + list + "}]"));
            const size_t warnedBefore =
                log->count("of table [form-" + key + "] in sync item 0: not an object");
            ASSERT_EQ(get("/api/sync").status, 200);

            const auto stored = storedInOrder("form-" + key);
            ASSERT_EQ(stored.size(), expected.size());
            for (size_t i = 0; i < stored.size(); ++i) {
                ASSERT_EQ(stored[i].id, expected[i].id) << "row " << i;
                ASSERT_EQ(stored[i].content, expected[i].content) << "row " << i;
            }
            EXPECT_EQ(stored.front().auto_name, "n0");
            if (version == "1") {
                for (const auto& row : stored) firstPks.push_back(row.rowid);
            } else {
                for (size_t i = 0; i < firstPks.size(); ++i) {
                    ASSERT_EQ(stored[i].rowid, firstPks[i]) << "an update keeps the row";
                }
                EXPECT_GT(stored.back().rowid, firstPks.back());
            }
            EXPECT_EQ(log->count("of table [form-" + key + "] in sync item 0: not an object"),
                      warnedBefore + skipped.size());
            for (size_t index : skipped) {
                EXPECT_GE(log->count("Skipping row " + std::to_string(index) + " of table [form-" +
                                     key + "]"),
                          1u);
            }
        }
    }
}

// A forms body of a JSON type that the program's reader refuses is a failed
// download, found before anything is written, whether the page asks for
// JSON or for anything.
TEST_F(TolvaServerSyncTest, AFormsBodyThatIsNotJSONFailsBeforeAnythingIsWritten) {
    const std::string tooDeep = std::string(513, '[') + std::string(513, ']');
    const std::string deepEnough = R"([{"type":"form","key":"deep","value":[{"id":1,"v":)" +
                                   std::string(508, '[') + std::string(508, ']') + "}]}]";
    struct Case {
        const char* name;
        std::string body;
        bool readable;
    };
    const Case cases[] = {
        {"cut short", R"([{"type":"form","key":"bad","value":[{"id":1})", false},
        {"text after the list", R"([{"type":"form","key":"bad","value":[{"id":1}]}] x)", false},
        {"not UTF-8", "[{\"type\":\"form\",\"key\":\"bad\",\"value\":[{\"id\":\"\xff\"}]}]", false},
        {"a lone surrogate", R"([{"type":"form","key":"bad","value":[{"id":"\udc00"}]}])", false},
        {"nested too deep", tooDeep, false},
        {"nested as deep as the reader takes", deepEnough, true},
    };
    for (const char* accept : {"application/json", "*/*"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", Accept " + accept);
            server.clearReplies();
            server.setReply("/api/bi/sync/", reply(200, c.body));
            online_->store(false);
            const auto epoch = std::chrono::system_clock::time_point();
            VLSharedSettings::setLastSyncTime(epoch);
            const size_t failures = log->count("Attempt to sync failed with error [");

            const int port = localServer->port();
            auto pending = std::async(std::launch::async, [port, accept = std::string(accept)] {
                httplib::Client local("localhost", port);
                local.set_read_timeout(90, 0);
                Reply got;
                if (auto result = local.Get("/api/sync", httplib::Headers{{"Accept", accept}})) {
                    got.arrived = true;
                    got.status = result->status;
                    got.body = result->body;
                }
                return got;
            });
            const Reply got = wait(pending);
            if (c.readable) {
                EXPECT_EQ(got.status, 200);
                EXPECT_EQ(rowsOf("form-deep").size(), 1u);
                continue;
            }
            EXPECT_EQ(got.status, 500);
            EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
            EXPECT_EQ(log->count("Attempt to sync failed with error ["), failures + 1);
            EXPECT_TRUE(rowsOf("form-bad").empty());
            EXPECT_EQ(VLSharedSettings::lastSyncTime().value_or(epoch), epoch)
                << "the last sync time is kept";
        }
    }
}

TEST_F(TolvaServerSyncTest, AnEmptyListPrunesEverySnapshotAndPatientRow) {
    storeSnapshot("1");
    storeSnapshot("2");
    storeResponse(localOrigin(), "/api/other/", "{}", std::chrono::system_clock::now());
    storeTable("form-patient", kCacheKindFormTable, {{"1", "{}"}, {"2", "{}"}},
               std::chrono::system_clock::now());
    storeTable("form-encounter", kCacheKindFormTable, {{"1", "{}"}},
               std::chrono::system_clock::now());
    server.setReply("/api/bi/sync/", reply(200, "[]"));
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    EXPECT_FALSE(snapshot("1"));
    EXPECT_FALSE(snapshot("2"));
    EXPECT_TRUE(rowsOf("form-patient").empty());
    EXPECT_EQ(rowsOf("form-encounter").size(), 1u) << "only patients are pruned";
    const auto other = store()->read([&](Db& db) {
        return CachedURL::fetchByTablename(db, localOrigin() + "/api/other/",
                                           kCacheKindOtherResponse);
    });
    EXPECT_EQ(other.size(), 1u);
}

// An item that the writer cannot read fails the run with its description
// before anything of the response is written or pruned: skipping it could
// leave the prune a list without patients that the response names.
TEST_F(TolvaServerSyncTest, AnItemThatCannotBeReadFailsTheRunBeforeAnythingIsWrittenOrPruned) {
    const std::string listed =
        R"({"type":"snapshot","key":"patient","value":{"patient":{"id":5}}},)"
        R"({"type":"form","key":"encounter","value":[{"id":11}]})";
    struct Case {
        const char* name;
        std::string body;
        const char* described;
    };
    const Case cases[] = {
        {"values that are not objects", R"([1,"x",null])", "Sync item 0 cannot be read"},
        {"a snapshot without a patient id",
         R"([{"type":"snapshot","key":"patient","value":{"patient":{"uuid":1}}},)" + listed + "]",
         "names no patient id"},
        {"a snapshot without a value", "[" + listed + R"(,{"type":"snapshot","key":"patient"}])",
         "Sync item 2 cannot be read"},
        {"a patient id that is an object",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":{"n":1}}}}])",
         "names no patient id"},
        // Ids that name no patient's own path: skipped, they would leave the
        // prune a list without their patients; read, they would store the
        // snapshot elsewhere (true as patient 1's).
        {"an empty patient id",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":""}}}])",
         "is neither a whole number nor one path segment"},
        {"a patient id that climbs the path",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":"../1"}}}])",
         "[\"../1\"] is neither a whole number nor one path segment"},
        {"a patient id of two segments",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":"1/2"}}}])",
         "is neither a whole number nor one path segment"},
        {"a patient id that is a dot",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":"."}}}])",
         "is neither a whole number nor one path segment"},
        {"a patient id with a query",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":"1?x"}}}])",
         "is neither a whole number nor one path segment"},
        {"a patient id that is true",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":true}}}])",
         "[true] is neither a whole number nor one path segment"},
        {"a patient id that is a fraction",
         "[" + listed + R"(,{"type":"snapshot","value":{"patient":{"id":6.5}}}])",
         "[6.5] is neither a whole number nor one path segment"},
        {"a form without a key", "[" + listed + R"(,{"type":"form","value":[]}])",
         "a form whose key is not a text"},
        {"a form whose value is not a list",
         "[" + listed + R"(,{"type":"form","key":"patient","value":{"id":1}}])",
         "whose value is not a list"},
        {"an unsupported type before a listed patient",
         R"([{"type":"mystery","key":"x","value":[]},)" + listed + "]",
         "the unsupported type [mystery]"},
    };
    const auto epoch = std::chrono::system_clock::time_point();
    for (const char* accept : {"application/json", "*/*"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", Accept " + accept);
            storeSnapshot("5");
            storeTable("form-patient", kCacheKindFormTable, {{"5", R"({"id":5})"}},
                       std::chrono::system_clock::now());
            server.clearReplies();
            server.setReply("/api/bi/sync/", reply(200, c.body));
            VLSharedSettings::setLastSyncTime(epoch);

            auto pending = start("/api/sync", accept);
            const Reply got = wait(pending);
            EXPECT_EQ(got.status, 500);
            const Json body = parseJson(got.body);
            ASSERT_TRUE(body.is_object()) << got.body;
            EXPECT_NE(body.value("error", std::string()).find(c.described), std::string::npos)
                << got.body;
            EXPECT_TRUE(snapshot("5")) << "a listed patient was pruned";
            EXPECT_EQ(rowsOf("form-patient").size(), 1u);
            EXPECT_TRUE(rowsOf("form-encounter").empty()) << "the response was partly written";
            EXPECT_EQ(VLSharedSettings::lastSyncTime().value_or(epoch), epoch);
        }
    }
}

// Rows of a form that are not objects are skipped by their place in the
// list; the rest of the response is written.
TEST_F(TolvaServerSyncTest, RowsThatAreNotObjectsAreSkippedByTheirPlace) {
    server.setReply("/api/bi/sync/", reply(200, R"([
        {"type":"form","key":"encounter","value":[3, {"id":11}, [1]]},
        {"type":"snapshot","key":"patient","value":{"patient":{"id":2}}}
    ])"));
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(log->count("of table [form-encounter] in sync item 0: not an object"), 2u);
    EXPECT_EQ(rowsOf("form-encounter").size(), 1u);
    EXPECT_TRUE(snapshot("2"));
}

TEST_F(TolvaServerSyncTest, AFormsResponseOfTheWrongShapeEndsTheRunWith500) {
    server.setReply("/api/bi/sync/", reply(200, R"({"rows":[]})"));
    online_->store(false);
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 500);
    const Json body = Json::parse(got.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << got.body;
    EXPECT_NE(body.value("error", std::string()).find("not a list"), std::string::npos);
}

TEST_F(TolvaServerSyncTest, AStoreThatCannotBeReadTakesTheDataCorruptPath) {
    // The forms are written first and meet the corrupt store; the DSL tables
    // come once the run has ended.
    server.setReply("/api/bi/dsl/", held(reply(200, kDSL), "dsl"));
    corruptNextSave_ = true;
    const Reply got = get("/api/sync");
    server.release("dsl");
    ASSERT_TRUE(waitForLog("Attempt to sync DSL successful"));
    waitForSaves();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, JSONString(Json{{"error", "Data inconsistency error"}}).value_or(""));
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Data Corrupt"});
    EXPECT_EQ(states_, std::vector<int>{0});
    EXPECT_EQ(progress_.back(), (Progress{-1, "Error Loading..."}));
}

TEST_F(TolvaServerSyncTest, TheDSLPartsDataCorruptPathEndsTheRunWithItsError) {
    // The DSL tables are written first and meet the corrupt store; the forms
    // come after the run has failed and are written without it.
    server.setReply("/api/bi/sync/", held(reply(200, "[]"), "forms"));
    corruptNextSave_ = true;
    const Reply got = get("/api/sync");
    server.release("forms");
    ASSERT_TRUE(waitForLog("Attempt to sync forms data successful"));
    waitForSaves();
    EXPECT_EQ(got.status, 500);
    // The forms part wrote nothing into the reply of the failed run.
    EXPECT_EQ(got.body, JSONString(Json{{"error", "Data inconsistency error"}}).value_or(""));
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Data Corrupt"});
    EXPECT_EQ(states_, std::vector<int>{0});
    EXPECT_EQ(percents(),
              (std::vector<Progress>{{0, "Downloading Data..."}, {-1, "Error Loading..."}}));
}

// ---------------------------------------------------------------- runs and sessions

// A forms list of the patients `first`..`last`: a snapshot item each, then
// one form item with their rows.
std::string patientsList(int first, int last) {
    std::string snapshots;
    std::string rows;
    for (int id = first; id <= last; ++id) {
        const std::string n = std::to_string(id);
        snapshots += R"({"type":"snapshot","key":"patient","value":{"patient":{"id":)" + n +
                     R"(,"auto_name":"Patient )" + n + R"("}}},)";
        if (id > first) rows += ",";
        rows += R"({"id":)" + n + R"(,"auto_name":"Patient )" + n + R"("})";
    }
    return "[" + snapshots + R"({"type":"form","key":"patient","value":[)" + rows + "]}]";
}

class TolvaServerSyncRunsTest : public TolvaServerSyncTest {
  protected:
    size_t snapshotCount() {
        const std::string base = localOrigin() + "/api/snapshot/patient/";
        return store()->read([&](Db& db) {
            size_t count = 0;
            for (const auto& cached : CachedURL::fetchWithType(db, kCacheKindOtherResponse)) {
                count += cached.tablename.rfind(base, 0) == 0;
            }
            return count;
        });
    }
    // Waits until the forms part of a run has handled its download, and its
    // saves have ended.
    void waitForTheFormsPart(size_t handledBefore) {
        ASSERT_TRUE(test::runMainLoopUntil([&] { return formsHandled() > handledBefore; }, 60));
        waitForSaves();
    }
    size_t formsHandled() {
        return log->count("Attempt to sync forms data successful") +
               log->count("The sync's session has ended");
    }
};

// The first run fails at once on its DSL part while its forms part goes on;
// a second run starts at once. Each run prunes by its own list.
TEST_F(TolvaServerSyncRunsTest, AnEarlierRunsFormsPartNeverPrunesByALaterRunsList) {
    constexpr int kPatients = 3000;
    const std::string patients = patientsList(1, kPatients);
    server.setReply("/api/bi/sync/", reply(200, patients));
    ASSERT_EQ(get("/api/sync").status, 200);
    ASSERT_EQ(rowsOf("form-patient").size(), size_t{kPatients});
    ASSERT_EQ(snapshotCount(), size_t{kPatients});

    server.clearRequests();
    server.setReply("/api/bi/dsl/", reply(202, R"({"a":1})"));
    server.setReply("/api/bi/sync/", held(reply(200, patients), "forms"));
    EXPECT_EQ(get("/api/sync").status, 500);
    server.setReply("/api/bi/dsl/", reply(200, kDSL));
    auto second = start("/api/sync");
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return server.requestsTo("/api/bi/sync/").size() == 2; }, 60));
    // Both forms downloads arrive together.
    server.release("forms");
    const Reply got = wait(second);
    EXPECT_EQ(got.status, 200);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return log->count("Attempt to sync forms data successful") == 3; }, 60));
    waitForSaves();
    EXPECT_EQ(rowsOf("form-patient").size(), size_t{kPatients});
    EXPECT_EQ(snapshotCount(), size_t{kPatients});
    EXPECT_FALSE(localServer->snapshotIDs());
}

// What a sync receives once its session has ended (a log-off, another user,
// a wipe) is dropped: nothing is written, "LastSynced" stays, and nothing
// of it reaches the screen. A session that ends while the forms are being
// saved is caught by the store's check right before the commit.
TEST_F(TolvaServerSyncRunsTest, WhatASyncReceivesAfterItsSessionEndedIsDropped) {
    makeManager();
    localServer->setServices([&] {
        TolvaServer::Services services = this->services(client.get());
        services.setState = [this](int state) {
            states_.push_back(state);
            manager->setState(state);
        };
        return services;
    }());
    struct Case {
        const char* name;
        bool dslFails;  // online: "Syncing Error" and the log-off
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"the failed run logs off", true, [] {}},
        {"another user logs in", true, [this] { logOnWithoutServer("nurse"); }},
        {"the device is wiped", true, [this] { manager->cleanAndResetupDB(); }},
        {"the device is wiped while the run waits", false,
         [this] { manager->cleanAndResetupDB(); }},
        {"the session ends inside the forms' save", false,
         [this] { endSessionInNextSave_ = true; }},
    };
    const auto epoch = std::chrono::system_clock::time_point();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logOnWithoutServer("demo");
        server.clearReplies();
        progress_.clear();
        VLSharedSettings::setLastSyncTime(epoch);
        server.setReply("/api/bi/dsl/", c.dslFails ? reply(500, "{}") : reply(200, kDSL));
        server.setReply("/api/bi/sync/", held(reply(200, patientsList(1, 20)), "forms"));
        const size_t handled = formsHandled();

        auto pending = start("/api/sync");
        Reply got;
        size_t shown = 0;
        if (c.dslFails) {
            got = wait(pending);
            EXPECT_EQ(manager->state(), kUserStateLoggedOff);
            c.meanwhile();
            shown = progress_.size();
            server.release("forms");
        } else {
            ASSERT_TRUE(test::runMainLoopUntil(
                [&] { return !percents().empty() && percents().back().percent == 25; }, 60));
            c.meanwhile();
            shown = progress_.size();
            server.release("forms");
            got = wait(pending);
        }
        waitForTheFormsPart(handled);

        EXPECT_EQ(got.status, 500);
        EXPECT_TRUE(parseJson(got.body).contains("error")) << got.body;
        EXPECT_TRUE(rowsOf("form-patient").empty());
        EXPECT_EQ(snapshotCount(), 0u);
        EXPECT_EQ(VLSharedSettings::lastSyncTime().value_or(epoch), epoch);
        EXPECT_EQ(progress_.size(), shown) << "the progress of an ended session was shown";
    }
}

// A remote server that has stopped (nothing listens on its port) answers
// nothing: the sync replies 502 and the session stays, disconnected, with its
// password, so the offline data stays open; the session's watch probes
// again at once, and the session is checked again once the server answers.
TEST_F(TolvaServerSyncRunsTest, ASyncThatCannotReachTheServerKeepsTheSession) {
    managerRecheckSeconds = 0.05;
    makeManager();
    TolvaServer::Services services = this->services(client.get());
    services.setState = [this](int state) {
        states_.push_back(state);
        manager->setState(state);
    };
    services.sessionUnconfirmed = [this] {
        if (manager) manager->sessionUnconfirmed();
    };
    localServer->setServices(services);
    logOnWithoutServer("demo");
    const std::string domain = server.domain();
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(test::closedLoopbackPort()));
    const int probesBefore = sessionReachability.probesAskedAgain();

    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 502);
    EXPECT_TRUE(parseJson(got.body).contains("error")) << got.body;
    drainMainQueue();
    EXPECT_TRUE(alertTitles().empty());
    EXPECT_TRUE(states_.empty());
    EXPECT_EQ(manager->state(), kUserStateDisconnected);
    EXPECT_EQ(manager->password(), "secret");
    EXPECT_GT(sessionReachability.probesAskedAgain(), probesBefore);

    // The server is back: the re-check confirms the session.
    VLSharedSettings::setServerDomain(domain);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == kUserStateLoggedOn; }, 60));
}

// Writes still queued stay shown after a sync: the overlay of an edited
// server row stays, a row made on the device is not pruned.
TEST_F(TolvaServerSyncRunsTest, WritesStillQueuedStayShownAfterASync) {
    constexpr const char* kDeviceID = "5000000001";
    // A list read shows only rows that are neither archived nor deleted.
    const Json patient42 =
        Json{{"id", 42}, {"auto_name", "Ada"}, {"archived", false}, {"deleted", false}};
    Json oldReply = Json::object();
    oldReply["forms"] = Json{{"patient", Json::array({patient42})}};
    oldReply["snapshot"] = Json{{"42", Json{{"patient", patient42}}}};
    for (const bool oldScheme : {false, true}) {
        SCOPED_TRACE(oldScheme ? "old scheme" : "newer scheme");
        server.clearReplies();
        server.setOldSchemeOnly(oldScheme);
        if (oldScheme) {
            server.setReply("/api/sync", reply(200, oldReply.dump()));
        } else {
            server.setReply(
                "/api/bi/sync/",
                reply(200, R"([{"type":"snapshot","key":"patient","value":{"patient":{"id":42}}},)"
                           R"({"type":"form","key":"patient","value":[)" +
                               patient42.dump() + "]}]"));
        }
        ASSERT_EQ(get("/api/sync").status, 200);

        const httplib::Headers local{{"Velmo-proxy-local", "true"}};
        auto edit = startRequest("PUT", "/api/form/patient/42/",
                                 R"({"id":42,"auto_name":"Ada","allergy":"PENICILLIN"})", local);
        EXPECT_EQ(wait(edit).status, 200);
        httplib::Headers created = local;
        created.emplace("X-CACHE-ID", kDeviceID);
        auto made = startRequest("POST", "/api/form/patient/", R"({"auto_name":"New"})", created);
        EXPECT_EQ(wait(made).status, 200);

        ASSERT_EQ(get("/api/sync").status, 200);

        const auto rows = rowsOf("form-patient");
        ASSERT_TRUE(rows.count("42"));
        EXPECT_NE(rows.at("42").unsyncedContent.value_or("").find("PENICILLIN"), std::string::npos);
        EXPECT_TRUE(rows.count(kDeviceID)) << "the row made on the device was pruned";

        online_->store(false);
        const Json listed = parseJson(get("/api/form/patient").body);
        online_->store(true);
        ASSERT_TRUE(listed.is_array()) << listed.dump();
        bool edited = false;
        bool madeHere = false;
        for (const auto& row : listed) {
            const std::string id = textFormOfValue(row.value("id", Json())).value_or("");
            // The overlay comes with the server's row.
            if (id == "42") {
                edited = row.value("unsynced_data", "").find("PENICILLIN") != std::string::npos;
            }
            if (id == kDeviceID) madeHere = true;
        }
        EXPECT_TRUE(edited) << listed.dump();
        EXPECT_TRUE(madeHere) << listed.dump();
        store()->blockingSave([](Db& db) {
            for (const auto& post : CachedPost::fetchAll(db)) CachedPost::remove(db, post.rowid);
        });
    }
}

}  // namespace
}  // namespace tolva
