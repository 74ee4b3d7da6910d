/*
 * Shows alerts, prompts and screens over one GtkOverlay, one request at a time through a queue.
 * Every present call builds a Request and hands it to enqueue. enqueue trims dialog text and, once
 * the host is gone, answers the request later as closed without a button. Otherwise pump takes the
 * first eligible request: a screen goes on as an overlay above the host's child, and a dialog
 * opens in its own window. While a dialog is up the host is insensitive; while a screen is up the
 * covered child is, and each restores the focus it took. Answers, screen ends and closeDialogsOf
 * call pump again so the queue moves on, and detach, run by the destructor, ends everything and
 * answers what is left.
 */
#include "Platform/UI/WindowPresenter.h"

#include <utility>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"
#include "Platform/UI/Style.h"

namespace tolva::ui {

namespace {

// Closing without a button counts as the last button.
std::function<void(std::optional<size_t>, std::optional<std::string>)> answerFor(
    const Alert& alert, AlertPresenter::Completion completion) {
    // The button answered when the dialog closes without one. For buttons {"Delete", "Cancel"} it
    // is 1, "Cancel"; with no buttons it is 0.
    const size_t last = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    return [completion = std::move(completion), last](std::optional<size_t> button,
                                                      std::optional<std::string>) {
        // Only the button index reaches the completion; the entry text is dropped, since only
        // prompts use it.
        if (completion) completion(button.value_or(last));
    };
}

}  // namespace

void WindowPresenter::ScreenAlerts::present(const Alert& alert, Completion completion) {
    auto presenter = presenter_.lock();
    if (!presenter) {
        // Nobody can answer: closed as without a button (its last one), never
        // with its first, which may be the one that acts ("OK" of a wipe).
        VLOG_WARN_RAW("Alert \"{}\" with no window to show it on: {}", alert.title, alert.message);
        Dispatch::main([answer = answerFor(alert, std::move(completion))] {
            answer(std::nullopt, std::nullopt);
        });
        return;
    }
    Request request;
    request.title = alert.title;
    request.message = alert.message;
    request.buttons = alert.buttons;
    request.defaultButton = alert.defaultButton;
    // With owner and owned set, eligible shows this alert only while that screen is the one shown
    // and not leaving, or while no screen is shown at all.
    request.owner = screen_;
    request.owned = true;
    request.answer = answerFor(alert, std::move(completion));
    presenter->enqueue(std::move(request));
}

// The weak pointer turns host_ null when the overlay is finalized. From then on enqueue answers
// requests without showing them, and pump stops.
WindowPresenter::WindowPresenter(GtkOverlay* host) : host_(host) {
    if (host_) g_object_add_weak_pointer(G_OBJECT(host_), reinterpret_cast<gpointer*>(&host_));
}

WindowPresenter::~WindowPresenter() { detach(); }

void WindowPresenter::present(const Alert& alert, Completion completion) {
    presentFor(nullptr, alert, std::move(completion));
}

// closeDialogsOf closes every dialog of one source. present passes null, which closeDialogsOf
// ignores, so its alerts are never closed that way.
void WindowPresenter::presentFor(const void* source, const Alert& alert, Completion completion) {
    Request request;
    request.title = alert.title;
    request.message = alert.message;
    request.buttons = alert.buttons;
    request.defaultButton = alert.defaultButton;
    request.source = source;
    request.answer = answerFor(alert, std::move(completion));
    enqueue(std::move(request));
}

void WindowPresenter::presentPrompt(const std::string& message, const std::string& defaultText,
                                    PromptCompletion completion, const void* source) {
    Request request;
    request.source = source;
    request.title = kPromptTitle;
    request.message = message;
    request.buttons = {"OK", "Cancel"};
    request.hasEntry = true;
    request.defaultText = defaultText;
    request.answer = [completion = std::move(completion)](std::optional<size_t> button,
                                                          std::optional<std::string> text) {
        if (!completion) return;
        // Button 0 ("OK", or Enter in the entry, which is also wired to index 0) yields the text.
        // "Cancel", Escape and the close button yield none.
        completion(button == size_t{0} ? std::move(text) : std::nullopt);
    };
    enqueue(std::move(request));
}

void WindowPresenter::presentScreen(std::shared_ptr<Screen> screen, bool animated) {
    if (!screen) return;
    // Set now: a screen may take itself back before its turn comes.
    std::weak_ptr<WindowPresenter> weak = weak_from_this();
    std::weak_ptr<Screen> which = screen;
    // The closure holds only weak pointers, so calling it after the presenter is gone does
    // nothing; detach also clears it on the screen shown.
    screen->dismiss = [weak, which](bool animated) {
        if (auto presenter = weak.lock()) presenter->dismissScreen(which, animated);
    };
    Request request;
    request.kind = Request::Kind::Screen;
    request.screen = std::move(screen);
    request.animated = animated;
    enqueue(std::move(request));
}

std::shared_ptr<WindowPresenter::ScreenAlerts> WindowPresenter::makeScreenAlerts() {
    // ScreenAlerts keeps the presenter only weakly and may outlive it; its alerts then end as
    // closed without a button.
    return std::shared_ptr<ScreenAlerts>(new ScreenAlerts(weak_from_this()));
}

void WindowPresenter::setUncoveredHandler(std::function<void()> handler) {
    uncovered_ = std::move(handler);
}

// screenGone uses this to tell whether the host's child is really uncovered after pump has run.
bool WindowPresenter::screenPendingOrShown() const {
    if (screen_) return true;
    for (const auto& request : pending_) {
        if (request.kind == Request::Kind::Screen) return true;
    }
    return false;
}

void WindowPresenter::enqueue(Request request) {
    // A page's text can run to megabytes: laid out, it would hold the main
    // loop for seconds and show nothing readable. A dialog shows its start.
    if (request.kind == Request::Kind::Dialog) {
        request.message = boundedShownText(request.message);
        // The suggested text is cut at a UTF-8 boundary within kMaxShownTextBytes. The message,
        // already bounded, then gains a note with the full size, e.g. "[suggested text cut:
        // 2000000 bytes in all]".
        if (request.defaultText.size() > kMaxShownTextBytes) {
            const size_t size = request.defaultText.size();
            request.defaultText.resize(utf8CutPoint(request.defaultText, kMaxShownTextBytes));
            request.message += "\n[suggested text cut: " + std::to_string(size) + " bytes in all]";
        }
    }
    if (!host_) {
        answerDetached(std::move(request));
        return;
    }
    pending_.push_back(std::move(request));
    pump();
}

// A screen waits while another is shown. With no screen shown, every dialog qualifies, including
// owned ones whose screen has already gone.
bool WindowPresenter::eligible(const Request& request) const {
    if (request.kind == Request::Kind::Screen) return !screen_;
    if (!screen_) return true;
    // Over a screen only that screen's own dialogs, and not while it leaves.
    return request.owned && !screenLeaving_ && request.owner.lock() == screen_;
}

// Takes requests in queue order, skipping ineligible ones, which keep their place. Showing a
// screen leaves dialog_ null, so the loop goes on and may show a dialog owned by that screen in
// the same call. Showing a dialog ends the loop, since only one dialog is up at a time.
void WindowPresenter::pump() {
    while (!dialog_ && host_) {
        auto it = pending_.begin();
        while (it != pending_.end() && !eligible(*it)) ++it;
        if (it == pending_.end()) break;
        Request request = std::move(*it);
        pending_.erase(it);
        if (request.kind == Request::Kind::Screen) {
            showScreen(std::move(request));
        } else {
            showDialog(std::move(request));
        }
    }
    // Host sensitivity follows dialog_ after every pass, whatever changed it.
    if (host_) setHostTakesInput(dialog_ == nullptr);
}

// The weak pointer turns widget_ null if the widget is finalized before restore or forget.
void WindowPresenter::FocusMemory::remember(GtkWidget* widget) {
    forget();
    widget_ = widget;
    if (widget_)
        g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

void WindowPresenter::FocusMemory::forget() {
    if (!widget_) return;
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    widget_ = nullptr;
}

// Focus returns only to a widget still under `within` and sensitive. The memory is cleared either
// way, so one remember gives at most one restore.
void WindowPresenter::FocusMemory::restore(GtkWidget* within) {
    GtkWidget* widget = widget_;
    forget();
    if (widget && within && gtk_widget_is_ancestor(widget, within) &&
        gtk_widget_is_sensitive(widget)) {
        gtk_widget_grab_focus(widget);
    }
}

namespace {

// The focus of `ancestor`'s window when it lies under `ancestor`, else null.
GtkWidget* focusUnder(GtkWidget* ancestor) {
    GtkRoot* root = gtk_widget_get_root(ancestor);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    return focus && gtk_widget_is_ancestor(focus, ancestor) ? focus : nullptr;
}

}  // namespace

void WindowPresenter::setHostTakesInput(bool takesInput) {
    GtkWidget* host = GTK_WIDGET(host_);
    // Returning when nothing changes means the focus is remembered only on the switch to
    // insensitive, and a repeated call cannot overwrite it.
    if (gtk_widget_get_sensitive(host) == takesInput) return;
    if (!takesInput) {
        // The dialog is not modal in the toolkit's sense: a modal window would
        // hold a grab that drops the window manager's close of the main
        // window. The root view refuses input instead.
        focusBeforeDialog_.remember(focusUnder(host));
        gtk_widget_set_sensitive(host, FALSE);
        return;
    }
    // Sensitive again first: restore checks sensitivity, which an insensitive ancestor would deny.
    gtk_widget_set_sensitive(host, TRUE);
    focusBeforeDialog_.restore(host);
}

void WindowPresenter::setCoveredTakesInput(bool takesInput) {
    GtkWidget* covered = host_ ? gtk_overlay_get_child(host_) : nullptr;
    if (!covered || gtk_widget_get_sensitive(covered) == takesInput) return;
    if (!takesInput) {
        // Insensitive, the covered view (a page) gets neither keys nor
        // clicks, and cannot take the focus back by itself.
        GtkWidget* focus = focusUnder(covered);
        focusBeforeScreen_.remember(focus);
        gtk_widget_set_sensitive(covered, FALSE);
        // The window's focus, left on a widget inside the now insensitive view, is cleared.
        if (focus) gtk_root_set_focus(gtk_widget_get_root(covered), nullptr);
        return;
    }
    gtk_widget_set_sensitive(covered, TRUE);
    focusBeforeScreen_.restore(covered);
}

// Every dialog of `source`, waiting or shown, is answered as closed without a button: an alert
// gets its last button and a prompt none. These answers run inside this call, not on a later turn,
// after all of them are off the queue.
void WindowPresenter::closeDialogsOf(const void* source) {
    if (!source) return;
    std::vector<Request> closed;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->kind == Request::Kind::Dialog && it->source == source) {
            closed.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    auto self = shared_from_this();  // an answer may drop the last owner
    if (dialogRequest_ && dialogRequest_->source == source) {
        // The shown dialog is taken down before its answer runs, and it is answered before the
        // waiting ones.
        std::unique_ptr<Request> shown = takeDialogDown();
        if (shown && shown->answer) shown->answer(std::nullopt, std::nullopt);
    }
    for (auto& request : closed) {
        if (request.answer) request.answer(std::nullopt, std::nullopt);
    }
    pump();
}

// ---------------------------------------------------------------- dialogs

namespace {

// Heap data for one button's or entry's signal: the presenter, held weakly, and the index to
// answer. The closure's destroy notify frees it when the signal's closure goes.
struct ButtonTarget {
    std::weak_ptr<WindowPresenter> presenter;
    size_t index;
};

}  // namespace

void WindowPresenter::showDialog(Request request) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 360, -1);
    gtk_widget_add_css_class(window, "dialog");
    if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(host_)); root && GTK_IS_WINDOW(root)) {
        // Not destroyed with its parent: detach() takes it down.
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(root));
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    GtkWidget* title = gtk_label_new(request.title.c_str());
    gtk_widget_add_css_class(title, "title-2");
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_box_append(GTK_BOX(box), title);
    if (!request.message.empty()) {
        GtkWidget* message = gtk_label_new(request.message.c_str());
        gtk_label_set_wrap(GTK_LABEL(message), TRUE);
        // A word longer than a line (a page's long text) wraps too.
        gtk_label_set_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
        gtk_label_set_selectable(GTK_LABEL(message), TRUE);
        // A long message scrolls, so that the buttons stay on screen.
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                       GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                                   kDialogMessageMaxHeight);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), message);
        gtk_box_append(GTK_BOX(box), scroller);
    }
    const auto weak = weak_from_this();
    // Connects `signal` to answerDialog(index); once the presenter is gone the handler does
    // nothing. `weak` is copied into each ButtonTarget when connecting.
    auto connectAnswer = [&weak](GtkWidget* widget, const char* signal, size_t index) {
        g_signal_connect_data(
            widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* target = static_cast<ButtonTarget*>(data);
                if (auto presenter = target->presenter.lock())
                    presenter->answerDialog(target->index);
            }),
            new ButtonTarget{weak, index},
            [](gpointer data, GClosure*) { delete static_cast<ButtonTarget*>(data); },
            GConnectFlags(0));
    };
    // Reset for every dialog, so answerDialog reads text only when this dialog has an entry.
    entry_ = nullptr;
    if (request.hasEntry) {
        entry_ = gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(entry_), request.defaultText.c_str());
        connectAnswer(entry_, "activate", 0);
        gtk_box_append(GTK_BOX(box), entry_);
    }
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* defaultButton = nullptr;
    for (size_t i = 0; i < request.buttons.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(request.buttons[i].c_str());
        connectAnswer(button, "clicked", i);
        gtk_box_append(GTK_BOX(buttons), button);
        // The first button is the default unless a later index equals defaultButton. With buttons
        // {A, B, C} and defaultButton 2, C is the default; an index past the end leaves A.
        if (i == request.defaultButton || !defaultButton) defaultButton = button;
    }
    // With an entry, Enter is the entry's activate, answered as button 0, so no default widget is
    // set.
    if (defaultButton && !request.hasEntry) {
        gtk_window_set_default_widget(GTK_WINDOW(window), defaultButton);
    }
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(GTK_WINDOW(window), box);

    // Escape and the window's close button close it without a button.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);
    g_signal_connect_data(
        window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
            auto presenter = static_cast<std::weak_ptr<WindowPresenter>*>(data)->lock();
            if (presenter) presenter->answerDialog(std::nullopt);
            return TRUE;
        }),
        new std::weak_ptr<WindowPresenter>(weak),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowPresenter>*>(data); },
        GConnectFlags(0));

    // Set before setHostTakesInput(false), which remembers the host's focus and turns the host
    // insensitive; pump's own call afterwards then finds nothing to change.
    dialog_ = window;
    dialogRequest_ = std::make_unique<Request>(std::move(request));
    setHostTakesInput(false);
    // The focus goes where Enter acts: the entry of a prompt, else the
    // default button. Left to itself the window would give it to the
    // message (a selectable label), which then opens with all its text
    // selected.
    if (GtkWidget* focus = entry_ ? entry_ : defaultButton) {
        gtk_window_set_focus(GTK_WINDOW(window), focus);
    }
    gtk_window_present(GTK_WINDOW(window));
}

std::unique_ptr<WindowPresenter::Request> WindowPresenter::takeDialogDown() {
    if (!dialog_) return nullptr;
    // dialog_ is cleared before the window is destroyed. Returns null when no dialog is shown.
    GtkWidget* window = std::exchange(dialog_, nullptr);
    entry_ = nullptr;
    gtk_window_destroy(GTK_WINDOW(window));
    return std::move(dialogRequest_);
}

// Buttons, the entry, Escape and the close button all end here. A signal after the dialog is gone
// returns at once, so only the first answer counts.
void WindowPresenter::answerDialog(std::optional<size_t> button) {
    if (!dialog_) return;
    std::optional<std::string> text;
    // Read before the window, and the entry with it, is destroyed.
    if (entry_) text = gtk_editable_get_text(GTK_EDITABLE(entry_));
    // The dialog is gone before its completion runs, so that what the
    // completion resumes (a page's script) finds nothing over it.
    auto request = takeDialogDown();
    auto self = shared_from_this();  // the completion may drop the last owner
    if (request && request->answer) request->answer(button, std::move(text));
    // Once the answer has run, the next eligible request is shown, including any the answer itself
    // enqueued.
    pump();
}

// ---------------------------------------------------------------- screens

namespace {

constexpr const char* kSheetBackdropClass = "tolva-sheet-backdrop";
constexpr const char* kSheetClass = "tolva-sheet";

constexpr const char* kSheetStyle =
    ".tolva-sheet-backdrop { background-color: rgba(0, 0, 0, 0.4); }"
    ".tolva-sheet { border-radius: 10px; box-shadow: 0 4px 24px rgba(0, 0, 0, 0.45); }";

// What goes onto the host for `screen`: its view filling the host, or a
// dimmed backdrop filling the host with the view centred on it at its own
// size. The backdrop takes the clicks meant for the root view below.
GtkWidget* presentedWidgetFor(Screen& screen) {
    GtkWidget* view = screen.view();
    // Any presentation other than FormSheet fills the host.
    if (screen.presentation() != Screen::Presentation::FormSheet) {
        gtk_widget_set_halign(view, GTK_ALIGN_FILL);
        gtk_widget_set_valign(view, GTK_ALIGN_FILL);
        return view;
    }
    addStyleOnce(kSheetStyle);
    GtkWidget* backdrop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(backdrop, kSheetBackdropClass);
    gtk_widget_set_halign(backdrop, GTK_ALIGN_FILL);
    gtk_widget_set_valign(backdrop, GTK_ALIGN_FILL);
    // Expanding lets the view take the backdrop's whole space, so centring places it in the middle
    // of the host.
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_widget_set_halign(view, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(view, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(view, kSheetClass);
    gtk_box_append(GTK_BOX(backdrop), view);
    return backdrop;
}

}  // namespace

// Order kept: viewWillAppear runs before the widget is on the host. The covered child turns
// insensitive, giving up its focus, before the screen's initial focus is grabbed. viewDidAppear
// comes only once the widget is fully opaque.
void WindowPresenter::showScreen(Request request) {
    screen_ = std::move(request.screen);
    screenLeaving_ = false;
    std::weak_ptr<WindowPresenter> weak = weak_from_this();
    std::weak_ptr<Screen> which = screen_;
    GtkWidget* shown = presentedWidgetFor(*screen_);
    screenWidget_ = shown;
    screen_->viewWillAppear();
    gtk_overlay_add_overlay(host_, shown);
    setCoveredTakesInput(false);
    if (GtkWidget* focus = screen_->initialFocus()) gtk_widget_grab_focus(focus);
    screenAnimation_.reset();
    if (!request.animated) {
        gtk_widget_set_opacity(shown, 1);
        screen_->viewDidAppear();
        return;
    }
    gtk_widget_set_opacity(shown, 0);
    screenAnimation_ = std::make_unique<Animation>(
        kScreenFadeSeconds, [shown](double fraction) { gtk_widget_set_opacity(shown, fraction); },
        [weak, which](bool finished) {
            auto presenter = weak.lock();
            auto screen = which.lock();
            // viewDidAppear runs only if the fade finished and this screen is still the one shown.
            if (finished && presenter && screen && presenter->screen_ == screen) {
                screen->viewDidAppear();
            }
        });
}

// For the shown screen, screenLeaving_ keeps its owned dialogs from being shown meanwhile and
// makes a second dismissal return at once.
void WindowPresenter::dismissScreen(const std::weak_ptr<Screen>& which, bool animated) {
    auto screen = which.lock();
    if (!screen) return;
    if (screen != screen_) {
        // Not shown yet: it never will be.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->kind == Request::Kind::Screen && it->screen == screen) {
                pending_.erase(it);
                break;
            }
        }
        return;
    }
    if (screenLeaving_) return;
    screenLeaving_ = true;
    screenAnimation_.reset();
    GtkWidget* shown = screenWidget_;
    if (!animated || !host_ || !shown) {
        screenGone();
        return;
    }
    std::weak_ptr<WindowPresenter> weak = weak_from_this();
    // The fade-out starts from the current opacity: dismissed at 0.6 partway through its fade-in,
    // the widget goes from 0.6 to 0.
    const double from = gtk_widget_get_opacity(shown);
    screenAnimation_ = std::make_unique<Animation>(
        kScreenFadeSeconds,
        [shown, from](double fraction) { gtk_widget_set_opacity(shown, from * (1 - fraction)); },
        [weak](bool) {
            // The finished flag is ignored, so the screen is taken off either way.
            if (auto presenter = weak.lock()) presenter->screenGone();
        });
}

// Takes the host as an argument because detach calls it after host_ is cleared. With no host, the
// view is still freed from its backdrop.
void WindowPresenter::takeScreenWidgetOff(GtkOverlay* host) {
    GtkWidget* shown = std::exchange(screenWidget_, nullptr);
    if (!shown || !screen_) return;
    GtkWidget* view = screen_->view();
    // The view belongs to the screen: it leaves the backdrop before the
    // backdrop goes.
    if (shown != view && gtk_widget_get_parent(view) == shown) {
        gtk_box_remove(GTK_BOX(shown), view);
        gtk_widget_remove_css_class(view, kSheetClass);
    }
    // Removed only while it is still an overlay of this host.
    if (host && gtk_widget_get_parent(shown) == GTK_WIDGET(host)) {
        gtk_overlay_remove_overlay(host, shown);
    }
}

void WindowPresenter::screenGone() {
    screenLeaving_ = false;
    screenAnimation_.reset();
    if (!screen_) return;
    takeScreenWidgetOff(host_);
    // Moving screen_ to a local keeps the Screen alive until this method ends, while pump and the
    // handler already see no screen shown.
    auto screen = std::move(screen_);
    auto self = shared_from_this();
    // The focus goes back first, so that what comes next (a dialog, another
    // screen) takes it from there and gives it back in turn.
    setCoveredTakesInput(true);
    pump();
    if (!screenPendingOrShown() && uncovered_) {
        // Copied before it runs, so the handler may replace itself through setUncoveredHandler.
        auto handler = uncovered_;
        handler();
    }
}

// ---------------------------------------------------------------- detach

void WindowPresenter::answerDetached(Request request) {
    // Screens are dropped without a call. Dialogs are answered on a later turn as closed without a
    // button.
    if (request.kind == Request::Kind::Screen) return;
    VLOG_WARN_RAW("Alert with no window to show it on: [{}] {}", request.title, request.message);
    Dispatch::main([answer = std::move(request.answer)] {
        if (answer) answer(std::nullopt, std::nullopt);
    });
}

void WindowPresenter::detach() {
    // Sensitivity of the host and its child is restored only while the host exists; after it is
    // finalized host_ is already null.
    if (host_) {
        if (dialog_) setHostTakesInput(true);
        if (screen_) setCoveredTakesInput(true);
        g_object_remove_weak_pointer(G_OBJECT(host_), reinterpret_cast<gpointer*>(&host_));
    }
    focusBeforeDialog_.forget();
    focusBeforeScreen_.forget();
    GtkOverlay* host = std::exchange(host_, nullptr);
    screenAnimation_.reset();
    if (screen_) {
        takeScreenWidgetOff(host);
        // The screen may outlive the presenter; its dismiss closure is cleared so it no longer
        // leads here.
        screen_->dismiss = nullptr;
        screen_.reset();
    }
    if (dialog_) {
        GtkWidget* window = std::exchange(dialog_, nullptr);
        entry_ = nullptr;
        gtk_window_destroy(GTK_WINDOW(window));
        // Unlike answerDialog, the answer is dispatched, so no completion runs inside detach.
        if (dialogRequest_) answerDetached(std::move(*dialogRequest_));
        dialogRequest_.reset();
    }
    // Moved out first, so the requests answered later are no longer in the queue.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& request : pending) answerDetached(std::move(request));
}

}  // namespace tolva::ui
