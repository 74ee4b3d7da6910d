// Failed loads of the page web view. WebKitGTK reports a load that failed
// before anything of the page arrived (a server that is not there) as a
// failure at WEBKIT_LOAD_STARTED: the screen does not log those.
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <string>

#include "RootSupport.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"

namespace tolva::test {
namespace {

class RootLoadFail : public RootScreenFixture {};

TEST_F(RootLoadFail, AServerThatIsNotThereIsNotLoggedAsAFailedPage) {
    makeScreen();
    // Sees every emission, also one that the screen's handler ends.
    struct Seen {
        int failures = 0;
        int provisional = 0;
    } seen;
    const guint signal = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            auto* seen = static_cast<Seen*>(data);
            ++seen->failures;
            if (g_value_get_enum(&values[1]) == WEBKIT_LOAD_STARTED) ++seen->provisional;
            return TRUE;
        },
        &seen, nullptr);

    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/";
    screen->pageView().loadURI(unreachable);
    ASSERT_TRUE(runMainLoopUntil([&] { return seen.failures == 1; }, 30));
    g_signal_remove_emission_hook(signal, hook);
    EXPECT_EQ(seen.provisional, 1);
    runMainLoopFor(0.2);
    EXPECT_FALSE(log->contains("Did fail loading with Error"));
    // No error page of WebKit's either.
    ASSERT_TRUE(runMainLoopUntil([&] { return !screen->pageView().isLoading(); }, 10));
    ScriptOutcome shown =
        runScript(screen->pageView(), "document.body ? document.body.innerText : ''");
    EXPECT_TRUE(shown.error || shown.result == "") << shown.result.dump();
}

}  // namespace
}  // namespace tolva::test
