// The feedback form in a real window: notes go over real HTTPS to the fake
// feedback service, the log files that follow a sent note go to the real S3
// peer, and alerts land in a recording presenter.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "FeedbackViewController.h"
#include "Platform/CookieStore.h"
#include "Platform/Directories.h"
#include "Platform/HttpClient.h"
#include "Platform/UI/ActivityOverlay.h"
#include "gui/RootSupport.h"
#include "gui/XServerInput.h"
#include "support/FakeRemoteServer.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"
#include "support/TestDoubles.h"

namespace tolva {
namespace {

using test::findById;

namespace fs = std::filesystem;
using test::FakeRemoteServer;
using test::runMainLoopFor;
using test::runMainLoopUntil;
using test::S3Peer;

// Passed to TolvaFeedback as its key. The tests here read only the message and email fields of a
// note.
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef01234567";
// SetUp writes this into the log file, and the uploaded object is compared with it byte for byte.
constexpr const char* kLogText = "a line of the program's log\n";
// This placeholder ends in a full stop. The placeholder awaited after the thanks has none.
constexpr const char* kPlaceholder = "Please enter in your comments or concerns.";
constexpr const char* kThanks = "Thank you for your feedback. We will be in contact soon.";

// Returns the value of the first field called `name`, as test::formFields splits the body.
// Otherwise it records a non-fatal failure and returns an empty string, so the test fails but its
// comparisons still run.
std::string formField(const std::string& body, const std::string& name) {
    for (const auto& [key, value] : test::formFields(body)) {
        if (key == name) return value;
    }
    ADD_FAILURE() << "no field " << name;
    return {};
}

// The fake feedback service, an S3 peer for the log upload, and the form
// shown in a window of its own.
class FeedbackViewControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test before showForm when the server or the peer fails to
        // start.
        ASSERT_TRUE(server.start());
        std::string error;
        peer = S3Peer::start(S3Peer::Options{}, &error);
        ASSERT_TRUE(peer) << error;

        // The log file sits beside the caches directory, so the upload reads a real file with a
        // known modification time.
        const fs::path logFile = Directories::caches().parent_path() / "feedback-test.log";
        fs::create_directories(logFile.parent_path());
        std::ofstream(logFile) << kLogText;
        const auto modified = fs::last_write_time(logFile);
        uploaderOptions.username = [] { return std::optional<std::string>("jane.doe"); };
        uploaderOptions.keyPrefix = [] { return std::string("KQRM"); };
        // Each call counts one upload start, so a test can tell whether a sent note started the
        // log upload. The lambda captures `this`, so the fixture must outlive the uploader.
        uploaderOptions.logFiles = [this, logFile, modified] {
            ++logUploadsStarted;
            return std::vector<logging::LogFile>{{logFile, modified}};
        };
        // By default the logs go to the S3 peer. A test may call useCloud again before showForm to
        // point them elsewhere.
        useCloud(peer->endpoint());
    }

    void TearDown() override {
        // The controller goes first, while its view still sits in the window. The window, if one
        // was made, is destroyed after.
        controller.reset();
        if (window) gtk_window_destroy(GTK_WINDOW(window));
    }

    // Log uploads go to `endpoint`.
    void useCloud(const std::string& endpoint) {
        // The bucket and credentials come from a default S3Peer::Options, which matches the peer
        // started in SetUp. caFile comes from the running peer, so `peer` must be set before this
        // is called.
        CloudSettings cloud;
        cloud.endpoint = endpoint;
        cloud.region = "us-east-1";
        cloud.bucket = S3Peer::kBucket;
        cloud.accessKeyId = S3Peer::Options{}.accessKeyId;
        cloud.secretAccessKey = S3Peer::Options{}.secretAccessKey;
        cloud.caFile = peer->caFile();
        // The settings are captured by value, so each later call returns them as they were at this
        // call.
        uploaderOptions.cloudSettings = [cloud] { return cloud; };
    }

    // Builds the form with `options` (its services filled in) and shows it.
    void showForm(FeedbackViewController::Options options = {}) {
        TolvaFeedback::Options feedbackOptions;
        // Notes posted to /appygrams on the fake server show up in server.feedbackNotes().
        feedbackOptions.feedbackURL = server.url("/appygrams");
        feedbackOptions.apiKey = kApiKey;
        feedbackOptions.httpClient = &client;
        feedbackOptions.reachability = &reachability;
        feedbackOptions.username = [] { return std::optional<std::string>("jane.doe"); };
        // The services are built fresh on each showForm and owned by the fixture. The controller
        // gets raw pointers to them, and it is destroyed first both in TearDown and by member
        // order.
        feedback = std::make_unique<TolvaFeedback>(feedbackOptions);
        uploader = std::make_unique<TolvaLogFileManager>(uploaderOptions);
        options.feedback = feedback.get();
        options.uploader = uploader.get();
        controller = std::make_unique<FeedbackViewController>(alerts, options);
        // close only counts calls and leaves the window up, so a test can check that the form
        // never closes itself.
        controller->close = [this] { ++closeCalls; };

        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
        // viewWillAppear runs before the view joins the window. viewDidAppear runs only after the
        // main loop has mapped the view.
        controller->viewWillAppear();
        gtk_window_set_child(GTK_WINDOW(window), controller->view());
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(controller->view()); }));
        controller->viewDidAppear();

        // The widgets are looked up by id once the view is built. A missing id records a failure
        // in widget() and leaves the pointer null.
        textView = widget("text_view");
        emailEntry = widget("email_entry");
        placeholder = widget("placeholder_label");
    }

    GtkWidget* widget(const std::string& id) {
        GtkWidget* found = findById(controller->view(), id);
        EXPECT_TRUE(found) << "no widget " << id;
        return found;
    }

    // Needs textView from showForm. Called earlier, the cast gets null.
    GtkTextBuffer* buffer() { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView)); }

    // Types `text` into the comment (at the cursor, as keys would).
    void typeComment(const std::string& text) {
        // The focus is taken first, so every typed comment leaves the comment field focused. The
        // insert adds at the cursor and replaces nothing.
        gtk_widget_grab_focus(textView);
        gtk_text_buffer_insert_at_cursor(buffer(), text.c_str(), -1);
    }
    void setComment(const std::string& text) {
        // Clearing first leaves the buffer holding exactly `text`. With an empty text the buffer
        // ends empty.
        gtk_text_buffer_set_text(buffer(), "", 0);
        typeComment(text);
    }
    std::string comment() {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer(), &start, &end);
        // TRUE includes hidden characters, so the whole buffer is returned. GTK's copy is freed
        // once it is in the std::string.
        char* text = gtk_text_buffer_get_text(buffer(), &start, &end, TRUE);
        std::string result = text;
        g_free(text);
        return result;
    }
    void setEmail(const std::string& email) {
        gtk_editable_set_text(GTK_EDITABLE(emailEntry), email.c_str());
    }
    std::string email() { return gtk_editable_get_text(GTK_EDITABLE(emailEntry)); }

    // The button's click, as a pointer click or the keyboard ends in.
    void press(const std::string& id) { g_signal_emit_by_name(widget(id), "clicked"); }

    // Null when nothing in the window has the focus, as after a click on a label.
    GtkWidget* focus() { return gtk_root_get_focus(GTK_ROOT(window)); }
    // Whether the keyboard focus is on `widget` or a part of it (an entry
    // focuses its inner text).
    bool focusIsIn(GtkWidget* widget) {
        GtkWidget* focused = focus();
        return focused && (focused == widget || gtk_widget_is_ancestor(focused, widget));
    }
    std::optional<std::string> overlayText() {
        // nullopt while no activity overlay covers the view. Otherwise its text, such as "Posting
        // Feedback...".
        return ui::ActivityOverlay::shownText(controller->view());
    }
    // The placeholder as the user sees it: none while it is hidden.
    std::optional<std::string> shownPlaceholder() {
        if (!gtk_widget_get_visible(placeholder)) return std::nullopt;
        return std::string(gtk_label_get_text(GTK_LABEL(placeholder)));
    }

    // Waits until the feedback service has `count` notes.
    bool waitForNotes(size_t count) {
        // Uses >= rather than ==, so the wait also ends if more notes came. Callers check the
        // exact count after a further run of the main loop.
        return runMainLoopUntil([&] { return server.feedbackNotes().size() >= count; }, 20);
    }

    FakeRemoteServer server;
    CookieStore cookies;
    // The client trusts the fake server's CA file and keeps its cookies in the fixture's store.
    HttpClient client{HttpClient::Options{FakeRemoteServer::caFile(), &cookies}};
    // Starts reachable. The refused-note test switches it per case to choose the error message.
    test::FakeReachabilityService reachability{true};
    std::unique_ptr<S3Peer> peer;
    TolvaLogFileManager::Options uploaderOptions;
    int logUploadsStarted = 0;

    // Held by a shared pointer, which the controller takes. It records each alert and lets a test
    // tap its buttons.
    std::shared_ptr<test::RecordingAlertPresenter> alerts =
        std::make_shared<test::RecordingAlertPresenter>();
    std::unique_ptr<TolvaFeedback> feedback;
    std::unique_ptr<TolvaLogFileManager> uploader;
    std::unique_ptr<FeedbackViewController> controller;
    int closeCalls = 0;

    // Widget pointers that GTK owns. showForm sets them, and they stay null in tests that never
    // call it.
    GtkWidget* window = nullptr;
    GtkWidget* textView = nullptr;
    GtkWidget* emailEntry = nullptr;
    GtkWidget* placeholder = nullptr;
};

TEST_F(FeedbackViewControllerTest, ThePlaceholderShowsWhileTheCommentIsEmpty) {
    showForm();
    EXPECT_EQ(shownPlaceholder(), kPlaceholder);
    // Compared with appNameAndVersionNumberDisplayString, so a change on either side fails here.
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("version_label"))),
              appNameAndVersionNumberDisplayString());

    // A single blank hides the placeholder, even though a comment of blanks alone is not sent
    // (next test).
    typeComment(" ");
    EXPECT_EQ(shownPlaceholder(), std::nullopt) << "a blank is text";
    setComment("");
    EXPECT_EQ(shownPlaceholder(), kPlaceholder);
}

TEST_F(FeedbackViewControllerTest, ACommentOfBlanksOnlyIsNotSentAndGetsTheFocus) {
    showForm();
    // The e-mail address is checked after the comment: even an invalid one
    // gives no alert here.
    const struct {
        const char* comment;
        const char* email;
    } cases[] = {
        {"", "reporter@example.com"},
        {" ", "reporter@example.com"},
        {"      ", "reporter@example.com"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("comment \"") + c.comment + "\", e-mail \"" + c.email + "\"");
        setComment(c.comment);
        setEmail(c.email);
        // The e-mail entry holds the focus before each press, so a focus on the comment afterwards
        // shows the controller moved it.
        gtk_widget_grab_focus(emailEntry);
        // The clicked signal runs at once, so the overlay and alert checks right after it see the
        // result with no main loop run.
        press("submit_button");
        EXPECT_EQ(focus(), textView);
        EXPECT_EQ(overlayText(), std::nullopt);
        EXPECT_EQ(alerts->count(), 0u);
    }
    // Only a real comment reaches the service.
    setComment("the real one");
    setEmail("reporter@example.com");
    press("submit_button");
    ASSERT_TRUE(waitForNotes(1));
    // After the first note, a short main loop run gives any further note time to arrive before the
    // exact count is checked.
    runMainLoopFor(0.2);
    const auto notes = server.feedbackNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(formField(notes[0].body, "message"), "the real one");
}

TEST_F(FeedbackViewControllerTest, AnInvalidAddressIsNotSentAndAsksForOne) {
    showForm();
    // Empty, no at-sign, no dot after it, an empty local part, a trailing blank, and a non-ASCII
    // local part: each must be refused.
    const char* addresses[] = {"",
                               "reporter",
                               "reporter@example",
                               "@example.com",
                               "reporter@example.com ",
                               "répondeur@example.com"};
    for (const char* address : addresses) {
        SCOPED_TRACE(std::string("e-mail \"") + address + "\"");
        // Counting from `before` keeps each case apart from the alerts of earlier cases.
        const size_t before = alerts->count();
        setComment("Saving a form hangs.");
        setEmail(address);
        press("submit_button");
        ASSERT_EQ(alerts->count(), before + 1);
        const Alert alert = alerts->alerts().back();
        EXPECT_EQ(alert.title, "Email Required");
        EXPECT_EQ(alert.message,
                  "Please enter a valid email address so can reach back out to you regarding "
                  "your feedback.");
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        // The alert is dismissed by tapping OK before the focus is checked.
        EXPECT_TRUE(alerts->tap(0));
        EXPECT_TRUE(focusIsIn(emailEntry));
        EXPECT_EQ(overlayText(), std::nullopt);
        EXPECT_EQ(comment(), "Saving a form hangs.");
        // Both fields keep their text, so the user only corrects the address.
        EXPECT_EQ(email(), address);
    }
    setEmail("reporter@example.com");
    press("submit_button");
    ASSERT_TRUE(waitForNotes(1));
    runMainLoopFor(0.2);
    EXPECT_EQ(server.feedbackNotes().size(), 1u) << "only the valid address was sent";
}

TEST_F(FeedbackViewControllerTest, TheCommentIsSentAsTyped) {
    showForm();
    // Line breaks are not blanks: a comment of blanks and line breaks goes out.
    const char* comments[] = {" \n \n", "\n", "  two  blanks at each end  \n",
                              "<b>bold</b> & more"};
    size_t sent = 0;
    for (const char* text : comments) {
        SCOPED_TRACE(std::string("comment \"") + text + "\"");
        setComment(text);
        setEmail("first+tag@example.com");
        press("submit_button");
        // ++sent waits until the note count equals the number of cases run so far.
        ASSERT_TRUE(waitForNotes(++sent));
        const auto note = server.feedbackNotes().back();
        EXPECT_EQ(formField(note.body, "message"), encodeHTMLCharacterEntities(text));
        EXPECT_EQ(formField(note.body, "email"), "first+tag@example.com");
        // The form is ready for the next note once the logs are sent.
        ASSERT_TRUE(runMainLoopUntil([&] { return !overlayText(); }, 60));
    }
    EXPECT_EQ(alerts->count(), 0u);
}

TEST_F(FeedbackViewControllerTest, ASentNoteThanksTheUserAndSendsTheLogs) {
    FeedbackViewController::Options options;
    // A short thanks time keeps the wait for the returning placeholder within its 10 s limit.
    options.thanksSeconds = 1.5;
    showForm(options);
    setComment("The visit list is empty.");
    setEmail("reporter@example.com");
    press("submit_button");
    // The overlay is up at once on the press, before any reply comes.
    EXPECT_EQ(overlayText(), "Posting Feedback...");

    ASSERT_TRUE(runMainLoopUntil([&] { return shownPlaceholder() == kThanks; }, 20));
    EXPECT_EQ(comment(), "");
    EXPECT_EQ(email(), "reporter@example.com") << "kept for a second note";
    ASSERT_EQ(server.feedbackNotes().size(), 1u);
    // By the time the thanks show, the log upload has started exactly once.
    EXPECT_EQ(logUploadsStarted, 1);

    // The cover stays until the logs are in the bucket.
    ASSERT_TRUE(runMainLoopUntil([&] { return !overlayText(); }, 60));
    const auto keys = peer->keys();
    ASSERT_EQ(keys.size(), 1u);
    // The key must start with prefix/user/bk_user_, built from the keyPrefix and username set in
    // SetUp. rfind at position 0 is a starts-with test.
    EXPECT_EQ(keys[0].rfind("KQRM/jane.doe/bk_jane.doe_", 0), 0u) << keys[0];
    EXPECT_EQ(test::readFile(peer->objectPath(keys[0])), kLogText);

    ASSERT_TRUE(runMainLoopUntil(
        [&] { return shownPlaceholder() == "Please enter in your comments or concerns"; }, 10));
    EXPECT_EQ(alerts->count(), 0u);
    EXPECT_EQ(closeCalls, 0) << "the form never closes itself";

    // A second note needs only a new comment.
    typeComment("And the search too.");
    press("submit_button");
    ASSERT_TRUE(waitForNotes(2));
    EXPECT_EQ(formField(server.feedbackNotes()[1].body, "email"), "reporter@example.com");
}

TEST_F(FeedbackViewControllerTest, ARefusedNoteShowsTheServicesMessageAndKeepsTheForm) {
    // A 204 is refused just as a 500 is. Only an unreachable network changes the message.
    const struct {
        int status;
        bool reachable;
        const char* message;
    } cases[] = {
        {500, true, "Feedback failed, please try again later."},
        {204, true, "Feedback failed, please try again later."},
        {503, false, "Feedback failed. Check your internet connection."},
    };
    showForm();
    for (const auto& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        // The reply status and the reachability are set before each press, so each case stands on
        // its own settings.
        server.setFeedbackReply(c.status);
        reachability.setReachable(c.reachable);
        const size_t before = alerts->count();
        setComment("Saving fails.\n");
        setEmail("reporter@example.com");
        press("submit_button");
        EXPECT_EQ(overlayText(), "Posting Feedback...");
        ASSERT_TRUE(runMainLoopUntil([&] { return alerts->count() > before; }, 20));
        const Alert alert = alerts->alerts().back();
        EXPECT_EQ(alert.title, "Feedback Error");
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(overlayText(), std::nullopt);
        EXPECT_EQ(comment(), "Saving fails.\n");
        EXPECT_EQ(email(), "reporter@example.com");
        // nullopt because the kept comment hides the placeholder, and no thanks are shown.
        EXPECT_EQ(shownPlaceholder(), std::nullopt);
        // The alert is dismissed before the next case counts alerts again.
        alerts->tap(0);
    }
    // A short wait lets any upload that had started reach the counter and the bucket before both
    // are checked.
    runMainLoopFor(0.3);
    EXPECT_EQ(logUploadsStarted, 0);
    EXPECT_TRUE(peer->keys().empty());
}

TEST_F(FeedbackViewControllerTest, ASecondSubmitWhileTheNoteIsUnderWayIsIgnored) {
    showForm();
    // The reply is held back, so the second press comes while the first note is still under way.
    server.setFeedbackReply(200, 1.0);
    setComment("once");
    setEmail("reporter@example.com");
    press("submit_button");
    // This second press, right after the first, must start neither a note nor an upload, as the
    // counts at the end show.
    press("submit_button");
    ASSERT_TRUE(waitForNotes(1));
    ASSERT_TRUE(runMainLoopUntil([&] { return !overlayText(); }, 60));
    runMainLoopFor(0.3);
    EXPECT_EQ(server.feedbackNotes().size(), 1u);
    EXPECT_EQ(logUploadsStarted, 1);
}

// A log upload that hangs (its bucket never answers) holds the cover only for
// the upload wait; the thanks go at their own time all the same.
TEST_F(FeedbackViewControllerTest, AnUploadThatNeverEndsHoldsTheCoverOnlyForTheWait) {
    // The peer never answers, so the log upload hangs until the controller's 2 s upload wait ends.
    test::SilentTcpPeer silent;
    useCloud("https://" + silent.hostAndPort());
    FeedbackViewController::Options options;
    options.thanksSeconds = 0.3;
    options.uploadWaitSeconds = 2;
    showForm(options);
    setComment("hello");
    setEmail("reporter@example.com");
    press("submit_button");

    ASSERT_TRUE(runMainLoopUntil([&] { return shownPlaceholder() == kThanks; }, 20));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return shownPlaceholder() == "Please enter in your comments or concerns"; }, 10));
    // After the 0.3 s thanks are over, the overlay is still up because the 2 s upload wait
    // outlasts them.
    EXPECT_EQ(overlayText(), "Posting Feedback...") << "the upload is still under way";
    ASSERT_TRUE(runMainLoopUntil([&] { return !overlayText(); }, 10));

    // The form takes the next note.
    typeComment("again");
    press("submit_button");
    EXPECT_TRUE(waitForNotes(2));
}

TEST_F(FeedbackViewControllerTest, DoneClosesWithoutSending) {
    showForm();
    setComment("never mind");
    setEmail("reporter@example.com");
    press("done_button");
    // close runs at once from the clicked signal.
    EXPECT_EQ(closeCalls, 1);
    runMainLoopFor(0.2);
    EXPECT_TRUE(server.feedbackNotes().empty());

    // Without a close callback the button does nothing.
    controller->close = nullptr;
    press("done_button");
    EXPECT_EQ(closeCalls, 1);
}

// A click anywhere takes the focus from the comment, and the control under
// the pointer still gets the click.
TEST_F(FeedbackViewControllerTest, AClickElsewhereTakesTheFocusFromTheComment) {
    showForm();
    setComment("typing");
    ASSERT_EQ(focus(), textView);
    // A real X click, which fails when XTEST or an X11 window is missing. The label takes no
    // focus, so the focus ends null.
    ASSERT_TRUE(test::clickWithPointer(widget("version_label"))) << "no XTEST";
    ASSERT_TRUE(runMainLoopUntil([&] { return focus() != textView; }, 5));
    EXPECT_EQ(focus(), nullptr);

    // On the done button: the focus leaves and the button is clicked.
    gtk_widget_grab_focus(textView);
    ASSERT_TRUE(test::clickWithPointer(widget("done_button")));
    // Done's click goes through even though the focus is leaving the comment in the same click.
    ASSERT_TRUE(runMainLoopUntil([&] { return closeCalls == 1; }, 5));
    EXPECT_NE(focus(), textView);

    // On the address field: it takes the focus.
    gtk_widget_grab_focus(textView);
    ASSERT_TRUE(test::clickWithPointer(emailEntry));
    ASSERT_TRUE(runMainLoopUntil([&] { return focusIsIn(emailEntry); }, 5));

    // On the comment itself: the focus stays there.
    ASSERT_TRUE(test::clickWithPointer(textView));
    ASSERT_TRUE(runMainLoopUntil([&] { return focus() == textView; }, 5));
}

// The screen may go while its note or its upload is under way; their late
// reports find nothing to touch.
TEST_F(FeedbackViewControllerTest, ReportsAfterTheScreenIsGoneAreDropped) {
    showForm();
    server.setFeedbackReply(200, 0.5);
    setComment("bye");
    setEmail("reporter@example.com");
    press("submit_button");
    // The view leaves the window before the controller is freed, so the delayed reply finds
    // neither.
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    controller.reset();
    ASSERT_TRUE(waitForNotes(1));
    // One second outlasts the delayed reply. With no alert and no upload start, its report was
    // dropped.
    runMainLoopFor(1.0);
    EXPECT_EQ(alerts->count(), 0u);
    EXPECT_EQ(logUploadsStarted, 0);
}

// A bundle whose form is missing or broken: the screen still opens, says so,
// and "Done" still closes it.
TEST(FeedbackViewControllerBundle, AMissingOrBrokenFormStillOpensAndCloses) {
    const struct {
        const char* name;
        const char* uiText;  // null: no file at all
    } cases[] = {
        {"no form file", nullptr},
        {"broken XML", "<interface><object class=\"GtkOverlay\" id=\"root\">"},
        {"a root that is not an overlay",
         "<interface><object class=\"GtkLabel\" id=\"root\"/></interface>"},
        {"a form without its controls",
         "<interface><object class=\"GtkOverlay\" id=\"root\"/></interface>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bundle directory, named after the case, so files from one case
        // never reach another.
        const fs::path bundle = Directories::caches().parent_path() / "bundle" / c.name;
        fs::create_directories(bundle);
        if (c.uiText) std::ofstream(bundle / "FeedbackViewController.ui") << c.uiText;
        // TOLVA_BUNDLE_DIR is overwritten per case and stays set after the loop.
        setenv("TOLVA_BUNDLE_DIR", bundle.c_str(), 1);

        FeedbackViewController controller(std::make_shared<test::RecordingAlertPresenter>());
        int closed = 0;
        controller.close = [&] { ++closed; };
        GtkWidget* window = gtk_window_new();
        gtk_window_set_child(GTK_WINDOW(window), controller.view());
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(controller.view()); }));

        GtkWidget* done = nullptr;
        std::string texts;
        // A depth-first walk over the whole widget tree collects every label's text and the button
        // labelled Done. A later match replaces an earlier one.
        std::vector<GtkWidget*> pending{controller.view()};
        while (!pending.empty()) {
            GtkWidget* w = pending.back();
            pending.pop_back();
            if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) == std::string("Done")) {
                done = w;
            }
            if (GTK_IS_LABEL(w)) texts += std::string(gtk_label_get_text(GTK_LABEL(w))) + "\n";
            for (GtkWidget* child = gtk_widget_get_first_child(w); child;
                 child = gtk_widget_get_next_sibling(child)) {
                pending.push_back(child);
            }
        }
        // The error text must be among the labels. On a failure, texts is printed to show what was
        // there instead.
        EXPECT_NE(texts.find("The feedback form could not be loaded."), std::string::npos) << texts;
        ASSERT_TRUE(done);
        g_signal_emit_by_name(done, "clicked");
        EXPECT_EQ(closed, 1);
        // The view is detached before the window is destroyed, because the controller lives until
        // the end of this iteration.
        gtk_window_set_child(GTK_WINDOW(window), nullptr);
        gtk_window_destroy(GTK_WINDOW(window));
    }
}

}  // namespace
}  // namespace tolva
