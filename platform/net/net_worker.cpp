/*
 * Runs HTTP transfers on one background thread around a single libcurl multi handle. A caller
 * fills a Transfer, has prepare check the request and build its easy handle, then calls submit to
 * queue it. The worker adds it to the multi handle, where the header, write and progress callbacks
 * feed onResponse and onData. A transfer that finishes, fails or goes idle ends in onComplete, an
 * aborted one without it. Other threads reach the worker through the locked queue, atomic flags
 * and a wake-up.
 */
#include "platform/net/net_worker.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/cookie_storage.h"
#include "platform/net/url_cache.h"
#include "platform/net/url_connection.h"

namespace plat::netdetail {
namespace {

constexpr size_t kMaxHeaders = 256;

// An HTTP token (method or header name): visible characters except separators.
bool isToken(const std::string& s) {
  if (s.empty() || s.size() > 256) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return false;
  }
  return true;
}

// libcurl hands over one header line per call and fails the transfer on a return value other than
// n.
size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  t->lastActivity = std::chrono::steady_clock::now();
  std::string line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts a new block, so headers of an interim answer such as 100 do not mix
    // with the final ones.
    t->headers.clear();
    t->inHeaders = true;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      int code = 0;
      // Reads at most three digits: in "HTTP/1.1 200 OK" the space is at 8, so indexes 9 to 11
      // give 200.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return n;
  }
  if (line.empty()) {
    // Interim 1xx blocks end without a response. Clearing inHeaders keeps the blank line after
    // chunked trailers from reporting a second one.
    if (t->inHeaders && t->status >= 200) {
      t->inHeaders = false;
      URLResponse r;
      r.url = t->request.url;
      r.statusCode = t->status;
      r.headers = t->headers;
      if (t->onResponse) t->onResponse(r);
    }
    return n;
  }
  size_t colon = line.find(':');
  // Headers past the limit are dropped without failing the transfer.
  if (colon != std::string::npos && t->headers.size() < kMaxHeaders) {
    std::string name = line.substr(0, colon);
    size_t b = colon + 1;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    t->headers.emplace_back(name, line.substr(b));
  }
  return n;
}

size_t onWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  t->lastActivity = std::chrono::steady_clock::now();
  // A count short of n makes libcurl end the transfer with a write error; finish then skips
  // onComplete because the flag is set.
  if (t->aborted.load()) return 0;
  if (n > 0 && t->onData) t->onData(std::string(ptr, n));
  return n;
}

// Upload and download progress both count as activity for the idle time-out.
int onProgress(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(clientp);
  // An aborted transfer is not ended here: libcurl loses memory when this
  // callback aborts a transfer that has already read its whole answer. The
  // write callback and the worker's own sweep end it instead.
  if (t->aborted.load()) return 0;
  // libcurl also calls this when no bytes move, so only changed counters refresh the clock;
  // otherwise the idle time-out would not fire.
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastActivity = std::chrono::steady_clock::now();
  }
  return 0;
}

class Worker {
 public:
  Worker() {
    // Made first so that they outlive the worker at process exit.
    HTTPCookieStorage::shared();
    URLCache::shared();
    ensureCurlInit();
    multi_ = curl_multi_init();
    // Started last, because loop uses multi_ and the other members at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~Worker() {
    // The flag is set before the wake-up so that loop sees it on leaving the poll. The join lets
    // loop free its easy handles before the multi handle goes.
    stop_.store(true);
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void wake() { curl_multi_wakeup(multi_); }

 private:
  void finish(const std::shared_ptr<Transfer>& t, std::optional<NetError> err) {
    // libcurl wants the handle out of the multi before it is freed. The error must already be
    // built, since errorFromCurl may read the easy handle.
    curl_multi_remove_handle(multi_, t->easy);
    cleanupHandle(*t);
    if (!t->aborted.load() && t->onComplete) t->onComplete(std::move(err));
    // Releases whatever the callbacks captured, which breaks the cycle if one of them holds this
    // Transfer.
    t->onResponse = nullptr;
    t->onData = nullptr;
    t->onComplete = nullptr;
  }

  static void cleanupHandle(Transfer& t) {
    // The easy handle goes first because it still refers to the header list.
    if (t.easy) curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
  }

  void loop() {
    while (!stop_.load()) {
      {
        std::lock_guard lock(mu_);
        while (!incoming_.empty()) {
          auto t = std::move(incoming_.front());
          incoming_.pop_front();
          // Time spent in the queue does not count towards the idle time-out.
          t->lastActivity = std::chrono::steady_clock::now();
          if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
            active_.push_back(std::move(t));
          } else {
            cleanupHandle(*t);
            NetError e{urlerr::Unknown, kURLErrorDomain, "the transfer could not start", t->request.url};
            if (t->onComplete && !t->aborted.load()) t->onComplete(e);
          }
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](const std::shared_ptr<Transfer>& t) { return t->easy == msg->easy_handle; });
        if (it == active_.end()) continue;
        // This copy keeps the Transfer alive after the erase, as in the sweep below.
        auto t = *it;
        active_.erase(it);
        // Read before finish, since removing the handle invalidates msg.
        CURLcode code = msg->data.result;
        std::optional<NetError> err;
        if (code != CURLE_OK) err = errorFromCurl(code, *t);
        finish(t, std::move(err));
      }
      // Aborted transfers and idle time-outs.
      auto now = std::chrono::steady_clock::now();
      // Runs after the finished messages, so a transfer that is already done reports its result
      // and not a time-out.
      for (auto it = active_.begin(); it != active_.end();) {
        auto t = *it;
        if (t->aborted.load()) {
          it = active_.erase(it);
          finish(t, std::nullopt);
          continue;
        }
        if (now - t->lastActivity > t->idleTimeout) {
          it = active_.erase(it);
          finish(t, NetError{urlerr::TimedOut, kURLErrorDomain, "The request timed out.", t->request.url});
          continue;
        }
        ++it;
      }
      // With transfers active, 20 ms bounds how late the sweep notices an idle one. With none, a
      // longer wait does no harm because submit wakes the poll.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 200 : 20, nullptr);
    }
    // Transfers still open at shutdown are freed without a call to onComplete.
    for (auto& t : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      cleanupHandle(*t);
    }
    active_.clear();
    std::lock_guard lock(mu_);
    for (auto& t : incoming_) cleanupHandle(*t);
    incoming_.clear();
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Guarded by mu_; submit fills it and loop empties it.
  std::deque<std::shared_ptr<Transfer>> incoming_;
  // Touched only on the worker thread, so it needs no lock. It keeps alive the Transfers that
  // libcurl knows by raw address.
  std::vector<std::shared_ptr<Transfer>> active_;
};

Worker& worker() {
  static Worker w;
  return w;
}

}  // namespace

NetError errorFromCurl(CURLcode code, const Transfer& t) {
  NetError e;
  e.failingURL = t.request.url;
  // libcurl's detailed text for this transfer wins over the generic text for the code.
  e.message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.code = urlerr::TimedOut; break;
    case CURLE_COULDNT_RESOLVE_HOST: e.code = urlerr::CannotFindHost; break;
    case CURLE_COULDNT_CONNECT: e.code = urlerr::CannotConnectToHost; break;
    case CURLE_UNSUPPORTED_PROTOCOL: e.code = urlerr::UnsupportedURL; break;
    case CURLE_URL_MALFORMAT: e.code = urlerr::BadURL; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: e.code = urlerr::NetworkConnectionLost; break;
    case CURLE_WEIRD_SERVER_REPLY: e.code = urlerr::BadServerResponse; break;
    case CURLE_TOO_MANY_REDIRECTS: e.code = urlerr::HTTPTooManyRedirects; break;
    case CURLE_BAD_CONTENT_ENCODING: e.code = urlerr::CannotDecodeContentData; break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long vr = X509_V_OK;
      // The result stays X509_V_OK when the chain passed but another check, such as the host name,
      // failed; the default case then reports an untrusted certificate.
      if (t.easy) curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &vr);
      switch (vr) {
        case X509_V_ERR_CERT_HAS_EXPIRED: e.code = urlerr::ServerCertificateHasBadDate; break;
        case X509_V_ERR_CERT_NOT_YET_VALID: e.code = urlerr::ServerCertificateNotYetValid; break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: e.code = urlerr::ServerCertificateHasUnknownRoot; break;
        default: e.code = urlerr::ServerCertificateUntrusted; break;
      }
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: e.code = urlerr::SecureConnectionFailed; break;
    default: e.code = urlerr::Unknown; break;
  }
  return e;
}

bool prepare(Transfer& t, NetError& error) {
  ensureCurlInit();
  error = NetError{};
  error.failingURL = t.request.url;
  auto parts = parseURL(t.request.url);
  std::string scheme = lowercaseScheme(t.request.url);
  if (!parts || parts->host.empty()) {
    // With an empty host, "http" gives BadURL and "ftp" gives UnsupportedURL. A URL that does not
    // parse is BadURL whatever its scheme.
    error.code = scheme.empty() || (scheme != "http" && scheme != "https") ? urlerr::UnsupportedURL : urlerr::BadURL;
    if (!parts) error.code = urlerr::BadURL;
    error.message = "unsupported URL";
    return false;
  }
  if (scheme != "http" && scheme != "https") {
    error.code = urlerr::UnsupportedURL;
    error.message = "unsupported URL";
    return false;
  }
  for (char c : t.request.url) {
    // Refuses spaces and control characters; bytes from 0x80 up pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      error.code = urlerr::BadURL;
      error.message = "bad URL";
      return false;
    }
  }
  // The method goes into the request line as it stands: only a token may.
  if (!t.request.method.empty() && !isToken(t.request.method)) {
    error.code = urlerr::BadURL;
    error.message = "bad request method";
    return false;
  }
  CURL* e = curl_easy_init();
  if (!e) {
    error.code = urlerr::Unknown;
    error.message = "out of memory";
    return false;
  }
  // From here the Transfer holds the handle, and the worker's cleanupHandle frees it. The failure
  // returns above leave no new handle behind.
  t.easy = e;
  double scale = netTimeoutScale();
  // An interval of 0 or less means 60 seconds: with a scale of 1 that is 60000 ms, used both as
  // idle limit and as connect limit.
  double seconds = t.request.timeoutInterval > 0 ? t.request.timeoutInterval : 60.0;
  long ms = static_cast<long>(seconds * scale * 1000.0);
  if (ms < 1) ms = 1;
  t.idleTimeout = std::chrono::milliseconds(ms);
  curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps the addresses of errbuf and of t, so the Transfer must not move or die before
  // its handle is freed.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // A probe carries no HTTP exchange and gets no data callbacks, so its idle time runs from the
  // moment the worker adds it.
  if (t.probe) {
    configureTrustProbe(e, &t.recorder);
    return true;
  }
  applyTLSSettings(e);
  // A 3xx answer therefore reaches onResponse like any other final status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  const std::string& m = t.request.method;
  if (m == "GET" || m.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // libcurl does not copy the body, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  }
  curl_slist* list = nullptr;
  bool hasExpect = false;
  for (const auto& [k, v] : t.request.headers) {
    // Skips the header without an error. A CR or LF in a value would end the line and let the rest
    // pass as another header.
    if (!isToken(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    std::string lk = k;
    for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == "expect") hasExpect = true;
    // libcurl reads "Name:" as an order to remove a header; "Name;" sends it with an empty value.
    list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // Turns off libcurl's own "Expect: 100-continue", which can hold back a body while it waits for
  // an interim answer.
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  t.headerList = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return true;
}

void submit(std::shared_ptr<Transfer> t) { worker().submit(std::move(t)); }

void abort(const std::shared_ptr<Transfer>& t) {
  if (!t) return;
  // Only marks and wakes: the handle belongs to the worker thread, which frees it in its next
  // sweep or when the write callback stops it.
  t->aborted.store(true);
  worker().wake();
}

}  // namespace plat::netdetail
