// URL requests, responses and errors shared by the connection, the web view and
// everything that talks HTTP(S).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// Cache policies, in the order the phone numbers them.
enum class URLRequestCachePolicy {
  UseProtocolCachePolicy = 0,  // the default: fresh cached answers are used
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

// Header list; names compare case-insensitively, order is kept.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
  std::string url;
  std::string method = "GET";
  HTTPHeaders headers;
  std::string body;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval = 60.0;  // seconds
  // Cookies of the shared store are attached (and Set-Cookie answers stored)
  // unless this is false.
  bool shouldHandleCookies = true;

  URLRequest() = default;
  explicit URLRequest(std::string u, URLRequestCachePolicy policy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeout = 60.0)
      : url(std::move(u)), cachePolicy(policy), timeoutInterval(timeout) {}

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name with one.
  void setHeader(std::string name, std::string value);

  std::string scheme() const;  // as written in the URL, "" when none
  std::string host() const;    // lower case, without brackets or port
};

struct URLResponse {
  std::string url;  // the URL that answered (after redirects)
  int statusCode = 0;
  HTTPHeaders headers;
  std::optional<std::string> header(std::string_view name) const;
  std::string mimeType() const;               // Content-Type without parameters
  long long expectedContentLength() const;    // -1 when unknown
};

// Error codes of the URL loading system (same numbers as the phone's).
namespace urlerr {
inline constexpr int Unknown = -1;
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int UnsupportedURL = -1002;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int HTTPTooManyRedirects = -1007;
inline constexpr int ResourceUnavailable = -1008;
inline constexpr int BadServerResponse = -1011;
inline constexpr int UserCancelledAuthentication = -1012;
inline constexpr int ZeroByteResource = -1014;
inline constexpr int CannotDecodeContentData = -1016;
inline constexpr int SecureConnectionFailed = -1200;
inline constexpr int ServerCertificateHasBadDate = -1201;
inline constexpr int ServerCertificateUntrusted = -1202;
inline constexpr int ServerCertificateHasUnknownRoot = -1203;
inline constexpr int ServerCertificateNotYetValid = -1204;
inline constexpr int ClientCertificateRejected = -1205;
}  // namespace urlerr

inline constexpr const char* kURLErrorDomain = "URLErrorDomain";

struct NetError {
  int code = 0;
  std::string domain = kURLErrorDomain;
  std::string message;
  std::string failingURL;
  bool isCancelled() const { return code == urlerr::Cancelled; }
};

// Scheme and host helpers used by the loaders (no percent-decoding).
struct URLParts {
  std::string scheme;  // as written
  std::string host;    // lower case
  int port = -1;       // -1 when not written
  std::string path;    // "/" when empty
  std::string query;   // without "?"
};
std::optional<URLParts> parseURL(std::string_view url);
// The URL's scheme in lower case; empty when the URL does not parse.
std::string lowercaseScheme(std::string_view url);
// Resolves a reference against a base URL (absolute, "//host", "/path", relative, "?q", "#f").
std::string resolveURL(std::string_view base, std::string_view ref);

// The origin of an http or https URL: "scheme://host:port" with the scheme and host in lower
// case and the port as written, else 80 (http) or 443 (https). Nothing for other schemes, for
// a URL without a host, and for an authority that is not a plain host and port (user
// information, percent escapes, backslashes, ...): such an address has no origin, so it is
// never the same origin as another.
std::optional<std::string> urlOrigin(std::string_view url);
// Whether both URLs have an origin and it is the same.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace plat
