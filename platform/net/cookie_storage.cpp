/*
 * Turns Set-Cookie lines into cookies and picks the ones that belong to a request. Lines come in
 * through setCookiesFromResponse, setCookiesFromHeaders or setCookieLine, are parsed against the
 * URL they came from and end in setCookie, which replaces a cookie of the same name, domain and
 * path. On the way out cookiesForURL filters by domain, path, scheme and expiry, and
 * cookieHeaderForURL joins the result. One mutex guards the vector, which is kept in the order the
 * cookies were last set.
 */
#include "platform/net/cookie_storage.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace plat {
namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string bare(const std::string& domain) { return !domain.empty() && domain[0] == '.' ? domain.substr(1) : domain; }

// host matches a cookie's domain (".example.com" covers sub-domains).
bool domainMatches(const std::string& host, const std::string& cookieDomain) {
  // The leading dot decides: ".example.com" matches "example.com" and "a.example.com", while
  // "example.com" without it matches that host alone.
  std::string d = bare(cookieDomain);
  if (host == d) return true;
  if (cookieDomain.empty() || cookieDomain[0] != '.' || isIP(host)) return false;
  // The character before the suffix must be a dot, or "badexample.com" would match ".example.com".
  return host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.';
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  // A prefix counts only when it ends at a slash: "/app" covers "/app/x" but not "/apple".
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return (!cookiePath.empty() && cookiePath.back() == '/') ||
         (requestPath.size() > cookiePath.size() && requestPath[cookiePath.size()] == '/');
}

// The directory of the request path, without its last slash: "/a/b" gives "/a", "/login" gives
// "/".
std::string defaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool expired(const HTTPCookie& c, int64_t now) { return c.expiresUnix && *c.expiresUnix <= now; }

// Control characters would break the Cookie header every request carries.
bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Upper bound of the store; the oldest cookie makes room for a new one.
constexpr size_t kMaxCookies = 3000;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Parses one Set-Cookie value for that URL; nothing when it must be dropped.
std::optional<HTTPCookie> parseSetCookie(const std::string& line, const URLParts& url) {
  if (line.size() > 8192 || url.host.empty()) return std::nullopt;
  HTTPCookie c;
  size_t semi = line.find(';');
  std::string pair = line.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string::npos) return std::nullopt;
  c.name = trim(pair.substr(0, eq));
  c.value = trim(pair.substr(eq + 1));
  if (c.name.empty() || hasControl(c.name) || hasControl(c.value)) return std::nullopt;
  bool pathSet = false, domainSet = false;
  std::optional<int64_t> maxAge;
  while (semi != std::string::npos) {
    size_t next = line.find(';', semi + 1);
    std::string attr = line.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
    // Moved on before the attribute is looked at, so that a continue below goes to the next
    // attribute instead of looping on this one.
    semi = next;
    size_t aeq = attr.find('=');
    std::string key = lower(trim(attr.substr(0, aeq)));
    std::string val = aeq == std::string::npos ? std::string() : trim(attr.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = lower(val);
      if (d[0] == '.') d = d.substr(1);
      if (d.empty()) continue;
      // The host itself or a parent domain is accepted and stored with a leading dot. An IP
      // address must match exactly and stays without the dot, and a parent without an inner dot,
      // such as "com", drops the whole cookie.
      if (d == url.host) {
        c.domain = isIP(d) ? d : "." + d;
      } else if (!isIP(url.host) && domainMatches(url.host, "." + d) && d.find('.') != std::string::npos) {
        c.domain = "." + d;
      } else {
        return std::nullopt;  // a domain the answering host may not set
      }
      domainSet = true;
    } else if (key == "path") {
      if (!val.empty() && val[0] == '/') {
        c.path = val;
        pathSet = true;
      }
    } else if (key == "expires" && !val.empty()) {
      time_t t = curl_getdate(val.c_str(), nullptr);
      if (t != -1) c.expiresUnix = static_cast<int64_t>(t);
    } else if (key == "max-age" && !val.empty()) {
      bool neg = val[0] == '-';
      size_t i = neg ? 1 : 0;
      if (i >= val.size()) continue;
      int64_t v = 0;
      bool ok = true;
      for (; i < val.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(val[i]))) {
          ok = false;
          break;
        }
        // Digits stop counting once v reaches 100000000000, so v stays below ten times that and
        // neither it nor the sum with the current time can overflow.
        if (v < 100000000000LL) v = v * 10 + (val[i] - '0');
      }
      if (ok) maxAge = neg ? -v : v;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.httpOnly = true;
    }
  }
  // Applied after the loop, so Max-Age wins over Expires in whichever order they came. Zero or
  // less gives the expiry 0, which makes setCookie delete the stored cookie.
  if (maxAge) c.expiresUnix = *maxAge <= 0 ? int64_t{0} : nowUnix() + *maxAge;
  if (!domainSet) c.domain = url.host;
  if (!pathSet) c.path = defaultPath(url.path);
  return c;
}

}  // namespace

HTTPCookieStorage& HTTPCookieStorage::shared() {
  static HTTPCookieStorage storage;
  return storage;
}

void HTTPCookieStorage::setCookiesFromResponse(const URLResponse& response) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : response.headers) {
    if (lower(k) == "set-cookie") lines.push_back(v);
  }
  setCookiesFromHeaders(lines, response.url);
}

void HTTPCookieStorage::setCookiesFromHeaders(const std::vector<std::string>& values, const std::string& url) {
  for (const auto& v : values) setCookieLine(v, url);
}

// True means that the line was accepted, not that a cookie is now stored: "a=1; Max-Age=0" returns
// true and only removes.
bool HTTPCookieStorage::setCookieLine(const std::string& line, const std::string& url) {
  auto parts = parseURL(url);
  if (!parts) return false;
  auto c = parseSetCookie(line, *parts);
  if (!c) return false;
  setCookie(*c);
  return true;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mu_);
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [&](const HTTPCookie& c) {
                                  return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
                                }),
                 cookies_.end());
  // Checked after the erase: an expired cookie is how a server deletes one, so the old entry must
  // be gone by now.
  if (expired(cookie, nowUnix())) return;
  // New and replaced cookies go to the back, so the front is the one set longest ago.
  if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
  cookies_.push_back(cookie);
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const std::string& url) const {
  auto parts = parseURL(url);
  if (!parts || parts->host.empty()) return {};
  bool secureScheme = lower(parts->scheme) == "https";
  int64_t now = nowUnix();
  std::vector<HTTPCookie> out;
  {
    // Held only while matching cookies are copied; the sort works on the copies.
    std::lock_guard lock(mu_);
    for (const auto& c : cookies_) {
      if (expired(c, now)) continue;
      if (c.secure && !secureScheme) continue;
      if (!domainMatches(parts->host, c.domain) || !pathMatches(parts->path, c.path)) continue;
      out.push_back(c);
    }
  }
  // Longer paths go first, and the stable sort keeps storage order among equal lengths: "/app"
  // comes before "/".
  std::stable_sort(out.begin(), out.end(),
                   [](const HTTPCookie& a, const HTTPCookie& b) { return a.path.size() > b.path.size(); });
  return out;
}

std::string HTTPCookieStorage::cookieHeaderForURL(const std::string& url, bool includeHttpOnly) const {
  std::string out;
  for (const auto& c : cookiesForURL(url)) {
    if (c.httpOnly && !includeHttpOnly) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

// Unlike cookiesForURL this knows no scheme, so secure cookies are included, and the result stays
// in storage order.
std::vector<HTTPCookie> HTTPCookieStorage::cookiesForDomain(const std::string& domain, const std::string& path) const {
  std::string host = lower(bare(domain));
  int64_t now = nowUnix();
  std::vector<HTTPCookie> out;
  std::lock_guard lock(mu_);
  for (const auto& c : cookies_) {
    if (expired(c, now)) continue;
    if (bare(c.domain) != host && !domainMatches(host, c.domain)) continue;
    if (!pathMatches(path.empty() ? "/" : path, c.path)) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard lock(mu_);
  std::vector<HTTPCookie> out;
  int64_t now = nowUnix();
  for (const auto& c : cookies_) {
    // Expired cookies are skipped here, not erased; they stay in the vector until replaced,
    // deleted or pushed out by the upper bound.
    if (!expired(c, now)) out.push_back(c);
  }
  return out;
}

// The value plays no part, but the domain is compared as stored, so ".example.com" and
// "example.com" are different cookies here.
void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mu_);
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [&](const HTTPCookie& c) {
                                  return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
                                }),
                 cookies_.end());
}

void HTTPCookieStorage::deleteAllCookies() {
  std::lock_guard lock(mu_);
  cookies_.clear();
}

}  // namespace plat
