#pragma once

// Internal to plat_core: hands "done" (or the task's exception) from the thread
// that ran a task to the thread that waits for it.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace plat::detail {

class Completion {
 public:
  // Wraps `task` so that running it (on any thread) completes this. If the wrapper
  // is destroyed without having run (its queue was stopped or destroyed), the
  // waiter is released with a std::runtime_error instead of waiting forever.
  static std::function<void()> wrap(const std::shared_ptr<Completion>& done, std::function<void()> task) {
    auto job = std::make_shared<Job>(done, std::move(task));
    return [job] { job->run(); };
  }

  // Blocks until the task has run; rethrows its exception.
  void wait() {
    std::exception_ptr error;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return finished_; });
      error = std::move(error_);
    }
    if (error) std::rethrow_exception(std::move(error));
  }

 private:
  struct Job {
    Job(std::shared_ptr<Completion> d, std::function<void()> t) : done(std::move(d)), task(std::move(t)) {}
    ~Job() {
      if (!ran) done->finish(std::make_exception_ptr(std::runtime_error("task dropped before it ran")));
    }
    void run() {
      if (ran) return;
      ran = true;
      std::exception_ptr error;
      try {
        auto t = std::move(task);
        t();
      } catch (...) {
        error = std::current_exception();
      }
      // Moved, not copied: the waiting thread ends up with the only reference to
      // the exception, so it is released by the thread that handles it.
      done->finish(std::move(error));
    }
    std::shared_ptr<Completion> done;
    std::function<void()> task;
    bool ran = false;
  };

  void finish(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      finished_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace plat::detail
