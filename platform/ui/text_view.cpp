/*
 * Keeps the scroll offset and editing state of a text view and builds its indicator. The end of a
 * touch leads to beginEditing, which the editable flag or the delegate can turn down.
 */
#include "platform/ui/text_view.h"

namespace plat {

TextView::TextView(Rect frame) : View(frame), containerSize_{frame.width, frame.height} { makeIndicator(); }

TextView::TextView(Rect frame, Size textContainerSize)
    : View(frame), containerSize_(textContainerSize), layoutStack_(true) {
  makeIndicator();
}

void TextView::makeIndicator() {
  Rect b = bounds();
  // A bar 3 wide with 4 left free beside it: in a view 320 wide it starts at 313.
  indicator_ = std::make_shared<ImageView>(std::nullopt, Rect{b.width - 7, 0, 3, b.height});
  indicator_->setAutoresizingMask(1);
  indicator_->setAlpha(0);
  indicator_->setBackgroundColor(Color{0, 0, 0, 0.5});
  addSubview(indicator_);
}

void TextView::setContentOffset(Point offset, bool /*animated*/) { contentOffset_ = offset; }

bool TextView::beginEditing() {
  if (!editable) return false;
  if (delegate && !delegate->textViewShouldBeginEditing(*this)) return false;
  editing_ = true;
  return true;
}

void TextView::endDecelerating(Point offset) {
  // Stored first, so the delegate can read the new offset.
  contentOffset_ = offset;
  if (delegate) delegate->scrollViewDidEndDecelerating(*this);
}

void TextView::touchesEnded(const std::vector<Touch>& touches) {
  beginEditing();
  // Passed on whether or not editing began.
  View::touchesEnded(touches);
}

}  // namespace plat
