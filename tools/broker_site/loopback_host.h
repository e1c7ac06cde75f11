// What the loopback HTTPS peers share: a temporary folder with the test certificates,
// listeners on 127.0.0.1 (ephemeral ports) each served on its own thread, a watchdog
// that closes the listeners after a spell without requests, and a stop that joins
// every thread. A peer's state derives from it and keeps its own routes and records
// under the same mutex.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/broker_site/test_certificates.h"

namespace broker {

struct LoopbackHost {
  struct Listener {
    std::string name;
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };
  // Registers a listener's handlers; `name` is the listener's.
  using Routes = std::function<void(httplib::Server& server, const std::string& name)>;

  // The folder is made as "<folderPrefix>-XXXXXX" in the temporary directory.
  LoopbackHost(std::string folderPrefix, std::chrono::milliseconds idleTimeout);
  ~LoopbackHost();  // stopHost(), then the folder is removed
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Makes the folder (and, with withCerts, the certificates) once, runs addListeners,
  // starts the watchdog and waits (bounded) until every listener accepts. false with
  // `error` set; listeners already started are then stopped.
  bool startHost(bool withCerts, const std::function<bool()>& addListeners);
  // Binds one listener and starts its thread. One request a connection, so a stop never
  // waits for an idle keep-alive.
  bool addListener(const std::string& name, std::unique_ptr<httplib::Server> server, const Routes& routes);
  // Ends the watchdog, stops every listener and joins every thread. Idempotent.
  void stopHost();
  bool hostRunning() const;
  int portOf(const std::string& name) const;

  const std::string folderPrefix;
  const std::chrono::milliseconds idleTimeout;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // activity and stop
  std::vector<Listener> listeners;
  std::filesystem::path dir;
  std::optional<CertificateSet> certs;
  std::string error;
  bool running = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point lastActivity;  // under mu once started
  std::thread watchdog;

 private:
  void runWatchdog();
};

}  // namespace broker
