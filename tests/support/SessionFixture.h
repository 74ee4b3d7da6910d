#pragma once
// A session manager on controllable seams (an in-memory keychain, fake
// reachability, recorded alerts, its own user defaults) over a
// RemoteAPIClient that talks HTTPS to a FakeRemoteServer, with the default
// store set up and empty. Records the session notifications and the log
// lines written while the test runs.
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/CookieStore.h"
#include "Platform/HttpClient.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Classes/Session/VLUserStateManager.h"
#include "support/FakeRemoteServer.h"
#include "support/StoreFixture.h"
#include "support/TestDoubles.h"

namespace tolva::test {

// Keeps every log line formatted as the file logger writes it.
class RecordingLogSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text();
    bool contains(const std::string& part);
    size_t count(const std::string& part);

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

  private:
    std::string lines_;  // GUARDED_BY(mutex_)
};

class SessionFixture : public StoreFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the manager, which runs its start-up.
    VLUserStateManager& makeManager();
    // A new HTTP client over `cookies` and a new remote client over it, both
    // trusting the fake server and asking `clientReachability`.
    void makeRemoteClient();
    // Destroys the manager (as at the end of a run); what it stored stays.
    void destroyManager();

    // What a run that ended in `state` left behind for `user`.
    void storeSession(int state, const std::string& user);
    // Logs the manager on as `user` without the remote server (as a login
    // success does), then lets the main queue deliver its notifications and
    // forgets them.
    void logOnWithoutServer(const std::string& user);
    // Logs the remote client in to the fake server as "demo" (the session
    // cookie lands in the cookie store); the manager is not involved.
    void logInToFakeServer();

    // Runs the main queue until nothing queued is left.
    static void drainMainQueue();
    // The session notifications delivered so far, in order.
    const std::vector<std::string>& notifications() const { return notifications_; }
    void forgetNotifications() { notifications_.clear(); }

    // Waits until the log shows `part` `times` times.
    bool waitForLog(const std::string& part, size_t times = 1, double timeoutSeconds = 15);

    FakeRemoteServer server;
    CookieStore cookies;
    std::unique_ptr<HttpClient> http;
    // The client's probes and the manager's watch and probes are separate,
    // so that each can be cut off on its own.
    FakeReachabilityService clientReachability{true};
    FakeReachabilityService sessionReachability{true};
    std::unique_ptr<RemoteAPIClient> client;
    InMemoryKeychain keychain;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<RecordingAlertPresenter> alerts;
    std::shared_ptr<RecordingLogSink> log;
    // The intervals asked of the cleaning-timer factory; the timers made fire
    // every `cleaningTimerFiresAfter` seconds instead.
    std::vector<double> cleaningTimerIntervals;
    double cleaningTimerFiresAfter = 3600;
    // What makeManager() gives the manager: its reachability service (none
    // for sessionReachability) and its watched and tested hosts.
    ReachabilityService* managerReachability = nullptr;
    std::string managerProbeHost = "watched.test";
    std::string managerProbeHost2 = "probed.test";
    // What makeManager() gives the manager as its uploader (none for the
    // program's) and its delay before it checks an unconfirmed session again.
    TolvaLogFileManager* managerUploader = nullptr;
    double managerRecheckSeconds = kSessionRecheckInterval;
    std::unique_ptr<VLUserStateManager> manager;

  private:
    std::vector<std::string> notifications_;
    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace tolva::test
