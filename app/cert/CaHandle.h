// The customer's certificate material: a fresh RSA key pair and PKCS#10 request for the
// broker's certificate service, the certificate kept with its key and password under the
// certificate's serial number, and signatures over text the page hands in.
//
// The broker's certificate service expects RSA keys of 2048 bits with public exponent 3,
// requests signed md5WithRSAEncryption and MD5-with-RSA (PKCS#1 v1.5) signatures; these
// are kept as they are for that reason.
//
// Private keys ("privateKey.pem" for the pair made last, "prikey_<serial>.pem" per serial)
// are PEM texts kept only in the protected secret store under those entry names; the
// request ("csr.pem") and the certificates ("cert_<serial>.txt") are plain files in the
// "cert" folder of Documents. Everything runs on the main thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/BridgeFeatures.h"

struct RSAKeyFree {
  void operator()(EVP_PKEY* key) const;
};
// An RSA key pair (public-key object of type RSA).
using RSAKey = std::unique_ptr<EVP_PKEY, RSAKeyFree>;

struct SubjectNameFree {
  void operator()(X509_NAME* name) const;
};
using SubjectName = std::unique_ptr<X509_NAME, SubjectNameFree>;

class CaHandle : public CertificateService {
 public:
  static constexpr int kKeyBits = 2048;
  static constexpr unsigned kPublicExponent = 3;

  CaHandle() = default;

  // The certificate password for the next saved certificate, for the whole process.
  static void setTempStaticPassWord(std::optional<std::string> password);
  static std::optional<std::string> getTempStaticPassWord();

  // --- the bridge's seam --------------------------------------------------------------
  // Keeps the password, makes a new key pair and request; the request's PEM text, "" when
  // none was made.
  std::optional<std::string> setPassWord(const std::string& password) override;
  // Stores the temporary password, the certificate and the key made last under the
  // serial; true when the serial's key was stored. A password that cannot be stored
  // fails the save with nothing of the serial changed.
  bool saveCert(const std::string& serial, const std::string& cert) override;
  // "-10", "-2" or the password (nothing when the entry cannot be read).
  std::optional<std::string> readSnPassFile(const std::string& serial) override;
  // The Base64 signature over the data (up to its first NUL) with the serial's key;
  // nothing when the serial has no key or signing failed.
  std::optional<std::string> signBySn(const std::string& serial,
                                      const std::string& data) override;

  // --- operations ---------------------------------------------------------------------
  // The subject CN = "csdcac" (UTF8String).
  static SubjectName makeSubject();
  // A new key pair and request with the subject: stores the key as "privateKey.pem",
  // writes "csr.pem" and answers its content ("" when it was not written).
  std::string genCSRAndKeyPair(const X509_NAME* subject);
  // A new RSA key pair of kKeyBits bits, exponent kPublicExponent.
  static RSAKey generateKeyPair();
  // MD5-with-RSA over the bytes in standard Base64 (no line breaks); "" when signing
  // failed. Takes over the key.
  static std::string sign(const uint8_t* data, size_t length, RSAKey key);

  bool exportRSAPrivateKey(const EVP_PKEY* key);
  // Stores the key as PEM under the entry name in the secret store.
  bool exportRSAPrivateKey(const EVP_PKEY* key, const std::string& entry);
  bool exportRSAFileBySn(const std::string& serial, const EVP_PKEY* key);
  RSAKey importRSAPrivateKey();
  RSAKey importRSAPrivateKey(const std::string& entry);
  RSAKey importRSAFilePathBySn(const std::string& serial);
  // Writes the certificate text as "cert_<serial>.txt"; false for no serial or a failed
  // write.
  bool saveCertFile(const std::string& serial, const std::string& cert);
  // Fixes the folder and the paths on first use.
  void genFilePath();

  // Entry names in the secret store.
  static constexpr const char* kPrivateKeyEntry = "privateKey.pem";
  static std::string serialKeyEntry(const std::string& serial);  // "prikey_<serial>.pem"

  const std::filesystem::path& OpenSSLRSAKeyDir() const { return OpenSSLRSAKeyDir_; }
  const std::filesystem::path& OpenSSLCSRFile() const { return OpenSSLCSRFile_; }
  const std::filesystem::path& OpenSSLP7CERTFile() const { return OpenSSLP7CERTFile_; }

  // A text property nothing sets or reads.
  std::optional<std::string> csr;

 private:
  std::filesystem::path OpenSSLRSAKeyDir_;
  std::string OpenSSLRSAPrivateKeyFile_;  // the entry name of the key made last
  std::filesystem::path OpenSSLCSRFile_;
  std::filesystem::path OpenSSLP7CERTFile_;  // prepared, never written or read
};
