#pragma once
// The root screen in a real window, over a session of the fake remote
// server, and the user's hands: finding the dialog shown, pressing its
// buttons, typing into its entry; and the page's side: requests to the local
// server and scripts run in a web view.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MainViewController.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/UI/WebView.h"
#include "support/SessionFixture.h"

namespace tolva::test {

struct HttpReply {
    int status = 0;  // 0: no reply
    std::string body;
};

// The outcome of one script evaluation, filled when its completion runs.
struct ScriptOutcome {
    bool done = false;
    int completions = 0;
    Json result;
    std::optional<Error> error;
};

class RootScreenFixture : public SessionFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the manager unless the test made it (with the session stored by
    // storeSession() before, if any), then the screen in a shown window, as
    // the application does.
    void makeScreen();
    void destroyScreen();

    // The screen's local server's port.
    int localPort();

    // Sends a request from another thread while the main loop runs, as the
    // page does, with `headers` (name, value) besides the usual ones.
    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = "", double timeoutSeconds = 60,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
    HttpReply post(const std::string& target, const std::string& body) {
        return request("POST", target, body);
    }

    // Waits until the page web view has loaded (not loading, with `uri`
    // unless empty).
    bool waitForPageLoad(const std::string& uri = "", double timeoutSeconds = 30);

    // Starts a script in `view`; the outcome fills in when it completes.
    std::shared_ptr<ScriptOutcome> startScript(ui::WebView& view, const std::string& script);
    // Runs a script in `view` and waits for its outcome.
    ScriptOutcome runScript(ui::WebView& view, const std::string& script,
                            double timeoutSeconds = 30);
    // Runs a script in the page and gives its result as text (a text as it
    // is, anything else as JSON; "error: <message>" when it failed).
    std::string pageResultText(const std::string& script);

    // The dialog shown now (none when nothing is up).
    GtkWindow* currentDialog();
    // Waits for a dialog with that title; null after the time-out.
    GtkWindow* waitForDialog(const std::string& title, double timeoutSeconds = 15);

    GtkWindow* window = nullptr;
    std::unique_ptr<MainViewController> screen;
    // Given to the screen as its options; tests may change them before
    // makeScreen().
    MainViewController::Options screenOptions;
    // The window's default size, as makeScreen() asks for it.
    int windowWidth = 1024;
    int windowHeight = 700;
};

// Presses the button with `label` in `dialog` as a click would (it takes
// effect a moment later, as a click's does). False when there is not exactly
// one such button.
bool pressButton(GtkWindow* dialog, const std::string& label);
// The text of every label in `dialog`, in tree order.
std::vector<std::string> labelsOf(GtkWindow* dialog);
// The entry of a prompt (null when it has none).
GtkEditable* entryOf(GtkWindow* dialog);

// Every widget under `root` (itself included) for which `match` holds, in
// tree order.
std::vector<GtkWidget*> findWidgets(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
// The widget of `root`'s tree with that GtkBuilder id, or null.
GtkWidget* findById(GtkWidget* root, const std::string& id);

}  // namespace tolva::test
