#include "platform/ui/button.h"

#include <memory>

namespace plat {

ControlState Button::state() const {
  if (!enabled_) return ControlState::Disabled;
  return highlighted_ ? ControlState::Highlighted : ControlState::Normal;
}

void Button::setBackgroundImage(std::optional<Picture> picture, ControlState s) {
  if (picture && !picture->empty())
    backgrounds_[s] = *picture;
  else
    backgrounds_.erase(s);
}

std::optional<Picture> Button::backgroundImage(ControlState s) const {
  auto it = backgrounds_.find(s);
  if (it == backgrounds_.end()) return std::nullopt;
  return it->second;
}

std::optional<Picture> Button::currentBackgroundImage() const {
  if (auto p = backgroundImage(state())) return p;
  return backgroundImage(ControlState::Normal);
}

void Button::addTouchUpInside(std::function<void(Button&)> action) {
  if (action) actions_.push_back(std::move(action));
}

bool Button::sendTouchUpInside() {
  if (!enabled_ || !userInteractionEnabled() || hidden()) return false;
  for (const View* v = superview(); v; v = v->superview())
    if (!v->userInteractionEnabled() || v->hidden()) return false;
  auto keep = shared_from_this();  // an action may remove the button
  auto actions = actions_;
  for (auto& a : actions) a(*this);
  return true;
}

}  // namespace plat
