/*
 * A background thread accepts loopback connections and serves them one after another: loop()
 * accepts, handle() reads one request through a Connection, records it and then sends or withholds
 * the scripted answer. The owner's calls and the thread share the recorded requests and the
 * answers under one mutex, and one condition variable signals both a new request and the stop.
 * startHttps() prepares a TLS context and then goes through start(), so both transports run the
 * same code. stop() raises the flag that the waits check, joins the thread and closes the
 * listening socket after that.
 */
#include "tools/broker_site/upload_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/broker_site/test_certificates.h"

namespace broker {
namespace {

// Compared before each read, so the buffer can pass it by up to one chunk of 16384 bytes before
// handle() gives up.
constexpr size_t kHeadLimit = 64 * 1024;
// 67108864 bytes. A larger announced length is answered with 413 before the rest of the body is
// read.
constexpr size_t kBodyLimit = 64u << 20;
// Covers the whole connection, from the handshake to the last byte of the reply, not each read by
// itself. A hanging answer is bounded by hangLimit instead.
constexpr auto kReadDeadline = std::chrono::seconds(10);

std::string lower(std::string s) {
  // Header bytes above 0x7F are negative where char is signed, and std::tolower is undefined for
  // such values; hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  // Without this return a value of blanks alone would reach substr() with npos and throw.
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One accepted connection, plain or TLS, on a non-blocking socket. Every wait is a poll of
// at most 50 ms, so a stop or the deadline is seen soon.
class Connection {
 public:
  // The descriptor is borrowed: loop() closes it after handle() returns. tls_ remembers that TLS
  // was asked for, so a failed SSL_new makes open() fail instead of letting the connection go on
  // in plain text.
  Connection(int fd, SSL_CTX* tls, const std::atomic<bool>& stopping,
             std::chrono::steady_clock::time_point deadline)
      : fd_(fd), tls_(tls != nullptr), stopping_(stopping), deadline_(deadline) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (tls) {
      ssl_.reset(SSL_new(tls));
      if (ssl_) SSL_set_fd(ssl_.get(), fd);
    }
  }
  ~Connection() {
    // OpenSSL reports an error for a shutdown during an unfinished handshake, so established_ is
    // checked. This runs while the socket is still open, since loop() closes it later.
    if (ssl_ && established_) SSL_shutdown(ssl_.get());  // the close alert; not waited for
  }

  // The TLS handshake (nothing to do for plain connections).
  bool open() {
    if (!tls_) return true;
    if (!ssl_) return false;
    while (live()) {
      // On a non-blocking socket the handshake usually stops several times to wait for the peer;
      // calling SSL_accept again continues where it stopped.
      int r = SSL_accept(ssl_.get());
      if (r == 1) return established_ = true;
      if (!waitFor(SSL_get_error(ssl_.get(), r))) return false;
    }
    return false;
  }

  // Appends what arrives next; false when the peer closed, on an error or at the deadline.
  bool readMore(std::string& buf) {
    char chunk[16384];
    while (live()) {
      if (ssl_) {
        int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n > 0) {
          buf.append(chunk, static_cast<size_t>(n));
          return true;
        }
        // A clean TLS close by the peer also ends here: it is neither WANT_READ nor WANT_WRITE, so
        // waitFor() gives false.
        if (!waitFor(SSL_get_error(ssl_.get(), n))) return false;
        continue;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      poll(POLLIN);
    }
    return false;
  }

  bool sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && live()) {
      if (ssl_) {
        // After a WANT result OpenSSL expects the same data again; done has not moved, so the
        // repeated call passes the same pointer and length.
        int n = SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (!waitFor(SSL_get_error(ssl_.get(), n))) return false;
        continue;
      }
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error here. SSL_write has no such flag,
      // which is why loop() blocks the signal.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      poll(POLLOUT);
    }
    return done == bytes.size();
  }

 private:
  bool live() const { return !stopping_ && std::chrono::steady_clock::now() < deadline_; }
  // The result of the poll is not needed: after an event or a timeout the caller checks live() and
  // tries its operation again.
  void poll(short events) {
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 50);
  }
  // Waits as the TLS layer asks; false for any other outcome (closed, error).
  bool waitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) {
      poll(POLLIN);
      return true;
    }
    if (sslError == SSL_ERROR_WANT_WRITE) {
      poll(POLLOUT);
      return true;
    }
    // The OpenSSL error queue belongs to the thread and SSL_get_error looks at it, so an entry
    // left behind could make the next connection misread a plain wait as a failure.
    ERR_clear_error();
    return false;
  }

  int fd_;
  bool tls_;
  const std::atomic<bool>& stopping_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool established_ = false;
};

}  // namespace

std::string RawRequest::header(const std::string& name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == n) return v;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one; header() gives "" for both.
bool RawRequest::hasHeader(const std::string& name) const {
  std::string n = lower(name);
  for (const auto& h : headers) {
    if (lower(h.first) == n) return true;
  }
  return false;
}

ScriptedAnswer ScriptedAnswer::json(std::string body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::text(std::string body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::nonUtf8() {
  // The byte 0xFF never occurs in UTF-8, so a strict decoder must reject this body. The explicit
  // size leaves out the terminating zero of the array.
  static const char bytes[] = "{\"resMap\":\xff\xfe\xc3\x28 \xa0\xa1}";
  return text(std::string(bytes, sizeof bytes - 1));
}

ScriptedAnswer ScriptedAnswer::serverError(std::string body) { return text(std::move(body), 500); }

ScriptedAnswer ScriptedAnswer::close() {
  ScriptedAnswer a;
  a.kind = Kind::Close;
  return a;
}

ScriptedAnswer ScriptedAnswer::hang() {
  ScriptedAnswer a;
  a.kind = Kind::Hang;
  return a;
}

// mu guards requests, answer and queued. The listener, port, TLS context and paths are written by
// the owner's calls while no thread runs, so the thread reads them without the lock.
struct UploadReceiver::Impl {
  std::chrono::milliseconds hangLimit;
  mutable std::mutex mu;
  // Has two kinds of waiters, a caller in waitForRequests() and a hanging answer in handle(), so
  // it is signalled with notify_all.
  mutable std::condition_variable cv;
  std::vector<RawRequest> requests;
  ScriptedAnswer answer = ScriptedAnswer::json("{}");
  std::deque<ScriptedAnswer> queued;
  std::atomic<bool> stopping{false};
  int listenFd = -1;
  int port = 0;
  std::thread thread;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls;  // set for https
  std::filesystem::path certDir;             // the test certificates of https
  std::filesystem::path caFile;

  ~Impl() {
    if (!certDir.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(certDir, ec);
    }
  }

  void reply(Connection& c, int status, const std::string& contentType, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    c.sendAll(out);
  }

  // Reads, checks, records, answers, in that order. A request refused with 400, 411 or 413, or cut
  // off early, is not recorded and uses up no queued answer.
  void handle(int fd) {
    Connection c(fd, tls.get(), stopping, std::chrono::steady_clock::now() + kReadDeadline);
    if (!c.open()) return;
    std::string buf;
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kHeadLimit || !c.readMore(buf)) return;
    }
    RawRequest req;
    req.head = buf.substr(0, headEnd);
    std::string rest = buf.substr(headEnd + 4);
    size_t lineEnd = req.head.find("\r\n");
    std::string requestLine = req.head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return reply(c, 400, "text/plain", "bad request");
    // For "POST /upload?x=1 HTTP/1.1" the spaces are at 4 and 16: the method is the first 4
    // characters, the target the 16 - 4 - 1 = 11 characters from position 5.
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? req.head.size() : lineEnd + 2;
    while (pos < req.head.size()) {
      size_t e = req.head.find("\r\n", pos);
      // The last header line has no CR LF of its own, because the head was cut before the empty
      // line.
      if (e == std::string::npos) e = req.head.size();
      std::string line = req.head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
      pos = e + 2;
    }
    if (lower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos)
      return reply(c, 411, "text/plain", "length required");
    size_t length = 0;
    std::string cl = req.header("Content-Length");
    if (!cl.empty()) {
      for (char digit : cl) {
        // std::stoull would accept a sign and wrap "-1" to a huge number, so anything but digits
        // is refused first.
        if (!std::isdigit(static_cast<unsigned char>(digit))) return reply(c, 400, "text/plain", "bad length");
      }
      // The digit count is tested first: 12 digits always fit, while a longer number could make
      // std::stoull throw and end the process from this thread.
      if (cl.size() > 12 || std::stoull(cl) > kBodyLimit) return reply(c, 413, "text/plain", "too large");
      length = static_cast<size_t>(std::stoull(cl));
    }
    // A client that sent Expect may hold its body back until this interim answer arrives.
    if (lower(req.header("Expect")) == "100-continue") c.sendAll("HTTP/1.1 100 Continue\r\n\r\n");
    // rest may already hold the start of the body, or all of it, from the read that completed the
    // head.
    while (rest.size() < length) {
      if (!c.readMore(rest)) return;
    }
    req.body = rest.substr(0, length);

    ScriptedAnswer a;
    {
      // Recording comes before answering, so a client that has its answer finds its request in
      // requests() without waiting.
      std::lock_guard lock(mu);
      if (!queued.empty()) {
        a = queued.front();
        queued.pop_front();
      } else {
        a = answer;
      }
      requests.push_back(std::move(req));
      cv.notify_all();
    }
    switch (a.kind) {
      case ScriptedAnswer::Kind::Reply: return reply(c, a.status, a.contentType, a.body);
      case ScriptedAnswer::Kind::Close: return;
      case ScriptedAnswer::Kind::Hang: {
        std::unique_lock lock(mu);
        // The wait releases mu, so the owner can still read requests or call stop() meanwhile.
        // Returning closes the connection unanswered.
        cv.wait_for(lock, hangLimit, [&] { return stopping.load(); });
        return;
      }
    }
  }

  void loop() {
    // A TLS write to a peer that has gone raises SIGPIPE in the writing thread: keep it
    // pending here (the write fails with EPIPE instead).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

UploadReceiver::UploadReceiver(std::chrono::milliseconds hangLimit) : impl_(std::make_unique<Impl>()) {
  impl_->hangLimit = hangLimit;
}

UploadReceiver::~UploadReceiver() { stop(); }

bool UploadReceiver::start() {
  Impl& m = *impl_;
  if (m.thread.joinable()) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the address lets the kernel choose a free one; getsockname writes the chosen port
  // back into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return false;
  }
  m.listenFd = fd;
  m.port = ntohs(a.sin_port);
  // Cleared before the thread starts, otherwise a start after stop() would leave loop() at once.
  m.stopping = false;
  m.thread = std::thread([&m] { m.loop(); });
  return true;
}

bool UploadReceiver::startHttps() {
  Impl& m = *impl_;
  // A receiver already running in plain HTTP is not switched over; the call gives false.
  if (m.thread.joinable()) return m.tls != nullptr;
  // The context outlives stop(), so a restarted receiver keeps the same test CA and clients can go
  // on using caFile().
  if (!m.tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "upload-receiver-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return false;
    m.certDir = tmpl;
    std::string error;
    std::optional<CertificateSet> certs = makeTestCertificates(m.certDir, error);
    if (!certs) return false;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certs->serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), certs->serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    m.caFile = certs->caCert;
    m.tls = std::move(ctx);
  }
  return start();
}

void UploadReceiver::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // Set under the mutex so that a hanging answer cannot test the flag, miss the signal and then
    // sleep until its limit.
    m.stopping = true;
    m.cv.notify_all();
  }
  // The thread still polls and accepts on listenFd, so the descriptor is closed after the join.
  if (m.thread.joinable()) m.thread.join();
  if (m.listenFd >= 0) {
    ::close(m.listenFd);
    m.listenFd = -1;
  }
}

int UploadReceiver::port() const { return impl_->port; }

std::string UploadReceiver::url(const std::string& path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) + path;
}

std::filesystem::path UploadReceiver::caFile() const { return impl_->caFile; }

void UploadReceiver::setAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(answer);
}

void UploadReceiver::queueAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(std::move(answer));
}

std::vector<RawRequest> UploadReceiver::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t UploadReceiver::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool UploadReceiver::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The condition is tested before the first wait, so requests that have already arrived give true
  // at once.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace broker
