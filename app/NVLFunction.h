// The configuration loader: the server entry of the bundle's "kuvo-config" property list.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/property_list.h"

class NVLFunction {
 public:
  // The server entry at the index given as text (its integer value), or at
  // "defaultServerNo" when no text is given. An index outside "servers" falls back to
  // "defaultServerNo", then to the first entry. A null node when the list is missing,
  // unreadable or has no entries.
  static plat::PlistValue loadConfigPlistSource(const std::optional<std::string>& index);

  // The whole property list (a null node when missing or not a dictionary).
  static plat::PlistValue readConfig();
};
