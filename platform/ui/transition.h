// Custom presentation: a controller's transitioning delegate hands out an animator that
// moves the views inside the transition's container and completes the transition.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/view.h"

namespace plat {

class ViewController;

class TransitionContext {
 public:
  TransitionContext(std::shared_ptr<View> container, ViewController* from, ViewController* to, bool animated,
                    std::function<void(bool)> onComplete)
      : container_(std::move(container)), from_(from), to_(to), animated_(animated),
        onComplete_(std::move(onComplete)) {}

  const std::shared_ptr<View>& containerView() const { return container_; }
  ViewController* fromViewController() const { return from_; }
  ViewController* toViewController() const { return to_; }
  bool isAnimated() const { return animated_; }
  bool transitionWasCancelled() const { return false; }
  // Ends the transition (once; later calls do nothing).
  void completeTransition(bool didComplete) {
    if (completed_) return;
    completed_ = true;
    auto done = std::move(onComplete_);
    if (done) done(didComplete);
  }
  bool isCompleted() const { return completed_; }

 private:
  std::shared_ptr<View> container_;
  ViewController* from_;
  ViewController* to_;
  bool animated_;
  bool completed_ = false;
  std::function<void(bool)> onComplete_;
};

class AnimatedTransitioning {
 public:
  virtual ~AnimatedTransitioning() = default;
  virtual double transitionDuration(TransitionContext& context) = 0;
  // The context is owned by the presenting controller until it completes; an animator
  // that completes it later keeps a weak reference.
  virtual void animateTransition(const std::shared_ptr<TransitionContext>& context) = 0;
};

class ViewControllerTransitioningDelegate {
 public:
  virtual ~ViewControllerTransitioningDelegate() = default;
  virtual std::shared_ptr<AnimatedTransitioning> animationControllerForPresented(ViewController& /*presented*/,
                                                                                 ViewController& /*presenting*/,
                                                                                 ViewController& /*source*/) {
    return nullptr;
  }
  virtual std::shared_ptr<AnimatedTransitioning> animationControllerForDismissed(ViewController& /*dismissed*/) {
    return nullptr;
  }
};

}  // namespace plat
