#pragma once
// What a user or the window manager does through the X server, for the GUI
// tests, kept apart from the tests themselves: Xlib's macros clash with
// GoogleTest's names.
#include <gtk/gtk.h>

#include <string>

namespace tolva::test {

// A real button-1 click at the middle of `widget`, sent through the X server
// (XTEST), so it travels the whole way a user's click does. Returns false
// when the widget is not on an X11 window or the XTEST library is missing.
bool clickWithPointer(GtkWidget* widget);

// Whether the program named `program` (its windows' class) shows a top-level
// window titled `title` on the test's X server (mapped; any process's windows
// are seen, as a window manager sees them).
bool hasTopLevelWindow(const std::string& program, const std::string& title);

// Asks that top-level window to close as a window manager does (a
// WM_DELETE_WINDOW message). As a window manager, it asks only a window that
// is shown and takes part in that protocol: false, and nothing sent, while
// there is no such window yet.
bool closeLikeTheWindowManager(const std::string& program, const std::string& title);

}  // namespace tolva::test
