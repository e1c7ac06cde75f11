// Internal: the one curl worker thread that carries every transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/trust_probe.h"
#include "platform/net/url_request.h"

namespace plat::netdetail {

// One HTTP exchange (or a connect-only trust probe). Callbacks run on the worker thread.
struct Transfer {
  URLRequest request;
  bool probe = false;
  ChainRecorder recorder;
  std::chrono::milliseconds idleTimeout{60000};

  std::function<void(const URLResponse&)> onResponse;  // each final header block
  std::function<void(std::string)> onData;
  // error empty: finished; else the failure.
  std::function<void(std::optional<NetError>)> onComplete;

  // Worker-side state.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  int status = 0;
  HTTPHeaders headers;
  bool inHeaders = true;
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastDown = 0, lastUp = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::atomic<bool> aborted{false};
};

// Builds the curl handle for the transfer's request; false with an error when
// the request cannot be sent (bad URL, unsupported scheme).
bool prepare(Transfer& t, NetError& error);
// Adds a prepared transfer to the worker.
void submit(std::shared_ptr<Transfer> t);
// Stops a transfer; its onComplete is not called.
void abort(const std::shared_ptr<Transfer>& t);
NetError errorFromCurl(CURLcode code, const Transfer& t);

}  // namespace plat::netdetail
