#pragma once
// The wall clock as a seam: code that judges the age of stored data asks a
// Clock for the time, so tests can set the time instead of waiting for it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace tolva {

class Clock {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // The current time. Safe to call from any thread.
    virtual TimePoint now() const = 0;

    // The system's wall clock, shared by the whole process (never null).
    static std::shared_ptr<const Clock> system();
};

// A clock that stands still until it is set or advanced. Starts at the
// system time of its creation. Safe to read and change from any thread.
class ManualClock : public Clock {
  public:
    ManualClock();
    explicit ManualClock(TimePoint start);

    TimePoint now() const override;
    void set(TimePoint time);
    void advance(std::chrono::system_clock::duration by);

  private:
    mutable std::mutex mutex_;
    TimePoint now_;  // GUARDED_BY(mutex_)
};

// The system time in UTC as "yyyyMMddTHHmmssZ": a stamp for the name of a
// file kept aside ("<file>.unreadable-<stamp>").
std::string utcFileTimestamp();

}  // namespace tolva
