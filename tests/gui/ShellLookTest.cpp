// What a user sees of the shell's own parts: where the focus is when a
// dialog opens, how small the window can get, where the login screen's tools
// sit and how the feedback form is shown. Each case in a real window, with
// a picture of it in the tests' artefacts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeedbackViewController.h"
#include "LoginViewController.h"
#include "MainViewController.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UI/WindowPresenter.h"
#include "RootScreenshot.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

class ShellLook : public RootScreenFixture {
  protected:
    // The widget's rectangle in the root view's coordinates.
    graphene_rect_t boundsInRoot(GtkWidget* widget) {
        graphene_rect_t bounds;
        EXPECT_TRUE(gtk_widget_compute_bounds(widget, screen->view(), &bounds));
        return bounds;
    }
    // Whether `widget` lies whole inside the root view.
    bool wholeInRoot(GtkWidget* widget) {
        const graphene_rect_t b = boundsInRoot(widget);
        return b.size.width > 0 && b.size.height > 0 && b.origin.x >= 0 && b.origin.y >= 0 &&
               b.origin.x + b.size.width <= gtk_widget_get_width(screen->view()) &&
               b.origin.y + b.size.height <= gtk_widget_get_height(screen->view());
    }
    void picture(const std::string& name) {
        std::string error;
        // A picture for people to look at, taken once the window has drawn
        // a frame: being mapped is not enough on a loaded machine, where the
        // first frame can come later ("the window drew nothing").
        EXPECT_TRUE(runMainLoopUntil(
            [&] {
                error.clear();
                return saveWindowScreenshot(window, artefactsDirectory() / name, &error);
            },
            30))
            << error;
    }
    std::shared_ptr<LoginViewController> showLoginScreen() {
        screen->viewDidAppear();
        auto login = screen->loginViewController();
        EXPECT_TRUE(login);
        return login;
    }
};

GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    auto found = findWidgets(root, [&](GtkWidget* widget) {
        const char* text =
            GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
        return text && label == text;
    });
    return found.size() == 1 ? found.front() : nullptr;
}

// A dialog opens with the focus on the button that Enter presses, and that
// is the harmless one where another would destroy data: the message is not
// selected and Enter in the wipe's question keeps the data.
TEST_F(ShellLook, DialogsOpenWithTheFocusOnTheirDefaultButton) {
    makeScreen();
    screen->pageView().loadHTML("<p>page</p>");
    ASSERT_TRUE(runMainLoopUntil([&] { return !screen->pageView().isLoading(); }, 30));
    struct Case {
        const char* title;
        const char* message;
        const char* defaultButton;
    };
    const std::vector<Case> cases = {
        {"Alert", "Saved locally", "OK"},
        {"Warning", "Delete the draft?", "OK"},
        {"Wipe Device", "Are you sure you want to wipe the device? Any unsynced data will be lost.",
         "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::shared_ptr<ScriptOutcome> outcome;
        std::shared_ptr<LoginViewController> login;
        if (std::string(c.title) == "Alert") {
            outcome = startScript(screen->pageView(), "alert('Saved locally'); 'went on'");
        } else if (std::string(c.title) == "Warning") {
            outcome = startScript(screen->pageView(), "confirm('Delete the draft?')");
        } else {
            login = showLoginScreen();
            login->resetDevice();
        }
        GtkWindow* dialog = waitForDialog(c.title);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_window_get_focus(dialog) != nullptr; }, 10));
        GtkWidget* expected = buttonLabelled(GTK_WIDGET(dialog), c.defaultButton);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(gtk_window_get_focus(dialog), expected);
        EXPECT_EQ(gtk_window_get_default_widget(dialog), expected);
        for (GtkWidget* label :
             findWidgets(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
            int start = 0;
            int end = 0;
            EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(label), &start, &end))
                << "selected: " << gtk_label_get_text(GTK_LABEL(label));
        }
        picture(std::string("dialog-") + c.title + ".png");

        // Enter.
        ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(dialog), "default.activate", nullptr));
        ASSERT_TRUE(runMainLoopUntil([&] { return currentDialog() == nullptr; }, 10));
        if (outcome) {
            ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
            EXPECT_FALSE(outcome->error);
        } else {
            drainMainQueue();
            EXPECT_FALSE(log->contains("Wipping Device...")) << "Enter kept the data";
            login->dismiss(false);
        }
    }
}

// At its smallest the window still shows the login form and the tools
// whole, with a two-line error under the form, and the error line does not
// move the tools.
TEST_F(ShellLook, TheSmallestWindowShowsTheLoginFormAndToolsWhole) {
    windowWidth = 420;
    windowHeight = 300;
    makeScreen();
    auto login = showLoginScreen();
    ASSERT_TRUE(login);
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_width(login->view()) > 0; }, 10));
    EXPECT_GE(gtk_widget_get_width(screen->view()), kRootMinimumWidth);
    EXPECT_GE(gtk_widget_get_height(screen->view()), kRootMinimumHeight);

    GtkWidget* tools = findById(login->view(), "toolsRow");
    ASSERT_NE(tools, nullptr);
    drainMainQueue();
    const graphene_rect_t toolsBefore = boundsInRoot(tools);
    login->showErrorLabel(
        "The server could not be reached. Please check your internet connection and try again.");
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_height(login->errorLabel()) > 0; }));
    drainMainQueue();
    const graphene_rect_t toolsAfter = boundsInRoot(tools);
    EXPECT_EQ(toolsAfter.origin.y, toolsBefore.origin.y) << "the error line moved the tools";

    std::vector<GtkWidget*> controls = {login->loginImage(),    login->usernameField(),
                                        login->passwordField(), login->loginButton(),
                                        login->errorLabel(),    tools};
    for (GtkWidget* control : controls) {
        EXPECT_TRUE(wholeInRoot(control)) << gtk_widget_get_name(control);
    }
    const graphene_rect_t error = boundsInRoot(login->errorLabel());
    EXPECT_LE(error.origin.y + error.size.height, toolsAfter.origin.y)
        << "the error line runs into the tools";
    picture("login-smallest-window.png");
}

// The feedback form is a sheet of its own size, centred over the page, which
// stays visible but dimmed around it.
TEST_F(ShellLook, TheFeedbackFormIsACentredSheetOverTheDimmedPage) {
    makeManager();
    logOnWithoutServer("demo");
    makeScreen();
    ASSERT_TRUE(waitForPageLoad());
    drainMainQueue();  // the screen's own observers are added on the next turn
    NotificationCenter::defaultCenter().post("PostUserFeedbackView");
    auto* feedback = dynamic_cast<FeedbackViewController*>(screen->presenter()->currentScreen());
    ASSERT_NE(feedback, nullptr);
    GtkWidget* sheet = GTK_WIDGET(g_object_ref(feedback->view()));
    GtkWidget* backdrop = gtk_widget_get_parent(sheet);
    ASSERT_NE(backdrop, nullptr);
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_opacity(backdrop) == 1.0; }, 10));
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_width(sheet) > 0; }, 10));

    const int width = gtk_widget_get_width(screen->view());
    const int height = gtk_widget_get_height(screen->view());
    const graphene_rect_t dim = boundsInRoot(backdrop);
    EXPECT_EQ(dim.size.width, width);
    EXPECT_EQ(dim.size.height, height);
    const graphene_rect_t form = boundsInRoot(sheet);
    EXPECT_LT(form.size.width, width * 0.8);
    EXPECT_LT(form.size.height, height * 0.9);
    EXPECT_NEAR(form.origin.x + form.size.width / 2, width / 2.0, 1.5);
    EXPECT_NEAR(form.origin.y + form.size.height / 2, height / 2.0, 1.5);
    EXPECT_TRUE(wholeInRoot(sheet));
    picture("feedback-sheet.png");

    feedback->close();
    ASSERT_TRUE(
        runMainLoopUntil([&] { return screen->presenter()->currentScreen() == nullptr; }, 10));
    EXPECT_EQ(gtk_widget_get_parent(sheet), nullptr) << "the sheet leaves with its backdrop";
    g_object_unref(sheet);
}

}  // namespace
}  // namespace tolva::test
