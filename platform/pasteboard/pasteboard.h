// The general pasteboard: one text item shared by the whole process, kept in memory.
// Other applications are not there, so tests put text on it (as another application
// would) through the same setter and watch every change through the hook.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

class Pasteboard {
 public:
  // The process's general pasteboard.
  static Pasteboard& general();

  Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // The text on the pasteboard, or nothing when it holds none.
  std::optional<std::string> string() const;
  void setString(std::string text);
  // Empties the pasteboard.
  void clear();
  // Goes up by one with every change (set or clear).
  std::int64_t changeCount() const;

  // Tests: called after every change with the new content, on the changing thread,
  // without the pasteboard's lock held. An empty function removes the hook.
  void setChangeHook(std::function<void(const std::optional<std::string>&)> hook);

 private:
  void changed(const std::optional<std::string>& now);

  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::int64_t changeCount_ = 0;
  std::function<void(const std::optional<std::string>&)> hook_;
};

}  // namespace plat
