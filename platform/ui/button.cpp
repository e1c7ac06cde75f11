/*
 * Stores titles, colours and pictures in maps keyed by control state, and callbacks in two lists.
 * The getters for the current look try the present state, then Normal; title and colour finally
 * use the plain member. A tap passes through sendActions, which checks the button and its
 * superviews, runs the event's targets in the order they were added and, for touch-up-inside, the
 * plain actions after them.
 */
#include "platform/ui/button.h"

#include <memory>

namespace plat {

// Disabled wins over highlighted. Selected is never returned, so values stored for it are reached
// only through the per-state getters.
ControlState Button::state() const {
  if (!enabled_) return ControlState::Disabled;
  return highlighted_ ? ControlState::Highlighted : ControlState::Normal;
}

void Button::setBackgroundImage(std::optional<Picture> picture, ControlState s) {
  // An empty picture counts as none and erases the entry, which lets the Normal picture show
  // again.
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

bool Button::canAct() const {
  if (!enabled_ || !userInteractionEnabled() || hidden()) return false;
  // A hidden superview, or one that takes no touches, blocks the button at any depth.
  for (const View* v = superview(); v; v = v->superview())
    if (!v->userInteractionEnabled() || v->hidden()) return false;
  return true;
}

bool Button::sendTouchUpInside() { return sendActions(ControlEvent::TouchUpInside); }

bool Button::sendActions(ControlEvent event) {
  if (!canAct()) return false;
  auto keep = shared_from_this();  // an action may remove the button
  // Looping over a copy lets an action add or remove targets; such changes count from the next
  // event on.
  auto targets = targets_;
  for (auto& t : targets)
    if (t.event == event && t.run) t.run(*this);
  if (event == ControlEvent::TouchUpInside) {
    // Copied after the targets have run, so an action added by a target still runs in this pass.
    auto actions = actions_;
    for (auto& a : actions) a(*this);
  }
  // True means the event was allowed, even when no callback was registered for it.
  return true;
}

void Button::setTitle(std::optional<std::string> text, ControlState s) {
  if (text) titles_[s] = *text;
  else titles_.erase(s);
}

std::optional<std::string> Button::titleForState(ControlState s) const {
  auto it = titles_.find(s);
  if (it == titles_.end()) return std::nullopt;
  return it->second;
}

std::string Button::currentTitle() const {
  if (auto t = titleForState(state())) return *t;
  if (auto t = titleForState(ControlState::Normal)) return *t;
  return title;
}

void Button::setTitleColor(std::optional<Color> color, ControlState s) {
  if (color) titleColors_[s] = *color;
  else titleColors_.erase(s);
}

std::optional<Color> Button::titleColorForState(ControlState s) const {
  auto it = titleColors_.find(s);
  if (it == titleColors_.end()) return std::nullopt;
  return it->second;
}

std::optional<Color> Button::currentTitleColor() const {
  if (auto c = titleColorForState(state())) return c;
  if (auto c = titleColorForState(ControlState::Normal)) return c;
  return titleColor;
}

void Button::setImage(std::optional<Picture> picture, ControlState s) {
  if (picture && !picture->empty()) images_[s] = *picture;
  else images_.erase(s);
}

std::optional<Picture> Button::imageForState(ControlState s) const {
  auto it = images_.find(s);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

void Button::addTarget(const void* target, std::string action, ControlEvent event, std::function<void(Button&)> run) {
  if (run) targets_.push_back({target, std::move(action), event, std::move(run)});
}

void Button::removeTarget(const void* target, const std::string& action, ControlEvent event) {
  std::erase_if(targets_, [&](const Target& t) {
    // The target pointer is only compared, never dereferenced.
    return t.target == target && t.event == event && (action.empty() || t.action == action);
  });
}

std::vector<std::pair<const void*, std::string>> Button::targets(ControlEvent event) const {
  std::vector<std::pair<const void*, std::string>> out;
  for (const auto& t : targets_)
    if (t.event == event) out.push_back({t.target, t.action});
  return out;
}

}  // namespace plat
