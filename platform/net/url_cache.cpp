#include "platform/net/url_cache.h"

namespace plat {
URLCache& URLCache::shared() { static URLCache c; return c; }
void URLCache::setMemoryCapacity(size_t b) { memoryCapacity_ = b; }
void URLCache::setDiskCapacity(size_t b) { diskCapacity_ = b; }
size_t URLCache::memoryCapacity() const { return memoryCapacity_; }
size_t URLCache::diskCapacity() const { return diskCapacity_; }
size_t URLCache::currentMemoryUsage() const { return 0; }
size_t URLCache::currentDiskUsage() const { return 0; }
void URLCache::setDiskPath(std::optional<std::filesystem::path>) {}
std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest&) const { return std::nullopt; }
void URLCache::storeCachedResponse(const CachedURLResponse&, const URLRequest&) {}
void URLCache::removeCachedResponseForRequest(const URLRequest&) {}
void URLCache::removeAllCachedResponses() {}
size_t URLCache::count() const { return 0; }
bool URLCache::isFresh(const CachedURLResponse&, long long) { return false; }
}  // namespace plat
