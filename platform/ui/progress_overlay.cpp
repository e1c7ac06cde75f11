/*
 * Shows and hides an overlay on its view, at once or after a delay. A delayed hide is a main-loop
 * perform filed under the overlay and the name "hide"; the immediate hide cancels those, and the
 * destructor cancels the performs filed for the overlay.
 */
#include "platform/ui/progress_overlay.h"

#include "platform/core/main_loop.h"

namespace plat {

ProgressOverlay::~ProgressOverlay() { MainLoop::main().cancelAllPerforms(this); }

std::shared_ptr<ProgressOverlay> ProgressOverlay::showAdded(View* to, bool animated) {
  auto overlay = std::make_shared<ProgressOverlay>(to ? to->bounds() : Rect{});
  if (to) to->addSubview(overlay);
  overlay->show(animated);
  return overlay;
}

std::vector<ProgressOverlay*> ProgressOverlay::overlaysIn(View* view) {
  if (!view) return {};
  return view->descendantsOfType<ProgressOverlay>();
}

void ProgressOverlay::show(bool animated) {
  showing_ = true;
  showAnimated_ = animated;
  setHidden(false);
}

void ProgressOverlay::hide(bool animated) {
  MainLoop::main().cancelPerforms(this, "hide");
  if (!showing_) return;
  // Leaving the superview may drop the last other reference, and onHidden still needs the object
  // afterwards.
  auto keep = shared_from_this();
  showing_ = false;
  hideAnimated_ = animated;
  setHidden(true);
  if (removeFromSuperViewOnHide) removeFromSuperview();
  if (onHidden) onHidden(*this);
}

void ProgressOverlay::hide(bool animated, std::chrono::milliseconds afterDelay) {
  // A weak reference, so a waiting hide does not keep the overlay alive.
  std::weak_ptr<View> weak = weak_from_this();
  MainLoop::main().performAfter(this, "hide", afterDelay, [weak, animated] {
    if (auto self = weak.lock()) static_cast<ProgressOverlay*>(self.get())->hide(animated);
  });
}

}  // namespace plat
