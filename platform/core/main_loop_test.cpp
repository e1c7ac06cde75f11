/*
 * Exercises the main loop mostly against a VirtualClock that the test moves by hand, so timer and
 * delayed-call results are exact instead of depending on sleeps. The usual path is to queue work,
 * advance the clock, call drain() or runUntil(), then compare a log written by the callbacks.
 * Callbacks run on the test's own thread, so those logs need no lock; what a second thread writes
 * is atomic or read after join(). The fixture uses the process-wide loop, while the steady-clock
 * tests build their own.
 */
#include "platform/core/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace plat {
namespace {

using namespace std::chrono_literals;

// Each test runs in its own process, so the process's loop is fresh here.
class MainLoopTest : public ::testing::Test {
 protected:
  // The clock goes in before a test body can schedule anything, and `start` is read from that same
  // clock, so elapsedMs() begins at 0.
  void SetUp() override {
    loop.bindToCurrentThread();
    loop.setClock(clock);
    start = clock->now();
  }
  // Milliseconds of virtual time since the test began.
  long elapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
  }

  MainLoop& loop = MainLoop::main();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Clock::TimePoint start;
};

TEST(VirtualClockTest, MovesOnlyWhenTold) {
  VirtualClock c;
  auto t0 = c.now();
  EXPECT_EQ(c.now(), t0);
  c.advance(250ms);
  EXPECT_EQ(c.now() - t0, 250ms);
  c.set(t0 + 1s);
  EXPECT_EQ(c.now() - t0, 1s);
  SteadyClock s;
  // Read first on purpose: steady_clock never goes backwards, so the later reading below cannot be
  // smaller.
  auto before = s.now();
  EXPECT_LE(before, std::chrono::steady_clock::now());
  EXPECT_TRUE(s.isReal());
  EXPECT_FALSE(c.isReal());
}

TEST_F(MainLoopTest, TasksFromTwoThreadsRunInEachThreadsPostingOrder) {
  constexpr int kPerThread = 2000;
  std::vector<std::pair<int, int>> ran;  // touched on the main thread only
  std::vector<std::thread::id> ranOn;
  auto poster = [&](int who) {
    for (int i = 0; i < kPerThread; ++i)
      loop.post([&ran, &ranOn, who, i] {
        ran.emplace_back(who, i);
        ranOn.push_back(std::this_thread::get_id());
      });
  };
  std::thread a(poster, 0), b(poster, 1);
  // Drain while they post, to interleave running and posting.
  loop.runUntil([&] { return ran.size() >= 2 * kPerThread; }, 10s);
  a.join();
  b.join();
  // Picks up whatever is left once the predicate has stopped the wait; a task run twice would push
  // the count past 4000 and fail the size check.
  loop.drain();

  ASSERT_EQ(ran.size(), 2u * kPerThread);
  // next[who] is the index expected next from that thread. The order (0,0) (1,0) (0,1) passes,
  // while (0,0) (0,2) fails because next[0] is 1. Interleaving between the two threads is left
  // free.
  int next[2] = {0, 0};
  for (auto [who, i] : ran) {
    ASSERT_EQ(i, next[who]) << "thread " << who;
    ++next[who];
  }
  for (auto id : ranOn) ASSERT_EQ(id, std::this_thread::get_id());
}

TEST_F(MainLoopTest, PostAndWaitOnMainThreadRunsInlineBeforeQueuedTasks) {
  std::vector<std::string> order;
  loop.post([&] { order.push_back("posted"); });
  loop.postAndWait([&] { order.push_back("inline"); });
  EXPECT_EQ(order, std::vector<std::string>{"inline"});
  // The count is 1, not 2: the inline task ran outside drain().
  EXPECT_EQ(loop.drain(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "posted"}));
}

TEST_F(MainLoopTest, PostAndWaitFromAnotherThreadBlocksUntilTheMainThreadRunsIt) {
  std::atomic<bool> returned{false}, finished{false};
  // Starts true so that the check at the end also fails if the task never runs.
  bool returnedWhenRun = true;
  std::thread::id ranOn;
  std::string caught;
  std::thread worker([&] {
    loop.postAndWait([&] {
      ranOn = std::this_thread::get_id();
      returnedWhenRun = returned.load();
    });
    returned = true;
    try {
      loop.postAndWait([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    finished = true;
  });
  // The worker's task is queued, and the worker stays blocked while nobody drains.
  for (int i = 0; i < 10000 && loop.pendingTasks() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(loop.pendingTasks(), 1u);
  // Gives a postAndWait() that wrongly returns early time to set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  // One wait serves both calls: the throwing task is queued only after the first postAndWait() has
  // returned, so the loop must keep draining until `finished`.
  EXPECT_TRUE(loop.runUntil([&] { return finished.load(); }, 10s));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(returnedWhenRun);
  EXPECT_EQ(caught, "boom");
}

TEST_F(MainLoopTest, CancellingDelayedCallsRemovesOnlyTheMatchingOnes) {
  // Only the addresses serve as keys; the equal values show that targets are not compared by
  // content.
  const int a = 0, b = 0;  // two distinct targets
  struct Case {
    const char* what;
    std::function<void(MainLoop&)> cancel;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](MainLoop&) {}, {"a.x", "a.x2", "a.y", "b.x"}},
      {"a/x", [&](MainLoop& l) { l.cancelPerforms(&a, "x"); }, {"a.y", "b.x"}},
      {"a/y", [&](MainLoop& l) { l.cancelPerforms(&a, "y"); }, {"a.x", "a.x2", "b.x"}},
      {"b/y (none)", [&](MainLoop& l) { l.cancelPerforms(&b, "y"); }, {"a.x", "a.x2", "a.y", "b.x"}},
      {"all of a", [&](MainLoop& l) { l.cancelAllPerforms(&a); }, {"b.x"}},
      {"all of b", [&](MainLoop& l) { l.cancelAllPerforms(&b); }, {"a.x", "a.x2", "a.y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> ran;
    loop.performAfter(&a, "x", 100ms, [&] { ran.insert("a.x"); });
    loop.performAfter(&a, "x", 200ms, [&] { ran.insert("a.x2"); });
    loop.performAfter(&a, "y", 100ms, [&] { ran.insert("a.y"); });
    loop.performAfter(&b, "x", 100ms, [&] { ran.insert("b.x"); });
    c.cancel(loop);
    // At 99 ms nothing is due. The next 101 ms reach 200 ms, so the calls set for 100 and 200 ms
    // both run in a single drain.
    clock->advance(99ms);
    loop.drain();
    EXPECT_TRUE(ran.empty());
    clock->advance(101ms);
    loop.drain();
    EXPECT_EQ(ran, c.expected);
    // Calls that ran and calls that were cancelled must both be gone, or they would leak into the
    // next case, where `ran` is a new set.
    EXPECT_EQ(loop.pendingPerforms(&a) + loop.pendingPerforms(&b), 0u);
  }
}

TEST_F(MainLoopTest, DelayedCallCanCancelALaterDueCallOfTheSameDrain) {
  const int t = 0;
  std::vector<std::string> ran;
  loop.performAfter(&t, "first", 10ms, [&] {
    ran.push_back("first");
    loop.cancelPerforms(&t, "second");
  });
  loop.performAfter(&t, "second", 20ms, [&] { ran.push_back("second"); });
  // Both calls are overdue by now. "first" has the earlier date and runs first, so its
  // cancellation must still reach a call that is already due in this drain.
  clock->advance(1s);
  loop.drain();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST_F(MainLoopTest, TimersFireAtTheirVirtualTimes) {
  std::vector<long> oneShot, repeating;
  auto once = loop.scheduleTimer(100ms, false, [&](Timer&) { oneShot.push_back(elapsedMs()); });
  auto every = loop.scheduleTimer(100ms, true, [&](Timer&) { repeating.push_back(elapsedMs()); });

  // (advance by, one-shot firings so far, repeating firings so far)
  struct Step {
    int advanceMs;
    std::vector<long> once, every;
  };
  // Advances add up: 99 + 1 + 100 + 300 = 500 ms. The repeating timer's date was 300, so 300, 400
  // and 500 collapse into one firing and the next date is 600.
  const std::vector<Step> steps = {
      {99, {}, {}},
      {1, {100}, {100}},
      {100, {100}, {100, 200}},
      // Three intervals late: fires once, the next date is the next multiple after now.
      {300, {100}, {100, 200, 500}},
      {99, {100}, {100, 200, 500}},
      {1, {100}, {100, 200, 500, 600}},
      // Between multiples: fires once at 750, then again at 800.
      {150, {100}, {100, 200, 500, 600, 750}},
      {50, {100}, {100, 200, 500, 600, 750, 800}},
  };
  for (const Step& s : steps) {
    clock->advance(std::chrono::milliseconds(s.advanceMs));
    loop.drain();
    SCOPED_TRACE(elapsedMs());
    EXPECT_EQ(oneShot, s.once);
    EXPECT_EQ(repeating, s.every);
  }
  EXPECT_FALSE(once->isValid());
  EXPECT_TRUE(every->isValid());
  // The last firing was on time at 800, so the next date is one interval later.
  EXPECT_EQ(every->fireDate() - start, 900ms);
  every->invalidate();
  clock->advance(1s);
  EXPECT_EQ(loop.drain(), 0u);
}

TEST_F(MainLoopTest, PausedTimerDoesNotFireUntilGivenADate) {
  int fired = 0;
  auto timer = loop.scheduleTimer(100ms, true, [&](Timer&) { ++fired; });
  timer->setFireDateNever();
  EXPECT_EQ(timer->fireDate(), Clock::TimePoint::max());
  clock->advance(10s);
  EXPECT_EQ(loop.drain(), 0u);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer->isValid());

  timer->setFireDateNow();
  EXPECT_EQ(loop.drain(), 1u);
  EXPECT_EQ(fired, 1);
  // The new date counts from the forced firing at 10 s, giving 10.1 s; the original multiples of
  // 100 ms and the paused time play no part.
  EXPECT_EQ(timer->fireDate(), clock->now() + 100ms);  // resumes its rhythm from now

  // Replaces the pending date 100 ms away. After firing at +30 ms the timer goes back to its 100
  // ms interval, which the last advance covers.
  timer->setFireDate(clock->now() + 30ms);
  clock->advance(30ms);
  loop.drain();
  EXPECT_EQ(fired, 2);
  clock->advance(100ms);
  loop.drain();
  EXPECT_EQ(fired, 3);
}

TEST_F(MainLoopTest, CallbacksMayInvalidateAndScheduleWithoutDeadlock) {
  std::vector<std::string> log;
  std::shared_ptr<Timer> self;
  // The callback holds its own timer: invalidating must break that cycle (LeakSanitizer checks).
  self = loop.scheduleTimer(10ms, true, [&log, &self, this, keep = std::shared_ptr<int>()](Timer& t) mutable {
    log.push_back("tick");
    keep = std::shared_ptr<int>(std::make_shared<int>(1));
    // Invalidating releases the callback while it is still running, yet the lines below go on
    // using its captures, so the loop has to keep the callable alive until it returns.
    t.invalidate();
    EXPECT_FALSE(t.isValid());
    loop.post([&log] { log.push_back("posted"); });
    // A zero delay is due at once, so this call and the zero-interval timer below run in the same
    // drain as the tick.
    loop.performAfter(this, "later", 0ms, [&log] { log.push_back("performed"); });
    loop.scheduleTimer(0ms, false, [&log](Timer& inner) {
      log.push_back("new timer");
      inner.setFireDateNow();  // ignored by a one-shot timer that has fired
    });
    self.reset();
  });
  // The callback resets `self`, so a second owner is needed to inspect the timer afterwards.
  auto keepAlive = self;
  clock->advance(10ms);
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "posted", "performed", "new timer"}));
  EXPECT_FALSE(keepAlive->isValid());
  clock->advance(1s);
  // Zero callbacks also proves that setFireDateNow() did not revive the one-shot timer.
  EXPECT_EQ(loop.drain(), 0u);
}

TEST_F(MainLoopTest, DrainReturnsEvenIfATaskAlwaysRepostsItself) {
  std::function<void()> again;
  int runs = 0;
  bool stop = false;
  again = [&] {
    ++runs;
    if (!stop) loop.post(again);
  };
  loop.post(again);
  std::size_t ran = loop.drain();
  // More than one run shows that reposted work is served in the same drain until the bound is met.
  EXPECT_GT(ran, 1u);
  EXPECT_EQ(static_cast<std::size_t>(runs), ran);
  // Each run posts exactly one successor, so wherever the bound cuts in, one task is left. With
  // `stop` set, that task runs without reposting.
  EXPECT_EQ(loop.pendingTasks(), 1u);
  stop = true;
  EXPECT_EQ(loop.drain(), 1u);
}

TEST_F(MainLoopTest, RunUntilWithVirtualClockTimesOutOnRealTime) {
  int fired = 0;
  // The returned pointer is dropped because the loop itself keeps the timer alive until it fires.
  loop.scheduleTimer(1h, false, [&](Timer&) { ++fired; });
  // Virtual time stands still here, so only the 20 ms of real time can end the wait.
  EXPECT_FALSE(loop.runUntil([&] { return fired > 0; }, 20ms));
  EXPECT_EQ(fired, 0);
  // Another thread moves virtual time: the waiting loop notices.
  std::thread mover([&] { clock->advance(1h); });
  EXPECT_TRUE(loop.runUntil([&] { return fired > 0; }, 10s));
  mover.join();
}

TEST(MainLoopSteadyTest, RunServesPostsTimersAndDelayedCallsUntilQuit) {
  MainLoop loop;  // a loop of its own, on the steady clock
  loop.bindToCurrentThread();
  std::set<std::string> seen;
  // Quits once three different names are in the set. Sources may finish in any order, and a
  // repeated name does not count twice.
  auto note = [&](const char* what) {
    seen.insert(what);
    if (seen.size() == 3) loop.quit();
  };
  int ticks = 0;
  auto timer = loop.scheduleTimer(1ms, true, [&](Timer& t) {
    if (++ticks == 3) {
      t.invalidate();
      note("ticks");
    }
  });
  loop.performAfter(&loop, "late", 5ms, [&] { note("performed"); });
  std::promise<void> finished;
  std::thread other([&, done = finished.get_future()] {
    loop.post([&] { note("posted"); });
    // Watchdog: a broken loop fails the test instead of hanging it.
    if (done.wait_for(10s) == std::future_status::timeout) {
      ADD_FAILURE() << "run() did not return";
      loop.quit();
    }
  });
  loop.run();
  // Must come before join(): the other thread waits on this future and would otherwise sit out its
  // 10 s and report a failure.
  finished.set_value();
  other.join();
  EXPECT_EQ(seen, (std::set<std::string>{"posted", "ticks", "performed"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
}

TEST(MainLoopSteadyTest, PostAndWaitIsReleasedWhenTheLoopGoesAwayWithoutRunningIt) {
  // Held by pointer so the test can destroy the loop while the waiter is blocked in it.
  auto loop = std::make_unique<MainLoop>();
  loop->bindToCurrentThread();
  std::atomic<bool> released{false};
  bool ran = false;
  std::thread waiter([&] {
    try {
      loop->postAndWait([&] { ran = true; });
    } catch (const std::runtime_error&) {
    }
    released = true;
  });
  for (int i = 0; i < 10000 && loop->pendingTasks() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(loop->pendingTasks(), 1u);
  loop.reset();
  waiter.join();  // would hang if the waiter were not released
  EXPECT_TRUE(released.load());
  // Destroying the loop drops the queued task; it does not run it.
  EXPECT_FALSE(ran);
}

TEST(MainLoopSteadyTest, QuitBeforeRunMakesTheNextRunReturn) {
  MainLoop loop;
  loop.bindToCurrentThread();
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.quit();
  loop.run();
  // An earlier quit() does not discard queued work: run() still serves the posted task before it
  // returns.
  EXPECT_EQ(ran, 1);
}

#ifndef NDEBUG
TEST_F(MainLoopTest, AssertMainThreadAbortsOffTheMainThread) {
  // The "threadsafe" style re-executes the test binary for the child instead of only forking,
  // which matters because the statement starts a thread. SetUp() runs again there and binds the
  // child's loop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  assertMainThread("here");  // passes on the main thread
  EXPECT_DEATH(
      {
        std::thread t([] { assertMainThread("the view"); });
        t.join();
      },
      "the view used off the main thread");
}
#endif

}  // namespace
}  // namespace plat
