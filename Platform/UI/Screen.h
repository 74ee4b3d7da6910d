#pragma once
// A screen shown over the root screen (the login screen, the feedback
// screen): its widget and the life-cycle calls the presenter makes.
#include <gtk/gtk.h>

#include <functional>

namespace tolva::ui {

class Screen {
  public:
    // Full screen: the view covers the whole root view. Form sheet: the view
    // keeps its own size, centred over the dimmed root view.
    enum class Presentation { FullScreen, FormSheet };

    virtual ~Screen() = default;

    virtual Presentation presentation() const { return Presentation::FullScreen; }

    // The screen's whole view; created once, owned by the screen.
    virtual GtkWidget* view() = 0;
    // The widget that takes the focus when the screen is shown; null: the
    // focus only leaves what the screen covers.
    virtual GtkWidget* initialFocus() { return nullptr; }

    // Called by the presenter right before the view is shown and once it is.
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}

    // Set by the presenter when it shows the screen: takes the screen off
    // the window again (the screen's own "dismiss").
    std::function<void(bool animated)> dismiss;
};

}  // namespace tolva::ui
