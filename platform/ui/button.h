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

enum class ControlState { Normal, Highlighted, Disabled, Selected };
enum class ControlEvent { TouchDown, TouchUpInside };

class Button : public View {
 public:
  using View::View;
  std::string className() const override { return "Button"; }

  std::string title;
  std::optional<Color> titleColor;
  // Whether the picture is drawn darker while the button is highlighted.
  bool adjustsImageWhenHighlighted = true;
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

  // Per-state titles, title colours and pictures; a state without one shows the normal
  // state's (the title falls back to `title`).
  void setTitle(std::optional<std::string> text, ControlState state);
  std::optional<std::string> titleForState(ControlState state) const;
  std::string currentTitle() const;
  void setTitleColor(std::optional<Color> color, ControlState state);
  std::optional<Color> titleColorForState(ControlState state) const;
  std::optional<Color> currentTitleColor() const;
  void setImage(std::optional<Picture> picture, ControlState state);
  std::optional<Picture> imageForState(ControlState state) const;

  // Targets by event: a target object and an action name with the code to run.
  void addTarget(const void* target, std::string action, ControlEvent event, std::function<void(Button&)> run);
  // Removes the target's action (all of its actions when the name is empty) for the event.
  void removeTarget(const void* target, const std::string& action, ControlEvent event);
  std::vector<std::pair<const void*, std::string>> targets(ControlEvent event) const;
  // Runs the actions of the event (touch-up-inside: also those of addTouchUpInside),
  // under the same conditions as a tap.
  bool sendActions(ControlEvent event);

  void addTouchUpInside(std::function<void(Button&)> action);
  // A tap: runs the actions once, unless the button is disabled or takes no touches.
  bool sendTouchUpInside();

 private:
  bool enabled_ = true;
  bool highlighted_ = false;
  std::map<ControlState, Picture> backgrounds_;
  std::vector<std::function<void(Button&)>> actions_;
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, Color> titleColors_;
  std::map<ControlState, Picture> images_;
  struct Target {
    const void* target;
    std::string action;
    ControlEvent event;
    std::function<void(Button&)> run;
  };
  std::vector<Target> targets_;
  bool canAct() const;
};

}  // namespace plat
