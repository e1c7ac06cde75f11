/*
 * Runs the animation block immediately and leaves the completion to a one-shot main-loop timer. A
 * shared state holds the log, the running count and the generation, which changes with each clear.
 */
#include "platform/ui/animation.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "platform/core/main_loop.h"

namespace plat {

namespace {

struct State {
  std::vector<AnimationRecord> log;
  std::size_t running = 0;
  unsigned generation = 0;  // moves on at each clear
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void animateWithDuration(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                         std::function<void(bool)> completion) {
  MainLoop::main().assertMainThread("animateWithDuration");
  if (!std::isfinite(duration) || duration < 0) duration = 0;
  if (!std::isfinite(delay) || delay < 0) delay = 0;
  state().log.push_back(AnimationRecord{duration, delay, curve, false});
  // Taken before the block runs, because the block may start animations that append their own
  // records.
  const std::size_t index = state().log.size() - 1;
  ++state().running;
  if (animations) animations();
  // Delay and duration share one timer: 0.3 s plus 0.2 s gives 500 ms.
  auto ms = std::chrono::milliseconds(std::llround((duration + delay) * 1000));
  auto done = std::make_shared<std::function<void(bool)>>(std::move(completion));
  const unsigned generation = state().generation;
  MainLoop::main().scheduleTimer(ms, false, [done, index, generation](Timer&) {
    if (state().running > 0) --state().running;
    if (generation == state().generation && index < state().log.size()) state().log[index].finished = true;
    if (*done) (*done)(true);
  });
}

std::vector<AnimationRecord> Animations::log() { return state().log; }
std::size_t Animations::running() { return state().running; }
void Animations::clearLog() {
  state().log.clear();
  // Timers from before the clear then leave the new log's records alone; they still lower the
  // running count, so that is not reset here.
  ++state().generation;
}

}  // namespace plat
