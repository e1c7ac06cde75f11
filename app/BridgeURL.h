// The bridge URL grammar. A page starts a native function by navigating to
//   objc://name?part1?part2...        (plain commands, parts split at every "?")
//   objc://name$?part1$?part2...      (raw commands, parts split at every "$?")
// Parts are taken as they stand in the URL text: nothing is percent-decoded here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BridgeCommand {
  // The command name: part 0 of the "?" split with every "/" and "$" removed.
  std::string name;
  // Everything after the first "//" of the URL text.
  std::string commandText;
  // Part 0 (the raw name) and the arguments; for raw commands split at "$?".
  std::vector<std::string> parts;
  bool raw = false;
};

// The scheme of a URL text: what stands before the first ":" (empty when there is none).
std::string urlScheme(std::string_view url);
// The same in ASCII lower case.
std::string lowerUrlScheme(std::string_view url);

// Splits at every occurrence of sep; empty pieces are kept ("a??b" gives a, "", b).
std::vector<std::string> splitString(std::string_view text, std::string_view sep);

// The five commands that split their own command text at "$?".
bool isRawCommand(std::string_view name);

// Parses a bridge URL (scheme exactly "objc"). Nothing when the scheme differs or the
// text holds no "//" after the scheme (there is no command text to cut out).
std::optional<BridgeCommand> parseBridgeURL(std::string_view url);
