/*
 * Connects the keys of three nib-built layouts to the key actions of KeyboardBaseVC. Each layout
 * collects its buttons in bindOutlets, and its viewDidLoad, which needs those buttons, sets their
 * highlighting and arms the held delete. Letter and symbol keys are found by geometry from the
 * root view's touch callbacks, while digit keys and function keys answer their own taps. Either
 * way the text sent to inputCommonCharacter is the title the key carries at that moment, so
 * changing the case or shuffling the digits only has to rewrite titles.
 */
#include "keyboard/ui/KeyboardLayouts.h"

#include <openssl/rand.h>

#include <cctype>

#include "keyboard/Log/LogWriter.h"

namespace {

// track handles kBegan and kMoved by name and treats any other value as the end of the touch.
enum Phase { kBegan, kMoved, kEnded };

// The states are set together so that a key shows the same text pressed or not, and currentTitle
// reads the new text in whichever of them the key is.
void setTitleAllStates(plat::Button& b, const std::string& t) {
  b.setTitle(t, plat::ControlState::Normal);
  b.setTitle(t, plat::ControlState::Highlighted);
  b.setTitle(t, plat::ControlState::Selected);
}

// Collects name.0, name.1 and so on, stopping at the first number the nib lacks, so the outlets
// must be numbered without gaps: with 0, 1, 2 and 4 present, only three keys are returned. A key's
// index equals its outlet number, which the pop-up positions and the plain digit order rely on.
ButtonList collection(const plat::NibContents& nib, const std::string& name) {
  ButtonList out;
  for (int i = 0;; ++i) {
    auto b = nib.view<plat::Button>(name + "." + std::to_string(i));
    if (!b) break;
    out.push_back(std::move(b));
  }
  return out;
}

// The action holds a bare pointer, so it doesn't keep the layout alive; self must still exist
// whenever the key can be tapped. An outlet missing from the nib is skipped.
template <typename Self>
void wire(const std::shared_ptr<plat::Button>& b, Self* self, void (Self::*action)()) {
  if (!b) return;
  b->addTouchUpInside([self, action](plat::Button&) { (self->*action)(); });
}

// One pass of the touch tracking over the keys (in order): every pop-up removed, the
// first key that holds the point found and, when asked, given a pop-up.
template <typename Popup>
plat::Button* trackPass(const std::vector<const ButtonList*>& lists, plat::Point p, double l, double r, double t,
                        double b, bool showPopup, Popup popup) {
  // The loop doesn't stop at the first hit, because the keys after it may still carry a pop-up
  // from the previous pass. Enlarged areas of neighbours can overlap, and there the earlier key
  // wins: with 3 points on each side, a point 1.5 points right of q belongs to q even if w's area
  // also covers it.
  plat::Button* found = nullptr;
  for (const ButtonList* list : lists)
    for (auto& key : *list) {
      KeyboardBaseVC::removePopup(*key);
      if (!found && KeyboardBaseVC::isButtonPressed(*key, p, l, r, t, b)) {
        found = key.get();
        if (showPopup) popup(*key);
      }
    }
  return found;
}

// The button must be owned by a shared_ptr, as the ones from the nib are. A null button gives an
// empty reference, which is how a pass that hit nothing clears the last pressed key.
std::weak_ptr<plat::Button> weakOf(plat::Button* b) {
  if (!b) return {};
  return std::static_pointer_cast<plat::Button>(b->shared_from_this());
}

}  // namespace

// ---- letters -------------------------------------------------------------------------

LetterKeyboardVC::LetterKeyboardVC() : KeyboardBaseVC("LetterKeyboardVC") {
  FunctionTrace trace("-[LetterKeyboardVC init]");
}

LetterKeyboardVC::~LetterKeyboardVC() {
  FunctionTrace trace("-[LetterKeyboardVC dealloc]");
  // Done here and not left to the base class, because btnDelete is a member of this class and is
  // already gone when the base destructor runs. It is null if the outlets were never bound.
  removeLongPressDeleteGesture(btnDelete.get());
}

void LetterKeyboardVC::bindOutlets(const plat::NibContents& nib) {
  btnDigitals = collection(nib, "btnDigitals");
  btnCharacters = collection(nib, "btnCharacters");
  btnSwitchUpAndLow = nib.view<plat::Button>("btnSwitchUpAndLow");
  btnSwitchSymbol = nib.view<plat::Button>("btnSwitchSymbol");
  btnDelete = nib.view<plat::Button>("btnDelete");
  btnDone = nib.view<plat::Button>("btnDone");
  wire(btnSwitchUpAndLow, this, &LetterKeyboardVC::switchUpAndLowBtnClick);
  wire(btnSwitchSymbol, this, &LetterKeyboardVC::switchSymbolBtnClick);
  wire(btnDelete, this, &LetterKeyboardVC::deleteBtnClick);
  wire(btnDone, this, &LetterKeyboardVC::doneBtnClick);
  // These callbacks carry the letter and digit-row keys, which get no tap action of their own
  // here.
  if (auto* root = rootView()) {
    root->onBegan = [this](plat::Point p) { track(p, kBegan); };
    root->onMoved = [this](plat::Point p) { track(p, kMoved); };
    root->onEnded = [this](plat::Point p) { track(p, kEnded); };
  }
}

// Follows one touch from press to lift. With animation on, each phase records the key under the
// finger and moves the pop-up to it; with animation off, the key is looked up only at the lift.
// Digits are searched before letters, so a digit wins where their areas overlap.
void LetterKeyboardVC::track(plat::Point p, int phase) {
  auto popup = [this](plat::Button& b) { addPopupViwToButton(b); };
  if (phase == kBegan) {
    // Cleared even without animation, so that a lift which hits nothing can't type a key left over
    // from an earlier touch.
    lastPressButton_.reset();
    if (!keyboardAnimation()) return;
    lastPressButton_ = weakOf(trackPass({&btnDigitals, &btnCharacters}, p, 3, 3, 5, 5, true, popup));
  } else if (phase == kMoved) {
    if (!keyboardAnimation()) return;
    // A slide off the keys yields no key and empties the reference, so lifting out there types
    // nothing.
    lastPressButton_ = weakOf(trackPass({&btnDigitals, &btnCharacters}, p, 3, 3, 5, 5, true, popup));
  } else {
    // A miss at the lift leaves the key of the last began or moved phase in place, and that key is
    // typed. The pass also takes down the remaining pop-up, since it shows none itself.
    if (auto* found = trackPass({&btnDigitals, &btnCharacters}, p, 3, 3, 5, 5, false, popup))
      lastPressButton_ = weakOf(found);
    if (auto key = lastPressButton_.lock()) {
      // The reference is emptied before the key is typed; the locked pointer keeps the button
      // alive during the call.
      lastPressButton_.reset();
      commonButtonClick(*key);
    }
  }
}

void LetterKeyboardVC::viewDidLoad() {
  FunctionTrace trace("-[LetterKeyboardVC viewDidLoad]");
  KeyboardBaseVC::viewDidLoad();
  // Gives the nib's titles and the case key's picture a defined starting state. The field starts
  // out false, so this first call isn't stopped by the equality check.
  setIsLowLetterKeyboard(true);
  // The animation flag may have been set before the keys existed, when there was nothing to apply
  // it to, so it is applied again here.
  setBtnsAnimation();
  // Held from time 0, the key deletes at 0.30 s, 0.42 s, 0.54 s and so on.
  initLongPressDelete(btnDelete, 0.3, 0.12);
}

void LetterKeyboardVC::didReceiveMemoryWarning() {
  FunctionTrace trace("-[LetterKeyboardVC didReceiveMemoryWarning]");
  KeyboardBaseVC::didReceiveMemoryWarning();
}

void LetterKeyboardVC::setKeyboardAnimation(bool yes) {
  FunctionTrace trace("-[LetterKeyboardVC setKeyboardAnimation:]");
  if (yes == keyboardAnimation()) return;
  // The base class stores the flag first, because setBtnsAnimation reads it back through
  // keyboardAnimation().
  KeyboardBaseVC::setKeyboardAnimation(yes);
  setBtnsAnimation();
}

void LetterKeyboardVC::setBtnsAnimation() {
  for (auto* list : {&btnDigitals, &btnCharacters})
    for (auto& b : *list) b->adjustsImageWhenHighlighted = keyboardAnimation();
  for (auto* b : {&btnSwitchUpAndLow, &btnSwitchSymbol, &btnDelete, &btnDone})
    if (*b) (*b)->adjustsImageWhenHighlighted = keyboardAnimation();
}

// Rewrites the letter titles in place, so q becomes Q, and leaves the digit row alone. Asking for
// the case already in force does nothing.
void LetterKeyboardVC::setIsLowLetterKeyboard(bool yes) {
  FunctionTrace trace("-[LetterKeyboardVC setIsLowLetterKeyboard:]");
  if (yes == isLowLetterKeyboard_) return;
  isLowLetterKeyboard_ = yes;
  for (auto& b : btnCharacters) {
    for (auto state : {plat::ControlState::Normal, plat::ControlState::Highlighted, plat::ControlState::Selected}) {
      // Reading the title again for each state is harmless: converting text that already has the
      // right case leaves it unchanged.
      std::string t = b->currentTitle();
      // The cast to unsigned char is required, since the C case functions are undefined for
      // negative char values. The conversion goes byte by byte.
      for (char& c : t) c = static_cast<char>(yes ? std::tolower(static_cast<unsigned char>(c))
                                                  : std::toupper(static_cast<unsigned char>(c)));
      b->setTitle(t, state);
    }
  }
  if (btnSwitchUpAndLow)
    btnSwitchUpAndLow->setBackgroundImage(getBGImageWithImageName(yes ? "Full_SwitchNormal.png" : "Full_SwitchCaps.png"),
                                          plat::ControlState::Normal);
}

void LetterKeyboardVC::commonButtonClick(plat::Button& key) {
  FunctionTrace trace("-[LetterKeyboardVC commonButtonClick:]");
  inputCommonCharacter(key.currentTitle());
}

void LetterKeyboardVC::switchUpAndLowBtnClick() {
  FunctionTrace trace("-[LetterKeyboardVC switchUpAndLowBtnClick:]");
  playBtnClickSound();
  setIsLowLetterKeyboard(!isLowLetterKeyboard_);
}

void LetterKeyboardVC::switchSymbolBtnClick() {
  FunctionTrace trace("-[LetterKeyboardVC switchSymbolBtnClick:]");
  // This click comes on top of the one from switchKeyboardType, so one tap clicks twice, as the
  // tests expect.
  playBtnClickSound();
  switchKeyboardType(2);
}

void LetterKeyboardVC::deleteBtnClick() {
  FunctionTrace trace("-[LetterKeyboardVC deleteBtnClick:]");
  deleteCharacter();
}

void LetterKeyboardVC::doneBtnClick() {
  FunctionTrace trace("-[LetterKeyboardVC doneBtnClick:]");
  onKeyDone();
}

// Turns the balloon inwards for keys at the ends of a row. Digits are indexed by their value and
// the row starts with 1 and ends with 0, so index 1 is the left end and index 0 the right end.
// Keys are compared by address, because their titles change with the case.
void LetterKeyboardVC::addPopupViwToButton(plat::Button& key) {
  FunctionTrace trace("-[LetterKeyboardVC addPopupViwToButton:]");
  std::int64_t position = 1;
  if ((btnCharacters.size() > 0 && btnCharacters[0].get() == &key) || (btnDigitals.size() > 1 && btnDigitals[1].get() == &key))
    position = 2;
  else if ((btnCharacters.size() > 9 && btnCharacters[9].get() == &key) || (!btnDigitals.empty() && btnDigitals[0].get() == &key))
    position = 0;
  addPopupToButton(key, position, false);
}

// ---- symbols -------------------------------------------------------------------------

SymbolKeyboardVC::SymbolKeyboardVC() : KeyboardBaseVC("SymbolKeyboardVC") {
  FunctionTrace trace("-[SymbolKeyboardVC init]");
}

SymbolKeyboardVC::~SymbolKeyboardVC() {
  FunctionTrace trace("-[SymbolKeyboardVC dealloc]");
  removeLongPressDeleteGesture(btnDelete.get());
}

void SymbolKeyboardVC::bindOutlets(const plat::NibContents& nib) {
  btnSymbols = collection(nib, "btnSymbols");
  btnSwitchToLetter = nib.view<plat::Button>("btnSwitchToLetter");
  btnDelete = nib.view<plat::Button>("btnDelete");
  btnDone = nib.view<plat::Button>("btnDone");
  wire(btnSwitchToLetter, this, &SymbolKeyboardVC::switchToLetterBtnClick);
  wire(btnDelete, this, &SymbolKeyboardVC::deleteBtnClick);
  wire(btnDone, this, &SymbolKeyboardVC::doneBtnClick);
  if (auto* root = rootView()) {
    root->onBegan = [this](plat::Point p) { track(p, kBegan); };
    root->onMoved = [this](plat::Point p) { track(p, kMoved); };
    root->onEnded = [this](plat::Point p) { track(p, kEnded); };
  }
}

// Works like the letter layout's tracking, but with 8 points above and below a key instead of 5: a
// touch 7 points under the bottom row still hits it.
void SymbolKeyboardVC::track(plat::Point p, int phase) {
  auto popup = [this](plat::Button& b) { addPopupViwToButton(b); };
  if (phase == kBegan) {
    lastPressButton_.reset();
    if (!keyboardAnimation()) return;
    lastPressButton_ = weakOf(trackPass({&btnSymbols}, p, 3, 3, 8, 8, true, popup));
  } else if (phase == kMoved) {
    if (!keyboardAnimation()) return;
    lastPressButton_ = weakOf(trackPass({&btnSymbols}, p, 3, 3, 8, 8, true, popup));
  } else {
    if (auto* found = trackPass({&btnSymbols}, p, 3, 3, 8, 8, false, popup)) lastPressButton_ = weakOf(found);
    if (auto key = lastPressButton_.lock()) {
      lastPressButton_.reset();
      symbolsBtnClick(*key);
    }
  }
}

void SymbolKeyboardVC::viewDidLoad() {
  FunctionTrace trace("-[SymbolKeyboardVC viewDidLoad]");
  KeyboardBaseVC::viewDidLoad();
  // Applies an animation flag that was set before the outlets were bound.
  setKBStateWithAnimation();
  initLongPressDelete(btnDelete, 0.3, 0.12);
}

void SymbolKeyboardVC::setKeyboardAnimation(bool yes) {
  FunctionTrace trace("-[SymbolKeyboardVC setKeyboardAnimation:]");
  if (yes == keyboardAnimation()) return;
  KeyboardBaseVC::setKeyboardAnimation(yes);
  setKBStateWithAnimation();
}

void SymbolKeyboardVC::setKBStateWithAnimation() {
  FunctionTrace trace("-[SymbolKeyboardVC setKBStateWithAnimation]");
  for (auto& b : btnSymbols) b->adjustsImageWhenHighlighted = keyboardAnimation();
  for (auto* b : {&btnSwitchToLetter, &btnDelete, &btnDone})
    if (*b) (*b)->adjustsImageWhenHighlighted = keyboardAnimation();
}

void SymbolKeyboardVC::symbolsBtnClick(plat::Button& key) {
  FunctionTrace trace("-[SymbolKeyboardVC symbolsBtnClick:]");
  inputCommonCharacter(key.currentTitle());
}

void SymbolKeyboardVC::switchToLetterBtnClick() {
  FunctionTrace trace("-[SymbolKeyboardVC switchToLetterBtnClick:]");
  switchKeyboardType(1);
}

void SymbolKeyboardVC::deleteBtnClick() {
  FunctionTrace trace("-[SymbolKeyboardVC deleteBtnClick:]");
  deleteCharacter();
}

void SymbolKeyboardVC::doneBtnClick() {
  FunctionTrace trace("-[SymbolKeyboardVC doneBtnClick:]");
  onKeyDone();
}

// Symbols 0 and 9 are treated as the ends of a row. The last argument marks the standard key
// height, which places the balloon 5 points lower than on the letter layout.
void SymbolKeyboardVC::addPopupViwToButton(plat::Button& key) {
  FunctionTrace trace("-[SymbolKeyboardVC addPopupViwToButton:]");
  std::int64_t position = 1;
  if (!btnSymbols.empty() && btnSymbols[0].get() == &key)
    position = 2;
  else if (btnSymbols.size() > 9 && btnSymbols[9].get() == &key)
    position = 0;
  addPopupToButton(key, position, true);
}

// ---- digits --------------------------------------------------------------------------

StandardDigitalKeyboardVC::StandardDigitalKeyboardVC() : KeyboardBaseVC("StandardDigitalKeyboardVC") {
  FunctionTrace trace("-[StandardDigitalKeyboardVC init]");
}

StandardDigitalKeyboardVC::~StandardDigitalKeyboardVC() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC dealloc]");
  removeLongPressDeleteGesture(btnDelete.get());
}

void StandardDigitalKeyboardVC::bindOutlets(const plat::NibContents& nib) {
  btnNumbers = collection(nib, "btnNumbers");
  btnDelete = nib.view<plat::Button>("btnDelete");
  btnDone = nib.view<plat::Button>("btnDone");
  // Number keys answer their own taps, so this layout sets no tracking callbacks on the root view
  // and shows no key-top pop-ups.
  for (auto& b : btnNumbers) b->addTouchUpInside([this](plat::Button& key) { numberBtnsClick(key); });
  wire(btnDelete, this, &StandardDigitalKeyboardVC::deleteBtnClick);
  wire(btnDone, this, &StandardDigitalKeyboardVC::doneBtnClick);
}

void StandardDigitalKeyboardVC::viewDidLoad() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC viewDidLoad]");
  KeyboardBaseVC::viewDidLoad();
  setKBStateWithAnimation();
  initLongPressDelete(btnDelete, 0.3, 0.12);
}

void StandardDigitalKeyboardVC::viewDidAppear(bool animated) {
  FunctionTrace trace("-[StandardDigitalKeyboardVC viewDidAppear:]");
  KeyboardBaseVC::viewDidAppear(animated);
  // Runs at every appearance, so with disorder on the digits are mixed anew each time the layout
  // is shown.
  orderDigitalButtonTitle();
}

void StandardDigitalKeyboardVC::setKeyboardAnimation(bool yes) {
  FunctionTrace trace("-[StandardDigitalKeyboardVC setKeyboardAnimation:]");
  if (yes == keyboardAnimation()) return;
  KeyboardBaseVC::setKeyboardAnimation(yes);
  setKBStateWithAnimation();
}

void StandardDigitalKeyboardVC::setIsDigitalKeyboardDisorder(bool yes) {
  FunctionTrace trace("-[StandardDigitalKeyboardVC setIsDigitalKeyboardDisorder:]");
  if (yes == isDigitalKeyboardDisorder()) return;
  // The flag must be stored before the titles are redone, because orderDigitalButtonTitle reads
  // it. Before the view is loaded there are no keys to title, and viewDidAppear does it later.
  KeyboardBaseVC::setIsDigitalKeyboardDisorder(yes);
  orderDigitalButtonTitle();
}

void StandardDigitalKeyboardVC::setKBStateWithAnimation() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC setKBStateWithAnimation]");
  for (auto& b : btnNumbers) b->adjustsImageWhenHighlighted = keyboardAnimation();
  for (auto* b : {&btnDelete, &btnDone})
    if (*b) (*b)->adjustsImageWhenHighlighted = keyboardAnimation();
}

// In disorder mode it walks the keys and swaps each title with that of a drawn key, starting from
// the titles now shown. Swapping only moves titles, so each digit stays on exactly one key. In
// plain mode every key gets its index, which also undoes an earlier shuffle.
void StandardDigitalKeyboardVC::orderDigitalButtonTitle() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC orderDigitalButtonTitle]");
  for (size_t i = 0; i < btnNumbers.size(); ++i) {
    if (isDigitalKeyboardDisorder()) {
      std::uint32_t r = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
        WriteLog(LOG_LEVEL_ERROR, "orderDigitalButtonTitle, random bytes failed.");
        // The loop carries on after a failed draw; with ten keys this index makes the key swap
        // with itself.
        r = static_cast<std::uint32_t>(i);
      }
      // The second remainder keeps the index in range if the nib has fewer than ten keys. For
      // example, i = 0 and r = 57 give j = 7, which turns 0123456789 into 7123456089.
      size_t j = (r % 10) % btnNumbers.size();
      // A copy is taken because the next line overwrites this key's title. When i equals j the
      // swap changes nothing.
      std::string t = btnNumbers[j]->currentTitle();
      setTitleAllStates(*btnNumbers[j], btnNumbers[i]->currentTitle());
      setTitleAllStates(*btnNumbers[i], t);
    } else {
      setTitleAllStates(*btnNumbers[i], std::to_string(i));
    }
  }
}

void StandardDigitalKeyboardVC::numberBtnsClick(plat::Button& key) {
  FunctionTrace trace("-[StandardDigitalKeyboardVC numberBtnsClick:]");
  // The title is read at the tap, so a shuffled key types the digit it shows.
  inputCommonCharacter(key.currentTitle());
}

void StandardDigitalKeyboardVC::deleteBtnClick() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC deleteBtnClick:]");
  deleteCharacter();
}

void StandardDigitalKeyboardVC::doneBtnClick() {
  FunctionTrace trace("-[StandardDigitalKeyboardVC doneBtnClick:]");
  onKeyDone();
}
