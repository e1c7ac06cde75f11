// A loopback reverse-geocoding service: HTTPS on 127.0.0.1 at an ephemeral port with a
// certificate from the broker site's test CA (and a second listener with an untrusted
// certificate). GET /geocoder/v2/ records the query and answers the address of the set
// province and city, or a scripted body, or a fault. It stops by itself when idle.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace geocoder {

inline constexpr const char* kPath = "/geocoder/v2/";

enum class Fault {
  None,
  Status1,  // {"status":1}
  NonJson,  // 200 with a body that is no JSON
  Hang,     // read the request, answer nothing until the hang limit or stop()
};

struct Options {
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds hangLimit{std::chrono::seconds(10)};
};

struct Query {
  std::string listener;  // "trusted" or "untrusted"
  std::string path;
  std::string query;     // without "?", as sent
};

class Geocoder {
 public:
  explicit Geocoder(Options options = {});
  ~Geocoder();  // stop(), then the certificate folder is removed
  Geocoder(const Geocoder&) = delete;
  Geocoder& operator=(const Geocoder&) = delete;

  bool start();  // false with lastError() set
  void stop();   // joins every thread; idempotent
  bool running() const;
  std::string lastError() const;

  int port() const;
  int untrustedPort() const;
  // "https://127.0.0.1:<port>/geocoder/v2/"
  std::string endpoint() const;
  std::string untrustedEndpoint() const;
  std::filesystem::path caFile() const;  // the test CA to trust

  // The answer: {"status":0,"result":{"addressComponent":{"province":P,"city":C}}}.
  void setAddress(std::string province, std::string city);
  // A body sent as it stands instead (nothing: back to the address).
  void setBody(std::optional<std::string> body);
  void setFault(Fault fault);

  std::vector<Query> queries() const;
  void clearQueries();
  // Waits (bounded) until at least n queries have arrived.
  bool waitForQueries(std::size_t n, std::chrono::milliseconds timeout) const;

  // The JSON text of an address answer, with the texts escaped.
  static std::string addressAnswer(const std::string& province, const std::string& city);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace geocoder
