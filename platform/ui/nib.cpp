/*
 * Maps names to builder functions behind one mutex; load runs the builder anew on each call.
 */
#include "platform/ui/nib.h"

#include <mutex>

namespace plat {

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, NibRegistry::Builder> builders;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void NibRegistry::registerNib(const std::string& name, Builder builder) {
  std::lock_guard lock(registry().mutex);
  // An empty builder unregisters the name, so stored builders can be called.
  if (builder)
    registry().builders[name] = std::move(builder);
  else
    registry().builders.erase(name);
}

bool NibRegistry::contains(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  return registry().builders.count(name) != 0;
}

std::optional<NibContents> NibRegistry::load(const std::string& name) {
  Builder b;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().builders.find(name);
    if (it == registry().builders.end()) return std::nullopt;
    // Copied so that it runs after the lock is released; a builder that loads another nib would
    // otherwise deadlock.
    b = it->second;
  }
  return b();
}

}  // namespace plat
