/*
 * Reads the bundled configuration and picks one server entry from it. The file is read anew on
 * every call, and a missing file, a wrong type or an empty table gives a null node and a log line
 * instead of an error.
 */
#include "app/NVLFunction.h"

#include "app/AppLog.h"
#include "app/ConfigValue.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/text.h"

plat::PlistValue NVLFunction::readConfig() {
  auto path = plat::Bundle::pathForResource("kuvo-config", "plist");
  if (!path) {
    appLog("configuration: kuvo-config.plist not found in the bundle");
    return {};
  }
  std::optional<plat::PlistValue> root = plat::readPlistFile(*path);
  if (!root || !root->isDictionary()) {
    appLog("configuration: kuvo-config.plist is not a readable dictionary");
    return {};
  }
  return *root;
}

plat::PlistValue NVLFunction::loadConfigPlistSource(const std::optional<std::string>& index) {
  plat::PlistValue root = readConfig();
  if (root.isNull()) return {};
  const plat::PlistValue& servers = root["servers"];
  if (!servers.isArray() || servers.empty()) {
    appLog("configuration: no server entries");
    return {};
  }
  long long count = static_cast<long long>(servers.size());
  auto inside = [count](long long i) { return i >= 0 && i < count; };
  long long fallback = 0;
  if (const plat::PlistValue* d = root.find("defaultServerNo")) fallback = configIntValue(*d);
  long long chosen = index ? plat::text::intValue(*index) : fallback;
  // An index outside the table falls back to the default, and a default outside it to entry 0.
  // With three entries, index "7" and default 1 give entry 1; with default 5 they give entry 0.
  if (!inside(chosen)) {
    appLog("configuration: server index " + std::to_string(chosen) + " is outside the table");
    chosen = inside(fallback) ? fallback : 0;
  }
  return servers[static_cast<size_t>(chosen)];
}
