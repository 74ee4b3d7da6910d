// The window's one queue of dialogs and screens, on a real window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Screen.h"
#include "Platform/UI/WindowPresenter.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

// A minimal screen whose view is a label. It records its appearance callbacks in order, so tests
// can see when and whether each one ran.
class LabelScreen : public ui::Screen {
  public:
    // Sinking the floating reference makes the screen own the label, so the widget survives being
    // taken out of the host; the destructor drops that reference.
    explicit LabelScreen(const char* text) : label_(gtk_label_new(text)) {
        g_object_ref_sink(label_);
    }
    ~LabelScreen() override { g_object_unref(label_); }
    GtkWidget* view() override { return label_; }
    void viewWillAppear() override { events.push_back("willAppear"); }
    void viewDidAppear() override { events.push_back("didAppear"); }
    std::vector<std::string> events;

  private:
    GtkWidget* label_;
};

class RootPresenter : public ::testing::Test {
  protected:
    // A real window whose overlay holds a root label; the presenter is built on that overlay.
    // uncovered counts how many times the presenter reports the root view uncovered.
    void SetUp() override {
        host = gtk_overlay_new();
        gtk_overlay_set_child(GTK_OVERLAY(host), gtk_label_new("root view"));
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 500, 400);
        gtk_window_set_child(window, host);
        gtk_window_present(window);
        presenter = std::make_shared<ui::WindowPresenter>(GTK_OVERLAY(host));
        presenter->setUncoveredHandler([this] { ++uncovered; });
    }
    void TearDown() override {
        // The presenter goes before the window, and a short run of the loop lets the destruction
        // work the window queued finish before the next test.
        presenter.reset();
        gtk_window_destroy(window);
        runMainLoopFor(0.05);
    }

    // Presents an alert whose pressed buttons are recorded under `name`.
    void alert(AlertPresenter& on, const std::string& name,
               std::vector<std::string> buttons = {"OK"}) {
        // Each answer is recorded as the name and the button index, for example "wipe:1" for the
        // second button.
        on.present(Alert{name, "", std::move(buttons)}, [this, name](size_t button) {
            answers.push_back(name + ":" + std::to_string(button));
        });
    }
    // An empty string stands for no dialog, and also for a dialog that has no title.
    std::string shownTitle() {
        GtkWindow* dialog = presenter->currentDialog();
        const char* title = dialog ? gtk_window_get_title(dialog) : nullptr;
        return title ? title : "";
    }
    void press(const std::string& label) {
        GtkWindow* dialog = presenter->currentDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(pressButton(dialog, label));
        // Waits until the pressed dialog is no longer current, so a queued dialog may already have
        // taken its place when this returns.
        ASSERT_TRUE(runMainLoopUntil([&] { return presenter->currentDialog() != dialog; }, 5));
    }

    GtkWindow* window = nullptr;
    GtkWidget* host = nullptr;
    std::shared_ptr<ui::WindowPresenter> presenter;
    std::vector<std::string> answers;
    int uncovered = 0;
};

TEST_F(RootPresenter, AScreensOwnAlertsShowOverItWhileOthersWaitForItToGo) {
    auto screen = std::make_shared<LabelScreen>("screen");
    presenter->presentScreen(screen, false);
    EXPECT_EQ(presenter->currentScreen(), screen.get());
    EXPECT_EQ(screen->events, (std::vector<std::string>{"willAppear", "didAppear"}));
    EXPECT_TRUE(gtk_widget_is_ancestor(screen->view(), host));

    auto screenAlerts = presenter->makeScreenAlerts();
    // Alerts attached to a shown screen go ahead of the window-level queue, which waits until the
    // screen has gone.
    screenAlerts->attach(screen);
    alert(*presenter, "window alert");
    EXPECT_EQ(presenter->currentDialog(), nullptr) << "waits behind the screen";
    alert(*screenAlerts, "screen alert");
    EXPECT_EQ(shownTitle(), "screen alert") << "shown over its own screen";
    EXPECT_EQ(gtk_window_get_transient_for(presenter->currentDialog()), window);
    // Not modal in the toolkit's sense (its grab would drop the window
    // manager's close of the main window): the root view refuses input.
    EXPECT_FALSE(gtk_window_get_modal(presenter->currentDialog()));
    // The root view is made insensitive while a dialog is up and sensitive again once the last one
    // closes.
    EXPECT_FALSE(gtk_widget_get_sensitive(host));
    press("OK");
    EXPECT_EQ(presenter->currentDialog(), nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(host));

    // An animated dismiss: the window alert waits through the fade and shows only once the screen
    // has left the host.
    screen->dismiss(true);
    EXPECT_EQ(presenter->currentDialog(), nullptr) << "not while the screen fades out";
    ASSERT_TRUE(runMainLoopUntil([&] { return presenter->currentScreen() == nullptr; }, 5));
    EXPECT_FALSE(gtk_widget_is_ancestor(screen->view(), host));
    EXPECT_EQ(shownTitle(), "window alert");
    EXPECT_EQ(uncovered, 1);
    press("OK");
    EXPECT_EQ(answers, (std::vector<std::string>{"screen alert:0", "window alert:0"}));
}

// A screen's alert asked for once the window's presenter is gone cannot be
// answered by anyone: it closes as without a button, never with the first
// button, which may be the one that acts.
TEST_F(RootPresenter, AScreensAlertWithNoPresenterLeftClosesWithItsLastButton) {
    // With the presenter destroyed first, nobody can show the alert. It is answered with index 1,
    // the last of its two buttons.
    auto screenAlerts = presenter->makeScreenAlerts();
    presenter.reset();
    alert(*screenAlerts, "wipe", {"OK", "Cancel"});
    ASSERT_TRUE(runMainLoopUntil([&] { return !answers.empty(); }, 5));
    EXPECT_EQ(answers, (std::vector<std::string>{"wipe:1"}));
}

// Dialogs and screens share one queue. The login screen, presented animated, gets willAppear when
// its turn comes and didAppear only after the fade. The dropped screen is taken back before its
// turn and never receives either call.
TEST_F(RootPresenter, ScreensWaitForDialogsAndForEachOther) {
    alert(*presenter, "first", {"OK", "Cancel"});
    auto login = std::make_shared<LabelScreen>("login");
    auto other = std::make_shared<LabelScreen>("other");
    auto dropped = std::make_shared<LabelScreen>("dropped");
    presenter->presentScreen(login, true);
    presenter->presentScreen(dropped, false);
    presenter->presentScreen(other, false);
    EXPECT_EQ(presenter->currentScreen(), nullptr);
    EXPECT_TRUE(login->events.empty());
    // A screen taken back before its turn never shows.
    dropped->dismiss(false);

    // Cancel is button 1 of the first alert.
    press("Cancel");
    EXPECT_EQ(answers, (std::vector<std::string>{"first:1"}));
    EXPECT_EQ(presenter->currentScreen(), login.get());
    EXPECT_EQ(login->events, (std::vector<std::string>{"willAppear"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return login->events.size() == 2; }, 5)) << "after the fade";
    EXPECT_EQ(gtk_widget_get_opacity(login->view()), 1.0);

    login->dismiss(false);
    EXPECT_EQ(presenter->currentScreen(), other.get());
    // Dismissing login shows the next queued screen at once, so the root view is never uncovered
    // in between.
    EXPECT_EQ(uncovered, 0) << "another screen covers the root view";
    other->dismiss(false);
    EXPECT_EQ(presenter->currentScreen(), nullptr);
    EXPECT_EQ(uncovered, 1);
    EXPECT_TRUE(dropped->events.empty());
}

// The dialogs of one source (a web view whose page ends) are answered as
// closed, shown or waiting; the others keep their place in the queue.
TEST_F(RootPresenter, ClosingTheDialogsOfOneSourceLeavesTheOthersQueued) {
    // Only the addresses matter: two distinct objects give two distinct source keys, whatever
    // their values.
    const int page = 0;
    const int bar = 0;
    presenter->presentFor(&page, Alert{"page alert", "", {"OK"}},
                          [&](size_t b) { answers.push_back("page alert:" + std::to_string(b)); });
    alert(*presenter, "window alert");
    presenter->presentFor(&bar, Alert{"bar confirm", "", {"OK", "Cancel"}},
                          [&](size_t b) { answers.push_back("bar confirm:" + std::to_string(b)); });
    std::optional<std::string> prompted = "unset";
    presenter->presentPrompt(
        "Name?", "x", [&](std::optional<std::string> text) { prompted = text; }, &page);
    ASSERT_EQ(shownTitle(), "page alert");
    EXPECT_FALSE(gtk_widget_get_sensitive(host));

    // Closing the page's dialogs answers the shown page alert with its only button, 0, and the
    // waiting prompt with no text. The window alert then shows, and the bar confirm is the one
    // left waiting.
    presenter->closeDialogsOf(&page);
    EXPECT_EQ(answers, (std::vector<std::string>{"page alert:0"}));
    EXPECT_EQ(prompted, std::nullopt);
    EXPECT_EQ(shownTitle(), "window alert");
    EXPECT_EQ(presenter->pendingCount(), 1u);
    press("OK");
    EXPECT_EQ(shownTitle(), "bar confirm");
    // The bar confirm is shown when closed, so it is answered with its last button, Cancel, index
    // 1.
    presenter->closeDialogsOf(&bar);
    EXPECT_EQ(answers,
              (std::vector<std::string>{"page alert:0", "window alert:0", "bar confirm:1"}));
    EXPECT_EQ(presenter->currentDialog(), nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(host));
}

// detach answers each dialog once: the shown one with its last button (shown:1), the waiting one
// with its only button, and the prompt with no text. An alert asked for after detaching is
// answered without being shown.
TEST_F(RootPresenter, DetachingAnswersEveryDialogOnceAsClosed) {
    alert(*presenter, "shown", {"OK", "Cancel"});
    alert(*presenter, "waiting");
    std::optional<std::string> prompted = "unset";
    int promptAnswers = 0;
    presenter->presentPrompt("Name?", "x", [&](std::optional<std::string> text) {
        prompted = text;
        ++promptAnswers;
    });
    GtkWindow* shown = presenter->currentDialog();
    ASSERT_NE(shown, nullptr);
    presenter->detach();
    EXPECT_EQ(presenter->currentDialog(), nullptr);
    alert(*presenter, "after");
    ASSERT_TRUE(runMainLoopUntil([&] { return answers.size() == 3 && promptAnswers == 1; }, 5));
    EXPECT_EQ(answers, (std::vector<std::string>{"shown:1", "waiting:0", "after:0"}));
    EXPECT_EQ(prompted, std::nullopt);
    // The extra run checks that no dialog is answered a second time.
    runMainLoopFor(0.1);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(promptAnswers, 1);
}

}  // namespace
}  // namespace tolva::test
