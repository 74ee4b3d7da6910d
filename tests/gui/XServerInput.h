#pragma once
// What a user or the window manager does through the X server, for the GUI
// tests, kept apart from the tests themselves: Xlib's macros clash with
// GoogleTest's names.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace tolva::test {

// A real button-1 click at the middle of `widget`, sent through the X server
// (XTEST), so it travels the whole way a user's click does. Returns false
// when the widget is not on an X11 window or the XTEST library is missing.
bool clickWithPointer(GtkWidget* widget);

// Presses and releases each key in turn through the X server (XTEST), as a
// user's keyboard does: `keys` are X key names ("a", "Return", "Escape").
// The keys go where the X server sends them (the window with the input
// focus). False when a name is unknown or the XTEST library is missing.
bool typeWithKeyboard(const std::vector<std::string>& keys);

// Whether the program named `program` (its windows' class) shows a top-level
// window titled `title` on the test's X server (mapped; any process's windows
// are seen, as a window manager sees them).
bool hasTopLevelWindow(const std::string& program, const std::string& title);

// Asks that top-level window to close as a window manager does (a
// WM_DELETE_WINDOW message). As a window manager, it asks only a window that
// is shown and takes part in that protocol: false, and nothing sent, while
// there is no such window yet.
bool closeLikeTheWindowManager(const std::string& program, const std::string& title);

// Minimises that top-level window as a window manager does in the X sense
// (it unmaps the window; with no window manager that says otherwise, the
// toolkit takes the unmap for a minimise), or shows it again (maps it).
// False, and nothing done, while there is no such window.
bool minimiseLikeTheWindowManager(const std::string& program, const std::string& title);
bool restoreLikeTheWindowManager(const std::string& program, const std::string& title);

}  // namespace tolva::test
