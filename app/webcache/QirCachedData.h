// One entry of the web cache: the answer's bytes, its response and, for a redirect, the
// request it pointed to; kept as a property list under "data", "response" and
// "redirectRequest".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/property_list.h"
#include "platform/net/url_request.h"

// Largest answer body the cache keeps (larger answers are handed on, not stored).
inline constexpr std::size_t kQirCacheMaxData = 8u * 1024 * 1024;

struct QirCachedData {
  std::string data;
  plat::URLResponse response;
  std::optional<plat::URLRequest> redirectRequest;

  plat::PlistValue archive() const;
  // Nothing when any member is missing, of the wrong kind or out of range.
  static std::optional<QirCachedData> unarchive(const plat::PlistValue& root);

  // Reads an entry file; nothing when it is missing, unreadable, truncated or foreign.
  static std::optional<QirCachedData> readFile(const std::filesystem::path& file);
  // Writes through a temporary file (0600) in the same folder and a rename, so a reader
  // sees the old entry or the new one whole. False on any failure (nothing left behind).
  bool writeFile(const std::filesystem::path& file) const;
};
