// The application delegate's settings reading and sync reminder: the managed
// configuration from a real policy file, the live log sink in the real
// logging framework, the two support chains over real HTTPS to the feedback
// stand-in and a real, signature-checking S3 peer, and the reminder's four
// conditions against the real encrypted store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "Classes/Logging/DDVelmoLiveLogger.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/Clock.h"
#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/Directories.h"
#include "Platform/HttpClient.h"
#include "Platform/Logging.h"
#include "Platform/UserDefaults.h"
#include "support/FakeRemoteServer.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"
#include "support/SessionFixture.h"
#include "support/StoreFixture.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::runMainLoopFor;
using test::runMainLoopUntil;

// The support address given to every delegate; the chain tests expect each note's "email" field to
// equal it.
constexpr const char* kSupportEmail = "support-test@tolva.example";
// The user-defaults key where readAppSettings stores a managed domain; SetUp and each table case
// remove it, so a value left from an earlier run or case cannot pass as freshly stored.
constexpr const char* kServerNameKey = "server_name";
// Used in place of the peer's secret when a case wants the upload to fail: the peer checks request
// signatures, so uploads signed with it are refused.
const std::string kWrongSecret = "WRONG/secret+0123456789abcdefghijklmnopq";
// 2023-11-14 22:13:20 UTC, a whole second.
const Clock::TimePoint kNow{std::chrono::seconds(1700000000)};

// A delegate on services of the test's: the policy file in the test's home,
// recorded log-offs and alerts, a reachability answer the test sets, a
// clock that stands still.
class AppSettingsTest : public test::StoreFixture {
  protected:
    // Clears the policy file and the stored server name before any delegate reads them, then adds
    // a recording sink so tests can count warnings and read the log text; TearDown removes that
    // sink again.
    void SetUp() override {
        test::StoreFixture::SetUp();
        managedFile = Directories::config() / "managed-test.json";
        fs::remove(managedFile);
        UserDefaults::standard().removeObjectForKey(kServerNameKey);
        log = std::make_shared<test::RecordingLogSink>();
        logging::addSink(log);
    }
    void TearDown() override {
        // The delegate goes first, so it never outlives the log sink or the store state that the
        // fixture's teardown removes.
        delegate.reset();
        logging::removeSink(log);
        test::StoreFixture::TearDown();
    }

    // Built from the fixture's fields at call time, so a test changes liveLoggingSeconds before
    // makeDelegate; `online` and the state list, by contrast, are reached through `this` on every
    // call, so later changes still take effect.
    AppDelegate::Options options() {
        AppDelegate::Options options;
        options.port = 0;
        options.managedConfigurationFile = managedFile;
        options.liveLoggingSeconds = liveLoggingSeconds;
        options.supportEmail = kSupportEmail;
        // Records each state the delegate reports; the chain tests expect one 0 per panic chain
        // and none for send logs.
        options.setState = [this](int state) { states.push_back(state); };
        // Counts every call, so the reminder test can tell whether the network was consulted at
        // all, not only what it answered.
        options.clientHasInternet = [this] {
            ++internetAsked;
            return online;
        };
        options.alertPresenter = alerts;
        options.clock = clock;
        return options;
    }
    AppDelegate& makeDelegate() {
        // Any earlier delegate is destroyed by the reassignment, so each loop case works with a
        // fresh one.
        delegate = std::make_unique<AppDelegate>(options());
        return *delegate;
    }

    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is complete on disk before the next read.
    void writeManagedFile(const std::string& text) { std::ofstream(managedFile) << text; }
    // Null when the key is absent, which the cases check with is_null.
    static Json storedServerName() { return UserDefaults::standard().objectForKey(kServerNameKey); }

    // Asks the logging framework whether the delegate's live logger is currently registered; needs
    // a delegate to exist.
    bool liveSinkAdded() const { return logging::hasSink(delegate->liveLogger()); }

    // Saves one cached PUT post through the store's blocking save, which gives the sync reminder a
    // queued write to find. A failed ASSERT here returns only from this helper and prints the
    // store's error text.
    void queueWrite() {
        std::optional<Error> error;
        const bool saved = store()->blockingSave(
            [&](Db& db) {
                CachedPost post;
                post.url = "http://localhost:36869/api/form/patient/p1/";
                post.setPushType(kPushTypePUT);
                post.id = "p1";
                post.headers = "{}";
                post.content = R"({"name":"x"})";
                CachedPost::save(db, post);
            },
            &error);
        ASSERT_TRUE(saved) << (error ? error->toString() : "");
    }

    // Runs the check and waits for its end; whether it reminded.
    bool check() {
        // An optional separates "no answer yet" from "answered false"; if no answer arrives within
        // the wait, the EXPECT fails and value_or reports that no reminder was shown.
        std::optional<bool> reminded;
        delegate->checkIfSynced([&](bool r) { reminded = r; });
        EXPECT_TRUE(runMainLoopUntil([&] { return reminded.has_value(); }, 20));
        return reminded.value_or(false);
    }

    fs::path managedFile;
    // Read only when options() builds the delegate's options.
    double liveLoggingSeconds = kLiveLoggingSeconds;
    std::vector<int> states;
    int internetAsked = 0;
    bool online = true;
    std::shared_ptr<test::RecordingAlertPresenter> alerts =
        std::make_shared<test::RecordingAlertPresenter>();
    // A fixed clock at kNow makes the sync ages exact: kNow minus 86401 s is always a day and a
    // second old.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    std::shared_ptr<test::RecordingLogSink> log;
    std::unique_ptr<AppDelegate> delegate;
};

// ---------------------------------------------------------------- managed domain

TEST_F(AppSettingsTest, AManagedDomainIsStoredOnlyWhenItIsANewNonEmptyText) {
    // The domain used when nothing is stored; it must be non-empty, or the "domain in use" case
    // would be no different from the empty-domain case.
    const std::string shipped = Config::shared().string("server_host");
    ASSERT_FALSE(shipped.empty());
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no policy file
        std::optional<std::string> stored;
        bool mirrored;  // the settings key holds the file's object
        bool warned;
    };
    // The rules the table encodes: a domain is stored only when it is a non-empty text that
    // differs from the shipped one; the file is mirrored whenever it parses to an object, even
    // with a wrong domain type; a warning comes only when "domain" exists but is not a text. For
    // example, {"domain": 42} is mirrored, warns once and stores nothing. A leading byte order
    // mark is read past.
    const std::vector<Case> cases = {
        {"no policy file", std::nullopt, std::nullopt, false, false},
        {"a new domain", R"({"domain": "site.example:8443"})", "site.example:8443", true, false},
        {"the domain in use", R"({"domain": ")" + shipped + "\"}", std::nullopt, true, false},
        {"an empty domain", R"({"domain": ""})", std::nullopt, true, false},
        {"no domain entry", R"({"other": "x"})", std::nullopt, true, false},
        {"a number", R"({"domain": 42})", std::nullopt, true, true},
        {"a list", R"({"domain": ["site.example"]})", std::nullopt, true, true},
        {"null", R"({"domain": null})", std::nullopt, true, true},
        {"not an object", R"(["site.example"])", std::nullopt, false, false},
        {"not JSON", "domain = site.example", std::nullopt, false, false},
        {"bad UTF-8", "{\"domain\": \"si\xC3(te\"}", std::nullopt, false, false},
        // Nested deeper than outside JSON may be: unreadable, not a stack to
        // overflow on every activation.
        {"nested 100,000 deep",
         "{\"domain\": \"deep.example\", \"x\": " + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         std::nullopt, false, false},
        {"a byte order mark", "\xEF\xBB\xBF{\"domain\": \"bom.example\"}", "bom.example", true,
         false},
    };
    // Each case resets the key and the file, so no case depends on the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().removeObjectForKey(kServerNameKey);
        fs::remove(managedFile);
        if (c.file) writeManagedFile(*c.file);
        // The recording log collects lines across all cases, so warnings are counted as the
        // difference from this value.
        const size_t warningsBefore = log->count("\"domain\" is not a text");

        makeDelegate().readAppSettings();

        const Json stored = storedServerName();
        if (c.stored) {
            EXPECT_EQ(stored, *c.stored);
            // The server domain follows the stored value when there is one, and the shipped host
            // otherwise.
            EXPECT_EQ(VLSharedSettings::serverDomain(), *c.stored);
        } else {
            EXPECT_TRUE(stored.is_null()) << stored.dump();
            EXPECT_EQ(VLSharedSettings::serverDomain(), shipped);
        }
        // managedConfiguration is read statically from AppDelegate; it is compared with the file's
        // own parse, so every key is mirrored, not only "domain".
        const Json managed = AppDelegate::managedConfiguration();
        if (c.mirrored) {
            EXPECT_EQ(managed, parseJson(*c.file));
        } else {
            EXPECT_TRUE(managed.is_null()) << managed.dump();
        }
        EXPECT_EQ(log->count("\"domain\" is not a text") - warningsBefore, c.warned ? 1u : 0u);
    }
}

// A later file replaces the stored domain. Removing the file clears only the mirrored
// configuration; the stored key is left alone.
TEST_F(AppSettingsTest, TheManagedConfigurationFollowsThePolicyFileAndTheStoredDomainStays) {
    writeManagedFile(R"({"domain": "first.example"})");
    makeDelegate().readAppSettings();
    EXPECT_EQ(storedServerName(), "first.example");

    writeManagedFile(R"({"domain": "second.example"})");
    delegate->readAppSettings();
    EXPECT_EQ(storedServerName(), "second.example");
    EXPECT_EQ(AppDelegate::managedConfiguration()["domain"], "second.example");

    // The file gone: the settings key goes too; the server chosen stays.
    fs::remove(managedFile);
    delegate->readAppSettings();
    EXPECT_TRUE(AppDelegate::managedConfiguration().is_null());
    EXPECT_EQ(VLSharedSettings::serverDomain(), "second.example");
}

TEST_F(AppSettingsTest, AHugePolicyFileIsIgnored) {
    std::string text = R"({"domain": "big.example", "pad": ")";
    // 2 << 20 is 2,097,152 bytes of padding. The whole file is rejected even though its domain is
    // valid: nothing is stored and nothing is mirrored.
    text.append(2 << 20, 'x');
    text += "\"}";
    writeManagedFile(text);
    makeDelegate().readAppSettings();
    EXPECT_TRUE(storedServerName().is_null());
    EXPECT_TRUE(AppDelegate::managedConfiguration().is_null());
}

// ---------------------------------------------------------------- live logging

TEST_F(AppSettingsTest, LiveLoggingIsAddedOnceAndRemovedAfterTheDelayOfTheFirstRead) {
    // A two-second period. The second read at about 1 s must neither re-add the sink nor schedule
    // a second removal.
    liveLoggingSeconds = 2;
    VLSharedSettings::setLiveLogging(true);
    makeDelegate().readAppSettings();
    EXPECT_TRUE(liveSinkAdded());

    // Halfway, a second read (the activation right after launch) adds
    // nothing and schedules nothing.
    runMainLoopFor(1);
    delegate->readAppSettings();
    EXPECT_TRUE(liveSinkAdded());
    ASSERT_TRUE(runMainLoopUntil([&] { return !liveSinkAdded(); }, 10));

    // The next read adds it for a whole new period: a removal left over from
    // the second read would take it away about 1 s from now.
    const auto thirdRead = std::chrono::steady_clock::now();
    delegate->readAppSettings();
    EXPECT_TRUE(liveSinkAdded());
    ASSERT_TRUE(runMainLoopUntil([&] { return !liveSinkAdded(); }, 10));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - thirdRead).count(),
              liveLoggingSeconds);
}

TEST_F(AppSettingsTest, LiveLoggingSwitchedOffIsRemovedAtOnceAndThePendingRemovalFindsNothing) {
    // A half-second period, so the pending removal fires inside the one-second loop run below.
    liveLoggingSeconds = 0.5;
    VLSharedSettings::setLiveLogging(true);
    makeDelegate().readAppSettings();
    ASSERT_TRUE(liveSinkAdded());

    // Switching off removes the sink at once. The removal still scheduled from the first read then
    // finds nothing to remove, and logging keeps working, as the recording sink's line shows.
    VLSharedSettings::setLiveLogging(false);
    delegate->readAppSettings();
    EXPECT_FALSE(liveSinkAdded());
    runMainLoopFor(1);
    EXPECT_FALSE(liveSinkAdded());
    // Logging goes on without the sink.
    VLOG_VERBOSE("after the pending removal");
    EXPECT_TRUE(log->contains("after the pending removal"));

    // Off and never on: nothing is added.
    delegate->readAppSettings();
    EXPECT_FALSE(liveSinkAdded());
}

// ---------------------------------------------------------------- support chains

class AppSupportChainTest : public AppSettingsTest {
  protected:
    // Starts the feedback server and the signature-checking peer. It then writes and flushes one
    // log line, so that at least one log file exists for an upload to send; without one, no case
    // could expect an upload.
    void SetUp() override {
        AppSettingsTest::SetUp();
        ASSERT_TRUE(server.start());
        std::string error;
        peer = test::S3Peer::start(peerOptions, &error);
        ASSERT_TRUE(peer) << error;
        // A line in the file logger's files, for the upload.
        VLOG_VERBOSE("a line for the support upload");
        logging::flush();
        ASSERT_FALSE(logging::logFilesNewestFirst().empty());
    }

    // Notes go to the server's feedback path over an HTTP client that trusts the server's CA.
    // Uploads are signed with the peer's credentials, or with kWrongSecret when a failure is
    // wanted.
    void makeServices(bool wrongSecret) {
        TolvaFeedback::Options feedbackOptions;
        feedbackOptions.feedbackURL = server.url("/appygrams");
        feedbackOptions.apiKey = "0123456789abcdef0123456789abcdef01234567";
        feedbackOptions.httpClient = &http;
        feedbackOptions.reachability = &reachability;
        feedbackOptions.username = [] { return std::optional<std::string>("dr.test"); };
        // The notes' time-out is not what these cases check: on a loaded
        // machine a note may take longer than the usual limit to get through.
        feedbackOptions.timeoutSeconds = 60;
        feedback = std::make_unique<TolvaFeedback>(feedbackOptions);

        TolvaLogFileManager::Options uploadOptions;
        // The user is copied when the services are built, so uploadUser must be set before
        // makeChainDelegate.
        uploadOptions.username = [user = uploadUser] { return std::optional<std::string>(user); };
        CloudSettings cloud;
        cloud.endpoint = peer->endpoint();
        cloud.region = "us-east-1";
        cloud.bucket = test::S3Peer::kBucket;
        cloud.accessKeyId = peerOptions.accessKeyId;
        cloud.secretAccessKey = wrongSecret ? kWrongSecret : peerOptions.secretAccessKey;
        cloud.caFile = peer->caFile();
        // Every call returns a copy of these settings.
        uploadOptions.cloudSettings = [cloud] { return cloud; };
        uploadOptions.keyPrefix = [] { return std::string("KQRM"); };
        uploader = std::make_unique<TolvaLogFileManager>(uploadOptions);
    }

    // The delegate holds plain pointers to the feedback and uploader services, which the fixture
    // owns.
    AppDelegate& makeChainDelegate(bool wrongSecret) {
        makeServices(wrongSecret);
        AppDelegate::Options opts = options();
        opts.feedback = feedback.get();
        opts.logFileManager = uploader.get();
        delegate = std::make_unique<AppDelegate>(opts);
        return *delegate;
    }

    // The "message" and "email" fields of every note received.
    std::vector<std::pair<std::string, std::string>> notes() const {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& note : server.feedbackNotes()) {
            std::string message, email;
            for (const auto& [name, value] : test::formFields(note.body)) {
                if (name == "message") message = value;
                if (name == "email") email = value;
            }
            result.emplace_back(message, email);
        }
        return result;
    }
    // The log uploads stored for `uploadUser`.
    size_t uploadedLogs() const {
        // For uploadUser "case2" the prefix is "KQRM/case2/bk_case2_"; rfind with position 0 is a
        // starts-with test.
        const std::string prefix = "KQRM/" + uploadUser + "/bk_" + uploadUser + "_";
        size_t n = 0;
        for (const auto& key : peer->keys()) {
            if (key.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }

    test::FakeRemoteServer server;
    CookieStore cookies;
    HttpClient http{HttpClient::Options{test::FakeRemoteServer::caFile(), &cookies}};
    // Constructed as reachable, so the notes are always attempted.
    test::FakeReachabilityService reachability{true};
    // Default peer options; its credentials are reused by makeServices to sign uploads.
    test::S3Peer::Options peerOptions;
    std::unique_ptr<test::S3Peer> peer;
    std::unique_ptr<TolvaFeedback> feedback;
    std::unique_ptr<TolvaLogFileManager> uploader;
    // The user part of the uploads' keys (one per case, so that two uploads
    // within one second do not share a key).
    std::string uploadUser = "dr.test";
};

// Each switch sends its note, then the logs, and is cleared even when the note is answered with
// 500 or 503 or the upload is refused.
TEST_F(AppSupportChainTest, EachSwitchSendsItsNoteThenTheLogsThenIsClearedWhateverTheResults) {
    struct Case {
        const char* name;
        bool panic;
        int noteStatus;
        bool uploadFails;
    };
    const std::vector<Case> cases = {
        {"send logs", false, 200, false},
        {"send logs, the note fails", false, 500, false},
        {"send logs, the upload fails", false, 200, true},
        {"panic", true, 200, false},
        {"panic, the note fails", true, 500, false},
        {"panic, both fail", true, 503, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setFeedbackReply(c.noteStatus);
        states.clear();
        // The user is built from the case index, for example "case2" for the third case, so each
        // case's upload keys are distinct and uploadedLogs counts only that case's.
        uploadUser = "case" + std::to_string(&c - cases.data());
        // Notes pile up on the server across cases, so they are counted from this value.
        const size_t notesBefore = server.feedbackNotes().size();
        // Picks the static getter and setter for the switch this case tests.
        auto isSet = c.panic ? &VLSharedSettings::panicMode : &VLSharedSettings::sendLogs;
        (c.panic ? &VLSharedSettings::setPanicMode : &VLSharedSettings::setSendLogs)(true);

        makeChainDelegate(c.uploadFails).readAppSettings();
        // Cleared only at the end of the chain.
        EXPECT_TRUE(isSet());
        ASSERT_TRUE(runMainLoopUntil([&] { return !isSet(); }, 60));
        // A short extra run lets anything that follows the clear settle before counting.
        runMainLoopFor(0.2);

        const auto received = notes();
        ASSERT_EQ(received.size(), notesBefore + 1) << log->text();
        EXPECT_EQ(received.back().first, c.panic ? "Panic Mode!!" : "Send Logs!!");
        EXPECT_EQ(received.back().second, kSupportEmail);
        EXPECT_EQ(uploadedLogs(), c.uploadFails ? 0u : 1u);
        // Panic reports state 0 once; send logs reports no state.
        EXPECT_EQ(states, c.panic ? std::vector<int>{0} : std::vector<int>{});
        // The other switch is left alone.
        EXPECT_FALSE(VLSharedSettings::sendLogs());
        EXPECT_FALSE(VLSharedSettings::panicMode());
    }
}

// Both switches are on and two reads happen before any reply: each read starts a chain per switch,
// giving four notes, two of each kind, and state 0 twice. The wait allows up to 120 for all of
// them.
TEST_F(AppSupportChainTest, EveryReadBeforeTheChainEndsStartsAnotherAndBothSwitchesRunSideBySide) {
    VLSharedSettings::setSendLogs(true);
    VLSharedSettings::setPanicMode(true);
    AppDelegate& app = makeChainDelegate(false);
    // The read at launch and the one on becoming active, before any reply.
    app.readAppSettings();
    app.readAppSettings();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return notes().size() == 4 && !VLSharedSettings::sendLogs() &&
                   !VLSharedSettings::panicMode() && states.size() == 2;
        },
        120))
        << notes().size() << " notes\n"
        << log->text();

    size_t sendLogs = 0, panic = 0;
    for (const auto& [message, email] : notes()) {
        if (message == "Send Logs!!") ++sendLogs;
        if (message == "Panic Mode!!") ++panic;
    }
    EXPECT_EQ(sendLogs, 2u);
    EXPECT_EQ(panic, 2u);
    EXPECT_EQ(states, (std::vector<int>{0, 0}));

    // Cleared: the next read starts nothing.
    app.readAppSettings();
    runMainLoopFor(0.5);
    EXPECT_EQ(notes().size(), 4u);
}

// ---------------------------------------------------------------- sync reminder

TEST_F(AppSettingsTest, TheSyncReminderNeedsAnOldSyncQueuedWritesAndTheNetwork) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::optional<seconds> lastSyncAgo;  // none: never synced
        bool queued;
        bool online;
        bool reminded;
        bool internetAsked;
    };
    // A reminder needs a sync older than 86400 s (exactly 86400 is not enough), queued writes and
    // the network. The network is asked only after the age and queue checks pass; that is why
    // "offline" asks but "nothing queued" does not. A sync time later than kNow never reminds.
    const std::vector<Case> cases = {
        {"never synced", std::nullopt, true, true, false, false},
        {"synced exactly a day ago", seconds(86400), true, true, false, false},
        {"synced a day and a second ago", seconds(86401), true, true, true, true},
        {"synced a week ago", seconds(7 * 86400), true, true, true, true},
        {"nothing queued", seconds(86401), false, true, false, false},
        {"offline", seconds(86401), true, false, false, true},
        {"synced in the future", seconds(-86401), true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is recreated for each case, so writes queued by an earlier case are gone.
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        Store::setupEncryptedAutoMigratingCoreDataStack();
        if (c.queued) queueWrite();
        // Removed so that "never synced" truly has no time; the other cases set a time relative to
        // kNow.
        UserDefaults::standard().removeObjectForKey("LastSynced");
        if (c.lastSyncAgo) VLSharedSettings::setLastSyncTime(kNow - *c.lastSyncAgo);
        online = c.online;
        internetAsked = 0;
        const size_t alertsBefore = alerts->count();

        makeDelegate();
        EXPECT_EQ(check(), c.reminded);
        EXPECT_EQ(internetAsked > 0, c.internetAsked);
        ASSERT_EQ(alerts->count(), alertsBefore + (c.reminded ? 1 : 0));
        if (c.reminded) {
            const Alert alert = alerts->alerts().back();
            EXPECT_EQ(alert.title, "Sync Reminder");
            EXPECT_EQ(alert.message,
                      "You have unsynced data and haven't synced in over 24 hours. Please sync "
                      "your device as soon as possible.");
            EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
            // Tapping the only button, OK, is expected to succeed and dismiss the alert before the
            // next case.
            EXPECT_TRUE(alerts->tap(0));
        }
    }
}

// No once-only flag holds the reminder back: it repeats at every check. Setting the sync time to
// kNow makes its age zero, which ends the reminders.
TEST_F(AppSettingsTest, TheSyncReminderComesAtEveryCheckUntilAConditionFails) {
    queueWrite();
    VLSharedSettings::setLastSyncTime(kNow - std::chrono::seconds(86401));
    makeDelegate();
    EXPECT_TRUE(check());
    EXPECT_TRUE(check());
    EXPECT_EQ(alerts->count(), 2u);

    // A sync now: no more reminders.
    VLSharedSettings::setLastSyncTime(kNow);
    EXPECT_FALSE(check());
    EXPECT_EQ(alerts->count(), 2u);
}

// Without a store, no alert is shown and the network is never asked, even though the sync is old
// enough.
TEST_F(AppSettingsTest, TheSyncReminderWithoutAStoreShowsNothing) {
    VLSharedSettings::setLastSyncTime(kNow - std::chrono::seconds(86401));
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    makeDelegate();
    EXPECT_FALSE(check());
    EXPECT_EQ(internetAsked, 0);
    EXPECT_EQ(alerts->count(), 0u);
}

}  // namespace
}  // namespace tolva
