// The shared URL cache. Answers are kept in memory within the memory
// capacity; the disk capacity is kept as a setting. A memory capacity of 0
// turns caching off.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/url_request.h"

namespace plat {

struct CachedURLResponse {
  URLResponse response;
  std::string data;
  long long storedUnix = 0;
};

class URLCache {
 public:
  static URLCache& shared();

  void setMemoryCapacity(size_t bytes);
  void setDiskCapacity(size_t bytes);
  size_t memoryCapacity() const;
  size_t diskCapacity() const;
  size_t currentMemoryUsage() const;

  std::optional<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) const;
  // Stores a GET answer (2xx, no "no-store"). Ignored when caching is off.
  void storeCachedResponse(const CachedURLResponse& cached, const URLRequest& request);
  void removeCachedResponseForRequest(const URLRequest& request);
  void removeAllCachedResponses();
  size_t count() const;

  // Whether a cached answer may be used without asking the server (max-age / Expires).
  static bool isFresh(const CachedURLResponse& cached, long long nowUnix);

 private:
  mutable std::mutex mu_;
  size_t memoryCapacity_ = 4 * 1024 * 1024;
  size_t diskCapacity_ = 20 * 1024 * 1024;
  std::map<std::string, CachedURLResponse> memory_;
  size_t memoryUsage_ = 0;
  unsigned long long tick_ = 0;
  std::map<std::string, unsigned long long> lastUse_;
};

}  // namespace plat
