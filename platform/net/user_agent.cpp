/*
 * Chooses the user agent of web requests: the standard user defaults are asked first, and a
 * built-in string stands in when they hold no text or an empty one.
 */
#include "platform/net/user_agent.h"

#include "platform/foundation/property_list.h"
#include "platform/foundation/user_defaults.h"

namespace plat {

namespace {
constexpr const char* kUserAgentKey = "UserAgent";
}

std::string defaultUserAgent() {
  return "Mozilla/5.0 (Linux; x86_64; Mobile) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";
}

std::string effectiveUserAgent() {
  auto ua = UserDefaults::standard().string(kUserAgentKey);
  if (ua && !ua->empty()) return *ua;
  return defaultUserAgent();
}

void registerUserAgent(const std::string& userAgent) {
  UserDefaults::standard().registerDefaults(PlistValue::dictionary({{kUserAgentKey, PlistValue(userAgent)}}));
}

}  // namespace plat
