#pragma once
// Everything shown over the root view, one thing at a time: alerts, the text
// prompt and the screens (login, feedback). Dialogs are small windows
// transient for the root view's window; while one is up the root view takes
// no input (it is insensitive), but the window itself still hears the window
// manager, so closing it always works. A full-screen screen covers the root
// view inside its overlay; a form sheet is centred over a dimmed root view.
// While a screen is up, what it covers (the overlay's child) takes no input
// either, keys included: the focus goes to the screen's initialFocus() (or
// just leaves what is covered), and comes back to where it was once the
// last screen has gone.
//
// One queue: what is asked for while a dialog or a screen is up waits, in
// the order asked, until that is gone, except that a screen's own dialogs
// (see ScreenAlerts) are shown over that screen. So every dialog is
// answered by the user in the end and every completion runs exactly once.
//
// Main thread only. Create it with std::make_shared: its callbacks hold it
// weakly.
#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AlertPresenter.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Screen.h"

namespace tolva::ui {

// How long a screen takes to fade in or out when animated.
inline constexpr double kScreenFadeSeconds = 0.25;
// The title of the text prompt.
inline constexpr const char* kPromptTitle = "Input";
// The tallest a dialog's message stands before it scrolls, in pixels.
inline constexpr int kDialogMessageMaxHeight = 360;

class WindowPresenter : public AlertPresenter,
                        public std::enable_shared_from_this<WindowPresenter> {
  public:
    // The text typed, or none when the prompt was cancelled.
    using PromptCompletion = std::function<void(std::optional<std::string> text)>;

    // Screens are added to `host` as overlays covering it; dialogs are
    // transient for the window `host` is in at the time they are shown.
    explicit WindowPresenter(GtkOverlay* host);
    ~WindowPresenter() override;
    WindowPresenter(const WindowPresenter&) = delete;
    WindowPresenter& operator=(const WindowPresenter&) = delete;

    // A dialog with the alert's title and message and one button per title,
    // in order; its default button has the focus. Every dialog shows at most
    // kMaxShownTextBytes of its message (and of a prompt's default text),
    // and says when it cut one. Closing it without a
    // button (Escape, the window's close button) counts as its last button.
    void present(const Alert& alert, Completion completion) override;
    // The same, asked for on behalf of `source` (a web view): see
    // closeDialogsOf().
    void presentFor(const void* source, const Alert& alert, Completion completion);
    // A dialog with `message`, an entry holding `defaultText`, "OK" (the
    // entry's text; Enter in the entry does the same) and "Cancel" (none).
    void presentPrompt(const std::string& message, const std::string& defaultText,
                       PromptCompletion completion, const void* source = nullptr);
    // Answers every dialog asked for on behalf of `source`, shown or
    // waiting, as closed without a button (an alert's last button, a
    // prompt's none), now; what waits behind them gets its turn.
    void closeDialogsOf(const void* source);
    // Shows `screen` over the host when its turn comes, fading in when
    // `animated`; sets its `dismiss` at once (dismissed before its turn, it
    // is never shown). The presenter keeps the screen until it is dismissed.
    void presentScreen(std::shared_ptr<Screen> screen, bool animated);
    // Alerts of one screen itself: shown over it while it is up (still one
    // dialog at a time), else queued like any other. Made before the screen
    // (whose constructor takes it), then attached to it.
    class ScreenAlerts : public AlertPresenter {
      public:
        void attach(std::weak_ptr<Screen> screen) { screen_ = std::move(screen); }
        void present(const Alert& alert, Completion completion) override;

      private:
        friend class WindowPresenter;
        explicit ScreenAlerts(std::weak_ptr<WindowPresenter> presenter)
            : presenter_(std::move(presenter)) {}
        std::weak_ptr<WindowPresenter> presenter_;
        std::weak_ptr<Screen> screen_;
    };
    std::shared_ptr<ScreenAlerts> makeScreenAlerts();

    // Called once a screen has gone and nothing else waits to cover the host.
    void setUncoveredHandler(std::function<void()> handler);

    // Takes everything off (screens dropped, dialogs answered as closed) and
    // forgets the host. Alerts asked for afterwards are logged and closed
    // with their last button on a later turn of the main loop.
    void detach();

    // What is up now, and how much waits.
    GtkWindow* currentDialog() const { return dialog_ ? GTK_WINDOW(dialog_) : nullptr; }
    Screen* currentScreen() const { return screen_.get(); }
    size_t pendingCount() const { return pending_.size(); }
    bool screenPendingOrShown() const;

  private:
    struct Request {
        enum class Kind { Dialog, Screen } kind = Kind::Dialog;

        // Dialog.
        std::string title;
        std::string message;
        std::vector<std::string> buttons;
        bool hasEntry = false;
        std::string defaultText;
        // The button pressed (none: closed without one) and the entry's text.
        std::function<void(std::optional<size_t> button, std::optional<std::string> text)> answer;
        size_t defaultButton = 0;
        // Shown over this screen while it is up; empty for dialogs of the window.
        std::weak_ptr<Screen> owner;
        bool owned = false;
        // Who asked, for closeDialogsOf(); null: nobody in particular.
        const void* source = nullptr;

        // Screen.
        std::shared_ptr<Screen> screen;
        bool animated = false;
    };

    void enqueue(Request request);
    // Shows what may be shown now.
    void pump();
    bool eligible(const Request& request) const;
    void showDialog(Request request);
    void showScreen(Request request);
    // The current dialog's button `button` (none: closed without one).
    void answerDialog(std::optional<size_t> button);
    // Takes the current dialog's window down and returns its request. The
    // root view gets its input back from pump() when no dialog follows.
    std::unique_ptr<Request> takeDialogDown();
    void setHostTakesInput(bool takesInput);
    // The same for the host's child alone, under a screen.
    void setCoveredTakesInput(bool takesInput);
    void dismissScreen(const std::weak_ptr<Screen>& which, bool animated);
    // Takes the current screen's widget off `host` (and its view out of a
    // sheet's backdrop).
    void takeScreenWidgetOff(GtkOverlay* host);
    void screenGone();
    void answerDetached(Request request);

    GtkOverlay* host_;  // weak: nulled by detach() or when the host goes
    std::deque<Request> pending_;
    std::shared_ptr<Screen> screen_;
    // What was added to the host for it: its view, or for a form sheet the
    // dimmed backdrop that holds the view.
    GtkWidget* screenWidget_ = nullptr;
    std::unique_ptr<Animation> screenAnimation_;
    bool screenLeaving_ = false;
    GtkWidget* dialog_ = nullptr;
    GtkWidget* entry_ = nullptr;
    std::unique_ptr<Request> dialogRequest_;
    // A widget that had the focus, held weakly, to be given back later.
    class FocusMemory {
      public:
        FocusMemory() = default;
        ~FocusMemory() { forget(); }
        FocusMemory(const FocusMemory&) = delete;
        FocusMemory& operator=(const FocusMemory&) = delete;
        void remember(GtkWidget* widget);
        void forget();
        // Gives the focus back when the widget is still under `within` and
        // can take it; forgets it either way.
        void restore(GtkWidget* within);

      private:
        GtkWidget* widget_ = nullptr;
    };
    // The root view's focus when a dialog came up, and the covered view's
    // when a screen came up.
    FocusMemory focusBeforeDialog_;
    FocusMemory focusBeforeScreen_;
    std::function<void()> uncovered_;
};

}  // namespace tolva::ui
