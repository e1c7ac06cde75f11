#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/clock.h"

namespace plat {

class MainLoop;
namespace detail {
struct LoopCore;
}

// A timer scheduled on a MainLoop. The loop keeps the timer alive until it is
// invalidated (a one-shot timer invalidates itself after it has fired). Every
// member may be called from any thread, including from the timer's own callback.
class Timer {
 public:
  using Callback = std::function<void(Timer&)>;

  // Stops the timer for good and releases its callback. Idempotent.
  void invalidate();
  bool isValid() const;

  // Fires at the loop's next drain.
  void setFireDateNow();
  // Pauses the timer: it does not fire until it is given a date again.
  void setFireDateNever();
  // Fires once the loop's clock reaches `when`; a repeating timer continues from there.
  void setFireDate(Clock::TimePoint when);

  // Clock::TimePoint::max() while paused.
  Clock::TimePoint fireDate() const;
  Clock::Duration interval() const { return interval_; }
  bool repeats() const { return repeats_; }

  // Built by MainLoop::scheduleTimer only.
  struct Passkey {
   private:
    friend class MainLoop;
    Passkey() = default;
  };
  Timer(Passkey, std::weak_ptr<detail::LoopCore> core, Clock::Duration interval, bool repeats,
        Callback callback, std::uint64_t seq, Clock::TimePoint firstFire);

 private:
  friend struct detail::LoopCore;
  friend class MainLoop;

  std::weak_ptr<detail::LoopCore> core_;
  const Clock::Duration interval_;
  const bool repeats_;
  const std::uint64_t seq_;
  std::atomic<bool> valid_{true};
  // Guarded by the loop's mutex.
  Clock::TimePoint fireDate_;
  std::shared_ptr<Callback> callback_;
  bool firing_ = false;
};

// The main thread's run loop: a FIFO of tasks, timers and delayed calls, all run on
// the thread bound to the loop. Tasks may be posted from any thread and run in the
// order they were posted. No user code is ever called with the loop's lock held, so
// every callback may post, schedule, cancel or invalidate freely.
//
// Time: timers and delayed calls follow the loop's clock (SteadyClock by default;
// tests install a VirtualClock and move it). Set the clock before scheduling timers:
// dates already set are not translated to a new clock.
//
// A late repeating timer fires once and its next fire date becomes the next
// multiple of its interval (counted from its previous fire date) after now; missed
// firings are coalesced, as in a run loop.
class MainLoop {
 public:
  // The process's main loop (never destroyed, so other threads may post to it
  // during process exit).
  static MainLoop& main();

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Makes the calling thread this loop's thread. If no thread was bound, the first
  // thread that calls drain(), runUntil() or run() is bound.
  void bindToCurrentThread();
  bool isMainThread() const;
  // Debug builds: aborts with a message when called off the loop's thread (passes
  // while no thread is bound). Release builds: does nothing.
  void assertMainThread(const char* what = nullptr) const;

  // Queues `task` from any thread; tasks run in posting order.
  void post(std::function<void()> task);
  // On the loop's thread: runs `task` inline, before anything already queued.
  // On another thread: queues it and blocks until the loop's thread has run it;
  // an exception thrown by the task is rethrown here, and std::runtime_error if the
  // loop is destroyed before running it. This blocks forever if the
  // loop's thread never drains (no run(), drain() or runUntil()) — never call it
  // from a thread that the loop's thread is itself waiting for.
  void postAndWait(std::function<void()> task);

  // Delayed calls, keyed by target and name.
  void performAfter(const void* target, std::string name, std::chrono::milliseconds delay,
                    std::function<void()> call);
  // Removes the pending calls of `target` with that `name` only.
  void cancelPerforms(const void* target, const std::string& name);
  // Removes every pending call of `target`.
  void cancelAllPerforms(const void* target);
  std::size_t pendingPerforms(const void* target) const;

  // First fire after `interval`. A repeating interval below 0.1 ms is raised to it.
  std::shared_ptr<Timer> scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                       std::function<void(Timer&)> callback);

  // Runs every queued task and every due timer and delayed call, including work
  // they queue that is due at once (up to a bound of rounds, so a task that always
  // reposts itself cannot hang the caller). Returns how many callbacks ran. An
  // exception escaping a callback leaves drain() (and run()/runUntil()); the loop
  // stays usable and the rest of the work waits for the next drain.
  std::size_t drain();
  // Drains and waits until `pred` (checked on this thread after each drain) is true
  // or `timeout` has passed on the real steady clock, whatever the loop's clock is,
  // so it always returns. Returns the last value of `pred`.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Runs until quit(). quit() from any thread makes the current run() return (or
  // the next one, if none is running).
  void run();
  void quit();

  void setClock(std::shared_ptr<Clock> clock);
  Clock& clock() const;
  std::shared_ptr<Clock> sharedClock() const;

  // Queued tasks not yet run (for tests).
  std::size_t pendingTasks() const;

 private:
  std::shared_ptr<detail::LoopCore> core_;
};

// MainLoop::main().assertMainThread(what) — for objects that live on the main thread.
void assertMainThread(const char* what = nullptr);

}  // namespace plat
