/*
 * Answers a stored setting when it holds text, and the shipped value otherwise.
 */
#include "app/KUVOConstant.h"

#include "platform/foundation/user_defaults.h"

std::string KUVOConstant::action1006Value() {
  std::optional<std::string> set = plat::UserDefaults::standard().string(kAction1006Key);
  return set && !set->empty() ? *set : std::string(kAction1006Shipped);
}
