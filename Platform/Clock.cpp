/*
 * Supplies the current time through the Clock interface. A process-wide SystemClock reads the wall
 * clock, while a ManualClock holds a mutex-guarded time that moves only through set() or
 * advance(). utcFileTimestamp formats the current UTC time for use in file names.
 */
#include "Platform/Clock.h"

#include <ctime>

namespace tolva {

namespace {

class SystemClock : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
    // The static is built once, on the first call, and C++ makes that initialization thread-safe,
    // so every caller shares one object.
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock() : now_(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::set(TimePoint time) {
    std::lock_guard lock(mutex_);
    now_ = time;
}

void ManualClock::advance(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::string utcFileTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r fills the local tm instead of gmtime's shared static buffer; the 16-character stamp
    // plus its terminator fits easily in text[32].
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace tolva
