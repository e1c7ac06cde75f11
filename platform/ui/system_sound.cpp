#include "platform/ui/system_sound.h"

#include <mutex>

namespace plat {
namespace {
std::mutex& soundMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::uint32_t>& soundLog() {
  static std::vector<std::uint32_t> log;
  return log;
}
}  // namespace

void SystemSound::play(std::uint32_t soundId) {
  std::lock_guard lock(soundMutex());
  // A bounded record: a long session does not grow it without end.
  if (soundLog().size() >= 100000) soundLog().erase(soundLog().begin(), soundLog().begin() + 50000);
  soundLog().push_back(soundId);
}

std::vector<std::uint32_t> SystemSound::played() {
  std::lock_guard lock(soundMutex());
  return soundLog();
}

void SystemSound::clearPlayed() {
  std::lock_guard lock(soundMutex());
  soundLog().clear();
}

}  // namespace plat
