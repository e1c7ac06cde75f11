// The secure text field: its keyboard is the kit's KeyboardVC, whose handle holds the
// typed value encrypted; the field shows one "#" per typed character (the last one in
// plain for 2.0 s) and hands out only the encrypted password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keyboard/ui/KeyboardVC.h"
#include "keyboard/ui/SecureInputField.h"
#include "platform/foundation/notification_center.h"

// These literals exceed a signed 32-bit int, so as 64-bit values they are positive. Test a code
// for being nonzero, never for being negative.
constexpr std::int64_t SIPFIELD_ERR_LENGTH = 0xC0010002;
constexpr std::int64_t SIPFIELD_ERR_REGEX_MISMATCH = 0xC0010003;
constexpr std::int64_t SIPFIELD_ERR_KEYBOARD_TYPE = 0xC0010004;

class SIPInputField;

class SIPInputFieldDelegate {
 public:
  virtual ~SIPInputFieldDelegate() = default;
  virtual void onKeyDone(SIPInputField& field) = 0;
};

// Owns its controller and is also that controller's delegate, so calls run both ways. Keys must
// enter through the controller: calling inputCommonCharacter on the field directly changes the
// text but puts nothing into the handle.
class SIPInputField : public SecureInputField, public KeyBoardDelegate {
 public:
  // Fields must live in a shared_ptr, because masking and onKeyDone obtain shared or weak pointers
  // to the field itself.
  static std::shared_ptr<SIPInputField> initWithFrame(plat::Rect frame);
  // Makes SecureInputField::make hand out SIPInputFields.
  static void installAsSecureInputField();
  explicit SIPInputField(plat::Rect frame);
  ~SIPInputField() override;
  std::string className() const override { return "SIPInputField"; }

  std::int64_t zazUzoruzivType() const { return type_; }
  void setZazUzoruzivType(int type) override;
  bool needEncrypt() const { return needEncrypt_; }
  void setNeedEncrypt(bool yes);
  void setServerRandom(const std::string& random) override;
  const std::optional<std::string>& serverRandom() const { return serverRandom_; }
  std::int64_t setPublicKey(const std::string& key, const std::string& signature, int algorithm) override;
  // Filters single keys as they are typed; characters already in the field are not checked again.
  void setInputRegex(const std::string& pattern) { inputRegex_ = pattern; }
  // Describes the whole value and does not restrict typing; it is applied when
  // checkMatchRegexWithError is called.
  void setMatchRegex(const std::string& pattern);
  std::int64_t maxLength() const { return maxLength_; }
  void setMaxLength(int length) override;
  std::int64_t minLength() const { return minLength_; }
  void setMinLength(int length) override;
  bool keyboardAnimation() const { return keyboardAnimation_; }
  void setKeyboardAnimation(bool yes);
  bool haveButtonClickSound() const { return haveButtonClickSound_; }
  void setHaveButtonClickSound(bool yes);
  bool showLastLetter() const { return showLastLetter_; }
  void setShowLastLetter(bool yes);
  void setInputAccessoryView(const std::shared_ptr<plat::View>& view);
  // The code of the latest recorded failure. Later successes do not reset it, so read the `error`
  // argument to judge a single call.
  std::int64_t lastErrorCode() const override { return lastErrorCode_; }
  SIPInputFieldDelegate* sipInputFieldDelegate = nullptr;  // not retained
  const std::shared_ptr<KeyboardVC>& zazUzoruziv() const { return keyboard_; }

  bool checkMatchRegexWithError(std::int64_t* error);
  bool checkInputValueEqual(SecureInputField& other, std::int64_t* error) override;
  bool checkInputValueEqual(SIPInputField* other, std::int64_t* error);
  std::optional<std::string> getEncryptedDataWithError(std::int64_t* error) override;
  std::int64_t clearAllInputCharacters();
  // Counts what the controller holds, not the characters in the text.
  std::int64_t getInputLength() const;
  static std::string getVersion() { return "3.1.1.6"; }
  bool canPerformAction(const std::string& action) const;
  bool shouldChangeText(const std::string& replacement) override;

  // KeyBoardDelegate
  bool inputCommonCharacter(const std::string& character) override;
  bool deleteCharacter() override;
  bool onKeyDone() override;
  // Takes back the last character after the handle refused it; on an empty text it removes
  // nothing.
  void revertCharacter() override;

  // The whole text must be the first match of the pattern.
  static bool checkRegex(const std::string& text, const std::string& pattern);

 private:
  void replaceLastLetter();
  void scheduleMask();
  void cancelMask();
  void textDidChange();

  std::int64_t type_ = 0;
  // Starts false so that the constructor's setNeedEncrypt(true) counts as a change and is not
  // skipped.
  bool needEncrypt_ = false;
  bool keyboardAnimation_ = false;
  bool haveButtonClickSound_ = false;
  bool showLastLetter_ = false;
  // Unset differs from empty: a first call with an empty string is still passed on to the
  // controller.
  std::optional<std::string> serverRandom_;
  std::string inputRegex_;
  std::optional<std::string> matchRegex_;
  std::int64_t maxLength_ = 0;
  std::int64_t minLength_ = 0;
  std::int64_t lastErrorCode_ = 0;
  std::shared_ptr<KeyboardVC> keyboard_;
  plat::ObserverToken observer_{};
};
