// A clinician's working day in the real window: the root screen as the
// application builds it, the sample web application in the page web view,
// the local server on a free port and the fake remote server behind it.
// One test walks the day step by step; each step names itself in a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Model/Store.h"
#include "FeedbackViewController.h"
#include "LoginViewController.h"
#include "MainViewController.h"
#include "Platform/Directories.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UI/ProgressCircle.h"
#include "Platform/UI/WindowPresenter.h"
#include "RootScreenshot.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

// The row the clinician edits all day: a sample patient of the server.
constexpr const char* kEditedRow = "1";

struct Rgb {
    int red = -1;
    int green = -1;
    int blue = -1;
    bool near(const Rgb& other) const {
        return std::abs(red - other.red) <= 8 && std::abs(green - other.green) <= 8 &&
               std::abs(blue - other.blue) <= 8;
    }
};

// The colour of one pixel of a PNG (-1s when it cannot be read).
Rgb pixelAt(const std::filesystem::path& path, int x, int y) {
    GError* error = nullptr;
    GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), &error);
    if (!texture) {
        g_clear_error(&error);
        return {};
    }
    Rgb colour;
    const int width = gdk_texture_get_width(texture);
    const int height = gdk_texture_get_height(texture);
    if (x >= 0 && y >= 0 && x < width && y < height) {
        std::vector<guchar> pixels(static_cast<size_t>(width) * height * 4);
        gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
        // Cairo's ARGB32 in memory order on little-endian machines: B, G, R, A.
        const guchar* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        colour = Rgb{p[2], p[1], p[0]};
    }
    g_object_unref(texture);
    return colour;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The cache ids of the queued writes, sorted.
std::vector<std::string> queuedIds(const Json& queue) {
    std::vector<std::string> ids;
    if (queue.is_array()) {
        for (const auto& write : queue) ids.push_back(write.value("id", ""));
    }
    return sorted(ids);
}

// The sample application's header colour (app.css).
constexpr Rgb kPageHeader{0x22, 0x57, 0x7a};

class ClinicianDay : public RootScreenFixture {
  protected:
    void SetUp() override {
        RootScreenFixture::SetUp();
        // The overlay's fade as the application has it, so that the progress
        // can be seen on screen.
        screenOptions.progressFadeOutSeconds = kProgressFadeOutSeconds;
    }

    std::string indexURI() { return "http://localhost:" + std::to_string(localPort()) + "/"; }

    // The value of a script run in the page: texts as they are, anything
    // else as JSON.
    std::string page(const std::string& script) {
        ScriptOutcome outcome = runScript(screen->pageView(), script);
        EXPECT_FALSE(outcome.error) << script << ": " << outcome.error->message;
        return outcome.result.is_string() ? outcome.result.get<std::string>()
                                          : outcome.result.dump();
    }

    // Waits until the page's element `id` shows text containing `part`.
    bool waitForPageText(const std::string& id, const std::string& part, double seconds = 30) {
        const std::string script =
            "(document.getElementById('" + id + "') || {}).textContent || ''";
        std::string last;
        const bool shown = runMainLoopUntil(
            [&] {
                last = page(script);
                return last.find(part) != std::string::npos;
            },
            seconds);
        EXPECT_TRUE(shown) << "#" << id << " shows \"" << last << "\", not \"" << part << "\"";
        return shown;
    }

    // Types into the page's input `id` as a user would leave it.
    void typeInPage(const std::string& id, const std::string& text) {
        page("document.getElementById('" + id + "').value = " + Json(text).dump() + "; true");
    }
    void clickInPage(const std::string& id) {
        page("document.getElementById('" + id + "').click(); true");
    }

    // Lists the form table in the page with `filter` typed in its filter box
    // and returns the ids of the rows the page shows, sorted.
    std::vector<std::string> listInPage(const std::string& filter) {
        page("document.getElementById('list-status').textContent = ''; true");
        typeInPage("table", "patient");
        typeInPage("filter", filter);
        clickInPage("list");
        const std::string listed =
            "document.getElementById('rows').dataset.filter === " + Json(filter).dump() +
            " && document.getElementById('list-status').textContent"
            ".includes('row(s)')";
        if (!runMainLoopUntil([&] { return page(listed) == "true"; }, 30)) {
            ADD_FAILURE() << "no list for \"" << filter
                          << "\": " << page("document.getElementById('list-status').textContent");
            return {"<no list>"};
        }
        const Json ids =
            Json::parse(page("JSON.stringify([...document.querySelectorAll('#rows tbody tr')]"
                             ".map((tr) => tr.dataset.id).sort())"),
                        nullptr, false);
        return ids.is_array() ? ids.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    // The unsynced data the page shows beside row `id` ("<none>" when the
    // row is not listed).
    std::string unsyncedInPage(const std::string& id) {
        return page("(() => { const tr = document.querySelector('#rows tbody tr[data-id=\"" + id +
                    "\"]'); return tr ? tr.dataset.unsynced : '<none>'; })()");
    }

    // Saves row `id` through the page's form ("": a new row), waits for the
    // page's word and returns the id it saved the row under.
    std::string writeInPage(const std::string& id, const std::string& first,
                            const std::string& last) {
        page("document.getElementById('save-status').textContent = ''; true");
        typeInPage("row-id", id);
        typeInPage("first-name", first);
        typeInPage("last-name", last);
        typeInPage("dob", "1815-12-10");
        clickInPage("save");
        const std::string savedId =
            "(document.getElementById('save-status').textContent"
            ".match(/^Saved ([0-9]+) \\(200\\)$/) || [])[1] || ''";
        std::string saved;
        const bool done = runMainLoopUntil(
            [&] {
                saved = page(savedId);
                return !saved.empty();
            },
            30);
        EXPECT_TRUE(done) << "#save-status shows \""
                          << page("document.getElementById('save-status').textContent") << "\"";
        EXPECT_EQ(page("document.getElementById('row-id').value"), saved)
            << "saving again edits the same row";
        return saved;
    }

    // The row of the local server's cached table with that id, or null.
    Json cachedRow(const std::string& id) {
        HttpReply reply = request("GET", "/api/form/patient");
        const Json rows = Json::parse(reply.body, nullptr, false);
        if (rows.is_array()) {
            for (const auto& row : rows) {
                if (row.value("id", Json()).dump() == id) return row;
            }
        }
        return nullptr;
    }

    // Waits until the login screen's form is shown, faded in.
    bool waitForLoginForm(LoginViewController& login) {
        return runMainLoopUntil(
            [&] {
                return gtk_widget_get_mapped(login.loginButton()) &&
                       gtk_widget_get_opacity(login.loginButton()) == 1.0;
            },
            30);
    }

    // The local server's queue as "/api/unsynced" lists it.
    Json unsyncedWrites() {
        HttpReply reply = request("GET", "/api/unsynced");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }

    // The device's network, for the session and for the remote client alike.
    void setNetwork(bool on) {
        sessionReachability.setReachable(on);
        clientReachability.setReachable(on);
    }

    // Saves the window as artefacts/<name> and checks that something is
    // drawn in the region (x, y, width, height).
    void screenshot(const std::string& name, int x, int y, int width, int height,
                    size_t regionColours) {
        // The web views paint their last frames a moment later (much later
        // on a loaded machine): the picture is taken again until it shows
        // them. What is photographed stays on screen until the test goes on.
        const auto path = artefactsDirectory() / name;
        std::string error;
        ScreenshotSummary summary;
        runMainLoopUntil(
            [&] {
                runMainLoopFor(0.1);
                error.clear();
                if (!saveWindowScreenshot(window, path, &error)) return false;
                summary = summarizeScreenshot(path, x, y, width, height);
                return summary.distinctColours >= 8 &&
                       summary.regionDistinctColours >= regionColours;
            },
            30);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_GE(summary.distinctColours, 8u) << "a blank window: " << path;
        EXPECT_GE(summary.regionDistinctColours, regionColours) << "nothing drawn there: " << path;
    }
    void screenshot(const std::string& name) {
        screenshot(name, 0, 0, gtk_widget_get_width(GTK_WIDGET(window)),
                   gtk_widget_get_height(GTK_WIDGET(window)), 8);
    }

    // Quits and starts again on the same home, in the order the application
    // quits: the window and the root screen with its local server, the
    // session, the remote client and its HTTP thread, the store. Then, as a
    // new process starts: the store, the settings read from their file, a
    // new remote client with no cookies, the session, the root screen.
    void restartProgram() {
        destroyScreen();
        manager->shutdown();
        destroyManager();
        client->shutdown();
        http->shutdown();
        drainMainQueue();
        client.reset();
        http.reset();
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();

        Store::setupEncryptedAutoMigratingCoreDataStack();
        ASSERT_NE(Store::defaultStore(), nullptr) << "the store did not open again";
        defaults =
            std::make_unique<UserDefaults>(Directories::config() / "session-test-defaults.json");
        cookies.deleteAllCookies();
        makeRemoteClient();
        makeManager();
        makeScreen();
    }

    // The PUTs of the edited row that reached the remote server.
    size_t remoteWritesOfTheRow() {
        size_t writes = 0;
        for (const auto& r : server.requests()) {
            if (r.method == "PUT" &&
                r.path.rfind(std::string("/api/form/patient/") + kEditedRow, 0) == 0)
                ++writes;
        }
        return writes;
    }
};

TEST_F(ClinicianDay, LogsInSyncsListsWritesOfflineRestartsAndCatchesUpOnline) {
    // ------------------------------------------------------------ log in
    {
        SCOPED_TRACE("step: log in through the login screen");
        makeScreen();
        drainMainQueue();  // the screen's own observers come on the next turn
        screen->viewDidAppear();
        std::shared_ptr<LoginViewController> login = screen->loginViewController();
        ASSERT_TRUE(login) << "logged off: the login screen is presented";
        ASSERT_TRUE(waitForLoginForm(*login)) << "the form has faded in";
        gtk_editable_set_text(GTK_EDITABLE(login->usernameField()), "demo");
        gtk_editable_set_text(GTK_EDITABLE(login->passwordField()), "demo");
        screenshot("day-login.png");

        ASSERT_TRUE(gtk_widget_activate(login->loginButton()));
        ASSERT_TRUE(runMainLoopUntil([&] { return manager->state() == kUserStateLoggedOn; }, 30))
            << "error shown: " << gtk_label_get_text(GTK_LABEL(login->errorLabel()));
        login.reset();
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return screen->loginViewController() == nullptr &&
                       screen->presenter()->currentScreen() == nullptr;
            },
            10))
            << "the login screen is gone";
        EXPECT_EQ(manager->username(), "demo");
    }

    // ------------------------------------------------------------ the page
    {
        SCOPED_TRACE("step: the page loads");
        ASSERT_TRUE(waitForPageLoad(indexURI()));
        EXPECT_EQ(page("document.title"), "Tolva sample application");
        ASSERT_TRUE(waitForPageText("unsynced-count", "0 write(s) waiting for the server"));
    }

    // ------------------------------------------------------------ sync
    {
        SCOPED_TRACE("step: sync through the page's Sync button");
        // The forms part is held back until the overlay has been seen between
        // the two parts.
        server.holdReplies("/api/bi/sync/");
        bool sawSpinner = false;
        bool sawCircle = false;
        auto watch = NotificationCenter::defaultCenter().addObserver(
            "UpdateProgressNotification", [&](const Notification&) {
                sawSpinner = sawSpinner || screen->spinner() != nullptr;
                sawCircle = sawCircle || screen->progressCircle() != nullptr;
            });
        clickInPage("sync");
        // Between the two parts: the circle stands at the DSL part's share.
        const bool circleShown = runMainLoopUntil(
            [&] {
                ui::ProgressCircle* circle = screen->progressCircle();
                return circle && circle->displayedProgress() == 0.25;
            },
            30);
        EXPECT_TRUE(circleShown) << "the circle at 25% while the forms download";
        if (circleShown) {
            GtkWidget* pageWidget = GTK_WIDGET(screen->webView());
            graphene_rect_t bounds;
            ASSERT_TRUE(gtk_widget_compute_bounds(screen->progressCircle()->widget(),
                                                  GTK_WIDGET(window), &bounds));
            EXPECT_TRUE(gtk_widget_is_ancestor(screen->progressCircle()->widget(),
                                               gtk_widget_get_parent(pageWidget)));
            screenshot("day-sync-progress.png", static_cast<int>(bounds.origin.x),
                       static_cast<int>(bounds.origin.y), static_cast<int>(bounds.size.width),
                       static_cast<int>(bounds.size.height), 3);
        }
        server.releaseReplies("/api/bi/sync/");
        EXPECT_TRUE(waitForPageText("sync-status", "Sync finished.", 60));
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return page("document.getElementById('sync').disabled") == "false"; }, 30))
            << "the page's sync request has its reply";
        EXPECT_EQ(page("document.getElementById('sync-status').textContent"), "Sync finished.")
            << "the reply was a success";
        EXPECT_EQ(page("String(window.syncCallbacks)"), "1") << "the page's callback ran once";
        NotificationCenter::defaultCenter().removeObserver(watch);
        EXPECT_TRUE(sawSpinner) << "the spinner at the start";
        EXPECT_TRUE(sawCircle);
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return screen->progressCircle() == nullptr && screen->spinner() == nullptr; },
            10))
            << "the overlay fades out";
    }

    // ------------------------------------------------------------ list
    {
        SCOPED_TRACE("step: list the patients with a filter");
        struct Case {
            const char* filter;
            std::vector<std::string> ids;
        };
        const Case cases[] = {
            {"", {"1", "2", "3"}},
            {"ada", {"1"}},  // any letter case
            {"TURING", {"2"}},
            {"r", {"2", "3"}},  // anywhere in the name
            {"Ada L", {"1"}},
            {".", {}},  // typed text, not a pattern
            {"(", {}},
            {"Lo*ve", {"1"}},  // "*" cannot make a pattern
            {"nobody", {}},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(listInPage(c.filter), c.ids) << "filter \"" << c.filter << "\"";
        }
        EXPECT_EQ(listInPage(""), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(unsyncedInPage(kEditedRow), "");
        ASSERT_TRUE(waitForPageText("list-status", "cached"));
        screenshot("day-logged-in.png", 0, 150, gtk_widget_get_width(GTK_WIDGET(window)), 400, 8);
        EXPECT_TRUE(pixelAt(artefactsDirectory() / "day-logged-in.png", 5, 5).near(kPageHeader))
            << "the page is drawn in the window";
    }

    // ------------------------------------------------------------ offline
    // A row the clinician makes while offline: queued under the page's own id.
    std::string deviceRow;
    {
        SCOPED_TRACE("step: the network goes, a row is edited and one is made");
        setNetwork(false);
        ASSERT_TRUE(runMainLoopUntil([&] { return !manager->clientHasInternet(); }, 10));
        EXPECT_EQ(manager->state(), kUserStateDisconnected);

        EXPECT_EQ(writeInPage(kEditedRow, "Ada", "King"), kEditedRow);
        EXPECT_EQ(remoteWritesOfTheRow(), 0u) << "nothing goes out offline";
        EXPECT_EQ(listInPage("ada"), std::vector<std::string>{kEditedRow});
        const Json overlay = Json::parse(unsyncedInPage(kEditedRow), nullptr, false);
        ASSERT_TRUE(overlay.is_object()) << unsyncedInPage(kEditedRow);
        EXPECT_EQ(overlay.value("last_name", ""), "King");

        deviceRow = writeInPage("", "Mary", "Somerville");
        ASSERT_EQ(deviceRow.find_first_not_of("0123456789"), std::string::npos) << deviceRow;
        ASSERT_GT(deviceRow.size(), 10u) << "an id no server row has: " << deviceRow;
        EXPECT_EQ(listInPage("Somerville"), std::vector<std::string>{deviceRow});
        EXPECT_TRUE(waitForPageText("unsynced-count", "2 write(s) waiting for the server"));
        EXPECT_TRUE(server.requestsTo("/api/form/patient/").empty()) << "nothing goes out offline";

        const Json queue = unsyncedWrites();
        ASSERT_TRUE(queue.is_array() && queue.size() == 2) << queue.dump();
        EXPECT_EQ(queuedIds(queue), sorted({kEditedRow, deviceRow}));
        for (const auto& write : queue) {
            EXPECT_EQ(write.value("table", ""), "form-patient");
            const std::string name = write.value("id", "") == kEditedRow ? "King" : "Somerville";
            EXPECT_NE(write.value("data", "").find(name), std::string::npos) << queue.dump();
        }
    }

    // ------------------------------------------------------------ restart
    {
        SCOPED_TRACE("step: the program quits and starts again, still offline");
        restartProgram();
        EXPECT_EQ(manager->state(), kUserStateDisconnected) << "no network to log in again";
        EXPECT_EQ(manager->username(), "demo");
        ASSERT_TRUE(waitForPageLoad(indexURI())) << "the page is loaded without a login";
        EXPECT_EQ(screen->loginViewController(), nullptr);
        EXPECT_TRUE(waitForPageText("unsynced-count", "2 write(s) waiting for the server"));
        EXPECT_EQ(listInPage("ada"), std::vector<std::string>{kEditedRow});
        const Json overlay = Json::parse(unsyncedInPage(kEditedRow), nullptr, false);
        EXPECT_EQ(overlay.value("last_name", ""), "King") << unsyncedInPage(kEditedRow);
        EXPECT_EQ(listInPage(""), sorted({"1", "2", "3", deviceRow}))
            << "the synced table is still there, with the row made offline";
        const Json queue = unsyncedWrites();
        ASSERT_TRUE(queue.is_array()) << queue.dump();
        EXPECT_EQ(queuedIds(queue), sorted({kEditedRow, deviceRow}));
    }

    // ------------------------------------------------------------ online
    {
        SCOPED_TRACE("step: the network is back, both rows are saved again");
        setNetwork(true);
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return manager->clientHasInternet() && manager->state() == kUserStateLoggedOn; },
            30));
        EXPECT_EQ(writeInPage(kEditedRow, "Ada", "King"), kEditedRow);
        EXPECT_EQ(remoteWritesOfTheRow(), 1u) << "the write went to the server";
        EXPECT_EQ(server.formRows("patient")[0].value("last_name", ""), "King");

        // The row made offline goes to the server as a new row, under the
        // page's id, and comes back with the server's id.
        const std::string serverRow = writeInPage(deviceRow, "Mary", "Somerville");
        EXPECT_EQ(serverRow, "4");
        const auto posts = server.requestsTo("/api/form/patient/");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].method, "POST");
        EXPECT_EQ(posts[0].header("X-CACHE-ID"), deviceRow);
        ASSERT_EQ(server.formRows("patient").size(), 4u);
        EXPECT_EQ(server.formRows("patient")[3].value("last_name", ""), "Somerville");

        const Json queue = unsyncedWrites();
        EXPECT_EQ(queue, Json::array()) << "the queue is empty";
        EXPECT_TRUE(waitForPageText("unsynced-count", "0 write(s) waiting for the server"));
        // The server's rows are merged into the table after the replies.
        std::vector<std::string> listed;
        EXPECT_TRUE(runMainLoopUntil(
            [&] {
                listed = listInPage("");
                return listed == sorted({"1", "2", "3", serverRow}) &&
                       unsyncedInPage(kEditedRow).empty() && unsyncedInPage(serverRow).empty();
            },
            30))
            << "listed: " << Json(listed).dump() << ", row " << kEditedRow
            << " unsynced: " << unsyncedInPage(kEditedRow);
        EXPECT_EQ(listInPage("King"), std::vector<std::string>{kEditedRow});
        EXPECT_TRUE(cachedRow(deviceRow).is_null()) << "the row under the page's id is gone";
    }

    // ------------------------------------------------------------ new row online
    {
        SCOPED_TRACE("step: a row made online, then saved twice");
        const std::string made = writeInPage("", "Emmy", "Noether");
        EXPECT_EQ(made, "5");
        EXPECT_EQ(server.formRows("patient").size(), 5u);
        EXPECT_EQ(writeInPage(made, "Emmy", "Noether-Dick"), made);
        ASSERT_EQ(server.formRows("patient").size(), 5u) << "edited, not made again";
        EXPECT_EQ(server.formRows("patient")[4].value("last_name", ""), "Noether-Dick");
        EXPECT_EQ(unsyncedWrites(), Json::array());
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return listInPage("Noether") == std::vector<std::string>{made}; }, 30));
    }

    // ------------------------------------------------------------ feedback
    {
        SCOPED_TRACE("step: the page's Send feedback opens the feedback screen");
        clickInPage("feedback");
        FeedbackViewController* feedback = nullptr;
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                feedback =
                    dynamic_cast<FeedbackViewController*>(screen->presenter()->currentScreen());
                return feedback && gtk_widget_get_mapped(feedback->view()) &&
                       gtk_widget_get_opacity(feedback->view()) == 1.0;
            },
            15));
        EXPECT_TRUE(gtk_widget_is_ancestor(feedback->view(), screen->view()));
        screenshot("day-feedback.png");
        // The screen covers the page: none of the page's header shows through.
        const auto picture = artefactsDirectory() / "day-feedback.png";
        for (const auto& [x, y] : {std::pair{5, 5}, std::pair{400, 40}, std::pair{900, 10}}) {
            EXPECT_FALSE(pixelAt(picture, x, y).near(kPageHeader))
                << "the page shows through at " << x << "," << y;
        }
        ASSERT_TRUE(feedback->close);
        feedback->close();
        EXPECT_TRUE(
            runMainLoopUntil([&] { return screen->presenter()->currentScreen() == nullptr; }, 10));
    }

    // ------------------------------------------------------------ log out
    {
        SCOPED_TRACE("step: the page's Log out brings back the login screen");
        clickInPage("logout");
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return manager->state() == kUserStateLoggedOff && screen->loginViewController();
            },
            30));
        std::shared_ptr<LoginViewController> login = screen->loginViewController();
        ASSERT_TRUE(waitForLoginForm(*login))
            << "the login screen, with its device tools, is shown";
        EXPECT_TRUE(
            runMainLoopUntil([&] { return server.requestsTo("/api/logout/").size() == 1; }, 30))
            << "the server ends the session too";
        screenshot("day-logged-out.png");
    }
}

}  // namespace
}  // namespace tolva::test
