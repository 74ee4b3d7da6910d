// The feedback sheet over the page takes the keyboard: with a field of the
// page focused, what the user types while the sheet is up goes into the
// sheet's comment, never to the page, and Escape closes the sheet as "Done"
// does. The keys are real X key events, as a keyboard sends them.
#include <gtest/gtest.h>

#include <string>

#include "FeedbackViewController.h"
#include "MainViewController.h"
#include "Platform/UI/WindowPresenter.h"
#include "RootSupport.h"
#include "gui/XServerInput.h"
#include "support/MainLoop.h"

namespace tolva::test {
namespace {

// A field filling the page (so a click in the middle of the view lands in
// it), and every key the page hears, in order.
constexpr const char* kFormPage =
    "<!DOCTYPE html><title>form</title>"
    "<input id=\"field\" style=\"position:fixed;top:0;left:0;width:100%;height:100%\">"
    "<script>window.keys = []; "
    "addEventListener('keydown', e => keys.push(e.key), true);</script>";

class FeedbackSheetKeys : public RootScreenFixture {
  protected:
    // Waits until `script` run in the page yields `expected`.
    ::testing::AssertionResult waitForPage(const std::string& script, const std::string& expected) {
        std::string last;
        if (runMainLoopUntil(
                [&] {
                    last = pageResultText(script);
                    return last == expected;
                },
                30)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << script << " gives " << last;
    }

    std::string comment(FeedbackViewController& feedback) {
        GtkWidget* textView = findById(feedback.view(), "text_view");
        if (!textView) return "(no comment)";
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
        std::string result = text;
        g_free(text);
        return result;
    }
};

TEST_F(FeedbackSheetKeys, KeysTypedWhileTheSheetIsUpNeverReachThePage) {
    makeManager();
    logOnWithoutServer("demo");
    makeScreen();
    ASSERT_TRUE(waitForPageLoad());
    screen->pageView().loadHTML(kFormPage);
    ASSERT_TRUE(runMainLoopUntil([&] { return !screen->pageView().isLoading(); }, 30));
    ASSERT_TRUE(waitForPage("document.title", "form"));

    // The user clicks the page's field and types: the page has the keys.
    ASSERT_TRUE(clickWithPointer(screen->pageView().widget()));
    ASSERT_TRUE(waitForPage("document.activeElement.id", "field"));
    ASSERT_TRUE(typeWithKeyboard({"a"}));
    ASSERT_TRUE(waitForPage("document.getElementById('field').value", "a"));

    // The page asks for the sheet; the user types a comment and Enter.
    ASSERT_EQ(request("GET", "/api/feedback").status, 200);
    FeedbackViewController* feedback = nullptr;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            feedback = dynamic_cast<FeedbackViewController*>(screen->presenter()->currentScreen());
            return feedback != nullptr;
        },
        15));
    ASSERT_TRUE(typeWithKeyboard({"x", "y", "z", "Return"}));
    EXPECT_TRUE(runMainLoopUntil([&] { return comment(*feedback) == "xyz\n"; }, 15))
        << "the comment has \"" << comment(*feedback) << "\"";

    // Escape closes the sheet, as "Done" does.
    ASSERT_TRUE(typeWithKeyboard({"Escape"}));
    EXPECT_TRUE(
        runMainLoopUntil([&] { return screen->presenter()->currentScreen() == nullptr; }, 15))
        << "Escape left the sheet up";

    // Back on the page the field has the keys again. Keys arrive in order,
    // so once the page has this one, any key before it would have come.
    ASSERT_TRUE(typeWithKeyboard({"b"}));
    EXPECT_TRUE(
        runMainLoopUntil([&] { return pageResultText("keys.includes('b')") == "true"; }, 30));
    EXPECT_EQ(pageResultText("document.getElementById('field').value"), "ab");
    EXPECT_EQ(pageResultText("JSON.stringify(keys)"), R"(["a","b"])");
}

}  // namespace
}  // namespace tolva::test
