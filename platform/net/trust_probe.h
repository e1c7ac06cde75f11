// Internal helpers of the TLS side of the loaders (not for use above net).
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

namespace plat::netdetail {

void ensureCurlInit();

// Verification on (peer and host name) with the current trusted roots.
void applyTLSSettings(CURL* easy);

// Records the certificate chain the server presents, whatever the outcome
// of the handshake's own verification.
struct ChainRecorder {
  std::vector<std::string> der;  // leaf first
};
// Makes the handle a connect-only handshake that fills the recorder.
void configureTrustProbe(CURL* easy, ChainRecorder* recorder);

}  // namespace plat::netdetail

namespace plat {
std::optional<std::vector<std::string>> fetchPeerChain(const std::string& host, int port, double timeoutSeconds);
}
