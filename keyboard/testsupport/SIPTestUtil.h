// Fixtures for the native input handle's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "keyboard/CryptoKernel/Src/AsymCrypto.h"
#include "keyboard/SIPHandle.h"
#include "keyboard/SIPHandleInternal.h"
#include "keyboard/SIPVerifyKeys.h"
#include "keyboard/testsupport/CryptoTestUtil.h"

namespace kbtest {

// The value a handle holds, read through its own decryption step.
inline std::string ValueOf(const SIPHandle* handle) {
  unsigned char* value = nullptr;
  int32_t size = 0;
  if (sipinternal::GetSrcValue(handle, &value, &size) != SIPHANDLE_OK) return "<error>";
  std::string out(reinterpret_cast<char*>(value), static_cast<size_t>(size));
  CryptoKernelFree(value, size);
  return out;
}

inline int32_t Type(SIPHandle* handle, const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    int32_t rc = InsertCharacter(handle, &byte, 1);
    if (rc != SIPHANDLE_OK) return rc;
  }
  return SIPHANDLE_OK;
}

// Handles made by a test, destroyed at its end; the test verification key is on.
class SIPHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIPVerifyKeySettings settings = DefaultSIPVerifyKeySettings();
    settings.acceptTestKey = true;
    SetSIPVerifyKeySettings(settings);
    serverKeyHex_ = ReadTextFile("server_rsa1024.pub.hex");
    serverKeySigHex_ = ReadTextFile("server_rsa1024.pub.hex.sig");
  }
  void TearDown() override {
    for (SIPHandle* h : handles_) UninitializeSIPHadle(h);
    SetSIPVerifyKeySettings(DefaultSIPVerifyKeySettings());
  }
  SIPHandle* Make() {
    SIPHandle* h = nullptr;
    EXPECT_EQ(InitializeSIPHandle(&h), SIPHANDLE_OK);
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    return h;
  }
  // A handle ready for output: the committed server key and a server random.
  SIPHandle* MakeReady(const std::string& random) {
    SIPHandle* h = Make();
    EXPECT_EQ(SetPublicKey(h, SIP_ALG_RSA, serverKeyHex_.c_str(), serverKeySigHex_.c_str()), SIPHANDLE_OK);
    EXPECT_EQ(SetServerRandom(h, random.c_str()), SIPHANDLE_OK);
    return h;
  }

  std::vector<SIPHandle*> handles_;
  std::string serverKeyHex_;
  std::string serverKeySigHex_;
};

}  // namespace kbtest
