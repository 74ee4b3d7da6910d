#pragma once
// Clicks for the GUI tests that go through the X server, kept apart from the
// tests themselves: Xlib's macros clash with GoogleTest's names.
#include <gtk/gtk.h>

namespace tolva::test {

// A real button-1 click at the middle of `widget`, sent through the X server
// (XTEST), so it travels the whole way a user's click does. Returns false
// when the widget is not on an X11 window or the XTEST library is missing.
bool clickWithPointer(GtkWidget* widget);

}  // namespace tolva::test
