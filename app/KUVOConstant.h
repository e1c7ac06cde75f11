// Constant texts of the bridge's answers.
#pragma once

#include <string>

class KUVOConstant {
 public:
  // First value of the version answer.
  static constexpr const char* kVersionFlag = "2";
  // The action-1006 value answered to the page: the application setting
  // "KUVOAction1006Value" (a user default), shipped as "qmw847".
  static std::string action1006Value();
  static constexpr const char* kAction1006Key = "KUVOAction1006Value";
  static constexpr const char* kAction1006Shipped = "qmw847";
};
