#pragma once
// A timed animation on the main queue: calls `step` with the fraction of the
// duration gone (0 to 1, eased) about every 16 ms, then `done`.
//
// It runs on a main-loop timer rather than a widget's frame clock, so it also
// ends while its widget is not mapped (a hidden window draws no frames).
#include <glib.h>

#include <functional>
#include <memory>

namespace tolva::ui {

class Animation {
  public:
    using Step = std::function<void(double fraction)>;
    // `finished` is true when the animation reached its end, false when it
    // was cancelled.
    using Done = std::function<void(bool finished)>;

    // Starts at once; the first step (fraction 0) runs before the constructor
    // returns. A duration of 0 or less ends on the next turn of the main loop.
    // Main thread only.
    Animation(double durationSeconds, Step step, Done done);
    // Stops without calling `done`.
    ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // Stops and calls `done(false)` now; nothing when already ended.
    void cancel();
    bool running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Ease-in-ease-out of a linear fraction.
double easeInOut(double fraction);

}  // namespace tolva::ui
