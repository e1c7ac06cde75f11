// The secure keyboard's key layouts: letters (with a digit row and a case key),
// symbols, and ten digits whose order can be shuffled.
#pragma once

#include <memory>
#include <vector>

#include "keyboard/ui/KeyboardBaseVC.h"

using ButtonList = std::vector<std::shared_ptr<plat::Button>>;

// Its letter and digit-row keys are tracked through the root view, so a finger can slide between
// them before lifting; the function keys take their own taps.
class LetterKeyboardVC : public KeyboardBaseVC {
 public:
  LetterKeyboardVC();
  ~LetterKeyboardVC() override;
  // The index is the nib's outlet number. In btnDigitals it is also the digit, so btnDigitals[1]
  // is the left end of the row.
  ButtonList btnDigitals, btnCharacters;
  std::shared_ptr<plat::Button> btnSwitchUpAndLow, btnSwitchSymbol, btnDelete, btnDone;

  bool isLowLetterKeyboard() const { return isLowLetterKeyboard_; }
  void setIsLowLetterKeyboard(bool yes);
  void setKeyboardAnimation(bool yes) override;
  void setBtnsAnimation();
  void viewDidLoad() override;
  void didReceiveMemoryWarning() override;

  void commonButtonClick(plat::Button& key);
  void switchUpAndLowBtnClick();
  void switchSymbolBtnClick();
  void deleteBtnClick();
  void doneBtnClick();
  void addPopupViwToButton(plat::Button& key);

 protected:
  void bindOutlets(const plat::NibContents& nib) override;

 private:
  void track(plat::Point p, int phase);
  // Starts false although the layout opens in lower case, so that the first call in viewDidLoad
  // takes effect.
  bool isLowLetterKeyboard_ = false;
};

// Shares the letter layout's way of tracking, with a taller hit area and no case to keep.
class SymbolKeyboardVC : public KeyboardBaseVC {
 public:
  SymbolKeyboardVC();
  ~SymbolKeyboardVC() override;
  ButtonList btnSymbols;
  std::shared_ptr<plat::Button> btnSwitchToLetter, btnDelete, btnDone;

  void setKeyboardAnimation(bool yes) override;
  void setKBStateWithAnimation();
  void viewDidLoad() override;

  void symbolsBtnClick(plat::Button& key);
  void switchToLetterBtnClick();
  void deleteBtnClick();
  void doneBtnClick();
  void addPopupViwToButton(plat::Button& key);

 protected:
  void bindOutlets(const plat::NibContents& nib) override;

 private:
  void track(plat::Point p, int phase);
};

// Unlike the other two layouts it has no tracking: each number key sends its own tap.
class StandardDigitalKeyboardVC : public KeyboardBaseVC {
 public:
  StandardDigitalKeyboardVC();
  ~StandardDigitalKeyboardVC() override;
  ButtonList btnNumbers;
  std::shared_ptr<plat::Button> btnDelete, btnDone;

  void setKeyboardAnimation(bool yes) override;
  // A change retitles the keys at once; repeating the current value doesn't reshuffle.
  void setIsDigitalKeyboardDisorder(bool yes) override;
  void setKBStateWithAnimation();
  // With disorder on, each call mixes the digits again.
  void orderDigitalButtonTitle();
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  void numberBtnsClick(plat::Button& key);
  void deleteBtnClick();
  void doneBtnClick();

 protected:
  void bindOutlets(const plat::NibContents& nib) override;
};
