#pragma once
// A WebKitWebView owned by one object: loads, script evaluation with one
// completion per call, and the page's script dialogs and failed loads handed
// to the owner's handlers.
//
// Main thread only. Handlers and completions run on the main thread, on a
// later turn of the main loop than the call or signal that caused them; no
// handler runs once the WebView is destroyed, and destroying it ends every
// evaluation still running with kWebViewGoneMessage.
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Json.h"

namespace tolva::ui {

inline constexpr const char* kWebViewErrorDomain = "WebView";
// The message of an evaluation ended because its web view went away.
inline constexpr const char* kWebViewGoneMessage = "The web view went away";

// One script dialog of the page (alert, confirm, prompt, before-unload
// confirm). The page's script waits until the dialog is answered. Answering
// closes it; a dialog dropped unanswered is closed as cancelled (confirm
// false, prompt none), so the page never waits for ever.
class ScriptDialog {
  public:
    enum class Kind { Alert, Confirm, Prompt, BeforeUnloadConfirm };

    // Takes a reference to `dialog`.
    explicit ScriptDialog(WebKitScriptDialog* dialog);
    ~ScriptDialog();
    ScriptDialog(const ScriptDialog&) = delete;
    ScriptDialog& operator=(const ScriptDialog&) = delete;

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The prompt's default text; empty for other kinds.
    const std::string& defaultText() const { return defaultText_; }

    // Each closes the dialog; only the first answer counts.
    void acknowledge();                                  // alert
    void confirm(bool confirmed);                        // confirm, before-unload
    void answerPrompt(std::optional<std::string> text);  // prompt (none: cancelled)
    bool answered() const { return dialog_ == nullptr; }

  private:
    void close();

    WebKitScriptDialog* dialog_;
    Kind kind_;
    std::string message_;
    std::string defaultText_;
};

class WebView {
  public:
    // result: the script's value as JSON (null for undefined, null and values
    // JSON cannot hold); error: set, with the script's error message, when
    // the evaluation failed. Exactly one call per evaluation.
    using ScriptCompletion = std::function<void(Json result, std::optional<Error> error)>;
    // Receives the dialog; it may answer at once or keep it to answer later.
    using ScriptDialogHandler = std::function<void(std::shared_ptr<ScriptDialog> dialog)>;
    // A load that failed: whether it failed before the page started to arrive
    // (provisional), the URI and WebKit's error.
    using LoadFailedHandler =
        std::function<void(bool provisional, const std::string& uri, const GError& error)>;
    // Why the web content process of the page ended.
    enum class ProcessEnd { Crashed, ExceededMemoryLimit, EndedByShell };
    // The page's web content process has ended and the view shows nothing
    // that works. Runs on a later turn of the main loop than WebKit's signal.
    using ProcessEndedHandler = std::function<void(ProcessEnd why)>;

    WebView();
    // Completes the evaluations still running with kWebViewGoneMessage and
    // releases the web view (the widget goes when its parent lets it go).
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    WebKitWebView* webView() const { return view_; }
    GtkWidget* widget() const { return GTK_WIDGET(view_); }

    void loadURI(const std::string& uri);
    // Loads `html` with no base URI.
    void loadHTML(const std::string& html);
    // Ends the page shown and loads an empty one. The page stops at once:
    // its web content process is ended (a view sharing that process loses
    // its page too), its running evaluations end with an error, and the
    // dialogs it asked for that the handler has not received yet are closed
    // as cancelled. Answer those the handler holds before calling this.
    void endPage();
    bool isLoading() const;

    // Runs `script` in the main frame. The completion runs once, later, on
    // the main thread, never from inside this call.
    void evaluate(const std::string& script, ScriptCompletion completion);

    // With no handler, WebKit's own dialogs are shown.
    void setScriptDialogHandler(ScriptDialogHandler handler);
    // With a handler, WebKit's error page is not shown.
    void setLoadFailedHandler(LoadFailedHandler handler);
    // endPage() ends the process too: that end comes as EndedByShell.
    void setProcessEndedHandler(ProcessEndedHandler handler);

    struct Evaluation;

  private:
    struct Handlers;

    WebKitWebView* view_;
    GCancellable* cancellable_;
    std::shared_ptr<Handlers> handlers_;
    // The evaluations that may still be running.
    std::vector<std::weak_ptr<Evaluation>> running_;
};

// WebKit's error -> our error type (domain: the GError's domain name).
Error errorFromGError(const GError& error);

}  // namespace tolva::ui
