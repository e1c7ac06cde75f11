/*
 * Reads plist values leniently, since a port or index may be stored as a number or as text. Both
 * lookups treat a value that is not a dictionary like a missing key.
 */
#include "app/ConfigValue.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/text.h"

std::optional<std::string> configText(const plat::PlistValue& dict, const char* key) {
  const plat::PlistValue* v = dict.isDictionary() ? dict.find(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->isString()) return v->asString();
  if (v->isBoolean()) return std::string(v->asBool() ? "1" : "0");
  if (v->isInteger()) return std::to_string(v->asInt64());
  if (v->isReal()) {
    char buf[64];
    // Writes up to six significant digits and drops trailing zeros, so 2.0 becomes "2".
    std::snprintf(buf, sizeof buf, "%g", v->asDouble());
    return std::string(buf);
  }
  return std::nullopt;
}

std::int32_t configIntValue(const plat::PlistValue& v) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.isString()) return plat::text::intValue(v.asString());
  if (v.isBoolean() || v.isInteger()) {
    std::int64_t x = v.asInt64();
    return x < lo ? lo : x > hi ? hi : static_cast<std::int32_t>(x);
  }
  if (v.isReal()) {
    double d = v.asDouble();
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast, because converting a double outside the 32-bit range
    // is undefined. 3e9 gives 2147483647, and 2.9 is cut to 2.
    if (d <= lo) return lo;
    if (d >= hi) return hi;
    return static_cast<std::int32_t>(d);
  }
  return 0;
}

std::int32_t configInt(const plat::PlistValue& dict, const char* key) {
  const plat::PlistValue* v = dict.isDictionary() ? dict.find(key) : nullptr;
  return v ? configIntValue(*v) : 0;
}
