/*
 * Implements the session test fixture and its log recorder. SetUp builds the store, fake server,
 * HTTP and remote clients, fresh user defaults, the alert and log recorders, and the notification
 * observers; TearDown undoes them in an order where the manager goes before the client it points
 * to. Helpers then make the manager on those seams, seed or fake a session, and pump the GLib main
 * context until queued work or an expected log line appears.
 */
#include "support/SessionFixture.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Classes/Model/VLSharedSettings.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/MainLoop.h"

namespace tolva::test {

// Returns a copy taken under the sink's mutex, so callers can search it without holding the lock.
std::string RecordingLogSink::text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

bool RecordingLogSink::contains(const std::string& part) {
    return text().find(part) != std::string::npos;
}

size_t RecordingLogSink::count(const std::string& part) {
    const std::string all = text();
    size_t found = 0;
    // Restarts one character after each match, so overlapping matches count: "aa" occurs 3 times
    // in "aaaa".
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++found;
    return found;
}

// spdlog's base_sink calls this with mutex_ already held, which guards lines_.
void RecordingLogSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    lines_.append(formatted.data(), formatted.size());
}

void SessionFixture::makeRemoteClient() {
    http = std::make_unique<HttpClient>(HttpClient::Options{FakeRemoteServer::caFile(), &cookies});
    client = remoteClientFor(*http, clientReachability);
}

void SessionFixture::SetUp() {
    StoreFixture::SetUp();
    ASSERT_TRUE(server.start());
    VLSharedSettings::setServerDomain(server.domain());

    makeRemoteClient();

    const auto defaultsFile = Directories::config() / "session-test-defaults.json";
    // Deleting the file first means each test starts with empty defaults.
    std::filesystem::remove(defaultsFile);
    defaults = std::make_unique<UserDefaults>(defaultsFile);
    alerts = std::make_shared<RecordingAlertPresenter>();

    log = std::make_shared<RecordingLogSink>();
    logging::addSink(log);

    for (const char* name :
         {kUserIsLoggedOnNotification, kUserDisconnectedNotification, kUserLoggedOffNotification}) {
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification& n) { notifications_.push_back(n.name); }));
    }
}

void SessionFixture::TearDown() {
    // Goes first because the manager holds a raw pointer to client.
    destroyManager();
    for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    // Requests still running end (cancelled) before the client goes away.
    http.reset();
    drainMainQueue();
    client.reset();
    server.stop();
    logging::removeSink(log);
    StoreFixture::TearDown();
}

VLUserStateManager& SessionFixture::makeManager() {
    VLUserStateManager::Options options;
    options.remoteClient = client.get();
    options.keychain = &keychain;
    // A null managerReachability falls back to sessionReachability.
    options.reachability = managerReachability ? managerReachability : &sessionReachability;
    options.userDefaults = defaults.get();
    options.alertPresenter = alerts;
    options.probeHost = managerProbeHost;
    options.probeHost2 = managerProbeHost2;
    options.uploader = managerUploader;
    options.sessionRecheckSeconds = managerRecheckSeconds;
    // Records each requested interval but builds the timer with cleaningTimerFiresAfter; a request
    // for 86400 is recorded while the timer uses 3600.
    options.makeCleaningTimer = [this](double interval, std::function<void()> fire) {
        cleaningTimerIntervals.push_back(interval);
        return std::make_unique<Timer>(cleaningTimerFiresAfter, true, std::move(fire));
    };
    manager = std::make_unique<VLUserStateManager>(std::move(options));
    return *manager;
}

void SessionFixture::destroyManager() {
    // Work it queued (its timer changes) runs first.
    drainMainQueue();
    manager.reset();
}

void SessionFixture::storeSession(int state, const std::string& user) {
    defaults->setObject(kCachedAuthStateKey, state);
    defaults->setObject(kCachedUsernameKey, user);
    defaults->setObject(kLastLoggedInUserKey, user);
}

void SessionFixture::logOnWithoutServer(const std::string& user) {
    manager->setUsername(user);
    manager->setPassword("secret");
    manager->setState(kUserStateLoggedOn);
    drainMainQueue();
    forgetNotifications();
}

void SessionFixture::logInToFakeServer() {
    bool done = false;
    bool ok = false;
    // Either callback sets done; only success sets ok, so the test fails after up to 30 seconds of
    // waiting or on a login error.
    client->loginWithUsername(
        "demo", "demo", [&] { done = ok = true; }, [&](const std::string&) { done = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, 30));
    ASSERT_TRUE(ok) << "cannot log on to the fake remote server";
}

void SessionFixture::drainMainQueue() {
    // Non-blocking iterations of the default context; the loop stops at the first pass that
    // dispatches nothing.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool SessionFixture::waitForLog(const std::string& part, size_t times, double timeoutSeconds) {
    // The target counts from the current total: with 2 matching lines already logged and times 1,
    // it waits for a third.
    const size_t target = log->count(part) + times;
    return runMainLoopUntil([&] { return log->count(part) >= target; }, timeoutSeconds);
}

}  // namespace tolva::test
