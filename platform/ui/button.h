// A push button: a title and a background picture per state; touch-up-inside actions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/font.h"
#include "platform/graphics/picture.h"
#include "platform/ui/view.h"

namespace plat {

enum class ControlState { Normal, Highlighted, Disabled };

class Button : public View {
 public:
  using View::View;
  std::string className() const override { return "Button"; }

  std::string title;
  std::optional<Color> titleColor;
  Font font = Font::systemFont(15);

  bool enabled() const { return enabled_; }
  void setEnabled(bool yes) { enabled_ = yes; }
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool yes) { highlighted_ = yes; }
  ControlState state() const;

  void setBackgroundImage(std::optional<Picture> picture, ControlState state);
  // The picture of that state; none when not set.
  std::optional<Picture> backgroundImage(ControlState state) const;
  // The picture shown now (the normal one when the state has none).
  std::optional<Picture> currentBackgroundImage() const;

  void addTouchUpInside(std::function<void(Button&)> action);
  // A tap: runs the actions once, unless the button is disabled or takes no touches.
  bool sendTouchUpInside();

 private:
  bool enabled_ = true;
  bool highlighted_ = false;
  std::map<ControlState, Picture> backgrounds_;
  std::vector<std::function<void(Button&)>> actions_;
};

}  // namespace plat
