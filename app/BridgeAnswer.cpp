#include "app/BridgeAnswer.h"

#include <cstdio>

#include "app/AppLog.h"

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
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string jsText(const std::optional<std::string>& text) {
  return text ? jsEscape(*text) : std::string("(null)");
}

namespace {
bool identStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool identPart(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
}  // namespace

bool isSafeCallbackName(std::string_view name) {
  // ^[A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*$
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
  return !atStart;
}

std::optional<std::string> callbackName(const std::vector<std::string>& parts, size_t index,
                                        CallbackRule rule, std::string_view defaultName) {
  bool present = index < parts.size();
  std::optional<std::string> name;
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
  if (!name || name->empty()) return std::nullopt;
  if (!isSafeCallbackName(*name)) {
    appLog("bridge: callback name refused: " + std::string(fromPage ? "page" : "default") +
           " name is not a dotted identifier");
    return std::nullopt;
  }
  return name;
}
