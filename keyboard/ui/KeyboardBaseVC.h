// What the secure keyboard's three key layouts share: keys forwarded to the keyboard
// controller with the click, the repeating delete while the delete key is held, the
// enlarged hit area of a key, the key-top pop-up and the images of the keyboard's bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/main_loop.h"
#include "platform/graphics/picture.h"
#include "platform/ui/button.h"
#include "platform/ui/long_press.h"
#include "platform/ui/nib.h"
#include "platform/ui/view_controller.h"

inline constexpr const char* kKeyboardBundleName = "ZAZUzoruzivBundleForiPhone.bundle";
// The keyboard's resource bundle inside the application's bundle.
std::filesystem::path KeyboardBundlePath();
// Registers the keyboard's four nibs and writes the case key's two pictures into the
// bundle when they are missing. Idempotent.
void InstallKeyboardResources();

// The keyboard controller's side of the layouts: every key, delete, Done and switch.
class ZAZUzoRuzivDelegate {
 public:
  virtual ~ZAZUzoRuzivDelegate() = default;
  virtual bool inputCommonCharacter(const std::string& character) = 0;
  virtual bool deleteCharacter() = 0;
  virtual bool onKeyDone() = 0;
  // 1 letters, 2 symbols, 3 digits.
  virtual bool switchKeyboardType(std::int64_t type) = 0;
};

// The root view of a layout. A touch that lands on a key that takes touches itself
// (delete, Done, switches, digits) is that key's: it is highlighted, its long-press
// recogniser is told, and lifting inside it sends its tap unless a long press took the
// touch. Every other touch goes to the layout's tracking (letter and symbol keys take no
// touches of their own). Points are in this view's coordinates.
class KeyboardRootView : public plat::View {
 public:
  using View::View;
  std::string className() const override { return "KeyboardRootView"; }
  std::function<void(plat::Point)> onBegan, onMoved, onEnded;

  void touchesBegan(const std::vector<plat::Touch>& touches) override;
  void touchesMoved(const std::vector<plat::Touch>& touches) override;
  void touchesEnded(const std::vector<plat::Touch>& touches) override;
  // Drops a key's touch without a tap (the keyboard left the screen).
  void cancelTouches();

 private:
  std::optional<plat::Point> locate(const std::vector<plat::Touch>& touches) const;
  std::weak_ptr<plat::Button> tracked_;
};

class KeyboardBaseVC : public plat::ViewController {
 public:
  explicit KeyboardBaseVC(std::string nibName);
  ~KeyboardBaseVC() override;

  // Not retained; the keyboard controller that made the layout.
  ZAZUzoRuzivDelegate* zazUzoruzivDelegate = nullptr;

  bool keyboardAnimation() const { return keyboardAnimation_; }
  virtual void setKeyboardAnimation(bool yes) { keyboardAnimation_ = yes; }
  bool haveKeyClickSound() const { return haveKeyClickSound_; }
  void setHaveKeyClickSound(bool yes) { haveKeyClickSound_ = yes; }
  bool isDigitalKeyboardDisorder() const { return isDigitalKeyboardDisorder_; }
  virtual void setIsDigitalKeyboardDisorder(bool yes) { isDigitalKeyboardDisorder_ = yes; }
  plat::Button* lastPressButton() const { return lastPressButton_.lock().get(); }

  // Key actions of the layouts.
  void inputCommonCharacter(const std::string& character);
  void deleteCharacter();
  void onKeyDone();
  void switchKeyboardType(std::int64_t type);
  void playBtnClickSound();

  // The held delete key: after minDuration seconds one delete, then one every
  // deleteTime seconds until the key is let go.
  void initLongPressDelete(const std::shared_ptr<plat::Button>& key, double minDuration, double deleteTime);
  void longPressDeleteGesture(plat::TimedLongPressRecognizer& gesture);
  void longPressDelete();
  void removeLongPressDeleteGesture(plat::Button* key);
  // Pauses a held delete (the layout left the screen); the next long press resumes it.
  void pauseLongPressDelete();
  const std::shared_ptr<plat::TimedLongPressRecognizer>& longPressDeleteGestureRecognizer() const {
    return longPressDeleteGesture_;
  }
  const std::shared_ptr<plat::Timer>& longPressDeleteTimer() const { return longPressDeleteTimer_; }
  double deleteTime() const { return deleteTime_; }

  // Whether the point (in the key's superview) lies in the key's frame grown by the
  // extensions; the minimum edges belong to it, the maximum edges do not.
  static bool isButtonPressed(const plat::Button& key, plat::Point point, double xExtensionLeft,
                              double xExtensionRight, double yExtensionTop, double yExtensionBottom);
  // The key-top balloon over a key: position 0 extends left, 1 centred, 2 extends right;
  // any other position shows nothing.
  void addPopupToButton(plat::Button& key, std::int64_t position, bool isStandardKeyHeight);
  // A key's pop-up, if it has one.
  static plat::ImageView* popupOf(const plat::Button& key);
  static void removePopup(plat::Button& key);
  // 82 x 124 points at the screen's scale, drawn turned by 180 degrees (shown with
  // orientation 1, down, it is upright); nothing for a kind other than 0, 1, 2.
  static std::optional<plat::Picture> createKeytopImageWithKind(std::int64_t kind);
  static std::optional<plat::Picture> getBGImageWithImageName(const std::string& fileName);

  void loadView() override;
  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;

 protected:
  // Fills the layout's outlets from its nib.
  virtual void bindOutlets(const plat::NibContents& nib) = 0;
  KeyboardRootView* rootView();

 private:
  std::string nibName_;
  bool keyboardAnimation_ = false;
  bool haveKeyClickSound_ = false;
  bool isDigitalKeyboardDisorder_ = false;
  std::shared_ptr<plat::TimedLongPressRecognizer> longPressDeleteGesture_;
  std::shared_ptr<plat::Timer> longPressDeleteTimer_;
  double deleteTime_ = 0;

 protected:
  std::weak_ptr<plat::Button> lastPressButton_;
};
