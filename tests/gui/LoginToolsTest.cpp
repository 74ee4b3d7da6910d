// The support tools of the login screen in a real window: their real buttons
// pressed, the wipe confirmed or cancelled through its alert, the database
// and the log files sent to a real S3 peer, the medication table read back
// through the real local server, all on the real encrypted store.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "LoginViewController.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/UI/ActivityOverlay.h"
#include "gui/RootSupport.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/S3Peer.h"
#include "support/SessionFixture.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using test::findById;

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using test::runMainLoopUntil;
using test::S3Peer;

// The kept user; it also makes part of every uploaded key.
constexpr const char* kUser = "jane.doe";
// The first part of every uploaded key, through uploaderOptions.keyPrefix.
constexpr const char* kPrefix = "KQRM";
// Written into the log file so the uploaded logs can be checked for it.
constexpr const char* kLogText = "a line of the program's log\n";
constexpr const char* kWipeMessage =
    "Are you sure you want to wipe the device? Any unsynced data will be lost.";

// The login screen shown in a window while nobody is logged on (the last
// user kept), over a session manager on test seams, with an S3 peer for the
// uploads and the local server for reading the cache back.
class LoginToolsTest : public test::SessionFixture {
  protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        makeManager();
        // The user is logged on and then set back to logged off, so the screen shows with the last
        // user's name kept.
        logOnWithoutServer(kUser);
        manager->setState(kUserStateLoggedOff);
        // Queued work runs and the recorded notifications are dropped, so tests see only the ones
        // the tools cause.
        drainMainQueue();
        forgetNotifications();

        std::string error;
        // On failure the message is written into error and shown by the assertion.
        peer = S3Peer::start(S3Peer::Options{}, &error);
        ASSERT_TRUE(peer) << error;
        // Next to the caches directory, in the temporary home.
        logFile = Directories::caches().parent_path() / "login-tools-test.log";
        fs::create_directories(logFile.parent_path());
        std::ofstream(logFile) << kLogText;
        // The options are lambdas read when an upload asks, so later changes to the fixture's
        // fields reach uploads started afterwards.
        uploaderOptions.username = [] { return std::optional<std::string>(kUser); };
        uploaderOptions.keyPrefix = [] { return std::string(kPrefix); };
        uploaderOptions.logFiles = [this] {
            // Once the file is removed no log files are reported, which the "nothing to send"
            // failure relies on.
            if (!fs::exists(logFile)) return std::vector<logging::LogFile>{};
            return std::vector<logging::LogFile>{{logFile, fs::last_write_time(logFile)}};
        };
        // After the peer exists, since useCloud reads its CA file.
        useCloud(peer->endpoint(), S3Peer::Options{}.secretAccessKey);

        localServer = std::make_unique<TolvaServer>(0);
        localServer->startServer();
        ASSERT_TRUE(localServer->serverStarted());
        // The client talks to whatever port the local server reports after starting.
        local = std::make_unique<httplib::Client>("127.0.0.1", localServer->port());

        LoginViewController::resetFadeInForTesting();
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 640);
    }

    // Release order: screen, window, the HTTP client before its server, then queued work, then the
    // uploaders and last the peer their uploads talk to.
    void TearDown() override {
        closeScreen();
        if (window) gtk_window_destroy(GTK_WINDOW(window));
        local.reset();
        localServer.reset();
        drainMainQueue();
        uploaders.clear();
        peer.reset();
        test::SessionFixture::TearDown();
    }

    // Uploads started from now on go to `endpoint`, signed with `secret`.
    void useCloud(const std::string& endpoint, const std::string& secret) {
        // The region and access key are the peer's defaults; only the endpoint and secret vary,
        // which the failure tests use.
        cloud.endpoint = endpoint;
        cloud.region = "us-east-1";
        cloud.bucket = S3Peer::kBucket;
        cloud.accessKeyId = S3Peer::Options{}.accessKeyId;
        cloud.secretAccessKey = secret;
        cloud.caFile = peer->caFile();
        // The lambda returns the cloud member as it is when called, so each useCloud applies to
        // uploads started after it.
        uploaderOptions.cloudSettings = [this] { return cloud; };
    }

    // Presents a new login screen, its confirmations going to `presenter`.
    LoginViewController& presentScreen(std::shared_ptr<AlertPresenter> presenter) {
        closeScreen();
        // Earlier uploaders stay: an upload of theirs may still be running.
        uploaders.push_back(std::make_unique<TolvaLogFileManager>(uploaderOptions));
        LoginViewController::Services services;
        services.userState = manager.get();
        services.remoteClient = client.get();
        // The screen gets the newest uploader; the earlier ones are kept in uploaders until
        // TearDown.
        services.uploader = uploaders.back().get();
        services.alerts = std::move(presenter);
        screen = std::make_unique<LoginViewController>(services);
        screen->dismiss = [this](bool) { ++dismissals; };
        screen->viewWillAppear();
        gtk_window_set_child(GTK_WINDOW(window), screen->view());
        gtk_window_present(GTK_WINDOW(window));
        EXPECT_TRUE(runMainLoopUntil([&] {
            return gtk_widget_get_mapped(screen->view()) &&
                   gtk_widget_get_width(screen->view()) > 0;
        }));
        screen->viewDidAppear();
        return *screen;
    }
    // By default confirmations go to the recorder, so tests can read and answer them.
    LoginViewController& presentScreen() { return presentScreen(confirmations); }

    void closeScreen() {
        if (!screen) return;
        gtk_window_set_child(GTK_WINDOW(window), nullptr);
        screen.reset();
    }

    GtkWidget* widget(const std::string& id) {
        // Fails the test when no widget has that id and returns null.
        GtkWidget* found = findById(screen->view(), id);
        EXPECT_TRUE(found) << "no widget " << id;
        return found;
    }

    // A click on the tool's button, as a pointer or the keyboard ends in;
    // an insensitive button takes none.
    void press(const std::string& id) {
        GtkWidget* button = widget(id);
        ASSERT_TRUE(button);
        // A click is sent only to a sensitive button, as a user could not press one that is not.
        if (gtk_widget_is_sensitive(button)) g_signal_emit_by_name(button, "clicked");
    }

    // Closes the last confirmation with the button titled `title`.
    void answer(const std::string& title) {
        // Only the last alert is answered; the button's index in its list is what tap takes.
        const auto shown = confirmations->alerts();
        ASSERT_FALSE(shown.empty());
        const auto& buttons = shown.back().buttons;
        const auto it = std::find(buttons.begin(), buttons.end(), title);
        ASSERT_NE(it, buttons.end()) << "no button " << title;
        ASSERT_TRUE(confirmations->tap(static_cast<size_t>(it - buttons.begin())));
    }

    std::optional<std::string> coverText() {
        // nullopt when the view has no activity cover shown.
        return ui::ActivityOverlay::shownText(screen->view());
    }
    bool waitUntilUncovered(double seconds = 30) {
        // Returns false if the cover is still there after the given seconds.
        return runMainLoopUntil([&] { return !coverText(); }, seconds);
    }
    // The form and the tools take input.
    bool formUsable() {
        // One button of each group stands for it: the login, an entry and a tool.
        return gtk_widget_is_sensitive(screen->loginButton()) &&
               gtk_widget_is_sensitive(screen->usernameField()) &&
               gtk_widget_is_sensitive(screen->generateDBButton());
    }

    // ---- the cache

    void queueWrite() {
        // Adds one queued PUT, which counts as one write in Counts.
        ASSERT_TRUE(store()->blockingSave([](Db& db) {
            CachedPost post;
            post.url = "http://localhost/api/form/patient/1";
            post.setPushType(kPushTypePUT);
            post.id = "1";
            post.tablename = "form-patient";
            post.headers = "{}";
            post.content = R"({"name":"Ada L."})";
            CachedPost::save(db, post);
        }));
    }
    // Tables, rows and queued writes in the store.
    struct Counts {
        size_t tables = 0;
        size_t rows = 0;
        size_t writes = 0;
        // Defaulted equality, so whole counts compare in one assertion.
        bool operator==(const Counts&) const = default;
    };
    Counts counts() {
        // Every cached table counts, with its rows, and every queued write.
        return store()->read([](Db& db) {
            Counts c;
            for (const CachedURL& table : CachedURL::fetchAll(db)) {
                ++c.tables;
                c.rows += CachedObject::fetchForURL(db, table.rowid).size();
            }
            c.writes = CachedPost::fetchAll(db).size();
            return c;
        });
    }

    // GET from the local server, as the web application reads the cache.
    Json get(const std::string& target) {
        // Fails the test and returns an empty Json when the request does not complete.
        auto result = local->Get(target);
        EXPECT_TRUE(result) << target;
        if (!result) return Json();
        EXPECT_EQ(result->status, 200) << target << ": " << result->body;
        // Every answer must say it came from the cache.
        EXPECT_EQ(result->get_header_value("Velmo-data-source"), "cached") << target;
        return Json::parse(result->body, nullptr, false);
    }

    std::unique_ptr<S3Peer> peer;
    fs::path logFile;
    CloudSettings cloud;
    TolvaLogFileManager::Options uploaderOptions;
    // One per presented screen; kept so uploads still running can finish.
    std::vector<std::unique_ptr<TolvaLogFileManager>> uploaders;
    std::unique_ptr<TolvaServer> localServer;
    std::unique_ptr<httplib::Client> local;
    // Shared with each screen that has a presenter; it records the alerts and answers them by tap.
    std::shared_ptr<test::RecordingAlertPresenter> confirmations =
        std::make_shared<test::RecordingAlertPresenter>();
    GtkWidget* window = nullptr;
    std::unique_ptr<LoginViewController> screen;
    int dismissals = 0;
};

// ---------------------------------------------------------------- the wipe

TEST_F(LoginToolsTest, ConfirmedWipeEmptiesTheCacheAndKeepsTheSession) {
    // Two tables with three rows between them, one queued write and a synced token: Counts{2, 3,
    // 1}.
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", R"({"id":"1"})"}, {"2", R"({"id":"2"})"}}, Clock::now());
    storeTable("form-encounter", kCacheKindFormTable, {{"7", R"({"id":"7"})"}}, Clock::now());
    queueWrite();
    defaults->setObject(kSyncedTokenKey, "token-1");
    ASSERT_EQ(counts(), (Counts{2, 3, 1}));

    LoginViewController& login = presentScreen();
    press("resetDeviceButton");
    EXPECT_TRUE(log->contains("[LoginViewController.cpp][resetDevice] Wipe device tapped..."));
    ASSERT_EQ(confirmations->count(), 1u);
    const Alert asked = confirmations->alerts().front();
    EXPECT_EQ(asked.title, "Wipe Device");
    EXPECT_EQ(asked.message, kWipeMessage);
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    // The index of the default button: 1 is "Cancel" in the list above.
    EXPECT_EQ(asked.defaultButton, 1u) << "Enter means Cancel, not the wipe";
    EXPECT_FALSE(coverText()) << "nothing happens before the answer";
    EXPECT_EQ(counts(), (Counts{2, 3, 1}));

    // Taken before answering, so the time measured covers the whole cover.
    const gint64 confirmed = g_get_monotonic_time();
    answer("OK");
    EXPECT_TRUE(log->contains("[LoginViewController.cpp][resetDevice] Wipping Device..."));
    // The cover appears as soon as OK is answered, before the main loop runs.
    EXPECT_EQ(coverText(), "Clearing Device...");
    EXPECT_FALSE(formUsable());
    ASSERT_TRUE(waitUntilUncovered());
    // The wipe is over in a moment; its cover stays long enough to be seen
    // (a loaded machine only makes it stay longer).
    EXPECT_GE((g_get_monotonic_time() - confirmed) / 1e6, LoginViewController::kWipeCoverSeconds);
    EXPECT_TRUE(formUsable());

    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
    // The wipe also removes the synced token from the defaults.
    EXPECT_TRUE(defaults->objectForKey(kSyncedTokenKey).is_null());
    EXPECT_TRUE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    // The store is set up again: it takes new data.
    storeTable("form-patient", kCacheKindFormTable, {{"3", R"({"id":"3"})"}}, Clock::now());
    // One new table with one row and no writes: Counts{1, 1, 0}.
    EXPECT_EQ(counts(), (Counts{1, 1, 0}));

    // Nobody was logged on or off, and the screen stays up with the user.
    drainMainQueue();
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    EXPECT_EQ(manager->username(), kUser);
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(dismissals, 0);
    EXPECT_TRUE(gtk_widget_get_mapped(login.view()));
    // The user name entry still holds the kept user.
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(login.usernameField()))), kUser);
    EXPECT_EQ(confirmations->count(), 1u) << "no success text either";
}

TEST_F(LoginToolsTest, AWipeThatIsNotConfirmedChangesNothing) {
    struct Case {
        const char* name;
        // With no presenter the confirmation cannot be shown; the alert goes only to the log.
        bool presenter;  // false: the screen has nobody to ask
        const char* answer;
    };
    const Case cases[] = {
        {"Cancel", true, "Cancel"},
        {"no presenter", false, nullptr},
    };
    storeTable("form-patient", kCacheKindFormTable, {{"1", R"({"id":"1"})"}}, Clock::now());
    queueWrite();
    defaults->setObject(kSyncedTokenKey, "token-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presentScreen(c.presenter ? confirmations : nullptr);
        // Counted before pressing, so the check below sees the alert logged again.
        const size_t asked = log->count("Wipe Device");
        press("resetDeviceButton");
        // Cancel is the only answer given; the no-presenter case has nothing to answer.
        if (c.answer) answer(c.answer);
        if (!c.presenter) {
            EXPECT_GT(log->count("Wipe Device"), asked) << "the alert is logged";
        }
        // Longer than the wipe's delay.
        test::runMainLoopFor(0.3);
        EXPECT_FALSE(coverText());
        EXPECT_TRUE(formUsable());
        // The table, its row and the queued write are all still there.
        EXPECT_EQ(counts(), (Counts{1, 1, 1}));
        EXPECT_EQ(defaults->stringForKey(kSyncedTokenKey), "token-1");
        EXPECT_FALSE(log->contains("Wipping Device..."));
    }
    // Neither case changed the session or sent a notification.
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    EXPECT_TRUE(notifications().empty());
}

// ---------------------------------------------------------------- uploads

struct UploadCase {
    // name and button pick the tool, cover is its cover text, logLine what pressing logs, key the
    // start of the uploaded object's key.
    const char* name;
    const char* button;
    const char* cover;
    const char* logLine;
    std::string key;
};

// Keys are prefix/user/...: the database goes to "KQRM/jane.doe/jane.doeVelmoTolva.sqlite", the
// logs to a key starting "KQRM/jane.doe/bk_jane.doe_" whose end is not fixed.
const UploadCase kUploads[] = {
    {"database", "sendDBButton", "Sending DB...",
     "[LoginViewController.cpp][sendDB] Send db tapped...",
     std::string(kPrefix) + "/" + kUser + "/" + kUser + "VelmoTolva.sqlite"},
    {"log files", "sendLogsButton", "Sending Logs...",
     "[LoginViewController.cpp][sendLogs] Send log files tapped...",
     std::string(kPrefix) + "/" + kUser + "/bk_" + kUser + "_"},
};

// The stored keys that start with `start`.
std::vector<std::string> keysStartingWith(const S3Peer& peer, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& key : peer.keys()) {
        // rfind at position 0 matches only at the start of the key.
        if (key.rfind(start, 0) == 0) found.push_back(key);
    }
    return found;
}

TEST_F(LoginToolsTest, UploadsReachTheSupportBucketUnderTheCover) {
    // A table is stored first, so the database upload has content.
    storeTable("form-patient", kCacheKindFormTable, {{"1", R"({"id":"1"})"}}, Clock::now());
    presentScreen();
    for (const UploadCase& c : kUploads) {
        SCOPED_TRACE(c.name);
        press(c.button);
        EXPECT_TRUE(log->contains(c.logLine));
        EXPECT_EQ(coverText(), c.cover);
        EXPECT_FALSE(formUsable());
        ASSERT_TRUE(waitUntilUncovered());
        EXPECT_TRUE(formUsable());
        const auto keys = keysStartingWith(*peer, c.key);
        // Exactly one object per tool; on failure all stored keys are printed.
        ASSERT_EQ(keys.size(), 1u) << "stored: " << ::testing::PrintToString(peer->keys());
        EXPECT_GT(fs::file_size(peer->objectPath(keys[0])), 0u);
    }
    // kUploads[1] is the log files; its object must hold the log text written in SetUp.
    std::ifstream sent(peer->objectPath(keysStartingWith(*peer, kUploads[1].key).at(0)));
    std::string text((std::istreambuf_iterator<char>(sent)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(kLogText), std::string::npos);
    EXPECT_EQ(confirmations->count(), 0u) << "no success text";
    EXPECT_EQ(counts(), (Counts{1, 1, 0})) << "an upload changes nothing in the cache";
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(LoginToolsTest, FailedUploadsStillTakeTheCoverAway) {
    struct Failure {
        const char* name;
        std::function<void()> arrange;
    };
    // Each failure changes the setup before each tool runs; its settings carry on into the next,
    // so the "nothing to send" cases still point at the closed port.
    const Failure failures[] = {
        {"refused by the bucket", [this] { useCloud(peer->endpoint(), "not/the/secret"); }},
        {"bucket unreachable",
         [this] {
             useCloud("https://localhost:" + std::to_string(test::closedLoopbackPort()),
                      S3Peer::Options{}.secretAccessKey);
         }},
        {"nothing to send",
         [this] {
             fs::remove(logFile);
             // With the store taken down there is no database to send.
             Store::cleanUpEncryptedAutoMigratingCoreDataStack();
         }},
    };
    for (const Failure& failure : failures) {
        for (const UploadCase& c : kUploads) {
            SCOPED_TRACE(std::string(failure.name) + ", " + c.name);
            failure.arrange();
            presentScreen();
            press(c.button);
            ASSERT_TRUE(waitUntilUncovered());
            EXPECT_TRUE(formUsable());
            // A failed upload shows no error label either.
            EXPECT_FALSE(gtk_widget_get_visible(screen->errorLabel()));
        }
    }
    // No failure stored anything in the bucket.
    EXPECT_TRUE(peer->keys().empty());
    EXPECT_EQ(confirmations->count(), 0u) << "no failure text";
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
}

TEST_F(LoginToolsTest, AnUploadThatNeverEndsUncoversTheScreenAfterTheWait) {
    // A bucket that never answers: the upload hangs far longer than the wait.
    test::SilentTcpPeer silent;
    useCloud("http://" + silent.hostAndPort(), S3Peer::Options{}.secretAccessKey);
    LoginViewController& login = presentScreen();
    // Half a second keeps the wait inside the 10-second uncover check below.
    login.setUploadWaitSeconds(0.5);

    press("sendLogsButton");
    EXPECT_EQ(coverText(), "Sending Logs...");
    // Another tool, and the login, wait for the running one.
    press("generateDBButton");
    press("sendDBButton");
    // Called directly it must also refuse while the upload runs.
    login.generateDB();  // even when called directly
    EXPECT_EQ(coverText(), "Sending Logs...");

    ASSERT_TRUE(waitUntilUncovered(10));
    EXPECT_TRUE(formUsable());
    EXPECT_TRUE(log->contains("The upload has not ended"));
    // No medication table means generateDB did not run during the hang.
    EXPECT_TRUE(store()->read([](Db& db) {
        return CachedURL::fetchByTablename(db, "form-medication", kCacheKindFormTable).empty();
    })) << "the tool pressed meanwhile did not run";

    // The screen is usable again: the next tool runs.
    useCloud(peer->endpoint(), S3Peer::Options{}.secretAccessKey);
    press("generateDBButton");
    EXPECT_EQ(coverText(), "Generating DB...");
    ASSERT_TRUE(waitUntilUncovered());
}

TEST_F(LoginToolsTest, TheLateEndOfAnUploadGivenUpOnLeavesTheNextToolCovered) {
    LoginViewController& login = presentScreen();
    // The wait passes at once, long before the log files are stored.
    login.setUploadWaitSeconds(0);
    press("sendLogsButton");
    ASSERT_TRUE(waitUntilUncovered());
    // A premise: the upload must still be running when the cover goes, or the late end below is
    // never tested.
    ASSERT_TRUE(keysStartingWith(*peer, kUploads[1].key).empty())
        << "the upload ended before the wait";

    // The next upload hangs; the first one's end must not uncover it.
    test::SilentTcpPeer silent;
    useCloud("http://" + silent.hostAndPort(), S3Peer::Options{}.secretAccessKey);
    // The second upload hangs on the silent peer and its wait is far longer than the test.
    login.setUploadWaitSeconds(60);
    press("sendDBButton");
    EXPECT_EQ(coverText(), "Sending DB...");
    // Waits until the first upload's logs are stored, that is until it ends.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return keysStartingWith(*peer, kUploads[1].key).size() == 1; }, 30));
    // Gives the first upload's end time to run its callback.
    test::runMainLoopFor(0.5);
    // Still covered: the first upload's end did not remove the second's cover.
    EXPECT_EQ(coverText(), "Sending DB...");
    EXPECT_FALSE(formUsable());
}

TEST_F(LoginToolsTest, AnUploadThatEndsAfterTheScreenIsGoneDoesNothing) {
    for (const UploadCase& c : kUploads) {
        SCOPED_TRACE(c.name);
        presentScreen();
        // Each tool starts its upload and the screen is closed at once.
        press(c.button);
        closeScreen();
        // The upload still completes with no screen; the wait ends once its object is stored.
        ASSERT_TRUE(
            runMainLoopUntil([&] { return keysStartingWith(*peer, c.key).size() == 1; }, 30));
        // A short run lets the upload's end callback find no screen.
        test::runMainLoopFor(0.1);
    }
}

// ---------------------------------------------------------------- the medication table

TEST_F(LoginToolsTest, GeneratingServesTheMedicationTableByNameAndAppendsEachTime) {
    presentScreen();
    // Sizes of the first run; the second must give twice each, e.g. N found the first time, 2N the
    // second.
    size_t perRun = 0;
    size_t foundPerRun = 0;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        press("generateDBButton");
        EXPECT_TRUE(log->contains("[LoginViewController.cpp][generateDB]"));
        EXPECT_EQ(coverText(), "Generating DB...");
        EXPECT_FALSE(formUsable());
        ASSERT_TRUE(waitUntilUncovered());
        EXPECT_TRUE(formUsable());

        // The web application looks medications up by the start of a name.
        const Json found = get("/api/form/medication?filter=auto_name:asp*");
        ASSERT_TRUE(found.is_array()) << found.dump();
        ASSERT_FALSE(found.empty());
        if (run == 1) foundPerRun = found.size();
        EXPECT_EQ(found.size(), foundPerRun * run);
        for (const auto& medication : found) {
            // Every result's auto_name starts with "asp".
            EXPECT_EQ(medication["auto_name"].get<std::string>().rfind("asp", 0), 0u)
                << medication.dump();
        }
        const Json all = get("/api/form/medication");
        ASSERT_TRUE(all.is_array());
        if (run == 1) perRun = all.size();
        ASSERT_GT(perRun, 0u);
        EXPECT_EQ(all.size(), perRun * run) << "each run adds a full set";
    }
    // Two runs add rows to one medication table rather than making another.
    EXPECT_EQ(store()->read([](Db& db) {
        return CachedURL::fetchByTablename(db, "form-medication", kCacheKindFormTable).size();
    }),
              1u)
        << "the table itself is made once";
    EXPECT_EQ(confirmations->count(), 0u);
    EXPECT_EQ(manager->state(), kUserStateLoggedOff);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(LoginToolsTest, GeneratingWithoutAStoreStillTakesTheCoverAway) {
    presentScreen();
    // The store is taken down before pressing, so generating has nowhere to write.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    press("generateDBButton");
    EXPECT_EQ(coverText(), "Generating DB...");
    ASSERT_TRUE(waitUntilUncovered());
    EXPECT_TRUE(formUsable());
    // The failure shows no error label, only the cover going away.
    EXPECT_FALSE(gtk_widget_get_visible(screen->errorLabel()));
}

}  // namespace
}  // namespace tolva
