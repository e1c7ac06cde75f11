/*
 * Keeps successful GET responses in memory, keyed by URL and bounded by an estimated byte cost.
 * Storing evicts the entries with the lowest tick until the new one fits; lookup returns a copy
 * whatever its age, and isFresh tells separately whether it may still be used. The entry map, tick
 * map and usage total change together under one mutex.
 */
#include "platform/net/url_cache.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace plat {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string keyFor(const URLRequest& r) {
  std::string u = r.url;
  size_t h = u.find('#');
  return h == std::string::npos ? u : u.substr(0, h);
}

size_t costOf(const CachedURLResponse& c) {
  // Estimates the size: 100 bytes of data, a 20-byte URL and the header "A" with value "b" cost
  // 100 + 20 + 64 + 6 = 190. The same entry must give the same cost when it is removed.
  size_t n = c.data.size() + c.response.url.size() + 64;
  for (const auto& [k, v] : c.response.headers) n += k.size() + v.size() + 4;
  return n;
}

// max-age in seconds from Cache-Control, or nothing.
std::optional<long long> maxAge(const std::string& cc) {
  std::string l = lower(cc);
  size_t p = l.find("max-age=");
  if (p == std::string::npos) return std::nullopt;
  p += 8;
  long long v = 0;
  bool any = false;
  while (p < l.size() && std::isdigit(static_cast<unsigned char>(l[p]))) {
    // Further digits are ignored once the value reaches 10^12, which keeps this sum and the later
    // addition to storedUnix from overflowing.
    if (v < 1000000000000LL) v = v * 10 + (l[p] - '0');
    any = true;
    ++p;
  }
  // "max-age=" without a digit counts as absent, unlike "max-age=0".
  return any ? std::optional<long long>(v) : std::nullopt;
}

}  // namespace

URLCache& URLCache::shared() {
  static URLCache cache;
  return cache;
}

void URLCache::setMemoryCapacity(size_t bytes) {
  std::lock_guard lock(mu_);
  memoryCapacity_ = bytes;
  // Trim to the new capacity, least recently used first.
  while (memoryUsage_ > memoryCapacity_ && !memory_.empty()) {
    auto oldest = std::min_element(lastUse_.begin(), lastUse_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    auto it = memory_.find(oldest->first);
    if (it != memory_.end()) {
      // The min keeps the unsigned total from wrapping below zero.
      memoryUsage_ -= std::min(memoryUsage_, costOf(it->second));
      memory_.erase(it);
    }
    lastUse_.erase(oldest);
  }
}

void URLCache::setDiskCapacity(size_t bytes) {
  std::lock_guard lock(mu_);
  diskCapacity_ = bytes;
}

size_t URLCache::memoryCapacity() const {
  std::lock_guard lock(mu_);
  return memoryCapacity_;
}

size_t URLCache::diskCapacity() const {
  std::lock_guard lock(mu_);
  return diskCapacity_;
}

size_t URLCache::currentMemoryUsage() const {
  std::lock_guard lock(mu_);
  return memoryUsage_;
}

std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) const {
  std::lock_guard lock(mu_);
  auto it = memory_.find(keyFor(request));
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

void URLCache::storeCachedResponse(const CachedURLResponse& cached, const URLRequest& request) {
  if (request.method != "GET") return;
  if (cached.response.statusCode < 200 || cached.response.statusCode > 299) return;
  auto cc = cached.response.header("Cache-Control");
  if (cc && lower(*cc).find("no-store") != std::string::npos) return;
  size_t cost = costOf(cached);
  std::lock_guard lock(mu_);
  // Refusing an entry larger than the whole capacity also ensures that the eviction loop below can
  // make enough room.
  if (memoryCapacity_ == 0 || cost > memoryCapacity_) return;
  std::string key = keyFor(request);
  auto it = memory_.find(key);
  // The old entry goes first, so its cost is not counted against its replacement.
  if (it != memory_.end()) {
    memoryUsage_ -= std::min(memoryUsage_, costOf(it->second));
    memory_.erase(it);
  }
  // With a capacity of 1000, a usage of 900 and a cost of 200, entries are evicted until usage is
  // at most 800.
  while (memoryUsage_ + cost > memoryCapacity_ && !lastUse_.empty()) {
    auto oldest = std::min_element(lastUse_.begin(), lastUse_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    auto old = memory_.find(oldest->first);
    if (old != memory_.end()) {
      memoryUsage_ -= std::min(memoryUsage_, costOf(old->second));
      memory_.erase(old);
    }
    lastUse_.erase(oldest);
  }
  CachedURLResponse copy = cached;
  // A storedUnix of 0 means not yet stamped; isFresh counts max-age from this time.
  if (copy.storedUnix == 0) copy.storedUnix = static_cast<long long>(std::time(nullptr));
  memory_[key] = std::move(copy);
  // The growing tick gives the eviction order; it is set on storing, not on lookup.
  lastUse_[key] = ++tick_;
  memoryUsage_ += cost;
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  std::lock_guard lock(mu_);
  std::string key = keyFor(request);
  auto it = memory_.find(key);
  if (it != memory_.end()) {
    memoryUsage_ -= std::min(memoryUsage_, costOf(it->second));
    memory_.erase(it);
  }
  // Both maps must lose the key, since eviction picks its candidates from lastUse_.
  lastUse_.erase(key);
}

void URLCache::removeAllCachedResponses() {
  std::lock_guard lock(mu_);
  memory_.clear();
  lastUse_.clear();
  memoryUsage_ = 0;
}

size_t URLCache::count() const {
  std::lock_guard lock(mu_);
  return memory_.size();
}

bool URLCache::isFresh(const CachedURLResponse& cached, long long nowUnix) {
  auto cc = cached.response.header("Cache-Control");
  if (cc) {
    std::string l = lower(*cc);
    // no-cache wins over max-age, and max-age over Expires. Stored at 1000 with max-age=60, an
    // entry is fresh at 1059 and stale at 1060.
    if (l.find("no-cache") != std::string::npos) return false;
    if (auto age = maxAge(l)) return nowUnix < cached.storedUnix + *age;
  }
  if (auto exp = cached.response.header("Expires")) {
    time_t t = curl_getdate(exp->c_str(), nullptr);
    // curl_getdate returns -1 for a date it cannot read, which counts as stale, as does a response
    // with neither header.
    return t != -1 && nowUnix < static_cast<long long>(t);
  }
  return false;
}

}  // namespace plat
