/*
 * Works on URLs and HTTP headers as plain strings, with no network access and no shared state.
 * parseURL splits a URL into parts and is the base for the scheme, host, origin and resolving
 * functions. resolveURL and urlOrigin also go back to the original text, because parsing drops
 * user info and fragments and lowers the host. Failure is shown by an empty optional or an empty
 * string, not by an exception of their own.
 */
#include "platform/net/url_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace plat {
namespace {

// Compares header names without regard to case; the length check also keeps the loop inside both
// strings.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// With duplicate names the first entry wins. An empty optional means the header is absent, while a
// present header with no value gives an empty string.
std::optional<std::string> findHeader(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool trailingSlash = false;
  // Using <= lets a path that ends in a slash yield one last empty segment; the break at the
  // path's end stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    // Reset for each segment so that only the last one decides: "/a/b/.." gives "/a/", but
    // "/a/./b" gives "/a/b".
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      // Going above the root is ignored, so "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (!seg.empty() || j == path.size()) {
      if (!seg.empty()) out.push_back(seg);
    }
    if (j == path.size()) break;
    i = j + 1;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  if (r.empty() || trailingSlash || (!path.empty() && path.back() == '/')) r += "/";
  return r;
}

}  // namespace

std::optional<std::string> URLRequest::header(std::string_view name) const { return findHeader(headers, name); }

void URLRequest::setHeader(std::string name, std::string value) {
  // Removes each spelling of the name before appending, so one entry remains and it moves to the
  // end of the list. The name is moved from only after this comparison has used it.
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

std::string URLRequest::scheme() const {
  // The scheme comes back in the case it was written, unlike the host; use lowercaseScheme() for
  // comparisons. A URL that can't be parsed gives an empty string.
  auto p = parseURL(url);
  return p ? p->scheme : std::string();
}

std::string URLRequest::host() const {
  auto p = parseURL(url);
  return p ? p->host : std::string();
}

std::optional<std::string> URLResponse::header(std::string_view name) const { return findHeader(headers, name); }

// Cuts the parameters, trims and lowers: "Text/HTML ; charset=utf-8" gives "text/html". A missing
// header gives an empty string.
std::string URLResponse::mimeType() const {
  auto ct = header("Content-Type");
  if (!ct) return {};
  std::string t = ct->substr(0, ct->find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  return lower(t.substr(b));
}

// Returns -1 when the length is unknown: header missing, empty, not starting with a number, or
// negative. 0 is a real length and means an empty body.
long long URLResponse::expectedContentLength() const {
  auto cl = header("Content-Length");
  if (!cl || cl->empty()) return -1;
  char* end = nullptr;
  long long v = std::strtoll(cl->c_str(), &end, 10);
  if (end == cl->c_str() || v < 0) return -1;
  return v;
}

// Splits a URL from left to right, removing each part before looking for the next. The scheme
// keeps its case, the host is lowered, and user info and fragment are dropped. Without "//" the
// host stays empty and the rest is path and query.
std::optional<URLParts> parseURL(std::string_view url) {
  URLParts p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    if (i == 0 && !std::isalpha(c)) return std::nullopt;
  }
  p.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Cut first, so that a "?" or "/" inside the fragment isn't taken for a query or path.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User info must go before the port is looked for, since it may hold a colon itself:
    // "u:p@Host:8080" gives host "host" and port 8080.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view hostPart = authority;
    std::string_view portPart;
    // An IPv6 address contains colons, so the brackets mark where it ends. They are not kept in
    // the host.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(1, close - 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        portPart = authority.substr(close + 2);
      }
    } else {
      size_t pc = authority.rfind(':');
      if (pc != std::string_view::npos) {
        hostPart = authority.substr(0, pc);
        portPart = authority.substr(pc + 1);
      }
    }
    p.host = lower(hostPart);
    // A colon with nothing after it is accepted and leaves the port at its default.
    if (!portPart.empty()) {
      // Five digits keep the sum well inside an int; a value such as 70000 passes here and is
      // refused by the range check.
      if (portPart.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portPart) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port < 1 || port > 65535) return std::nullopt;
      p.port = port;
    }
  }
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  // The path is therefore not empty in a successful result, and resolveURL can rely on that.
  if (p.path.empty()) p.path = "/";
  return p;
}

std::string lowercaseScheme(std::string_view url) {
  auto p = parseURL(url);
  if (!p) return {};
  std::string s = p->scheme;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives a canonical text of scheme, host and port that can be compared directly. The default port
// is written out, so an http URL without a port and one with port 80 give the same origin. Other
// schemes and empty hosts have none.
std::optional<std::string> urlOrigin(std::string_view url) {
  auto p = parseURL(url);
  if (!p || p->host.empty()) return std::nullopt;
  std::string scheme = lower(p->scheme);
  int defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
  if (defaultPort == 0) return std::nullopt;
  // The authority as written: only host names, IPv4 and bracketed IPv6 addresses and a port.
  std::string_view rest = url.substr(p->scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    unsigned char u = static_cast<unsigned char>(c);
    // Checks the raw authority because parseURL has already dropped user info; an "@" or a percent
    // escape means no origin.
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']')) return std::nullopt;
  }
  // A colon in the host can only come from a bracketed IPv6 address, so the brackets are put back
  // to keep it apart from the port.
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  return scheme + "://" + host + ":" + std::to_string(p->port > 0 ? p->port : defaultPort);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto oa = urlOrigin(a);
  // The first test is needed because two empty optionals compare equal; URLs without an origin
  // must not count as the same.
  return oa && oa == urlOrigin(b);
}

// Turns a reference, such as a Location header, into a full URL against a base. Special forms are
// handled first and relative paths last. If the base can't be parsed, the reference is returned
// unchanged.
std::string resolveURL(std::string_view base, std::string_view ref) {
  if (ref.empty()) {
    std::string b(base);
    size_t h = b.find('#');
    return h == std::string::npos ? b : b.substr(0, h);
  }
  // Absolute reference: it has a scheme.
  size_t colon = ref.find(':');
  size_t firstSpecial = ref.find_first_of("/?#");
  // The colon must come before any "/", "?" or "#" to end a scheme, so "a/b:c" stays relative.
  if (colon != std::string_view::npos && (firstSpecial == std::string_view::npos || colon < firstSpecial) &&
      parseURL(ref)) {
    return std::string(ref);
  }
  auto b = parseURL(base);
  if (!b) return std::string(ref);
  std::string scheme = b->scheme;
  if (ref.substr(0, 2) == "//") return scheme + ":" + std::string(ref);
  // Rebuild the base's authority as written.
  std::string_view bv = base;
  std::string authority;
  {
    std::string_view rest = bv.substr(b->scheme.size() + 1);
    if (rest.substr(0, 2) == "//") {
      rest = rest.substr(2);
      size_t end = rest.find_first_of("/?#");
      // Taken from the text and not from the parsed parts, so user info, port and the host's case
      // survive.
      authority = "//" + std::string(rest.substr(0, end));
    }
  }
  if (authority.empty() && (b->path.empty() || b->path[0] != '/')) return std::string(ref);  // "about:blank"
  std::string prefix = scheme + ":" + authority;
  // A lone fragment keeps the base's path and query; a lone query, below, keeps only the path.
  if (ref[0] == '#') {
    std::string q = b->query.empty() ? "" : "?" + b->query;
    return prefix + b->path + q + std::string(ref);
  }
  if (ref[0] == '?') return prefix + b->path + std::string(ref);
  std::string refPath(ref);
  std::string tail;
  // Query and fragment are set aside so that dots and slashes in them aren't treated as path
  // segments.
  size_t qs = refPath.find_first_of("?#");
  if (qs != std::string::npos) {
    tail = refPath.substr(qs);
    refPath = refPath.substr(0, qs);
  }
  std::string path;
  if (!refPath.empty() && refPath[0] == '/') {
    path = refPath;
  } else {
    // Keeps the base path up to its last slash: "/a/b" with "c" gives "/a/c", and with "../c"
    // gives "/a/../c", which is reduced to "/c".
    std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    path = dir + refPath;
  }
  return prefix + removeDotSegments(path) + tail;
}

}  // namespace plat
