// The web-view wrapper on a real WebKitGTK web view: what a script's result
// becomes, its errors, and exactly one completion per evaluation.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/WebView.h"
#include "RootSupport.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

// Runs the ui::WebView wrapper alone in a small shown window. It derives from the plain test
// class, so it has its own start and run instead of RootScreenFixture's.
class RootWebView : public ::testing::Test {
  protected:
    void SetUp() override {
        view = std::make_unique<ui::WebView>();
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 400, 300);
        gtk_window_set_child(window, view->widget());
        gtk_window_present(window);
        // SetUp waits for this load so that every test's scripts find twice() defined.
        view->loadHTML("<title>t</title><script>function twice(x) { return 2 * x; }</script>");
        ASSERT_TRUE(runMainLoopUntil([&] { return !view->isLoading(); }, 30));
    }
    void TearDown() override {
        // The wrapper is released while its widget is still in the window. The short loop run
        // afterwards lets work queued by the teardown happen before the next test.
        view.reset();
        if (window) gtk_window_destroy(window);
        runMainLoopFor(0.05);
    }

    std::shared_ptr<ScriptOutcome> start(const std::string& script) {
        auto outcome = std::make_shared<ScriptOutcome>();
        view->evaluate(script, [outcome](Json result, std::optional<Error> error) {
            outcome->done = true;
            ++outcome->completions;
            outcome->result = std::move(result);
            outcome->error = std::move(error);
        });
        return outcome;
    }
    ScriptOutcome run(const std::string& script) {
        auto outcome = start(script);
        EXPECT_TRUE(runMainLoopUntil([&] { return outcome->done; }, 30)) << script;
        return *outcome;
    }

    GtkWindow* window = nullptr;
    std::unique_ptr<ui::WebView> view;
    // Keeps script dialogs alive, and so unanswered, which holds the scripts that opened them.
    std::vector<std::shared_ptr<ui::ScriptDialog>> held;
};

TEST_F(RootWebView, AScriptsValueBecomesJSON) {
    struct Case {
        const char* script;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"twice(21)", 42},
        {"1.5 + 1", 2.5},
        {"'text with \\u00e9 and \\'quotes\\''", "text with \xC3\xA9 and 'quotes'"},
        {"true", true},
        {"({a: [1, null, 'x'], b: {c: false}})",
         Json::parse(R"({"a":[1,null,"x"],"b":{"c":false}})")},
        {"[]", Json::array()},
        {"null", nullptr},
        {"undefined", nullptr},
        {"document.title", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptOutcome outcome = run(c.script);
        // The streamed message is built only when the check fails, so error is dereferenced only
        // when it is present.
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_EQ(outcome.completions, 1);
    }
}

TEST_F(RootWebView, AFailingScriptGivesItsMessageAndNoResult) {
    struct Case {
        const char* script;
        const char* messagePart;
    };
    for (const Case& c :
         {Case{"notDefined()", "notDefined"}, Case{"throw new Error('broken form')", "broken form"},
          Case{"this is not javascript", "SyntaxError"},
          // A value the page cannot hand back.
          Case{"(function () {})", "Unsupported result type"}}) {
        SCOPED_TRACE(c.script);
        ScriptOutcome outcome = run(c.script);
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->message.find(c.messagePart), std::string::npos)
            << outcome.error->message;
        // A failure leaves the result null rather than a partial value.
        EXPECT_TRUE(outcome.result.is_null());
        EXPECT_EQ(outcome.completions, 1);
    }
    // The page is still usable afterwards.
    EXPECT_EQ(run("twice(2)").result, 4);
}

TEST_F(RootWebView, EvaluationsStillRunningEndOnceWhenTheViewGoes) {
    // A script waiting on a dialog that nobody answers holds its evaluation.
    view->setScriptDialogHandler(
        [this](std::shared_ptr<ui::ScriptDialog> dialog) { held.push_back(std::move(dialog)); });
    // The alert blocks this script, and the next evaluation queues behind it; dropping the view
    // must end both, each exactly once.
    auto waiting = start("alert('held'); 'never'");
    auto queued = start("1");
    ASSERT_TRUE(runMainLoopUntil([&] { return !held.empty(); }, 15));
    EXPECT_FALSE(waiting->done);
    view.reset();
    ASSERT_TRUE(runMainLoopUntil([&] { return waiting->done && queued->done; }, 15));
    ASSERT_TRUE(waiting->error);
    // Only the held script's error text is checked; the queued one just has to complete.
    EXPECT_EQ(waiting->error->message, ui::kWebViewGoneMessage);
    // Dropping the dialogs after the view is gone must not complete anything again; the loop run
    // below gives a late second completion time to show.
    held.clear();  // answering a dialog of a gone view is harmless
    runMainLoopFor(0.3);
    EXPECT_EQ(waiting->completions, 1);
    EXPECT_EQ(queued->completions, 1);
}

TEST_F(RootWebView, ADialogDroppedUnansweredIsCancelled) {
    view->setScriptDialogHandler([](std::shared_ptr<ui::ScriptDialog> dialog) {
        EXPECT_EQ(dialog->kind(), ui::ScriptDialog::Kind::Prompt);
        EXPECT_EQ(dialog->message(), "Name?");
        EXPECT_EQ(dialog->defaultText(), "Ada");
        // Dropped here without an answer.
    });
    // A prompt dropped without an answer gives null, and a dropped confirm gives false.
    EXPECT_EQ(run("prompt('Name?', 'Ada')").result, nullptr);
    view->setScriptDialogHandler([](std::shared_ptr<ui::ScriptDialog>) {});
    EXPECT_EQ(run("confirm('Sure?')").result, false);
}

TEST_F(RootWebView, OnlyTheFirstAnswerOfADialogCounts) {
    view->setScriptDialogHandler([](std::shared_ptr<ui::ScriptDialog> dialog) {
        // The second answer is ignored, so the script sees true.
        dialog->confirm(true);
        dialog->confirm(false);
        EXPECT_TRUE(dialog->answered());
    });
    EXPECT_EQ(run("confirm('Sure?')").result, true);
}

}  // namespace
}  // namespace tolva::test
