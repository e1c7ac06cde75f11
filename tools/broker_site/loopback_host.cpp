/*
 * Runs the shared life cycle of the loopback servers: folder and certificates, then listeners,
 * watchdog and readiness wait. The watchdog only closes idle listeners; their threads are joined
 * and the list is cleared by stopHost(), which is therefore still needed after an idle stop. A
 * stopped host can be started again with the same folder and certificates, but on new ports.
 */
#include "tools/broker_site/loopback_host.h"

#include <stdlib.h>

#include <system_error>

namespace broker {

LoopbackHost::LoopbackHost(std::string prefix, std::chrono::milliseconds idle)
    : folderPrefix(std::move(prefix)), idleTimeout(idle) {}

LoopbackHost::~LoopbackHost() {
  stopHost();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

bool LoopbackHost::startHost(bool withCerts, const std::function<bool()>& addListeners) {
  if (running) return true;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (folderPrefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
      error = "no temporary folder";
      return false;
    }
    dir = tmpl;
  }
  if (withCerts && !certs) {
    certs = makeTestCertificates(dir, error);
    if (!certs) return false;
  }
  stopping = false;
  lastActivity = std::chrono::steady_clock::now();
  bool ok = addListeners();
  // Set even when a listener failed, because stopHost() returns early unless running is true and
  // the listeners already started need stopping.
  running = true;
  watchdog = std::thread([this] { runWatchdog(); });
  if (!ok) {
    std::string err = error;
    stopHost();
    error = err;
    return false;
  }
  // Wait (bounded) until every listener accepts.
  for (auto& l : listeners) {
    for (int i = 0; i < 200 && !l.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The idle time counts from when the listeners are ready.
  std::lock_guard lock(mu);
  lastActivity = std::chrono::steady_clock::now();
  cv.notify_all();
  return true;
}

bool LoopbackHost::addListener(const std::string& name, std::unique_ptr<httplib::Server> server,
                               const Routes& routes) {
  if (!server->is_valid()) {
    error = "listener " + name + " could not be set up";
    return false;
  }
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(5, 0);
  routes(*server, name);
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    error = "listener " + name + " could not bind";
    return false;
  }
  Listener l;
  l.name = name;
  l.port = port;
  // Moving the unique_ptr leaves the server where it is, so the thread's raw pointer stays valid
  // when the vector grows.
  httplib::Server* raw = server.get();
  l.server = std::move(server);
  l.thread = std::thread([raw] { raw->listen_after_bind(); });
  listeners.push_back(std::move(l));
  return true;
}

void LoopbackHost::stopHost() {
  {
    std::lock_guard lock(mu);
    if (!running) return;
    stopping = true;
    cv.notify_all();
  }
  // The watchdog walks listeners, so it has to end before the list is cleared. The lock is
  // released first, as the watchdog needs it to wake.
  if (watchdog.joinable()) watchdog.join();
  for (auto& l : listeners) l.server->stop();
  for (auto& l : listeners) {
    if (l.thread.joinable()) l.thread.join();
  }
  listeners.clear();
  std::lock_guard lock(mu);
  running = false;
}

bool LoopbackHost::hostRunning() const {
  std::lock_guard lock(mu);
  if (!running) return false;
  for (const auto& l : listeners) {
    // After an idle stop, running is still true; the closed servers are what make this false.
    if (!l.server->is_running()) return false;
  }
  return true;
}

int LoopbackHost::portOf(const std::string& name) const {
  for (const auto& l : listeners) {
    if (l.name == name) return l.port;
  }
  return 0;
}

void LoopbackHost::runWatchdog() {
  std::unique_lock lock(mu);
  while (!stopping) {
    auto deadline = lastActivity + idleTimeout;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A logged request wakes this early and the deadline is worked out anew: with 60 s idle, a
    // request at 50 s moves it to 110 s.
    cv.wait_until(lock, deadline);
  }
  bool idle = !stopping;
  lock.unlock();
  if (idle) {
    // Idle: close the listeners; stopHost() joins the threads.
    for (auto& l : listeners) l.server->stop();
  }
}

}  // namespace broker
