// Text helpers shared by the whole node; here the format-text parameter type of the formatter,
// which checks a literal format against its argument count while the program is built.
// Everything here is a pure function or a plain value: any thread may use it.
#ifndef ZELTAR_UTIL_STRING_H
#define ZELTAR_UTIL_STRING_H

#include <cstdint>

namespace util {
namespace detail {

constexpr bool IsFormatDigit(char c) { return c >= '0' && c <= '9'; }

/** Reads decimal digits at *pos; the value saturates at 2^31 so callers can tell a number outside int. */
constexpr int64_t ReadFormatNumber(const char*& pos)
{
    int64_t value{0};
    for (; IsFormatDigit(*pos); ++pos) {
        value = value * 10 + (*pos - '0');
        if (value > int64_t{INT32_MAX}) value = int64_t{INT32_MAX} + 1;
    }
    return value;
}

/**
 * Walks a format text the way the formatter does, assuming `count` arguments that all convert to
 * integers, and returns the formatter's error text for the first problem, or nullptr when it fits.
 */
constexpr const char* FindFormatError(const char* fmt, int count)
{
    constexpr const char* not_enough_specs{"tinyformat: Not enough conversion specifiers in format string"};
    constexpr const char* too_many_specs{"tinyformat: Too many conversion specifiers in format string"};
    constexpr const char* unterminated{"tinyformat: Conversion spec incorrectly terminated by end of string"};
    constexpr const char* percent_n{"tinyformat: %n conversion spec not supported"};
    constexpr const char* position_range{"tinyformat: Positional argument out of range"};
    constexpr const char* mixed{"tinyformat: Non-positional argument used after a positional one"};
    constexpr const char* star_args{"tinyformat: Not enough arguments to read variable width or precision"};
    constexpr const char* number_range{"tinyformat: Width or precision out of range"};

    bool positional{false};
    int index{0};
    const char* c{fmt};
    // Returns an error text or nullptr; consumes a width or precision and any '*' argument.
    auto read_width_or_precision = [&]() -> const char* {
        if (IsFormatDigit(*c)) return ReadFormatNumber(c) > INT32_MAX ? number_range : nullptr;
        if (*c != '*') return nullptr;
        ++c;
        if (positional) {
            const int64_t p{ReadFormatNumber(c)};
            if (*c != '$') return mixed;
            if (p < 1 || p > count) return position_range;
            ++c;
        } else {
            if (index >= count) return star_args;
            ++index;
        }
        return nullptr;
    };
    while (true) {
        while (*c != '\0' && *c != '%') ++c;
        if (*c == '\0') break;
        if (c[1] == '%') {
            c += 2;
            continue;
        }
        ++c;
        bool width_done{false};
        if (IsFormatDigit(*c)) {
            const int64_t n{ReadFormatNumber(c)};
            if (*c == '$') {
                if (n < 1 || n > count) return position_range;
                index = static_cast<int>(n - 1);
                positional = true;
                ++c;
            } else if (positional) {
                return mixed;
            } else if (n > INT32_MAX) {
                return number_range;
            } else if (n != 0) {
                width_done = true;
            }
        } else if (positional) {
            return mixed;
        }
        if (!width_done) {
            while (*c == '#' || *c == '0' || *c == '-' || *c == ' ' || *c == '+') ++c;
            if (const char* err{read_width_or_precision()}) return err;
        }
        if (*c == '.') {
            ++c;
            if (const char* err{read_width_or_precision()}) return err;
        }
        while (*c == 'h' || *c == 'l' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;
        if (*c == '\0') return unterminated;
        if (*c == 'n') return percent_n;
        ++c;
        if (index >= count) return too_many_specs;
        if (!positional) ++index;
    }
    if (!positional && index < count) return not_enough_specs;
    return nullptr;
}

// Reaching this in a constant evaluation makes the build fail at the offending format literal.
inline void FormatTextDoesNotFitArguments(const char*) {}

} // namespace detail

/**
 * A format text literal for num_params arguments. Built only at compile time, so a literal that
 * would make the formatter throw (other than for an argument's type) fails the build instead.
 */
template <unsigned num_params>
struct ConstevalFormatString {
    const char* const fmt;
    consteval ConstevalFormatString(const char* str) : fmt{str}
    {
        if (const char* err{detail::FindFormatError(str, static_cast<int>(num_params))}) {
            detail::FormatTextDoesNotFitArguments(err);
        }
    }
};

} // namespace util

#endif // ZELTAR_UTIL_STRING_H
