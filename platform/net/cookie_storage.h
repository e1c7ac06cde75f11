// The shared cookie store: filled from responses, sent with requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/url_request.h"

namespace plat {

struct HTTPCookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case; a leading "." means "and sub-domains"
  std::string path = "/";
  std::optional<int64_t> expiresUnix;  // nothing: session cookie
  bool secure = false;
  bool httpOnly = false;
};

class HTTPCookieStorage {
 public:
  static HTTPCookieStorage& shared();

  // Stores the Set-Cookie header values of an answer from that URL. Cookies
  // whose domain does not match the URL's host are dropped.
  void setCookiesFromResponse(const URLResponse& response);
  void setCookiesFromHeaders(const std::vector<std::string>& setCookieValues, const std::string& url);
  // One "Set-Cookie"-style line (as document.cookie writes).
  bool setCookieLine(const std::string& line, const std::string& url);
  void setCookie(const HTTPCookie& cookie);

  // Cookies to send to that URL (domain, path, secure, not expired).
  std::vector<HTTPCookie> cookiesForURL(const std::string& url) const;
  // "a=1; b=2", "" when none. includeHttpOnly false gives the page's view.
  std::string cookieHeaderForURL(const std::string& url, bool includeHttpOnly = true) const;
  // Cookies whose domain matches and whose path is a prefix of path.
  std::vector<HTTPCookie> cookiesForDomain(const std::string& domain, const std::string& path = "/") const;
  std::vector<HTTPCookie> cookies() const;

  void deleteCookie(const HTTPCookie& cookie);
  void deleteAllCookies();

 private:
  mutable std::mutex mu_;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace plat
