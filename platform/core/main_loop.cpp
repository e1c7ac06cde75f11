/*
 * Runs posted tasks, delayed calls and timers on one owner thread, in rounds made by drain().
 * Calls that add work or move a date change the shared LoopCore under its mutex and then use
 * changedLocked(), which bumps a generation number and wakes a loop waiting in run() or
 * runUntil(). User callbacks are called with the mutex released, and functions taken out of the
 * loop are destroyed outside it too, because either may call back into the loop. Timers hold only
 * a weak reference to the core, so a Timer kept by a caller can outlive its loop.
 */
#include "platform/core/main_loop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/completion.h"

namespace plat {

namespace {

// Rounds of one drain(): work queued by work keeps being run, up to this bound.
constexpr int kMaxDrainRounds = 1000;
// Longest real sleep while the loop waits with a clock that does not follow real
// time, or while runUntil() polls its predicate.
constexpr auto kPollSlice = std::chrono::milliseconds(2);
// Lower bound for a repeating interval. With 0 the next date would never move past now, and
// drain() would divide by zero when counting missed firings.
constexpr auto kMinRepeatInterval = std::chrono::microseconds(100);

// Calls f when the scope is left, also by an exception; drain() relies on this to clear firing_
// after a callback that throws.
template <typename F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

namespace detail {

// State shared by the loop and its timers. The mutex guards the containers, the clock pointer, the
// counters and the timers' dates, callbacks and firing marks; owner and valid_ are also read
// without it.
struct LoopCore {
  struct Perform {
    const void* target;
    std::string name;
    Clock::TimePoint due;
    std::uint64_t seq;
    std::function<void()> call;
  };

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<Perform> performs;
  std::vector<std::shared_ptr<Timer>> timers;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  // Clocks replaced by setClock(); kept so that references from clock() stay valid.
  std::vector<std::shared_ptr<Clock>> retiredClocks;
  std::atomic<std::thread::id> owner{};
  bool quitRequested = false;
  std::uint64_t nextSeq = 0;
  // Bumped on every change a waiting loop must look at.
  std::uint64_t generation = 0;

  // Must be called with the mutex held. The number matters as well as the signal: a waiter
  // compares it with the value it saw before sleeping, so spurious wake-ups are ignored and no
  // change is lost.
  void changedLocked() {
    ++generation;
    cv.notify_all();
  }

  // Removes `timer` from the loop; the caller destroys what is returned after
  // releasing the lock (user destructors must not run under it).
  std::pair<std::shared_ptr<Timer>, std::shared_ptr<Timer::Callback>> detachLocked(Timer* timer) {
    std::pair<std::shared_ptr<Timer>, std::shared_ptr<Timer::Callback>> out;
    timer->valid_.store(false);
    // A callback that is running survives this, because drain() holds its own shared_ptr to it.
    out.second = std::move(timer->callback_);
    auto it = std::find_if(timers.begin(), timers.end(),
                           [timer](const std::shared_ptr<Timer>& t) { return t.get() == timer; });
    if (it != timers.end()) {
      out.first = std::move(*it);
      timers.erase(it);
    }
    changedLocked();
    return out;
  }

  // Earliest date something timed is due (max() when nothing is).
  Clock::TimePoint nextDueLocked() const {
    Clock::TimePoint next = Clock::TimePoint::max();
    // A timer in mid-call is skipped: drain() would not fire it again, so a nested loop that saw
    // its date as due would spin without sleeping.
    for (const auto& t : timers)
      if (t->valid_.load() && !t->firing_) next = std::min(next, t->fireDate_);
    for (const auto& p : performs) next = std::min(next, p.due);
    return next;
  }
};

}  // namespace detail

// ---- Timer -------------------------------------------------------------------

Timer::Timer(Passkey, std::weak_ptr<detail::LoopCore> core, Clock::Duration interval, bool repeats,
             Callback callback, std::uint64_t seq, Clock::TimePoint firstFire)
    : core_(std::move(core)),
      interval_(interval),
      repeats_(repeats),
      seq_(seq),
      fireDate_(firstFire),
      callback_(std::make_shared<Callback>(std::move(callback))) {}

void Timer::invalidate() {
  auto core = core_.lock();
  if (!core) {
    valid_.store(false);
    callback_.reset();
    return;
  }
  std::pair<std::shared_ptr<Timer>, std::shared_ptr<Callback>> released;
  {
    std::lock_guard lock(core->mutex);
    if (!valid_.load() && !callback_) return;
    released = core->detachLocked(this);
  }
}

bool Timer::isValid() const { return valid_.load(); }

void Timer::setFireDateNow() {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  if (!valid_.load()) return;
  fireDate_ = core->clock->now();
  core->changedLocked();
}

// drain() fires dates not later than now, so the largest time point parks the timer; it stays
// valid and can be given another date.
void Timer::setFireDateNever() { setFireDate(Clock::TimePoint::max()); }

void Timer::setFireDate(Clock::TimePoint when) {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  if (!valid_.load()) return;
  fireDate_ = when;
  core->changedLocked();
}

Clock::TimePoint Timer::fireDate() const {
  auto core = core_.lock();
  if (!core) return fireDate_;
  std::lock_guard lock(core->mutex);
  return fireDate_;
}

// ---- MainLoop ------------------------------------------------------------------

MainLoop& MainLoop::main() {
  // Deliberately never destroyed: worker threads may still post while the process exits.
  static MainLoop* loop = new MainLoop;
  return *loop;
}

MainLoop::MainLoop() : core_(std::make_shared<detail::LoopCore>()) {}

MainLoop::~MainLoop() {
  // Take everything out under the lock, destroy it outside: user destructors may
  // call back into this loop while it is still whole.
  std::deque<std::function<void()>> tasks;
  std::vector<detail::LoopCore::Perform> performs;
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<Timer::Callback>> callbacks;
  {
    std::lock_guard lock(core_->mutex);
    tasks.swap(core_->tasks);
    performs.swap(core_->performs);
    timers.swap(core_->timers);
    // Callers may still hold these timers, so each one is marked invalid and loses its callback
    // here.
    for (auto& t : timers) {
      t->valid_.store(false);
      callbacks.push_back(std::move(t->callback_));
    }
  }
}

void MainLoop::bindToCurrentThread() { core_->owner.store(std::this_thread::get_id()); }

bool MainLoop::isMainThread() const { return core_->owner.load() == std::this_thread::get_id(); }

void MainLoop::assertMainThread([[maybe_unused]] const char* what) const {
#ifndef NDEBUG
  std::thread::id owner = core_->owner.load();
  if (owner != std::thread::id{} && owner != std::this_thread::get_id()) {
    std::fprintf(stderr, "MainLoop: %s used off the main thread\n", what ? what : "main-thread object");
    std::abort();
  }
#endif
}

void assertMainThread(const char* what) { MainLoop::main().assertMainThread(what); }

void MainLoop::post(std::function<void()> task) {
  if (!task) return;
  std::lock_guard lock(core_->mutex);
  core_->tasks.push_back(std::move(task));
  core_->changedLocked();
}

void MainLoop::postAndWait(std::function<void()> task) {
  if (!task) return;
  // The main thread is the one that would run the task, so waiting here would block for good; it
  // is called inline instead, ahead of anything already queued.
  if (isMainThread()) {
    task();
    return;
  }
  auto done = std::make_shared<detail::Completion>();
  post(detail::Completion::wrap(done, std::move(task)));
  done->wait();
}

void MainLoop::performAfter(const void* target, std::string name, std::chrono::milliseconds delay,
                            std::function<void()> call) {
  if (!call) return;
  std::lock_guard lock(core_->mutex);
  // The due date is absolute and fixed now: at clock time 1000 ms a delay of 50 gives 1050 and a
  // delay of -5 gives 1000. Even then the call waits for drain().
  Clock::TimePoint due = core_->clock->now() + std::max(delay, std::chrono::milliseconds(0));
  core_->performs.push_back({target, std::move(name), due, core_->nextSeq++, std::move(call)});
  core_->changedLocked();
}

void MainLoop::cancelPerforms(const void* target, const std::string& name) {
  std::vector<detail::LoopCore::Perform> removed;
  std::lock_guard lock(core_->mutex);
  auto& ps = core_->performs;
  auto keep = std::stable_partition(ps.begin(), ps.end(), [&](const detail::LoopCore::Perform& p) {
    return !(p.target == target && p.name == name);
  });
  std::move(keep, ps.end(), std::back_inserter(removed));
  ps.erase(keep, ps.end());
  // `removed` is declared before the lock, so it dies after the lock is released.
}

void MainLoop::cancelAllPerforms(const void* target) {
  // Filled under the lock but declared ahead of it, so captured objects are destroyed after
  // unlocking; one of them could call back into this loop, whose mutex is not recursive.
  std::vector<detail::LoopCore::Perform> removed;
  std::lock_guard lock(core_->mutex);
  auto& ps = core_->performs;
  auto keep = std::stable_partition(ps.begin(), ps.end(),
                                    [&](const detail::LoopCore::Perform& p) { return p.target != target; });
  std::move(keep, ps.end(), std::back_inserter(removed));
  ps.erase(keep, ps.end());
}

std::size_t MainLoop::pendingPerforms(const void* target) const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->performs.begin(), core_->performs.end(),
                                                [&](const auto& p) { return p.target == target; }));
}

std::shared_ptr<Timer> MainLoop::scheduleTimer(std::chrono::milliseconds intervalMs, bool repeats,
                                               std::function<void(Timer&)> callback) {
  Clock::Duration interval = std::chrono::duration_cast<Clock::Duration>(intervalMs);
  if (interval < Clock::Duration::zero()) interval = Clock::Duration::zero();
  if (repeats && interval < kMinRepeatInterval) interval = kMinRepeatInterval;
  std::lock_guard lock(core_->mutex);
  // The sequence number comes from the same counter as delayed calls, which lets drain() order the
  // two kinds when their dates are equal.
  auto timer = std::make_shared<Timer>(Timer::Passkey{}, core_, interval, repeats, std::move(callback),
                                       core_->nextSeq++, core_->clock->now() + interval);
  if (!*timer->callback_) timer->valid_.store(false);  // nothing to call: never scheduled
  else core_->timers.push_back(timer);
  core_->changedLocked();
  return timer;
}

std::size_t MainLoop::drain() {
  detail::LoopCore& c = *core_;
  std::thread::id none{};
  // If nobody bound the loop, the first thread to drain it becomes the owner; an existing owner is
  // left alone and checked by the assertion.
  c.owner.compare_exchange_strong(none, std::this_thread::get_id());
  assertMainThread("MainLoop::drain");

  std::size_t ran = 0;
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    std::size_t ranThisRound = 0;

    // Tasks queued when the round began, in order (posting order across threads).
    std::size_t count;
    {
      std::lock_guard lock(c.mutex);
      // Tasks posted by these tasks wait for the next round, so a task that keeps reposting itself
      // cannot starve the timers.
      count = c.tasks.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lock(c.mutex);
        if (c.tasks.empty()) break;
        task = std::move(c.tasks.front());
        c.tasks.pop_front();
      }
      task();
      ++ranThisRound;
    }

    // Timers and delayed calls due now, earliest first; ties in scheduling order.
    struct Due {
      Clock::TimePoint when;
      std::uint64_t seq;
      std::shared_ptr<Timer> timer;  // null for a delayed call
    };
    // A snapshot of what is due, as callbacks may add or remove entries in the live lists. Delayed
    // calls are recorded by sequence number only and looked up again before they run.
    std::vector<Due> due;
    Clock::TimePoint now;
    {
      std::lock_guard lock(c.mutex);
      now = c.clock->now();
      for (const auto& t : c.timers)
        if (t->valid_.load() && !t->firing_ && t->fireDate_ <= now) due.push_back({t->fireDate_, t->seq_, t});
      for (const auto& p : c.performs)
        if (p.due <= now) due.push_back({p.due, p.seq, nullptr});
    }
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
      return a.when != b.when ? a.when < b.when : a.seq < b.seq;
    });

    for (Due& d : due) {
      if (!d.timer) {
        std::function<void()> call;
        {
          std::lock_guard lock(c.mutex);
          auto it = std::find_if(c.performs.begin(), c.performs.end(),
                                 [&](const detail::LoopCore::Perform& p) { return p.seq == d.seq; });
          if (it == c.performs.end()) continue;  // cancelled by an earlier callback
          call = std::move(it->call);
          // Removed before the call, so it cannot run twice if it drains the loop itself or
          // throws.
          c.performs.erase(it);
        }
        call();
        ++ranThisRound;
        continue;
      }

      Timer& t = *d.timer;
      std::shared_ptr<Timer::Callback> callback;
      {
        std::lock_guard lock(c.mutex);
        // An earlier callback in this round may have invalidated the timer or moved its date;
        // dates are compared with the round's own now.
        if (!t.valid_.load() || t.firing_ || t.fireDate_ > now || !t.callback_) continue;
        callback = t.callback_;
        t.firing_ = true;
        if (t.repeats_) {
          // Late firings are coalesced: the next date is the first multiple of
          // the interval after now, counted from the date this firing was due.
          Clock::TimePoint next = t.fireDate_ + t.interval_;
          if (next <= now) {
            if (t.fireDate_ < Clock::TimePoint{}) {  // a date before the epoch: restart from now
              next = now + t.interval_;
            } else {
              // Say the timer was due at 100 with interval 30 and now is 175: missed is 75 / 30 =
              // 2, so the next date is 100 + 3 * 30 = 190. The timer fires once for the dates 100,
              // 130 and 160 and keeps its rhythm.
              auto missed = (now - t.fireDate_) / t.interval_;
              next = t.fireDate_ + (missed + 1) * t.interval_;
            }
          }
          // Set before the callback runs, so a date the callback chooses with setFireDate() is not
          // overwritten.
          t.fireDate_ = next;
        } else {
          t.fireDate_ = Clock::TimePoint::max();
        }
      }
      {
        // Order matters: the scope guard is destroyed first and fills this pair under the lock,
        // and the pair is destroyed once the lock is gone.
        std::pair<std::shared_ptr<Timer>, std::shared_ptr<Timer::Callback>> released;
        ScopeExit after{[&] {
          std::lock_guard lock(c.mutex);
          t.firing_ = false;
          if (!t.repeats_ && t.valid_.load()) released = c.detachLocked(&t);
          else c.changedLocked();
        }};
        (*callback)(t);
      }
      ++ranThisRound;
    }

    ran += ranThisRound;
    if (ranThisRound == 0) break;
  }
  return ran;
}

bool MainLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  detail::LoopCore& c = *core_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (pred && pred()) return true;
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= deadline) return pred ? pred() : false;

    std::unique_lock lock(c.mutex);
    // Work that arrived between drain() and taking the lock would raise no further signal, so it
    // has to be looked for before sleeping.
    if (!c.tasks.empty()) continue;
    const Clock::TimePoint next = c.nextDueLocked();
    const Clock::TimePoint loopNow = c.clock->now();
    if (next <= loopNow) continue;
    // The predicate can turn true without the loop being told, so the wait is cut to kPollSlice
    // even when nothing is due. The deadline runs on real time, also with a virtual clock.
    auto wakeAt = std::min(deadline, realNow + kPollSlice);
    if (c.clock->isReal() && next < wakeAt) wakeAt = next;
    const std::uint64_t gen = c.generation;
    c.cv.wait_until(lock, wakeAt, [&] { return c.generation != gen; });
  }
}

void MainLoop::run() {
  detail::LoopCore& c = *core_;
  std::thread::id none{};
  c.owner.compare_exchange_strong(none, std::this_thread::get_id());
  assertMainThread("MainLoop::run");
  for (;;) {
    drain();
    std::unique_lock lock(c.mutex);
    // Checked after drain(), so work already queued gets its turn first. Clearing the flag lets
    // run() be called again, and a quit() made before run() ends it after one drain.
    if (c.quitRequested) {
      c.quitRequested = false;
      return;
    }
    if (!c.tasks.empty()) continue;
    const Clock::TimePoint next = c.nextDueLocked();
    const Clock::TimePoint loopNow = c.clock->now();
    if (next <= loopNow) continue;
    const std::uint64_t gen = c.generation;
    auto woken = [&] { return c.generation != gen; };
    // Moving a virtual clock does not signal cv, so the loop has to look again at short intervals.
    if (!c.clock->isReal()) {
      c.cv.wait_for(lock, kPollSlice, woken);
    } else if (next == Clock::TimePoint::max()) {
      c.cv.wait(lock, woken);
    } else {
      c.cv.wait_until(lock, next, woken);
    }
  }
}

void MainLoop::quit() {
  std::lock_guard lock(core_->mutex);
  core_->quitRequested = true;
  core_->changedLocked();
}

void MainLoop::setClock(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SteadyClock>();
  std::lock_guard lock(core_->mutex);
  // Dates already set are absolute and are not recomputed, so they are judged by the new clock
  // from here on.
  core_->retiredClocks.push_back(std::move(core_->clock));
  core_->clock = std::move(clock);
  core_->changedLocked();
}

Clock& MainLoop::clock() const {
  std::lock_guard lock(core_->mutex);
  return *core_->clock;
}

std::shared_ptr<Clock> MainLoop::sharedClock() const {
  std::lock_guard lock(core_->mutex);
  return core_->clock;
}

std::size_t MainLoop::pendingTasks() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

}  // namespace plat
