#pragma once
// The one-shot latch that a route handler takes before it dispatches work
// and that exactly one branch releases once the reply is filled. The handler
// waits on it without a time-out, so a branch that never releases holds the
// whole server; a second release is a fault that is logged and ignored.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolva {

class RequestLatch {
public:
    static std::shared_ptr<RequestLatch> create() { return std::make_shared<RequestLatch>(); }

    // Takes the latch. Called once, before the work starts.
    void enter();
    // Releases the latch. Exactly once per enter(); any further call is a
    // programming fault (logged, otherwise ignored).
    void leave();
    // Blocks until the latch is released (returns at once when it is).
    void wait();

    bool released() const;
    // How many times leave() was called (tests check for exactly one).
    int releaseCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;  // GUARDED_BY(mutex_)
    int releases_ = 0;      // GUARDED_BY(mutex_)
};

}  // namespace tolva
