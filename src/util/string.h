// Text helpers shared by the whole node: the format-text parameter type of the formatter (which
// checks a literal format against its argument count while the program is built), the bounded
// line reader of the network and HTTP parsers, the literal replace-all of notification commands,
// trimming and splitting without copies, and locale-free number text.
// Pure functions and plain values; a LineReader is used by one thread at a time.
#ifndef ZELTAR_UTIL_STRING_H
#define ZELTAR_UTIL_STRING_H

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {
namespace detail {

constexpr bool IsFormatDigit(char c) { return c >= '0' && c <= '9'; }

/**
 * The largest width or precision the formatter accepts. The standard library pads and converts
 * numbers in stack buffers of that size, so a larger one could overflow a thread's stack.
 */
constexpr int64_t MAX_FORMAT_WIDTH{1'000'000};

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

enum class FormatProblem {
    NONE,
    NOT_ENOUGH_SPECIFIERS,
    TOO_MANY_SPECIFIERS,
    UNTERMINATED,
    PERCENT_N,
    POSITION_OUT_OF_RANGE,
    POSITIONAL_MIXED,
    NO_ARGUMENT_FOR_STAR,
    NUMBER_OUT_OF_RANGE,
};

/**
 * Walks a format text the way the formatter does, assuming `count` arguments that all convert to
 * integers, and returns the first problem the formatter would raise.
 */
constexpr FormatProblem FindFormatProblem(const char* fmt, int count)
{
    bool positional{false};
    int index{0};
    const char* c{fmt};
    // Consumes a width or precision and any '*' argument.
    auto read_width_or_precision = [&]() -> FormatProblem {
        if (IsFormatDigit(*c)) return ReadFormatNumber(c) > MAX_FORMAT_WIDTH ? FormatProblem::NUMBER_OUT_OF_RANGE : FormatProblem::NONE;
        if (*c != '*') return FormatProblem::NONE;
        ++c;
        if (positional) {
            const int64_t p{ReadFormatNumber(c)};
            if (*c != '$') return FormatProblem::POSITIONAL_MIXED;
            if (p < 1 || p > count) return FormatProblem::POSITION_OUT_OF_RANGE;
            ++c;
        } else {
            if (index >= count) return FormatProblem::NO_ARGUMENT_FOR_STAR;
            ++index;
        }
        return FormatProblem::NONE;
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
                if (n < 1 || n > count) return FormatProblem::POSITION_OUT_OF_RANGE;
                index = static_cast<int>(n - 1);
                positional = true;
                ++c;
            } else if (positional) {
                return FormatProblem::POSITIONAL_MIXED;
            } else if (n > MAX_FORMAT_WIDTH) {
                return FormatProblem::NUMBER_OUT_OF_RANGE;
            } else if (n != 0) {
                width_done = true;
            }
        } else if (positional) {
            return FormatProblem::POSITIONAL_MIXED;
        }
        if (!width_done) {
            while (*c == '#' || *c == '0' || *c == '-' || *c == ' ' || *c == '+') ++c;
            if (const FormatProblem p{read_width_or_precision()}; p != FormatProblem::NONE) return p;
        }
        if (*c == '.') {
            ++c;
            if (const FormatProblem p{read_width_or_precision()}; p != FormatProblem::NONE) return p;
        }
        while (*c == 'h' || *c == 'l' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;
        if (*c == '\0') return FormatProblem::UNTERMINATED;
        if (*c == 'n') return FormatProblem::PERCENT_N;
        ++c;
        if (index >= count) return FormatProblem::TOO_MANY_SPECIFIERS;
        if (!positional) ++index;
    }
    if (!positional && index < count) return FormatProblem::NOT_ENOUGH_SPECIFIERS;
    return FormatProblem::NONE;
}

/** The formatter's error text for a problem; nullptr for none. */
constexpr const char* FormatProblemText(FormatProblem problem)
{
    switch (problem) {
    case FormatProblem::NONE: return nullptr;
    case FormatProblem::NOT_ENOUGH_SPECIFIERS: return "tinyformat: Not enough conversion specifiers in format string";
    case FormatProblem::TOO_MANY_SPECIFIERS: return "tinyformat: Too many conversion specifiers in format string";
    case FormatProblem::UNTERMINATED: return "tinyformat: Conversion spec incorrectly terminated by end of string";
    case FormatProblem::PERCENT_N: return "tinyformat: %n conversion spec not supported";
    case FormatProblem::POSITION_OUT_OF_RANGE: return "tinyformat: Positional argument out of range";
    case FormatProblem::POSITIONAL_MIXED: return "tinyformat: Non-positional argument used after a positional one";
    case FormatProblem::NO_ARGUMENT_FOR_STAR: return "tinyformat: Not enough arguments to read variable width or precision";
    case FormatProblem::NUMBER_OUT_OF_RANGE: return "tinyformat: Width or precision out of range";
    }
    return nullptr;
}

constexpr const char* FindFormatError(const char* fmt, int count) { return FormatProblemText(FindFormatProblem(fmt, count)); }

// Reaching one of these in a constant evaluation fails the build at the offending literal; the
// name in the compiler's message says why.
inline void FormatLiteralHasMoreArgumentsThanSpecifiers() {}
inline void FormatLiteralHasMoreSpecifiersThanArguments() {}
inline void FormatLiteralEndsInsideASpecifier() {}
inline void FormatLiteralUsesPercentN() {}
inline void FormatLiteralPositionOutOfRange() {}
inline void FormatLiteralMixesPositionalAndSequential() {}
inline void FormatLiteralStarHasNoArgument() {}
inline void FormatLiteralNumberOutOfRange() {}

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
        switch (detail::FindFormatProblem(str, static_cast<int>(num_params))) {
        case detail::FormatProblem::NONE: break;
        case detail::FormatProblem::NOT_ENOUGH_SPECIFIERS: detail::FormatLiteralHasMoreArgumentsThanSpecifiers(); break;
        case detail::FormatProblem::TOO_MANY_SPECIFIERS: detail::FormatLiteralHasMoreSpecifiersThanArguments(); break;
        case detail::FormatProblem::UNTERMINATED: detail::FormatLiteralEndsInsideASpecifier(); break;
        case detail::FormatProblem::PERCENT_N: detail::FormatLiteralUsesPercentN(); break;
        case detail::FormatProblem::POSITION_OUT_OF_RANGE: detail::FormatLiteralPositionOutOfRange(); break;
        case detail::FormatProblem::POSITIONAL_MIXED: detail::FormatLiteralMixesPositionalAndSequential(); break;
        case detail::FormatProblem::NO_ARGUMENT_FOR_STAR: detail::FormatLiteralStarHasNoArgument(); break;
        case detail::FormatProblem::NUMBER_OUT_OF_RANGE: detail::FormatLiteralNumberOutOfRange(); break;
        }
    }
};

/**
 * Reads trimmed lines from a caller-owned buffer, refusing lines longer than max_line_length so a
 * peer that never ends a line cannot make one call scan more. One thread at a time.
 */
class LineReader
{
public:
    LineReader(std::span<const std::byte> buffer, size_t max_line_length);

    /** The next line without its surrounding whitespace; none when no complete line remains. */
    std::optional<std::string> NextLine();
    /** Exactly count bytes as they are; throws "Not enough data in buffer" when fewer remain. */
    std::string ReadExactly(size_t count);
    size_t BytesLeft() const { return static_cast<size_t>(m_end - m_position); }
    size_t BytesConsumed() const { return static_cast<size_t>(m_position - m_start); }

private:
    const std::byte* const m_start;
    const std::byte* const m_end;
    const size_t m_max_line_length;
    const std::byte* m_position;
};

/** Replaces every non-overlapping occurrence of search, left to right, with substitute, literally. */
void ReplaceAllInPlace(std::string& str, std::string_view search, std::string_view substitute);

/** The text without the leading and trailing characters found in pattern; a view into the input. */
std::string_view TrimStringView(std::string_view str, std::string_view pattern = " \f\n\r\t\v");

/**
 * The fields of the input as spans into it: any byte of separators ends a field (the field keeps
 * it when include_sep is set), so n separators always give n + 1 fields, empty ones included.
 * A span made from a string literal includes its closing zero byte; pass the text's own length.
 */
std::vector<std::span<const char>> SplitToSpans(std::span<const char> text, std::string_view separators, bool include_sep = false);
/** The same fields as views into the input. */
std::vector<std::string_view> SplitToViews(std::string_view text, std::string_view separators, bool include_sep = false);
/** The same fields as owned texts. */
std::vector<std::string> SplitString(std::string_view text, std::string_view separators, bool include_sep = false);

/** The texts in order with separator between neighbours; empty for no texts. */
template <typename Texts>
std::string Join(const Texts& texts, std::string_view separator)
{
    std::string out;
    bool first{true};
    for (const auto& text : texts) {
        if (!first) out += separator;
        out += text;
        first = false;
    }
    return out;
}

/** Plain decimal text, a leading "-" when negative; never grouped, whatever the process or C++ locale. */
template <typename T>
    requires std::same_as<T, int> || std::same_as<T, unsigned int>
std::string ToString(T value)
{
    char digits[16];
    const std::to_chars_result written{std::to_chars(std::begin(digits), std::end(digits), value)};
    return std::string(digits, written.ptr);
}

} // namespace util

#endif // ZELTAR_UTIL_STRING_H
