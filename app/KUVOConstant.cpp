#include "app/KUVOConstant.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::optional<std::string> gAction1006;
}  // namespace

std::string KUVOConstant::action1006Value() {
  std::lock_guard lock(gMutex);
  return gAction1006.value_or(kAction1006Shipped);
}

void KUVOConstant::setAction1006Value(std::optional<std::string> value) {
  std::lock_guard lock(gMutex);
  gAction1006 = std::move(value);
}
