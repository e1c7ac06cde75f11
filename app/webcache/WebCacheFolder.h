// The folder of the web cache's entries, and emptying it (the web container's cache clear
// also empties it).
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/foundation/sandbox.h"

inline constexpr const char* kQirCacheFolder = "NVLWebCachesFile";

// Removes every entry; the folder stays.
inline void removeAllWebCacheEntries() {
  std::filesystem::path folder = plat::Sandbox::caches() / kQirCacheFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}
