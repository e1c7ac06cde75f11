/*
 * Supplies the time the main loop schedules by, either the monotonic clock or a settable value
 * whose reads and moves lock one mutex, so threads can share it.
 */
#include "platform/core/clock.h"

namespace plat {

Clock::~Clock() = default;

Clock::TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::advance(std::chrono::milliseconds delta) {
  std::lock_guard lock(mutex_);
  now_ += delta;
}

void VirtualClock::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

}  // namespace plat
