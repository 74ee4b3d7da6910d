#include "Classes/Networking/RequestLatch.h"

#include "Platform/Logging.h"

namespace tolva {
namespace {

// The set of the request whose handler runs on this thread, if any.
thread_local RequestLatchSet* installedSet = nullptr;

}  // namespace

std::shared_ptr<RequestLatch> RequestLatch::create() {
    auto latch = std::make_shared<RequestLatch>();
    if (installedSet) installedSet->add(latch);
    return latch;
}

void RequestLatch::enter() {
    std::lock_guard lock(mutex_);
    if (entered_) {
        VLOG_ERROR("request latch taken twice");
        return;
    }
    entered_ = true;
}

void RequestLatch::leave() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
        if (releases_ > 1) {
            VLOG_ERROR("request latch released {} times", releases_);
            return;
        }
    }
    cv_.notify_all();
}

void RequestLatch::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !entered_ || releases_ > 0 || abandoned_; });
}

bool RequestLatch::abandon() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        // Not yet taken counts as waiting: the handler takes it next.
        waiting = releases_ == 0;
    }
    cv_.notify_all();
    return waiting;
}

bool RequestLatch::released() const {
    std::lock_guard lock(mutex_);
    return releases_ > 0;
}

bool RequestLatch::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

int RequestLatch::releaseCount() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

RequestLatchSet::RequestLatchSet(std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)) {}

void RequestLatchSet::add(const std::shared_ptr<RequestLatch>& latch) {
    latch->keepAlive_ = keepAlive_;
    std::lock_guard lock(mutex_);
    if (abandoned_) {
        // Made after the request was given up on: its wait must not hold the
        // handler thread, and whatever it waits for will not be sent.
        latch->abandon();
        gaveUp_ = true;
        return;
    }
    latches_.push_back(latch);
}

void RequestLatchSet::abandonAll() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    for (const auto& weak : latches_) {
        if (auto latch = weak.lock()) gaveUp_ = latch->abandon() || gaveUp_;
    }
    latches_.clear();
}

bool RequestLatchSet::gaveUp() const {
    std::lock_guard lock(mutex_);
    return gaveUp_;
}

RequestLatchSet::Installation::Installation(RequestLatchSet& set) : previous_(installedSet) {
    installedSet = &set;
}

RequestLatchSet::Installation::~Installation() { installedSet = previous_; }

}  // namespace tolva
