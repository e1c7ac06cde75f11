// A loopback stand-in for the broker's web site: HTTP and HTTPS listeners on
// 127.0.0.1 (ephemeral ports), certificates made at start from a test CA, ES5
// test pages, a record of every request, and fault modes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace broker {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string listener;  // "http", "https", "untrusted", "wronghost"
  std::string method;
  std::string path;      // without the query
  std::string query;     // without "?", as sent
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;  // first, case-insensitive; "" when absent
};

struct Page {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  Headers headers;  // extra answer headers (Set-Cookie, Cache-Control, ...)
};

enum class Fault {
  None,
  Hang,            // accept, read the request, answer nothing until the hang limit or stop()
  CloseMidAnswer,  // announce the body's full length, send a part, close
  ServerError,     // 500 with the page's body (or a short text)
  NonUtf8Body,     // 200 with bytes that are not UTF-8
};

struct Options {
  // The site stops by itself after this long without a request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Upper bound of a hanging answer.
  std::chrono::milliseconds hangLimit{std::chrono::seconds(10)};
  bool https = true;  // also start the three TLS listeners
};

class BrokerSite {
 public:
  explicit BrokerSite(Options options = {});
  ~BrokerSite();  // stop(), then the certificate folder is removed
  BrokerSite(const BrokerSite&) = delete;
  BrokerSite& operator=(const BrokerSite&) = delete;

  // Makes the certificates and binds the listeners; false with lastError() set.
  bool start();
  // Stops every listener and joins every thread. Idempotent.
  void stop();
  bool running() const;
  std::string lastError() const;

  int httpPort() const;
  int httpsPort() const;      // certificate for 127.0.0.1 and localhost from the test CA
  int untrustedPort() const;  // certificate for 127.0.0.1 from a CA nobody trusts
  int wrongHostPort() const;  // certificate from the test CA for another host name

  // "http://127.0.0.1:<port>" + path (path starts with "/").
  std::string httpURL(const std::string& path = "/") const;
  std::string httpsURL(const std::string& path = "/") const;
  std::string untrustedURL(const std::string& path = "/") const;
  std::string wrongHostURL(const std::string& path = "/") const;
  // A loopback port nothing listens on (connections are refused).
  static int refusedPort();

  std::filesystem::path caFile() const;  // the test CA (PEM) tests trust
  std::filesystem::path untrustedCAFile() const;
  std::filesystem::path certDir() const;

  // Pages are served on every listener; a path is matched without its query.
  void addPage(const std::string& path, std::string body, std::string contentType = "text/html; charset=utf-8");
  void addResponse(const std::string& path, Page page);
  void setFault(const std::string& path, Fault fault);
  void removePage(const std::string& path);

  // Every request that reached a listener, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();
  // Waits (bounded) until a request to that path has arrived.
  bool waitForRequest(const std::string& path, std::chrono::milliseconds timeout) const;

  // What pages posted back: the body of each POST to "/record", or the query of a GET.
  std::vector<std::string> records() const;

  // An ES5 page that defines each callback (dotted names allowed) to store
  // {name, args} in the global array `received`, then navigates to each bridge
  // URL in turn. `received` and `callBridge(url)` are there for tests.
  static std::string bridgeTestPage(const std::vector<std::string>& callbackNames,
                                    const std::vector<std::string>& bridgeURLs, const std::string& title = "Broker");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker
