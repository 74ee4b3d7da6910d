/*
 * Drives the root screen in a real GTK window for tests. The fixture builds a MainViewController
 * over SessionFixture's session, puts its view in a window and waits for it to be mapped; TearDown
 * removes both before the session fixture goes. The waiting helpers spin the main loop so web
 * views, dialogs and the local server can progress, while HTTP requests go out from a worker
 * thread. Free functions walk a widget tree to find a dialog's buttons, labels and entry.
 */
#include "RootSupport.h"

#include <httplib.h>

#include <chrono>
#include <future>

#include "Platform/Dispatch.h"
#include "Platform/UI/WindowPresenter.h"
#include "support/MainLoop.h"

namespace tolva::test {

// Pre-order walk: a widget comes before its children, and siblings keep their order, so front() is
// the first match in tree order. A null root yields an empty list.
std::vector<GtkWidget*> findWidgets(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    std::vector<GtkWidget*> found;
    if (!root) return found;
    if (match(root)) found.push_back(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child)) {
        auto below = findWidgets(child, match);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

GtkWidget* findById(GtkWidget* root, const std::string& id) {
    const auto found = findWidgets(root, [&](GtkWidget* widget) {
        const char* own = gtk_buildable_get_buildable_id(GTK_BUILDABLE(widget));
        // Widgets without a builder id give null and never match.
        return own && id == own;
    });
    return found.empty() ? nullptr : found.front();
}

void RootScreenFixture::SetUp() {
    SessionFixture::SetUp();
    // Set after the base SetUp and before any makeScreen(), so a test body may still override
    // them.
    screenOptions.port = 0;
    screenOptions.postErrorEmail = "post-errors@tolva.test";
    screenOptions.progressFadeOutSeconds = 0.3;
}

void RootScreenFixture::TearDown() {
    // The screen holds pointers to the session and the remote client, so it must go before the
    // session fixture tears them down.
    destroyScreen();
    SessionFixture::TearDown();
}

void RootScreenFixture::makeScreen() {
    VLUserStateManager& session = manager ? *manager : makeManager();
    // The options are copied, so screenOptions itself never holds the session pointer.
    MainViewController::Options options = screenOptions;
    options.session = &session;
    options.services.remoteClient = client.get();
    screen = std::make_unique<MainViewController>(options);
    window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(window, windowWidth, windowHeight);
    gtk_window_set_child(window, screen->view());
    gtk_window_present(window);
    // A failed wait only leaves makeScreen; the calling test continues unless it checks for a
    // fatal failure.
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(screen->view()); }, 15));
}

void RootScreenFixture::destroyScreen() {
    // Safe to call twice: a test may destroy the screen itself, and TearDown calls it again.
    if (window) {
        gtk_window_destroy(window);
        window = nullptr;
    }
    screen.reset();
    drainMainQueue();
}

int RootScreenFixture::localPort() { return screen->server().port(); }

HttpReply RootScreenFixture::request(
    const std::string& method, const std::string& target, const std::string& body,
    double timeoutSeconds, const std::vector<std::pair<std::string, std::string>>& headers) {
    const int port = localPort();
    const httplib::Headers extra(headers.begin(), headers.end());
    // The blocking client runs on its own thread so this thread can keep running the main loop;
    // everything is captured by value.
    auto sent = std::async(std::launch::async, [=] {
        httplib::Client client("127.0.0.1", port);
        // Only whole seconds are kept: a 2.5-second time-out becomes 2.
        client.set_read_timeout(static_cast<time_t>(timeoutSeconds), 0);
        HttpReply reply;
        // Any method other than POST is sent as a GET without a body.
        httplib::Result result = method == "POST"
                                     ? client.Post(target.c_str(), extra, body, "application/json")
                                     : client.Get(target.c_str(), extra);
        // Without a result (no connection or a time-out) the reply keeps status 0 and an empty
        // body.
        if (result) {
            reply.status = result->status;
            reply.body = result->body;
        }
        return reply;
    });
    // The loop gets 5 seconds more than the client's own time-out; if it still gives up, get()
    // blocks until the client thread ends.
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        timeoutSeconds + 5))
        << "no reply to " << method << " " << target;
    return sent.get();
}

bool RootScreenFixture::waitForPageLoad(const std::string& uri, double timeoutSeconds) {
    WebKitWebView* view = screen->webView();
    return runMainLoopUntil(
        [&] {
            if (webkit_web_view_is_loading(view)) return false;
            if (uri.empty()) return true;
            const char* current = webkit_web_view_get_uri(view);
            return current && uri == current;
        },
        timeoutSeconds);
}

std::shared_ptr<ScriptOutcome> RootScreenFixture::startScript(ui::WebView& view,
                                                              const std::string& script) {
    auto outcome = std::make_shared<ScriptOutcome>();
    // The outcome is shared with the callback, so it stays valid even if the caller drops it
    // first; completions counts every call, so tests can catch a second one.
    view.evaluate(script, [outcome](Json result, std::optional<Error> error) {
        outcome->done = true;
        ++outcome->completions;
        outcome->result = std::move(result);
        outcome->error = std::move(error);
    });
    return outcome;
}

ScriptOutcome RootScreenFixture::runScript(ui::WebView& view, const std::string& script,
                                           double timeoutSeconds) {
    auto outcome = startScript(view, script);
    EXPECT_TRUE(runMainLoopUntil([&] { return outcome->done; }, timeoutSeconds))
        << "no completion for " << script;
    // After a time-out the copy has done false and an empty result.
    return *outcome;
}

GtkWindow* RootScreenFixture::currentDialog() { return screen->presenter()->currentDialog(); }

std::string RootScreenFixture::pageResultText(const std::string& script) {
    ScriptOutcome outcome = runScript(screen->pageView(), script);
    if (outcome.error) return "error: " + outcome.error->message;
    // For example, a result of 4 gives "4" and a null result gives "null".
    return outcome.result.is_string() ? outcome.result.get<std::string>() : outcome.result.dump();
}

GtkWindow* RootScreenFixture::waitForDialog(const std::string& title, double timeoutSeconds) {
    GtkWindow* found = nullptr;
    runMainLoopUntil(
        [&] {
            GtkWindow* dialog = currentDialog();
            // An unmapped dialog, or one with another title, keeps the wait going.
            if (!dialog || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return false;
            const char* shown = gtk_window_get_title(dialog);
            if (!shown || title != shown) return false;
            found = dialog;
            return true;
        },
        timeoutSeconds);
    return found;
}

bool pressButton(GtkWindow* dialog, const std::string& label) {
    auto buttons = findWidgets(GTK_WIDGET(dialog), [&](GtkWidget* widget) {
        if (!GTK_IS_BUTTON(widget)) return false;
        const char* text = gtk_button_get_label(GTK_BUTTON(widget));
        return text && label == text;
    });
    // Zero or several matching buttons press nothing, so an ambiguous label fails instead of
    // picking one.
    if (buttons.size() != 1) return false;
    // What a click ends in: the button's activation.
    return gtk_widget_activate(buttons.front());
}

std::vector<std::string> labelsOf(GtkWindow* dialog) {
    std::vector<std::string> texts;
    for (GtkWidget* label :
         findWidgets(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
        texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    return texts;
}

GtkEditable* entryOf(GtkWindow* dialog) {
    auto entries = findWidgets(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    return entries.empty() ? nullptr : GTK_EDITABLE(entries.front());
}

}  // namespace tolva::test
