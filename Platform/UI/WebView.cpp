#include "Platform/UI/WebView.h"

#include <utility>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva::ui {

Error errorFromGError(const GError& error) {
    Error converted;
    converted.domain = g_quark_to_string(error.domain);
    converted.code = error.code;
    converted.message = error.message ? error.message : "";
    return converted;
}

// ---------------------------------------------------------------- ScriptDialog

namespace {

ScriptDialog::Kind kindOf(WebKitScriptDialog* dialog) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            return ScriptDialog::Kind::Alert;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            return ScriptDialog::Kind::Confirm;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            return ScriptDialog::Kind::Prompt;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            break;
    }
    return ScriptDialog::Kind::BeforeUnloadConfirm;
}

}  // namespace

ScriptDialog::ScriptDialog(WebKitScriptDialog* dialog)
    : dialog_(webkit_script_dialog_ref(dialog)), kind_(kindOf(dialog)) {
    const char* message = webkit_script_dialog_get_message(dialog);
    message_ = message ? message : "";
    if (kind_ == Kind::Prompt) {
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        defaultText_ = text ? text : "";
    }
}

ScriptDialog::~ScriptDialog() {
    // Unanswered: WebKit's defaults for a closed dialog are "cancelled".
    close();
}

void ScriptDialog::acknowledge() { close(); }

void ScriptDialog::confirm(bool confirmed) {
    if (!dialog_) return;
    if (kind_ == Kind::Confirm || kind_ == Kind::BeforeUnloadConfirm) {
        webkit_script_dialog_confirm_set_confirmed(dialog_, confirmed);
    }
    close();
}

void ScriptDialog::answerPrompt(std::optional<std::string> text) {
    if (!dialog_) return;
    // A prompt that is closed without a text set answers null to the page.
    if (kind_ == Kind::Prompt && text) webkit_script_dialog_prompt_set_text(dialog_, text->c_str());
    close();
}

void ScriptDialog::close() {
    if (!dialog_) return;
    WebKitScriptDialog* dialog = std::exchange(dialog_, nullptr);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}

// ---------------------------------------------------------------- WebView

struct WebView::Handlers {
    ScriptDialogHandler scriptDialog;
    LoadFailedHandler loadFailed;
    ProcessEndedHandler processEnded;
    // Counts the pages ended by endPage(): a dialog of an ended page is not
    // handed over.
    unsigned endedPages = 0;
};

namespace {

Error goneError() {
    Error error;
    error.domain = kWebViewErrorDomain;
    error.message = kWebViewGoneMessage;
    return error;
}

Json jsonOfValue(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;  // functions, symbols: nothing JSON can hold
    Json json = parseJson(text);
    g_free(text);
    return json.is_discarded() ? Json(nullptr) : json;
}

}  // namespace

// One evaluation, shared by WebKit's callback and the view's list of those
// still running; whichever ends it first calls the completion.
struct WebView::Evaluation {
    ScriptCompletion completion;
    bool finished = false;

    void finish(Json result, std::optional<Error> error) {
        if (finished) return;
        finished = true;
        auto completion = std::move(this->completion);
        if (completion) completion(std::move(result), std::move(error));
    }
};

namespace {

void evaluationFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<WebView::Evaluation>> held(
        static_cast<std::shared_ptr<WebView::Evaluation>*>(data));
    auto& evaluation = *held;
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) {
        std::optional<Error> failure = errorFromGError(*error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) failure = goneError();
        g_error_free(error);
        if (value) g_object_unref(value);
        evaluation->finish(nullptr, std::move(failure));
        return;
    }
    Json json = jsonOfValue(value);
    if (value) g_object_unref(value);
    evaluation->finish(std::move(json), std::nullopt);
}

}  // namespace

WebView::WebView()
    : view_(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()))),
      cancellable_(g_cancellable_new()),
      handlers_(std::make_shared<Handlers>()) {
    // The signal handlers hold a weak reference to the handlers, dropped with
    // the connection.
    auto weak = [this] { return new std::weak_ptr<Handlers>(handlers_); };
    auto dropWeak = [](gpointer data, GClosure*) {
        delete static_cast<std::weak_ptr<Handlers>*>(data);
    };
    g_signal_connect_data(
        view_, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            std::weak_ptr<Handlers> weak = *static_cast<std::weak_ptr<Handlers>*>(data);
            auto handlers = weak.lock();
            if (!handlers || !handlers->scriptDialog) return FALSE;
            // Handed over on the next turn: WebKit must not see the dialog
            // closed while it is still emitting this signal. A dialog that
            // finds no handler then, or whose page has ended meanwhile, is
            // closed as cancelled.
            auto held = std::make_shared<ScriptDialog>(dialog);
            Dispatch::main([weak, held, page = handlers->endedPages] {
                auto handlers = weak.lock();
                if (!handlers || !handlers->scriptDialog || handlers->endedPages != page) return;
                ScriptDialogHandler handler = handlers->scriptDialog;  // may replace itself
                handler(held);
            });
            return TRUE;
        }),
        weak(), dropWeak, GConnectFlags(0));
    g_signal_connect_data(view_, "load-failed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar* uri,
                                         GError* error, gpointer data) -> gboolean {
                              auto handlers = static_cast<std::weak_ptr<Handlers>*>(data)->lock();
                              if (!handlers || !handlers->loadFailed || !error) return FALSE;
                              LoadFailedHandler handler = handlers->loadFailed;
                              handler(event != WEBKIT_LOAD_COMMITTED, uri ? uri : "", *error);
                              return TRUE;
                          }),
                          weak(), dropWeak, GConnectFlags(0));
    g_signal_connect_data(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            std::weak_ptr<Handlers> weak = *static_cast<std::weak_ptr<Handlers>*>(data);
            ProcessEnd why = ProcessEnd::Crashed;
            if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
                why = ProcessEnd::ExceededMemoryLimit;
            } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                why = ProcessEnd::EndedByShell;
            }
            // Not from inside the signal: the handler loads a page again.
            Dispatch::main([weak, why] {
                auto handlers = weak.lock();
                if (!handlers || !handlers->processEnded) return;
                ProcessEndedHandler handler = handlers->processEnded;
                handler(why);
            });
        }),
        weak(), dropWeak, GConnectFlags(0));
}

WebView::~WebView() {
    // The signal handlers find no handlers from here on, also while the
    // widget lives on in a parent that still holds it.
    handlers_.reset();
    // A running evaluation may never hear back from the page (a script that
    // waits on a dialog): each ends now, its completion on a later turn.
    for (auto& weak : running_) {
        auto evaluation = weak.lock();
        if (!evaluation || evaluation->finished) continue;
        evaluation->finished = true;
        Dispatch::main([completion = std::move(evaluation->completion)] {
            if (completion) completion(nullptr, goneError());
        });
    }
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(view_);
}

void WebView::loadURI(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

void WebView::loadHTML(const std::string& html) {
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void WebView::endPage() {
    ++handlers_->endedPages;
    // A page's script may be caught in a loop of dialogs; only ending its
    // process stops it before it reaches the next session.
    webkit_web_view_terminate_web_process(view_);
    loadHTML("");
}

bool WebView::isLoading() const { return webkit_web_view_is_loading(view_); }

void WebView::evaluate(const std::string& script, ScriptCompletion completion) {
    std::erase_if(running_, [](const std::weak_ptr<Evaluation>& weak) {
        auto evaluation = weak.lock();
        return !evaluation || evaluation->finished;
    });
    auto evaluation = std::make_shared<Evaluation>();
    evaluation->completion = std::move(completion);
    running_.push_back(evaluation);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, cancellable_, evaluationFinished,
                                        new std::shared_ptr<Evaluation>(std::move(evaluation)));
}

void WebView::setScriptDialogHandler(ScriptDialogHandler handler) {
    handlers_->scriptDialog = std::move(handler);
}

void WebView::setLoadFailedHandler(LoadFailedHandler handler) {
    handlers_->loadFailed = std::move(handler);
}

void WebView::setProcessEndedHandler(ProcessEndedHandler handler) {
    handlers_->processEnded = std::move(handler);
}

}  // namespace tolva::ui
