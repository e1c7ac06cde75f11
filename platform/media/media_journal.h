// The media stand-ins' call journal and failure injection. Every platform call of the
// audio and camera stand-ins is written to the journal ("AudioQueue.newOutput 16000 1 16");
// a test may make the next call(s) of a name fail with a code of its choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

class MediaJournal {
 public:
  static void record(const std::string& line);
  static std::vector<std::string> entries();
  // Entries that begin with the prefix.
  static std::vector<std::string> entries(const std::string& prefix);
  static void clear();
};

class MediaFaults {
 public:
  // The next `times` calls named `call` fail with `code` (times < 0: every call).
  static void fail(const std::string& call, int code, int times = 1);
  static void clear();
  // The code the call must fail with, or 0; counts one use.
  static int take(const std::string& call);
};

}  // namespace plat
