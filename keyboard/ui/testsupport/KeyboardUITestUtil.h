// Fixtures for the keyboard's screens: a temporary sandbox and bundle, the main loop on
// a virtual clock, the committed test keys, and keys typed by touches on their frames.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "keyboard/SIPVerifyKeys.h"
#include "keyboard/testsupport/CryptoTestUtil.h"
#include "keyboard/ui/KeyboardBaseVC.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/foundation/sandbox.h"
#include "platform/ui/system_sound.h"
#include "platform/ui/touch.h"

namespace kbuitest {

// One sandbox for the whole process: the kit's log keeps the path of its first opening.
inline const std::filesystem::path& ProcessSandbox() {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kb_ui_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bundle");
    plat::Sandbox::setRoot(dir / "sandbox");
    plat::Bundle::setPath(dir / "bundle");
    return dir;
  }();
  return root;
}

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under a folder, read together.
inline std::string ReadTree(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) all += ReadAll(it->path());
  return all;
}

inline kbtest::Bytes FromBase64(const std::string& text) {
  kbtest::Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A tap on a key's centre, delivered to the layout's root view.
inline void KeyboardUITest_Tap(plat::View& root, const plat::View& key) {
  auto f = key.frame();
  plat::Point c{f.x + f.width / 2, f.y + f.height / 2};
  plat::Touch::press(root, c);
  plat::Touch::release(root, c);
}

class KeyboardUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessSandbox();
    plat::MainLoop::main().bindToCurrentThread();
    clock_ = std::make_shared<plat::VirtualClock>();
    plat::MainLoop::main().setClock(clock_);
    plat::Device::reset();
    plat::SystemSound::clearPlayed();
    SIPVerifyKeySettings settings = DefaultSIPVerifyKeySettings();
    settings.acceptTestKey = true;
    SetSIPVerifyKeySettings(settings);
    serverKeyHex_ = kbtest::ReadTextFile("server_rsa1024.pub.hex");
    serverKeySigHex_ = kbtest::ReadTextFile("server_rsa1024.pub.hex.sig");
    InstallKeyboardResources();
  }
  void TearDown() override {
    plat::MainLoop::main().drain();
    SetSIPVerifyKeySettings(DefaultSIPVerifyKeySettings());
    plat::Device::reset();
  }
  // Moves the virtual clock in small steps, running what falls due.
  void Advance(std::chrono::milliseconds total) {
    plat::MainLoop::main().drain();
    for (auto step = std::chrono::milliseconds(10); total.count() > 0; total -= step) {
      if (total < step) step = total;
      clock_->advance(step);
      plat::MainLoop::main().drain();
    }
  }
  static plat::Point Centre(const plat::View& v) {
    auto f = v.frame();
    return {f.x + f.width / 2, f.y + f.height / 2};
  }
  // A tap on a key's centre, delivered to the layout's root view.
  static void Tap(plat::View& root, const plat::View& key) {
    plat::Touch::press(root, Centre(key));
    plat::Touch::release(root, Centre(key));
  }
  static size_t Clicks() {
    size_t n = 0;
    for (auto s : plat::SystemSound::played()) n += s == 1104;
    return n;
  }
  std::shared_ptr<plat::VirtualClock> clock_;
  std::string serverKeyHex_, serverKeySigHex_;
};

}  // namespace kbuitest
