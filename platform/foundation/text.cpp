/*
 * Converts, checks and parses text held as UTF-8 or GB18030 bytes. The functions keep no state
 * between calls; bad input gives an absent result, or 0 or a clamped value for numbers. Both
 * encodings go through convert(), and isValidUtf8() vets what utf8ToGb18030() takes in and what
 * percentDecode() gives out. Trimming and number parsing share leadingSpace(), so they agree on
 * what counts as white space.
 */
#include "platform/foundation/text.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace plat::text {
namespace {

// Converts the whole input or nothing. iconv stops with EILSEQ on an invalid
// sequence and with EINVAL on a sequence cut off at the end; both are failures.
std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // Only a first guess at the size; the loops double it whenever iconv reports E2BIG.
    out.resize(in.size() * 2 + 16);
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        // Taken afresh on each pass because resize() may move the buffer; used tells how much of
        // it is filled.
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            // iconv has already moved inPtr and inLeft past what it converted, so the next pass
            // carries on from there.
            out.resize(out.size() * 2);
            continue;
        }
        ok = false;
        break;
    }
    if (ok) {
        // Flush any pending shift state.
        for (;;) {
            char* outPtr = out.data() + used;
            size_t outLeft = out.size() - used;
            size_t rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
            used = out.size() - outLeft;
            if (rc != static_cast<size_t>(-1)) break;
            if (errno != E2BIG) {
                ok = false;
                break;
            }
            out.resize(out.size() * 2);
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t cp) {
    switch (cp) {
        case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the white-space character at the start of s, 0 when there is none.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (isAsciiSpace(b0)) return 1;
    if (b0 == 0xC2 && s.size() >= 2) {
        auto b1 = static_cast<unsigned char>(s[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    // The three-byte spaces in isUnicodeSpace() start with one of these bytes: U+1680 is E1 9A 80
    // and U+3000 is E3 80 80.
    if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
        auto b1 = static_cast<unsigned char>(s[1]);
        auto b2 = static_cast<unsigned char>(s[2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
        char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
        return isUnicodeSpace(cp) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character at the end of s, 0 when there is none.
size_t trailingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
    // A match must fill the tail exactly. For E3 80 80 the last two bytes are no space, and the
    // three-byte test then finds U+3000.
    if (s.size() >= 2 && leadingSpace(s.substr(s.size() - 2)) == 2) return 2;
    if (s.size() >= 3 && leadingSpace(s.substr(s.size() - 3)) == 3) return 3;
    return 0;
}

template <typename T>
T integerValue(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = leadingSpace(s.substr(i));
        if (n == 0) break;
        i += n;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that the minimum is reachable.
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    T value = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        T digit = static_cast<T>(s[i] - '0');
        // Tests value * 10 - digit against the minimum without computing it; the division rounds
        // toward zero, which is the right way for negative numbers. For int and digit 8 the bound
        // is -2147483640 / 10 = -214748364, so -2147483648 still fits, while digit 9 gives
        // -214748363 and a value of -214748364 overflows.
        if (value < (lo + digit) / 10) {
            overflow = true;
            continue;
        }
        value = static_cast<T>(value * 10 - digit);
    }
    if (overflow) return negative ? lo : hi;
    if (negative) return value;
    // The minimum has no positive counterpart, so 2147483648 read as int becomes 2147483647
    // instead of overflowing in the negation.
    if (value == lo) return hi;
    return static_cast<T>(-value);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so
        // neither is accepted as a lead byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lead byte alone doesn't rule these out: E0 80 AF decodes to 0x2F, which is below
        // 0x800 and so overlong.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> gb18030ToUtf8(std::string_view gb) {
    if (gb.empty()) return std::string();
    return convert("UTF-8", "GB18030", gb);
}

std::optional<std::string> utf8ToGb18030(std::string_view utf8) {
    if (utf8.empty()) return std::string();
    // Checked here so that the result doesn't depend on how strictly iconv reads UTF-8.
    if (!isValidUtf8(utf8)) return std::nullopt;
    return convert("GB18030", "UTF-8", utf8);
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // An escape needs the % and two more characters: in "abc%4" only 2 are left at i = 3, so
        // the text is refused.
        if (s.size() - i < 3) return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as in %E4%B8%AD.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string trim(std::string_view s) {
    for (size_t n; (n = leadingSpace(s)) != 0;) s.remove_prefix(n);
    // An all-space text is used up by the loop above, and trailingSpace() returns 0 for the empty
    // rest.
    for (size_t n; (n = trailingSpace(s)) != 0;) s.remove_suffix(n);
    return std::string(s);
}

int intValue(std::string_view s) { return integerValue<int>(s); }

long long longLongValue(std::string_view s) { return integerValue<long long>(s); }

double doubleValue(std::string_view s) {
    while (!s.empty()) {
        size_t n = leadingSpace(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    bool negative = false;
    // std::from_chars takes no leading plus sign, so both signs are handled here. The digit check
    // below then turns away a second sign, so "--3" gives 0.0.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Only plain decimal notation; no hexadecimal, infinity or NaN words.
    if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return 0.0;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars leaves value unchanged in this case but sets ptr past the number. 1e-400 has a
    // minus after the e and gives 0.0, while 1e400 gives HUGE_VAL.
    if (ec == std::errc::result_out_of_range) {
        // Either too large or too small: tell them apart by the exponent's sign.
        std::string_view rest(s.data(), static_cast<size_t>(ptr - s.data()));
        size_t e = rest.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < rest.size() && rest[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return 0.0;
    }
    return negative ? -value : value;
}

}  // namespace plat::text
