#include "tools/geocoder/geocoder.h"

#include <httplib.h>
#include <json/json.h>

#include "tools/broker_site/loopback_host.h"

namespace geocoder {

struct Geocoder::Impl : broker::LoopbackHost {
  explicit Impl(Options o) : LoopbackHost("geocoder", o.idleTimeout), options(o) {}

  Options options;
  std::string province = "P0", city = "C0";
  std::optional<std::string> body;
  Fault fault = Fault::None;
  std::vector<Query> queries;

  void serve(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    Query q;
    q.listener = name;
    q.path = req.path;
    // Takes the text after the first '?' undecoded: "/geocoder/v2/?ak=K" gives "ak=K", and a
    // target without '?' leaves the query empty.
    size_t at = req.target.find('?');
    if (at != std::string::npos) q.query = req.target.substr(at + 1);
    std::unique_lock lock(mu);
    lastActivity = std::chrono::steady_clock::now();
    // Recorded before the path check and the fault, so a 404 or a hanging request also counts and
    // wakes waitForQueries().
    queries.push_back(q);
    cv.notify_all();
    if (req.path != kPath) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    switch (fault) {
      case Fault::Hang:
        // The wait releases the mutex, so setters and other requests can proceed meanwhile. Only
        // stopping ends it early; clearing the fault does not.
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
    // Tests whether a body is set, not whether it has text, so an empty string is sent as an empty
    // body.
    res.set_content(body ? *body : addressAnswer(province, city), "application/json");
  }

  bool addListener(const std::string& name, const std::filesystem::path& cert, const std::filesystem::path& key) {
    return LoopbackHost::addListener(
        name, std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()),
        [this](httplib::Server& server, const std::string& listener) {
          server.Get(".*", [this, listener](const httplib::Request& req, httplib::Response& res) {
            serve(listener, req, res);
          });
        });
  }
};

Geocoder::Geocoder(Options options) : impl_(std::make_unique<Impl>(options)) {}

// The handlers capture a raw Impl pointer, so the host is stopped while impl_ still exists.
Geocoder::~Geocoder() { stop(); }

bool Geocoder::start() {
  Impl& m = *impl_;
  // The certificate paths are read inside the callback, when startHost() runs it. If the first
  // listener fails, the second is not tried.
  return m.startHost(true, [&m] {
    return m.addListener("trusted", m.certs->serverCert, m.certs->serverKey) &&
           m.addListener("untrusted", m.certs->untrustedCert, m.certs->untrustedKey);
  });
}

void Geocoder::stop() { impl_->stopHost(); }

bool Geocoder::running() const { return impl_->hostRunning(); }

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
  // Counts the queries held now, so clearQueries() lowers the count; on timeout the result is
  // false.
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
