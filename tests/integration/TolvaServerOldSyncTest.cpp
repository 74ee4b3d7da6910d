// The sync of the older scheme over real loopback HTTP: GET "/api/sync" on
// the local server, the fake remote server's "/api/sync" over HTTPS, the
// real encrypted store, a session manager whose reachability the test
// decides, and a shell delegate that records the scripts it is asked to run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Outcome of one GET to the local server. arrived stays false when httplib got no response at all,
// and status and body then keep 0 and the empty string.
struct Reply {
    bool arrived = false;
    int status = 0;
    std::string body;
};

// A progress notification as the root screen receives it.
struct Progress {
    double percent;  // -2 for "HideProgressNotification"
    // The title is what percentsAfterDownload and downloadPercents split the list on. Hide entries
    // carry "hide", so they always count as after the download.
    std::string title;
};

// The shell: runs no script, answers each as the test says, on a later turn
// of the main queue; every call must come on the main queue.
class TestDelegate : public TolvaServerDelegate {
  public:
    // Answer calls the completion with no error, Fail calls it with an Error, and Drop never calls
    // it. Tests set this before each GET to choose how the sync's ending is reported.
    enum class Mode { Answer, Fail, Drop };
    // The sync must only use the web view, so any action-bar script fails the test.
    void executeActionBarJavascript(const std::string&, ScriptCompletion) override {
        ADD_FAILURE() << "the sync runs nothing in the action bar";
    }
    // The script is recorded before the mode is checked, so dropped and failing calls still show
    // up in scripts.
    void executeWebViewJavascript(const std::string& script, ScriptCompletion completion) override {
        EXPECT_TRUE(Dispatch::isMainThread()) << "the delegate is called off the main queue";
        scripts.push_back(script);
        // In Drop mode the completion, taken by value, is destroyed unrun when this returns.
        if (mode == Mode::Drop) return;
        std::optional<Error> error;
        if (mode == Mode::Fail) error = Error{"WebKitJavascriptError", 699, "ReferenceError"};
        // The completion is posted to the main queue, so it runs on a later turn and not inside
        // this call. It always gets a null result.
        Dispatch::main([completion = std::move(completion), error] { completion(nullptr, error); });
    }
    // Read on each call, so a test may change it between requests.
    Mode mode = Mode::Answer;
    std::vector<std::string> scripts;  // main thread only
};

// Runs the real local server against the fake remote server in old-scheme-only mode. It records
// progress notifications, opened URLs and delegate scripts for the tests to check.
class TolvaServerOldSyncTest : public test::LocalServerFixture {
  protected:
    // The order matters: the base fixture first, then the manager and a logged-on "demo" user,
    // then the services that point at them, and only then the local server and the notification
    // observers.
    void SetUp() override {
        test::LocalServerFixture::SetUp();
        // Stops before touching a fixture whose base setup already failed fatally.
        if (HasFatalFailure()) return;
        makeManager();
        logOnWithoutServer("demo");
        // With no stored token every test starts as a first sync, unless it stores one itself.
        UserDefaults::standard().removeObjectForKey(kSyncedTokenKey);
        // "/api/sync" tries the newer scheme first; this server serves only
        // the older one, so every sync here falls back to it.
        server.setOldSchemeOnly(true);

        TolvaLogFileManager::Options noBucket;
        // Empty cloud settings and no username give the uploader nowhere to send the queue.
        noBucket.cloudSettings = [] { return CloudSettings{}; };  // every upload fails
        noBucket.username = [] { return std::optional<std::string>(); };
        uploader_ = std::make_unique<TolvaLogFileManager>(noBucket);
        TolvaServer::Services services;
        // Checks for a null manager, so a call after the manager is gone answers false instead of
        // dereferencing it.
        services.clientHasInternet = [this] { return manager && manager->clientHasInternet(); };
        services.alertPresenter = alerts;
        services.logFileManager = uploader_.get();
        // Forwards the server's state changes to the manager and fails the test if they come off
        // the main queue.
        services.setState = [this](int state) {
            EXPECT_TRUE(Dispatch::isMainThread());
            manager->setState(state);
        };
        // A newer-scheme part may still report while the fixture ends.
        services.sessionUnconfirmed = [this] {
            EXPECT_TRUE(Dispatch::isMainThread());
            if (manager) manager->sessionUnconfirmed();
        };
        // Records instead of opening, so the password-reset test can check which URL would have
        // been opened and when.
        services.openURL = [this](const std::string& url) { opened_.push_back(url); };
        // Runs before each cache write. When a test sets corruptStore_, it throws a store-corrupt
        // error with code 11, so the corrupt-store path runs with no real damage to the file.
        services.beforeCacheWrite = [this] {
            if (corruptStore_) {
                throw StoreCorruptError(
                    Error{kStoreErrorDomain, 11, "database disk image is malformed"});
            }
        };
        // From here on the local server holds the services and the delegate; the lambdas above
        // capture this.
        startLocalServer(services, delegate_);
        if (HasFatalFailure()) return;

        // Each update becomes a Progress taken from the notification's "percent" and "title"
        // entries, in the order it arrives on the main queue.
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            "UpdateProgressNotification", [this](const Notification& n) {
                EXPECT_TRUE(Dispatch::isMainThread());
                progress_.push_back(
                    {n.userInfo["percent"].get<double>(), n.userInfo["title"].get<std::string>()});
            }));
        // A hide is stored as percent -2, so one list of numbers holds the whole sequence of the
        // overlay.
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            "HideProgressNotification", [this](const Notification&) {
                EXPECT_TRUE(Dispatch::isMainThread());
                progress_.push_back({-2, "hide"});
            }));
    }

    void TearDown() override {
        // The observers are removed before the base teardown, so no late notification calls into
        // this fixture's vectors afterwards.
        for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
        test::LocalServerFixture::TearDown();
    }

    // Blocking request: start plus wait, with the main queue running meanwhile.
    Reply get(const std::string& target) {
        auto pending = start(target);
        return wait(pending);
    }
    // Starts a GET from another thread; the main queue must run meanwhile.
    std::future<Reply> start(const std::string& target) {
        const int port = localServer->port();
        // launch::async forces a separate thread. The local server's handlers need the main queue,
        // which this thread would otherwise hold up. Only port and target are used inside.
        return std::async(std::launch::async, [=] {
            httplib::Client local("localhost", port);
            // A 90-second read timeout, the same bound as the main-loop wait in wait().
            local.set_read_timeout(90, 0);
            Reply got;
            // httplib's result is empty when no HTTP response came, which leaves arrived false.
            if (auto result = local.Get(target)) {
                got.arrived = true;
                got.status = result->status;
                got.body = result->body;
            }
            return got;
        });
    }
    Reply wait(std::future<Reply>& pending) {
        // Polls the future with a zero wait while pumping the main loop, for at most 90. The
        // queued work of the server can run while the client thread waits.
        const bool done = test::runMainLoopUntil(
            [&] { return pending.wait_for(0s) == std::future_status::ready; }, 90);
        EXPECT_TRUE(done) << "no reply";
        // On a timeout the local server is shut down, so the client's request ends and
        // pending.get() below can return.
        if (!done) localServer->shutdown();
        Reply got = pending.get();
        EXPECT_TRUE(got.arrived);
        // Work the run queued after its reply (late writers) runs too.
        waitForSaves();
        drainMainQueue();
        return got;
    }

    void logInToRemote() {
        // The queued login work is drained before forgetNotifications, so the login's own
        // notifications are not counted as sync progress.
        logInToFakeServer();
        drainMainQueue();
        forgetNotifications();
    }

    void setOnline(bool online) {
        // Drained so the manager has seen the reachability change before the assertion checks it.
        sessionReachability.setReachable(online);
        drainMainQueue();
        ASSERT_EQ(manager->clientHasInternet(), online);
    }

    std::string origin() const { return "http://localhost:" + std::to_string(localServer->port()); }

    void answerSync(int status, const std::string& body) {
        // Every later "/api/sync" on the fake remote server answers this status and body until
        // replaced.
        server.setReply("/api/sync", ScriptedReply::content(status, body));
    }

    // Every recorded percent, download, caching and hide, in order.
    std::vector<double> percents() const {
        std::vector<double> found;
        for (const auto& p : progress_) found.push_back(p.percent);
        return found;
    }
    // The percents after the download's.
    std::vector<double> percentsAfterDownload() const {
        std::vector<double> found;
        for (const auto& p : progress_) {
            if (p.title != "Downloading Data...") found.push_back(p.percent);
        }
        return found;
    }
    std::vector<double> downloadPercents() const {
        std::vector<double> found;
        for (const auto& p : progress_) {
            if (p.title == "Downloading Data...") found.push_back(p.percent);
        }
        return found;
    }

    std::optional<std::string> storedSnapshot(const std::string& id) const {
        const std::string key = origin() + "/api/snapshot/patient/" + id + "/";
        return store()->read([&](Db& db) -> std::optional<std::string> {
            auto rows = CachedURL::fetchByTablename(db, key, kCacheKindOtherResponse);
            if (rows.empty()) return std::nullopt;
            return rows.front().content;
        });
    }

    // Finds the "form-patient" table row, then lists the ids of the objects cached under its
    // rowid. It is empty when the table is absent, and a row without an id shows as "(none)".
    std::vector<std::string> patientRowIDs() const {
        return store()->read([&](Db& db) {
            std::vector<std::string> ids;
            auto tables = CachedURL::fetchByTablename(db, "form-patient", kCacheKindFormTable);
            if (tables.empty()) return ids;
            for (const auto& row : CachedObject::fetchForURL(db, tables.front().rowid))
                ids.push_back(row.id.value_or("(none)"));
            return ids;
        });
    }

    // Null when the key is absent, which is how tests check that a token was forgotten.
    Json syncedToken() const { return UserDefaults::standard().objectForKey(kSyncedTokenKey); }

    // Shared so that tests can hand the server a weak_ptr to it, or an expired one.
    std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
    std::unique_ptr<TolvaLogFileManager> uploader_;
    std::vector<Progress> progress_;
    std::vector<std::string> opened_;
    // Read by beforeCacheWrite on every write, so setting it before a sync makes that sync's first
    // write throw.
    bool corruptStore_ = false;
    std::vector<NotificationCenter::Token> observers_;
};

// After a finished download the caching steps rise by 12.4 each, 50 → 62.4 → 74.8 → 87.2, and end
// with a hide (-2).
const std::vector<double> kCachingPercents = {50, 62.4, 74.8, 87.2, -2};

// ---------------------------------------------------------------- success

TEST_F(TolvaServerOldSyncTest, SyncCachesEveryPartAndThePageThenReadsThemOffline) {
    logInToRemote();
    // "full" leaves the remote URL, the query included, but not the script.
    const Reply got = get("/api/syncfull?callback=fullyDone&mode=full");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");

    const auto calls = server.requestsTo("/api/sync");
    ASSERT_EQ(calls.size(), 1u);
    // Every "full" is taken out of the forwarded query: "callback=fullyDone&mode=full" becomes
    // "callback=yDone&mode=".
    EXPECT_EQ(calls[0].query, "callback=yDone&mode=");
    // The callback still runs under its name as given, not as forwarded.
    EXPECT_EQ(delegate_->scripts, std::vector<std::string>{"fullyDone()"});

    EXPECT_EQ(percentsAfterDownload(), kCachingPercents);
    for (const auto& p : progress_) {
        // -1 marks an error step, so no progress entry may carry it on a success.
        if (p.percent == -1) ADD_FAILURE() << p.title;
    }
    // The reply's _meta token is stored as the synced token.
    EXPECT_EQ(syncedToken(), Json(test::FakeRemoteServer::oldSyncToken()));
    EXPECT_TRUE(
        log->contains("Attempt to sync data successful [Token sample-sync-token], caching..."));
    EXPECT_TRUE(VLSharedSettings::lastSyncTime().has_value());
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(alerts->count(), 0u);

    // Offline now: the tables and a snapshot come from the cache.
    setOnline(false);
    // A closed loopback port makes every network attempt fail, so whatever answers below must come
    // from the cache.
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(test::closedLoopbackPort()));
    const Reply patients = get("/api/form/patient");
    EXPECT_EQ(patients.status, 200);
    const Json rows = Json::parse(patients.body, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << patients.body;
    // Cached rows match the fake server's rows one for one in count.
    EXPECT_EQ(rows.size(), server.formRows("patient").size());
    const Reply encounters = get("/api/form/encounter");
    EXPECT_EQ(encounters.status, 200);
    EXPECT_EQ(Json::parse(encounters.body, nullptr, false).size(),
              server.formRows("encounter").size());
    const Reply snapshot = get("/api/snapshot/patient/1/");
    EXPECT_EQ(snapshot.status, 200);
    // The snapshot served offline equals the reply's entry under "1", parsed and compared as JSON.
    const Json expected = server.oldSyncReply()["snapshot"]["1"];
    EXPECT_EQ(Json::parse(snapshot.body, nullptr, false), expected) << snapshot.body;
    const Reply dsl = get("/api/dsl");
    EXPECT_EQ(Json::parse(dsl.body, nullptr, false), server.oldSyncReply()["dsl"]);
}

TEST_F(TolvaServerOldSyncTest, DownloadProgressNeverDecreasesAndStaysInTheFirstHalf) {
    Json reply = server.oldSyncReply();
    // Letters that do not compress much, should the reply be compressed.
    std::string padding(600 * 1024, 'x');
    std::mt19937 random(7);
    for (char& c : padding) c = static_cast<char>('a' + random() % 26);
    reply["dsl"]["padding"] = padding;
    struct Case {
        const char* name;
        bool announceLength;
    };
    for (const Case c : {Case{"announced length", true}, Case{"no length", false}}) {
        SCOPED_TRACE(c.name);
        progress_.clear();
        ScriptedReply scripted = ScriptedReply::content(200, reply.dump());
        // 16 KiB pieces make the body arrive in many reads, so the download reports progress many
        // times.
        scripted.pieceBytes = 16 * 1024;
        scripted.announceLength = c.announceLength;
        server.setReply("/api/sync", scripted);
        EXPECT_EQ(get("/api/sync").status, 200);
        const auto download = downloadPercents();
        ASSERT_GE(download.size(), 2u);
        // Each download report is at least the one before it.
        for (size_t i = 1; i < download.size(); ++i) EXPECT_GE(download[i], download[i - 1]);
        EXPECT_GE(download.front(), 0);
        if (c.announceLength) {
            // With a known length the download ends exactly at the halfway mark, 50.
            EXPECT_DOUBLE_EQ(download.back(), 50);
        } else {
            // About 700 KB on a curve that shows 25 at 1 MiB.
            EXPECT_GT(download.back(), 10);
            EXPECT_LT(download.back(), 50);
        }
        // Either way, the caching steps after the download are unchanged.
        EXPECT_EQ(percentsAfterDownload(), kCachingPercents);
    }
}

TEST_F(TolvaServerOldSyncTest, PruneDropsThePatientsTheReplyNoLongerLists) {
    struct Case {
        const char* name;
        bool withSnapshot;
        std::vector<std::string> kept;
    };
    for (const Case& c : {Case{"snapshots of 1, 2, 3", true, {"1", "2", "3"}},
                          Case{"no snapshot entry", false, {}}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store holding only the stale entries written below.
        ASSERT_TRUE(store()->truncateAll());
        // Patient 99 has a cached snapshot and a row; patient 1 has a row only. Neither is in the
        // reply's forms.
        storeResponse(origin(), "/api/snapshot/patient/99/", "{\"old\":true}",
                      std::chrono::system_clock::now());
        storeTable("form-patient", kCacheKindFormTable,
                   {{"99", R"({"id":99})"}, {"1", R"({"id":1})"}},
                   std::chrono::system_clock::now());
        Json reply = server.oldSyncReply();
        if (!c.withSnapshot) reply.erase("snapshot");
        // Without patients in the forms, only kept rows stay.
        reply["forms"].erase("patient");
        answerSync(200, reply.dump());
        EXPECT_EQ(get("/api/sync").status, 200);
        // The reply names no patient 99, so its snapshot goes in both cases.
        EXPECT_FALSE(storedSnapshot("99"));
        for (const char* id : {"1", "2", "3"}) {
            EXPECT_EQ(storedSnapshot(id).has_value(), c.withSnapshot) << id;
        }
        std::vector<std::string> expectedRows;
        // With snapshots for 1, 2 and 3 the old row 1 survives and 99 is dropped. Without a
        // snapshot entry no old patient row is kept.
        if (c.withSnapshot) expectedRows = {"1"};
        EXPECT_EQ(patientRowIDs(), expectedRows);
    }
}

TEST_F(TolvaServerOldSyncTest, AReplyWithoutTokenCompletesAndForgetsTheStoredOne) {
    // A token from an earlier sync that this reply must clear.
    UserDefaults::standard().setObject(kSyncedTokenKey, "old-token");
    Json reply = server.oldSyncReply();
    // Removing _meta leaves the reply without any token.
    reply.erase("_meta");
    answerSync(200, reply.dump());
    const Reply synced = get("/api/sync");
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_TRUE(syncedToken().is_null());
}

// ---------------------------------------------------------------- endings

TEST_F(TolvaServerOldSyncTest, EveryCallbackEndingRepliesOnce) {
    struct Case {
        const char* name;
        std::string query;
        TestDelegate::Mode mode;
        bool delegate;
        std::vector<std::string> scripts;
        std::string logged;  // a line the ending writes
    };
    // Callback names are limited: 256 letters run and 257 do not. "%3B" decodes to ';', so
    // "alert(document.cookie);x" is rejected as no JavaScript name and nothing runs.
    const Case cases[] = {
        {"no callback", "", TestDelegate::Mode::Answer, true, {}, ""},
        {"callback",
         "?callback=app.synced",
         TestDelegate::Mode::Answer,
         true,
         {"app.synced()"},
         ""},
        {"failing script",
         "?callback=missing",
         TestDelegate::Mode::Fail,
         true,
         {"missing()"},
         "Error reporting sync as complete [ReferenceError]."},
        {"dropped completion",
         "?callback=dropped",
         TestDelegate::Mode::Drop,
         true,
         {"dropped()"},
         "completion was dropped"},
        {"not a name",
         "?callback=alert(document.cookie)%3Bx",
         TestDelegate::Mode::Answer,
         true,
         {},
         "it is not a JavaScript name"},
        {"a name too long",
         "?callback=" + std::string(257, 'a'),
         TestDelegate::Mode::Answer,
         true,
         {},
         "it is not a JavaScript name"},
        {"the longest name",
         "?callback=" + std::string(256, 'a'),
         TestDelegate::Mode::Answer,
         true,
         {std::string(256, 'a') + "()"},
         ""},
        {"no delegate",
         "?callback=done",
         TestDelegate::Mode::Answer,
         false,
         {},
         "there is no page to run it in"},
    };
    // One remote reply serves all cases. Each ending must still answer 200 with "{}".
    answerSync(200, server.oldSyncReply().dump());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->scripts.clear();
        delegate_->mode = c.mode;
        std::shared_ptr<TestDelegate> none;
        // none is an empty shared_ptr, so the weak_ptr built from it is already expired: the
        // server has no page.
        localServer->setDelegate(c.delegate ? std::weak_ptr<TolvaServerDelegate>(delegate_)
                                            : std::weak_ptr<TolvaServerDelegate>(none));
        // The count before the run, so a line logged by earlier cases does not hide a missing one.
        const size_t before = c.logged.empty() ? 0 : log->count(c.logged);
        const Reply got = get("/api/sync" + c.query);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "{}");
        EXPECT_EQ(delegate_->scripts, c.scripts);
        if (!c.logged.empty()) {
            EXPECT_EQ(log->count(c.logged), before + 1);
        }
        // How the callback ends never changes the stored token.
        EXPECT_EQ(syncedToken(), Json(test::FakeRemoteServer::oldSyncToken()));
    }
}

// ---------------------------------------------------------------- failures

// A 200 that announces the whole reply's length and ends after 30 bytes.
ScriptedReply cutShort() {
    // The whole body is well over 30 bytes, since 4000 spaces sit inside the list.
    const std::string whole = std::string(R"({"_meta":{"token":"t2"},"forms":{"patient":[)") +
                              std::string(4000, ' ') + "]}}";
    ScriptedReply reply = ScriptedReply::content(200, whole.substr(0, 30));
    reply.breakOff = ScriptedReply::Break::kClose;
    // Announcing the full length and closing after 30 bytes makes the client see a broken
    // transfer, not a short body.
    reply.announcedBytes = whole.size();
    return reply;
}

TEST_F(TolvaServerOldSyncTest, FailedDownloadsAlertAndLogOffAsTheStoredTokenAndNetworkSay) {
    const std::string timedOut =
        "The request timed out. Please check your internet connection and try again.";
    const std::string pleaseLogIn =
        "An error occurred syncing your device. Please log in and try again.";
    struct Case {
        const char* name;
        std::optional<std::string> storedToken;
        bool online;
        ScriptedReply remote;
        int status;
        std::optional<std::string> alertMessage;
        bool loggedOff;
        bool tokenKept;
        // No answer from the server: the session is kept, disconnected.
        bool disconnected = false;
    };
    // 502 from the local server means no HTTP response came. A remote 502 that did arrive maps to
    // 500, like any server error. With no stored token every failure alerts "timed out". With a
    // token, only an online answer logs off with "please log in"; other failures keep the session
    // and the token.
    const Case cases[] = {
        {"first sync, server error", std::nullopt, true,
         ScriptedReply::content(500, R"({"boom":1})"), 500, timedOut, true, false},
        // Without any answer the first sync still says that it could not
        // reach the server, and keeps the session.
        {"first sync offline, no response at all", std::nullopt, false, ScriptedReply::dropped(),
         502, timedOut, false, false, true},
        {"first sync online, no response at all", std::nullopt, true, ScriptedReply::dropped(), 502,
         timedOut, false, false, true},
        {"later sync online", "t1", true, ScriptedReply::content(503, "{}"), 503, pleaseLogIn, true,
         false},
        {"later sync offline", "t1", false, ScriptedReply::dropped(), 502, std::nullopt, false,
         true, true},
        {"later sync online, no response at all", "t1", true, ScriptedReply::dropped(), 502,
         std::nullopt, false, true, true},
        // 502 says that no HTTP response came; the server's own 502 is an
        // error of the server like any other (as in the newer scheme).
        {"later sync offline, the server's own 502", "t1", false,
         ScriptedReply::content(502, "Bad Gateway", "text/plain"), 500, std::nullopt, false, true},
        {"later sync, not JSON", "t1", false,
         ScriptedReply::content(200, "<html></html>", "text/html"), 500, std::nullopt, false, true},
        // A reply cut short after its success status is no success: the
        // transfer broke, so there is no whole response (as on the newer
        // path), and no answer of the server either.
        {"later sync online, reply cut short", "t1", true, cutShort(), 502, std::nullopt, false,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have logged off; each case starts logged on.
        if (manager->state() != kUserStateLoggedOn) logOnWithoutServer("demo");
        setOnline(c.online);
        // A stored token makes this a later sync, and its absence a first one; the outcome depends
        // on it.
        if (c.storedToken) {
            UserDefaults::standard().setObject(kSyncedTokenKey, *c.storedToken);
        } else {
            UserDefaults::standard().removeObjectForKey(kSyncedTokenKey);
        }
        progress_.clear();
        const size_t alertsBefore = alerts->count();
        server.setReply("/api/sync", c.remote);
        const Reply got = get("/api/sync");
        // The failure's status; the body below is an object with only an "error" key.
        EXPECT_EQ(got.status, c.status);
        const Json body = Json::parse(got.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << got.body;
        EXPECT_TRUE(body.contains("error")) << got.body;
        EXPECT_EQ(body.size(), 1u);
        if (c.alertMessage) {
            ASSERT_EQ(alerts->count(), alertsBefore + 1);
            EXPECT_EQ(alerts->alerts().back().title, "Syncing Error");
            EXPECT_EQ(alerts->alerts().back().message, *c.alertMessage);
        } else {
            EXPECT_EQ(alerts->count(), alertsBefore);
        }
        drainMainQueue();
        // Drained again so a log-off queued by the ending has taken effect.
        EXPECT_EQ(manager->state() == kUserStateLoggedOff, c.loggedOff);
        // (Offline, the watch has made the session disconnected already.)
        if (c.online) {
            EXPECT_EQ(manager->state() == kUserStateDisconnected, c.disconnected);
        }
        EXPECT_EQ(syncedToken().is_null(), !c.tokenKept);
        // The overlay is hidden while the session lasts; a log-off takes it
        // away with the page, and nothing of the sync comes after it.
        ASSERT_FALSE(progress_.empty());
        // The last entry is a hide (-2) unless the session was logged off.
        EXPECT_EQ(progress_.back().percent == -2, !c.loggedOff);
    }
}

// A redirect to the change-password page answers 404 and shows "Password Reset", but stays logged
// on. Only tapping the alert logs off and opens the remote change-password URL. The token is kept.
TEST_F(TolvaServerOldSyncTest, APasswordResetLogsOffOnlyWhenTheAlertIsClosed) {
    UserDefaults::standard().setObject(kSyncedTokenKey, "t1");
    ScriptedReply redirect;
    redirect.redirect = "/login/changepassword/abc/";
    server.setReply("/api/sync", redirect);
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 404);
    ASSERT_EQ(alerts->count(), 1u);
    EXPECT_EQ(alerts->alerts()[0].title, "Password Reset");
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_TRUE(opened_.empty());
    ASSERT_TRUE(alerts->tap());
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], server.url("/login/changepassword/abc/"));
    EXPECT_EQ(syncedToken(), Json("t1"));
}

TEST_F(TolvaServerOldSyncTest, RepliesOfTheWrongShapeEndTheRunLikeAFailedDownload) {
    // Nothing of such a reply is written, and nothing cached is pruned.
    answerSync(200, server.oldSyncReply().dump());
    // A good sync first fills the cache, so the cases below can show that nothing cached changes.
    ASSERT_EQ(get("/api/sync").status, 200);
    const auto patients = patientRowIDs();
    ASSERT_FALSE(patients.empty());
    const std::string firstPatient = patients.front();
    ASSERT_TRUE(storedSnapshot(firstPatient));
    const char* shapes[] = {
        "null",
        R"([1, 2])",
        R"("text")",
        R"({"_meta": 3})",
        R"({"snapshot": ["1"]})",
        R"({"forms": "patient"})",
        // Snapshot keys that name no patient's own path: the prune would
        // keep no patient by them.
        R"({"snapshot": {"": {}}})",
        R"({"forms": {"patient": [{"id": 99}]}, "snapshot": {"../x": {}}})",
        R"({"snapshot": {"1/2": {}}})",
        R"({"snapshot": {"..": {}}})",
        // None of the entries: no user without patients, but no reply at all.
        "",
        " ",
        "{}",
        R"({"other": {"a": 1}})",
        R"({"forms": null, "snapshot": null})",
    };
    std::vector<std::pair<std::string, ScriptedReply>> replies;
    // Each shape is labelled with its own text for SCOPED_TRACE.
    for (const char* shape : shapes)
        replies.emplace_back(shape, ScriptedReply::content(200, shape));
    // An HTTP/1.0 reply that ends with its headers: a whole reply, empty.
    replies.emplace_back(
        "HTTP/1.0, closed after its headers",
        ScriptedReply::broken(ScriptedReply::Break::kInHeaders,
                              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"));
    for (const auto& [shape, remote] : replies) {
        SCOPED_TRACE(shape);
        // A stored token and no network, the case where a failure neither alerts nor logs off.
        // What is left to check is the reply, the overlay and the cache.
        UserDefaults::standard().setObject(kSyncedTokenKey, "t1");
        setOnline(false);
        progress_.clear();
        server.setReply("/api/sync", remote);
        const Reply got = get("/api/sync");
        EXPECT_EQ(got.status, 500);
        const Json body = Json::parse(got.body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body.contains("error")) << got.body;
        // Each failure ends by hiding the overlay.
        EXPECT_EQ(progress_.back().percent, -2);
        EXPECT_EQ(syncedToken(), Json("t1"));
        // Rows and the snapshot equal those from the first sync: nothing was written or pruned.
        EXPECT_EQ(patientRowIDs(), patients);
        EXPECT_TRUE(storedSnapshot(firstPatient));
    }
    // Another success status than 200 is a failure too, which says so.
    progress_.clear();
    // 202 is a success status, but only 200 counts. The error names the status, and the last
    // progress shows -1 with "Error Syncing...".
    answerSync(202, "{}");
    const Reply accepted = get("/api/sync");
    EXPECT_EQ(accepted.status, 500);
    EXPECT_EQ(Json::parse(accepted.body, nullptr, false),
              (Json{{"error", "The sync download answered with status 202"}}));
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back().percent, -1);
    EXPECT_EQ(progress_.back().title, "Error Syncing...");
}

TEST_F(TolvaServerOldSyncTest, BadRowsAreSkippedWithAWarningAndTheRestIsCached) {
    Json reply = server.oldSyncReply();
    // 7 is no row object and a string is no list. Both are skipped, each with its own warning, and
    // the other rows are cached.
    reply["forms"]["patient"].push_back(7);
    reply["forms"]["visits"] = "not a list";
    answerSync(200, reply.dump());
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(log->contains("Skipping row 3 of table [patient]"));
    EXPECT_TRUE(log->contains("Skipping table [visits]"));
    // The fake server's patient rows without the added 7.
    EXPECT_EQ(patientRowIDs().size(), 3u);
}

TEST_F(TolvaServerOldSyncTest, APartFailingToSaveEndsTheRunOnceWith500) {
    answerSync(200, server.oldSyncReply().dump());
    // The writers find no store: every part fails, the first one ends the run.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    const Reply got = get("/api/sync");
    Store::setupEncryptedAutoMigratingCoreDataStack();
    EXPECT_EQ(got.status, 500);
    const Json body = Json::parse(got.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << got.body;
    // The download reaches 50, then the first failing write ends the run with -1; no caching step
    // follows.
    EXPECT_EQ(percentsAfterDownload(), (std::vector<double>{50, -1}));
    // The sync time is recorded even though every write failed.
    EXPECT_TRUE(VLSharedSettings::lastSyncTime().has_value());
    EXPECT_TRUE(syncedToken().is_null());
    // Several parts fail, but the error is logged once.
    EXPECT_EQ(log->count("Error saving synced forms to cache"), 1u);
}

TEST_F(TolvaServerOldSyncTest, ACorruptStoreUploadsTheQueueAlertsAndLogsOff) {
    // Makes the first cache write throw a store-corrupt error.
    corruptStore_ = true;
    answerSync(200, server.oldSyncReply().dump());
    const Reply got = get("/api/sync");
    EXPECT_EQ(got.status, 200);
    // A corrupt store answers 200 with the error in the body, unlike the other failures' 500.
    EXPECT_EQ(Json::parse(got.body, nullptr, false), (Json{{"error", "Data inconsistency error"}}));
    ASSERT_EQ(alerts->count(), 1u);
    EXPECT_EQ(alerts->alerts()[0].title, "Data Corrupt");
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    // The writers that report afterwards change nothing.
    EXPECT_TRUE(syncedToken().is_null());
    const auto after = percentsAfterDownload();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), 50);
    EXPECT_EQ(after.back(), -2);
    // No caching step past the first part appears after the corruption.
    EXPECT_EQ(std::count(after.begin(), after.end(), 62.4), 0);
}

// A sync whose session ends while its download is under way drops what it
// receives, and nothing of it reaches the screen: no progress and no hiding
// of it over the login screen, no alert.
TEST_F(TolvaServerOldSyncTest, NothingOfASyncWhoseSessionEndedReachesTheScreen) {
    ScriptedReply held = ScriptedReply::content(200, server.oldSyncReply().dump());
    // The fake server keeps the reply back until release("sync").
    held.hold = "sync";
    server.setReply("/api/sync", held);
    auto pending = start("/api/sync");
    // Waits until the remote request has arrived, so the download is under way when the session
    // ends.
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return server.requestsTo("/api/sync").size() == 1; }, 60));
    drainMainQueue();
    // Logs off while the reply is held.
    manager->setState(kUserStateLoggedOff);
    // The count at log-off; no further progress may arrive after it.
    const size_t shown = progress_.size();
    server.release("sync");
    const Reply got = wait(pending);
    EXPECT_EQ(got.status, 500);
    const Json body = Json::parse(got.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << got.body;
    EXPECT_EQ(progress_.size(), shown);
    EXPECT_EQ(alerts->count(), 0u);
    // Nothing from the dropped download reaches the cache.
    EXPECT_TRUE(patientRowIDs().empty());
}

}  // namespace
}  // namespace tolva
