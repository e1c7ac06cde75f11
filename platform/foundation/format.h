#pragma once
// printf-style formatting with the "%@" object conversion.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// One argument of format(): an optional text, an integer or a double.
class FormatArg {
public:
    enum class Kind { Text, Integer, Unsigned, Real };

    FormatArg(std::nullopt_t) : kind_(Kind::Text) {}
    FormatArg(const std::optional<std::string>& s) : kind_(Kind::Text), text_(s) {}
    FormatArg(std::optional<std::string>&& s) : kind_(Kind::Text), text_(std::move(s)) {}
    FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FormatArg(std::string&& s) : kind_(Kind::Text), text_(std::move(s)) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), text_(std::string(s)) {}
    FormatArg(const char* s) : kind_(Kind::Text) {  // nullptr is absent
        if (s) text_ = std::string(s);
    }
    template <std::signed_integral T>
    FormatArg(T v) : kind_(Kind::Integer), int_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    FormatArg(T v) : kind_(Kind::Unsigned), uint_(static_cast<std::uint64_t>(v)) {}
    FormatArg(bool b) : kind_(Kind::Integer), int_(b ? 1 : 0) {}
    FormatArg(double d) : kind_(Kind::Real), real_(d) {}
    FormatArg(float f) : kind_(Kind::Real), real_(f) {}

    Kind kind() const { return kind_; }
    const std::optional<std::string>& text() const { return text_; }
    std::int64_t integer() const { return int_; }
    std::uint64_t unsignedValue() const { return uint_; }
    double real() const { return real_; }

private:
    Kind kind_;
    std::optional<std::string> text_;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double real_ = 0.0;
};

// Formats like printf in the C locale whatever the process locale is:
//   %@    the text, "(null)" when absent; numbers print as numbers
//   %s    the same as %@
//   %d %i %u %x %X %o %c with the length modifiers hh h l ll q z t j
//   %f %F %e %E %g %G %a %A, %p, %%, flags "-+ #0", width and precision (also *),
//   positional arguments "%1$@".
// A missing argument prints nothing; an absent text given to any conversion prints
// "(null)"; a text given to a numeric conversion prints nothing. Never crashes.
std::string format(std::string_view fmt, std::initializer_list<FormatArg> args);

}  // namespace plat
