// A handler of the URL loading system: one instance per request, started and stopped by
// the loader, reporting what it loads to the loader through its client.
#pragma once

#include <string>

#include "platform/net/url_request.h"

namespace plat {

// Whether the loader's own URL cache may keep an answer a handler hands on.
enum class URLCacheStoragePolicy { Allowed, AllowedInMemoryOnly, NotAllowed };

class URLProtocol;

// The loader's side of a handler. A handler calls these on the thread it was started on.
class URLProtocolClient {
 public:
  virtual ~URLProtocolClient() = default;
  virtual void didReceiveResponse(URLProtocol& protocol, const URLResponse& response,
                                  URLCacheStoragePolicy policy) = 0;
  virtual void didLoadData(URLProtocol& protocol, const std::string& bytes) = 0;
  virtual void didFinishLoading(URLProtocol& protocol) = 0;
  virtual void didFailWithError(URLProtocol& protocol, const NetError& error) = 0;
  // The load ends here; the loader stops this handler and starts one for `request`.
  virtual void wasRedirectedToRequest(URLProtocol& protocol, const URLRequest& request,
                                      const URLResponse& redirectResponse) = 0;
};

class URLProtocol {
 public:
  // The client must outlive the handler.
  URLProtocol(URLRequest request, URLProtocolClient* client)
      : request_(std::move(request)), client_(client) {}
  virtual ~URLProtocol() = default;
  URLProtocol(const URLProtocol&) = delete;
  URLProtocol& operator=(const URLProtocol&) = delete;

  const URLRequest& request() const { return request_; }
  URLProtocolClient* client() const { return client_; }

  virtual void startLoading() = 0;
  virtual void stopLoading() = 0;

 private:
  URLRequest request_;
  URLProtocolClient* client_;
};

}  // namespace plat
