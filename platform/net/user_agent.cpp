#include "platform/net/user_agent.h"

#include <mutex>
#include <optional>

namespace plat {
namespace {
std::mutex gMu;
std::optional<std::string> gRegistered;
}  // namespace

std::string defaultUserAgent() {
  return "Mozilla/5.0 (Linux; x86_64; Mobile) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";
}

std::string effectiveUserAgent() {
  std::lock_guard lock(gMu);
  return gRegistered ? *gRegistered : defaultUserAgent();
}

void registerUserAgent(const std::string& userAgent) {
  std::lock_guard lock(gMu);
  gRegistered = userAgent;
}

}  // namespace plat
