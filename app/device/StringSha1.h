// The SHA-1 digest of a text's UTF-8 bytes as 40 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

std::string sha1(std::string_view text);
