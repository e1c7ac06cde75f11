/*
 * Runs queued tasks on worker threads that share one QueueCore: its mutex guards the task deque
 * and the stopping flag, and its condition variable wakes idle workers. async() appends and
 * returns, while sync() either calls the task inline or queues it wrapped in a Completion and
 * blocks on that. Destruction raises the flag, and workers leave only once the deque is empty.
 */
#include "platform/core/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/completion.h"

#include "platform/core/main_loop.h"

namespace plat {

namespace detail {

struct QueueCore {
  std::string label;
  bool serial = true;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;

  void work();
};

namespace {
// Set by each worker as it starts, so isCurrent() needs no lock; it stays null on threads that
// belong to no queue.
thread_local const QueueCore* currentQueue = nullptr;
}

void QueueCore::work() {
  currentQueue = this;
  for (;;) {
    // Declared inside the loop so that a finished task and its captures are destroyed before the
    // next wait, and outside the lock.
    std::function<void()> task;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (tasks.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "DispatchQueue %s: task threw: %s\n", label.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "DispatchQueue %s: task threw\n", label.c_str());
    }
  }
}

}  // namespace detail

DispatchQueue& DispatchQueue::global() {
  static DispatchQueue pool("global", std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  return pool;
}

DispatchQueue::DispatchQueue(std::string label) : core_(std::make_unique<detail::QueueCore>()) {
  core_->label = std::move(label);
  core_->serial = true;
  core_->threads.emplace_back([core = core_.get()] { core->work(); });
}

DispatchQueue::DispatchQueue(std::string label, std::size_t threads)
    : core_(std::make_unique<detail::QueueCore>()) {
  core_->label = std::move(label);
  core_->serial = false;
  threads = std::max<std::size_t>(1, threads);
  core_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) core_->threads.emplace_back([core = core_.get()] { core->work(); });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(core_->mutex);
    // Set under the mutex, so that a worker between testing its predicate and going to sleep
    // cannot miss the change.
    core_->stopping = true;
  }
  core_->cv.notify_all();
  for (auto& t : core_->threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // destroyed from its own task
    else if (t.joinable()) t.join();
  }
}

void DispatchQueue::async(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard lock(core_->mutex);
    // A task dropped here is destroyed unrun; for one from sync() that makes its Completion
    // wrapper release the waiter with an error.
    if (core_->stopping) return;
    core_->tasks.push_back(std::move(task));
  }
  core_->cv.notify_one();
}

void DispatchQueue::sync(std::function<void()> task) {
  if (!task) return;
  // Waiting from a serial queue's only thread would block the very thread that has to run the
  // task.
  if (!core_->serial || isCurrent()) {
    task();
    return;
  }
  auto done = std::make_shared<detail::Completion>();
  async(detail::Completion::wrap(done, std::move(task)));
  done->wait();
}

const std::string& DispatchQueue::label() const { return core_->label; }

bool DispatchQueue::isSerial() const { return core_->serial; }

std::size_t DispatchQueue::threadCount() const { return core_->threads.size(); }

bool DispatchQueue::isCurrent() const { return detail::currentQueue == core_.get(); }

void dispatchMainAsync(std::function<void()> task) { MainLoop::main().post(std::move(task)); }

void dispatchMainSync(std::function<void()> task) { MainLoop::main().postAndWait(std::move(task)); }

}  // namespace plat
