/*
 * Prepares the two pieces of a script that answers the page: the text values and the name of the
 * function to call. jsText stands in for an absent value and hands a present one to jsEscape,
 * which copies, escapes or hex-encodes it character by character. callbackName chooses a name by
 * its rule and then puts it through isSafeCallbackName, defaults included.
 */
#include "app/BridgeAnswer.h"

#include "app/AppLog.h"
#include "platform/foundation/text.h"

namespace {

// Two digits are written even for small values, as the JavaScript \x form needs: a tab becomes
// \x09, and a digit following it in the text stays separate.
void appendHexEscape(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// The length of the valid UTF-8 sequence that starts at text[i] (a byte of 0x80 or more),
// or 0 when none does there.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte gives only the expected length; C0, C1 and F5 to FF start nothing valid and give
  // 0. ED A0 80 passes here with length 3 and is turned down by isValidUtf8 below, being a
  // surrogate.
  size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // substr would quietly shorten a sequence cut off by the end of the text, so the bytes left are
  // counted first.
  if (length == 0 || text.size() - i < length) return 0;
  return plat::text::isValidUtf8(text.substr(i, length)) ? length : 0;
}

}  // namespace

std::string jsEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      appendHexEscape(out, c);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A byte that does not start a whole, valid UTF-8 sequence (a launch value or stored
    // text in another encoding, a cut sequence) would make the answer fail to compile:
    // it goes in as \xNN, so the page still gets its call.
    size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      // Only this one byte is consumed, and the next is tried as a fresh start: E4 B8 followed by
      // "x" gives \xe4\xb8x, with the "x" kept.
      appendHexEscape(out, c);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.append(text.substr(i, length));
    // The loop's own ++i takes the last step, so a three-byte character adds 2 here.
    i += length - 1;
  }
  return out;
}

std::string jsText(const std::optional<std::string>& text) {
  return text ? jsEscape(*text) : std::string("(null)");
}

namespace {
constexpr size_t kMaxCallbackName = 256;
bool identStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool identPart(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
}  // namespace

bool isSafeCallbackName(std::string_view name) {
  // ^[A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*$
  if (name.size() > kMaxCallbackName) return false;
  // True at the start and after each dot, where a digit or another dot is refused. If it is still
  // true after the loop, the name was empty or ended in a dot.
  bool atStart = true;
  for (char c : name) {
    if (atStart) {
      if (!identStart(c)) return false;
      atStart = false;
    } else if (c == '.') {
      atStart = true;
    } else if (!identPart(c)) {
      return false;
    }
  }
  if (atStart) return false;
  // Names that reach code runners or navigation, whatever the page defines.
  static constexpr std::string_view kAliases[] = {"window", "self", "top", "parent", "frames"};
  static constexpr std::string_view kFirst[] = {"eval", "Function", "setTimeout", "setInterval", "location",
                                                "document"};
  static constexpr std::string_view kAnywhere[] = {"constructor", "prototype", "__proto__", "eval", "assign",
                                                   "replace"};
  auto in = [](std::string_view word, const auto& list) {
    for (std::string_view w : list)
      if (w == word) return true;
    return false;
  };
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    segments.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Stops at the last segment at the latest, so the index stays valid and a bare "window" is
  // judged as a name itself. For "window.self.eval" it ends at 2, and "eval" is refused.
  size_t first = 0;
  while (first + 1 < segments.size() && in(segments[first], kAliases)) ++first;
  if (in(segments[first], kFirst)) return false;
  // Whole segments are compared, so "APP.eval" is refused and "APP.evaluate" is not.
  for (std::string_view s : segments)
    if (in(s, kAnywhere)) return false;
  return true;
}

std::optional<std::string> callbackName(const std::vector<std::string>& parts, size_t index,
                                        CallbackRule rule, std::string_view defaultName) {
  bool present = index < parts.size();
  std::optional<std::string> name;
  // Serves only the log line below; the choice itself is held in name.
  bool fromPage = false;
  switch (rule) {
    case CallbackRule::PageOrDefault:
      fromPage = present && !parts[index].empty();
      name = fromPage ? parts[index] : std::string(defaultName);
      break;
    case CallbackRule::Part1OrDefault:
      fromPage = present;
      name = fromPage ? parts[index] : std::string(defaultName);
      break;
    case CallbackRule::Fixed:
      name = std::string(defaultName);
      break;
    case CallbackRule::PageOnly:
      fromPage = present;
      if (present) name = parts[index];
      break;
  }
  // An empty name ends here without a log line, as when Part1OrDefault finds a part that is
  // present but empty.
  if (!name || name->empty()) return std::nullopt;
  if (!isSafeCallbackName(*name)) {
    appLog("bridge: callback name refused: " + std::string(fromPage ? "page" : "default") +
           " name is not a dotted identifier");
    return std::nullopt;
  }
  return name;
}
