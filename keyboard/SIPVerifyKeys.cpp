/*
 * Holds the process-wide verification keys, which start from the build's macros and can be
 * replaced as a whole at run time.
 */
#include "keyboard/SIPVerifyKeys.h"

#ifndef KUVO_SIP_VERIFY_KEY_PRODUCT
#error "KUVO_SIP_VERIFY_KEY_PRODUCT must be defined by the build"
#endif
#ifndef KUVO_SIP_VERIFY_KEY_TEST
#error "KUVO_SIP_VERIFY_KEY_TEST must be defined by the build"
#endif
#ifndef KUVO_SIP_ACCEPT_TEST_KEY
#define KUVO_SIP_ACCEPT_TEST_KEY 0
#endif

namespace {

SIPVerifyKeySettings& Current() {
  // Built on first use, so the defaults are in place whichever accessor is called first.
  static SIPVerifyKeySettings settings = DefaultSIPVerifyKeySettings();
  return settings;
}

}  // namespace

SIPVerifyKeySettings DefaultSIPVerifyKeySettings() {
  SIPVerifyKeySettings settings;
  settings.productKeyHex = KUVO_SIP_VERIFY_KEY_PRODUCT;
  settings.testKeyHex = KUVO_SIP_VERIFY_KEY_TEST;
  settings.acceptTestKey = KUVO_SIP_ACCEPT_TEST_KEY != 0;
  return settings;
}

// Returns the live settings; copy them before editing, then store the copy.
const SIPVerifyKeySettings& GetSIPVerifyKeySettings() { return Current(); }

void SetSIPVerifyKeySettings(const SIPVerifyKeySettings& settings) { Current() = settings; }
