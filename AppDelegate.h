#pragma once
// The application: a GtkApplication whose start-up, life cycle, settings
// reading and sync reminder are the delegate's.
//
// Threads: everything here runs on the main thread. The support chains of
// readAppSettings() complete on the main queue (the feedback client and the
// uploads report there). checkIfSynced() reads the queue of unsynced writes
// on a thread of its own and finishes on the main queue; that thread is
// joined before the delegate goes away.
//
// Life cycle: the window shown (mapped and not minimised) is "active"; hidden
// or minimised is "inactive" (focus changes alone change nothing). Becoming
// active posts "ApplicationBecomeActive", reads the settings and checks the
// sync; becoming inactive posts "ApplicationResignActive". Quitting (the
// window closed, SIGINT or SIGTERM) tears down the root screen and its local
// server, the session, the remote client, reachability, the HTTP client's
// thread, the store and the logs, in that order.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Classes/Networking/TolvaServer.h"
#include "Platform/Json.h"

namespace tolva {

class AlertPresenter;
class Clock;
class DDVelmoLiveLogger;
class MainViewController;
class TolvaFeedback;
class TolvaLogFileManager;

inline constexpr const char* kApplicationID = "app.tolva.Tolva";
inline constexpr const char* kApplicationBecomeActiveNotification = "ApplicationBecomeActive";
inline constexpr const char* kApplicationResignActiveNotification = "ApplicationResignActive";
// The settings key under which the device's managed configuration is read.
inline constexpr const char* kManagedConfigurationKey = "com.apple.configuration.managed";
// The system policy file that holds the managed configuration.
inline constexpr const char* kManagedConfigurationFile = "/etc/tolva/managed.json";

inline constexpr double kLiveLoggingSeconds = 1800;
inline constexpr double kSyncReminderAgeSeconds = 86400;

inline constexpr const char* kSendLogsNote = "Send Logs!!";
inline constexpr const char* kPanicModeNote = "Panic Mode!!";
inline constexpr const char* kSyncReminderTitle = "Sync Reminder";
// The window's heading and advice when the program cannot start.
inline constexpr const char* kStartFailureHeading = "Tolva cannot start";
inline constexpr const char* kStartFailureAdvice =
    "Nothing has been changed. Close this window, put the cause right and start Tolva again.";
inline constexpr const char* kSyncReminderMessage =
    "You have unsynced data and haven't synced in over 24 hours. Please sync your device as soon "
    "as possible.";

class AppDelegate {
  public:
    // The services the delegate uses. Each left empty means the program's own.
    struct Options {
        // The local server's port (0: a free one).
        int port = kTolvaServerDefaultPort;
        std::filesystem::path managedConfigurationFile = kManagedConfigurationFile;
        // How long live logging stays on after a settings read switched it on.
        double liveLoggingSeconds = kLiveLoggingSeconds;
        // Default: TolvaFeedback::sharedInstance().
        TolvaFeedback* feedback = nullptr;
        // Default: TolvaLogFileManager::sharedInstance().
        TolvaLogFileManager* logFileManager = nullptr;
        // The address of the support notes. Default: the configuration's
        // "support_email".
        std::optional<std::string> supportEmail;
        // Logs the user off at the end of the panic chain. Default: the
        // session manager's setState().
        std::function<void(int state)> setState;
        // Whether the device is online. Default: the session manager's
        // clientHasInternet() (false before the manager exists).
        std::function<bool()> clientHasInternet;
        // Shows the sync reminder. Default: the root screen's, else one that
        // logs the alert.
        std::shared_ptr<AlertPresenter> alertPresenter;
        // Judges the age of the last sync. Default: the system clock.
        std::shared_ptr<const Clock> clock;
    };

    // Runs the application with the command line ("--port N", else
    // $TOLVA_PORT, else 36869; parsePort() reads either); returns its exit
    // status: 0 after a normal quit or SIGINT/SIGTERM, 1 when it could not
    // start (its window showed why until closed), 2 for a bad command line.
    static int run(int argc, char** argv);

    // With the program's services.
    AppDelegate();
    explicit AppDelegate(Options options);
    // Joins the sync check's thread. Does not tear the process's services
    // down (applicationWillTerminate() does).
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- the life cycle, called by the application on the main thread.
    // Start-up: crash reporter, store, loggers, hosted-log token, live log
    // sink (not added), window, root screen, settings. Returns true.
    //
    // A start that cannot go on shows the window with the reason in place
    // of the root screen (no local server, no session, no login form) and
    // sets startFailure(): when startupProblem() finds a cause (before
    // anything else starts), or when the store stays closed once its set-up
    // has ended (the loggers are set up then, so that the log keeps it).
    bool applicationDidFinishLaunching(GtkApplication* application);
    // Why the program could not start, or none.
    const std::optional<std::string>& startFailure() const { return startFailure_; }
    void applicationWillResignActive();
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void applicationDidBecomeActive();
    // Tears the services down in the order of the opening comment. Once only.
    void applicationWillTerminate();
    // Accepts every URL and does nothing with it.
    bool openURL(const std::string& url);

    // "Version <short version> (<build>)", the text every feedback note carries.
    std::string appVersionNumberDisplayString() const;

    // Applies the managed configuration's "domain", the live logging switch
    // and the send-logs and panic switches (each starts its chain: a note,
    // then whatever its result the log upload, then whatever that result the
    // switch cleared; the panic chain then logs the user off).
    void readAppSettings();
    // Shows the sync reminder when a last sync is recorded, lies more than
    // 86400 s back, writes wait in the queue and the device is online.
    // `done`, when given, runs once on the main queue when the check has
    // ended, with whether the reminder was presented.
    void checkIfSynced(std::function<void(bool reminded)> done = nullptr);

    // The managed configuration as the settings hold it once readAppSettings
    // has read the policy file: an object, or null.
    static Json managedConfiguration();

    GtkWindow* window() const { return window_; }
    MainViewController* viewController() const { return viewController_.get(); }
    const std::shared_ptr<DDVelmoLiveLogger>& liveLogger() const { return liveLogger_; }
    // Whether the application is active (window shown and not minimised).
    bool isActive() const { return active_; }

  private:
    // Creates window_, titled and sized, not yet shown.
    void createWindow(GtkApplication* application);
    void showStartFailure(GtkApplication* application, const std::string& reason);
    void loadManagedConfiguration();
    void applyManagedDomain();
    void applyLiveLogging();
    void startSupportChain(const char* note, bool panic);
    std::shared_ptr<AlertPresenter> alertPresenter() const;
    // Called whenever the window's mapping or minimised state changes.
    void windowStateChanged();
    void connectWindowState();

    static void onWindowMapChanged(GtkWidget* widget, gpointer self);
    static void onSurfaceStateChanged(GObject* surface, GParamSpec*, gpointer self);

    Options options_;
    std::shared_ptr<DDVelmoLiveLogger> liveLogger_;
    GtkWindow* window_ = nullptr;  // owned by the application once created
    std::unique_ptr<MainViewController> viewController_;
    bool active_ = false;
    bool everActive_ = false;
    // Set while the start-up runs: the window's first showing counts once
    // the start-up has ended.
    bool launching_ = false;
    bool terminated_ = false;
    std::optional<std::string> startFailure_;
    GdkSurface* watchedSurface_ = nullptr;

    // The sync check's reader of the queue; joined before a new one starts
    // and at destruction.
    std::thread syncCheck_;
    std::shared_ptr<std::atomic<bool>> syncCheckRunning_ =
        std::make_shared<std::atomic<bool>>(false);
    // False once the delegate is gone; read by completions on the main queue.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolva
