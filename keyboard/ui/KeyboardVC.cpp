/*
 * Runs one keyboard session: it opens a native input handle, swaps three layouts inside one view
 * and passes their keys on. A key goes from the layout to the delegate first, and into the handle
 * only if the delegate accepts it and encryption is on. currentInputLength_ counts the accepted
 * keys and limits both typing and the reading of the encrypted value. Start with
 * initWithKeyboardType, which sets the handle that the other calls pass on. The controller must be
 * owned by a shared_ptr, because switching layouts and handling keys call shared_from_this.
 */
#include "keyboard/ui/KeyboardVC.h"

#include <cstring>

#include "keyboard/Log/LogWriter.h"
#include "platform/device/device.h"

// The trace object lives until the end of the enclosing scope. Its name is fixed, so use the macro
// once per scope, and with a string literal, since the text is joined at compile time.
#define KBVC_TRACE(name) FunctionTrace kbTrace_("-[KeyboardVC " name "]")

// Returns an object even when the handle can't be opened; the caller tells by lastErrorCode, and
// the object then has a null handle and no layout.
std::shared_ptr<KeyboardVC> KeyboardVC::initWithKeyboardType(std::int64_t type, bool needEncrypt) {
  auto self = std::make_shared<KeyboardVC>();
  KBVC_TRACE("initWithKeyboardType:needEncrypt:");
  // Comes before setKeyboardType, which loads the view and so needs the registered nib.
  InstallKeyboardResources();
  SIPHandle* handle = nullptr;
  if (InitializeSIPHandle(&handle) != SIPHANDLE_OK || !handle) {
    WriteLog(LOG_LEVEL_ERROR, "[ZAZUzoRuziv]ZAZUzoruzivVC --Initialize SIPHandle failure.");
    self->lastErrorCode_ = SIPKBD_ERR_INIT_HANDLE;
    return self;
  }
  self->handle_ = handle;
  // Needs handle_ to be set already, because turning encryption on also clears the handle.
  self->setNeedEncrypt(needEncrypt);
  self->setKeyboardType(type);
  WriteLog(LOG_LEVEL_INFO, "[ZAZUzoRuziv]ZAZUzoruzivVC --Initialize SIPHandle success.");
  return self;
}

KeyboardVC::~KeyboardVC() {
  KBVC_TRACE("dealloc");
  if (handle_) {
    if (UninitializeSIPHadle(handle_) != SIPHANDLE_OK) {
      WriteLog(LOG_LEVEL_ERROR, "Uninitialize SIPHandle failure.");
      lastErrorCode_ = SIPKBD_ERR_UNINIT_HANDLE;
    } else {
      WriteLog(LOG_LEVEL_INFO, "Uninitialize SIPHandle success.");
      lastErrorCode_ = 0;
    }
    handle_ = nullptr;
  }
  // Code outside may still share a layout through the getters, and its back pointer is a plain
  // one, so it's cleared before the controller goes.
  for (KeyboardBaseVC* l : {static_cast<KeyboardBaseVC*>(letter_.get()), static_cast<KeyboardBaseVC*>(symbol_.get()),
                            static_cast<KeyboardBaseVC*>(digit_.get())})
    if (l) l->zazUzoruzivDelegate = nullptr;
}

void KeyboardVC::loadView() {
  auto nib = plat::NibRegistry::load("KeyboardVC");
  // Without a registered nib the keyboard still gets a plain view of the same size.
  auto root = nib && nib->root ? nib->root : std::make_shared<plat::View>(plat::Rect{0, 0, 320, 216});
  setView(root);
}

// Sets the session's defaults when the view loads. A type of 1, 2 or 3 loads it inside
// initWithKeyboardType, so limits and switches the caller sets afterwards stay in force.
void KeyboardVC::viewDidLoad() {
  KBVC_TRACE("viewDidLoad");
  lastErrorCode_ = 0;
  setKeyboardAnimation(false);
  setHaveKeyClickSound(true);
  setIsDigitalKeyboardDisorder(false);
  maxLength_ = 100;
  minLength_ = 4;
  currentInputLength_ = 0;
}

KeyboardBaseVC* KeyboardVC::currentLayout() const {
  switch (keyboardType_) {
    case 1: return letter_.get();
    case 2: return symbol_.get();
    case 3: return digit_.get();
    default: return nullptr;
  }
}

void KeyboardVC::hide(const std::shared_ptr<KeyboardBaseVC>& layout) {
  // Does nothing for a layout that is missing, not loaded or not on screen, so setKeyboardType can
  // call this without checking first.
  if (!layout || !layout->isViewLoaded() || !layout->view()->superview()) return;
  // A delete held on a layout that goes away stops with it.
  layout->pauseLongPressDelete();
  layout->view()->removeFromSuperview();
  layout->viewDidDisappear(false);
}

void KeyboardVC::show(KeyboardBaseVC& layout) {
  const auto& root = view();
  const auto& v = layout.view();
  // The layout goes to the start of the subview list, behind whatever the root already holds.
  if (root->subviews().empty())
    root->addSubview(v);
  else
    root->insertSubviewBelow(v, root->subviews().front().get());
  // The appearance calls are made by hand here, as hide makes the disappearance call.
  layout.viewWillAppear(false);
  layout.viewDidAppear(false);
}

// Switches the visible layout. The current type is a no-op, and an unknown type leaves both the
// layout and keyboardType_ as they were. Letters (1) and symbols (2) keep each other alive for
// quick switching but release the digits; digits (3) release both of the others.
void KeyboardVC::setKeyboardType(std::int64_t type) {
  KBVC_TRACE("setKeyboardType:");
  if (type == keyboardType_) return;
  view();  // loads the controller's view first
  auto self = shared_from_this();
  if (type == 1) {
    if (!letter_) {
      letter_ = std::make_shared<LetterKeyboardVC>();
      letter_->zazUzoruzivDelegate = this;
    }
    // Coming from another type, letters start in lower case again.
    letter_->setIsLowLetterKeyboard(true);
    hide(symbol_);
    hide(digit_);
    letter_->view();
    show(*letter_);
    // The controller's setters reach only layouts that exist at that moment, so a layout gets the
    // current values each time it's shown.
    letter_->setKeyboardAnimation(keyboardAnimation_);
    letter_->setHaveKeyClickSound(haveKeyClickSound_);
    digit_.reset();
  } else if (type == 2) {
    if (!symbol_) {
      symbol_ = std::make_shared<SymbolKeyboardVC>();
      symbol_->zazUzoruzivDelegate = this;
    }
    hide(letter_);
    hide(digit_);
    show(*symbol_);
    symbol_->setKeyboardAnimation(keyboardAnimation_);
    symbol_->setHaveKeyClickSound(haveKeyClickSound_);
    digit_.reset();
  } else if (type == 3) {
    if (!digit_) {
      digit_ = std::make_shared<StandardDigitalKeyboardVC>();
      digit_->zazUzoruzivDelegate = this;
    }
    hide(symbol_);
    hide(letter_);
    show(*digit_);
    digit_->setKeyboardAnimation(keyboardAnimation_);
    digit_->setHaveKeyClickSound(haveKeyClickSound_);
    digit_->setIsDigitalKeyboardDisorder(disorder_);
    // Released only after hide has stopped a held delete and taken the view off.
    symbol_.reset();
    letter_.reset();
  } else {
    return;
  }
  keyboardType_ = type;
}

// With encryption off, typed keys are counted but not stored in the handle. A change of mode
// therefore drops the count and the stored characters together, so that they agree; setting the
// same value again keeps the input.
void KeyboardVC::setNeedEncrypt(bool yes) {
  KBVC_TRACE("setNeedEncrypt:");
  if (yes == needEncrypt_) return;
  needEncrypt_ = yes;
  currentInputLength_ = 0;
  ClearAllCharacters(handle_);
}

// Passes a change to the layouts that exist; setKeyboardType hands the value to those made later.
void KeyboardVC::setKeyboardAnimation(bool yes) {
  KBVC_TRACE("setKeyboardAnimation:");
  if (yes == keyboardAnimation_) return;
  keyboardAnimation_ = yes;
  if (letter_) letter_->setKeyboardAnimation(yes);
  if (symbol_) symbol_->setKeyboardAnimation(yes);
  if (digit_) digit_->setKeyboardAnimation(yes);
}

void KeyboardVC::setHaveKeyClickSound(bool yes) {
  KBVC_TRACE("setHaveKeyClickSound:");
  if (yes == haveKeyClickSound_) return;
  haveKeyClickSound_ = yes;
  if (letter_) letter_->setHaveKeyClickSound(yes);
  if (symbol_) symbol_->setHaveKeyClickSound(yes);
  if (digit_) digit_->setHaveKeyClickSound(yes);
}

void KeyboardVC::setIsDigitalKeyboardDisorder(bool yes) {
  KBVC_TRACE("setIsDigitalKeyboardDisorder:");
  if (yes == disorder_) return;
  disorder_ = yes;
  if (digit_) digit_->setIsDigitalKeyboardDisorder(yes);
}

// Like the two setters below, returns the handle's result code and also keeps it in
// lastErrorCode_.
std::int64_t KeyboardVC::setServerRandom(const std::string& random) {
  KBVC_TRACE("setServerRandom:");
  lastErrorCode_ = SetServerRandom(handle_, random.c_str());
  return lastErrorCode_;
}

std::int64_t KeyboardVC::setMatchRegex(const std::string& pattern) {
  KBVC_TRACE("setMatchRegex:");
  WriteLog(LOG_LEVEL_INFO, "[ZAZUzoRuziv]ZAZUzoruzivVC --matchRegex is [%s].", pattern.c_str());
  lastErrorCode_ = SetMatchReg(handle_, pattern.c_str());
  return lastErrorCode_;
}

std::int64_t KeyboardVC::setPublicKey(const std::string& keyHex, const std::string& signatureHex,
                                      std::int64_t algType) {
  KBVC_TRACE("setPublicKey:withSignature:algType:");
  lastErrorCode_ = SetPublicKey(handle_, static_cast<int32_t>(algType), keyHex.c_str(), signatureHex.c_str());
  return lastErrorCode_;
}

// Null is ignored, so an earlier accessory stays. The view is held weakly: the caller must keep it
// alive, or the placement code skips it.
void KeyboardVC::setInputAccessoryView(const std::shared_ptr<plat::View>& v) {
  KBVC_TRACE("setInputAccessoryView:");
  if (!v) return;
  accessory_ = v;
  setViewWithAccessoryProperty();
}

std::int64_t KeyboardVC::clearAll() {
  KBVC_TRACE("clearAll");
  currentInputLength_ = 0;
  ClearAllCharacters(handle_);
  return 0;
}

// Both limits are inclusive: with the defaults of 4 and 100, three keys are refused and four are
// enough. The length is checked first, so input that is too short reports the length error even
// with encryption off.
std::optional<std::string> KeyboardVC::getEncryptedDataWithError(std::int64_t* error) {
  KBVC_TRACE("getEncryptedDataWithError:");
  if (currentInputLength_ < minLength_ || currentInputLength_ > maxLength_) {
    if (error) *error = SIPKBD_ERR_LENGTH;
    return std::nullopt;
  }
  if (!needEncrypt_) {
    lastErrorCode_ = SIPKBD_ERR_NOT_ENCRYPTED;
    if (error) *error = SIPKBD_ERR_NOT_ENCRYPTED;
    return std::nullopt;
  }
  char* out = nullptr;
  int32_t rc = GetEncryptedValue(handle_, &out);
  lastErrorCode_ = rc;
  std::optional<std::string> result;
  if (rc == SIPHANDLE_OK && out) {
    WriteLog(LOG_LEVEL_INFO, "[ZAZUzoRuziv]ZAZUzoruzivVC --Get encrypted data success.");
    result = std::string(out);
    if (error) *error = 0;
  } else if (error) {
    WriteLog(LOG_LEVEL_ERROR, "[ZAZUzoRuziv]ZAZUzoruzivVC --Get encrypted data failure with errorcode [%d].", rc);
    *error = rc;
  }
  // The buffer came from the handle's library and goes back to it once the string has its own
  // copy, also when the call failed but left a buffer.
  if (out) ReleaseEncryptedValue(out);
  return result;
}

// False means either no match or a failed check. The out code is written only on failure, so the
// caller should set it to 0 first to tell the two apart.
bool KeyboardVC::checkIsMatchRegex(const std::string& pattern, std::int64_t* error) {
  KBVC_TRACE("checkIsMatchRegex:withError:");
  bool match = false;
  int32_t rc = CheckCharactersMatchReg(handle_, pattern.c_str(), &match);
  lastErrorCode_ = rc;
  if (rc != SIPHANDLE_OK) {
    if (error) {
      WriteLog(LOG_LEVEL_ERROR, "[ZAZUzoRuziv]ZAZUzoruzivVC --Check match regex failure with errorcode [%d].", rc);
      *error = rc;
    }
    return false;
  }
  return match;
}

// The comparison is made between the two handles, and the result is read as in checkIsMatchRegex:
// false with an untouched out code means the inputs differ.
bool KeyboardVC::isInputEqual(KeyboardVC* other, std::int64_t* error) {
  KBVC_TRACE("isInputEqual:withError:");
  bool match = false;
  int32_t rc = CheckInputValueMatch(handle_, other ? other->handle_ : nullptr, &match);
  lastErrorCode_ = rc;
  if (rc != SIPHANDLE_OK) {
    if (error) *error = rc;
    return false;
  }
  return match;
}

// Takes one key in a fixed order: limit, delegate, handle, count. A refusal at any step leaves the
// count as it was. With a limit of 100, the key typed at 99 is accepted and the next one is
// refused before the delegate is asked.
bool KeyboardVC::inputCommonCharacter(const std::string& c) {
  KBVC_TRACE("inputCommonCharacter:");
  if (currentInputLength_ >= maxLength_) {
    // The typed length stays out of the log.
    WriteLog(LOG_LEVEL_INFO, "[KeyboardVC]inputCommonCharacter --currentInputLength >= maxLength, out range");
    lastErrorCode_ = SIPKBD_ERR_LENGTH;
    return false;
  }
  // The delegate may drop the last outside reference to this controller during its call; this one
  // keeps the members valid until the return.
  auto keep = shared_from_this();
  if (!delegate_ || !delegate_->inputCommonCharacter(c)) {
    WriteLog(LOG_LEVEL_ERROR, "[KeyboardVC]inputCommonCharacter --keyboardDelegate failed.");
    lastErrorCode_ = -1;
    return false;
  }
  WriteLog(LOG_LEVEL_INFO, "[KeyboardVC]inputCommonCharacter --keyboardDelegate success.");
  if (needEncrypt_) {
    // The handle gets the length in bytes, while the count below rises by one per call.
    int32_t rc = InsertCharacter(handle_, reinterpret_cast<const unsigned char*>(c.data()), static_cast<int32_t>(c.size()));
    if (rc != SIPHANDLE_OK) {
      WriteLog(LOG_LEVEL_ERROR, "[KeyboardVC]inputCommonCharacter --SIPHandle insert failure errorcode [%d].", rc);
      lastErrorCode_ = rc;
      // The field showed the key already; it must not show more than the handle holds.
      if (delegate_) delegate_->revertCharacter();
      return false;
    }
  }
  // Counts with encryption off as well, so the length limits work in both modes.
  ++currentInputLength_;
  lastErrorCode_ = 0;
  return true;
}

// Mirrors inputCommonCharacter: delegate first, then the handle, then the count. Deleting from
// empty input returns false with code 0, since it isn't an error, and the delegate isn't asked.
bool KeyboardVC::deleteCharacter() {
  KBVC_TRACE("deleteCharacter");
  if (currentInputLength_ <= 0) {
    WriteLog(LOG_LEVEL_INFO, "[KeyboardVC]deleteCharacter --currentInputLength is 0, can't delete.");
    lastErrorCode_ = 0;
    return false;
  }
  auto keep = shared_from_this();
  if (!delegate_ || !delegate_->deleteCharacter()) {
    WriteLog(LOG_LEVEL_ERROR, "[KeyboardVC]deleteCharacter --keyboardDelegate failed.");
    lastErrorCode_ = -1;
    return false;
  }
  WriteLog(LOG_LEVEL_INFO, "[KeyboardVC]deleteCharacter --keyboardDelegate success.");
  if (needEncrypt_) {
    int32_t rc = DeleteCharacter(handle_);
    if (rc != SIPHANDLE_OK) {
      WriteLog(LOG_LEVEL_ERROR, "[KeyboardVC]deleteCharacter --SIPHandle insert failure errorcode [%d].", rc);
      lastErrorCode_ = rc;
      return false;
    }
  }
  --currentInputLength_;
  lastErrorCode_ = 0;
  return true;
}

// A missing delegate counts as a refusal. The error code becomes 0 either way, so only the return
// value tells whether Done was accepted.
bool KeyboardVC::onKeyDone() {
  KBVC_TRACE("onKeyDone");
  auto keep = shared_from_this();
  bool ok = delegate_ ? delegate_->onKeyDone() : false;
  if (ok)
    WriteLog(LOG_LEVEL_INFO, "[KeyboardVC]doneInput --keyboardDelegate success.");
  else
    WriteLog(LOG_LEVEL_ERROR, "[KeyboardVC]doneInput --keyboardDelegate failed.");
  lastErrorCode_ = 0;
  return ok;
}

// Returns true even for a type that setKeyboardType ignores.
bool KeyboardVC::switchKeyboardType(std::int64_t type) {
  KBVC_TRACE("switchKeyboardType:");
  setKeyboardType(type);
  return true;
}

void KeyboardVC::viewWillAppear(bool animated) {
  plat::ViewController::viewWillAppear(animated);
  setViewWithAccessoryProperty();
}

void KeyboardVC::viewDidAppear(bool animated) {
  KBVC_TRACE("viewDidAppear:");
  plat::ViewController::viewDidAppear(animated);
  setViewWithAccessoryProperty();
  // show already sends this call when a layout is switched in; here it covers the whole keyboard
  // appearing, so a layout can get it more than once.
  if (auto* layout = currentLayout()) layout->viewDidAppear(animated);
}

void KeyboardVC::viewWillLayoutSubviews() {
  KBVC_TRACE("viewWillLayoutSubviews");
  setViewWithAccessoryProperty();
}

// Runs from several view events, so it must give the same result when repeated. Without a live
// accessory or a loaded view it changes nothing.
void KeyboardVC::setViewWithAccessoryProperty() {
  auto acc = accessory_.lock();
  if (!acc || !isViewLoaded()) return;
  // Moves the accessory to the start of its parent's subviews, behind its siblings, unless it's
  // there already.
  if (auto* parent = acc->superview(); parent && !parent->subviews().empty() && parent->subviews().front() != acc)
    parent->insertSubviewBelow(acc, parent->subviews().front().get());
  plat::Rect f = view()->frame();
  // From system version 8 the keyboard sits at the top of its container; before that it starts
  // below the accessory, so a height of 44 gives y = 44. The width is kept and the height is fixed
  // at 216.
  double y = plat::Device::systemVersionValue() >= 8.0 ? 0 : acc->frame().height;
  view()->setFrame(plat::Rect{0, y, f.width, 216});
}

void KeyboardVC::viewDidDisappear(bool animated) {
  KBVC_TRACE("viewDidDisappear:");
  plat::ViewController::viewDidDisappear(animated);
  // Done for digits too, which stay the current layout below, so no held delete goes on after the
  // keyboard has gone.
  if (auto* layout = currentLayout()) layout->pauseLongPressDelete();
  // Letters and symbols both come back as lower-case letters next time. If letters are current
  // already, setKeyboardType returns early, which is why the case is reset separately.
  if (keyboardType_ != 3) {
    setKeyboardType(1);
    if (letter_) letter_->setIsLowLetterKeyboard(true);
  }
}

void KeyboardVC::didReceiveMemoryWarning() {
  KBVC_TRACE("didReceiveMemoryWarning");
  plat::ViewController::didReceiveMemoryWarning();
  // Follows the grouping in setKeyboardType: letters and symbols count as one pair, so neither is
  // released while the other is shown.
  if (keyboardType_ == 1 || keyboardType_ == 2) {
    digit_.reset();
  } else if (keyboardType_ == 3) {
    symbol_.reset();
    letter_.reset();
  }
}
