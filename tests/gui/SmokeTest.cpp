// The GUI test process itself: an X server, GTK and a WebKit web view that
// renders a page and runs its script.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "support/MainLoop.h"

// Checks that the test process can open a GTK window, load HTML into a WebKit web view and get a
// script's result back. The page load and the script's asynchronous result each finish only
// through main-loop callbacks, so each is awaited by spinning the main loop up to a deadline.
TEST(GuiEnvironment, AWebViewLoadsAPageAndRunsItsScript) {
    GtkWidget* window = gtk_window_new();
    GtkWidget* web = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), web);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(web), "<p id=x>hello</p>", nullptr);
    ASSERT_TRUE(tolva::test::runMainLoopUntil(
        [&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(web)); }, 30));
    std::string text;
    bool done = false;
    // The callback gets a heap-allocated pair of pointers to the two locals, fills the string from
    // the script's value and sets the flag last; it deletes the pair itself, as nothing else holds
    // it.
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(web), "document.getElementById('x').textContent", -1, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::pair<std::string*, bool*>*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* s = jsc_value_to_string(value);
                *out->first = s;
                g_free(s);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            *out->second = true;
            delete out;
        },
        new std::pair<std::string*, bool*>(&text, &done));
    ASSERT_TRUE(tolva::test::runMainLoopUntil([&] { return done; }, 30));
    EXPECT_EQ(text, "hello");
    gtk_window_destroy(GTK_WINDOW(window));
}
