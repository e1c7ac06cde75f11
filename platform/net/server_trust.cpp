#include "platform/net/server_trust.h"

namespace plat {
void TrustSettings::setCABundlePath(std::optional<std::string>) {}
std::optional<std::string> TrustSettings::caBundlePath() { return std::nullopt; }
TrustResult ServerTrust::evaluate(const std::string&) const { return {}; }
std::optional<ServerTrust> ServerTrust::fetch(const std::string&, int, double) { return std::nullopt; }
}  // namespace plat
