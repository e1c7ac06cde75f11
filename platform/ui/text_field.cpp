#include "platform/ui/text_field.h"

namespace plat {
namespace {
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

void TextField::setRectRule(RectRule r) { rule() = std::move(r); }

bool TextField::hasRectRule() { return static_cast<bool>(rule()); }

}  // namespace plat
