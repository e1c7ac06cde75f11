// The alert controller's presentation (fade in from a slight zoom) and dismissal (fade
// out), 0.25 seconds each.
#pragma once

#include "platform/ui/transition.h"

class UlvAlertAnimation : public plat::AnimatedTransitioning {
 public:
  bool isPresenting = true;
  static constexpr double kDuration = 0.25;

  double transitionDuration(plat::TransitionContext&) override { return kDuration; }
  void animateTransition(const std::shared_ptr<plat::TransitionContext>& context) override;
};
