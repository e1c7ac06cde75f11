// The certificate commands from a page through the bridge to the real certificate handler.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testsupport/BridgeTestPage.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/TestSupport.h"
#include "app/cert/CaHandle.h"
#include "app/cert/testsupport/CertTestSupport.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/security/keychain.h"
#include "platform/ui/alert_view.h"

using namespace testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";

class CertBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    CaHandle::setTempStaticPassWord(std::nullopt);
    app.writeConfig(dict({{"defaultServerNo", integer(0)},
                          {"servers", array({server(kStart, integer(9000))})}}));
    vc = std::make_shared<MainViewController>();
    vc->view();
    // The way the application plugs the handler in: it is taken on first appearance.
    vc->features.certificates = std::make_shared<CaHandle>();
    vc->viewDidAppear(false);
    ASSERT_TRUE(vc->caHandle);
    ASSERT_TRUE(vc->myWebView);
    vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), kStart);
    plat::MainLoop::main().drain();
  }
  void TearDown() override {
    closePage(vc.get());
  }

  // What the page's function got from one bridge URL: its name and arguments, joined by
  // "|" ("" when nothing was answered).
  std::string call(const std::string& url) {
    int before = count();
    EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest(url), *vc, vc->myWebView->mainDocumentURL())) << url;
    if (count() != before + 1) return "";
    return vc->myWebView->evaluateInFrame(0, "got[got.length-1].join('|')");
  }
  int count() { return std::stoi("0" + vc->myWebView->evaluateInFrame(0, "'' + got.length")); }

  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<MainViewController> vc;
};

std::string pemOf(const std::string& oneLine, const char* label) {
  // The page gets the request with its line ends removed; put the PEM lines back.
  std::string begin = std::string("-----BEGIN ") + label + "-----";
  std::string end = std::string("-----END ") + label + "-----";
  if (oneLine.rfind(begin, 0) != 0) return {};
  size_t endAt = oneLine.find(end);
  if (endAt == std::string::npos) return {};
  std::string body = oneLine.substr(begin.size(), endAt - begin.size());
  std::string out = begin + "\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + end + "\n";
}

}  // namespace

TEST_F(CertBridgeTest, RequestSaveCheckAndSignRoundTrip) {
  std::string first = call("objc://callIOSCertPass?pw-one");
  ASSERT_EQ(first.rfind("APP_cert.setPassCallBack|0|-----BEGIN CERTIFICATE REQUEST-----MII", 0),
            0u)
      << first;
  EXPECT_EQ(first.find_first_of("\r\n\t"), std::string::npos);

  std::string second = call("objc://callIOSCertPass?pw-two?cb");
  ASSERT_EQ(second.rfind("cb|0|-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << second;
  EXPECT_NE(second.substr(5), first.substr(27));  // a new request each time

  EXPECT_EQ(call("objc://callIOSSaveCert?SN-42?MIIcertificate"),
            "APP_cert.downInstalCertCallBack|0");
  EXPECT_EQ(call("objc://callIOSSaveCert?../SN-42?x?cb"), "cb|1");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?SN-42"), "CERT.checkLocalSnCallBack|pw-two");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?SN-43?cb"), "cb|-2");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?"), "CERT.checkLocalSnCallBack|-10");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?..%2FSN-42"), "CERT.checkLocalSnCallBack|-10");

  std::string signed_ = call("objc://callIOSSign?SN-42?order-7?");
  const std::string prefix = "APP.certSignCallBack|0||";
  ASSERT_EQ(signed_.rfind(prefix, 0), 0u) << signed_;
  std::string sig = signed_.substr(prefix.size());
  EXPECT_EQ(sig.size(), 344u);
  EXPECT_EQ(call("objc://callIOSSign?SN-43?order-7?"),
            "APP.certSignCallBack|-3|本地没有证书私钥|");
  EXPECT_EQ(call("objc://callIOSSign?../SN-42?order-7?cb"), "cb|-3|本地没有证书私钥|");

  // The signature verifies under the key of the second request the page received.
  std::string pem = pemOf(second.substr(5), "CERTIFICATE REQUEST");
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(req, nullptr) << pem;
  std::vector<unsigned char> raw(sig.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(sig.size()));
  ASSERT_EQ(n, 258);  // 256 bytes and two padding zeros
  raw.resize(256);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_md5(), nullptr, X509_REQ_get0_pubkey(req)), 1);
  const std::string data = "order-7";
  EXPECT_EQ(EVP_DigestVerify(md, raw.data(), raw.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(md);
  X509_REQ_free(req);

  // What the page handed in as the certificate is kept as it stands.
  EXPECT_EQ(certtest::readAll(plat::Sandbox::documents() / "cert" / "cert_SN-42.txt"),
            "MIIcertificate");
}

TEST_F(CertBridgeTest, PasswordTheSecretStoreRefusesFailsTheSave) {
  ASSERT_EQ(call("objc://callIOSCertPass?pw-ok").rfind("APP_cert.setPassCallBack|0|-----BEGIN", 0), 0u);
  ASSERT_EQ(call("objc://callIOSSaveCert?SN-7?first-cert?cb"), "cb|0");
  std::string firstSignature = call("objc://callIOSSign?SN-7?order?");
  ASSERT_EQ(firstSignature.rfind("APP.certSignCallBack|0||", 0), 0u) << firstSignature;

  // One byte over the store's bound: the request is still made, but saving answers the
  // failure code and the serial keeps its earlier certificate, key and password.
  const std::string huge(plat::Keychain::kMaxSecretSize + 1, 'p');
  ASSERT_EQ(call("objc://callIOSCertPass?" + huge).rfind("APP_cert.setPassCallBack|0|-----BEGIN", 0), 0u);
  EXPECT_EQ(call("objc://callIOSSaveCert?SN-7?second-cert?cb"), "cb|1");
  EXPECT_EQ(call("objc://callIOSSaveCert?SN-8?second-cert"), "APP_cert.downInstalCertCallBack|1");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?SN-7"), "CERT.checkLocalSnCallBack|pw-ok");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?SN-8"), "CERT.checkLocalSnCallBack|-2");
  EXPECT_EQ(call("objc://callIOSSign?SN-7?order?"), firstSignature);
  EXPECT_EQ(call("objc://callIOSSign?SN-8?order?"), "APP.certSignCallBack|-3|本地没有证书私钥|");
  EXPECT_EQ(certtest::readAll(plat::Sandbox::documents() / "cert" / "cert_SN-7.txt"), "first-cert");
  EXPECT_FALSE(std::filesystem::exists(plat::Sandbox::documents() / "cert" / "cert_SN-8.txt"));

  // A password at the bound is kept.
  const std::string atBound(plat::Keychain::kMaxSecretSize, 'q');
  ASSERT_EQ(call("objc://callIOSCertPass?" + atBound).rfind("APP_cert.setPassCallBack|0|-----BEGIN", 0), 0u);
  EXPECT_EQ(call("objc://callIOSSaveCert?SN-8?third-cert"), "APP_cert.downInstalCertCallBack|0");
  EXPECT_EQ(call("objc://callIOSCheckLocalSn?SN-8"), "CERT.checkLocalSnCallBack|" + atBound);
}
