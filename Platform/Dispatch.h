#pragma once
// The main queue is the GLib default main context. Whoever runs the process
// iterates it (g_main_loop_run, or GTK in the shell).
#include <functional>
#include <memory>

namespace tolva::Dispatch {

// Marks the calling thread as the main thread. Programs and the test main
// call it once, first thing.
void markMainThread();
bool isMainThread();

// Runs fn on the main queue on a later turn of the loop. Callable from any thread.
void main(std::function<void()> fn);
// Runs fn on the main queue after `seconds` (0 = the next turn).
void mainAfter(double seconds, std::function<void()> fn);

}  // namespace tolva::Dispatch

namespace tolva {

// A timer on the main queue. Fires fn every `interval` seconds (or once when
// `repeats` is false) until invalidated or destroyed. Create, invalidate and
// destroy it on the main thread.
class Timer {
public:
    Timer(double intervalSeconds, bool repeats, std::function<void()> fn);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void invalidate();
    bool isValid() const;

    struct State;  // the GLib source's data

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolva
