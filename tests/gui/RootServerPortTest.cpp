// The page web view shows only pages of the screen's own local server: a
// port held by another program at start is reported in the page, that
// program never gets a request, and the session's page comes once the
// screen's server listens. In the background the port stays the screen's:
// what the page sends meanwhile waits for the window's return.
#include <gtest/gtest.h>

#include <string>

#include "AppDelegate.h"
#include "MainViewController.h"
#include "Platform/NotificationCenter.h"
#include "RootSupport.h"
#include "Classes/Session/VLUserStateManager.h"
#include "gui/AnotherProgram.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

constexpr const char* kSampleTitle = "Tolva sample application";

class RootServerPort : public RootScreenFixture {
  protected:
    // Waits until the page's title is `title`; the last title seen otherwise.
    ::testing::AssertionResult waitForTitle(const std::string& title) {
        std::string last;
        const bool shown = runMainLoopUntil(
            [&] {
                if (webkit_web_view_is_loading(screen->webView())) return false;
                last = pageResultText("document.title");
                return last == title;
            },
            30);
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page's title is \"" << last << "\"";
    }

    void activate(const char* notification) {
        NotificationCenter::defaultCenter().post(notification);
    }
};

TEST_F(RootServerPort, APortHeldByAnotherProgramIsReportedAndThePageComesOnceTheServerListens) {
    auto other = std::make_unique<AnotherProgram>();
    ASSERT_TRUE(other->listening());
    const int port = other->port();
    const std::string index = "http://localhost:" + std::to_string(port) + "/";
    const std::string held = "Another program holds port " + std::to_string(port);
    int otherRequests = 0;

    // Held at start, with a session: the page says which port is held.
    screenOptions.port = port;
    makeManager();
    logOnWithoutServer("demo");
    makeScreen();
    EXPECT_FALSE(screen->server().serverStarted());
    ASSERT_TRUE(waitForTitle(kServerUnavailableTitle));
    EXPECT_NE(pageResultText("document.body.textContent").find(held), std::string::npos)
        << pageResultText("document.body.textContent");
    EXPECT_TRUE(log->contains(held)) << log->text();

    // A log-on meanwhile (the login screen's) does not load it either.
    NotificationCenter::defaultCenter().post(kUserIsLoggedOnNotification);
    ASSERT_TRUE(waitForTitle(kServerUnavailableTitle));

    // The program lets the port go: the next activation starts the server
    // and loads the session's page from it.
    otherRequests += other->requests();
    other->stop();
    activate(kApplicationBecomeActiveNotification);
    ASSERT_TRUE(screen->server().serverStarted());
    ASSERT_TRUE(waitForPageLoad(index));
    ASSERT_TRUE(waitForTitle(kSampleTitle));

    EXPECT_EQ(otherRequests, 0) << "the other program got the page's requests";
}

// The window in the background, the page still running: another program
// cannot take the port, and a write the page makes meanwhile is held
// (neither answered nor lost) until the window is active again, then stored.
TEST_F(RootServerPort, InTheBackgroundThePortStaysOursAndThePagesWriteWaitsForTheWindow) {
    makeManager();
    logOnWithoutServer("demo");
    makeScreen();
    const int port = localPort();
    ASSERT_TRUE(waitForPageLoad("http://localhost:" + std::to_string(port) + "/"));
    ASSERT_TRUE(waitForTitle(kSampleTitle));

    activate(kApplicationResignActiveNotification);
    AnotherProgram other(port);
    EXPECT_FALSE(other.listening()) << "another program took the port in the background";

    pageResultText(R"(
        window.backgroundWrite = 'pending';
        fetch('/api/form/patient/', {method: 'POST',
              headers: {'Content-Type': 'application/json', 'X-CACHE-ID': 'bg-1',
                        'Velmo-proxy-local': 'true'},
              body: JSON.stringify({name: 'Written in the background'})})
            .then(r => r.text().then(t => { window.backgroundWrite = r.status + ' ' + t; }),
                  e => { window.backgroundWrite = 'failed: ' + e; });
        'sent')");
    std::string written;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            written = pageResultText("window.backgroundWrite");
            return written != "pending" ||
                   log->contains("A request waits until the server resumes");
        },
        30))
        << log->text();
    EXPECT_EQ(written, "pending") << "answered in the background";

    activate(kApplicationBecomeActiveNotification);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            written = pageResultText("window.backgroundWrite");
            return written != "pending";
        },
        30));
    EXPECT_EQ(written.substr(0, 4), "200 ") << written;
    const HttpReply queue = request("GET", "/api/unsynced");
    EXPECT_EQ(queue.status, 200);
    EXPECT_NE(queue.body.find("Written in the background"), std::string::npos) << queue.body;
    EXPECT_EQ(other.requests(), 0) << "the other program got the page's requests";
}

}  // namespace
}  // namespace tolva::test
