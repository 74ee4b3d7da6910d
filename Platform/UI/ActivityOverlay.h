#pragma once
// A busy indicator over a screen: a dimmed cover with a spinner and a short
// text ("Posting Feedback...") laid over the whole view. While it is shown
// the controls below get neither clicks (the cover takes them) nor keys (the
// view's content is insensitive until hide()).
//
// One cover per view: every ActivityOverlay made for the same view drives
// the same cover, so a second show() replaces the text of the one already
// there instead of stacking another. The cover belongs to the view and goes
// away with it.
//
// Threads: main thread only, like all GTK.
#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace tolva::ui {

class ActivityOverlay {
  public:
    // REQUIRES: `view` is a GtkOverlay (lay the screen's root out as one);
    // for any other widget a critical warning is logged and show() and hide()
    // do nothing. The cover is added to the view as an overlay child on the
    // first show(). Holds a reference on `view`.
    explicit ActivityOverlay(GtkWidget* view);
    ~ActivityOverlay();
    ActivityOverlay(const ActivityOverlay&) = delete;
    ActivityOverlay& operator=(const ActivityOverlay&) = delete;

    // Shows the view's cover with `text`, adding the cover when the view has
    // none yet and reusing it (shown or not) when it has. Animated: the cover
    // fades in from where it stands; else it appears at once.
    void show(const std::string& text, bool animated);
    // Hides the view's cover; clicks reach the controls below at once, while
    // an animated cover fades out. Does nothing when there is no cover.
    void hide(bool animated);

    // The text of the view's cover while it is shown (from show() until
    // hide()); none when the view has no cover or it is hidden.
    static std::optional<std::string> shownText(GtkWidget* view);

    // How long a fade takes.
    static constexpr double kFadeSeconds = 0.25;

  private:
    GtkWidget* view_;
};

}  // namespace tolva::ui
