#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace plat {

namespace detail {
struct QueueCore;
}

// A queue of tasks run on threads of its own.
//  - DispatchQueue::global(): the concurrent pool (one worker per hardware thread,
//    at least 2); tasks start in FIFO order and run side by side.
//  - DispatchQueue(label): a serial queue with one thread; tasks run one at a time in
//    the order they were queued.
// The destructor stops the threads by a flag and joins them; tasks already queued
// still run first, tasks queued after the destructor began are dropped. An exception
// escaping an async task is logged to stderr and the queue goes on.
class DispatchQueue {
 public:
  static DispatchQueue& global();

  explicit DispatchQueue(std::string label);
  // A concurrent queue with its own `threads` workers (at least 1).
  DispatchQueue(std::string label, std::size_t threads);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(std::function<void()> task);
  // Runs `task` and returns when it is done; an exception it throws is rethrown here
  // (std::runtime_error when the queue was stopping and dropped it).
  // Serial queue: runs on the queue's thread after what is queued, or inline when
  // called from the queue's own thread. Concurrent queue: runs inline on the caller.
  // Two serial queues that sync into each other deadlock, as anywhere.
  void sync(std::function<void()> task);

  const std::string& label() const;
  bool isSerial() const;
  std::size_t threadCount() const;
  // True on one of this queue's own threads.
  bool isCurrent() const;

 private:
  std::unique_ptr<detail::QueueCore> core_;
};

// Posts `task` to MainLoop::main().
void dispatchMainAsync(std::function<void()> task);
// MainLoop::main().postAndWait(task): inline on the main thread, else blocks until run.
void dispatchMainSync(std::function<void()> task);

}  // namespace plat
