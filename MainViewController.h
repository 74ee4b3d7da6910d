#pragma once
// The window's root screen: the page web view with the action bar above it,
// the local server it owns and delegates, the sync progress overlay, and the
// login and feedback screens presented over it.
//
// The page web view shows only pages of the screen's own server: while that
// server does not listen (another program holds its port), the page says so
// instead, and a start that fails takes the session's page off. While the
// window is in the background the server keeps its port and holds the
// page's requests until the window is active again. A web view whose
// content process ends (a crash) shows its content again.
//
// Main thread only. The server calls the script operations on the main
// queue; every observer of the screen runs there.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Classes/Networking/TolvaServer.h"
#include "Classes/Networking/TolvaServerDelegate.h"

namespace tolva {

class AlertPresenter;
class LoginViewController;
class VLUserStateManager;

namespace ui {
class ProgressCircle;
class WebView;
class WindowPresenter;
}  // namespace ui

// The action bar's heights and the time a change of height takes.
inline constexpr int kActionBarShownHeight = 50;
inline constexpr double kActionBarAnimationSeconds = 0.33;
// How long the progress overlay takes to fade out.
inline constexpr double kProgressFadeOutSeconds = 2.0;
inline constexpr int kSpinnerSize = 250;
// The smallest root view (and so window): the login screen with its tools
// and a two-line error, and the feedback sheet, fit whole.
inline constexpr int kRootMinimumWidth = 600;
inline constexpr int kRootMinimumHeight = 620;
// The title of the page shown instead of the session's page while the local
// server does not listen on its port.
inline constexpr const char* kServerUnavailableTitle = "Tolva cannot show its pages";

class MainViewController : public TolvaServerDelegate {
  public:
    struct Options {
        // The local server's port; 0 picks a free one (tests).
        int port = kTolvaServerDefaultPort;
        // Empty: the bundle's "www".
        std::filesystem::path documentRoot;
        // The session; the program's (VLUserStateManager::sharedInstance())
        // when null. Must outlive the screen.
        VLUserStateManager* session = nullptr;
        // Given to the server. The alert presenter is always the screen's;
        // clientHasInternet, username and setState, when empty, are the
        // session's; feedback and logFileManager, when null, the shared ones
        // (the failed-post note uses them too).
        TolvaServer::Services services;
        // The failed-post note's address; empty: the configuration's
        // "post_error_email".
        std::string postErrorEmail;
        double progressFadeOutSeconds = kProgressFadeOutSeconds;
        double actionBarAnimationSeconds = kActionBarAnimationSeconds;
    };

    // Builds the whole view at once, creates, delegates and starts the local
    // server on `port`, loads the page when a session exists and adds the
    // observers. Call on the main thread after GTK is initialised.
    explicit MainViewController(int port = kTolvaServerDefaultPort);
    explicit MainViewController(Options options);
    // Removes the observers, shuts the server down, takes the dialogs and
    // screens off (their completions run as closed) and ends the running
    // scripts with an error.
    ~MainViewController() override;
    MainViewController(const MainViewController&) = delete;
    MainViewController& operator=(const MainViewController&) = delete;

    // The root view: put it into the window.
    GtkWidget* view();
    // Called by the application once the window is on screen; the screen
    // calls it itself again whenever a screen presented over it has gone.
    // Presents the login screen when the session is logged off.
    void viewDidAppear();

    // Loads "http://localhost:<server's port>" in the page web view. While
    // the server does not listen, the page says instead which port another
    // program holds (or why the server cannot listen), and the session's
    // page is loaded once a start of the server (at an activation) listens.
    void loadIndex();

    WebKitWebView* webView();
    WebKitWebView* actionBarWebView();
    ui::WebView& pageView();
    ui::WebView& actionBarView();
    TolvaServer& server();
    // Alerts on this screen's window, queued behind any dialog or screen
    // already shown.
    std::shared_ptr<AlertPresenter> alertPresenter();
    // The same object: dialogs, prompts and screens over this screen.
    std::shared_ptr<ui::WindowPresenter> presenter();

    // The action bar's height now (0 to 50; in between while it moves).
    int actionBarHeight() const;
    // The progress overlay's parts while they exist, else null.
    GtkWidget* spinner() const;
    ui::ProgressCircle* progressCircle() const;
    // The login screen last presented, until "UserIsLoggedOn".
    std::shared_ptr<LoginViewController> loginViewController() const;

    void executeActionBarJavascript(const std::string& script,
                                    ScriptCompletion completionHandler) override;
    void executeWebViewJavascript(const std::string& script,
                                  ScriptCompletion completionHandler) override;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolva
