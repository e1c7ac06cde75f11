// Helpers shared by the module's tests: a log catcher.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "coresdk/libmediautil/MediaUtil.h"

// Collects the module's log text for as long as the object lives: the constructor registers a
// static callback with this object as user pointer, and the destructor clears both. The callback
// appends under the mutex, and lines() copies under the same mutex. The searches walk that copy
// without locking, since lines() takes the non-recursive mutex itself.
class LogCatcher {
 public:
  LogCatcher() { DOMU_SetLogCallback(&LogCatcher::OnLog, this); }
  ~LogCatcher() { DOMU_SetLogCallback(nullptr, nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  bool contains(const std::string& part) {
    for (const std::string& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Lines starting with prefix, in order.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  static void OnLog(uint32_t type, uint32_t, uintptr_t, const void* buffer, void* user) {
    auto* self = static_cast<LogCatcher*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Only type 1 with a non-null buffer is kept, read as NUL-terminated text.
    if (type == 1 && buffer) self->lines_.emplace_back(static_cast<const char*>(buffer));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
