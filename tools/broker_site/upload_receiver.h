// A loopback HTTP or HTTPS receiver for uploads: it keeps every request exactly as the
// bytes arrived (request head and body, no multipart parsing, so any form the client
// sends is taken as it stands) and answers with a script: a body with any status and
// content type, bytes that are not UTF-8, a server error with a body, a connection
// closed without an answer, or no answer at all (until the hang limit or stop()). One
// connection at a time, one request per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/broker_site/broker_site.h"

namespace broker {

struct RawRequest {
  std::string head;    // request line and header lines, up to and without the empty line
  std::string method;
  std::string target;  // as sent, with the query
  Headers headers;     // in arrival order, as written
  std::string body;    // exactly Content-Length bytes
  std::string header(const std::string& name) const;  // first, case-insensitive; "" when absent
  bool hasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
  enum class Kind { Reply, Close, Hang };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string contentType = "application/json;charset=UTF-8";
  std::string body;

  static ScriptedAnswer json(std::string body, int status = 200);
  static ScriptedAnswer text(std::string body, int status = 200);
  static ScriptedAnswer nonUtf8();                    // 200, text/plain, invalid UTF-8 bytes
  static ScriptedAnswer serverError(std::string body);  // 500 with the body
  static ScriptedAnswer close();                      // reads the request, closes unanswered
  static ScriptedAnswer hang();                       // reads the request, answers nothing
};

class UploadReceiver {
 public:
  explicit UploadReceiver(std::chrono::milliseconds hangLimit = std::chrono::seconds(10));
  ~UploadReceiver();  // stop()
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts the receiving thread.
  bool start();
  // The same over TLS, with a certificate for 127.0.0.1 and localhost from a test CA made
  // for this receiver (caFile()); false when the certificates or the listener could not
  // be set up.
  bool startHttps();
  // Ends a hanging answer, stops the thread and joins it. Idempotent.
  void stop();
  int port() const;
  // "http://127.0.0.1:<port>" + path, or "https://..." after startHttps().
  std::string url(const std::string& path = "/upload") const;
  // The test CA (PEM) that an https client trusts; empty before startHttps().
  std::filesystem::path caFile() const;

  // The answer for every request from now on (default: json "{}").
  void setAnswer(ScriptedAnswer answer);
  // An answer for the next request only; queued answers go first, in order.
  void queueAnswer(ScriptedAnswer answer);

  std::vector<RawRequest> requests() const;
  size_t requestCount() const;
  // Waits (bounded) until at least n requests have been read whole.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker
