/*
 * Converts amounts to decimal text and back in integer arithmetic, so no rounding occurs.
 * FormatAmount accepts negative values, but ParseAmount refuses a sign, so only amounts within the
 * money range make the round trip.
 */
#include <util/moneystr.h>

#include <tinyformat.h>
#include <util/strencodings.h>

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values.
constexpr bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// More whole digits than this would exceed the money range anyway, and could overflow the product.
constexpr size_t MAX_WHOLE_DIGITS{10};

} // namespace

std::string FormatAmount(CAmount amount)
{
    // Work on non-negative parts so the most negative value needs no negation of its own.
    const bool negative{amount < 0};
    int64_t whole{amount / COIN};
    int64_t fraction{amount % COIN};
    if (negative) {
        whole = -whole;
        fraction = -fraction;
    }
    std::string text{tinyformat::FormatToString("%d.%08d", whole, fraction)};
    // Keep at least two decimals.
    size_t keep{text.size()};
    while (keep > 0 && text[keep - 1] == '0' && keep >= 3 && IsDigit(text[keep - 3])) --keep;
    // 150,000,000 gives "1.50000000"; trimming stops at "1.50", where the character two places
    // before the last is the point.
    text.resize(keep);
    // The sign is added last because whole may be zero: -1 becomes "-0.00000001".
    if (negative) text.insert(text.begin(), '-');
    return text;
}

std::optional<CAmount> ParseAmount(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    size_t pos{0};
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const std::string_view whole_digits{text.substr(0, pos)};
    CAmount fraction{0};
    if (pos < text.size()) {
        if (text[pos] != '.') return std::nullopt;
        ++pos;
        CAmount place{COIN / 10};
        // After the eighth decimal place reaches 0 and the loop stops, so a ninth digit is left
        // over and the text is refused, not rounded.
        for (; pos < text.size() && IsDigit(text[pos]) && place > 0; ++pos, place /= 10) {
            fraction += (text[pos] - '0') * place;
        }
        if (pos != text.size()) return std::nullopt;
    }
    // Ten digits give at most 9,999,999,999 * COIN, just under 10^18, which fits 64 bits. Leading
    // zeros count towards the limit too.
    if (whole_digits.size() > MAX_WHOLE_DIGITS) return std::nullopt;
    const CAmount amount{ParseIntSaturating<int64_t>(whole_digits) * COIN + fraction};
    if (!MoneyRange(amount)) return std::nullopt;
    return amount;
}
