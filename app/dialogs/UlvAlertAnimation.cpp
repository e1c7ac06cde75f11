/*
 * Animates an alert controller in or out, with isPresenting choosing the direction. Presenting
 * fades in the new view while it shrinks to its normal size; dismissing puts the underlying view
 * back below the old one and fades that out. Both end in the same completion handler, which
 * reports the result to the transition context.
 */
#include "app/dialogs/UlvAlertAnimation.h"

#include <utility>

#include "platform/device/device.h"
#include "platform/ui/animation.h"
#include "platform/ui/view_controller.h"

namespace {

plat::Size screenSize() {
  plat::ScreenBounds b = plat::Device::screenBounds();
  double w = b.width, h = b.height;
  int o = plat::Device::statusBarOrientation();
  // Before system 8.0 the screen bounds did not follow the interface's rotation, so 320 by 568
  // becomes 568 by 320 for these two orientations.
  if (plat::Device::systemVersionValue() < 8.0 && (o == 3 || o == 4)) std::swap(w, h);
  return {w, h};
}

}  // namespace

void UlvAlertAnimation::animateTransition(const std::shared_ptr<plat::TransitionContext>& context) {
  plat::ViewController* to = context->toViewController();
  plat::ViewController* from = context->fromViewController();
  if (!to || !from) {
    // With either controller absent there is nothing to animate, and the context is still told
    // that the transition ended.
    context->completeTransition(false);
    return;
  }
  const plat::Size s = screenSize();
  // The animation's handler holds the context weakly, so it does not prolong the context's life.
  std::weak_ptr<plat::TransitionContext> weak = context;
  auto done = [weak](bool finished) {
    auto c = weak.lock();
    if (c && finished) c->completeTransition(!c->transitionWasCancelled());
  };
  if (isPresenting) {
    std::shared_ptr<plat::View> toView = to->view();
    toView->setFrame(plat::Rect{0, 0, s.width, s.height});
    toView->setAlpha(0);
    // A view 320 wide starts out drawn at 352 and settles to 320 as the transform returns to
    // identity.
    toView->setTransform(plat::AffineTransform::scale(1.1, 1.1));
    context->containerView()->addSubview(toView);
    plat::animateWithDuration(kDuration, 0, plat::AnimationCurve::EaseOut, [toView] {
      toView->setAlpha(1);
      toView->setTransform(plat::AffineTransform::identity());
    }, done);
  } else {
    std::shared_ptr<plat::View> toView = to->view();
    std::shared_ptr<plat::View> fromView = from->view();
    toView->setFrame(plat::Rect{0, 0, s.width, s.height});
    context->containerView()->insertSubviewBelow(toView, fromView.get());
    plat::animateWithDuration(kDuration, 0, plat::AnimationCurve::EaseOut, [fromView] { fromView->setAlpha(0); },
                              done);
  }
}
