// System sounds by number. There is no loudspeaker here: every sound played is recorded
// in order, so tests and the demo can see which sounds a screen played.
#pragma once

#include <cstdint>
#include <vector>

namespace plat {

class SystemSound {
 public:
  static void play(std::uint32_t soundId);
  // Every sound played since the last clear, in order.
  static std::vector<std::uint32_t> played();
  static void clearPlayed();
};

}  // namespace plat
