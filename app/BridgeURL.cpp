/*
 * Cuts a bridge URL into a command name and its arguments. parseBridgeURL first splits at "?" to
 * find the name, and that name then decides whether the command text is split afresh at "$?".
 */
#include "app/BridgeURL.h"

#include <array>

std::string urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(url.substr(0, colon));
}

std::string lowerUrlScheme(std::string_view url) {
  std::string scheme = urlScheme(url);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

std::vector<std::string> splitString(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

bool isRawCommand(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kRaw = {
      "updateApp", "download", "pushUploadAddr", "takePictures4sdk", "reloadModelView"};
  for (auto r : kRaw)
    if (r == name) return true;
  return false;
}

std::optional<BridgeCommand> parseBridgeURL(std::string_view url) {
  if (urlScheme(url) != "objc") return std::nullopt;
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  BridgeCommand cmd;
  cmd.commandText = std::string(url.substr(slashes + 2));
  std::vector<std::string> plain = splitString(cmd.commandText, "?");
  for (char c : plain.front())
    if (c != '/' && c != '$') cmd.name.push_back(c);
  cmd.raw = isRawCommand(cmd.name);
  // The raw split starts from the whole command text, so a "?" inside an argument survives.
  cmd.parts = cmd.raw ? splitString(cmd.commandText, "$?") : std::move(plain);
  return cmd;
}
