// The server's certificate chain as presented in the TLS handshake, and its
// evaluation against the trusted roots.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat {

// Where trusted root certificates come from. When no bundle is set, the
// system's default store is used. Tests set their own test CA file.
class TrustSettings {
 public:
  static void setCABundlePath(std::optional<std::string> pemFile);
  static std::optional<std::string> caBundlePath();
};

struct TrustResult {
  bool trusted = false;
  int urlErrorCode = 0;   // urlerr::ServerCertificate... when not trusted
  std::string reason;     // readable verification failure
};

class ServerTrust {
 public:
  ServerTrust() = default;
  // DER-encoded certificates, leaf first.
  explicit ServerTrust(std::vector<std::string> derChain) : chain_(std::move(derChain)) {}
  const std::vector<std::string>& certificates() const { return chain_; }

  // Full verification with OpenSSL: chain to a trusted root of the current
  // bundle, validity dates, server purpose and host name (or IP address).
  TrustResult evaluate(const std::string& host) const;

  // Reads the chain a server presents (blocking, bounded by the time-out).
  // Nothing on connect failure or when no certificate was presented.
  static std::optional<ServerTrust> fetch(const std::string& host, int port, double timeoutSeconds);

 private:
  std::vector<std::string> chain_;
};

}  // namespace plat
