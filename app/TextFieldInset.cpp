/*
 * Insets text-field bounds and registers that as the toolkit's rule; bounds 100 wide leave 90 for
 * text.
 */
#include "app/TextFieldInset.h"

#include "platform/ui/text_field.h"

plat::Rect textFieldInsetRect(plat::Rect bounds) {
  return plat::insetRect(bounds, plat::EdgeInsets{0, 5, 0, 5});
}

void installTextFieldInset() {
  plat::TextField::setRectRule(
      [](const plat::TextField&, plat::Rect bounds) { return textFieldInsetRect(bounds); });
}
