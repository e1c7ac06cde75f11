/*
 * Keeps a process-wide list of call lines and a table of failures to inject, both behind one
 * mutex. fail() sets a failure under a call's name, and take() looks it up and uses it up.
 */
#include "platform/media/media_journal.h"

#include <map>
#include <mutex>

namespace plat {
namespace {

struct JournalState {
  std::mutex mutex;
  std::vector<std::string> lines;
  struct Fault {
    int code;
    int times;
  };
  std::map<std::string, Fault> faults;
};

JournalState& state() {
  static JournalState* s = new JournalState;  // outlives every stand-in thread
  return *s;
}

}  // namespace

void MediaJournal::record(const std::string& line) {
  std::lock_guard lock(state().mutex);
  // Bounded, so a long run does not grow without end.
  if (state().lines.size() >= 100000) state().lines.erase(state().lines.begin(), state().lines.begin() + 50000);
  state().lines.push_back(line);
}

std::vector<std::string> MediaJournal::entries() {
  std::lock_guard lock(state().mutex);
  return state().lines;
}

std::vector<std::string> MediaJournal::entries(const std::string& prefix) {
  std::vector<std::string> out;
  // Scans a copy made under the lock; locking here as well would lock the same non-recursive mutex
  // twice.
  for (auto& l : entries())
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

void MediaJournal::clear() {
  std::lock_guard lock(state().mutex);
  state().lines.clear();
}

void MediaFaults::fail(const std::string& call, int code, int times) {
  std::lock_guard lock(state().mutex);
  // Replaces an earlier fault of that name, including its remaining count.
  state().faults[call] = {code, times};
}

void MediaFaults::clear() {
  std::lock_guard lock(state().mutex);
  state().faults.clear();
}

int MediaFaults::take(const std::string& call) {
  std::lock_guard lock(state().mutex);
  auto it = state().faults.find(call);
  if (it == state().faults.end()) return 0;
  const int code = it->second.code;
  // A count of 2 serves two calls, then the entry goes. Zero or less is not counted down and lasts
  // until clear().
  if (it->second.times > 0 && --it->second.times == 0) state().faults.erase(it);
  return code;
}

}  // namespace plat
