// A handler for the URL loading system that keeps a copy of HTTP(S) GET answers on disk
// and serves later GETs from it (never the start page), and fails at once when the host
// is unreachable and nothing is kept. Nothing registers it with the loader.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/webcache/QirCachedData.h"
#include "app/webcache/WebCacheFolder.h"
#include "platform/net/url_connection.h"
#include "platform/net/url_protocol.h"

// The header that marks the handler's own forwarded requests.
inline constexpr const char* kQirCacheHeader = "X-QirCache";

class QirCachingURLProtocol : public plat::URLProtocol, public plat::URLConnectionDelegate {
 public:
  QirCachingURLProtocol(const plat::URLRequest& request, plat::URLProtocolClient* client);
  ~QirCachingURLProtocol() override;

  static std::set<std::string> supportedSchemes();
  static void setSupportedSchemes(std::set<std::string> schemes);
  static bool canInitWithRequest(const plat::URLRequest& request);
  static plat::URLRequest canonicalRequestForRequest(const plat::URLRequest& request) { return request; }
  // The entries' folder (made 0700 when missing).
  static std::filesystem::path cacheFolder();

  void startLoading() override;
  void stopLoading() override;

  // Caches/NVLWebCachesFile/<sha1 of the URL>; makes the folder when missing.
  std::filesystem::path cachePathForRequest(const plat::URLRequest& request) const;
  // Whether the request's host is not reachable.
  bool useCache() const;
  void appendData(const std::string& bytes);

  // Forwarding connection.
  void willSendRequestForAuthenticationChallenge(plat::URLConnection& connection,
                                                 const plat::AuthenticationChallenge& challenge) override;
  std::optional<plat::URLRequest> willSendRequest(plat::URLConnection& connection, const plat::URLRequest& request,
                                                  const plat::URLResponse& redirectResponse) override;
  void didReceiveResponse(plat::URLConnection& connection, const plat::URLResponse& response) override;
  void didReceiveData(plat::URLConnection& connection, const std::string& bytes) override;
  void didFinishLoading(plat::URLConnection& connection) override;
  void didFailWithError(plat::URLConnection& connection, const plat::NetError& error) override;

  const std::shared_ptr<plat::URLConnection>& connection() const { return connection_; }

 private:
  void clear();
  bool storable() const;

  std::shared_ptr<plat::URLConnection> connection_;
  std::unique_ptr<std::string> data_;
  std::optional<plat::URLResponse> response_;
  bool tooLarge_ = false;
  bool ended_ = false;  // finished, failed, redirected or stopped: nothing more reaches the client
};
