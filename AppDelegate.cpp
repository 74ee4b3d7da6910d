#include "AppDelegate.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "Classes/Logging/DDVelmoLiveLogger.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "MainViewController.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Config.h"
#include "Platform/CrashReporter.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Files.h"
#include "Platform/HostedLog.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

// A policy file larger than this is not a configuration; it is ignored.
constexpr std::uintmax_t kManagedConfigurationMaxBytes = 1 << 20;

// The window's size when it is not maximised.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 800;

void usage() {
    std::fprintf(stderr,
                 "usage: tolva [--port N]\n"
                 "  --port N   the local server listens on port N (default 36869, or "
                 "$TOLVA_PORT)\n");
}

// The port of the command line, else $TOLVA_PORT, else the default; none for
// a command line that is not understood.
std::optional<int> portFromCommandLine(int argc, char** argv) {
    std::optional<std::string> text;
    if (const char* env = std::getenv("TOLVA_PORT"); env && *env) text = env;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            text = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    if (!text) return kTolvaServerDefaultPort;
    return parsePort(*text);
}

// What the window shows in place of the root screen when the program cannot
// start: a heading, the reason (selectable, so that it can be copied into a
// support note) and what to do.
GtkWidget* startFailureView(const std::string& reason) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    gtk_widget_set_size_request(box, 480, -1);

    GtkWidget* heading = gtk_label_new(kStartFailureHeading);
    gtk_widget_add_css_class(heading, "title-2");
    gtk_box_append(GTK_BOX(box), heading);

    GtkWidget* message = gtk_label_new(reason.c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(message), TRUE);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_box_append(GTK_BOX(box), message);

    GtkWidget* advice = gtk_label_new(kStartFailureAdvice);
    gtk_label_set_wrap(GTK_LABEL(advice), TRUE);
    gtk_label_set_xalign(GTK_LABEL(advice), 0);
    gtk_widget_add_css_class(advice, "dim-label");
    gtk_box_append(GTK_BOX(box), advice);
    return box;
}

// The policy file as an object; null when it is absent, too large or not a
// JSON object, or not a regular file (each logged).
Json readManagedConfigurationFile(const std::filesystem::path& file) {
    std::string why;
    const std::optional<std::string> text =
        readRegularFile(file, &why, kManagedConfigurationMaxBytes);
    if (!text) {
        if (!why.empty()) {
            VLOG_WARN("The managed configuration {} cannot be read ({}); ignored", file.string(),
                      why);
        }
        return nullptr;
    }
    Json parsed = parseJson(*text);
    if (!parsed.is_object()) {
        VLOG_WARN("The managed configuration {} is not a JSON object; ignored", file.string());
        return nullptr;
    }
    return parsed;
}

void onActivate(GtkApplication* application, gpointer data) {
    auto* delegate = static_cast<AppDelegate*>(data);
    if (!delegate->window()) {
        delegate->applicationDidFinishLaunching(application);
    } else {
        gtk_window_present(delegate->window());
    }
}

void onShutdown(GApplication*, gpointer data) {
    static_cast<AppDelegate*>(data)->applicationWillTerminate();
}

gboolean onStopSignal(gpointer data) {
    g_application_quit(G_APPLICATION(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int AppDelegate::run(int argc, char** argv) {
    const std::optional<int> port = portFromCommandLine(argc, argv);
    if (!port) {
        usage();
        return 2;
    }
    Dispatch::markMainThread();

    Options options;
    options.port = *port;
    AppDelegate delegate(std::move(options));
    // One program on the usual port: a second start shows the first one's
    // window. Programs on ports of their own (tests, a second demo) run side
    // by side.
    const auto flags = *port == kTolvaServerDefaultPort ? static_cast<GApplicationFlags>(0)
                                                        : G_APPLICATION_NON_UNIQUE;
    GtkApplication* application = gtk_application_new(kApplicationID, flags);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), &delegate);
    g_signal_connect(application, "shutdown", G_CALLBACK(onShutdown), &delegate);
    const guint sigint = g_unix_signal_add(SIGINT, onStopSignal, application);
    const guint sigterm = g_unix_signal_add(SIGTERM, onStopSignal, application);

    // Our options are read above; the application sees the program name only.
    char* applicationArgv[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, applicationArgv);

    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_object_unref(application);
    return delegate.startFailure() ? 1 : status;
}

AppDelegate::AppDelegate() : AppDelegate(Options()) {}

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), liveLogger_(std::make_shared<DDVelmoLiveLogger>()) {
    if (!options_.clock) options_.clock = Clock::system();
}

AppDelegate::~AppDelegate() {
    *alive_ = false;
    if (syncCheck_.joinable()) syncCheck_.join();
    // Not terminated: the window and its surface may outlive the delegate,
    // so they must neither call it nor clear its fields.
    if (watchedSurface_) {
        g_signal_handlers_disconnect_by_data(watchedSurface_, this);
        g_object_remove_weak_pointer(G_OBJECT(watchedSurface_),
                                     reinterpret_cast<gpointer*>(&watchedSurface_));
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
}

bool AppDelegate::applicationDidFinishLaunching(GtkApplication* application) {
    // An activation that arrives while the start-up waits for the store (a
    // second start of the program) finds it under way.
    if (launching_) return true;
    VLOG_TRACE();
    // Nothing starts without a home, a bundle and a configuration that can
    // be read: the crash reporter and the loggers need the home's folders,
    // and a configuration read in part could open the store with the wrong
    // passphrase (and so move the clinician's queued writes aside).
    if (std::optional<std::string> problem = startupProblem()) {
        VLOG_ERROR("Tolva cannot start: {}", *problem);
        showStartFailure(application, *problem);
        return true;
    }
    launching_ = true;
    CrashReporter::start([](const auto& file, const auto& name, auto done) {
        TolvaLogFileManager::sharedInstance().uploadFileToUserFolder(file, name, std::move(done));
    });
    Store::setupEncryptedAutoMigratingCoreDataStack();
    // The store must be open before the root screen starts the local server
    // and the session: closed, it would answer as if nothing were cached or
    // queued.
    const std::optional<Error> storeFailure = Store::waitForDefaultStore();
    // System log, console and the rotating file logger (2 MiB a file, 10
    // files, rolled by size only).
    logging::setUp();
    logStartupWarnings();
    if (storeFailure) {
        VLOG_ERROR("Tolva cannot start: {}", storeFailure->message);
        launching_ = false;
        showStartFailure(application, storeFailure->message);
        return true;
    }
    HostedLog::sharedInstance().setToken(Config::shared().string("hosted_log_token"));
    // liveLogger_ exists since construction; readAppSettings adds it.

    createWindow(application);
    viewController_ = std::make_unique<MainViewController>(options_.port);
    gtk_window_set_child(window_, viewController_->view());
    connectWindowState();
    gtk_window_present(window_);

    // The requests and replies of the HTTP client are logged by the remote
    // client itself ("SEND:", "RECV:", "FAIL:" lines); nothing to start here.
    readAppSettings();
    launching_ = false;
    // Becoming active follows the start-up, as the platform's call would.
    windowStateChanged();
    return true;
}

void AppDelegate::showStartFailure(GtkApplication* application, const std::string& reason) {
    startFailure_ = reason;
    createWindow(application);
    // No life cycle: nothing runs that becoming active would start.
    gtk_window_set_child(window_, startFailureView(reason));
    gtk_window_present(window_);
}

void AppDelegate::createWindow(GtkApplication* application) {
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    gtk_window_set_title(window_, Bundle::displayName().c_str());
    gtk_window_set_icon_name(window_, kApplicationID);
    // The screen's bounds: maximised, and at most the main monitor's size
    // while it is not.
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
    if (monitors && g_list_model_get_n_items(monitors) > 0) {
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
        GdkRectangle bounds{};
        gdk_monitor_get_geometry(monitor, &bounds);
        if (bounds.width > 0 && bounds.height > 0) {
            width = std::min(width, bounds.width);
            height = std::min(height, bounds.height);
        }
        g_object_unref(monitor);
    }
    gtk_window_set_default_size(window_, width, height);
    gtk_window_maximize(window_);
}

void AppDelegate::connectWindowState() {
    g_signal_connect(window_, "map", G_CALLBACK(onWindowMapChanged), this);
    g_signal_connect(window_, "unmap", G_CALLBACK(onWindowMapChanged), this);
}

void AppDelegate::onWindowMapChanged(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    // The toplevel surface exists once the window is realized; its
    // minimised state is watched from the first mapping on.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (surface && surface != self->watchedSurface_ && GDK_IS_TOPLEVEL(surface)) {
        if (self->watchedSurface_) {
            g_signal_handlers_disconnect_by_data(self->watchedSurface_, self);
            g_object_remove_weak_pointer(G_OBJECT(self->watchedSurface_),
                                         reinterpret_cast<gpointer*>(&self->watchedSurface_));
        }
        self->watchedSurface_ = surface;
        g_object_add_weak_pointer(G_OBJECT(surface),
                                  reinterpret_cast<gpointer*>(&self->watchedSurface_));
        g_signal_connect(surface, "notify::state", G_CALLBACK(onSurfaceStateChanged), self);
    }
    self->windowStateChanged();
}

void AppDelegate::onSurfaceStateChanged(GObject*, GParamSpec*, gpointer data) {
    static_cast<AppDelegate*>(data)->windowStateChanged();
}

void AppDelegate::windowStateChanged() {
    if (terminated_ || launching_ || !window_) return;
    bool minimised = false;
    if (watchedSurface_) {
        minimised = (gdk_toplevel_get_state(GDK_TOPLEVEL(watchedSurface_)) &
                     GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    }
    const bool active = gtk_widget_get_mapped(GTK_WIDGET(window_)) && !minimised;
    if (active == active_) return;
    active_ = active;
    if (active) {
        if (everActive_) {
            applicationWillEnterForeground();
        } else {
            everActive_ = true;
            if (viewController_) viewController_->viewDidAppear();
        }
        applicationDidBecomeActive();
    } else {
        applicationWillResignActive();
        applicationDidEnterBackground();
    }
}

void AppDelegate::applicationWillResignActive() {
    VLOG_TRACE();
    NotificationCenter::defaultCenter().post(kApplicationResignActiveNotification);
}

void AppDelegate::applicationDidEnterBackground() { VLOG_TRACE(); }

void AppDelegate::applicationWillEnterForeground() { VLOG_TRACE(); }

void AppDelegate::applicationDidBecomeActive() {
    VLOG_TRACE();
    NotificationCenter::defaultCenter().post(kApplicationBecomeActiveNotification);
    readAppSettings();
    checkIfSynced();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    VLOG_TRACE();
    if (watchedSurface_) {
        g_signal_handlers_disconnect_by_data(watchedSurface_, this);
        g_object_remove_weak_pointer(G_OBJECT(watchedSurface_),
                                     reinterpret_cast<gpointer*>(&watchedSurface_));
        watchedSurface_ = nullptr;
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        gtk_window_destroy(window_);
        window_ = nullptr;
    }
    // The root screen takes its local server with it: requests that wait on
    // the main queue are answered (503) and the server's threads joined.
    const bool launched = viewController_ != nullptr;
    viewController_.reset();
    if (syncCheck_.joinable()) syncCheck_.join();

    stopSessionAndNetwork(launched);

    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    logging::removeSink(liveLogger_);
    logging::flush();
}

bool AppDelegate::openURL(const std::string&) { return true; }

std::string AppDelegate::appVersionNumberDisplayString() const {
    return tolva::appVersionNumberDisplayString();
}

Json AppDelegate::managedConfiguration() {
    Json managed = UserDefaults::standard().objectForKey(kManagedConfigurationKey);
    return managed.is_object() ? managed : Json(nullptr);
}

void AppDelegate::readAppSettings() {
    VLOG_TRACE();
    applyManagedDomain();
    applyLiveLogging();
    if (VLSharedSettings::sendLogs()) startSupportChain(kSendLogsNote, false);
    if (VLSharedSettings::panicMode()) startSupportChain(kPanicModeNote, true);
}

void AppDelegate::loadManagedConfiguration() {
    // The policy file is the source; the settings key shows what it holds
    // now (and nothing once it is gone). Written only when it changed.
    const Json fromFile = readManagedConfigurationFile(options_.managedConfigurationFile);
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.objectForKey(kManagedConfigurationKey) == fromFile) return;
    if (fromFile.is_null()) {
        defaults.removeObjectForKey(kManagedConfigurationKey);
    } else {
        defaults.setObject(kManagedConfigurationKey, fromFile);
    }
}

void AppDelegate::applyManagedDomain() {
    loadManagedConfiguration();
    const Json managed = managedConfiguration();
    if (!managed.is_object()) return;
    const auto entry = managed.find("domain");
    if (entry == managed.end()) return;
    if (!entry->is_string()) {
        VLOG_WARN("The managed configuration's \"domain\" is not a text; ignored");
        return;
    }
    const std::string domain = entry->get<std::string>();
    if (domain.empty() || domain == VLSharedSettings::serverDomain()) return;
    VLOG_VERBOSE("The managed configuration sets the server domain to {}", domain);
    VLSharedSettings::setServerDomain(domain);
}

void AppDelegate::applyLiveLogging() {
    const spdlog::sink_ptr sink = liveLogger_;
    if (VLSharedSettings::liveLogging()) {
        // Already added: its removal is pending; no second one.
        if (logging::hasSink(sink)) return;
        logging::addSink(sink);
        // Removes the sink whenever it finds it added, also when it was
        // removed and added again meanwhile (the next activation adds it back).
        Dispatch::mainAfter(options_.liveLoggingSeconds, [sink] {
            if (logging::hasSink(sink)) logging::removeSink(sink);
        });
    } else if (logging::hasSink(sink)) {
        logging::removeSink(sink);
    }
}

void AppDelegate::startSupportChain(const char* note, bool panic) {
    TolvaFeedback& feedback =
        options_.feedback ? *options_.feedback : TolvaFeedback::sharedInstance();
    TolvaLogFileManager* uploader =
        options_.logFileManager ? options_.logFileManager : &TolvaLogFileManager::sharedInstance();
    const std::string email =
        options_.supportEmail.value_or(Config::shared().string("support_email"));
    std::function<void(int)> setState = options_.setState;
    if (!setState) {
        setState = [](int state) { VLUserStateManager::sharedInstance().setState(state); };
    }
    // Every result is ignored: a failed note still uploads, a failed upload
    // still clears the switch (and still logs off).
    feedback.postFeedbackWithContent(
        note, email, [uploader, panic, setState](bool, const std::optional<Error>&) {
            uploader->uploadLogFiles([panic, setState](bool, std::optional<Error>) {
                if (panic) {
                    VLSharedSettings::setPanicMode(false);
                    setState(kUserStateLoggedOff);
                } else {
                    VLSharedSettings::setSendLogs(false);
                }
            });
        });
}

std::shared_ptr<AlertPresenter> AppDelegate::alertPresenter() const {
    if (options_.alertPresenter) return options_.alertPresenter;
    if (viewController_) return viewController_->alertPresenter();
    return std::make_shared<LoggingAlertPresenter>();
}

void AppDelegate::checkIfSynced(std::function<void(bool reminded)> done) {
    VLOG_TRACE();
    auto finish = [done](bool reminded) {
        if (done) Dispatch::main([done, reminded] { done(reminded); });
    };
    const auto lastSync = VLSharedSettings::lastSyncTime();
    if (!lastSync) return finish(false);
    if (options_.clock->now() - *lastSync <=
        std::chrono::duration<double>(kSyncReminderAgeSeconds)) {
        return finish(false);
    }
    // A check still reading the queue answers for this one too.
    if (syncCheckRunning_->load()) return finish(false);
    if (syncCheck_.joinable()) syncCheck_.join();

    // The queue may be long: it is read off the main thread.
    syncCheckRunning_->store(true);
    syncCheck_ = std::thread([this, running = syncCheckRunning_, alive = alive_, done] {
        const Json queue = CachedPost::fetchUnsyncedWithQueryID(std::nullopt);
        const bool waiting = queue.is_array() && !queue.empty();
        // Cleared before the answer is posted: a check that follows the
        // answer starts its own read.
        running->store(false);
        Dispatch::main([this, alive, done, waiting] {
            if (!*alive) return;
            bool reminded = false;
            if (waiting) {
                const bool online = options_.clientHasInternet ? options_.clientHasInternet() : [] {
                    VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
                    return session && session->clientHasInternet();
                }();
                if (online) {
                    alertPresenter()->present(
                        Alert{kSyncReminderTitle, kSyncReminderMessage, {"OK"}}, nullptr);
                    reminded = true;
                }
            }
            if (done) done(reminded);
        });
    });
}

}  // namespace tolva
