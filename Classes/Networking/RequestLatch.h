#pragma once
// The one-shot latch that a route handler takes before it dispatches work
// and that exactly one branch releases once the reply is filled. The handler
// waits on it without a time-out, so a branch that never releases holds the
// whole server; a second release is a fault that is logged and ignored.
//
// A latch made while the server runs a handler belongs to that request: it
// keeps the request and response objects alive for as long as anyone holds
// it, so a completion that comes after the server gave up on the request
// (shutdown) writes into objects that still exist and are no longer sent.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tolva {

class RequestLatch {
public:
    // A new latch; made on the server's handler thread it joins the request
    // being handled (see RequestLatchSet).
    static std::shared_ptr<RequestLatch> create();

    // Takes the latch. Called once, before the work starts.
    void enter();
    // Releases the latch. Exactly once per enter(); any further call is a
    // programming fault (logged, otherwise ignored). Still accepted after
    // abandon().
    void leave();
    // Blocks until the latch is released or abandoned (returns at once when
    // it is).
    void wait();
    // Makes wait() return although nothing released the latch: the server
    // answers the request itself. Returns whether the latch was not yet
    // released, that is whether its request was still waiting (or about to).
    bool abandon();

    bool released() const;
    bool abandoned() const;
    // How many times leave() was called (tests check for exactly one).
    int releaseCount() const;

private:
    friend class RequestLatchSet;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;    // GUARDED_BY(mutex_)
    int releases_ = 0;        // GUARDED_BY(mutex_)
    bool abandoned_ = false;  // GUARDED_BY(mutex_)
    // The request and response that completions write into. Set once,
    // before the latch is handed out.
    std::shared_ptr<void> keepAlive_;
};

// The latches of one request. The server makes one per request and installs
// it on the handler thread while the request's handler runs; every latch
// that RequestLatch::create() makes there joins it and holds `keepAlive`.
class RequestLatchSet {
public:
    explicit RequestLatchSet(std::shared_ptr<void> keepAlive);
    RequestLatchSet(const RequestLatchSet&) = delete;
    RequestLatchSet& operator=(const RequestLatchSet&) = delete;

    // Abandons every latch made so far and every one made later. Thread-safe.
    void abandonAll();
    // Whether the request was given up on: a latch of the set was still
    // waited for when abandonAll() came, or was made after it. Its response
    // must then not be sent.
    bool gaveUp() const;

    // While it lives, latches made on the constructing thread join `set`.
    class Installation {
    public:
        explicit Installation(RequestLatchSet& set);
        ~Installation();
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;

    private:
        RequestLatchSet* previous_;
    };

private:
    friend class RequestLatch;
    void add(const std::shared_ptr<RequestLatch>& latch);

    const std::shared_ptr<void> keepAlive_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<RequestLatch>> latches_;  // GUARDED_BY(mutex_)
    bool abandoned_ = false;                            // GUARDED_BY(mutex_)
    bool gaveUp_ = false;                               // GUARDED_BY(mutex_)
};

}  // namespace tolva
