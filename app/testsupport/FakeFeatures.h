// Stand-ins for the features outside the web container, recording what the bridge hands
// them (tests only).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/BridgeFeatures.h"
#include "app/MainViewController.h"

namespace testsupport {

// The fields are the answers: a test sets them before it drives the bridge, and reads `copies`
// afterwards for the texts copied, in order.
struct FakeDevice : DeviceHelpers {
  std::string deviceId = "dev1";
  std::string netType = "wifi";
  NetInfo netInfo{"2", std::string("WIFI")};
  std::optional<std::string> clipboard;
  std::map<std::string, std::string> decrypts;
  std::vector<std::string> copies;
  std::string getDeviceId(MainViewController&) override { return deviceId; }
  std::string getNetWorkType(MainViewController&) override { return netType; }
  NetInfo getNetInfo(MainViewController&) override { return netInfo; }
  std::string AESEncrypt(const std::string& text) override { return "enc:" + text; }
  // A table lookup, not the reverse of AESEncrypt: "enc:x" decrypts to something only if the test
  // put that key into `decrypts`; other texts give nothing.
  std::optional<std::string> AESDecrypt(const std::string& text) override {
    auto it = decrypts.find(text);
    if (it == decrypts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> clipboardText() override { return clipboard; }
  void copy(MainViewController&, const std::string& text) override { copies.push_back(text); }
};

// Knows one serial, "sn1", from the start. The canned request and signature contain line ends and
// a tab, so a test sees what becomes of such characters on the way to the page.
struct FakeCerts : CertificateService {
  std::string request = "RE\r\nQ\t";
  std::vector<std::string> passwords;
  std::map<std::string, std::string> snPass{{"sn1", "pass1"}};
  std::map<std::string, std::string> keys{{"sn1", "SI\r\nG"}};
  std::optional<std::string> setPassWord(const std::string& p) override {
    passwords.push_back(p);
    return request;
  }
  // Decided by the serial alone; the certificate text is ignored and neither map changes.
  bool saveCert(const std::string& serial, const std::string&) override { return serial == "sn1"; }
  std::optional<std::string> readSnPassFile(const std::string& serial) override {
    auto it = snPass.find(serial);
    if (it == snPass.end()) return std::nullopt;
    return it->second;
  }
  // The text to sign is ignored: the answer is the stored value for the serial, or nothing for an
  // unknown one.
  std::optional<std::string> signBySn(const std::string& serial, const std::string&) override {
    auto it = keys.find(serial);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Holds a single entry: writing "a" and "b" stores "a#b" over the previous one, and reading gives
// nothing until the first write.
struct FakeLog : BusinessLog {
  std::optional<std::string> branch;
  void writeBranchInfo(const std::string& a, const std::string& b) override { branch = a + "#" + b; }
  std::optional<std::string> readBranchInfo() override { return branch; }
};

// Both kinds of call share one list, so their order can be checked too.
struct FakePhotos : PhotoCapture {
  std::vector<std::string> calls;
  void takePictures(MainViewController&, const std::string& kind, const std::string& cookie) override {
    calls.push_back("take " + kind + " " + cookie);
  }
  void startCamera(MainViewController&, PickerSource source) override {
    calls.push_back(source == PickerSource::Camera ? "camera" : "album");
  }
};

struct FakeVideo : VideoWitness {
  int starts = 0, releases = 0;
  std::shared_ptr<plat::ViewController> makeScreen(MainViewController&) override { return nullptr; }
  void initVavovarEVI(MainViewController&) override { ++starts; }
  void releasePlatform(MainViewController&) override { ++releases; }
};

// Scanning does not answer by itself: the test calls `pending` when it wants a result to arrive,
// or passes nothing for a scan without one. A second scan replaces the callback of the first.
struct FakeQR : QRScanner {
  std::function<void(const std::optional<std::string>&)> pending;
  void scan(MainViewController&, std::function<void(const std::optional<std::string>&)> onResult) override {
    pending = std::move(onResult);
  }
};

// Shows nothing; each request becomes one line of its six texts joined by "|", in parameter order.
struct FakePassword : PasswordDialog {
  std::vector<std::string> calls;
  void pushView(MainViewController&, const std::string& r, const std::string& k,
                const std::string& s, const std::string& fn, const std::string& t,
                const std::string& f, plat::WebView&) override {
    calls.push_back(r + "|" + k + "|" + s + "|" + fn + "|" + t + "|" + f);
  }
};

struct FakeLocationManager : LocationManager {
  int starts = 0, stops = 0;
  void startUpdatingLocation() override { ++starts; }
  void stopUpdatingLocation() override { ++stops; }
};

}  // namespace testsupport
