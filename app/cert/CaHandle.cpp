/*
 * Makes RSA keys and certificate requests, files each private key under its certificate's serial
 * number and signs text with it. setPassWord remembers the password and returns the request; its
 * new key waits in one fixed keychain entry. When the certificate arrives, saveCert stores the
 * remembered password and copies the waiting key to an entry named after the serial, where
 * signBySn later finds it. The calls therefore depend on their order: saveCert takes whichever key
 * and password were set last.
 */
#include "app/cert/CaHandle.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "app/AppLog.h"
#include "app/cert/CertFileUtil.h"
#include "platform/security/keychain.h"

void RSAKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void SubjectNameFree::operator()(X509_NAME* name) const { X509_NAME_free(name); }

namespace {

// These deleters let the functions below leave at any failed OpenSSL call without freeing by hand.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// Key texts never carry a password; a key that asks for one is no key.
int noPassword(char*, int, int, void*) { return -1; }

// One value for the whole process, not one per CaHandle: setPassWord fills it and a later saveCert
// reads it, possibly through another object.
std::optional<std::string> gTempPassword;

// The bytes a memory BIO holds.
std::vector<uint8_t> bioBytes(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return {};
  return std::vector<uint8_t>(data, data + len);
}

void wipe(std::vector<uint8_t>& v) {
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimized
  // away.
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

void CaHandle::setTempStaticPassWord(std::optional<std::string> password) {
  // The old characters are wiped before the assignment, which may release or reuse their buffer.
  if (gTempPassword && !gTempPassword->empty())
    OPENSSL_cleanse(gTempPassword->data(), gTempPassword->size());
  gTempPassword = std::move(password);
}

std::optional<std::string> CaHandle::getTempStaticPassWord() { return gTempPassword; }

// Serial 1001 gives prikey_1001.pem. The serial goes in unchanged, so callers check it with
// isValidSerial first.
std::string CaHandle::serialKeyEntry(const std::string& serial) {
  return "prikey_" + serial + ".pem";
}

// The directory doubles as the mark that the paths are set, so repeated calls cost nothing and
// each method that needs a path can start with one. The private key's name is a keychain entry;
// the other two are files in the directory.
void CaHandle::genFilePath() {
  if (!OpenSSLRSAKeyDir_.empty()) return;
  OpenSSLRSAKeyDir_ = CertFileUtil::getCertFileDir();
  OpenSSLRSAPrivateKeyFile_ = kPrivateKeyEntry;
  OpenSSLCSRFile_ = OpenSSLRSAKeyDir_ / "csr.pem";
  OpenSSLP7CERTFile_ = OpenSSLRSAKeyDir_ / "p7cert.pem";
}

SubjectName CaHandle::makeSubject() {
  SubjectName name(X509_NAME_new());
  if (!name) return nullptr;
  static const unsigned char cn[] = "csdcac";
  // The first -1 lets OpenSSL measure the text up to its NUL, the second appends the entry at the
  // end, and 0 makes it a name component of its own.
  if (X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING, cn, -1, -1, 0) != 1)
    return nullptr;
  return name;
}

// Returns null if any step fails. The exponent is copied into the context by the set1 call, so e
// can be freed here as usual.
RSAKey CaHandle::generateKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), kPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    return nullptr;
  // It must start as null: EVP_PKEY_generate then allocates the key, and the returned RSAKey takes
  // ownership.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
  return RSAKey(key);
}

// The password is kept even if the request then fails. Failure shows as an empty string, not as an
// absent value.
std::optional<std::string> CaHandle::setPassWord(const std::string& password) {
  setTempStaticPassWord(password);
  SubjectName subject = makeSubject();
  if (!subject) {
    appLog("cert: the request subject could not be made");
    return std::string();
  }
  return genCSRAndKeyPair(subject.get());
}

// Returns the request as PEM text, or an empty string on any failure. OpenSSL copies the subject
// into the request, so the caller still owns its own.
std::string CaHandle::genCSRAndKeyPair(const X509_NAME* subject) {
  genFilePath();
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Version 0 is how PKCS#10 writes its version 1.
  if (!req || !subject || X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_version(req.get(), 0) != 1) {
    appLog("cert: the certificate request could not be made");
    return {};
  }
  RSAKey key = generateKeyPair();
  if (!key) {
    appLog("cert: the key pair could not be made");
    return {};
  }
  // The signature covers the subject and the public key, so both are set before signing.
  // X509_REQ_sign returns the signature's size, hence the test for a value of zero or less.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_md5()) <= 0) {
    appLog("cert: the certificate request could not be signed");
    return {};
  }
  // The page sends the request on to the certificate service: without its key stored
  // here the certificate that comes back could never be used, so no request goes out.
  if (!exportRSAPrivateKey(key.get())) {
    appLog("cert: the new private key could not be stored");
    return {};
  }
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return {};
  std::vector<uint8_t> pem = bioBytes(out.get());
  if (pem.empty() || !CertFileUtil::writeFileWithNSData(OpenSSLCSRFile_, pem)) {
    appLog("cert: csr.pem could not be written");
    return {};
  }
  // The text is read back from the file, so the caller gets what csr.pem really holds; an
  // unreadable file gives an empty string.
  return CertFileUtil::readFile(OpenSSLCSRFile_).value_or(std::string());
}

// Returns the signature as Base64 on one line, or an empty string on failure. The key is taken
// over and freed on return.
std::string CaHandle::sign(const uint8_t* data, size_t length, RSAKey key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
  // Stands in for a null pointer when the length is 0, so empty data can still be signed. Null
  // with a length is refused.
  static const uint8_t nothing = 0;
  if (!data) {
    if (length != 0) return {};
    data = &nothing;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_md5(), nullptr, key.get()) != 1 ||
      EVP_DigestSignUpdate(md.get(), data, length) != 1 ||
      EVP_DigestSignFinal(md.get(), nullptr, &sigLen) != 1 || sigLen == 0)
    return {};
  std::vector<unsigned char> sig(sigLen);
  if (EVP_DigestSignFinal(md.get(), sig.data(), &sigLen) != 1 || sigLen == 0 ||
      sigLen > sig.size())
    return {};
  // Base64 turns every 3 bytes, the last group padded, into 4 characters, and EVP_EncodeBlock adds
  // a NUL. A 256-byte signature needs 4 * 86 + 1 = 345 bytes, and n is then 344, without the NUL.
  std::vector<unsigned char> b64(4 * ((sigLen + 2) / 3) + 1);
  int n = EVP_EncodeBlock(b64.data(), sig.data(), static_cast<int>(sigLen));
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

bool CaHandle::exportRSAPrivateKey(const EVP_PKEY* key) {
  genFilePath();
  return exportRSAPrivateKey(key, OpenSSLRSAPrivateKeyFile_);
}

// Writes the key as unencrypted PEM in the traditional RSA form, with no cipher given, and leaves
// its protection to the keychain.
bool CaHandle::exportRSAPrivateKey(const EVP_PKEY* key, const std::string& entry) {
  if (!key || entry.empty() || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  // Secure memory: the buffer is wiped when it is freed.
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out ||
      PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    return false;
  std::vector<uint8_t> pem = bioBytes(out.get());
  bool ok = !pem.empty() && plat::Keychain::write(CertFileUtil::kSecretService, entry, pem);
  // This copy lies in ordinary memory, so it is wiped whether or not the keychain took it.
  wipe(pem);
  return ok;
}

bool CaHandle::exportRSAFileBySn(const std::string& serial, const EVP_PKEY* key) {
  if (!CertFileUtil::isValidSerial(serial) || !key) return false;
  genFilePath();
  return exportRSAPrivateKey(key, serialKeyEntry(serial));
}

RSAKey CaHandle::importRSAPrivateKey() {
  genFilePath();
  return importRSAPrivateKey(OpenSSLRSAPrivateKeyFile_);
}

// Null means a missing entry, an unusable size, text that does not parse or a key that is not RSA.
RSAKey CaHandle::importRSAPrivateKey(const std::string& entry) {
  genFilePath();
  std::optional<std::vector<uint8_t>> pem =
      plat::Keychain::read(CertFileUtil::kSecretService, entry);
  if (!pem) return nullptr;
  // The limit of 65536 bytes also keeps the size within int for the BIO below. Refused contents
  // are wiped as well.
  if (pem->empty() || pem->size() > (1u << 16)) {
    wipe(*pem);
    return nullptr;
  }
  // The BIO reads straight from pem without copying, so pem has to outlive it: the BIO is released
  // first and the bytes are wiped after that.
  Bio in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  // With a null callback OpenSSL would ask for a password on the terminal; noPassword makes an
  // encrypted key fail at once.
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassword, nullptr) : nullptr;
  in.reset();
  wipe(*pem);
  // Ownership is taken before the type check, so a key of another type is freed on the way out.
  RSAKey out(key);
  if (out && EVP_PKEY_get_base_id(out.get()) != EVP_PKEY_RSA) return nullptr;
  return out;
}

RSAKey CaHandle::importRSAFilePathBySn(const std::string& serial) {
  if (!CertFileUtil::isValidSerial(serial)) return nullptr;
  genFilePath();
  const std::string entry = serialKeyEntry(serial);
  if (!plat::Keychain::contains(CertFileUtil::kSecretService, entry)) return nullptr;
  return importRSAPrivateKey(entry);
}

bool CaHandle::saveCertFile(const std::string& serial, const std::string& cert) {
  if (!CertFileUtil::isValidSerial(serial)) return false;
  genFilePath();
  bool ok = CertFileUtil::writeFileWithNSStrng(OpenSSLRSAKeyDir_ / ("cert_" + serial + ".txt"),
                                               cert);
  if (!ok) appLog("cert: the certificate file could not be written");
  return ok;
}

bool CaHandle::saveCert(const std::string& serial, const std::string& cert) {
  if (!CertFileUtil::isValidSerial(serial)) {
    appLog("cert: a certificate with an unusable serial number was not saved");
    return false;
  }
  // The password first: one the secret store refuses (over the store's size bound, or the
  // store cannot be written) fails the save before anything of the serial changes, so an
  // earlier certificate of the serial keeps its key and its password.
  if (!CertFileUtil::saveSnPassFile(serial, getTempStaticPassWord().value_or(std::string()))) {
    appLog("cert: the certificate was not saved: its password could not be stored");
    return false;
  }
  saveCertFile(serial, cert);
  // Copies the key waiting since the request to the serial's own entry, so that the next request
  // can reuse the fixed entry without touching this certificate's key.
  RSAKey key = importRSAPrivateKey();
  if (!key) {
    appLog("cert: no private key to keep with the certificate");
    return false;
  }
  bool ok = exportRSAFileBySn(serial, key.get());
  if (!ok) appLog("cert: the private key of the certificate could not be stored");
  return ok;
}

std::optional<std::string> CaHandle::readSnPassFile(const std::string& serial) {
  return CertFileUtil::readSnPassFile(serial);
}

// An absent value covers an invalid serial, a missing key and a failed signature alike.
std::optional<std::string> CaHandle::signBySn(const std::string& serial,
                                              const std::string& data) {
  RSAKey key = importRSAFilePathBySn(serial);
  if (!key) return std::nullopt;
  // The page's text ends at its first NUL.
  size_t length = std::strlen(data.c_str());
  std::string signature =
      sign(reinterpret_cast<const uint8_t*>(data.data()), length, std::move(key));
  // sign reports failure as an empty string, which cannot be mistaken for a signature, since
  // Base64 of even one byte has 4 characters.
  if (signature.empty()) {
    appLog("cert: signing failed");
    return std::nullopt;
  }
  return signature;
}
