/*
 * Keeps one optional text and a change counter under a mutex. A change is made under the lock,
 * which is released before the hook is called, so the hook can call back into the pasteboard
 * without deadlock.
 */
#include "platform/pasteboard/pasteboard.h"

#include <utility>

namespace plat {

Pasteboard& Pasteboard::general() {
  static Pasteboard* board = new Pasteboard();  // never destroyed: usable during exit
  return *board;
}

std::optional<std::string> Pasteboard::string() const {
  std::lock_guard lock(mu_);
  return text_;
}

void Pasteboard::setString(std::string text) {
  std::optional<std::string> now;
  {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    ++changeCount_;
    // Copied under the lock, so the hook gets this call's text even if another thread changes the
    // pasteboard first.
    now = text_;
  }
  changed(now);
}

void Pasteboard::clear() {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    ++changeCount_;
  }
  changed(std::nullopt);
}

std::int64_t Pasteboard::changeCount() const {
  std::lock_guard lock(mu_);
  return changeCount_;
}

void Pasteboard::setChangeHook(std::function<void(const std::optional<std::string>&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Pasteboard::changed(const std::optional<std::string>& now) {
  std::function<void(const std::optional<std::string>&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(now);
}

}  // namespace plat
