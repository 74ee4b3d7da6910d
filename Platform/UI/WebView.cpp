#include "Platform/UI/WebView.h"

#include <utility>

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
};

namespace {

// What one evaluation carries through WebKit's callback.
struct Evaluation {
    WebView::ScriptCompletion completion;
};

Json jsonOfValue(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;  // functions, symbols: nothing JSON can hold
    Json json = parseJson(text);
    g_free(text);
    return json.is_discarded() ? Json(nullptr) : json;
}

void evaluationFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) {
        std::optional<Error> failure = errorFromGError(*error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            failure->domain = kWebViewErrorDomain;
            failure->message = kWebViewGoneMessage;
        }
        g_error_free(error);
        if (value) g_object_unref(value);
        evaluation->completion(nullptr, std::move(failure));
        return;
    }
    Json json = jsonOfValue(value);
    if (value) g_object_unref(value);
    evaluation->completion(std::move(json), std::nullopt);
}

}  // namespace

WebView::WebView()
    : view_(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()))),
      cancellable_(g_cancellable_new()),
      handlers_(std::make_shared<Handlers>()) {
    // The signal handlers hold a weak reference to the handlers, dropped with
    // the connection.
    auto weak = [this] { return new std::weak_ptr<Handlers>(handlers_); };
    auto dropWeak = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Handlers>*>(data); };
    g_signal_connect_data(
        view_, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            auto handlers = static_cast<std::weak_ptr<Handlers>*>(data)->lock();
            if (!handlers || !handlers->scriptDialog) return FALSE;
            // Copied: the handler may replace itself.
            ScriptDialogHandler handler = handlers->scriptDialog;
            handler(std::make_shared<ScriptDialog>(dialog));
            return TRUE;
        }),
        weak(), dropWeak, GConnectFlags(0));
    g_signal_connect_data(
        view_, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                       gpointer data) -> gboolean {
            auto handlers = static_cast<std::weak_ptr<Handlers>*>(data)->lock();
            if (!handlers || !handlers->loadFailed || !error) return FALSE;
            LoadFailedHandler handler = handlers->loadFailed;
            handler(event != WEBKIT_LOAD_COMMITTED, uri ? uri : "", *error);
            return TRUE;
        }),
        weak(), dropWeak, GConnectFlags(0));
}

WebView::~WebView() {
    // The signal handlers find no handlers from here on, also while the
    // widget lives on in a parent that still holds it.
    handlers_.reset();
    // Running evaluations end with G_IO_ERROR_CANCELLED: their completions
    // run (on a later turn) with kWebViewGoneMessage.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(view_);
}

void WebView::loadURI(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

void WebView::loadHTML(const std::string& html) {
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

bool WebView::isLoading() const { return webkit_web_view_is_loading(view_); }

void WebView::evaluate(const std::string& script, ScriptCompletion completion) {
    auto* evaluation = new Evaluation{std::move(completion)};
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, cancellable_, evaluationFinished,
                                        evaluation);
}

void WebView::setScriptDialogHandler(ScriptDialogHandler handler) {
    handlers_->scriptDialog = std::move(handler);
}

void WebView::setLoadFailedHandler(LoadFailedHandler handler) {
    handlers_->loadFailed = std::move(handler);
}

}  // namespace tolva::ui
