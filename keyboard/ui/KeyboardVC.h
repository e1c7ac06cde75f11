// The secure keyboard's controller: owns the native input handle and the key layouts,
// asks the field before it stores a key, and turns the field's requests into calls of
// the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keyboard/SIPHandle.h"
#include "keyboard/ui/KeyboardLayouts.h"

// Result codes of the controller.
constexpr std::int64_t SIPKBD_ERR_LENGTH = 0xB0010001;
constexpr std::int64_t SIPKBD_ERR_UNINIT_HANDLE = 0xB0010002;
constexpr std::int64_t SIPKBD_ERR_INIT_HANDLE = 0xB0010004;
constexpr std::int64_t SIPKBD_ERR_NOT_ENCRYPTED = 0xB0010006;

// The field's side: asked before every key, delete and Done (true: accepted).
class KeyBoardDelegate {
 public:
  virtual ~KeyBoardDelegate() = default;
  virtual bool inputCommonCharacter(const std::string& character) = 0;
  virtual bool deleteCharacter() = 0;
  virtual bool onKeyDone() = 0;
  // The handle refused a key the field had already accepted: the field takes it off again.
  virtual void revertCharacter() {}
};

class KeyboardVC : public plat::ViewController, public ZAZUzoRuzivDelegate {
 public:
  // Made through create(): the layouts hold the controller as a plain delegate.
  static std::shared_ptr<KeyboardVC> initWithKeyboardType(std::int64_t type, bool needEncrypt);
  ~KeyboardVC() override;

  SIPHandle* keyboardSIPHandle() const { return handle_; }
  KeyBoardDelegate* keyboardDelegate() const { return delegate_; }
  void setKeyboardDelegate(KeyBoardDelegate* d) { delegate_ = d; }

  std::int64_t keyboardType() const { return keyboardType_; }
  void setKeyboardType(std::int64_t type);
  bool needEncrypt() const { return needEncrypt_; }
  void setNeedEncrypt(bool yes);
  bool keyboardAnimation() const { return keyboardAnimation_; }
  void setKeyboardAnimation(bool yes);
  bool haveKeyClickSound() const { return haveKeyClickSound_; }
  void setHaveKeyClickSound(bool yes);
  bool isDigitalKeyboardDisorder() const { return disorder_; }
  void setIsDigitalKeyboardDisorder(bool yes);
  std::int64_t maxLength() const { return maxLength_; }
  void setMaxLength(std::int64_t v) { maxLength_ = v; }
  std::int64_t minLength() const { return minLength_; }
  void setMinLength(std::int64_t v) { minLength_ = v; }
  std::int64_t currentInputLength() const { return currentInputLength_; }
  void setCurrentInputLength(std::int64_t v) { currentInputLength_ = v; }
  std::int64_t lastErrorCode() const { return lastErrorCode_; }
  void setLastErrorCode(std::int64_t v) { lastErrorCode_ = v; }

  std::int64_t setServerRandom(const std::string& random);
  std::int64_t setMatchRegex(const std::string& pattern);
  std::int64_t setPublicKey(const std::string& keyHex, const std::string& signatureHex, std::int64_t algType);
  void setInputAccessoryView(const std::shared_ptr<plat::View>& view);
  std::shared_ptr<plat::View> inputAccessoryView() const { return accessory_.lock(); }
  std::int64_t clearAll();
  // Success writes 0 to the out code.
  std::optional<std::string> getEncryptedDataWithError(std::int64_t* error);
  bool checkIsMatchRegex(const std::string& pattern, std::int64_t* error);
  bool isInputEqual(KeyboardVC* other, std::int64_t* error);

  // ZAZUzoRuzivDelegate
  bool inputCommonCharacter(const std::string& character) override;
  bool deleteCharacter() override;
  bool onKeyDone() override;
  bool switchKeyboardType(std::int64_t type) override;

  const std::shared_ptr<LetterKeyboardVC>& letterKeyboard() const { return letter_; }
  const std::shared_ptr<SymbolKeyboardVC>& symbolKeyboard() const { return symbol_; }
  const std::shared_ptr<StandardDigitalKeyboardVC>& standardDigitalKeyboard() const { return digit_; }
  // The layout shown now.
  KeyboardBaseVC* currentLayout() const;

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillLayoutSubviews();
  void viewDidDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;

  KeyboardVC() = default;

 private:
  void setViewWithAccessoryProperty();
  void show(KeyboardBaseVC& layout);
  static void hide(const std::shared_ptr<KeyboardBaseVC>& layout);

  SIPHandle* handle_ = nullptr;
  KeyBoardDelegate* delegate_ = nullptr;
  bool needEncrypt_ = false;
  std::int64_t keyboardType_ = 0;
  bool keyboardAnimation_ = false;
  bool haveKeyClickSound_ = true;
  bool disorder_ = false;
  std::int64_t maxLength_ = 100;
  std::int64_t minLength_ = 4;
  std::int64_t currentInputLength_ = 0;
  std::int64_t lastErrorCode_ = 0;
  std::weak_ptr<plat::View> accessory_;
  std::shared_ptr<LetterKeyboardVC> letter_;
  std::shared_ptr<SymbolKeyboardVC> symbol_;
  std::shared_ptr<StandardDigitalKeyboardVC> digit_;
};
