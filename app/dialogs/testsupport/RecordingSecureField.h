// A secure field for the dialogs' tests: records every setting in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keyboard/ui/SecureInputField.h"

// The length, keyboard, random and key setters only write an entry and leave the base untouched.
// The appearance setters and setFlag run the base first, so the field's own state changes as well.
class RecordingSecureField : public SecureInputField {
 public:
  using SecureInputField::SecureInputField;
  // One list for all setters, so a test can check the order between different settings.
  std::vector<std::string> calls;

  void setMaxLength(int n) override { calls.push_back("maxLength " + std::to_string(n)); }
  void setMinLength(int n) override { calls.push_back("minLength " + std::to_string(n)); }
  void setZazUzoruzivType(int t) override { calls.push_back("keyboardType " + std::to_string(t)); }
  void setServerRandom(const std::string& r) override { calls.push_back("serverRandom " + r); }
  // Joins the arguments with spaces: "A", "B" and 1 give "publicKey A B 1". The result is 0 for
  // any key.
  std::int64_t setPublicKey(const std::string& k, const std::string& s, int alg) override {
    calls.push_back("publicKey " + k + " " + s + " " + std::to_string(alg));
    return 0;
  }
  // Gives the same text whatever was typed and leaves no entry in calls; the error pointer may be
  // null.
  std::optional<std::string> getEncryptedDataWithError(std::int64_t* e) override {
    if (e) *e = 0;
    return "ENC";
  }
  // Reports a match without looking at the other field.
  bool checkInputValueEqual(SecureInputField&, std::int64_t* e) override {
    if (e) *e = 0;
    return true;
  }
  std::int64_t lastErrorCode() const override { return 0; }
  void setFlag(const std::string& f) override {
    SecureInputField::setFlag(f);
    calls.push_back("flag " + f);
  }
  void setTextAlignment(plat::TextFieldAlignment a) override {
    SecureInputField::setTextAlignment(a);
    calls.push_back("alignment " + std::to_string(static_cast<int>(a)));
  }
  void setTextColor(plat::Color c) override {
    SecureInputField::setTextColor(c);
    // Only black is told apart; every other colour gives the same entry.
    calls.push_back(c == plat::Color::black() ? "textColor black" : "textColor other");
  }
  void setClearButtonMode(plat::TextFieldViewMode m) override {
    SecureInputField::setClearButtonMode(m);
    calls.push_back("clearButton " + std::to_string(static_cast<int>(m)));
  }
  void setBorderStyle(plat::TextBorderStyle s) override {
    SecureInputField::setBorderStyle(s);
    calls.push_back("border " + std::to_string(static_cast<int>(s)));
  }
  void setPlaceholder(const std::string& p) override {
    SecureInputField::setPlaceholder(p);
    calls.push_back("placeholder " + p);
  }

  // Installs this class as the secure field every dialog makes.
  static void install() {
    // The factory is set on the class, not on one dialog, so it applies to fields made after this
    // call.
    SecureInputField::setFactory([](plat::Rect frame) {
      auto f = std::make_shared<RecordingSecureField>(frame);
      return std::static_pointer_cast<SecureInputField>(f);
    });
  }
};
