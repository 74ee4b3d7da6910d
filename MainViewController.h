#pragma once
// The window's root screen: the page web view with the action bar above it,
// the local server it owns and delegates, the sync progress overlay, and the
// login and feedback screens presented over it.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>

#include "Classes/Networking/TolvaServer.h"
#include "Classes/Networking/TolvaServerDelegate.h"

namespace tolva {

class AlertPresenter;

class MainViewController : public TolvaServerDelegate {
  public:
    // Builds the whole view at once, creates, delegates and starts the local
    // server on `port`, loads the page when a session exists and adds the
    // observers. Call on the main thread after GTK is initialised.
    explicit MainViewController(int port = kTolvaServerDefaultPort);
    ~MainViewController() override;
    MainViewController(const MainViewController&) = delete;
    MainViewController& operator=(const MainViewController&) = delete;

    // The root view: put it into the window.
    GtkWidget* view();
    // Called by the application once the window is on screen (and again
    // whenever a screen that covered it is gone).
    void viewDidAppear();

    void loadIndex();

    WebKitWebView* webView();
    WebKitWebView* actionBarWebView();
    TolvaServer& server();
    // Alerts on this screen's window, queued behind any dialog or screen
    // already shown.
    std::shared_ptr<AlertPresenter> alertPresenter();

    void executeActionBarJavascript(const std::string& script,
                                    ScriptCompletion completionHandler) override;
    void executeWebViewJavascript(const std::string& script,
                                  ScriptCompletion completionHandler) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
