// The login screen in a real window: typing into its entries, pressing its
// button, logging in over HTTPS against the fake remote server with the
// session manager on test seams.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Classes/Model/VLSharedSettings.h"
#include "LoginViewController.h"
#include "Platform/Dispatch.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/SessionFixture.h"

namespace tolva {
namespace {

using test::ScriptedReply;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so the timing checks below cannot be thrown off by changes to the wall
// clock.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Labels are read through GtkLabel; every other widget passed here must implement GtkEditable (the
// entries and the password entry).
std::string textOf(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    return gtk_editable_get_text(GTK_EDITABLE(widget));
}

// Whether the keyboard focus of the widget's window is in the widget (an
// entry's focus sits on the text inside it).
bool hasFocus(GtkWidget* widget) {
    // A widget with no root is not in any window, so it cannot hold the keyboard focus.
    GtkRoot* root = gtk_widget_get_root(widget);
    if (!root) return false;
    GtkWidget* focus = gtk_root_get_focus(root);
    // The ancestor test covers composite entries: the focus sits on the inner text widget, which
    // has the entry as an ancestor.
    return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// Each test gets a session manager from SessionFixture, a fresh 800x600 window and at most one
// login screen in it at a time.
class LoginScreenTest : public test::SessionFixture {
  protected:
    void SetUp() override {
        // The base fixture comes first because makeManager and the screen need its server, client
        // and settings.
        test::SessionFixture::SetUp();
        makeManager();
        // Runs main-thread work queued while the manager was made, before any test starts counting
        // notifications or log lines.
        drainMainQueue();
        // Resets the once-per-run fade-in, so the first screen of every test fades in as
        // OnlyTheFirstScreenOfARunFadesIn expects.
        LoginViewController::resetFadeInForTesting();
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    }

    void TearDown() override {
        // The screen is released before the window is destroyed, so its view leaves the window
        // while the controller still exists.
        closeScreen();
        gtk_window_destroy(GTK_WINDOW(window));
        // Deferred callbacks run here, while the base fixture's server and manager still exist.
        drainMainQueue();
        test::SessionFixture::TearDown();
    }

    // Presents a new login screen in the window: viewWillAppear, the view
    // shown, viewDidAppear.
    LoginViewController& presentScreen() {
        // Any earlier screen is released first, so the window holds one view and the fixture one
        // controller.
        closeScreen();
        screen = std::make_unique<LoginViewController>(
            LoginViewController::Services{manager.get(), client.get()});
        // The count starts again for every screen; tests may replace dismiss, as the presenter
        // test does.
        dismissals = 0;
        screen->dismiss = [this](bool) { ++dismissals; };
        // Before the view is in the window: what it asks of the focus then
        // must still happen once it is shown.
        screen->viewWillAppear();
        gtk_window_set_child(GTK_WINDOW(window), screen->view());
        gtk_window_present(GTK_WINDOW(window));
        // EXPECT rather than ASSERT: gtest's fatal assertions need a void function, and this one
        // returns a reference.
        EXPECT_TRUE(test::runMainLoopUntil([&] {
            // viewDidAppear is called only once the view is mapped and has a width, so layout and
            // focus work it starts see a real allocation.
            return gtk_widget_get_mapped(screen->view()) &&
                   gtk_widget_get_width(screen->view()) > 0;
        }));
        screen->viewDidAppear();
        return *screen;
    }

    // Does nothing without a screen; otherwise the view is taken out of the window before the
    // controller is destroyed.
    void closeScreen() {
        if (!screen) return;
        gtk_window_set_child(GTK_WINDOW(window), nullptr);
        screen.reset();
    }

    void type(GtkWidget* field, const std::string& text) {
        // Replaces the whole text at once; no key events are sent, only the editable's own change.
        gtk_editable_set_text(GTK_EDITABLE(field), text.c_str());
    }

    // A click on the button.
    void pressLogIn() { g_signal_emit_by_name(screen->loginButton(), "clicked"); }
    // Enter in an entry: its text widget activates.
    static void pressEnter(GtkWidget* field) {
        // The delegate is the inner GtkText of an entry, which owns the activate signal that Enter
        // emits.
        g_signal_emit_by_name(gtk_editable_get_delegate(GTK_EDITABLE(field)), "activate");
    }

    // Waits until the running login has ended: dismissed or an error shown.
    bool waitForLoginOutcome() {
        // Gives up after 20 seconds and returns false if neither dismissal nor an error has
        // happened.
        return test::runMainLoopUntil(
            [&] { return dismissals > 0 || gtk_widget_get_visible(screen->errorLabel()); }, 20);
    }

    bool statusShown() const {
        // The status counts as shown only when both the label and the activity indicator are
        // visible.
        return gtk_widget_get_visible(screen->statusLabel()) &&
               gtk_widget_get_visible(screen->statusActivity());
    }

    // The login posts the server received.
    std::vector<test::RecordedRequest> loginPosts() const {
        // Only POSTs are kept, so other methods to the same path are never counted as submitted
        // credentials.
        std::vector<test::RecordedRequest> posts;
        for (const auto& request : server.requestsTo("/login/")) {
            if (request.method == "POST") posts.push_back(request);
        }
        return posts;
    }
    // The number of login POSTs; tests use it to prove that a refused attempt sent nothing.
    size_t loginRequests() const { return loginPosts().size(); }

    // Created in SetUp and destroyed in TearDown; the screen's view is its only child.
    GtkWidget* window = nullptr;
    // Null before the first presentScreen and after closeScreen.
    std::unique_ptr<LoginViewController> screen;
    // Calls to dismiss for the current screen only; presentScreen sets it back to zero.
    int dismissals = 0;
};

// The fake server accepts demo/demo, so this walks the whole path from the form to a logged-on
// session.
TEST_F(LoginScreenTest, LoggingInThroughTheFormLogsTheSessionOnAndDismisses) {
    LoginViewController& login = presentScreen();
    EXPECT_FALSE(statusShown());
    EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(login.passwordField())))
        << "the password is hidden text";

    type(login.usernameField(), "demo");
    type(login.passwordField(), "demo");
    pressLogIn();
    // Checked before the main loop runs at all: the status must appear as the button is pressed,
    // not from a later callback.
    EXPECT_TRUE(statusShown()) << "the status shows while the login runs";

    ASSERT_TRUE(waitForLoginOutcome());
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(statusShown());
    EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()));
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
    EXPECT_EQ(manager->username(), "demo");
    // Notifications are read only after the main queue has run, as they may be delivered from it.
    drainMainQueue();
    EXPECT_EQ(notifications(), std::vector<std::string>{"UserIsLoggedOn"});

    const auto posts = loginPosts();
    ASSERT_EQ(posts.size(), 1u);
    // The credentials go as a form-encoded body with the field names username and password.
    EXPECT_EQ(posts[0].body, "username=demo&password=demo");
    EXPECT_TRUE(log->contains("[LoginViewController.cpp][loginTapped] Login successful..."));
}

// The dismiss callback destroys the controller from inside its own call; the test passes only if
// the login finishes without touching the freed screen.
TEST_F(LoginScreenTest, ThePresenterMayDestroyTheScreenWhileDismissingIt) {
    LoginViewController& login = presentScreen();
    std::optional<bool> animated;
    login.dismiss = [&](bool isAnimated) {
        animated = isAnimated;
        closeScreen();
    };
    type(login.usernameField(), "demo");
    type(login.passwordField(), "demo");
    pressLogIn();
    // screen becomes null inside the replaced dismiss, so this waits for that call to happen.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !screen; }, 20));
    EXPECT_EQ(animated, true);
    EXPECT_EQ(manager->state(), kUserStateLoggedOn);
}

TEST_F(LoginScreenTest, FailedLoginsShowTheMessageAndFocusThePassword) {
    // Each case names the expected error text and what the password entry holds afterwards:
    // refused credentials clear it, other failures keep it.
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: the fake's own answer
        const char* password;
        bool unreachable;  // the server's port closed and no network
        std::string message;
        std::string passwordAfter;
    };
    const Case cases[] = {
        {"refused", std::nullopt, "wrong", false, "Invalid username/password.", ""},
        {"server error", ScriptedReply::content(500, "oops", "text/plain"), "demo", false,
         "Request failed with status code 500", "demo"},
        {"no network", std::nullopt, "demo", true, "Please check your internet connection.",
         "demo"},
    };
    LoginViewController& login = presentScreen();
    // Kept so each reachable case points back at the fake server after the unreachable one changed
    // the setting.
    const std::string serverDomain = VLSharedSettings::serverDomain();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's scripted reply, so a case with no reply gets the fake's own
        // answer.
        server.clearReplies();
        if (c.reply) server.setReply("/login/", *c.reply, "POST");
        VLSharedSettings::setServerDomain(
            c.unreachable ? "localhost:" + std::to_string(test::closedLoopbackPort())
                          : serverDomain);
        // The client's reachability flag follows the closed port, so the no-network case is both
        // unreachable and reported offline.
        clientReachability.setReachable(!c.unreachable);

        type(login.usernameField(), "demo");
        type(login.passwordField(), c.password);
        // Focus is put on the user name first, so the later check shows the screen itself moved it
        // to the password.
        gtk_widget_grab_focus(login.usernameField());
        pressLogIn();
        EXPECT_TRUE(statusShown());
        EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()))
            << "a new attempt hides the last failure";

        ASSERT_TRUE(waitForLoginOutcome());
        EXPECT_EQ(dismissals, 0);
        EXPECT_TRUE(gtk_widget_get_visible(login.errorLabel()));
        EXPECT_EQ(textOf(login.errorLabel()), c.message);
        EXPECT_FALSE(statusShown());
        EXPECT_EQ(textOf(login.passwordField()), c.passwordAfter);
        EXPECT_EQ(textOf(login.usernameField()), "demo");
        EXPECT_TRUE(hasFocus(login.passwordField()));
        // No failure case logs the session on: the state stays logged off through all of them.
        EXPECT_EQ(manager->state(), kUserStateLoggedOff);
        EXPECT_TRUE(log->contains("Login error [" + c.message + "]"));
    }
}

TEST_F(LoginScreenTest, EmptyFieldsSendNothingAndFocusTheFirstEmptyOne) {
    // usernameFocused says which entry should get focus: the user name when it is empty, whatever
    // the password holds.
    struct Case {
        const char* username;
        const char* password;
        bool usernameFocused;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "demo", true},
        {"demo", "", false},
    };
    LoginViewController& login = presentScreen();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("user '") + c.username + "' password '" + c.password + "'");
        type(login.usernameField(), c.username);
        type(login.passwordField(), c.password);
        // Focus is placed on the button, so any focus on an entry afterwards was set by the
        // refusal.
        gtk_widget_grab_focus(login.loginButton());
        // Counted before pressing, so each case proves exactly one refusal of its own.
        const size_t refusals = log->count("Empty fields, cannot login yet.");
        pressLogIn();
        EXPECT_FALSE(statusShown());
        EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()));
        EXPECT_TRUE(hasFocus(c.usernameFocused ? login.usernameField() : login.passwordField()));
        // The refusal's log line is counted only after the main queue has run.
        drainMainQueue();
        EXPECT_EQ(log->count("Empty fields, cannot login yet."), refusals + 1);
    }
    // None of the three cases reached the server.
    EXPECT_EQ(loginRequests(), 0u);

    // Blanks are a user name and a password: the server decides.
    type(login.usernameField(), " ");
    type(login.passwordField(), "  ");
    pressLogIn();
    ASSERT_TRUE(waitForLoginOutcome());
    ASSERT_EQ(loginRequests(), 1u);
    // Blanks are not trimmed: form encoding turns each space into '+', so one and two spaces give
    // "+" and "++".
    EXPECT_EQ(loginPosts()[0].body, "username=+&password=++");
    EXPECT_EQ(textOf(login.errorLabel()), "Invalid username/password.");
}

TEST_F(LoginScreenTest, ABlankServerSettingShowsATemporaryErrorAndSendsNothing) {
    LoginViewController& login = presentScreen();
    // Half a second keeps the self-hide well inside the 10-second wait below.
    login.setTemporaryErrorSeconds(0.5);
    VLSharedSettings::setServerDomain("   ");
    type(login.usernameField(), "demo");
    type(login.passwordField(), "demo");
    pressLogIn();
    EXPECT_TRUE(gtk_widget_get_visible(login.errorLabel()));
    // The error appears at once on pressing, before the main loop runs, and no status replaces it.
    EXPECT_EQ(textOf(login.errorLabel()), LoginViewController::kInvalidSettingsMessage);
    EXPECT_FALSE(statusShown());
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return !gtk_widget_get_visible(login.errorLabel()); }, 10))
        << "the temporary error hides itself";
    EXPECT_EQ(loginRequests(), 0u);
    EXPECT_EQ(dismissals, 0);
    EXPECT_TRUE(log->contains("Empty settings, cannot login yet."));

    // A domain with text besides the blanks passes the check.
    VLSharedSettings::setServerDomain(" " + server.domain());
    // Calling the check directly shows no error when the domain has text besides blanks.
    EXPECT_FALSE(login.checkForEmptySettings());
    EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()));
}

// Two temporary errors 0.5 s apart, each with a 1.5 s hide. The first's hide fires at about 1.5 s,
// roughly 1.0 s after the second was shown, so the label is hidden in under kDelay seconds of the
// second message.
TEST_F(LoginScreenTest, EachTemporaryErrorSchedulesItsOwnHide) {
    constexpr double kDelay = 1.5;
    LoginViewController& login = presentScreen();
    login.setTemporaryErrorSeconds(kDelay);
    login.showTemporaryErrorLabel("first");
    std::optional<Clock::time_point> secondShown;
    // mainAfter runs the block on the main loop after half a second, so the second message
    // replaces the first while its hide is still pending.
    Dispatch::mainAfter(0.5, [&] {
        login.showTemporaryErrorLabel("second");
        secondShown = Clock::now();
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return secondShown.has_value(); }, 10));
    EXPECT_EQ(textOf(login.errorLabel()), "second");
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return !gtk_widget_get_visible(login.errorLabel()); }, 10));
    // The first one's hide took the second one's text away early.
    EXPECT_LT(secondsSince(*secondShown), kDelay);
}

TEST_F(LoginScreenTest, AnErrorOrAStatusReplacesTheOther) {
    // Status first, then an error: the error must hide the status; the reverse order is checked
    // next.
    LoginViewController& login = presentScreen();
    login.showStatusLabel();
    login.showErrorLabel("broken");
    EXPECT_FALSE(statusShown());
    EXPECT_TRUE(gtk_widget_get_visible(login.errorLabel()));
    login.showStatusLabel();
    EXPECT_TRUE(statusShown());
    EXPECT_FALSE(gtk_widget_get_visible(login.errorLabel()));

    // A message that is not UTF-8 still shows, its bad bytes replaced.
    login.showErrorLabel("bad \xff\xfe text");
    EXPECT_TRUE(gtk_widget_get_visible(login.errorLabel()));
    const std::string shown = textOf(login.errorLabel());
    // Only validity and the readable prefix are checked, not which characters replaced the bad
    // bytes.
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(shown.rfind("bad ", 0), 0u);
}

TEST_F(LoginScreenTest, EnterMovesToThePasswordAndThenLogsIn) {
    LoginViewController& login = presentScreen();
    type(login.usernameField(), "demo");
    gtk_widget_grab_focus(login.usernameField());
    // The password is still empty here, so Enter on the user name must move the focus and send
    // nothing.
    pressEnter(login.usernameField());
    EXPECT_TRUE(hasFocus(login.passwordField()));
    EXPECT_EQ(loginRequests(), 0u);

    type(login.passwordField(), "demo");
    pressEnter(login.passwordField());
    ASSERT_TRUE(waitForLoginOutcome());
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(loginRequests(), 1u);
}

TEST_F(LoginScreenTest, FieldsShowTheStoredUserNameAndPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> username;  // none: no user stored
        std::optional<std::string> password;
        std::string shownPassword;
        // A pointer to the getter of the entry that should hold focus; nullptr means no field is
        // expected to ask for it.
        GtkWidget* (LoginViewController::*focused)() const;  // none: no field asks for it
    };
    const Case cases[] = {
        {"nobody stored", std::nullopt, std::nullopt, "", &LoginViewController::usernameField},
        {"user and password", "alice", " pa ss ", " pa ss ", nullptr},
        {"user, empty password", "bob", "", "", &LoginViewController::passwordField},
        // Shown altered it would be sent altered: it is not shown at all.
        {"password not UTF-8", "carol", "p\xff\xfe", "", &LoginViewController::passwordField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt clears the stored user; each case after the first sets a password, so none
        // carries over from an earlier case.
        manager->setUsername(c.username);
        if (c.password) manager->setPassword(*c.password);
        LoginViewController& login = presentScreen();
        EXPECT_EQ(textOf(login.usernameField()), c.username.value_or(""));
        EXPECT_EQ(textOf(login.passwordField()), c.shownPassword);
        // With both values stored, no field is expected to take focus, so nothing is checked.
        if (c.focused) {
            EXPECT_TRUE(hasFocus((login.*c.focused)()));
        }
    }
}

TEST_F(LoginScreenTest, OnlyTheFirstScreenOfARunFadesIn) {
    LoginViewController& first = presentScreen();
    // The five controls that fade; the logo is left out, as it never fades.
    const auto controls = [](LoginViewController& s) {
        return std::array<GtkWidget*, 5>{s.statusActivity(), s.statusLabel(), s.usernameField(),
                                         s.passwordField(), s.loginButton()};
    };
    // Taken after presentScreen returned, so the measured time is shorter than the real fade and
    // the lower bound below stays strict.
    const Clock::time_point shown = Clock::now();
    for (GtkWidget* control : controls(first)) EXPECT_EQ(gtk_widget_get_opacity(control), 0);
    EXPECT_EQ(gtk_widget_get_opacity(first.loginImage()), 1) << "the logo never fades";

    // Waits until every control reaches full opacity, giving up after 10 seconds.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (GtkWidget* control : controls(first)) {
                if (gtk_widget_get_opacity(control) < 1) return false;
            }
            return true;
        },
        10));
    EXPECT_GE(secondsSince(shown), LoginViewController::kFadeInDelaySeconds);

    // A later screen of the same run shows its controls at once.
    LoginViewController& second = presentScreen();
    for (GtkWidget* control : controls(second)) EXPECT_EQ(gtk_widget_get_opacity(control), 1);
    // A fifth of a second later the second screen's controls are still opaque, so no delayed fade
    // was started for it.
    test::runMainLoopFor(0.2);
    for (GtkWidget* control : controls(second)) EXPECT_EQ(gtk_widget_get_opacity(control), 1);
}

// Bounds of `widget` in the screen's root view.
graphene_rect_t boundsInView(LoginViewController& login, GtkWidget* widget) {
    // Bounds are relative to the screen's view, so they compare directly with its width and
    // height.
    graphene_rect_t bounds;
    EXPECT_TRUE(gtk_widget_compute_bounds(widget, login.view(), &bounds));
    return bounds;
}

TEST_F(LoginScreenTest, TheLogoIsCentredThenTheBlockFollowsSizeChanges) {
    LoginViewController& login = presentScreen();
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return gtk_widget_get_width(login.loginImage()) > 0; }));
    // The first layout is checked with the window's own 800x600 default, minus whatever the window
    // itself takes.
    const double width = gtk_widget_get_width(login.view());
    const double height = gtk_widget_get_height(login.view());
    graphene_rect_t logo = boundsInView(login, login.loginImage());
    EXPECT_NEAR(logo.origin.x + logo.size.width / 2, width / 2, 1.0);
    EXPECT_NEAR(logo.origin.y + logo.size.height / 2, height / 2, 1.0)
        << "the logo alone is centred when the screen appears";

    // A bigger view: the block from the logo's top to the button's bottom
    // is centred.
    gtk_widget_set_size_request(login.view(), 1000, 720);
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return gtk_widget_get_width(login.view()) == 1000 &&
               gtk_widget_get_height(login.view()) == 720;
    }));
    // A short extra run after the size is reached lets the block settle into its new position.
    test::runMainLoopFor(0.1);
    logo = boundsInView(login, login.loginImage());
    const graphene_rect_t button = boundsInView(login, login.loginButton());
    const double blockTop = logo.origin.y;
    const double blockBottom = button.origin.y + button.size.height;
    // The view is 1000x720, so the block's centre must be at 500 across and 360 down, within a
    // pixel.
    EXPECT_NEAR(logo.origin.x + logo.size.width / 2, 500, 1.0);
    EXPECT_NEAR((blockTop + blockBottom) / 2, 360, 1.0);
}

TEST_F(LoginScreenTest, InAShortWindowTheFormStaysInView) {
    // The logo centred alone would put the button below the window's edge.
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 280);
    LoginViewController& login = presentScreen();
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return gtk_widget_get_width(login.loginButton()) > 0; }));
    const double height = gtk_widget_get_height(login.view());
    // Guards the premise: if the window were taller the test would not exercise the short case.
    ASSERT_LT(height, 300);
    const graphene_rect_t logo = boundsInView(login, login.loginImage());
    const graphene_rect_t button = boundsInView(login, login.loginButton());
    EXPECT_GE(logo.origin.y, 0);
    EXPECT_LE(button.origin.y + button.size.height, height);
}

TEST_F(LoginScreenTest, ABrokenBundleStillGivesAFormThatLogsIn) {
    struct Case {
        const char* name;
        // Each text is written as the bundle's .ui file: cut off, an empty root, an outlet
        // missing, or an outlet of the wrong widget type.
        std::optional<std::string> uiText;  // none: no .ui file in the bundle
    };
    const Case cases[] = {
        {"no form file", std::nullopt},
        {"not a form", "<interface><object class='GtkOverlay' id='rootView'>"},
        {"an outlet missing", "<interface><object class='GtkOverlay' id='rootView'/></interface>"},
        {"an outlet of the wrong kind",
         "<interface><object class='GtkOverlay' id='rootView'/>"
         "<object class='GtkLabel' id='usernameField'/></interface>"},
    };
    // The variable must be set before this test, as its value is copied into a string.
    const std::string bundleBefore = getenv("TOLVA_BUNDLE_DIR");
    // Under HOME, which the test program makes a temporary directory.
    const auto bundle = std::filesystem::path(getenv("HOME")) / "broken-bundle";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for every case, so no case sees the previous one's form file.
        std::filesystem::remove_all(bundle);
        std::filesystem::create_directories(bundle);
        // The stream is a temporary, so the file is written and closed before the screen loads it.
        if (c.uiText) std::ofstream(bundle / "LoginViewController.ui") << *c.uiText;
        setenv("TOLVA_BUNDLE_DIR", bundle.c_str(), 1);
        const size_t fallbacks = log->count("Using the built-in form");
        LoginViewController& login = presentScreen();
        // Restored right after loading, so only this screen sees the broken bundle.
        setenv("TOLVA_BUNDLE_DIR", bundleBefore.c_str(), 1);
        EXPECT_EQ(log->count("Using the built-in form"), fallbacks + 1);

        // The previous case logged on; setting the state back lets the next login run.
        manager->setState(kUserStateLoggedOff);
        type(login.usernameField(), "demo");
        type(login.passwordField(), "demo");
        pressLogIn();
        ASSERT_TRUE(waitForLoginOutcome());
        // presentScreen resets the count, so each case expects exactly one dismissal.
        EXPECT_EQ(dismissals, 1);
    }
}

TEST_F(LoginScreenTest, CallbacksAfterTheScreenIsGoneDoNothing) {
    // A refusal that comes after the screen was closed, and a temporary
    // error whose hide comes after it.
    ScriptedReply slowRefusal;
    // The scripted answer redirects to the error page after half a second, long enough for the
    // screen to be closed first.
    slowRefusal.redirect = "/login/?error=1";
    slowRefusal.delaySeconds = 0.5;
    server.setReply("/login/", slowRefusal, "POST");
    LoginViewController& login = presentScreen();
    // The temporary error's hide at 0.2 s falls after the screen is closed below.
    login.setTemporaryErrorSeconds(0.2);
    login.showTemporaryErrorLabel("soon gone");
    type(login.usernameField(), "demo");
    type(login.passwordField(), "demo");
    pressLogIn();
    // Closed right after pressing: both the refusal and the hide arrive with no screen.
    closeScreen();
    EXPECT_TRUE(waitForLog("Log in failure"));
    bool later = false;
    // Runs the loop a further 0.4 s past the refusal's log line, so anything scheduled after it
    // has its chance to run.
    Dispatch::mainAfter(0.4, [&] { later = true; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return later; }));
    // No late callback dismissed anything; the test also passes only if nothing touched the
    // released screen.
    EXPECT_EQ(dismissals, 0);
}

}  // namespace
}  // namespace tolva
