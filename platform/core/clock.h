#pragma once

#include <chrono>
#include <mutex>

namespace plat {

// Source of the current time for the main loop, its timers and delayed calls.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock();
  virtual TimePoint now() const = 0;
  // True when now() follows the real monotonic clock, so a loop may sleep until a
  // time point of this clock; false when time only moves when somebody moves it.
  virtual bool isReal() const { return false; }
};

// The real monotonic clock (CLOCK_MONOTONIC).
class SteadyClock : public Clock {
 public:
  TimePoint now() const override;
  bool isReal() const override { return true; }
};

// A clock that moves only when told to. Thread-safe: any thread may read or move it.
class VirtualClock : public Clock {
 public:
  // Starts at `start` (by default one hour after the clock's epoch, so that
  // "now minus a bit" never underflows).
  explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  TimePoint now() const override;
  void advance(std::chrono::milliseconds delta);
  void set(TimePoint t);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace plat
