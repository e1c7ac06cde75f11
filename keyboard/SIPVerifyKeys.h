// The keys that verify the signature of the server's public key.
//
// Both are RSA-1024 public keys as hexadecimal DER RSAPublicKey. The production
// key is always tried; the test key only when acceptTestKey is set. Defaults
// come from the build (KUVO_SIP_VERIFY_KEY_PRODUCT, KUVO_SIP_VERIFY_KEY_TEST,
// KUVO_SIP_ACCEPT_TEST_KEY). Set them on the main thread before handles use them.
#pragma once

#include <string>

struct SIPVerifyKeySettings {
  std::string productKeyHex;
  std::string testKeyHex;
  bool acceptTestKey = false;
};

SIPVerifyKeySettings DefaultSIPVerifyKeySettings();
const SIPVerifyKeySettings& GetSIPVerifyKeySettings();
void SetSIPVerifyKeySettings(const SIPVerifyKeySettings& settings);
