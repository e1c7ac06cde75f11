#include "platform/net/url_request.h"

namespace plat {
std::optional<std::string> URLRequest::header(std::string_view) const { return std::nullopt; }
void URLRequest::setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
std::string URLRequest::scheme() const { return {}; }
std::string URLRequest::host() const { return {}; }
std::optional<std::string> URLResponse::header(std::string_view) const { return std::nullopt; }
std::string URLResponse::mimeType() const { return {}; }
long long URLResponse::expectedContentLength() const { return -1; }
std::optional<URLParts> parseURL(std::string_view) { return std::nullopt; }
std::string resolveURL(std::string_view, std::string_view ref) { return std::string(ref); }
}  // namespace plat
