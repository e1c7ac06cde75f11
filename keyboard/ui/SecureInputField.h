// The secure password field as the application's dialogs use it: a text field with its
// own keyboards that keeps the typed value inside the secure keyboard (its `text` holds
// one mask character per typed character) and hands out only the encrypted value.
// The keyboard installs the real field through setFactory; make() builds one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/text_field.h"

class SecureInputField : public plat::TextField {
 public:
  using Factory = std::function<std::shared_ptr<SecureInputField>(plat::Rect frame)>;
  // The maker of new fields (empty: none can be made).
  static void setFactory(Factory factory);
  static bool hasFactory();
  // A new field with the defaults of the keyboard; none when no factory is installed.
  static std::shared_ptr<SecureInputField> make(plat::Rect frame);

  using plat::TextField::TextField;
  std::string className() const override { return "SecureInputField"; }

  // A negative length is only logged.
  virtual void setMaxLength(int length) = 0;
  virtual void setMinLength(int length) = 0;
  // 0 letters, 1 digits; any other value changes nothing (lastErrorCode 0xC0010004).
  virtual void setZazUzoruzivType(int type) = 0;
  virtual void setServerRandom(const std::string& random) = 0;
  // 0 on success; algorithm 0 is RSA, others are refused.
  virtual std::int64_t setPublicKey(const std::string& key, const std::string& signature, int algorithm) = 0;
  // The encrypted value (Base64), or nothing with the code written through `error`.
  virtual std::optional<std::string> getEncryptedDataWithError(std::int64_t* error) = 0;
  virtual bool checkInputValueEqual(SecureInputField& other, std::int64_t* error) = 0;
  virtual std::int64_t lastErrorCode() const = 0;

  // A tag the dialog copies onto the field.
  virtual void setFlag(const std::string& flag) { flag_ = flag; }
  const std::string& flag() const { return flag_; }

  // Appearance, kept in the text field's own members.
  virtual void setTextAlignment(plat::TextFieldAlignment a) { textAlignment = a; }
  virtual void setTextColor(plat::Color c) { textColor = c; }
  virtual void setClearButtonMode(plat::TextFieldViewMode m) { clearButtonMode = m; }
  virtual void setBorderStyle(plat::TextBorderStyle s) { borderStyle = s; }
  virtual void setPlaceholder(const std::string& p) { placeholder = p; }

 private:
  std::string flag_;
};
