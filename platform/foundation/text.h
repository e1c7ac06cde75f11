#pragma once
// Text helpers: encodings, percent-decoding, trimming and number values of text.

#include <optional>
#include <string>
#include <string_view>

namespace plat::text {

// GB18030 <-> UTF-8 through iconv. Absent when the input is not valid in its
// encoding (including a truncated multi-byte sequence at the end).
std::optional<std::string> gb18030ToUtf8(std::string_view gb);
std::optional<std::string> utf8ToGb18030(std::string_view utf8);

// Decodes %XX escapes ('+' stays '+'). Absent when an escape is malformed or the
// decoded bytes are not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view s);

// Removes white space and line ends at both ends: ASCII space, \t \n \v \f \r and
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string trim(std::string_view s);

// Integer value of a text: leading white space, an optional sign, then digits up
// to the first non-digit. No digits gives 0; overflow clamps to the type's range.
int intValue(std::string_view s);
long long longLongValue(std::string_view s);
// Leading white space, then the longest decimal floating-point prefix (C locale);
// 0.0 when there is none.
double doubleValue(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isValidUtf8(std::string_view s);

}  // namespace plat::text
