#include "platform/net/cookie_storage.h"

namespace plat {
HTTPCookieStorage& HTTPCookieStorage::shared() { static HTTPCookieStorage s; return s; }
void HTTPCookieStorage::setCookiesFromResponse(const URLResponse&) {}
void HTTPCookieStorage::setCookiesFromHeaders(const std::vector<std::string>&, const std::string&) {}
bool HTTPCookieStorage::setCookieLine(const std::string&, const std::string&) { return false; }
void HTTPCookieStorage::setCookie(const HTTPCookie&) {}
std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const std::string&) const { return {}; }
std::string HTTPCookieStorage::cookieHeaderForURL(const std::string&, bool) const { return {}; }
std::vector<HTTPCookie> HTTPCookieStorage::cookiesForDomain(const std::string&, const std::string&) const { return {}; }
std::vector<HTTPCookie> HTTPCookieStorage::cookies() const { return {}; }
void HTTPCookieStorage::deleteCookie(const HTTPCookie&) {}
void HTTPCookieStorage::deleteAllCookies() {}
}  // namespace plat
