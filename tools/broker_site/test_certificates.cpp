/*
 * Makes two separate test CAs and three server certificates with OpenSSL, and writes them as PEM
 * files for the TLS listeners and their clients. One server certificate is good, one is from the
 * same CA but for another host name, and one has the right names but comes from the second CA.
 * Everything is built in memory before the first file is written. The CA keys are never written,
 * so they are gone when the function returns.
 */
#include "tools/broker_site/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace broker {
namespace {

// Deleters for unique_ptr, so each early return frees the OpenSSL objects made so far.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Adds one extension given in OpenSSL's text form. The context tells it which certificates to take
// key identifiers from: cert for its own, issuer for the authority's.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext() stores a copy, so ext is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer/issuerKey empty: self-signed CA.
Cert makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, to allow for clocks that differ a little, until three days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3L * 24 * 3600);
  // Must precede the extensions, because the "hash" subject key identifier is computed from this
  // key.
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its issuer name is its own subject, which
  // is already filled in here.
  X509* signer = issuer ? issuer : c.get();
  EVP_PKEY* signerKey = issuer ? issuerKey : key;
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = ok && addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && addExt(c.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, which is why the CA branch adds one.
    ok = ok && addExt(c.get(), signer, NID_authority_key_identifier, "keyid");
    if (san) ok = ok && addExt(c.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last, since the signature covers all fields and extensions. X509_sign() returns
  // the signature's size, or 0 on failure.
  if (!ok || X509_sign(c.get(), signerKey, EVP_sha256()) <= 0) return nullptr;
  return c;
}

bool writeCert(const std::filesystem::path& p, X509* c) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, c) == 1;
  // fclose() comes first in the expression so the file is closed even after a failed write. Its
  // result counts too, as buffered data may only fail to reach the disk at this point.
  return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::filesystem::path& p, EVP_PKEY* k) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  // No cipher is given, so the key is stored unencrypted and a server can load it without a
  // passphrase.
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::optional<CertificateSet> makeTestCertificates(const std::filesystem::path& dir, std::string& error) {
  CertificateSet s;
  s.caCert = dir / "test-ca.pem";
  s.serverCert = dir / "server.pem";
  s.serverKey = dir / "server.key";
  s.wrongHostCert = dir / "wrong-host.pem";
  s.wrongHostKey = dir / "wrong-host.key";
  s.untrustedCA = dir / "untrusted-ca.pem";
  s.untrustedCert = dir / "untrusted.pem";
  s.untrustedKey = dir / "untrusted.key";

  Key caKey = newKey(), serverKey = newKey(), wrongKey = newKey(), otherCaKey = newKey(), untrustedKey = newKey();
  if (!caKey || !serverKey || !wrongKey || !otherCaKey || !untrustedKey) {
    error = "key generation failed";
    return std::nullopt;
  }
  Cert ca = makeCert(caKey.get(), "Loopback Test CA", 1, nullptr, nullptr, nullptr);
  Cert otherCa = makeCert(otherCaKey.get(), "Loopback Untrusted CA", 1, nullptr, nullptr, nullptr);
  if (!ca || !otherCa) {
    error = "CA certificate failed";
    return std::nullopt;
  }
  // Serial numbers need to differ only within one CA: 1, 2 and 3 are used under the first, and 2
  // appears again under the other.
  Cert server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), "IP:127.0.0.1,DNS:localhost");
  Cert wrong = makeCert(wrongKey.get(), "wrong-host.invalid", 3, ca.get(), caKey.get(), "DNS:wrong-host.invalid");
  Cert untrusted = makeCert(untrustedKey.get(), "127.0.0.1", 2, otherCa.get(), otherCaKey.get(),
                            "IP:127.0.0.1,DNS:localhost");
  if (!server || !wrong || !untrusted) {
    error = "server certificate failed";
    return std::nullopt;
  }
  // Stops at the first file that fails. Files already written stay in dir, which the caller owns.
  bool ok = writeCert(s.caCert, ca.get()) && writeCert(s.serverCert, server.get()) &&
            writeKey(s.serverKey, serverKey.get()) && writeCert(s.wrongHostCert, wrong.get()) &&
            writeKey(s.wrongHostKey, wrongKey.get()) && writeCert(s.untrustedCA, otherCa.get()) &&
            writeCert(s.untrustedCert, untrusted.get()) && writeKey(s.untrustedKey, untrustedKey.get());
  if (!ok) {
    error = "writing the certificates failed";
    return std::nullopt;
  }
  return s;
}

}  // namespace broker
