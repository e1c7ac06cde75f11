/*
 * Answers HTTP and HTTPS requests on loopback from a table of pages and faults, and logs what came
 * in. A request on a listener thread first goes into the log and then gets its answer, chosen by
 * its path. Tests change the tables and read the log from their own threads, so both sides take
 * the host's one mutex, and each logged request wakes the waiters on its condition variable. Ports
 * exist only between start() and stop(), while pages, faults and the log outlast a stop.
 */
#include "tools/broker_site/broker_site.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "tools/broker_site/loopback_host.h"

namespace broker {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F would be where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Single-quoted JavaScript text.
std::string jsQuote(const std::string& s) {
  // Walks bytes, not characters. Other UTF-8 sequences pass through unchanged, and a quote or
  // backslash gains a backslash, so it's becomes 'it\'s'.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // U+2028 and U+2029 end a line inside an ES5 string literal.
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this skips all three bytes of the separator.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\x3c"; break;  // keeps "</script>" out of the markup
      default: out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // Both sides are lowered for the comparison. A header sent with an empty value gives the same
  // result as an absent one.
  std::string n = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == n) return v;
  }
  return {};
}

// State behind BrokerSite. The base's mu guards the four containers below, because handlers run on
// the listeners' threads while tests call in from others.
struct BrokerSite::Impl : LoopbackHost {
  explicit Impl(Options o) : LoopbackHost("broker-site", o.idleTimeout), options(o) {}

  Options options;
  std::map<std::string, Page> pages;
  // Keyed by path without query, like pages. A path may have a fault and no page.
  std::map<std::string, Fault> faults;
  std::vector<RecordedRequest> requests;
  // Filled from "/record" requests only; each of those is in requests as well.
  std::vector<std::string> records;

  void record(const std::string& listener, const httplib::Request& req) {
    RecordedRequest r;
    r.listener = listener;
    r.method = req.method;
    r.path = req.path;
    // The raw target is used for the query because it still has its percent escapes: "/p?a=%20" is
    // logged with the query "a=%20".
    std::string target = req.target;
    size_t q = target.find('?');
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four entries itself; the client never sent them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    // The entry is built before the lock is taken, so copying a large body doesn't hold up other
    // threads.
    std::lock_guard lock(mu);
    // Pushes the watchdog's deadline back; the notify below makes it work out the new one.
    lastActivity = std::chrono::steady_clock::now();
    // Must come before the move below, which empties r. Any method other than POST stores its
    // query.
    if (r.path == "/record") records.push_back(r.method == "POST" ? r.body : r.query);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // The page is copied out so the lock is free while the answer is made. Changing or removing
    // the page meanwhile doesn't disturb this answer.
    Page page;
    Fault fault = Fault::None;
    bool found = false;
    {
      std::lock_guard lock(mu);
      auto it = pages.find(req.path);
      if (it != pages.end()) {
        page = it->second;
        found = true;
      }
      auto f = faults.find(req.path);
      if (f != faults.end()) fault = f->second;
    }
    // Without a page of its own, "/record" answers "ok" before the faults are looked at, so a
    // fault on it takes effect only once a page is added there.
    if (req.path == "/record" && !found) {
      res.status = 200;
      res.set_content("ok", "text/plain");
      return;
    }
    switch (fault) {
      case Fault::Hang: {
        std::unique_lock lock(mu);
        // The wait releases mu, so other requests go on being logged. It ends at hangLimit, or
        // sooner when stopHost() sets stopping and notifies.
        cv.wait_for(lock, options.hangLimit, [&] { return stopping; });
        res.status = 200;
        res.set_content("late", "text/plain");
        return;
      }
      case Fault::CloseMidAnswer: {
        // With no page text, 4096 bytes stand in: the answer announces 4096, sends 2048 and then
        // drops. A one-byte body has half = 0 and drops before any body byte.
        std::string body = page.body.empty() ? std::string(4096, 'x') : page.body;
        size_t half = body.size() / 2;
        res.status = 200;
        res.set_content_provider(body.size(), page.contentType,
                                 [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < half) {
                                     sink.write(body.data() + offset, half - offset);
                                     return true;
                                   }
                                   return false;  // drops the connection
                                 });
        return;
      }
      case Fault::ServerError:
        res.status = 500;
        res.set_content(found && !page.body.empty() ? page.body : std::string("internal error"), "text/plain");
        return;
      case Fault::NonUtf8Body:
        res.status = 200;
        res.set_content(std::string("\xff\xfe\xc3\x28 \xa0\xa1 \xf8\x88\x80\x80\x80", 13), "text/plain; charset=utf-8");
        return;
      case Fault::None:
        break;
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = page.status;
    // Added one by one, so a name that appears twice, such as Set-Cookie, is sent twice.
    for (const auto& [k, v] : page.headers) res.headers.emplace(k, v);
    res.set_content(page.body, page.contentType);
  }

  // Hides the base's method of the same name and supplies the routes. All listeners share one
  // handler, which keeps the listener's name for the log.
  bool addListener(const std::string& name, std::unique_ptr<httplib::Server> server) {
    return LoopbackHost::addListener(name, std::move(server), [this](httplib::Server& srv, const std::string& listener) {
      // Recorded once the body is read, before any fault takes effect.
      auto handler = [this, listener](const httplib::Request& req, httplib::Response& res) {
        record(listener, req);
        serve(req, res);
      };
      // The pattern matches every path, so unknown ones reach serve() and are logged before their
      // 404.
      srv.Get(".*", handler);
      srv.Post(".*", handler);
      srv.Put(".*", handler);
      srv.Delete(".*", handler);
      srv.Options(".*", handler);
      srv.Patch(".*", handler);
    });
  }
};

BrokerSite::BrokerSite(Options options) : impl_(std::make_unique<Impl>(options)) {}

// The threads must be joined here: the base's destructor runs only after Impl's own maps and
// vectors are gone, and handlers use those.
BrokerSite::~BrokerSite() { stop(); }

bool BrokerSite::start() {
  Impl& m = *impl_;
  // The callback runs after the certificates are made, so dereferencing certs inside it is valid
  // when https is on. The first listener that fails ends the chain, and startHost() then stops
  // those already running.
  return m.startHost(m.options.https, [&m] {
    bool ok = m.addListener("http", std::make_unique<httplib::Server>());
    if (ok && m.options.https) {
      const CertificateSet& c = *m.certs;
      ok = m.addListener("https", std::make_unique<httplib::SSLServer>(c.serverCert.c_str(), c.serverKey.c_str())) &&
           m.addListener("untrusted",
                         std::make_unique<httplib::SSLServer>(c.untrustedCert.c_str(), c.untrustedKey.c_str())) &&
           m.addListener("wronghost",
                         std::make_unique<httplib::SSLServer>(c.wrongHostCert.c_str(), c.wrongHostKey.c_str()));
    }
    return ok;
  });
}

void BrokerSite::stop() { impl_->stopHost(); }

bool BrokerSite::running() const { return impl_->hostRunning(); }

std::string BrokerSite::lastError() const { return impl_->error; }

// These give 0 when there is no such listener: before start(), after stop(), or for the TLS ones
// with https off. After an idle stop the old number stays until stop() is called.
int BrokerSite::httpPort() const { return impl_->portOf("http"); }
int BrokerSite::httpsPort() const { return impl_->portOf("https"); }
int BrokerSite::untrustedPort() const { return impl_->portOf("untrusted"); }
int BrokerSite::wrongHostPort() const { return impl_->portOf("wronghost"); }

std::string BrokerSite::httpURL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort()) + path;
}
std::string BrokerSite::httpsURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort()) + path;
}
std::string BrokerSite::untrustedURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(untrustedPort()) + path;
}
std::string BrokerSite::wrongHostURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(wrongHostPort()) + path;
}

int BrokerSite::refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 9;  // discard port, not listened on in test machines
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() then reads which one. If either call
  // fails, 9 is returned.
  a.sin_port = 0;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

// Empty until start() has made the certificates, and with https off. The path stays valid after
// stop(), as the folder lives until destruction.
std::filesystem::path BrokerSite::caFile() const { return impl_->certs ? impl_->certs->caCert : std::filesystem::path(); }
std::filesystem::path BrokerSite::untrustedCAFile() const {
  return impl_->certs ? impl_->certs->untrustedCA : std::filesystem::path();
}
std::filesystem::path BrokerSite::certDir() const { return impl_->dir; }

void BrokerSite::addPage(const std::string& path, std::string body, std::string contentType) {
  Page p;
  p.body = std::move(body);
  p.contentType = std::move(contentType);
  addResponse(path, std::move(p));
}

// Replaces any page at that path. It can be called before start() or while the site runs; the next
// request sees it.
void BrokerSite::addResponse(const std::string& path, Page page) {
  std::lock_guard lock(impl_->mu);
  impl_->pages[path] = std::move(page);
}

void BrokerSite::setFault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  // None is stored as no entry. The page itself is untouched by a fault and is served again once
  // the fault is cleared.
  if (fault == Fault::None) {
    impl_->faults.erase(path);
  } else {
    impl_->faults[path] = fault;
  }
}

void BrokerSite::removePage(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->pages.erase(path);
  impl_->faults.erase(path);
}

std::vector<RecordedRequest> BrokerSite::requests() const {
  // Returns a copy, since listener threads may append as soon as the lock is released.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> BrokerSite::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t BrokerSite::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void BrokerSite::clearRequests() {
  std::lock_guard lock(impl_->mu);
  // Both logs go together; pages and faults stay.
  impl_->requests.clear();
  impl_->records.clear();
}

bool BrokerSite::waitForRequest(const std::string& path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Scans the whole log, so a request that came before the call counts and returns at once. Call
  // clearRequests() first to wait for a new one.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->requests.begin(), impl_->requests.end(),
                       [&](const RecordedRequest& r) { return r.path == path; });
  });
}

std::vector<std::string> BrokerSite::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::string BrokerSite::bridgeTestPage(const std::vector<std::string>& callbackNames,
                                       const std::vector<std::string>& bridgeURLs, const std::string& title) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  // Only "<" and "&" need escaping in a title: "<T>" becomes "&lt;T>".
  for (char c : title) {
    if (c == '<') html += "&lt;";
    else if (c == '&') html += "&amp;";
    else html += c;
  }
  // defineCallback('a.b') creates window.a if it is missing, then sets window.a.b to a function
  // that stores its arguments.
  html += "</title>\n<script>\n"
          "var received = [];\n"
          "function defineCallback(path) {\n"
          "  var parts = path.split('.'); var o = window;\n"
          "  for (var i = 0; i < parts.length - 1; i++) { if (!o[parts[i]]) { o[parts[i]] = {}; } o = o[parts[i]]; }\n"
          "  o[parts[parts.length - 1]] = function () {\n"
          "    var args = [];\n"
          "    for (var j = 0; j < arguments.length; j++) { args.push(arguments[j]); }\n"
          "    received.push({name: path, args: args});\n"
          "  };\n"
          "}\n"
          "function callBridge(url) { window.location.href = url; }\n";
  // Callbacks are defined in the head, before the body's script navigates, so they exist when a
  // bridge URL is answered.
  for (const auto& n : callbackNames) html += "defineCallback(" + jsQuote(n) + ");\n";
  html += "</script></head>\n<body><div id=\"status\">ready</div>\n<script>\n";
  for (const auto& u : bridgeURLs) html += "callBridge(" + jsQuote(u) + ");\n";
  html += "</script>\n</body></html>\n";
  return html;
}

}  // namespace broker
