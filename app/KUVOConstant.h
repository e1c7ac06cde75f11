// Constant texts of the bridge's answers.
#pragma once

#include <optional>
#include <string>

class KUVOConstant {
 public:
  // First value of the version answer.
  static constexpr const char* kVersionFlag = "2";
  // The action-1006 value answered to the page: a setting whose shipped value is
  // "qmw847".
  static std::string action1006Value();
  static void setAction1006Value(std::optional<std::string> value);  // none: shipped value
  static constexpr const char* kAction1006Shipped = "qmw847";
};
