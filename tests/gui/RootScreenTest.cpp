// The root screen in a real window with real web views, its local server on
// a free port and a session of the fake remote server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FeedbackViewController.h"
#include "LoginViewController.h"
#include "MainViewController.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Platform/UI/ProgressCircle.h"
#include "Platform/UI/WindowPresenter.h"
#include "RootScreenshot.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

// Title of the sample page that the local server serves.
constexpr const char* kSampleTitle = "Tolva sample application";

class RootScreen : public RootScreenFixture {
  protected:
    // A screen over a logged-on session, its page loaded from the local
    // server.
    void makeLoggedOnScreen() {
        // The session must exist before the screen is made, because a screen made while logged off
        // loads nothing.
        makeManager();
        logOnWithoutServer("demo");
        makeScreen();
        ASSERT_TRUE(waitForPageLoad(indexURI()));
    }

    // Only meaningful once makeScreen has started the local server and its port is known.
    std::string indexURI() { return "http://localhost:" + std::to_string(localPort()) + "/"; }

    // Loads a page of its own into a web view and waits for it.
    void loadPage(ui::WebView& view, const std::string& html) {
        // Loads the HTML directly, without the local server, so script dialogs can be tested
        // without a session.
        view.loadHTML(html);
        ASSERT_TRUE(runMainLoopUntil([&] { return !view.isLoading(); }, 30));
    }

    // String results come back as they are; other values as JSON text, so the number 42 becomes
    // "42". A failing script fails the calling test.
    std::string text(ui::WebView& view, const std::string& script) {
        ScriptOutcome outcome = runScript(view, script);
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        return outcome.result.is_string() ? outcome.result.get<std::string>()
                                          : outcome.result.dump();
    }

    // Shows the action bar through the local server, as the page does, and
    // waits for its full height and its content.
    void showActionBar(const std::string& html) {
        // Posts the same request the page makes, then waits first for the bar's full height and
        // then for its web view to finish loading. A successful request replies with "{}".
        Json body{{"html", html}};
        HttpReply reply = post("/api/client/action/showactionbar", body.dump());
        ASSERT_EQ(reply.status, 200);
        ASSERT_EQ(reply.body, "{}");
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return screen->actionBarHeight() == kActionBarShownHeight; }, 10));
        ASSERT_TRUE(runMainLoopUntil([&] { return !screen->actionBarView().isLoading(); }, 30));
    }
};

// ---------------------------------------------------------------- the page

TEST_F(RootScreen, LoadsThePageFromItsLocalServerWhenASessionExists) {
    makeLoggedOnScreen();
    EXPECT_NE(localPort(), 0);
    EXPECT_EQ(text(screen->pageView(), "document.title"), kSampleTitle);
    // The page's own script reached the local server's API through the cache.
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            // Polled, because the page's script fills in the count asynchronously after the load.
            return text(screen->pageView(), "document.getElementById('unsynced-count').textContent")
                       .find("waiting for the server") != std::string::npos;
        },
        30));
    // Logged on: appearing presents no login screen.
    screen->viewDidAppear();
    EXPECT_EQ(screen->presenter()->currentScreen(), nullptr);
}

TEST_F(RootScreen, LoggedOffLoadsNothingAndPresentsTheLoginScreenOnAppearing) {
    makeScreen();
    runMainLoopFor(0.5);
    // A screen without a session has loaded nothing: its page URI is null or empty.
    const char* uri = webkit_web_view_get_uri(screen->webView());
    EXPECT_TRUE(uri == nullptr || std::string(uri).empty()) << uri;
    EXPECT_EQ(screen->presenter()->currentScreen(), nullptr);

    // The login screen is presented only when the screen appears, not when it is made.
    screen->viewDidAppear();
    auto login = screen->loginViewController();
    ASSERT_TRUE(login);
    EXPECT_EQ(screen->presenter()->currentScreen(), login.get());
    // Without animation: fully shown at once, over the root view.
    EXPECT_EQ(gtk_widget_get_opacity(login->view()), 1.0);
    EXPECT_TRUE(gtk_widget_is_ancestor(login->view(), screen->view()));
    // Appearing again while it is up presents no second one.
    screen->viewDidAppear();
    EXPECT_EQ(screen->loginViewController(), login);
    EXPECT_EQ(screen->presenter()->pendingCount(), 0u);
    // The log line appears once, so the second viewDidAppear did nothing.
    EXPECT_EQ(log->count("] Show the login screen, the user isn't logged in yet."), 1u);
}

// The login screen's tools ask their questions over the login screen itself:
// queued behind it, the wipe's confirmation would never be seen.
TEST_F(RootScreen, TheLoginScreensWipeConfirmationShowsOverIt) {
    makeScreen();
    screen->viewDidAppear();
    auto login = screen->loginViewController();
    ASSERT_TRUE(login);
    // resetDevice asks for confirmation first. Cancelling leaves no wipe in the log and the login
    // screen still current.
    login->resetDevice();
    GtkWindow* dialog = waitForDialog("Wipe Device");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(screen->presenter()->currentScreen(), login.get());
    ASSERT_TRUE(pressButton(dialog, "Cancel"));
    ASSERT_TRUE(runMainLoopUntil([&] { return currentDialog() == nullptr; }, 10));
    EXPECT_FALSE(log->contains("Wipping Device..."));
    EXPECT_EQ(screen->presenter()->currentScreen(), login.get());
}

// ---------------------------------------------------------------- commands

TEST_F(RootScreen, ExecuteCodeRunsInTheNamedViewAndRepliesWithItsResult) {
    makeLoggedOnScreen();
    showActionBar("<title>Bar</title><body>bar</body>");
    struct Case {
        std::string body;
        std::string reply;
    };
    // Replies use single-quoted pseudo-JSON with the result turned into text: the sum 20 + 22
    // gives '42', and an array gives its JSON text. Without a target the code runs in the page.
    const std::vector<Case> cases = {
        {R"({"code":"document.title"})", std::string("{'result':'") + kSampleTitle + "'}"},
        {R"({"target":"page","code":"document.title"})",
         std::string("{'result':'") + kSampleTitle + "'}"},
        {R"({"target":"actionbar","code":"document.title"})", "{'result':'Bar'}"},
        {R"({"target":"actionbar","code":"20 + 22"})", "{'result':'42'}"},
        {R"({"code":"[1, 'two', {\"three\": 3}]"})", R"({'result':'[1,"two",{"three":3}]'})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = post("/api/client/action/executecode", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
    }
    // A successful script shows no dialog.
    EXPECT_EQ(currentDialog(), nullptr);
}

TEST_F(RootScreen, AFailingScriptShowsOneActionBarErrorAndRepliesWithTheError) {
    makeLoggedOnScreen();
    for (const char* target : {"page", "actionbar"}) {
        SCOPED_TRACE(target);
        Json body{{"target", target}, {"code", "undefinedFunction()"}};
        HttpReply reply = post("/api/client/action/executecode", body.dump());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind("{'error':'", 0), 0u) << reply.body;
        EXPECT_NE(reply.body.find("undefinedFunction"), std::string::npos) << reply.body;

        GtkWindow* dialog = waitForDialog("Action Bar Error");
        ASSERT_NE(dialog, nullptr);
        const auto labels = labelsOf(dialog);
        // Strips the 10-character prefix {'error':' and the 2-character suffix '}. For
        // {'error':'X'} (13 bytes), substr(10, 1) gives X.
        const std::string message = reply.body.substr(10, reply.body.size() - 12);
        EXPECT_NE(std::find(labels.begin(), labels.end(), message), labels.end())
            << "the alert shows the error the page got";
        // No second alert waits behind the shown one.
        EXPECT_EQ(screen->presenter()->pendingCount(), 0u) << "one alert per failure";
        ASSERT_TRUE(pressButton(dialog, "OK"));
        EXPECT_TRUE(runMainLoopUntil([&] { return currentDialog() == nullptr; }, 5));
    }
}

// A page's text of megabytes: each dialog shows a readable start of it and
// says that it was cut, and a failed script's reply carries no more back.
TEST_F(RootScreen, APagesHugeTextIsCutInItsDialogAndInTheReply) {
    makeLoggedOnScreen();
    // JavaScript that builds a 3,000,000-character string inside the page, so the huge text never
    // passes through the test's own request.
    const std::string huge = "'x'.repeat(3000000)";
    // The 100 bytes over the bound leave room for the cut note appended to the shown text.
    const size_t shownAtMost = kMaxShownTextBytes + 100;
    // The dialog's labels: one says that the text was cut, none is longer
    // than the bound allows.
    auto expectCut = [&](GtkWindow* dialog, const std::string& note) {
        bool said = false;
        for (const auto& label : labelsOf(dialog)) {
            EXPECT_LE(label.size(), shownAtMost);
            if (label.find(note) != std::string::npos && label.find("xxxx") != std::string::npos) {
                said = true;
            }
        }
        EXPECT_TRUE(said) << "no label says \"" << note << "\"";
    };

    Json body{{"target", "page"}, {"code", "throw new Error(" + huge + ")"}};
    HttpReply reply = post("/api/client/action/executecode", body.dump());
    EXPECT_EQ(reply.status, 200);
    // Only the first 100 bytes are printed on failure, to keep the output readable.
    EXPECT_EQ(reply.body.rfind("{'error':'", 0), 0u) << reply.body.substr(0, 100);
    EXPECT_LE(reply.body.size(), shownAtMost);
    EXPECT_NE(reply.body.find("[text cut: "), std::string::npos) << reply.body.substr(0, 100);
    GtkWindow* dialog = waitForDialog("Action Bar Error");
    ASSERT_NE(dialog, nullptr);
    expectCut(dialog, "[text cut: ");
    ASSERT_TRUE(pressButton(dialog, "OK"));
    ASSERT_TRUE(runMainLoopUntil([&] { return currentDialog() == nullptr; }, 15));

    struct Case {
        const char* name;
        std::string script;
        const char* title;
        const char* note;
        const char* button;
    };
    // Each note gives the full size, 3000000 bytes. The prompt's suggested text gets a note of its
    // own.
    const std::vector<Case> cases = {
        {"alert", "alert(" + huge + ")", "Alert", "[text cut: 3000000 bytes in all]", "OK"},
        {"confirm", "confirm(" + huge + ")", "Warning", "[text cut: 3000000 bytes in all]", "OK"},
        {"prompt", "prompt(" + huge + ", " + huge + ")", ui::kPromptTitle,
         "[suggested text cut: 3000000 bytes in all]", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing 'answered' is the script's result only if it went on after the dialog
        // closed.
        auto outcome = startScript(screen->pageView(), c.script + "; 'answered'");
        dialog = waitForDialog(c.title);
        ASSERT_NE(dialog, nullptr);
        expectCut(dialog, c.note);
        // Only the prompt has an entry, which holds the suggested text cut to the bound.
        if (GtkEditable* entry = entryOf(dialog)) {
            EXPECT_LE(strlen(gtk_editable_get_text(entry)), kMaxShownTextBytes);
        }
        ASSERT_TRUE(pressButton(dialog, c.button));
        ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
        EXPECT_EQ(outcome->result, "answered");
    }
}

TEST_F(RootScreen, ActionBarGrowsToFiftyAndShrinksBackAnimated) {
    makeLoggedOnScreen();
    EXPECT_EQ(screen->actionBarHeight(), 0);
    EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(screen->actionBarWebView())), 0);

    // The height when the screen has just handled each request (this
    // observer comes after the screen's), and when that was.
    struct Change {
        int heightAtRequest = -1;
        gint64 at = 0;
    };
    Change shown;
    Change hiddenChange;
    std::vector<NotificationCenter::Token> watches;
    // Registered after makeScreen, so each observer runs after the screen's own handler and sees
    // the height the screen left at the start of the animation. The tokens are kept for removal.
    for (auto [name, change] :
         {std::pair{"ShowActionBar", &shown}, std::pair{"HideActionBar", &hiddenChange}}) {
        watches.push_back(NotificationCenter::defaultCenter().addObserver(
            name, [this, change = change](const Notification&) {
                change->heightAtRequest = screen->actionBarHeight();
                change->at = g_get_monotonic_time();
            }));
    }
    // The test reads the duration from the same options the screen was made with.
    const double animation = screenOptions.actionBarAnimationSeconds;
    // g_get_monotonic_time counts microseconds, hence the division by 1e6.
    auto secondsSince = [](gint64 at) { return (g_get_monotonic_time() - at) / 1e6; };

    Json body{{"html", "<body style='margin:0;background:#f5a623'><b id=t>Actions</b></body>"}};
    ASSERT_EQ(post("/api/client/action/showactionbar", body.dump()).status, 200);
    ASSERT_TRUE(
        runMainLoopUntil([&] { return screen->actionBarHeight() == kActionBarShownHeight; }, 30));
    // An animation: it starts where the bar was and takes its whole time
    // (load on the machine only makes it longer).
    EXPECT_EQ(shown.heightAtRequest, 0) << "the height moves, it does not jump";
    EXPECT_GE(secondsSince(shown.at), animation * 0.9);
    // The widget's allocated height follows actionBarHeight only after a layout pass, so it is
    // polled separately.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return gtk_widget_get_height(GTK_WIDGET(screen->actionBarWebView())) == 50; }, 10));
    ASSERT_TRUE(runMainLoopUntil([&] { return !screen->actionBarView().isLoading(); }, 30));
    EXPECT_EQ(text(screen->actionBarView(), "document.getElementById('t').textContent"), "Actions");
    // The page gives up the bar's room.
    const int rootHeight = gtk_widget_get_height(screen->view());
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return gtk_widget_get_height(GTK_WIDGET(screen->webView())) == rootHeight - 50; },
        10))
        << gtk_widget_get_height(GTK_WIDGET(screen->webView())) << " of " << rootHeight;

    HttpReply hidden = post("/api/client/action/hideactionbar", "");
    EXPECT_EQ(hidden.status, 200);
    EXPECT_EQ(hidden.body, "{}");
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->actionBarHeight() == 0; }, 30));
    // Hiding starts from the full height and also takes the animation's time.
    EXPECT_EQ(hiddenChange.heightAtRequest, kActionBarShownHeight);
    EXPECT_GE(secondsSince(hiddenChange.at), animation * 0.9);
    for (auto token : watches) NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return gtk_widget_get_height(GTK_WIDGET(screen->actionBarWebView())) == 0; }, 10));
    ASSERT_TRUE(runMainLoopUntil([&] { return !screen->actionBarView().isLoading(); }, 30));
    // Once hidden, the bar's web view is blanked.
    EXPECT_EQ(text(screen->actionBarView(), "document.body ? document.body.innerHTML : ''"), "");
    // One log line for each request, so neither animation was logged twice.
    EXPECT_EQ(log->count("] Showing action bar"), 1u);
    EXPECT_EQ(log->count("] Hiding action bar"), 1u);
}

TEST_F(RootScreen, ShowActionBarWithoutHTMLLeavesTheBarAsItWas) {
    makeLoggedOnScreen();
    // An empty html value is refused with 400. The half-second wait gives a wrongly started
    // animation time to show in the height.
    HttpReply reply = post("/api/client/action/showactionbar", R"({"html":""})");
    EXPECT_EQ(reply.status, 400);
    runMainLoopFor(0.5);
    EXPECT_EQ(screen->actionBarHeight(), 0);
}

// ---------------------------------------------------------------- script dialogs

TEST_F(RootScreen, PageAlertResumesOnlyOnceOKHasTakenTheDialogAway) {
    // No session is needed here: loadPage gives the page web view a document in which scripts can
    // run.
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    auto outcome = startScript(screen->pageView(), "alert('Saved locally'); 'after the alert'");
    GtkWindow* dialog = waitForDialog("Alert");
    ASSERT_NE(dialog, nullptr);
    const auto labels = labelsOf(dialog);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Saved locally"), labels.end());
    // The script is still blocked 0.3 s later, so the alert holds it until the user answers.
    runMainLoopFor(0.3);
    EXPECT_FALSE(outcome->done) << "the page's script waits for the user";

    ASSERT_TRUE(pressButton(dialog, "OK"));
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
    EXPECT_EQ(currentDialog(), nullptr);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->result, "after the alert");
    // The script's completion is reported exactly once.
    EXPECT_EQ(outcome->completions, 1);
}

TEST_F(RootScreen, ConfirmAnswersTheButtonPressedFromEitherView) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    loadPage(screen->actionBarView(), "<p>bar</p>");
    struct Case {
        bool actionBar;
        const char* button;
        bool confirmed;
    };
    // Confirm from either view gives the same dialog, titled Warning; OK answers true and Cancel
    // false.
    for (const Case& c : {Case{false, "OK", true}, Case{false, "Cancel", false},
                          Case{true, "OK", true}, Case{true, "Cancel", false}}) {
        SCOPED_TRACE(std::string(c.actionBar ? "action bar, " : "page, ") + c.button);
        ui::WebView& view = c.actionBar ? screen->actionBarView() : screen->pageView();
        auto outcome = startScript(view, "confirm('Delete the draft?')");
        GtkWindow* dialog = waitForDialog("Warning");
        ASSERT_NE(dialog, nullptr);
        const auto labels = labelsOf(dialog);
        EXPECT_NE(std::find(labels.begin(), labels.end(), "Delete the draft?"), labels.end());
        ASSERT_TRUE(pressButton(dialog, c.button));
        ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
        EXPECT_EQ(outcome->result, c.confirmed);
        EXPECT_EQ(currentDialog(), nullptr);
    }
}

TEST_F(RootScreen, PromptShowsItsDefaultTextAndAnswersWhatWasTyped) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    struct Case {
        const char* name;
        std::optional<std::string> typed;  // none: left as it is
        const char* button;
        Json answer;
    };
    // A case with no typed text leaves the default, Room 4, in the entry. Cancel answers null
    // whatever was typed.
    const std::vector<Case> cases = {
        {"typed then OK", "Ada Lovelace", "OK", "Ada Lovelace"},
        {"default kept", std::nullopt, "OK", "Room 4"},
        {"cleared then OK", "", "OK", ""},
        {"cancelled", "ignored", "Cancel", nullptr},
        {"odd text", "\xC3\xA9t\xC3\xA9 'quoted' \"double\" <b>", "OK",
         "\xC3\xA9t\xC3\xA9 'quoted' \"double\" <b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = startScript(screen->pageView(), "prompt('Which room?', 'Room 4')");
        GtkWindow* dialog = waitForDialog(ui::kPromptTitle);
        ASSERT_NE(dialog, nullptr);
        const auto labels = labelsOf(dialog);
        EXPECT_NE(std::find(labels.begin(), labels.end(), "Which room?"), labels.end());
        GtkEditable* entry = entryOf(dialog);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(gtk_editable_get_text(entry), "Room 4");
        if (c.typed) gtk_editable_set_text(entry, c.typed->c_str());
        ASSERT_TRUE(pressButton(dialog, c.button));
        ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(outcome->result, c.answer);
    }
}

TEST_F(RootScreen, EnterInThePromptAnswersLikeOK) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    auto outcome = startScript(screen->pageView(), "prompt('Name?', '')");
    GtkWindow* dialog = waitForDialog(ui::kPromptTitle);
    ASSERT_NE(dialog, nullptr);
    GtkEditable* entry = entryOf(dialog);
    gtk_editable_set_text(entry, "Grace");
    g_signal_emit_by_name(entry, "activate");  // what Enter ends in
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
    EXPECT_EQ(outcome->result, "Grace");
}

// The bar's alert, asked for while the page's confirm is up, waits in the queue. The third script
// does not run on the page while the page's confirm holds it, so only the bar's alert is pending.
TEST_F(RootScreen, ADialogAskedForWhileAnotherIsUpWaitsItsTurn) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    loadPage(screen->actionBarView(), "<p>bar</p>");
    auto first = startScript(screen->pageView(), "confirm('first')");
    GtkWindow* dialog = waitForDialog("Warning");
    ASSERT_NE(dialog, nullptr);
    auto second = startScript(screen->actionBarView(), "alert('second'); 'second done'");
    auto third = startScript(screen->pageView(), "1");  // blocked behind the page's confirm
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->presenter()->pendingCount() == 1; }, 15));
    EXPECT_EQ(currentDialog(), dialog) << "the first dialog stays up alone";

    ASSERT_TRUE(pressButton(dialog, "OK"));
    ASSERT_TRUE(runMainLoopUntil([&] { return first->done; }, 15));
    EXPECT_EQ(first->result, true);
    GtkWindow* next = waitForDialog("Alert");
    ASSERT_NE(next, nullptr);
    const auto labels = labelsOf(next);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "second"), labels.end());
    EXPECT_FALSE(second->done);
    ASSERT_TRUE(pressButton(next, "OK"));
    ASSERT_TRUE(runMainLoopUntil([&] { return second->done && third->done; }, 15));
    EXPECT_EQ(second->result, "second done");
    // Each of the three scripts completes exactly once.
    EXPECT_EQ(first->completions + second->completions + third->completions, 3);
}

TEST_F(RootScreen, ClosingADialogWithoutAButtonCountsAsItsLastButton) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    auto confirmed = startScript(screen->pageView(), "confirm('Leave?')");
    GtkWindow* dialog = waitForDialog("Warning");
    ASSERT_NE(dialog, nullptr);
    gtk_window_close(dialog);  // the window's close button, Escape
    ASSERT_TRUE(runMainLoopUntil([&] { return confirmed->done; }, 15));
    // Closing without a button counts as Cancel for confirm (false) and as no text for prompt
    // (null).
    EXPECT_EQ(confirmed->result, false);

    auto prompted = startScript(screen->pageView(), "prompt('Name?', 'x')");
    dialog = waitForDialog(ui::kPromptTitle);
    ASSERT_NE(dialog, nullptr);
    gtk_window_close(dialog);
    ASSERT_TRUE(runMainLoopUntil([&] { return prompted->done; }, 15));
    EXPECT_EQ(prompted->result, nullptr);
}

TEST_F(RootScreen, DialogsOfAGoneScreenStillLetThePageGoOn) {
    makeScreen();
    loadPage(screen->pageView(), "<p>page</p>");
    auto outcome = startScript(screen->pageView(), "confirm('Still there?')");
    ASSERT_NE(waitForDialog("Warning"), nullptr);
    // The dialog is still up when the screen is destroyed; the script must still complete, once.
    destroyScreen();
    // The evaluation ends once, with an error, as the view goes.
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 15));
    EXPECT_EQ(outcome->completions, 1);
}

// ---------------------------------------------------------------- progress overlay

class RootProgress : public RootScreen {
  protected:
    // Posts the progress notification the screen observes. Only percent matters to these tests.
    void progress(Json percent) {
        NotificationCenter::defaultCenter().post("UpdateProgressNotification",
                                                 Json{{"percent", percent}, {"title", "x"}});
    }
    // Counts the spinner widgets anywhere under the root view.
    size_t spinners() {
        return findWidgets(screen->view(), [](GtkWidget* w) { return GTK_IS_SPINNER(w); }).size();
    }
};

TEST_F(RootProgress, SpinnerThenCircleAtTheFractionThenAFadeRemovesBoth) {
    makeScreen();
    EXPECT_EQ(screen->spinner(), nullptr);
    // Percent 0 means the spinner, and a second 0 adds nothing. Any positive percent replaces the
    // spinner with the circle, -1 sets the circle to 0, and values over 100 give a full circle.
    progress(0);
    progress(0);
    ASSERT_NE(screen->spinner(), nullptr);
    EXPECT_EQ(spinners(), 1u) << "a second 0 adds no second spinner";
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(screen->spinner(), &width, &height);
    EXPECT_EQ(width, 250);
    EXPECT_EQ(height, 250);
    EXPECT_TRUE(gtk_spinner_get_spinning(GTK_SPINNER(screen->spinner())));
    // Polled, because bounds exist only after the first allocation and compute_bounds fails before
    // then. Centred means within one pixel.
    ASSERT_TRUE(runMainLoopUntil([&] {
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(screen->spinner(), screen->view(), &bounds)) return false;
        const double cx = bounds.origin.x + bounds.size.width / 2;
        const double cy = bounds.origin.y + bounds.size.height / 2;
        return std::abs(cx - gtk_widget_get_width(screen->view()) / 2.0) < 1 &&
               std::abs(cy - gtk_widget_get_height(screen->view()) / 2.0) < 1;
    })) << "centred on the root view";

    progress(25);
    EXPECT_EQ(screen->spinner(), nullptr);
    EXPECT_EQ(spinners(), 0u);
    ui::ProgressCircle* circle = screen->progressCircle();
    ASSERT_NE(circle, nullptr);
    EXPECT_DOUBLE_EQ(circle->progress(), 0.25);
    // progress() is the target at once, while displayedProgress animates towards it.
    ASSERT_TRUE(runMainLoopUntil([&] { return circle->displayedProgress() == 0.25; }, 5))
        << "animated to the fraction";
    EXPECT_EQ(gtk_widget_get_parent(circle->widget()),
              gtk_widget_get_parent(GTK_WIDGET(screen->webView())))
        << "on the page web view";
    ASSERT_TRUE(runMainLoopUntil([&] {
        graphene_rect_t bounds;
        GtkWidget* page = GTK_WIDGET(screen->webView());
        if (!gtk_widget_compute_bounds(circle->widget(), page, &bounds)) return false;
        // 125 is half the circle's 250-pixel side, so origin plus 125 is its centre.
        return bounds.size.width == 250 && bounds.size.height == 250 &&
               std::abs(bounds.origin.x + 125 - gtk_widget_get_width(page) / 2.0) < 1 &&
               std::abs(bounds.origin.y + 125 - gtk_widget_get_height(page) / 2.0) < 1;
    })) << "250 x 250, centred on the page web view";

    progress(-1);
    EXPECT_EQ(screen->progressCircle(), circle);
    EXPECT_DOUBLE_EQ(circle->progress(), 0.0) << "an error report shows 0";
    EXPECT_EQ(screen->spinner(), nullptr) << "never the spinner for an error";

    progress(250);
    EXPECT_DOUBLE_EQ(circle->progress(), 1.0) << "more than 100% is full";

    // The fade is watched through its own steps: each sets the circle's
    // opacity, the last one before the circle is taken away.
    struct FadeWatch {
        MainViewController* screen;
        ui::ProgressCircle* circle;
        bool fadedWhileShown = false;
    } watch{screen.get(), circle};
    // The extra reference keeps the widget alive after the screen removes it, so the handler can
    // still be disconnected.
    GtkWidget* circleWidget = GTK_WIDGET(g_object_ref(circle->widget()));
    const gulong stepped = g_signal_connect(
        circleWidget, "notify::opacity",
        G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, FadeWatch* watch) {
            // A fade step counts only while the circle is still the screen's, still in the tree
            // and below full opacity.
            if (watch->screen->progressCircle() == watch->circle &&
                gtk_widget_get_parent(widget) != nullptr && gtk_widget_get_opacity(widget) < 1.0) {
                watch->fadedWhileShown = true;
            }
        }),
        &watch);
    NotificationCenter::defaultCenter().post("HideProgressNotification");
    EXPECT_TRUE(
        log->contains("] \x10"
                      "Hiding progress bar..."));
    // Right after hiding, the circle is still there, fading.
    ASSERT_EQ(screen->progressCircle(), circle) << "fading, not gone";
    EXPECT_TRUE(circle->fading());
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->progressCircle() == nullptr; }, 30));
    g_signal_handler_disconnect(circleWidget, stepped);
    g_object_unref(circleWidget);
    EXPECT_TRUE(watch.fadedWhileShown) << "the circle faded out before it went";

    // The next sync starts from nothing.
    progress(10);
    // A new progress after the fade makes a new circle at full opacity.
    ASSERT_NE(screen->progressCircle(), nullptr);
    EXPECT_EQ(gtk_widget_get_opacity(screen->progressCircle()->widget()), 1.0);
}

TEST_F(RootProgress, HidingWithOnlyTheSpinnerRemovesItWhenTheFadeWouldEnd) {
    // Set before makeScreen, because the screen reads its options when it is made.
    screenOptions.progressFadeOutSeconds = 0.6;
    makeScreen();
    progress(0);
    GtkWidget* spinner = screen->spinner();
    ASSERT_NE(spinner, nullptr);
    // The reference lets the test compare and disconnect the spinner after the screen has dropped
    // it.
    g_object_ref(spinner);
    int opacityChanges = 0;
    g_signal_connect(spinner, "notify::opacity",
                     G_CALLBACK(+[](GtkWidget*, GParamSpec*, int* changes) { ++*changes; }),
                     &opacityChanges);
    const gint64 hidden = g_get_monotonic_time();
    NotificationCenter::defaultCenter().post("HideProgressNotification");
    EXPECT_EQ(screen->spinner(), spinner) << "it stays while the fade would run";
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->spinner() == nullptr; }, 30));
    // Load on the machine can only make the wait longer, never shorter.
    EXPECT_GE((g_get_monotonic_time() - hidden) / 1e6, screenOptions.progressFadeOutSeconds);
    EXPECT_EQ(opacityChanges, 0) << "the spinner itself is not faded";
    EXPECT_EQ(spinners(), 0u);
    g_signal_handlers_disconnect_by_data(spinner, &opacityChanges);
    g_object_unref(spinner);
}

TEST_F(RootProgress, ASpinnerBesideTheCircleGoesWithTheFade) {
    makeScreen();
    progress(40);
    progress(0);
    EXPECT_NE(screen->progressCircle(), nullptr);
    EXPECT_NE(screen->spinner(), nullptr);
    NotificationCenter::defaultCenter().post("HideProgressNotification");
    // A second hide while the first fade runs must not leave anything behind.
    NotificationCenter::defaultCenter().post("HideProgressNotification");
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return screen->progressCircle() == nullptr && screen->spinner() == nullptr; }, 5));
    EXPECT_EQ(spinners(), 0u);
}

TEST_F(RootProgress, LogOffTakesTheSpinnerAndTheCircleAway) {
    makeLoggedOnScreen();
    drainMainQueue();  // the screen's own observers are added on the next turn
    progress(25);
    progress(-1);  // the sync's part failed: the circle stays at 0
    progress(0);
    ASSERT_NE(screen->progressCircle(), nullptr);
    ASSERT_NE(screen->spinner(), nullptr);
    // Logging off presents the login screen and removes the overlay with it.
    manager->setState(kUserStateLoggedOff);
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->loginViewController() != nullptr; }, 10));
    EXPECT_EQ(screen->progressCircle(), nullptr);
    EXPECT_EQ(screen->spinner(), nullptr);
    // Checks the widget tree as well, by the spinner's CSS class and by any drawing area, in case
    // widgets were dropped from the screen's fields but left on the page.
    EXPECT_TRUE(findWidgets(screen->view(),
                            [](GtkWidget* w) {
                                return gtk_widget_has_css_class(w, "tolva-progress-spinner") ||
                                       GTK_IS_DRAWING_AREA(w);
                            })
                    .empty())
        << "no spinner or circle left over the page";

    // As the login screen does it: the session first, then the screen goes.
    auto login = screen->loginViewController();
    manager->setState(kUserStateLoggedOn);
    login->dismiss(false);
    ASSERT_TRUE(waitForPageLoad(indexURI()));
    EXPECT_EQ(screen->progressCircle(), nullptr);
    EXPECT_EQ(screen->spinner(), nullptr);
}

// ---------------------------------------------------------------- sync

TEST_F(RootScreen, ASyncThroughTheLocalServerShowsProgressAndRunsThePageCallback) {
    makeManager();
    // A real log-in, so that the fake remote server knows the session.
    bool loggedIn = false;
    // The generic lambdas accept whatever the callbacks pass. Failure also ends the wait, so a
    // failed log-in is reported instead of timing out.
    client->loginWithUsername(
        "demo", "demo", [&](auto&&...) { loggedIn = true; },
        [&](auto&&...) {
            ADD_FAILURE() << "log-in failed";
            loggedIn = true;
        });
    ASSERT_TRUE(runMainLoopUntil([&] { return loggedIn; }, 30));
    ASSERT_EQ(manager->state(), kUserStateLoggedOn);
    makeScreen();
    ASSERT_TRUE(waitForPageLoad(indexURI()));
    // Installs the page callback that the sync request names, counting its calls.
    ASSERT_FALSE(runScript(screen->pageView(),
                           "window.syncCalls = 0; window.syncDone = function () { "
                           "window.syncCalls += 1; return 'called'; }; true")
                     .error);

    bool sawSpinner = false;
    bool sawCircle = false;
    // Records whether the spinner and the circle existed at any progress update during the sync.
    auto watch = NotificationCenter::defaultCenter().addObserver(
        "UpdateProgressNotification", [&](const Notification&) {
            sawSpinner = sawSpinner || screen->spinner() != nullptr;
            sawCircle = sawCircle || screen->progressCircle() != nullptr;
        });
    // The timeout is 120 s, for a full sync against the fake remote server.
    HttpReply reply = request("GET", "/api/sync?callback=syncDone", "", 120);
    NotificationCenter::defaultCenter().removeObserver(watch);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(sawSpinner);
    EXPECT_TRUE(sawCircle);
    // The callback named in the query ran once in the page.
    EXPECT_EQ(runScript(screen->pageView(), "window.syncCalls").result, 1);
    // The overlay goes once the sync has ended.
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return screen->progressCircle() == nullptr && screen->spinner() == nullptr; }, 10));
}

// ---------------------------------------------------------------- session

TEST_F(RootScreen, LogOffBlanksBothViewsKeepsTheBarAndPresentsTheLoginScreen) {
    makeLoggedOnScreen();
    showActionBar("<b>bar</b>");
    runMainLoopFor(0.1);  // the screen's own observers are added on the next turn
    manager->setState(kUserStateLoggedOff);
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->loginViewController() != nullptr; }, 10));
    auto login = screen->loginViewController();
    EXPECT_EQ(screen->presenter()->currentScreen(), login.get());
    EXPECT_TRUE(gtk_widget_is_ancestor(login->view(), screen->view()));
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_opacity(login->view()) == 1.0; }, 5))
        << "faded in";
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return !screen->pageView().isLoading() && !screen->actionBarView().isLoading(); },
        30));
    for (ui::WebView* view : {&screen->pageView(), &screen->actionBarView()}) {
        EXPECT_EQ(text(*view, "document.body ? document.body.innerHTML : ''"), "");
    }
    // The bar keeps its height through log-off; only its content is blanked.
    EXPECT_EQ(screen->actionBarHeight(), kActionBarShownHeight);
    EXPECT_TRUE(log->contains("] UserLoggedOff, load empty HTML string"));

    // Logging on again forgets the login screen and loads the page again.
    login->dismiss(false);
    // The session returns here after the login screen has gone.
    manager->setState(kUserStateLoggedOn);
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->loginViewController() == nullptr; }, 10));
    EXPECT_TRUE(waitForPageLoad(indexURI()));
    EXPECT_EQ(text(screen->pageView(), "document.title"), kSampleTitle);
    EXPECT_TRUE(log->contains("] UserIsLoggedOn, load index file"));
}

// A page that keeps asking for dialogs must not outlive its session: at
// log-off its dialogs (and the action bar's) are answered as closed and the
// page stops, so that the login screen comes at once and nothing of the old
// page shows in the next session.
TEST_F(RootScreen, LogOffClosesThePagesDialogsAndStopsItBeforeTheNextSession) {
    makeLoggedOnScreen();
    drainMainQueue();  // the screen's own observers are added on the next turn
    loadPage(screen->actionBarView(), "<p>bar</p>");
    // setTimeout lets runScript return true at once, while the 50 alerts follow one after another.
    ASSERT_FALSE(runScript(screen->pageView(),
                           "setTimeout(() => { for (let i = 1; i <= 50; i++) "
                           "alert('Alert number ' + i) }, 0); true")
                     .error);
    GtkWindow* dialog = waitForDialog("Alert");
    ASSERT_NE(dialog, nullptr);
    const auto labels = labelsOf(dialog);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Alert number 1"), labels.end());
    auto barConfirm = startScript(screen->actionBarView(), "confirm('Keep the draft?')");
    // The single pending entry is the bar's confirm.
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->presenter()->pendingCount() == 1; }, 15))
        << "the bar's confirm waits behind the page's alert";

    // Log-off through the local server's own endpoint.
    HttpReply reply = request("GET", "/api/logout");
    EXPECT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto login = screen->loginViewController();
            return login && screen->presenter()->currentScreen() == login.get();
        },
        15))
        << "the login screen does not wait for the page's alert";
    EXPECT_EQ(currentDialog(), nullptr);
    EXPECT_EQ(screen->presenter()->pendingCount(), 0u);
    // The bar's confirm is answered as closed, so its script completes.
    ASSERT_TRUE(runMainLoopUntil([&] { return barConfirm->done; }, 15));

    // The next session: its page loads, and no dialog of the old one shows.
    auto login = screen->loginViewController();
    manager->setState(kUserStateLoggedOn);
    login->dismiss(false);
    ASSERT_TRUE(waitForPageLoad(indexURI()));
    EXPECT_EQ(text(screen->pageView(), "document.title"), kSampleTitle);
    EXPECT_EQ(currentDialog(), nullptr);
    EXPECT_EQ(screen->presenter()->pendingCount(), 0u);
    // Only the first of the 50 alerts was ever handled: the page was stopped before the next one.
    EXPECT_EQ(log->count("runJavaScriptAlertPanel"), 1u);
}

// One feedback form at a time, only for the page's own site, and only while
// someone is logged on: none waits behind the login screen.
TEST_F(RootScreen, FeedbackRequestsShowOneFormOnlyForThePagesOwnSite) {
    makeLoggedOnScreen();
    drainMainQueue();  // the screen's own observers are added on the next turn
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Each header marks the request as coming from another site. Both are refused with 403 and
    // present nothing.
    for (const Headers& otherSite :
         {Headers{{"Origin", "https://evil.example"}}, Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
        SCOPED_TRACE(otherSite.front().first);
        EXPECT_EQ(request("GET", "/api/feedback", "", 60, otherSite).status, 403);
        drainMainQueue();
        EXPECT_EQ(screen->presenter()->currentScreen(), nullptr);
    }

    // Five requests in a row give one form: the later ones do not queue a second.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(request("GET", "/api/feedback").status, 200);
    }
    drainMainQueue();
    auto* feedback = dynamic_cast<FeedbackViewController*>(screen->presenter()->currentScreen());
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(screen->presenter()->pendingCount(), 0u) << "no second form waits behind the first";
    feedback->close();
    ASSERT_TRUE(
        runMainLoopUntil([&] { return screen->presenter()->currentScreen() == nullptr; }, 5));
    drainMainQueue();
    EXPECT_EQ(screen->presenter()->currentScreen(), nullptr) << "one Done closes it";

    // Logged off, the request still answers 200, but no form is queued behind the login screen.
    manager->setState(kUserStateLoggedOff);
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->loginViewController() != nullptr; }, 10));
    EXPECT_EQ(request("GET", "/api/feedback").status, 200);
    drainMainQueue();
    EXPECT_EQ(screen->presenter()->pendingCount(), 0u) << "nothing waits behind the login screen";
    // Logged on as the login screen does it: the session, then the screen goes.
    auto login = screen->loginViewController();
    manager->setState(kUserStateLoggedOn);
    login->dismiss(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->loginViewController() == nullptr; }, 10));
    drainMainQueue();
    // After logging on again, no form left over from the logged-off request appears.
    EXPECT_EQ(screen->presenter()->currentScreen(), nullptr);
}

TEST_F(RootScreen, FeedbackRequestPresentsTheFeedbackScreenThatItsCloseDismisses) {
    makeLoggedOnScreen();
    runMainLoopFor(0.1);  // the screen's own observers are added on the next turn
    NotificationCenter::defaultCenter().post("PostUserFeedbackView");
    auto* feedback = dynamic_cast<FeedbackViewController*>(screen->presenter()->currentScreen());
    ASSERT_NE(feedback, nullptr);
    EXPECT_TRUE(gtk_widget_is_ancestor(feedback->view(), screen->view()));
    // close is a callable member; it must be set before the test calls it.
    ASSERT_TRUE(feedback->close);
    feedback->close();
    ASSERT_TRUE(
        runMainLoopUntil([&] { return screen->presenter()->currentScreen() == nullptr; }, 5));
    // Logged on: the root view back on screen presents no login screen.
    EXPECT_EQ(screen->loginViewController(), nullptr);
}

TEST_F(RootScreen, ResigningHoldsTheServerOnItsPortAndBecomingActiveServesOrStartsItAgain) {
    makeScreen();
    ASSERT_TRUE(screen->server().serverStarted());
    const int port = localPort();
    // Resigning pauses the server but keeps it started on the same port, and becoming active
    // resumes it so requests are served again.
    NotificationCenter::defaultCenter().post("ApplicationResignActive");
    EXPECT_TRUE(screen->server().serverStarted());
    EXPECT_TRUE(screen->server().serverPaused());
    EXPECT_EQ(localPort(), port);
    NotificationCenter::defaultCenter().post("ApplicationBecomeActive");
    EXPECT_FALSE(screen->server().serverPaused());
    EXPECT_EQ(post("/api/client/action/hideactionbar", "").status, 200);
    EXPECT_TRUE(log->contains("Stopping server..."));
    EXPECT_TRUE(log->contains("Restarting server..."));

    // A server that does not run is started at the next activation.
    screen->server().stopServer();
    NotificationCenter::defaultCenter().post("ApplicationBecomeActive");
    EXPECT_TRUE(screen->server().serverStarted());
    EXPECT_EQ(post("/api/client/action/hideactionbar", "").status, 200);
}

// ---------------------------------------------------------------- screenshot

TEST_F(RootScreen, ScreenshotShowsTheSampleApplicationWithTheActionBar) {
    makeLoggedOnScreen();
    showActionBar(
        "<body style='margin:0;background:#1f9c71;color:#fff;font:16px sans-serif'>"
        "<div style='padding:14px'>Action bar &mdash; <b>Save</b> &middot; "
        "<b>Cancel</b></div></body>");
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return text(screen->pageView(), "document.getElementById('unsynced-count').textContent")
                       .find("waiting") != std::string::npos;
        },
        30));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return screen->actionBarHeight() == kActionBarShownHeight; }, 10));
    // The picture is kept in the artefacts directory, so a failure can be checked by eye.
    const auto path = artefactsDirectory() / "root-screen.png";
    const int width = gtk_widget_get_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_height(GTK_WIDGET(window));
    // The page below the bar, and the bar itself. The web views paint their
    // last frames a moment after loading (later on a loaded machine): the
    // picture is taken again until it shows them or the time is up.
    ScreenshotSummary page;
    ScreenshotSummary bar;
    std::string error;
    // Up to 40 tries, each 0.25 s apart: about 10 s in all.
    for (int attempt = 0; attempt < 40; ++attempt) {
        runMainLoopFor(0.25);
        error.clear();
        if (!saveWindowScreenshot(window, path, &error)) continue;
        // The page region runs from 60 pixels down to the bottom; the bar's region is the top 50
        // rows.
        page = summarizeScreenshot(path, 0, 60, width, height - 60);
        bar = summarizeScreenshot(path, 0, 0, width, 50);
        if (page.distinctColours >= 8 && page.regionDistinctColours >= 4 &&
            bar.regionDistinctColours >= 2) {
            break;
        }
    }
    // error is cleared on each try, so it holds only the last try's failure.
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_GE(page.width, width);
    EXPECT_GE(page.distinctColours, 8u) << "not a blank window: " << path;
    EXPECT_GE(page.regionDistinctColours, 4u) << "the page's text is drawn: " << path;
    EXPECT_GE(bar.regionDistinctColours, 2u) << "the bar's text is drawn: " << path;
}

}  // namespace
}  // namespace tolva::test
