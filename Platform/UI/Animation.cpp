#include "Platform/UI/Animation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolva::ui {

namespace {
constexpr guint kFrameMilliseconds = 16;
}

struct Animation::State {
    double duration = 0;
    gint64 start = 0;
    Step step;
    Done done;
    guint source = 0;

    // Ends the animation: removes the timer and hands `done` out once.
    Done finish() {
        if (source) {
            g_source_remove(source);
            source = 0;
        }
        step = nullptr;
        return std::exchange(done, nullptr);
    }
};

double easeInOut(double fraction) {
    const double t = std::clamp(fraction, 0.0, 1.0);
    return 0.5 - 0.5 * std::cos(t * M_PI);
}

Animation::Animation(double durationSeconds, Step step, Done done)
    : state_(std::make_shared<State>()) {
    state_->duration = durationSeconds;
    state_->start = g_get_monotonic_time();
    state_->step = std::move(step);
    state_->done = std::move(done);
    if (state_->step) state_->step(0);
    // The source holds only a weak reference: the animation's owner decides
    // how long it lives.
    auto* weak = new std::weak_ptr<State>(state_);
    state_->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFrameMilliseconds,
        [](gpointer data) -> gboolean {
            auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
            if (!state) return G_SOURCE_REMOVE;
            const double elapsed = (g_get_monotonic_time() - state->start) / 1e6;
            const double fraction =
                state->duration <= 0 ? 1.0 : std::min(1.0, elapsed / state->duration);
            if (state->step) {
                // A step may end the animation (its owner cancels or drops it).
                Step step = state->step;
                step(easeInOut(fraction));
            }
            if (fraction < 1.0 || !state->source)
                return state->source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            state->source = 0;  // this source ends by returning REMOVE
            Done done = state->finish();
            if (done) done(true);
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

Animation::~Animation() {
    if (state_) state_->finish();
}

void Animation::cancel() {
    Done done = state_->finish();
    if (done) done(false);
}

bool Animation::running() const { return state_->source != 0; }

}  // namespace tolva::ui
