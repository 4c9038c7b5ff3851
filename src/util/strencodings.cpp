#include <util/strencodings.h>

#include <limits>
#include <type_traits>

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

/** Value of a digit or letter in bases up to 36; -1 for any other byte. */
constexpr int DigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

/** A magnitude with its sign as T, if it fits. */
template <typename T>
std::optional<T> ApplySign(uint64_t magnitude, bool negative)
{
    using Limits = std::numeric_limits<T>;
    if (negative) {
        if (magnitude == 0) return T{0};
        // |min| is max + 1 for two's complement types.
        if (magnitude - 1 > static_cast<uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
    }
    if (magnitude > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(magnitude);
}

/** Reads digits of base from text at pos into magnitude; false on overflow of 64 bits. */
bool AccumulateDigits(std::string_view text, size_t& pos, int base, uint64_t& magnitude, bool& any_digit)
{
    for (; pos < text.size(); ++pos) {
        const int digit{DigitValue(text[pos])};
        if (digit < 0 || digit >= base) break;
        any_digit = true;
        if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// The largest mantissa whose every 18-digit decimal form fits int64, and the bound before a *10.
constexpr int64_t UPPER_BOUND{1'000'000'000'000'000'000LL - 1};
constexpr int64_t PRE_MULTIPLY_BOUND{UPPER_BOUND / 10};

/** Feeds one digit; zeros are held back as a count so trailing zeros never overflow the mantissa. */
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int& trailing_zeros)
{
    if (ch == '0') {
        ++trailing_zeros;
        return true;
    }
    for (int i = 0; i <= trailing_zeros; ++i) {
        if (mantissa > PRE_MULTIPLY_BOUND) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    trailing_zeros = 0;
    return true;
}

} // namespace

template <typename T>
std::optional<T> ParseIntegral(std::string_view text, int base)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (base < 2 || base > 36) return std::nullopt;
    size_t pos{0};
    bool negative{false};
    if constexpr (std::is_signed_v<T>) {
        if (!text.empty() && text[0] == '-') {
            negative = true;
            pos = 1;
        }
    }
    uint64_t magnitude{0};
    bool any_digit{false};
    if (!AccumulateDigits(text, pos, base, magnitude, any_digit)) return std::nullopt;
    if (!any_digit || pos != text.size()) return std::nullopt;
    return ApplySign<T>(magnitude, negative);
}

template <typename T>
T ParseIntSaturating(std::string_view text)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    text = TrimSpace(text);
    if (!text.empty() && text[0] == '+') {
        if (text.size() > 1 && text[1] == '-') return 0;
        text.remove_prefix(1);
    }
    size_t pos{0};
    bool negative{false};
    if constexpr (std::is_signed_v<T>) {
        if (!text.empty() && text[0] == '-') {
            negative = true;
            pos = 1;
        }
    }
    uint64_t magnitude{0};
    bool any_digit{false};
    const bool fits_64{AccumulateDigits(text, pos, 10, magnitude, any_digit)};
    if (!any_digit) return 0;
    const std::optional<T> value{fits_64 ? ApplySign<T>(magnitude, negative) : std::nullopt};
    if (value) return *value;
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

bool ParseScaledDecimal(std::string_view text, int decimals, int64_t* amount_out)
{
    int64_t mantissa{0};
    int64_t exponent{0};
    int trailing_zeros{0};
    int point_offset{0};
    bool negative{false};
    size_t pos{0};
    const size_t end{text.size()};
    auto digit_at = [&](size_t p) { return p < end && IsDigit(text[p]); };

    if (pos < end && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    if (pos < end && text[pos] == '0') {
        ++pos; // a lone leading zero adds nothing
    } else if (digit_at(pos)) {
        for (; digit_at(pos); ++pos) {
            if (!ProcessMantissaDigit(text[pos], mantissa, trailing_zeros)) return false;
        }
    } else {
        return false;
    }
    if (pos < end && text[pos] == '.') {
        ++pos;
        if (!digit_at(pos)) return false;
        for (; digit_at(pos); ++pos, ++point_offset) {
            if (!ProcessMantissaDigit(text[pos], mantissa, trailing_zeros)) return false;
        }
    }
    if (pos < end && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exponent_negative{false};
        if (pos < end && text[pos] == '+') {
            ++pos;
        } else if (pos < end && text[pos] == '-') {
            exponent_negative = true;
            ++pos;
        }
        if (!digit_at(pos)) return false;
        for (; digit_at(pos); ++pos) {
            if (exponent > PRE_MULTIPLY_BOUND) return false;
            exponent = exponent * 10 + (text[pos] - '0');
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (pos != end) return false;

    const int64_t scale{exponent - point_offset + trailing_zeros + decimals};
    if (scale < 0 || scale > 17) return false;
    if (negative) mantissa = -mantissa;
    for (int64_t i = 0; i < scale; ++i) {
        if (mantissa > PRE_MULTIPLY_BOUND || mantissa < -PRE_MULTIPLY_BOUND) return false;
        mantissa *= 10;
    }
    if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;
    if (amount_out) *amount_out = mantissa;
    return true;
}

std::optional<uint64_t> ParseByteSize(std::string_view text, uint64_t default_multiplier)
{
    if (text.empty()) return std::nullopt;
    uint64_t multiplier{default_multiplier};
    bool unit_given{true};
    switch (text.back()) {
    case 'k': multiplier = 1000ULL; break;
    case 'K': multiplier = 1ULL << 10; break;
    case 'm': multiplier = 1000'000ULL; break;
    case 'M': multiplier = 1ULL << 20; break;
    case 'g': multiplier = 1000'000'000ULL; break;
    case 'G': multiplier = 1ULL << 30; break;
    case 't': multiplier = 1000'000'000'000ULL; break;
    case 'T': multiplier = 1ULL << 40; break;
    default: unit_given = false; break;
    }
    if (unit_given) text.remove_suffix(1);
    const std::optional<uint64_t> number{ParseIntegral<uint64_t>(text)};
    if (!number || multiplier == 0) return number ? std::optional<uint64_t>{0} : std::nullopt;
    if (*number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *number * multiplier;
}

// One instance per integral type the node parses.
#define ZELTAR_INSTANTIATE_PARSERS(T)                                     \
    template std::optional<T> ParseIntegral<T>(std::string_view, int); \
    template T ParseIntSaturating<T>(std::string_view);
ZELTAR_INSTANTIATE_PARSERS(signed char)
ZELTAR_INSTANTIATE_PARSERS(unsigned char)
ZELTAR_INSTANTIATE_PARSERS(short)
ZELTAR_INSTANTIATE_PARSERS(unsigned short)
ZELTAR_INSTANTIATE_PARSERS(int)
ZELTAR_INSTANTIATE_PARSERS(unsigned int)
ZELTAR_INSTANTIATE_PARSERS(long)
ZELTAR_INSTANTIATE_PARSERS(unsigned long)
ZELTAR_INSTANTIATE_PARSERS(long long)
ZELTAR_INSTANTIATE_PARSERS(unsigned long long)
#undef ZELTAR_INSTANTIATE_PARSERS
