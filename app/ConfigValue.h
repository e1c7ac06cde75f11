// Reading values of configuration dictionaries whose numbers may also come as numeric text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/property_list.h"

// A text member; a number is written as text; anything else (or a missing key) is absent.
std::optional<std::string> configText(const plat::PlistValue& dict, const char* key);
// The integer value of a number or a numeric text (text that is not a number counts as
// 0); a missing key gives 0. Clamped to the 32-bit range.
std::int32_t configInt(const plat::PlistValue& dict, const char* key);
std::int32_t configIntValue(const plat::PlistValue& value);
