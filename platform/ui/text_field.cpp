/*
 * Moves the focus between text fields, announces the keyboard and supplies the text rectangles.
 * One pointer holds the focused field and one shared function holds the rectangle rule, so both
 * are common to all fields. becomeFirstResponder makes the old field resign first, then takes the
 * focus and posts the frames of its input view; keyboardFrameFromText reads such frames back from
 * their text form.
 */
#include "platform/ui/text_field.h"

#include <cmath>
#include <cstdio>

#include "platform/device/device.h"
#include "platform/foundation/notification_center.h"

namespace plat {
namespace {
// Not owning; the destructor clears it so that it does not point to a destroyed field.
TextField* gFirstResponder = nullptr;

std::string frameText(Rect r) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%ld,%ld,%ld,%ld", std::lround(r.x), std::lround(r.y), std::lround(r.width),
                std::lround(r.height));
  return buf;
}

void postKeyboard(const char* name, TextField& field, Rect begin, Rect end) {
  UserInfo info;
  info.set(kKeyboardFrameBeginUserInfoKey, frameText(begin));
  info.set(kKeyboardFrameEndUserInfoKey, frameText(end));
  NotificationCenter::defaultCenter().post(name, &field, std::move(info));
}

TextField::RectRule& rule() {
  static TextField::RectRule r;
  return r;
}
}  // namespace

Rect TextField::textRectForBounds(Rect bounds) const {
  return rule() ? rule()(*this, bounds) : bounds;
}

Rect TextField::editingRectForBounds(Rect bounds) const {
  return rule() ? rule()(*this, bounds) : bounds;
}

std::optional<Rect> keyboardFrameFromText(const std::string& text) {
  long v[4];
  int used = 0;
  // %n stores how many characters were read and does not count in sscanf's result. Comparing it
  // with the length rejects trailing text: "0,568,320,216" gives 13 and passes, while the same
  // text with ",1" added still gives 13, now of 15, and fails.
  if (text.size() > 100 || std::sscanf(text.c_str(), "%ld,%ld,%ld,%ld%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 ||
      used != static_cast<int>(text.size()))
    return std::nullopt;
  return Rect{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
              static_cast<double>(v[3])};
}

TextField::~TextField() {
  if (gFirstResponder == this) gFirstResponder = nullptr;
}

bool TextField::becomeFirstResponder() {
  if (gFirstResponder == this) return true;
  // A field that refuses to resign keeps the focus, and this one does not get it.
  if (gFirstResponder && !gFirstResponder->resignFirstResponder()) return false;
  gFirstResponder = this;
  if (inputView) {
    ScreenBounds s = Device::screenBounds();
    double h = inputView->frame().height;
    // The keyboard rises from just below the screen: with a screen 568 high and an input view 216
    // high, y goes from 568 to 352.
    postKeyboard(kKeyboardWillShowNotification, *this, Rect{0, s.height, s.width, h},
                 Rect{0, s.height - h, s.width, h});
  }
  return true;
}

bool TextField::resignFirstResponder() {
  if (gFirstResponder != this) return true;
  if (!canResignFirstResponder()) return false;
  // Cleared before the notice is posted, so observers already see the field without the focus.
  gFirstResponder = nullptr;
  if (inputView) {
    ScreenBounds s = Device::screenBounds();
    double h = inputView->frame().height;
    postKeyboard(kKeyboardWillHideNotification, *this, Rect{0, s.height - h, s.width, h},
                 Rect{0, s.height, s.width, h});
  }
  return true;
}

bool TextField::isFirstResponder() const { return gFirstResponder == this; }
TextField* TextField::firstResponder() { return gFirstResponder; }

bool TextField::pressReturn() { return delegate ? delegate->textFieldShouldReturn(*this) : true; }

void TextField::tapClearButton() {
  text.clear();
  NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, this);
}

void TextField::setRectRule(RectRule r) { rule() = std::move(r); }

bool TextField::hasRectRule() { return static_cast<bool>(rule()); }

}  // namespace plat
