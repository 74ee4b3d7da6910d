#pragma once
// The sync's circular progress view: a light grey track, an arc in the
// overlay colour for the progress, and the percentage in white on a disc of
// the overlay colour in the middle. 250 × 250 by default, drawn with cairo.
//
// Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "Platform/UI/Animation.h"

namespace tolva::ui {

// The overlay colour, #1F9C71.
inline constexpr double kOverlayRed = 31 / 255.0;
inline constexpr double kOverlayGreen = 156 / 255.0;
inline constexpr double kOverlayBlue = 113 / 255.0;
inline constexpr int kProgressCircleSize = 250;
// How long a progress change takes on screen when animated.
inline constexpr double kProgressAnimationSeconds = 0.2;

class ProgressCircle {
  public:
    ProgressCircle();
    // Cancels its animations (their completions do not run) and lets the
    // widget go; a parent that still holds the widget keeps it.
    ~ProgressCircle();
    ProgressCircle(const ProgressCircle&) = delete;
    ProgressCircle& operator=(const ProgressCircle&) = delete;

    GtkWidget* widget() const { return area_; }

    // The progress, 0 to 1: below 0 and not-a-number count as 0, above 1 as 1.
    // Animated: the arc moves there over kProgressAnimationSeconds.
    void setProgress(double progress, bool animated);
    // The progress set last, and the one drawn now.
    double progress() const { return target_; }
    double displayedProgress() const { return shown_; }

    // Fades the widget's opacity to 0 over `seconds`, then calls `done` once
    // with finished true. While a fade runs, a second call joins it: its
    // `done` runs when the running fade ends. Destroying the circle drops the
    // fade without calling anything.
    void fadeOut(double seconds, std::function<void(bool finished)> done);
    bool fading() const { return fade_ && fade_->running(); }

  private:
    static void draw(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer data);

    GtkWidget* area_;
    double target_ = 0;
    double shown_ = 0;
    std::unique_ptr<Animation> progressAnimation_;
    std::unique_ptr<Animation> fade_;
    std::vector<std::function<void(bool finished)>> fadeDone_;
};

}  // namespace tolva::ui
