// The user agent of web requests.
#pragma once

#include <string>

namespace plat {

// The web view's own user agent (what "navigator.userAgent" reports when no
// "UserAgent" default is registered).
std::string defaultUserAgent();
// The one every web request sends: the "UserAgent" user default (registration
// domain included) when present, else defaultUserAgent().
std::string effectiveUserAgent();
// Registers "UserAgent" in the user defaults' registration domain.
void registerUserAgent(const std::string& userAgent);

}  // namespace plat
