// A web view whose content process ends (a crash, the GL driver, the
// memory limit) shows its content again: the page the session's page, the
// action bar its last content; the end and its reason are logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MainViewController.h"
#include "Platform/NotificationCenter.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

constexpr const char* kSampleTitle = "Tolva sample application";

// The web content processes this process started.
std::vector<pid_t> webProcessesOfThisProcess() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold blanks, so read
        // from its closing parenthesis.
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        // The kernel keeps 15 characters of "WebKitWebProcess".
        if (parent == getpid() && comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

class RootWebProcess : public RootScreenFixture {
  protected:
    std::string text(ui::WebView& view, const std::string& script) {
        ScriptOutcome outcome = runScript(view, script);
        if (outcome.error) return "error: " + outcome.error->message;
        return outcome.result.is_string() ? outcome.result.get<std::string>()
                                          : outcome.result.dump();
    }
};

TEST_F(RootWebProcess, AWebProcessThatEndsIsLoggedAndItsViewLoadedAgain) {
    makeManager();
    logOnWithoutServer("demo");
    makeScreen();
    const std::string index = "http://localhost:" + std::to_string(localPort()) + "/";
    ASSERT_TRUE(waitForPageLoad(index));
    NotificationCenter::defaultCenter().post(
        "ShowActionBar", Json{{"html", "<title>The action bar</title><button>Sync</button>"}});
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return text(screen->actionBarView(), "document.title") == "The action bar"; }, 30));
    // Marks that a load of the page would wipe.
    ASSERT_EQ(text(screen->pageView(), "window.before = 'ended'; document.title"), kSampleTitle);
    ASSERT_EQ(text(screen->actionBarView(), "window.before = 'ended'; 1"), "1");

    const std::vector<pid_t> processes = webProcessesOfThisProcess();
    ASSERT_FALSE(processes.empty()) << "no web process found under /proc";
    for (pid_t pid : processes) kill(pid, SIGKILL);

    // Each view comes back on its own: a fresh page, with no mark.
    const std::string fresh = "(window.before || 'fresh') + ' ' + document.title";
    std::string page;
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            if (screen->pageView().isLoading()) return false;
            page = text(screen->pageView(), fresh);
            return page == std::string("fresh ") + kSampleTitle;
        },
        60))
        << page;
    EXPECT_STREQ(webkit_web_view_get_uri(screen->webView()), index.c_str());
    std::string bar;
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            if (screen->actionBarView().isLoading()) return false;
            bar = text(screen->actionBarView(), fresh);
            return bar == "fresh The action bar";
        },
        60))
        << bar;
    EXPECT_TRUE(log->contains("The page's web process ended (it crashed)")) << log->text();
}

}  // namespace
}  // namespace tolva::test
