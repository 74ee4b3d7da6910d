#include "Classes/Networking/RequestLatch.h"

#include "Platform/Logging.h"

namespace tolva {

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
    cv_.wait(lock, [this] { return !entered_ || releases_ > 0; });
}

bool RequestLatch::released() const {
    std::lock_guard lock(mutex_);
    return releases_ > 0;
}

int RequestLatch::releaseCount() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

}  // namespace tolva
