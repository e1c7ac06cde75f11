/*
 * Sets up certificate checking on curl handles and captures the chain a server presents.
 * configureTrustProbe installs sslCtxHook, which libcurl calls before the handshake; the hook
 * attaches the recorder to the SSL_CTX and sets recordingVerify, which copies the certificates
 * during verification. fetchPeerChain runs this as one blocking call, while the worker uses the
 * same setup for its probe transfers.
 */
#include "platform/net/trust_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "platform/net/server_trust.h"

namespace plat::netdetail {
namespace {

int recorderIndex() {
  // Reserved once per process, so that sslCtxHook and recordingVerify use the same slot.
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string toDer(X509* cert) {
  // The first call only measures; the second writes and advances p. A certificate that cannot be
  // encoded gives an empty string.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

int recordingVerify(int preverifyOk, X509_STORE_CTX* ctx) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return preverifyOk;
  auto* rec = static_cast<ChainRecorder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), recorderIndex()));
  // OpenSSL calls back several times per handshake; recording only into an empty list prevents
  // duplicates.
  if (rec && rec->der.empty()) {
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx);
    if (presented && sk_X509_num(presented) > 0) {
      for (int i = 0; i < sk_X509_num(presented); ++i) rec->der.push_back(toDer(sk_X509_value(presented, i)));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) {
      rec->der.push_back(toDer(leaf));
    }
  }
  // The handshake's own verdict stands; the chain is judged by ServerTrust::evaluate.
  return preverifyOk;
}

CURLcode sslCtxHook(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The SSL_CTX stores just the pointer, so the recorder must outlive the handshake.
  SSL_CTX_set_ex_data(ctx, recorderIndex(), userptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, recordingVerify);
  return CURLE_OK;
}

}  // namespace

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyTLSSettings(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read at each call, so a new bundle applies to the next handle. libcurl copies the path.
  if (auto bundle = TrustSettings::caBundlePath()) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str());
}

void configureTrustProbe(CURL* easy, ChainRecorder* recorder) {
  applyTLSSettings(easy);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  // A reused connection or a resumed session would skip the certificate exchange and leave the
  // recorder empty.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslCtxHook);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, recorder);
}

}  // namespace plat::netdetail

namespace plat {

std::optional<std::vector<std::string>> fetchPeerChain(const std::string& host, int port, double timeoutSeconds) {
  netdetail::ensureCurlInit();
  CURL* easy = curl_easy_init();
  if (!easy) return std::nullopt;
  netdetail::ChainRecorder rec;
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url = "https://" + h + ":" + std::to_string(port) + "/";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  long ms = static_cast<long>(timeoutSeconds * 1000);
  // libcurl takes 0 as no time-out, so 0.0004 seconds becomes 1 ms.
  if (ms <= 0) ms = 1;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
  netdetail::configureTrustProbe(easy, &rec);
  // The result is ignored because a handshake that fails verification can still have filled the
  // recorder.
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (rec.der.empty()) return std::nullopt;
  return rec.der;
}

}  // namespace plat
