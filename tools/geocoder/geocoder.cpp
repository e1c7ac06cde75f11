#include "tools/geocoder/geocoder.h"

#include <httplib.h>
#include <json/json.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/broker_site/test_certificates.h"

namespace geocoder {

struct Geocoder::Impl {
  struct Listener {
    std::string name;
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };

  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string province = "P0", city = "C0";
  std::optional<std::string> body;
  Fault fault = Fault::None;
  std::vector<Query> queries;
  std::vector<Listener> listeners;
  std::filesystem::path dir;
  std::optional<broker::CertificateSet> certs;
  std::string error;
  bool running = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point lastActivity;
  std::thread watchdog;

  void serve(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    Query q;
    q.listener = name;
    q.path = req.path;
    size_t at = req.target.find('?');
    if (at != std::string::npos) q.query = req.target.substr(at + 1);
    std::unique_lock lock(mu);
    lastActivity = std::chrono::steady_clock::now();
    queries.push_back(q);
    cv.notify_all();
    if (req.path != kPath) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    switch (fault) {
      case Fault::Hang:
        cv.wait_for(lock, options.hangLimit, [&] { return stopping; });
        res.status = 200;
        res.set_content("{}", "application/json");
        return;
      case Fault::Status1:
        res.set_content("{\"status\":1}", "application/json");
        return;
      case Fault::NonJson:
        res.set_content("<html>no json</html>", "text/html");
        return;
      case Fault::None:
        break;
    }
    res.set_content(body ? *body : addressAnswer(province, city), "application/json");
  }

  bool addListener(const std::string& name, const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) {
      error = "listener " + name + " could not be set up";
      return false;
    }
    server->set_keep_alive_max_count(1);
    server->set_read_timeout(5, 0);
    server->Get(".*", [this, name](const httplib::Request& req, httplib::Response& res) { serve(name, req, res); });
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      error = "listener " + name + " could not bind";
      return false;
    }
    Listener l;
    l.name = name;
    l.port = port;
    httplib::Server* raw = server.get();
    l.server = std::move(server);
    l.thread = std::thread([raw] { raw->listen_after_bind(); });
    listeners.push_back(std::move(l));
    return true;
  }

  int portOf(const std::string& name) const {
    for (const auto& l : listeners)
      if (l.name == name) return l.port;
    return 0;
  }

  void runWatchdog() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto deadline = lastActivity + options.idleTimeout;
      if (std::chrono::steady_clock::now() >= deadline) break;
      cv.wait_until(lock, deadline);
    }
    bool idle = !stopping;
    lock.unlock();
    if (idle)
      for (auto& l : listeners) l.server->stop();
  }
};

Geocoder::Geocoder(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Geocoder::~Geocoder() {
  stop();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

bool Geocoder::start() {
  Impl& m = *impl_;
  if (m.running) return true;
  if (m.dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "geocoder-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      m.error = "no temporary folder";
      return false;
    }
    m.dir = tmpl;
  }
  if (!m.certs) {
    m.certs = broker::makeTestCertificates(m.dir, m.error);
    if (!m.certs) return false;
  }
  m.stopping = false;
  bool ok = m.addListener("trusted", m.certs->serverCert, m.certs->serverKey) &&
            m.addListener("untrusted", m.certs->untrustedCert, m.certs->untrustedKey);
  m.running = true;
  m.lastActivity = std::chrono::steady_clock::now();
  m.watchdog = std::thread([&m] { m.runWatchdog(); });
  if (!ok) {
    std::string err = m.error;
    stop();
    m.error = err;
    return false;
  }
  for (auto& l : m.listeners)
    for (int i = 0; i < 200 && !l.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(m.mu);
  m.lastActivity = std::chrono::steady_clock::now();
  m.cv.notify_all();
  return true;
}

void Geocoder::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (!m.running) return;
    m.stopping = true;
    m.cv.notify_all();
  }
  if (m.watchdog.joinable()) m.watchdog.join();
  for (auto& l : m.listeners) l.server->stop();
  for (auto& l : m.listeners)
    if (l.thread.joinable()) l.thread.join();
  m.listeners.clear();
  std::lock_guard lock(m.mu);
  m.running = false;
}

bool Geocoder::running() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->running) return false;
  for (const auto& l : impl_->listeners)
    if (!l.server->is_running()) return false;
  return true;
}

std::string Geocoder::lastError() const { return impl_->error; }
int Geocoder::port() const { return impl_->portOf("trusted"); }
int Geocoder::untrustedPort() const { return impl_->portOf("untrusted"); }
std::string Geocoder::endpoint() const { return "https://127.0.0.1:" + std::to_string(port()) + kPath; }
std::string Geocoder::untrustedEndpoint() const {
  return "https://127.0.0.1:" + std::to_string(untrustedPort()) + kPath;
}
std::filesystem::path Geocoder::caFile() const { return impl_->certs ? impl_->certs->caCert : std::filesystem::path(); }

void Geocoder::setAddress(std::string province, std::string city) {
  std::lock_guard lock(impl_->mu);
  impl_->province = std::move(province);
  impl_->city = std::move(city);
}
void Geocoder::setBody(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->body = std::move(body);
}
void Geocoder::setFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

std::vector<Query> Geocoder::queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}
void Geocoder::clearQueries() {
  std::lock_guard lock(impl_->mu);
  impl_->queries.clear();
}
bool Geocoder::waitForQueries(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->queries.size() >= n; });
}

std::string Geocoder::addressAnswer(const std::string& province, const std::string& city) {
  Json::Value component(Json::objectValue);
  component["province"] = province;
  component["city"] = city;
  Json::Value root(Json::objectValue);
  root["status"] = 0;
  root["result"]["addressComponent"] = component;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, root);
}

}  // namespace geocoder
