// The blank-text test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

class NorvaStringUtil {
 public:
  // True for absent text and for text that is only white space and line ends.
  static bool isBlankString(const std::optional<std::string>& text);
  static bool isBlankString(std::string_view text);
  // Any object: true when null or a blank text; other objects are not blank.
  static bool isBlankString(const Json::Value& object);
};
