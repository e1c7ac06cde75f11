/*
 * Calls a view's touch handlers directly, without hit testing. The default handlers pass the
 * touches to the superview, so they climb until an override keeps them or the root is reached,
 * with view and location still those of the view first touched.
 */
#include "platform/ui/touch.h"

#include "platform/ui/view.h"

namespace plat {

void Touch::press(View& view, Point at) { view.touchesBegan({Touch{&view, at}}); }
void Touch::move(View& view, Point to) { view.touchesMoved({Touch{&view, to}}); }
void Touch::release(View& view, Point at) { view.touchesEnded({Touch{&view, at}}); }
void Touch::tap(View& view, Point at) {
  press(view, at);
  release(view, at);
}

void View::touchesBegan(const std::vector<Touch>& touches) {
  if (superview_) superview_->touchesBegan(touches);
}
void View::touchesMoved(const std::vector<Touch>& touches) {
  if (superview_) superview_->touchesMoved(touches);
}
void View::touchesEnded(const std::vector<Touch>& touches) {
  if (superview_) superview_->touchesEnded(touches);
}

}  // namespace plat
