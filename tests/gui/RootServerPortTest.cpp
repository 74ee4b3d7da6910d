// The page web view shows only pages of the screen's own local server: a
// port held by another program (at start, or taken while the window was in
// the background) is reported in the page, that program never gets a
// request, and the session's page comes once the screen's server listens.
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

    // Taken while the window was in the background: the session's page goes
    // when the server cannot start again, and comes back once it can.
    activate(kApplicationResignActiveNotification);
    other = std::make_unique<AnotherProgram>(port);
    ASSERT_TRUE(other->listening());
    activate(kApplicationBecomeActiveNotification);
    EXPECT_FALSE(screen->server().serverStarted());
    ASSERT_TRUE(waitForTitle(kServerUnavailableTitle));
    EXPECT_NE(pageResultText("document.body.textContent").find(held), std::string::npos);
    otherRequests += other->requests();
    other->stop();
    activate(kApplicationBecomeActiveNotification);
    ASSERT_TRUE(waitForPageLoad(index));
    ASSERT_TRUE(waitForTitle(kSampleTitle));

    EXPECT_EQ(otherRequests, 0) << "the other program got the page's requests";
}

}  // namespace
}  // namespace tolva::test
