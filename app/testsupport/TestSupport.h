// Helpers shared by the application's tests: a temporary sandbox and bundle with a
// "kuvo-config" property list written from a small description.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/foundation/sandbox.h"
#include "platform/ui/alert_view.h"

namespace testsupport {

// A fresh main thread for a test: the test's thread runs the main loop, and the device
// facts, the visible alerts and the application are as at launch.
inline void resetMainThread() {
  plat::MainLoop::main().bindToCurrentThread();
  plat::Device::reset();
  plat::Alerts::clear();
  plat::Application::shared().reset();
}

// Puts the main loop on a virtual clock that the test moves.
inline std::shared_ptr<plat::VirtualClock> useVirtualClock() {
  auto clock = std::make_shared<plat::VirtualClock>();
  plat::MainLoop::main().setClock(clock);
  return clock;
}

// One value of the property list, written as XML.
struct PlistItem {
  std::string key;
  std::string xml;  // e.g. "<string>x</string>" or "<integer>5</integer>"
};

inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

inline std::string str(const std::string& s) { return "<string>" + xmlEscape(s) + "</string>"; }
inline std::string integer(long long v) { return "<integer>" + std::to_string(v) + "</integer>"; }

inline std::string dict(const std::vector<PlistItem>& items) {
  std::string out = "<dict>";
  for (auto& i : items) out += "<key>" + xmlEscape(i.key) + "</key>" + i.xml;
  return out + "</dict>";
}

inline std::string array(const std::vector<std::string>& xmls) {
  std::string out = "<array>";
  for (auto& x : xmls) out += x;
  return out + "</array>";
}

// A server entry with the usual keys; extra items are appended.
inline std::string server(const std::string& indexUrl, const std::string& portXml,
                          const std::string& shortUrl = "short", const std::string& version = "1.0",
                          std::vector<PlistItem> extra = {}) {
  std::vector<PlistItem> items = {
      {"indexUrl", str(indexUrl)},          {"uploadPicUrl", str(indexUrl + "/upload")},
      {"cookieDomain", str("127.0.0.1")},   {"cookiePath", str("/")},
      {"videoServerIp", str("127.0.0.1")},  {"videoServerPort", portXml},
      {"versionCode", str(version)},        {"isOpenLocation", str("0")},
      {"videoAndAlbum", str("1")},          {"shortUrl", str(shortUrl)},
  };
  for (auto& e : extra) items.push_back(std::move(e));
  return dict(items);
}

class TempApp {
 public:
  TempApp() {
    char tmpl[] = "/tmp/kuvo-app-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    root_ = made ? made : "/tmp/kuvo-app-test";
    std::filesystem::create_directories(root_ / "sandbox");
    std::filesystem::create_directories(root_ / "bundle");
    plat::Sandbox::setRoot(root_ / "sandbox");
    plat::Bundle::setPath(root_ / "bundle");
  }
  ~TempApp() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void writeConfig(const std::string& rootDictXml) const {
    std::ofstream f(root_ / "bundle" / "kuvo-config.plist");
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << rootDictXml
      << "</plist>\n";
  }
  void removeConfig() const { std::filesystem::remove(root_ / "bundle" / "kuvo-config.plist"); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace testsupport
