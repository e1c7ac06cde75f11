#include "platform/net/user_agent.h"

namespace plat {
std::string defaultUserAgent() { return "Mozilla/5.0"; }
std::string effectiveUserAgent() { return defaultUserAgent(); }
void registerUserAgent(const std::string&) {}
}  // namespace plat
