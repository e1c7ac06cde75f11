// The dialog that takes one password entry on the secure keyboard for the broker's page
// and answers the page with the encrypted value: two entries of the query password
// ("input1", "input2") and two of the trading password ("input3", "input4"), the second
// of each pair compared with the first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/BridgeFeatures.h"
#include "keyboard/ui/SecureInputField.h"

class UlvAlertController;

// The configuration key of the 32-hex text sent beside every encrypted password, and the
// value shipped when the configuration has none.
inline constexpr const char* kPasswordCallbackKeyConfig = "pwdCallbackKey";
inline constexpr const char* kPasswordCallbackKeyDefault = "7C0D5A93E41F28B6D90A3C57E8F1246B";

class PasswordDialogImpl : public PasswordDialog {
 public:
  void pushView(MainViewController& vc, const std::string& serverRandom, const std::string& publicKey,
                const std::string& publicSign, const std::string& jsFunction, const std::string& type,
                const std::string& flag, plat::WebView& webView) override;

  // The 32-hex text: the configuration's value when it is 32 hexadecimal digits.
  static std::string callbackKey();

  // The fields of the latest entries "input1" to "input4" and what the page is told.
  std::shared_ptr<SecureInputField> othertextField1, othertextField2, othertextField3, othertextField4;
  std::string isNextAction = "0";
  std::optional<std::string> chaXunOrJiaoYi;

  // The alert shown last (weak: it goes when dismissed).
  std::weak_ptr<UlvAlertController> lastAlert;

 private:
  void confirm(MainViewController& vc, UlvAlertController& alert, const std::string& jsFunction,
               const std::string& type);
};
