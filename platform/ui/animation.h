// View animations on the main loop's clock. The animation block sets the final values
// at once (what the views report from then on); the completion runs when the duration
// and delay have passed on the main loop's clock (a virtual clock in tests).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace plat {

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

struct AnimationRecord {
  double duration = 0;
  double delay = 0;
  AnimationCurve curve = AnimationCurve::EaseInOut;
  bool finished = false;
};

void animateWithDuration(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                         std::function<void(bool finished)> completion = {});

class Animations {
 public:
  // Every animation started since the last clear, in order.
  static std::vector<AnimationRecord> log();
  // Animations whose completion has not run yet.
  static std::size_t running();
  static void clearLog();
};

}  // namespace plat
