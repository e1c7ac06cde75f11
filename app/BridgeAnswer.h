// Building the answers the bridge evaluates in the page: one line of JavaScript that calls
// a page function, text values inside single quotes, numeric codes unquoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a command picks the name of the page function it answers.
enum class CallbackRule {
  PageOrDefault,   // the page's part when present and not empty, else the default
  Part1OrDefault,  // the page's part whenever the URL has it (even empty), else the default
  Fixed,           // always the default
  PageOnly,        // only the page's part; no default
};

// Escapes a text for a single-quoted JavaScript string: backslash, single quote, CR, LF,
// U+2028 and U+2029 (line terminators inside a literal), the other control characters,
// and every byte that is not part of a valid UTF-8 sequence (as \xNN).
std::string jsEscape(std::string_view text);

// The value to place between single quotes: the escaped text, or "(null)" when absent.
std::string jsText(const std::optional<std::string>& text);

// Whether a name may be pasted into a script as the function to call: a dotted identifier
// such as "cb", "APP_cert.setPassCallBack" or "$x._y1" of at most 256 characters, whose
// first segment (after any leading "window.", "self.", "top.", "parent." or "frames.") is
// not eval, Function, setTimeout, setInterval, location or document, and with no segment
// constructor, prototype, __proto__, eval, assign or replace. The page must still define
// the function itself (see MainViewController::answerPage).
bool isSafeCallbackName(std::string_view name);

// The page function to call, or nothing when there is none to call: no name under the
// rule, an empty name, or a page-supplied name that is not a dotted identifier (logged).
std::optional<std::string> callbackName(const std::vector<std::string>& parts, size_t index,
                                        CallbackRule rule, std::string_view defaultName);
