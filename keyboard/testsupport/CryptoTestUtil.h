// Helpers for the keyboard's tests: hex texts, the committed test keys and
// independent OpenSSL computations to check the kernel against.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kbtest {

using Bytes = std::vector<unsigned char>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time and stops before an odd last one, so "abc" gives the single byte
  // ab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High half first, then low: the byte 0xaf becomes "af". Output is lower case, which matters
    // where the text is compared or signed.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline std::string TestDataPath(const std::string& name) {
  // The environment variable wins over the path compiled in, so a built test can run against a
  // source tree that has moved.
  const char* root = std::getenv("KUVO_SOURCE_DIR");
  std::string base = root != nullptr ? root : KUVO_TEST_SOURCE_DIR;
  return base + "/keyboard/testdata/" + name;
}

inline std::string ReadTextFile(const std::string& name) {
  std::ifstream in(TestDataPath(name));
  if (!in) throw std::runtime_error("missing test file " + name);
  std::stringstream s;
  s << in.rdbuf();
  // Line ends at the end of the file are cut off next, because signatures and comparisons cover
  // the exact text.
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline PkeyPtr LoadPrivateKey(const std::string& name) {
  std::string pem = ReadTextFile(name);
  // The BIO reads straight from the string without copying it, so pem must live until the key has
  // been parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("bad key file " + name);
  return PkeyPtr(key);
}

inline PkeyPtr GenerateRsaKey(unsigned bits) {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// DER RSAPublicKey (SEQUENCE of modulus and exponent) of an RSA key.
inline Bytes RsaPublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself. It is copied into the
  // vector and then released with OPENSSL_free.
  int n = i2d_PublicKey(key, &der);
  if (n <= 0) throw std::runtime_error("i2d_PublicKey");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Raw RSA private-key operation (no padding) with an independent path.
inline Bytes RsaRawDecrypt(EVP_PKEY* key, const Bytes& cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  // Goes in as the buffer's capacity, the modulus size, and comes back as the number of bytes
  // written.
  size_t n = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
            EVP_PKEY_decrypt(ctx, out.data(), &n, cipher.data(), cipher.size()) == 1;
  // Freed before the result is checked, so the throw below leaks nothing. Freeing a null context
  // is allowed.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("raw RSA decrypt");
  out.resize(n);
  return out;
}

// PKCS#1 v1.5 signature with SHA-1 over data.
inline Bytes SignSha1(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  // Signing takes two calls: this one, without a buffer, asks for the greatest length, and the
  // second fills the buffer.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call may report fewer bytes than the first, so the vector is cut to the real
    // length.
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("sign");
  return sig;
}

}  // namespace kbtest
