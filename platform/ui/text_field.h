// A one-line text field. The rectangles in which it draws and edits its text come from
// textRectForBounds / editingRectForBounds; the application can install one rule for
// every text field at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/view.h"

namespace plat {

class TextField : public View {
 public:
  using RectRule = std::function<Rect(const TextField&, Rect bounds)>;

  using View::View;
  std::string className() const override { return "TextField"; }

  std::string text;
  std::optional<std::string> placeholder;
  bool secureTextEntry = false;

  virtual Rect textRectForBounds(Rect bounds) const;
  virtual Rect editingRectForBounds(Rect bounds) const;

  // The rule every text field uses for both rectangles; none: the bounds themselves.
  static void setRectRule(RectRule rule);
  static bool hasRectRule();
};

}  // namespace plat
