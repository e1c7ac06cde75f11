/*
 * Turns finger down and up calls into long-press states with a delayed main-loop call, which each
 * new touch, lift or cancel withdraws.
 */
#include "platform/ui/long_press.h"

#include <chrono>

#include "platform/core/main_loop.h"

namespace plat {

namespace {
constexpr const char* kBegin = "TimedLongPressRecognizer.begin";
}

// The pending call holds a raw this, so it must not outlive the recogniser.
TimedLongPressRecognizer::~TimedLongPressRecognizer() { MainLoop::main().cancelPerforms(this, kBegin); }

void TimedLongPressRecognizer::touchDown() {
  MainLoop::main().cancelPerforms(this, kBegin);
  state_ = State::Possible;
  recognised_ = false;
  if (!enabled) return;
  auto delay = std::chrono::milliseconds(static_cast<long long>(minimumPressDuration * 1000 + 0.5));
  MainLoop::main().performAfter(this, kBegin, delay, [this] {
    state_ = State::Began;
    recognised_ = true;
    if (action_) action_(*this);
  });
}

void TimedLongPressRecognizer::touchUp() { finish(State::Ended); }
void TimedLongPressRecognizer::cancel() { finish(State::Cancelled); }

void TimedLongPressRecognizer::finish(State end) {
  MainLoop::main().cancelPerforms(this, kBegin);
  if (state_ == State::Began || state_ == State::Changed) {
    state_ = end;
    if (action_) action_(*this);
  }
  // A short press gets here without running the action. recognised_ stays set until the next
  // touchDown, so touchesCancelled() still answers after lifting.
  state_ = State::Possible;
}

}  // namespace plat
