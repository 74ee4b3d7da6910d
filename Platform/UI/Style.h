#pragma once
// The shell's own style rules, added to the display's styles.
//
// Main thread only.

namespace tolva::ui {

// Adds the CSS `rules` to the default display's styles at application
// priority, the first time these rules are asked for; later calls with the
// same text, and calls before there is a display, do nothing.
void addStyleOnce(const char* rules);

}  // namespace tolva::ui
