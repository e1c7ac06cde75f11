#include "app/cert/CaHandle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cert/CertFileUtil.h"
#include "app/cert/testsupport/CertTestSupport.h"
#include "platform/foundation/sandbox.h"
#include "platform/security/keychain.h"

using namespace certtest;
using plat::Keychain;

namespace {

bool sameKey(const EVP_PKEY* a, const EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

std::vector<uint8_t> base64Decode(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool isBase64(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

class CaHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::Sandbox::setRoot(dir.path() / "sandbox");
    Keychain::injectReadFailure(false);
    CaHandle::setTempStaticPassWord(std::nullopt);
  }
  void TearDown() override {
    Keychain::injectReadFailure(false);
    plat::Sandbox::setRoot({});
  }
  fs::path certDir() const { return dir.path() / "sandbox" / "Documents" / "cert"; }
  // Finds the openssl program, the independent check of these tests; a machine without it
  // fails them (scripts/install-deps.sh installs it).
  bool haveOpenssl() {
    openssl = opensslPath();
    return openssl.has_value();
  }
  RunResult ossl(const std::vector<std::string>& args) {
    return run(*openssl, args, dir.path() / "openssl.out");
  }

  TempDir dir;
  std::optional<std::string> openssl;
};

}  // namespace

TEST_F(CaHandleTest, RequestDecodesAsVersion0Md5RequestForCsdcacWithExponent3Key) {
  ASSERT_TRUE(haveOpenssl()) << "no openssl program on PATH: scripts/install-deps.sh installs it";
  CaHandle ca;
  std::optional<std::string> req = ca.setPassWord("pw-1");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(CaHandle::getTempStaticPassWord(), "pw-1");
  EXPECT_EQ(req->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << *req;
  EXPECT_NE(req->find("-----END CERTIFICATE REQUEST-----"), std::string::npos);
  const fs::path csr = certDir() / "csr.pem";
  EXPECT_EQ(ca.OpenSSLCSRFile(), csr);
  EXPECT_EQ(readAll(csr), *req);

  RunResult text = ossl({"req", "-in", csr.string(), "-noout", "-text"});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  for (const char* expected :
       {"Version: 1 (0x0)", "Subject: CN = csdcac", "Public-Key: (2048 bit)",
        "Exponent: 3 (0x3)", "Signature Algorithm: md5WithRSAEncryption",
        "Attributes:\n            (none)"})
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;

  RunResult verify = ossl({"req", "-in", csr.string(), "-noout", "-verify"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
  EXPECT_EQ(verify.output.find("failure"), std::string::npos) << verify.output;

  // The name's value is a UTF8String.
  RunResult asn1 = ossl({"asn1parse", "-in", csr.string()});
  ASSERT_EQ(asn1.exitCode, 0) << asn1.output;
  EXPECT_NE(asn1.output.find("UTF8STRING        :csdcac"), std::string::npos) << asn1.output;

  // The request carries the public half of the key stored as "privateKey.pem".
  RSAKey stored = ca.importRSAPrivateKey();
  ASSERT_TRUE(stored);
  BIO* in = BIO_new_mem_buf(req->data(), static_cast<int>(req->size()));
  X509_REQ* parsed = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(sameKey(X509_REQ_get0_pubkey(parsed), stored.get()));
  X509_REQ_free(parsed);

  // A broken request is refused by the same check (the check can fail).
  std::string broken = *req;
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  writeAll(dir.path() / "broken.pem", broken);
  RunResult bad = ossl({"req", "-in", (dir.path() / "broken.pem").string(), "-noout", "-verify"});
  // (openssl 3.0 exits with 0 either way; its verdict is in the output)
  EXPECT_EQ(bad.output.find("verify OK"), std::string::npos) << bad.output;
}

TEST_F(CaHandleTest, FilesAndEntriesLayout) {
  CaHandle ca;
  ca.genFilePath();
  EXPECT_EQ(ca.OpenSSLRSAKeyDir(), certDir());
  EXPECT_TRUE(fs::is_directory(certDir()));
  EXPECT_EQ(ca.OpenSSLP7CERTFile(), certDir() / "p7cert.pem");

  ASSERT_TRUE(ca.setPassWord("pw").has_value());
  ASSERT_TRUE(ca.saveCert("SN-01_x", "证书 text\nline 2"));
  EXPECT_EQ(readAll(certDir() / "cert_SN-01_x.txt"), "证书 text\nline 2");
  std::vector<fs::path> files = allFiles(certDir());
  ASSERT_EQ(files.size(), 2u);  // no key or password file among them
  EXPECT_EQ(files[0].filename(), "cert_SN-01_x.txt");
  EXPECT_EQ(files[1].filename(), "csr.pem");
  EXPECT_TRUE(Keychain::contains("cert", "privateKey.pem"));
  EXPECT_TRUE(Keychain::contains("cert", "prikey_SN-01_x.pem"));
  EXPECT_TRUE(Keychain::contains("cert", "sn_SN-01_x.sn"));
  auto pem = Keychain::readString("cert", "prikey_SN-01_x.pem");
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  // The paths are fixed on first use.
  plat::Sandbox::setRoot(dir.path() / "elsewhere");
  ca.genFilePath();
  EXPECT_EQ(ca.OpenSSLRSAKeyDir(), certDir());
}

TEST_F(CaHandleTest, SecondRequestsKeyIsBoundToTheSerial) {
  CaHandle ca;
  ASSERT_FALSE(ca.setPassWord("first")->empty());
  RSAKey first = ca.importRSAPrivateKey();
  std::string secondReq = *ca.setPassWord("second");
  ASSERT_FALSE(secondReq.empty());
  RSAKey second = ca.importRSAPrivateKey();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(sameKey(first.get(), second.get()));

  ASSERT_TRUE(ca.saveCert("SN1", "cert-1"));
  RSAKey bound = ca.importRSAFilePathBySn("SN1");
  EXPECT_TRUE(sameKey(bound.get(), second.get()));
  EXPECT_EQ(ca.readSnPassFile("SN1"), "second");

  // Saving again under the same serial replaces key, certificate and password.
  ASSERT_FALSE(ca.setPassWord("third")->empty());
  RSAKey third = ca.importRSAPrivateKey();
  ASSERT_TRUE(ca.saveCert("SN1", "cert-2"));
  EXPECT_TRUE(sameKey(ca.importRSAFilePathBySn("SN1").get(), third.get()));
  EXPECT_EQ(ca.readSnPassFile("SN1"), "third");
  EXPECT_EQ(readAll(certDir() / "cert_SN1.txt"), "cert-2");

  // Another handle (a later start of the application) finds the same material.
  CaHandle later;
  EXPECT_TRUE(sameKey(later.importRSAFilePathBySn("SN1").get(), third.get()));
  EXPECT_TRUE(sameKey(later.importRSAPrivateKey().get(), third.get()));
}

TEST_F(CaHandleTest, SaveWithoutRequestOrPassword) {
  CaHandle ca;
  // No key pair was ever made: no key for the serial, but certificate and (empty)
  // password are kept.
  EXPECT_FALSE(ca.saveCert("SN2", "cert"));
  EXPECT_EQ(readAll(certDir() / "cert_SN2.txt"), "cert");
  EXPECT_EQ(ca.readSnPassFile("SN2"), "");
  EXPECT_FALSE(ca.importRSAFilePathBySn("SN2"));
  EXPECT_FALSE(ca.signBySn("SN2", "data").has_value());

  // A key made without a password set through setPassWord: the password is stored empty.
  SubjectName subject = CaHandle::makeSubject();
  ASSERT_FALSE(ca.genCSRAndKeyPair(subject.get()).empty());
  EXPECT_TRUE(ca.saveCert("SN3", "cert"));
  EXPECT_EQ(ca.readSnPassFile("SN3"), "");
}

TEST_F(CaHandleTest, ReadSnPassFileAnswers) {
  ASSERT_TRUE(CertFileUtil::saveSnPassFile("SN4", "pass 密码"));
  ASSERT_TRUE(Keychain::write("cert", "sn_BAD.sn", {0xff, 0xfe, 'x'}));
  const std::string longest(64, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", "-10"},
      {"../SN4", "-10"},
      {std::string(65, 'a'), "-10"},
      {"SN 4", "-10"},
      {"never", "-2"},
      {longest, "-2"},
      {"SN4", "pass 密码"},
      {"BAD", std::nullopt},  // not UTF-8: reads as absent
  };
  for (const auto& [serial, expected] : cases)
    EXPECT_EQ(CertFileUtil::readSnPassFile(serial), expected) << serial;
  EXPECT_FALSE(CertFileUtil::saveSnPassFile("", "x"));

  Keychain::injectReadFailure(true);
  EXPECT_EQ(CertFileUtil::readSnPassFile("SN4"), std::nullopt);  // there, but unreadable
  EXPECT_EQ(CertFileUtil::readSnPassFile("never"), "-2");
}

TEST_F(CaHandleTest, SerialsThatAreNoFileNamesAreRefused) {
  CaHandle ca;
  ASSERT_FALSE(ca.setPassWord("pw")->empty());
  RSAKey key = ca.importRSAPrivateKey();
  ASSERT_TRUE(key);
  const fs::path sandbox = dir.path() / "sandbox";
  const std::vector<fs::path> before = allFiles(dir.path());
  const std::string serials[] = {"../x",       "..",      "../../Library/Keychains/x",
                                 "a/b",        "a.b",     "",
                                 "a b",        "sn\n",    std::string("sn\0x", 4),
                                 "证书",       "/etc/x",  std::string(65, '1'),
                                 "..\\x",      "%2e%2e%2fx"};
  for (const auto& sn : serials) {
    EXPECT_FALSE(CertFileUtil::isValidSerial(sn)) << sn;
    EXPECT_FALSE(ca.saveCert(sn, "cert")) << sn;
    EXPECT_FALSE(ca.saveCertFile(sn, "cert")) << sn;
    EXPECT_FALSE(ca.exportRSAFileBySn(sn, key.get())) << sn;
    EXPECT_FALSE(CertFileUtil::saveSnPassFile(sn, "pw")) << sn;
    EXPECT_FALSE(ca.importRSAFilePathBySn(sn)) << sn;
    EXPECT_FALSE(ca.signBySn(sn, "data").has_value()) << sn;
    EXPECT_EQ(CertFileUtil::readSnPassFile(sn), "-10") << sn;
  }
  EXPECT_EQ(allFiles(dir.path()), before);  // nothing written anywhere
  for (const char* ok : {"a", "A-Z_0-9", "0123456789abcdef"})
    EXPECT_TRUE(CertFileUtil::isValidSerial(ok)) << ok;
  EXPECT_TRUE(CertFileUtil::isValidSerial(std::string(64, 'z')));
}

TEST_F(CaHandleTest, SignatureIs344Base64AndVerifiesUnderTheRequestsKey) {
  ASSERT_TRUE(haveOpenssl()) << "no openssl program on PATH: scripts/install-deps.sh installs it";
  CaHandle ca;
  ASSERT_FALSE(ca.setPassWord("pw")->empty());
  ASSERT_TRUE(ca.saveCert("SN5", "cert"));
  const std::string data = "交易数据 amount=100&to=abc";
  std::optional<std::string> sig = ca.signBySn("SN5", data);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 344u);
  EXPECT_TRUE(isBase64(*sig)) << *sig;
  EXPECT_EQ(sig->substr(342), "==");  // 256 bytes
  EXPECT_EQ(ca.signBySn("SN5", data), sig);  // PKCS#1 v1.5 is deterministic

  const fs::path csr = certDir() / "csr.pem", pub = dir.path() / "pub.pem",
                 sigFile = dir.path() / "sig.bin", dataFile = dir.path() / "data.txt",
                 otherFile = dir.path() / "other.txt";
  RunResult pk = ossl({"req", "-in", csr.string(), "-noout", "-pubkey", "-out", pub.string()});
  ASSERT_EQ(pk.exitCode, 0) << pk.output;
  std::vector<uint8_t> raw = base64Decode(*sig);
  ASSERT_EQ(raw.size(), 256u);
  writeAll(sigFile, std::string(raw.begin(), raw.end()));
  writeAll(dataFile, data);
  writeAll(otherFile, data + "!");
  RunResult ok = ossl({"dgst", "-md5", "-verify", pub.string(), "-signature", sigFile.string(),
                       dataFile.string()});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_NE(ok.output.find("Verified OK"), std::string::npos) << ok.output;
  RunResult other = ossl({"dgst", "-md5", "-verify", pub.string(), "-signature",
                          sigFile.string(), otherFile.string()});
  EXPECT_NE(other.exitCode, 0) << other.output;
  RunResult sha = ossl({"dgst", "-sha256", "-verify", pub.string(), "-signature",
                        sigFile.string(), dataFile.string()});
  EXPECT_NE(sha.exitCode, 0) << sha.output;  // it is an MD5 signature

  // Text with a NUL: only the bytes before it are signed.
  std::optional<std::string> cut = ca.signBySn("SN5", std::string("abc\0def", 7));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut, ca.signBySn("SN5", "abc"));
  EXPECT_NE(cut, ca.signBySn("SN5", "abcdef"));
  raw = base64Decode(*cut);
  writeAll(sigFile, std::string(raw.begin(), raw.end()));
  writeAll(dataFile, "abc");
  RunResult nul = ossl({"dgst", "-md5", "-verify", pub.string(), "-signature", sigFile.string(),
                        dataFile.string()});
  EXPECT_EQ(nul.exitCode, 0) << nul.output;

  // Empty text signs too.
  std::optional<std::string> empty = ca.signBySn("SN5", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 344u);
}

TEST_F(CaHandleTest, NoKeyOrPasswordInPlainTextUnderTheSandbox) {
  CaHandle ca;
  const std::string password = "S3cret-pass-密码";
  ASSERT_FALSE(ca.setPassWord(password)->empty());
  ASSERT_TRUE(ca.saveCert("SN6", "cert text"));
  ASSERT_TRUE(ca.signBySn("SN6", "data").has_value());

  std::optional<std::string> pem = Keychain::readString("cert", "prikey_SN6.pem");
  ASSERT_TRUE(pem.has_value());
  RSAKey key = ca.importRSAFilePathBySn("SN6");
  ASSERT_TRUE(key);
  // The key's DER form too, in case something wrote it unencoded.
  unsigned char* der = nullptr;
  int derLen = i2d_PrivateKey(key.get(), &der);
  ASSERT_GT(derLen, 64);
  std::string derText(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  std::vector<std::string> needles = {password, "PRIVATE KEY", derText.substr(derLen / 2, 32)};
  std::istringstream lines(*pem);
  for (std::string line; std::getline(lines, line);)
    if (line.size() == 64) needles.push_back(line);
  ASSERT_GT(needles.size(), 20u);

  const std::vector<fs::path> files = allFiles(dir.path() / "sandbox");
  ASSERT_GE(files.size(), 6u);  // csr, cert, store key, three items
  for (const auto& f : files) {
    const std::string content = readAll(f);
    for (const auto& n : needles)
      EXPECT_EQ(content.find(n), std::string::npos) << f << " holds a secret";
  }
  // The secret store's folder and files are the owner's only.
  struct stat st {};
  ASSERT_EQ(::stat(Keychain::folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& f : allFiles(Keychain::folder())) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(CaHandleTest, FailuresAnswerFailure) {
  CaHandle ca;
  // csr.pem that cannot be written: no request text.
  fs::create_directories(certDir() / "csr.pem");
  EXPECT_EQ(ca.setPassWord("pw"), "");
  fs::remove(certDir() / "csr.pem");
  ASSERT_FALSE(ca.setPassWord("pw")->empty());
  ASSERT_TRUE(ca.saveCert("SN7", "cert"));

  // Keys that cannot be read: no key, so no signature and no save.
  Keychain::injectReadFailure(true);
  EXPECT_FALSE(ca.importRSAFilePathBySn("SN7"));
  EXPECT_FALSE(ca.signBySn("SN7", "data").has_value());
  EXPECT_FALSE(ca.saveCert("SN8", "cert"));
  Keychain::injectReadFailure(false);

  // An entry that holds no key in PEM form.
  ASSERT_TRUE(Keychain::writeString("cert", "prikey_SN9.pem", "not a key"));
  EXPECT_FALSE(ca.importRSAFilePathBySn("SN9"));
  EXPECT_FALSE(ca.signBySn("SN9", "data").has_value());

  // Signing with no key or a key that is not RSA gives no signature.
  EXPECT_EQ(CaHandle::sign(reinterpret_cast<const uint8_t*>("x"), 1, nullptr), "");
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  EXPECT_FALSE(ca.exportRSAPrivateKey(ec, "prikey_EC.pem"));
  EXPECT_EQ(CaHandle::sign(reinterpret_cast<const uint8_t*>("x"), 1, RSAKey(ec)), "");

  // A key entry that cannot be written: the save answers failure.
  const fs::path blocked = Keychain::itemPath("cert", "prikey_SN10.pem");
  fs::create_directories(blocked / "in-the-way");
  EXPECT_FALSE(ca.saveCert("SN10", "cert"));
  EXPECT_FALSE(ca.importRSAFilePathBySn("SN10"));
}

TEST_F(CaHandleTest, PlainFilesAreReplacedWholeNeverWrittenThroughALink) {
  CaHandle ca;
  ca.genFilePath();
  const fs::path outside = dir.path() / "outside.txt";
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"csr.pem", [&] { return !ca.setPassWord("pw")->empty(); }, ""},
      {"cert_SN11.txt", [&] { return ca.saveCertFile("SN11", "cert 11"); }, "cert 11"},
      {"plain.txt",
       [&] { return CertFileUtil::writeFileWithNSStrng(certDir() / "plain.txt", "text"); },
       "text"},
      {"bytes.bin",
       [&] {
         return CertFileUtil::writeFileWithNSData(certDir() / "bytes.bin", {'a', 0, 'b'});
       },
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    writeAll(outside, "keep");
    const fs::path target = certDir() / c.name;
    fs::remove(target);
    fs::create_symlink(outside, target);
    ASSERT_TRUE(c.write()) << c.name;
    EXPECT_EQ(readAll(outside), "keep") << c.name << " was written through the link";
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(readAll(target), c.expected) << c.name;
    }
  }
  // Nothing but the targets is left in the folder.
  std::vector<std::string> names;
  for (const auto& f : allFiles(certDir())) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"bytes.bin", "cert_SN11.txt", "csr.pem",
                                             "plain.txt"}));
  // A target that cannot be replaced is a failure and keeps what is there.
  fs::create_directories(certDir() / "dir.txt" / "inner");
  EXPECT_FALSE(CertFileUtil::writeFileWithNSStrng(certDir() / "dir.txt", "x"));
  EXPECT_TRUE(fs::is_directory(certDir() / "dir.txt" / "inner"));
}
