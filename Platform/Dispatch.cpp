#include "Platform/Dispatch.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace tolva::Dispatch {
namespace {

std::atomic<std::thread::id> gMainThread{};

gboolean runOnce(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void destroyFunction(gpointer data) { delete static_cast<std::function<void()>*>(data); }

guint wholeMilliseconds(double seconds) {
    // Rounded up: a delay is a "not before", and rounding to the nearest
    // millisecond could fire up to half a millisecond early.
    return static_cast<guint>(std::ceil(std::max(0.0, seconds) * 1000.0));
}

}  // namespace

void markMainThread() { gMainThread.store(std::this_thread::get_id()); }

bool isMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

void main(std::function<void()> fn) {
    // Default priority (not idle priority) keeps queued work in order with
    // timers and I/O and stops it from starving under load.
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(fn)),
                    destroyFunction);
}

void mainAfter(double seconds, std::function<void()> fn) {
    if (!(seconds > 0)) {
        main(std::move(fn));
        return;
    }
    g_timeout_add_full(G_PRIORITY_DEFAULT, wholeMilliseconds(seconds), runOnce,
                       new std::function<void()>(std::move(fn)), destroyFunction);
}

}  // namespace tolva::Dispatch

namespace tolva {

struct Timer::State {
    std::function<void()> fn;
    bool repeats = false;
    guint source = 0;
};

namespace {
gboolean timerFired(gpointer data) {
    auto* state = static_cast<Timer::State*>(data);
    if (!state->repeats) state->source = 0;
    // Copy: the callback may invalidate or destroy the timer.
    auto fn = state->fn;
    const bool repeats = state->repeats;
    fn();
    return repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
}  // namespace

Timer::Timer(double intervalSeconds, bool repeats, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    state_->repeats = repeats;
    state_->source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, Dispatch::wholeMilliseconds(intervalSeconds),
                           timerFired, state_.get(), nullptr);
}

Timer::~Timer() { invalidate(); }

void Timer::invalidate() {
    if (state_->source != 0) {
        g_source_remove(state_->source);
        state_->source = 0;
    }
}

bool Timer::isValid() const { return state_->source != 0; }

}  // namespace tolva
