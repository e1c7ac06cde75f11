/*
 * Judges a server's certificate chain with OpenSSL, apart from any live connection.
 * ServerTrust::fetch obtains the chain through fetchPeerChain, and evaluate checks the stored DER
 * certificates against a host name and the roots current at that moment. The choice of roots is
 * process-wide state behind a mutex, which the TLS setup of the transfers reads as well.
 */
#include "platform/net/server_trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "platform/net/trust_probe.h"
#include "platform/net/url_request.h"

namespace plat {
namespace {

std::mutex gTrustMu;
// Empty means the system's default roots.
std::optional<std::string> gCABundle;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null for bytes that do not parse or are too long for the length argument. d2i_X509
// advances p, so it gets a copy of the data pointer.
X509Ptr fromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Takes bare addresses only: "::1" matches, "[::1]" does not.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Codes that mean no path to a known root share one result; those not listed, a host name mismatch
// among them, become untrusted.
int mapVerifyError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return urlerr::ServerCertificateHasBadDate;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return urlerr::ServerCertificateNotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return urlerr::ServerCertificateHasUnknownRoot;
    default:
      return urlerr::ServerCertificateUntrusted;
  }
}

}  // namespace

void TrustSettings::setCABundlePath(std::optional<std::string> pemFile) {
  std::lock_guard lock(gTrustMu);
  // Affects later evaluations and handles configured afterwards, not handles already set up.
  gCABundle = std::move(pemFile);
}

std::optional<std::string> TrustSettings::caBundlePath() {
  std::lock_guard lock(gTrustMu);
  return gCABundle;
}

TrustResult ServerTrust::evaluate(const std::string& host) const {
  TrustResult result;
  // Refusal is the starting point: each early return leaves trusted false, and only a verify
  // result of 1 sets it.
  result.urlErrorCode = urlerr::ServerCertificateUntrusted;
  if (chain_.empty()) {
    result.reason = "no certificate";
    return result;
  }
  if (host.empty()) {
    result.reason = "no host name to check";
    return result;
  }
  X509Ptr leaf = fromDer(chain_[0]);
  if (!leaf) {
    result.reason = "unreadable certificate";
    return result;
  }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  // Starts at 1 because the leaf is passed separately. These certificates only help to build a
  // path and do not count as roots.
  for (size_t i = 1; i < chain_.size(); ++i) {
    X509Ptr c = fromDer(chain_[i]);
    if (!c) {
      result.reason = "unreadable certificate in chain";
      return result;
    }
    if (sk_X509_push(untrusted.get(), c.get()) <= 0) {
      result.reason = "out of memory";
      return result;
    }
    // The stack owns the certificate once the push has succeeded. Without the release it would be
    // freed twice; released earlier, it would leak on a failed push.
    c.release();
  }
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) {
    result.reason = "out of memory";
    return result;
  }
  auto bundle = TrustSettings::caBundlePath();
  // A bundle replaces the system roots and does not add to them.
  int loaded = bundle ? X509_STORE_load_file(store.get(), bundle->c_str()) : X509_STORE_set_default_paths(store.get());
  if (loaded != 1) {
    // OpenSSL's error queue is per thread, so leftovers could be mistaken for errors of a later
    // TLS call.
    ERR_clear_error();
    result.reason = "trusted roots could not be read";
    result.urlErrorCode = urlerr::ServerCertificateHasUnknownRoot;
    return result;
  }
  // Declared after the store, leaf and stack it borrows, so it is destroyed before them.
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    result.reason = "verification could not start";
    return result;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An address must match an IP entry of the certificate, a name a DNS entry, hence two different
  // calls.
  int hostSet = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (hostSet != 1) {
    ERR_clear_error();
    result.reason = "bad host name";
    return result;
  }
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) {
    result.trusted = true;
    result.urlErrorCode = 0;
    return result;
  }
  int err = X509_STORE_CTX_get_error(ctx.get());
  result.urlErrorCode = mapVerifyError(err);
  result.reason = X509_verify_cert_error_string(err);
  ERR_clear_error();
  return result;
}

std::optional<ServerTrust> ServerTrust::fetch(const std::string& host, int port, double timeoutSeconds) {
  auto chain = fetchPeerChain(host, port, timeoutSeconds);
  // An empty chain counts as a failed fetch, so a returned ServerTrust holds at least one
  // certificate.
  if (!chain || chain->empty()) return std::nullopt;
  return ServerTrust(std::move(*chain));
}

}  // namespace plat
