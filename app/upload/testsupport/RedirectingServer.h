// A loopback HTTP or HTTPS server for upload tests that answers chosen paths with a
// redirect and every other path with 200 and "{}". It reads each request whole (head and
// Content-Length body, whatever the body's form) and records it. One connection at a
// time, one request per connection; the thread stops by a flag and a join.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class RedirectingServer {
 public:
  struct Request {
    std::string head;  // request line and headers, without the empty line
    std::string body;
  };

  RedirectingServer() = default;
  ~RedirectingServer() { stop(); }
  RedirectingServer(const RedirectingServer&) = delete;
  RedirectingServer& operator=(const RedirectingServer&) = delete;

  // Plain HTTP without a certificate, TLS with one (PEM files).
  bool start(const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& certAndKey = std::nullopt) {
    // TLS writes to a peer that has gone (the client's trust probe) must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (certAndKey) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certAndKey->first.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, certAndKey->second.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  // "http(s)://<host>:<port>" + path; host 127.0.0.1 unless given.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(ctx_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }

  // Requests to the path are answered with the status and "Location: <location>".
  void redirect(const std::string& path, const std::string& location, int status = 307) {
    std::lock_guard lock(mu_);
    redirects_[path] = {status, location};
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          // The client's trust probe ends its handshake early: not a request.
          SSL_free(ssl);
          ::close(c);
          ERR_clear_error();
          continue;
        }
      }
      serve(c, ssl);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  long readSome(int c, SSL* ssl, char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(c, buf, n, 0); }

  void writeAll(int c, SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                   : ::send(c, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void serve(int c, SSL* ssl) {
    std::string in;
    char buf[16384];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > (64u << 10)) return;
      long n = readSome(c, ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    r.head = in.substr(0, end);
    std::string lowerHead = r.head;
    for (char& ch : lowerHead) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    size_t at = lowerHead.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(lowerHead.c_str() + at + 17, nullptr, 10);
    if (length > (16u << 20)) return;
    r.body = in.substr(end + 4);
    while (r.body.size() < length) {
      long n = readSome(c, ssl, buf, sizeof buf);
      if (n <= 0) return;
      r.body.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = r.head.find(' ');
    size_t sp2 = r.head.find(' ', sp1 + 1);
    std::string target = sp1 == std::string::npos ? "" : r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    std::optional<std::pair<int, std::string>> to;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      auto it = redirects_.find(path);
      if (it != redirects_.end()) to = it->second;
    }
    std::string answer =
        to ? "HTTP/1.1 " + std::to_string(to->first) + " Moved\r\nLocation: " + to->second +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
           : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\n{}");
    writeAll(c, ssl, answer);
  }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
