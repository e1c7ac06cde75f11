/*
 * Scans the format text once, copying plain characters and parsing each conversion into a Spec:
 * position, flags, width, precision, length, then the conversion letter. The argument's kind and
 * the letter pick a helper, which converts the value and either rebuilds a small printf
 * specification for snprintf or pads the text itself. Arguments carry their own kind, so the value
 * handed to snprintf has the type its specification names, whatever the caller wrote. The thread
 * stays in the C locale until the result is complete.
 */
#include "platform/foundation/format.h"

#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

namespace plat {
namespace {

// The same limit applies to precision.
constexpr int kMaxWidth = 4096;  // keeps a stray width from allocating without bound

// Switches the calling thread to the C locale for the lifetime of the object.
class CLocaleScope {
public:
    CLocaleScope() {
        // Created once and kept for the life of the process, as later scopes share it. If creation
        // fails, previous_ stays null and the destructor changes nothing.
        static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (cLocale) previous_ = uselocale(cLocale);
    }
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

// The values must already have the types that spec names, since snprintf cannot check them. Output
// under 256 bytes comes straight from the stack buffer; longer output is formatted a second time
// into a string of the measured size. An snprintf error gives an empty string.
template <typename... T>
std::string cformat(const std::string& spec, T... values) {
    char small[256];
    int n = std::snprintf(small, sizeof small, spec.c_str(), values...);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // snprintf needs one more byte for its terminating zero, which the resize below drops again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), values...);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Gives the fewest digits that read back as the same double, so 2.5 prints as 2.5 and not
// 2.500000. Not-a-number and the infinities are spelled out first.
std::string shortestReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    if (r.ec != std::errc()) return cformat("%g", d);
    return std::string(buf, r.ptr);
}

// Appends one code point as one to four UTF-8 bytes. Zero, surrogates and values above 0x10FFFF
// append nothing. For example 0x4E2D takes the three-byte branch and becomes E4 B8 AD.
void appendUtf8(std::string& out, std::uint64_t cp) {
    if (cp == 0) return;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One parsed conversion. A width or precision of -1 means that none was given, which differs from
// an explicit 0.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;
    char conv = 0;
    bool leftAlign() const { return flags.find('-') != std::string::npos; }
    // Rebuilds the part before length and letter, for example "%-8.3" from flag '-', width 8 and
    // precision 3. The callers add a length that suits the type they really pass.
    std::string prefix() const {
        std::string s = "%" + flags;
        if (width >= 0) s += std::to_string(width);
        if (precision >= 0) {
            s += '.';
            s += std::to_string(precision);
        }
        return s;
    }
};

// Width counts bytes, not characters, and the fill is spaces even when the '0' flag is set. Text
// that already reaches the width is returned whole.
std::string pad(std::string s, const Spec& spec) {
    if (spec.width > 0 && s.size() < static_cast<size_t>(spec.width)) {
        std::string fill(static_cast<size_t>(spec.width) - s.size(), ' ');
        s = spec.leftAlign() ? s + fill : fill + s;
    }
    return s;
}

// Precision is a limit in bytes. When the cut would land on a continuation byte it moves back to
// the start of that character, so the result may be shorter than asked: limit 4 on two three-byte
// characters keeps 3 bytes.
std::string cutText(const std::string& s, int precision) {
    if (precision < 0 || static_cast<size_t>(precision) >= s.size()) return s;
    size_t n = static_cast<size_t>(precision);
    // Do not split a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Reads an argument of any kind as a signed number. Unsigned values above INT64_MAX wrap to
// negative, reals lose their fraction, and text counts as 0.
std::int64_t asSigned(const FormatArg& a) {
    switch (a.kind()) {
        case FormatArg::Kind::Integer:
            return a.integer();
        case FormatArg::Kind::Unsigned:
            return static_cast<std::int64_t>(a.unsignedValue());
        case FormatArg::Kind::Real: {
            double d = a.real();
            if (std::isnan(d)) return 0;
            // Converting a double outside the range of int64 is undefined, so such values are
            // clamped first. The bound is 2^63, the first double too large for the type.
            if (d >= 9.2233720368547758e18) return INT64_MAX;
            if (d <= -9.2233720368547758e18) return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        case FormatArg::Kind::Text:
            return 0;
    }
    return 0;
}

double asReal(const FormatArg& a) {
    switch (a.kind()) {
        case FormatArg::Kind::Real:
            return a.real();
        case FormatArg::Kind::Integer:
            return static_cast<double>(a.integer());
        case FormatArg::Kind::Unsigned:
            return static_cast<double>(a.unsignedValue());
        case FormatArg::Kind::Text:
            return 0.0;
    }
    return 0.0;
}

// Only hh and h narrow the value: 300 with hh prints 44. With other lengths, or none, all 64 bits
// are printed, so a plain %d shows 5000000000 in full.
std::string formatSigned(const Spec& spec, const FormatArg& a) {
    std::int64_t v = asSigned(a);
    const std::string& len = spec.length;
    std::string p = spec.prefix();
    if (len == "hh") return cformat(p + "hhd", static_cast<int>(static_cast<signed char>(v)));
    if (len == "h") return cformat(p + "hd", static_cast<int>(static_cast<short>(v)));
    return cformat(p + "lld", static_cast<long long>(v));
}

std::string formatUnsigned(const Spec& spec, const FormatArg& a) {
    std::uint64_t v;
    if (a.kind() == FormatArg::Kind::Unsigned) {
        v = a.unsignedValue();
    } else {
        std::int64_t s = asSigned(a);
        // A negative int without a length modifier prints as its 32-bit pattern, as in C.
        bool wide = !(spec.length.empty() && s >= INT_MIN && s <= INT_MAX) && !spec.length.starts_with('h');
        // The narrow path goes through uint32_t to drop the sign extension: -1 gives ffffffff for
        // %x, but sixteen f digits for %lx.
        v = wide ? static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(static_cast<std::uint32_t>(s));
    }
    if (spec.length == "hh") v &= 0xFFu;
    if (spec.length == "h") v &= 0xFFFFu;
    return cformat(spec.prefix() + "ll" + spec.conv, static_cast<unsigned long long>(v));
}

// Handles %@ and %s by the argument's own kind, so a number needs no matching letter. Precision
// shortens text only; numbers and "(null)" ignore it.
std::string formatObject(const Spec& spec, const FormatArg& a) {
    switch (a.kind()) {
        case FormatArg::Kind::Text:
            return pad(a.text() ? cutText(*a.text(), spec.precision) : std::string("(null)"), spec);
        case FormatArg::Kind::Integer:
            return pad(std::to_string(a.integer()), spec);
        case FormatArg::Kind::Unsigned:
            return pad(std::to_string(a.unsignedValue()), spec);
        case FormatArg::Kind::Real:
            return pad(shortestReal(a.real()), spec);
    }
    return {};
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    CLocaleScope cLocale;
    std::vector<const FormatArg*> list;
    list.reserve(args.size());
    // The pointers stay valid because the initializer list outlives this call.
    for (const auto& a : args) list.push_back(&a);
    size_t next = 0;
    // An index past the end yields null, which callers treat as 0 for a width or precision and as
    // empty output for a value.
    auto take = [&](size_t index) -> const FormatArg* { return index < list.size() ? list[index] : nullptr; };

    std::string out;
    out.reserve(fmt.size() + 16);
    const size_t n = fmt.size();
    size_t i = 0;
    while (i < n) {
        char c = fmt[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i++;
        Spec spec;
        // Positional argument "%N$".
        std::optional<size_t> position;
        {
            size_t j = i;
            size_t num = 0;
            while (j < n && fmt[j] >= '0' && fmt[j] <= '9' && num < 100000) num = num * 10 + size_t(fmt[j++] - '0');
            // Without a '$' the index i has not moved, so the same digits are read again as flags
            // and width: in "%08x" the 0 becomes a flag and the 8 the width.
            if (j > i && j < n && fmt[j] == '$' && num > 0) {
                position = num - 1;
                i = j + 1;
            }
        }
        while (i < n && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) {
            // The apostrophe is accepted but dropped, and a repeated flag is stored once.
            if (fmt[i] != '\'' && spec.flags.find(fmt[i]) == std::string::npos) spec.flags.push_back(fmt[i]);
            ++i;
        }
        if (i < n && fmt[i] == '*') {
            ++i;
            // A '*' takes the next sequential argument, even in a conversion whose value is chosen
            // by position.
            const FormatArg* w = take(next++);
            long long wv = w ? asSigned(*w) : 0;
            // As in C, a negative width means left alignment: -5 becomes the '-' flag and width 5.
            // LLONG_MIN has no positive counterpart, so it goes straight to the limit.
            if (wv < 0) {
                if (spec.flags.find('-') == std::string::npos) spec.flags.push_back('-');
                wv = wv == LLONG_MIN ? kMaxWidth : -wv;
            }
            spec.width = static_cast<int>(wv > kMaxWidth ? kMaxWidth : wv);
        } else {
            long long wv = -1;
            while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                wv = (wv < 0 ? 0 : wv) * 10 + (fmt[i++] - '0');
                // Clamping after every digit keeps a long run of digits from overflowing.
                if (wv > kMaxWidth) wv = kMaxWidth;
            }
            spec.width = static_cast<int>(wv);
        }
        if (i < n && fmt[i] == '.') {
            ++i;
            if (i < n && fmt[i] == '*') {
                ++i;
                const FormatArg* p = take(next++);
                long long pv = p ? asSigned(*p) : 0;
                // A negative precision from '*' counts as none given.
                spec.precision = pv < 0 ? -1 : static_cast<int>(pv > kMaxWidth ? kMaxWidth : pv);
            } else {
                // A dot without digits means precision 0.
                long long pv = 0;
                while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                    pv = pv * 10 + (fmt[i++] - '0');
                    if (pv > kMaxWidth) pv = kMaxWidth;
                }
                spec.precision = static_cast<int>(pv);
            }
        }
        while (i < n && std::string_view("hlqLztj").find(fmt[i]) != std::string_view::npos) spec.length.push_back(fmt[i++]);
        if (i >= n) {
            out.append(fmt.substr(start));  // unfinished conversion: keep the text
            break;
        }
        spec.conv = fmt[i++];
        if (spec.conv == '%') {
            out.push_back('%');
            continue;
        }
        if (std::string_view("@sdiuxXocCSfFeEgGaAp").find(spec.conv) == std::string_view::npos) {
            out.append(fmt.substr(start, i - start));  // unknown conversion: keep the text
            continue;
        }
        // A positional argument leaves next alone, so in "%2$@ %@" the second conversion prints
        // the first argument.
        const FormatArg* arg = take(position ? *position : next++);
        if (!arg) continue;  // missing argument prints nothing
        bool isText = arg->kind() == FormatArg::Kind::Text;
        switch (spec.conv) {
            case '@':
            case 's':
            case 'S':
                out += formatObject(spec, *arg);
                break;
            case 'd':
            case 'i':
                if (isText)
                    out += arg->text() ? "" : "(null)";
                else
                    out += formatSigned(spec, *arg);
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (isText)
                    out += arg->text() ? "" : "(null)";
                else
                    out += formatUnsigned(spec, *arg);
                break;
            case 'c':
            case 'C': {
                if (isText) {
                    out += arg->text() ? "" : "(null)";
                    break;
                }
                std::string ch;
                // The mask keeps 21 bits, enough for any code point. A value that encodes to
                // nothing still gets its padding.
                appendUtf8(ch, static_cast<std::uint64_t>(asSigned(*arg)) & 0x1FFFFFu);
                out += pad(ch, spec);
                break;
            }
            case 'p': {
                if (isText) {
                    out += arg->text() ? "" : "(null)";
                    break;
                }
                // The inner Spec has no width, since padding must go outside the "0x". Its "l"
                // keeps a negative int at 64 bits.
                out += pad("0x" + formatUnsigned(Spec{"", -1, spec.precision, "l", 'x'}, *arg), spec);
                break;
            }
            default: {  // floating point
                if (isText) {
                    out += arg->text() ? "" : "(null)";
                    break;
                }
                out += cformat(spec.prefix() + spec.conv, asReal(*arg));
                break;
            }
        }
    }
    return out;
}

}  // namespace plat
