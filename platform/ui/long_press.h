// A long-press recogniser on the main loop's clock. The view that tracks the finger
// tells it when the finger goes down and up; once the finger has rested for
// minimumPressDuration the state becomes Began and the action runs, and lifting (or
// cancelling) then gives Ended (Cancelled). A recognised press cancels the view's own
// touches: the view asks touchesCancelled() and sends no tap action.
#pragma once

#include <functional>

#include "platform/ui/view.h"

namespace plat {

class TimedLongPressRecognizer : public GestureRecognizer {
 public:
  enum class State { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4 };
  using Action = std::function<void(TimedLongPressRecognizer&)>;

  explicit TimedLongPressRecognizer(Action action) : action_(std::move(action)) {}
  ~TimedLongPressRecognizer() override;

  double minimumPressDuration = 0.5;
  bool cancelsTouchesInView = true;
  State state() const { return state_; }

  void touchDown();
  void touchUp();
  void cancel();
  // True while a recognised press holds the view's touches.
  bool touchesCancelled() const { return cancelsTouchesInView && recognised_; }

 private:
  void finish(State end);
  Action action_;
  State state_ = State::Possible;
  bool recognised_ = false;
};

}  // namespace plat
