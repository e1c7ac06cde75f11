/*
 * Keeps one process-wide maker of secure fields behind a mutex. make() copies it under the lock
 * and calls it after unlocking, so a maker may itself use these functions without deadlock.
 */
#include "keyboard/ui/SecureInputField.h"

#include <mutex>
#include <utility>

namespace {
std::mutex gMutex;
SecureInputField::Factory& factory() {
  static SecureInputField::Factory f;
  return f;
}
}  // namespace

void SecureInputField::setFactory(Factory f) {
  std::lock_guard lock(gMutex);
  factory() = std::move(f);
}

bool SecureInputField::hasFactory() {
  std::lock_guard lock(gMutex);
  return static_cast<bool>(factory());
}

std::shared_ptr<SecureInputField> SecureInputField::make(plat::Rect frame) {
  Factory f;
  {
    std::lock_guard lock(gMutex);
    f = factory();
  }
  return f ? f(frame) : nullptr;
}
