#include "FeedbackViewController.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/UI/ActivityOverlay.h"

namespace tolva {

namespace {

constexpr const char* kPlaceholder = "Please enter in your comments or concerns.";
// The placeholder once the thanks have gone (without the full stop).
constexpr const char* kPlaceholderAfterThanks = "Please enter in your comments or concerns";
constexpr const char* kThanksPlaceholder =
    "Thank you for your feedback. We will be in contact soon.";
constexpr const char* kPostingText = "Posting Feedback...";

constexpr const char* kEmailRequiredTitle = "Email Required";
constexpr const char* kEmailRequiredMessage =
    "Please enter a valid email address so can reach back out to you regarding your feedback.";
constexpr const char* kFeedbackErrorTitle = "Feedback Error";

GtkWidget* builderWidget(GtkBuilder* builder, const char* id) {
    GObject* object = gtk_builder_get_object(builder, id);
    return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

}  // namespace

struct FeedbackViewController::Impl {
    Impl(FeedbackViewController* owner, std::shared_ptr<AlertPresenter> alerts, Options options);
    ~Impl();

    void viewDidLoad();
    void doneTapped();
    void submitTapped();
    void textViewShouldEndEditing();
    // A press anywhere on the form: the comment gives up the focus; the
    // press goes on to the control under it.
    void viewPressed(double x, double y);

    void setPlaceholder(const char* text);
    void updatePlaceholderVisibility();
    std::string commentText() const;
    void postSucceeded(unsigned attempt);
    void postFailed(const std::optional<Error>& error);
    // The log upload after a sent note has ended, or its wait has passed.
    void uploadEnded(unsigned attempt);

    // Signal handlers; `impl` is the connection's data.
    static void doneButtonClicked(GtkButton*, Impl* impl) { impl->doneTapped(); }
    static void submitButtonClicked(GtkButton*, Impl* impl) { impl->submitTapped(); }
    static void commentChanged(GtkTextBuffer*, Impl* impl) { impl->updatePlaceholderVisibility(); }
    static void commentLostFocus(GtkEventControllerFocus*, Impl* impl) {
        impl->textViewShouldEndEditing();
    }
    static void viewPressedAt(GtkGestureClick*, int, double x, double y, Impl* impl) {
        impl->viewPressed(x, y);
    }

    // Connects `handler` and remembers the instance, so that the destructor
    // can cut every connection to this object.
    template <typename Handler>
    void connect(gpointer instance, const char* signal, Handler handler);

    FeedbackViewController* const owner;
    const std::shared_ptr<AlertPresenter> alerts;
    const Options options;
    // Reports from the feedback client and the uploader hold a weak
    // reference: once the screen is gone they do nothing.
    const std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    GtkWidget* root = nullptr;  // owned (one reference)
    GtkWidget* textView = nullptr;
    GtkTextBuffer* buffer = nullptr;
    GtkWidget* placeholderLabel = nullptr;
    GtkWidget* emailEntry = nullptr;
    GtkWidget* versionLabel = nullptr;
    GtkWidget* doneButton = nullptr;
    GtkWidget* submitButton = nullptr;
    std::unique_ptr<ui::ActivityOverlay> overlay;
    std::vector<GObject*> connected;

    // A note is being posted or the log upload after it runs: the cover is
    // up and a second submit is ignored.
    bool busy = false;
    // Numbers each submit, so that a late report of an earlier one cannot
    // end a later one.
    unsigned attempt = 0;
    std::unique_ptr<Timer> thanksTimer;
    std::unique_ptr<Timer> uploadWaitTimer;
};

template <typename Handler>
void FeedbackViewController::Impl::connect(gpointer instance, const char* signal, Handler handler) {
    g_signal_connect(instance, signal, G_CALLBACK(handler), this);
    if (std::find(connected.begin(), connected.end(), G_OBJECT(instance)) == connected.end()) {
        connected.push_back(G_OBJECT(instance));
    }
}

FeedbackViewController::Impl::Impl(FeedbackViewController* owner_,
                                   std::shared_ptr<AlertPresenter> alerts_, Options options_)
    : owner(owner_),
      alerts(alerts_ ? std::move(alerts_) : std::make_shared<LoggingAlertPresenter>()),
      options(options_) {
    const std::string path = Bundle::pathForResource("FeedbackViewController.ui").string();
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    if (gtk_builder_add_from_file(builder, path.c_str(), &error)) {
        root = builderWidget(builder, "root");
        textView = builderWidget(builder, "text_view");
        placeholderLabel = builderWidget(builder, "placeholder_label");
        emailEntry = builderWidget(builder, "email_entry");
        versionLabel = builderWidget(builder, "version_label");
        doneButton = builderWidget(builder, "done_button");
        submitButton = builderWidget(builder, "submit_button");
    } else {
        VLOG_ERROR("Unable to load the feedback form from {}: {}", path, error->message);
        g_clear_error(&error);
    }
    const bool complete = root && GTK_IS_OVERLAY(root) && textView && GTK_IS_TEXT_VIEW(textView) &&
                          placeholderLabel && GTK_IS_LABEL(placeholderLabel) && emailEntry &&
                          GTK_IS_EDITABLE(emailEntry) && versionLabel &&
                          GTK_IS_LABEL(versionLabel) && doneButton && submitButton;
    if (complete) {
        g_object_ref(root);
    } else {
        // The form still opens, says what is wrong and can be closed.
        if (root) VLOG_ERROR("The feedback form in {} lacks one of its controls", path);
        root = gtk_overlay_new();
        g_object_ref_sink(root);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), gtk_label_new("The feedback form could not be loaded."));
        doneButton = gtk_button_new_with_label("Done");
        gtk_widget_set_halign(doneButton, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), doneButton);
        gtk_overlay_set_child(GTK_OVERLAY(root), box);
        textView = placeholderLabel = emailEntry = versionLabel = submitButton = nullptr;
    }
    g_object_unref(builder);
    overlay = std::make_unique<ui::ActivityOverlay>(root);
    viewDidLoad();
}

FeedbackViewController::Impl::~Impl() {
    for (GObject* instance : connected) g_signal_handlers_disconnect_by_data(instance, this);
    overlay.reset();
    g_object_unref(root);
}

void FeedbackViewController::Impl::viewDidLoad() {
    VLOG_TRACE();
    connect(doneButton, "clicked", doneButtonClicked);
    // Escape anywhere in the form is "Done", when "Done" could be pressed
    // (not under the activity cover). The shortcut may outlive this object
    // in a root someone still holds: it holds the object weakly.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(
            gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
            gtk_callback_action_new(
                +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                    const auto alive = static_cast<std::weak_ptr<Impl*>*>(data)->lock();
                    if (!alive || !gtk_widget_is_sensitive((*alive)->doneButton)) return FALSE;
                    (*alive)->doneTapped();
                    return TRUE;
                },
                new std::weak_ptr<Impl*>(self),
                [](gpointer data) { delete static_cast<std::weak_ptr<Impl*>*>(data); })));
    gtk_widget_add_controller(root, keys);
    if (!textView) return;

    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView));
    setPlaceholder(kPlaceholder);
    connect(buffer, "changed", commentChanged);

    // Capture phase: the form sees every press before the control under it,
    // and does not claim it, so the control still gets its click.
    GtkGesture* press = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    connect(press, "pressed", viewPressedAt);
    gtk_widget_add_controller(root, GTK_EVENT_CONTROLLER(press));

    GtkEventController* focus = gtk_event_controller_focus_new();
    connect(focus, "leave", commentLostFocus);
    gtk_widget_add_controller(textView, focus);

    gtk_label_set_text(GTK_LABEL(versionLabel), appNameAndVersionNumberDisplayString().c_str());
    connect(submitButton, "clicked", submitButtonClicked);
}

void FeedbackViewController::Impl::doneTapped() {
    VLOG_TRACE();
    if (owner->close) owner->close();
}

void FeedbackViewController::Impl::textViewShouldEndEditing() { VLOG_TRACE(); }

void FeedbackViewController::Impl::viewPressed(double x, double y) {
    GtkRoot* window = gtk_widget_get_root(root);
    if (!window) return;
    GtkWidget* focused = gtk_root_get_focus(window);
    if (!focused || (focused != textView && !gtk_widget_is_ancestor(focused, textView))) return;
    // A press inside the comment itself keeps the focus where it is.
    GtkWidget* target = gtk_widget_pick(root, x, y, GTK_PICK_DEFAULT);
    if (target && (target == textView || gtk_widget_is_ancestor(target, textView))) return;
    gtk_root_set_focus(window, nullptr);
}

void FeedbackViewController::Impl::setPlaceholder(const char* text) {
    gtk_label_set_text(GTK_LABEL(placeholderLabel), text);
    updatePlaceholderVisibility();
}

void FeedbackViewController::Impl::updatePlaceholderVisibility() {
    gtk_widget_set_visible(placeholderLabel, gtk_text_buffer_get_char_count(buffer) == 0);
}

std::string FeedbackViewController::Impl::commentText() const {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void FeedbackViewController::Impl::submitTapped() {
    VLOG_TRACE();
    if (!textView || busy) return;

    const std::string comment = commentText();
    // Only blanks count as empty: a comment of line breaks is still sent.
    if (comment.find_first_not_of(' ') == std::string::npos) {
        gtk_widget_grab_focus(textView);
        return;
    }
    const std::string email = gtk_editable_get_text(GTK_EDITABLE(emailEntry));
    if (!isValidEmail(email)) {
        alerts->present(Alert{kEmailRequiredTitle, kEmailRequiredMessage, {"OK"}}, nullptr);
        gtk_widget_grab_focus(emailEntry);
        return;
    }

    busy = true;
    const unsigned thisAttempt = ++attempt;
    overlay->show(kPostingText, true);
    TolvaFeedback& feedback =
        options.feedback ? *options.feedback : TolvaFeedback::sharedInstance();
    std::weak_ptr<Impl*> weak = self;
    feedback.postFeedbackWithContent(
        comment, email, [weak, thisAttempt](bool success, const std::optional<Error>& error) {
            const auto alive = weak.lock();
            if (!alive) return;
            Impl* impl = *alive;
            if (impl->attempt != thisAttempt) return;
            if (success) {
                impl->postSucceeded(thisAttempt);
            } else {
                impl->postFailed(error);
            }
        });
}

void FeedbackViewController::Impl::postSucceeded(unsigned thisAttempt) {
    setPlaceholder(kThanksPlaceholder);
    gtk_text_buffer_set_text(buffer, "", 0);
    // A newer note's thanks get their full time: replacing the timer drops
    // the older one.
    thanksTimer = std::make_unique<Timer>(options.thanksSeconds, false,
                                          [this] { setPlaceholder(kPlaceholderAfterThanks); });

    // The upload reports exactly once, normally; the wait bounds how long a
    // report that never comes can hold the cover over the form.
    uploadWaitTimer =
        std::make_unique<Timer>(options.uploadWaitSeconds, false, [this, thisAttempt] {
            VLOG_WARN("The log upload after the feedback has not ended; the form is usable again");
            uploadEnded(thisAttempt);
        });
    TolvaLogFileManager& uploader =
        options.uploader ? *options.uploader : TolvaLogFileManager::sharedInstance();
    std::weak_ptr<Impl*> weak = self;
    uploader.uploadLogFiles([weak, thisAttempt](bool, std::optional<Error>) {
        if (const auto alive = weak.lock()) (*alive)->uploadEnded(thisAttempt);
    });
}

void FeedbackViewController::Impl::postFailed(const std::optional<Error>& error) {
    busy = false;
    overlay->hide(true);
    const std::string message = error ? error->message : kFeedbackTryAgainMessage;
    alerts->present(Alert{kFeedbackErrorTitle, message, {"OK"}}, nullptr);
}

void FeedbackViewController::Impl::uploadEnded(unsigned thisAttempt) {
    if (!busy || attempt != thisAttempt) return;
    busy = false;
    uploadWaitTimer.reset();
    overlay->hide(true);
}

FeedbackViewController::FeedbackViewController(std::shared_ptr<AlertPresenter> alerts)
    : FeedbackViewController(std::move(alerts), Options{}) {}

FeedbackViewController::FeedbackViewController(std::shared_ptr<AlertPresenter> alerts,
                                               Options options)
    : impl_(std::make_unique<Impl>(this, std::move(alerts), options)) {}

FeedbackViewController::~FeedbackViewController() = default;

GtkWidget* FeedbackViewController::view() { return impl_->root; }

GtkWidget* FeedbackViewController::initialFocus() {
    return impl_->textView ? impl_->textView : impl_->doneButton;
}

void FeedbackViewController::viewWillAppear() {}

}  // namespace tolva
