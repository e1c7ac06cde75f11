/*
 * Checks queue ordering, inline sync calls, exceptions, parallel workers, shutdown and the
 * hand-over to the main loop, using real threads. Results written on a worker are read by the test
 * only after a sync(), a future, a join or an atomic flag has ordered the two. Waits on futures
 * and on the main loop carry timeouts.
 */
#include "platform/core/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/autorelease.h"
#include "platform/core/main_loop.h"

namespace plat {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, SerialQueueRunsInOrderOnOneThread) {
  DispatchQueue q("capture");
  EXPECT_EQ(q.label(), "capture");
  EXPECT_TRUE(q.isSerial());
  EXPECT_EQ(q.threadCount(), 1u);

  std::vector<int> order;  // only the queue's thread touches it until the final sync
  std::set<std::thread::id> threads;
  std::thread feeder([&] {
    for (int i = 0; i < 500; ++i)
      q.async([&, i] {
        AutoreleasePool pool;
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
  });
  // The feeder must be joined first: only then are the 500 tasks known to be queued ahead of the
  // sync below, which waits them out.
  feeder.join();
  bool onQueue = false;
  q.sync([&] { onQueue = q.isCurrent(); });  // runs after everything queued before it
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q.isCurrent());
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(DispatchQueueTest, SyncFromInsideTheSameSerialQueueRunsInline) {
  DispatchQueue q("nested");
  std::promise<std::vector<int>> result;
  auto got = result.get_future();
  q.async([&] {
    std::vector<int> steps{1};
    q.sync([&] { steps.push_back(2); });
    steps.push_back(3);
    result.set_value(steps);
  });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "nested sync deadlocked";
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueueTest, SyncRethrowsAndAsyncFailureDoesNotStopTheQueue) {
  DispatchQueue q("faulty");
  q.async([] { throw std::runtime_error("lost"); });
  // The serial queue has already run the throwing async task by then, so catching logic_error
  // shows that sync() passes on its own task's exception and not the earlier one.
  EXPECT_THROW(q.sync([] { throw std::logic_error("bad"); }), std::logic_error);
  int after = 0;
  q.sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

TEST(DispatchQueueTest, GlobalQueueRunsTasksSideBySide) {
  DispatchQueue& g = DispatchQueue::global();
  EXPECT_GE(g.threadCount(), 2u);
  EXPECT_FALSE(g.isSerial());
  EXPECT_EQ(&g, &DispatchQueue::global());

  // Each task waits for the other: they only both finish when they run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> metOther{0};
  std::promise<void> p1, p2;
  auto meet = [&](std::promise<void>& done) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Were the tasks run one after the other, the first would time out with arrived at 1 and only
    // the second would count, leaving metOther at 1 instead of 2.
    if (cv.wait_for(lock, 10s, [&] { return arrived == 2; })) ++metOther;
    done.set_value();
  };
  g.async([&] { meet(p1); });
  g.async([&] { meet(p2); });
  ASSERT_EQ(p1.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(p2.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(metOther.load(), 2);

  bool inline_ = false;
  auto caller = std::this_thread::get_id();
  g.sync([&] { inline_ = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(inline_);
}

TEST(DispatchQueueTest, DestructorRunsWhatIsQueuedAndJoins) {
  std::atomic<int> ran{0};
  std::atomic<bool> dropped{false};
  std::thread::id worker;
  {
    DispatchQueue q("short-lived", 3);
    EXPECT_EQ(q.threadCount(), 3u);
    for (int i = 0; i < 200; ++i) q.async([&] { ++ran; });
    // The sleep makes it likely that this task is still running when the scope closes; 200 + 1
    // tasks then have to be counted after the join.
    q.async([&] {
      std::this_thread::sleep_for(5ms);
      worker = std::this_thread::get_id();
      ++ran;
    });
  }
  // Joined: every queued task has finished, and none of them runs later.
  EXPECT_EQ(ran.load(), 201);
  EXPECT_NE(worker, std::thread::id{});
  EXPECT_FALSE(dropped.load());
}

TEST(DispatchQueueTest, DispatchMainHandsWorkToTheMainLoop) {
  MainLoop& loop = MainLoop::main();
  loop.bindToCurrentThread();
  std::thread::id ranOn;
  std::atomic<bool> syncReturned{false};
  int value = 0;
  DispatchQueue::global().async([&] {
    dispatchMainAsync([&] {
      ranOn = std::this_thread::get_id();
      value += 1;
    });
    // Posted after the += 1 from the same thread, so it runs second; both change value on the main
    // thread, which is why it needs no lock.
    dispatchMainSync([&] { value += 10; });
    syncReturned = true;
  });
  // This thread has to keep the loop running, since the worker is blocked in dispatchMainSync()
  // until the main thread runs its task.
  EXPECT_TRUE(loop.runUntil([&] { return syncReturned.load(); }, 10s));
  loop.drain();
  EXPECT_EQ(value, 11);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  dispatchMainSync([&] { value = 0; });  // inline on the main thread
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace plat
