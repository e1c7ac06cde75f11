/*
 * Reduces optional text and JSON strings to one trimming test; null counts as blank, while a JSON
 * number, array or object does not.
 */
#include "app/NorvaStringUtil.h"

#include "platform/foundation/text.h"

bool NorvaStringUtil::isBlankString(std::string_view text) {
  return plat::text::trim(text).empty();
}

bool NorvaStringUtil::isBlankString(const std::optional<std::string>& text) {
  return !text || isBlankString(std::string_view(*text));
}

bool NorvaStringUtil::isBlankString(const Json::Value& object) {
  if (object.isNull()) return true;
  if (object.isString()) return isBlankString(std::string_view(object.asString()));
  return false;
}
