/*
 * Runs a password field whose visible text must stay in step with the value its keyboard
 * controller holds. The controller asks the field about each key through inputCommonCharacter and
 * deleteCharacter, and calls revertCharacter when the handle then refuses a key the field has
 * already shown. In encrypted mode the last letter stays readable until a main-loop request masks
 * it; deleting, reverting and clearing cancel that request. Settings are stored in the field and
 * passed on to the controller. The constructor creates the controller partway through, so the
 * setters check for null.
 */
#include "keyboard/ui/SIPInputField.h"

#include <chrono>
#include <regex>

#include "keyboard/KeyboardLog.h"
#include "keyboard/Log/LogWriter.h"
#include "platform/core/main_loop.h"

// The name must be a string literal, since it is joined to its neighbours by literal
// concatenation.
#define SIPF_TRACE(name) FunctionTrace sipTrace_("-[SIPInputField " name "]")

namespace {
constexpr char kMask = '#';
// Scheduling and cancelling must use this same name together with the field's pointer, or a
// pending request is not found.
constexpr const char* kMaskRequest = "replaceLastLetterThread";
constexpr std::chrono::milliseconds kMaskDelay{2000};
}  // namespace

std::shared_ptr<SIPInputField> SIPInputField::initWithFrame(plat::Rect frame) {
  return std::make_shared<SIPInputField>(frame);
}

void SIPInputField::installAsSecureInputField() {
  SecureInputField::setFactory([](plat::Rect frame) -> std::shared_ptr<SecureInputField> {
    return SIPInputField::initWithFrame(frame);
  });
}

SIPInputField::SIPInputField(plat::Rect frame) : SecureInputField(frame) {
  OpenKeyboardLog();  // only the first field of the process opens the log
  // These three run before the controller exists, so they only fill the members; the controller is
  // then built from those values.
  setZazUzoruzivType(0);
  setNeedEncrypt(true);
  setKeyboardAnimation(true);
  keyboard_ = KeyboardVC::initWithKeyboardType(1, needEncrypt_);
  keyboard_->setKeyboardDelegate(this);
  keyboard_->setKeyboardAnimation(keyboardAnimation_);
  inputView = keyboard_->view();
  // From here on the setters reach the controller too, so both sides start with the same limits of
  // 4 and 100.
  setMaxLength(100);
  setMinLength(4);
  setHaveButtonClickSound(true);
  setShowLastLetter(true);
  secureTextEntry = needEncrypt_;
  clearButtonMode = plat::TextFieldViewMode::WhileEditing;
  observer_ = plat::NotificationCenter::defaultCenter().addObserver(
      plat::kTextFieldTextDidChangeNotification, this, [this](const plat::Notification&) { textDidChange(); });
}

SIPInputField::~SIPInputField() {
  plat::NotificationCenter::defaultCenter().removeObserver(observer_);
  // A masking request must not outlive its field.
  plat::MainLoop::main().cancelPerforms(this, kMaskRequest);
  // The controller holds a raw pointer to the field and is shared through zazUzoruziv(), so it may
  // outlive the field and must forget it here.
  if (keyboard_) keyboard_->setKeyboardDelegate(nullptr);
}

void SIPInputField::setZazUzoruzivType(int type) {
  SIPF_TRACE("setZazUzoruzivType:");
  if (type != 0 && type != 1) {
    WriteLog(LOG_LEVEL_ERROR, "setZazUzoruzivType %d, unknown keyboard type.", type);
    lastErrorCode_ = SIPFIELD_ERR_KEYBOARD_TYPE;
    return;
  }
  type_ = type;
  if (keyboard_) {
    // The field's type 0 becomes the controller's layout 1 (letters) and type 1 becomes layout 3
    // (digits).
    std::int64_t kt = type == 0 ? 1 : 3;
    if (keyboard_->keyboardType() != kt) keyboard_->setKeyboardType(kt);
  }
}

void SIPInputField::setNeedEncrypt(bool yes) {
  SIPF_TRACE("setNeedEncrypt:");
  if (yes == needEncrypt_) return;
  if (!yes) cancelMask();
  // The modes store different things in the text, masks or plain characters, so nothing is carried
  // across; the controller drops its value on the switch as well.
  text.clear();
  needEncrypt_ = yes;
  if (keyboard_) keyboard_->setNeedEncrypt(yes);
  secureTextEntry = yes;
}

void SIPInputField::setServerRandom(const std::string& random) {
  SIPF_TRACE("setServerRandom:");
  if (serverRandom_ && *serverRandom_ == random) return;
  serverRandom_ = random;
  if (keyboard_)
    if (std::int64_t rc = keyboard_->setServerRandom(random)) lastErrorCode_ = rc;
}

std::int64_t SIPInputField::setPublicKey(const std::string& key, const std::string& signature, int algorithm) {
  SIPF_TRACE("setPublicKey:Signature:AlgTye:");
  std::int64_t rc = keyboard_ ? keyboard_->setPublicKey(key, signature, algorithm) : SIPHANDLE_ERR_INVALID_HANDLE;
  if (rc) lastErrorCode_ = rc;
  return rc;
}

void SIPInputField::setMatchRegex(const std::string& pattern) {
  SIPF_TRACE("setMatchRegex:");
  if (matchRegex_ && *matchRegex_ == pattern) return;
  matchRegex_ = pattern;
  if (!keyboard_) return;
  if (std::int64_t rc = keyboard_->setMatchRegex(pattern)) {
    WriteLog(LOG_LEVEL_ERROR, "setMatchRegex failed, matchRegex %s, errorCode 0x%08X", pattern.c_str(),
             static_cast<unsigned>(rc));
    lastErrorCode_ = rc;
  }
}

void SIPInputField::setMaxLength(int length) {
  SIPF_TRACE("setMaxLength:");
  if (length < 0) {
    WriteLog(LOG_LEVEL_ERROR, "setMaxLength failed, maxLength %d", length);
    return;
  }
  // Lowering the limit does not shorten text already typed; it only refuses further keys. A limit
  // of 0 refuses every key.
  maxLength_ = length;
  if (keyboard_) keyboard_->setMaxLength(length);
}

void SIPInputField::setMinLength(int length) {
  SIPF_TRACE("setMinLength:");
  if (length < 0) {
    WriteLog(LOG_LEVEL_ERROR, "setMinLength failed, minLength %d", length);
    return;
  }
  minLength_ = length;
  if (keyboard_) keyboard_->setMinLength(length);
}

void SIPInputField::setKeyboardAnimation(bool yes) {
  SIPF_TRACE("setKeyboardAnimation:");
  keyboardAnimation_ = yes;
  if (keyboard_ && keyboard_->keyboardAnimation() != yes) keyboard_->setKeyboardAnimation(yes);
}

void SIPInputField::setHaveButtonClickSound(bool yes) {
  SIPF_TRACE("setHaveButtonClickSound:");
  haveButtonClickSound_ = yes;
  if (keyboard_ && keyboard_->haveKeyClickSound() != yes) keyboard_->setHaveKeyClickSound(yes);
}

void SIPInputField::setShowLastLetter(bool yes) {
  SIPF_TRACE("setShowLastLetter:");
  if (yes == showLastLetter_) return;
  showLastLetter_ = yes;
  if (needEncrypt_ && !yes) {
    // Mask the visible letter at once, since the pending request is dropped on the next line.
    replaceLastLetter();
    cancelMask();
  }
}

void SIPInputField::setInputAccessoryView(const std::shared_ptr<plat::View>& view) {
  SIPF_TRACE("setInputAccessoryView:");
  inputAccessoryView = view;
  if (keyboard_) keyboard_->setInputAccessoryView(view);
}

bool SIPInputField::checkRegex(const std::string& value, const std::string& pattern) {
  if (pattern.empty()) return true;
  if (value.empty()) return false;
  try {
    std::regex re(pattern);
    std::smatch m;
    // The search takes the first match, which must then cover the whole value. For "a|ab" and the
    // value "ab" it finds "a", of length 1 and not 2, so the result is false, where
    // std::regex_match would accept it.
    if (!std::regex_search(value, m, re)) return false;
    if (m.position(0) != 0 || static_cast<size_t>(m.length(0)) != value.size()) return false;
  } catch (const std::regex_error&) {
    return false;
  }
  WriteLog(LOG_LEVEL_INFO, "checkInputRegex is match.");
  return true;
}

bool SIPInputField::checkMatchRegexWithError(std::int64_t* error) {
  SIPF_TRACE("checkMatchRegexWithError:");
  std::int64_t code = 0;
  bool ok = true;
  if (matchRegex_ && !matchRegex_->empty()) {
    if (needEncrypt_) {
      // The text holds masks here, so the pattern goes to the controller, which has the real
      // value. A mismatch there can return false with code 0, unlike plain mode, so callers must
      // look at the result and not just the code.
      ok = keyboard_ && keyboard_->checkIsMatchRegex(*matchRegex_, &code);
      if (code)
        WriteLog(LOG_LEVEL_ERROR, "checkMatchRegex failed, regex %s, errorCode 0x%08X", matchRegex_->c_str(),
                 static_cast<unsigned>(code));
    } else {
      ok = checkRegex(text, *matchRegex_);
      if (!ok) code = SIPFIELD_ERR_REGEX_MISMATCH;
    }
  }
  if (error) *error = code;
  if (code) lastErrorCode_ = code;
  return ok;
}

bool SIPInputField::checkInputValueEqual(SecureInputField& other, std::int64_t* error) {
  // A field of another class casts to null, which the overload below reports as an invalid handle.
  return checkInputValueEqual(dynamic_cast<SIPInputField*>(&other), error);
}

bool SIPInputField::checkInputValueEqual(SIPInputField* other, std::int64_t* error) {
  SIPF_TRACE("checkInputValueEqual:withError:");
  std::int64_t code = 0;
  bool ok = false;
  if (!keyboard_ || !other || !other->keyboard_) {
    code = SIPHANDLE_ERR_INVALID_HANDLE;
  } else {
    ok = keyboard_->isInputEqual(other->keyboard_.get(), &code);
  }
  if (code) {
    WriteLog(LOG_LEVEL_ERROR, "checkInputValueEqual, errorCode 0x%08X", static_cast<unsigned>(code));
    if (error) *error = code;
    lastErrorCode_ = code;
  } else if (error) {
    *error = 0;
  }
  return ok;
}

std::optional<std::string> SIPInputField::getEncryptedDataWithError(std::int64_t* error) {
  SIPF_TRACE("getEncryptedDataWithError:");
  std::int64_t code = 0;
  std::optional<std::string> result;
  auto length = static_cast<std::int64_t>(text.size());
  // Both limits are inclusive and are checked on the text before the controller is asked: with a
  // minimum of 4, "123" fails here and "1234" goes on.
  if (length < minLength_ || length > maxLength_) {
    code = SIPFIELD_ERR_LENGTH;
  } else if (needEncrypt_) {
    result = keyboard_ ? keyboard_->getEncryptedDataWithError(&code) : std::nullopt;
    // A missing result must never look like success, so it gets a code even when the controller
    // gave none.
    if (!result && !code) code = SIPHANDLE_ERR_INVALID_HANDLE;
    if (code) WriteLog(LOG_LEVEL_ERROR, "getEncryptedDataWithError, errorCode 0x%08X", static_cast<unsigned>(code));
  } else {
    result = text;
  }
  if (error) *error = code;
  if (code) lastErrorCode_ = code;
  return result;
}

std::int64_t SIPInputField::clearAllInputCharacters() {
  SIPF_TRACE("clearAllInputCharacters");
  std::int64_t rc = keyboard_ ? keyboard_->clearAll() : 0;
  if (rc) {
    WriteLog(LOG_LEVEL_ERROR, "clearAllInputCharacters, errorCode 0x%08X", static_cast<unsigned>(rc));
    lastErrorCode_ = rc;
  } else {
    // The text is cleared only once the controller has emptied itself; after a failure both keep
    // their content.
    cancelMask();
    text.clear();
  }
  return rc;
}

std::int64_t SIPInputField::getInputLength() const { return keyboard_ ? keyboard_->currentInputLength() : 0; }

bool SIPInputField::canPerformAction(const std::string&) const {
  SIPF_TRACE("canPerformAction:withSender:");
  return false;
}

// Text offered by the system is refused because it would bypass the controller; the key handlers
// below edit the text directly.
bool SIPInputField::shouldChangeText(const std::string&) { return false; }

bool SIPInputField::inputCommonCharacter(const std::string& character) {
  SIPF_TRACE("inputCommonCharacter:");
  if (character.empty()) return false;
  if (static_cast<std::int64_t>(text.size()) >= maxLength_) {
    // Neither the typed length nor the character reaches the log.
    WriteLog(LOG_LEVEL_INFO, "inputCommonCharacter failed, the field is full.");
    return false;
  }
  // The pattern is tested against this one key, not against the text so far. An empty pattern
  // accepts every key.
  if (!checkRegex(character, inputRegex_)) {
    WriteLog(LOG_LEVEL_INFO, "inputCommonCharacter failed, character doesn't fit inputRegex %s.", inputRegex_.c_str());
    return false;
  }
  if (!needEncrypt_) {
    text += character;
  } else if (showLastLetter_) {
    // Masking the previous letter first keeps at most one readable: "1" becomes "#", and adding 2
    // gives "#2".
    replaceLastLetter();
    // A typed character always goes to the end, where the masking finds it.
    text += character;
    // Size 1 means the field was empty before this key. Any value left in the controller is
    // dropped now, before the handle takes the key, so it cannot end up in front of it.
    if (text.size() <= 1) {
      WriteLog(LOG_LEVEL_INFO, "inputCommonCharacter, there is no content in the input field.");
      if (keyboard_) keyboard_->clearAll();
    }
    scheduleMask();
  } else {
    text += kMask;
  }
  return true;
}

void SIPInputField::revertCharacter() {
  SIPF_TRACE("revertCharacter");
  if (!text.empty()) text.pop_back();
  // The letters before the removed one were masked as later ones arrived, so no request is needed
  // any more.
  if (needEncrypt_) cancelMask();
}

bool SIPInputField::deleteCharacter() {
  SIPF_TRACE("deleteCharacter");
  if (text.empty()) {
    // An empty field must mean an empty value, so leftovers in the controller are cleared even
    // though the delete itself is refused.
    if (needEncrypt_ && keyboard_) keyboard_->clearAll();
    return false;
  }
  WriteLog(LOG_LEVEL_INFO, "deleteCharacter, one character off the field.");
  text.pop_back();
  if (needEncrypt_) cancelMask();
  return true;
}

bool SIPInputField::onKeyDone() {
  SIPF_TRACE("onKeyDone");
  // The delegate may release the last reference to the field; this one keeps it alive until the
  // method returns. It requires the field to be owned by a shared_ptr.
  auto keep = shared_from_this();
  resignFirstResponder();
  if (sipInputFieldDelegate) sipInputFieldDelegate->onKeyDone(*this);
  return true;
}

void SIPInputField::replaceLastLetter() {
  if (!text.empty() && text.back() != kMask) text.back() = kMask;
}

void SIPInputField::scheduleMask() {
  // Only one request is pending at a time, so the two seconds count from the latest key.
  cancelMask();
  // A weak pointer keeps the waiting request from extending the field's life.
  std::weak_ptr<plat::View> weak = weak_from_this();
  plat::MainLoop::main().performAfter(this, kMaskRequest, kMaskDelay, [weak] {
    if (auto self = std::static_pointer_cast<SIPInputField>(weak.lock())) self->replaceLastLetter();
  });
}

void SIPInputField::cancelMask() { plat::MainLoop::main().cancelPerforms(this, kMaskRequest); }

void SIPInputField::textDidChange() {
  // Handles text emptied without going through the key methods, as the clear button does; without
  // it the old value would stay in the controller behind an empty field.
  if (text.empty() && keyboard_ && keyboard_->currentInputLength() > 0) keyboard_->clearAll();
}
