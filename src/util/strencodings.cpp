/*
 * Converts between untrusted or user-facing text and numbers, bytes and display strings, without
 * consulting the locale. The integer parsers share one digit loop that gathers a 64-bit magnitude,
 * and a separate step applies the sign and narrows it to the wanted type. The base32 and base64
 * decoders take whole groups in a fast loop and leave the last partial group to a common bit
 * regrouper, which also enforces that each byte string has a single encoding. Character filtering
 * relies on tables built during static initialisation, the sets first and then the bitmaps derived
 * from them. Strict parsers report failure through an empty optional or false, while the
 * saturating one always returns a number.
 */
#include <util/strencodings.h>

#include <util/check.h>

#include <algorithm>
#include <bitset>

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
    // Reached only for signed T, since the callers look for a minus sign in no other case. Working
    // with magnitude - 1 reaches the minimum without overflow: for an 8-bit type, 128 becomes
    // -(127) - 1 = -128, while 129 is refused.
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
    // Stops without error at the first character that is no digit of base, leaving pos there, so
    // the caller decides whether trailing text is allowed.
    for (; pos < text.size(); ++pos) {
        const int digit{DigitValue(text[pos])};
        if (digit < 0 || digit >= base) break;
        any_digit = true;
        // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10
        // with a magnitude of 1844674407370955161, a digit 5 still gives the 64-bit maximum, but a
        // 6 is refused. any_digit is already true by then, which lets ParseIntSaturating tell
        // overflow from missing digits.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// The largest mantissa whose every 18-digit decimal form fits int64, and the bound before a *10.
constexpr int64_t UPPER_BOUND{1'000'000'000'000'000'000LL - 1};
// At most 99'999'999'999'999'999, so a multiplication by 10 plus a digit 9 lands exactly on
// UPPER_BOUND and no further.
constexpr int64_t PRE_MULTIPLY_BOUND{UPPER_BOUND / 10};

/** Feeds one digit; zeros are held back as a count so trailing zeros never overflow the mantissa. */
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int& trailing_zeros)
{
    if (ch == '0') {
        ++trailing_zeros;
        return true;
    }
    // Makes up for the zeros held back, plus one place for this digit. For "1002" the mantissa is
    // 1 with two zeros waiting when the 2 arrives: three multiplications give 1000, then 1002.
    for (int i = 0; i <= trailing_zeros; ++i) {
        if (mantissa > PRE_MULTIPLY_BOUND) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    trailing_zeros = 0;
    return true;
}

} // namespace

// Strict: the whole text must be digits of base, with a leading '-' allowed for signed types only.
// Spaces, a '+', a "0x" prefix, an empty text and a value outside T all give nullopt.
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
    // A lone "-" has no digit, and "12a" in base 10 stops before its end; both fail here.
    if (!any_digit || pos != text.size()) return std::nullopt;
    return ApplySign<T>(magnitude, negative);
}

// Lenient counterpart of ParseIntegral: surrounding space and one '+' are skipped, and text after
// the digits is ignored, so "12abc" gives 12. Text without leading digits gives 0, and a value out
// of range becomes the nearest limit of T.
template <typename T>
T ParseIntSaturating(std::string_view text)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    text = TrimSpace(text);
    if (!text.empty() && text[0] == '+') {
        // Without this, removing the '+' would let "+-5" be read as -5.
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
    // A magnitude beyond 64 bits and one that merely misses T's range both end up empty, and so
    // share the clamping below. For signed char, "-999" gives -128.
    const std::optional<T> value{fits_64 ? ApplySign<T>(magnitude, negative) : std::nullopt};
    if (value) return *value;
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// Computes text * 10^decimals exactly, in integers only. The digits become a mantissa without its
// trailing zeros, and the point, the exponent and those zeros become one power of ten. With
// decimals 8, "1.50" gives mantissa 15, one trailing zero and a point offset of 2, so the scale is
// 0 - 2 + 1 + 8 = 7 and the result 150000000.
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
    // After a leading zero only a point, an exponent or the end may follow: "01" leaves its 1
    // unread and fails the check for the end of the text.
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
        // A point needs a digit on both sides, so "1." fails here and ".5" has failed already.
        if (!digit_at(pos)) return false;
        // point_offset counts zeros too, although ProcessMantissaDigit holds them back; the
        // trailing_zeros term of the scale cancels those that were never multiplied in.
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
            // Bounds the exponent itself, so that neither this step nor the sum for the scale can
            // overflow, however many digits the text has.
            if (exponent > PRE_MULTIPLY_BOUND) return false;
            exponent = exponent * 10 + (text[pos] - '0');
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (pos != end) return false;

    const int64_t scale{exponent - point_offset + trailing_zeros + decimals};
    // A negative scale means more precision than decimals allows: "0.000000001" with decimals 8
    // has scale -1. From 18 on, even a mantissa of 1 would pass UPPER_BOUND. The limit holds for
    // zero as well, so "0e18" with decimals 0 is refused.
    if (scale < 0 || scale > 17) return false;
    if (negative) mantissa = -mantissa;
    for (int64_t i = 0; i < scale; ++i) {
        if (mantissa > PRE_MULTIPLY_BOUND || mantissa < -PRE_MULTIPLY_BOUND) return false;
        mantissa *= 10;
    }
    if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;
    // A null amount_out makes this a pure validity check. The target is written on success only,
    // so a caller's old value survives a failure.
    if (amount_out) *amount_out = mantissa;
    return true;
}

// Reads a whole number with an optional one-letter unit, where lower case is decimal and upper
// case binary: "2k" is 2000 and "2K" is 2048. default_multiplier applies only when no unit is
// given. A unit without a number fails, as does a product beyond 64 bits.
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
    // A default_multiplier of zero must be settled before the division below. The number still has
    // to be valid to give 0.
    if (!number || multiplier == 0) return number ? std::optional<uint64_t>{0} : std::nullopt;
    // Dividing the limit avoids an overflowing product: with 'T' the largest number accepted is
    // 16777215.
    if (*number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *number * multiplier;
}

// One instance per integral type the node parses.
#define ZELTAR_INSTANTIATE_PARSERS(T)                                     \
    template std::optional<T> ParseIntegral<T>(std::string_view, int); \
    template T ParseIntSaturating<T>(std::string_view);
// The template bodies are visible in this file only, so a type absent from this list fails at link
// time elsewhere. long and long long are distinct types even where they have the same size, hence
// both.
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

namespace {

constexpr char BASE64_CHARS[]{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr char BASE32_CHARS[]{"abcdefghijklmnopqrstuvwxyz234567"};

/** 256-entry decoding table: the value of each alphabet character, -1 for every other byte. */
template <size_t N>
constexpr std::array<int8_t, 256> MakeDecodeTable(const char (&alphabet)[N], bool either_case)
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    // N counts the string's terminating zero, which must not become a member of the alphabet.
    for (size_t i{0}; i + 1 < N; ++i) {
        const char c{alphabet[i]};
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        // Lets base32 text be read in either case. Base64 must not do this, as its upper and lower
        // case letters have different values.
        if (either_case && c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> BASE64_VALUES{MakeDecodeTable(BASE64_CHARS, false)};
constexpr std::array<int8_t, 256> BASE32_VALUES{MakeDecodeTable(BASE32_CHARS, true)};

/**
 * Regroups the 5-bit values of base32 text (or the 6-bit values of base64) into bytes, most
 * significant bit first. Fails on a character outside the alphabet, on more spare bits than one
 * value minus one, or on spare bits that are not zero (so each byte string has one encoding).
 */
template <int BITS, typename Output>
bool DecodeGroups(std::string_view str, const std::array<int8_t, 256>& values, Output out)
{
    uint32_t accumulator{0};
    int bits{0};
    for (const char c : str) {
        const int value{values[static_cast<unsigned char>(c)]};
        if (value < 0) return false;
        // At most 7 bits wait from earlier values, so BITS + 7 bits hold all that is still needed.
        // Bits above the waiting ones were written out already, and the cast to a byte below drops
        // them.
        accumulator = (accumulator << BITS | static_cast<uint32_t>(value)) & ((1u << (BITS + 7)) - 1);
        bits += BITS;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<unsigned char>(accumulator >> bits);
        }
    }
    // In base64, "QQ" is 12 bits: one byte 0x41 and four spare zero bits. "QR" would give the same
    // byte but leaves a spare bit set, so it fails. A single leftover character leaves 6 spare
    // bits, a whole value that contributed no byte, and fails too.
    return bits < BITS && (accumulator & ((1u << bits) - 1)) == 0;
}

} // namespace

std::string Base64Encode(std::span<const unsigned char> input)
{
    std::string out;
    // Rounds up to whole groups, padding included, because the loop writes through a raw pointer
    // into exactly this space.
    out.resize((input.size() + 2) / 3 * 4);
    char* dst{out.data()};
    const unsigned char* src{input.data()};
    const unsigned char* const full_end{src + input.size() / 3 * 3};
    // Three bytes make four characters; the generic bit regrouping would give the same text.
    for (; src != full_end; src += 3) {
        const uint32_t group{uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2]};
        *dst++ = BASE64_CHARS[group >> 18];
        *dst++ = BASE64_CHARS[group >> 12 & 63];
        *dst++ = BASE64_CHARS[group >> 6 & 63];
        *dst++ = BASE64_CHARS[group & 63];
    }
    const size_t rest{input.size() % 3};
    if (rest != 0) {
        // One or two bytes remain, and src[1] may be read only when there are two. A lone 0x41
        // gives group 0x410000, whose top two 6-bit values are both 16, hence "QQ==".
        const uint32_t group{uint32_t{src[0]} << 16 | (rest == 2 ? uint32_t{src[1]} << 8 : 0)};
        *dst++ = BASE64_CHARS[group >> 18];
        *dst++ = BASE64_CHARS[group >> 12 & 63];
        *dst++ = rest == 2 ? BASE64_CHARS[group >> 6 & 63] : '=';
        *dst++ = '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view str)
{
    // The length is checked before any padding is removed, so text whose padding was left out is
    // refused.
    if (str.size() % 4 != 0) return std::nullopt;
    if (str.empty()) return std::vector<unsigned char>{};
    // At most two "=" are padding; any other "=" is an invalid character below.
    if (str.back() == '=') str.remove_suffix(1);
    if (str.back() == '=') str.remove_suffix(1);

    // Exact for the lengths possible here: a remainder of 2 characters adds 1 byte and one of 3
    // adds 2. A remainder of 1 cannot occur, since at most two characters were removed from a
    // multiple of four. The raw writes below rely on this size.
    std::vector<unsigned char> out(str.size() * 3 / 4);
    unsigned char* dst{out.data()};
    const char* src{str.data()};
    const char* const full_end{src + str.size() / 4 * 4};
    for (; src != full_end; src += 4) {
        const int a{BASE64_VALUES[static_cast<unsigned char>(src[0])]};
        const int b{BASE64_VALUES[static_cast<unsigned char>(src[1])]};
        const int c{BASE64_VALUES[static_cast<unsigned char>(src[2])]};
        const int d{BASE64_VALUES[static_cast<unsigned char>(src[3])]};
        // A -1 anywhere sets the sign bit of the union.
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t group{uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d)};
        *dst++ = static_cast<unsigned char>(group >> 16);
        *dst++ = static_cast<unsigned char>(group >> 8);
        *dst++ = static_cast<unsigned char>(group);
    }
    // Also covers an empty remainder, which succeeds without writing.
    if (!DecodeGroups<6>(std::string_view{full_end, str.size() % 4}, BASE64_VALUES, dst)) return std::nullopt;
    return out;
}

std::string Base32Encode(std::span<const unsigned char> input, bool pad)
{
    std::string out;
    // Sized for the full groups only; the last group is appended later with push_back.
    out.resize(input.size() / 5 * 8);
    char* dst{out.data()};
    const size_t full{input.size() / 5 * 5};
    // Five bytes make eight characters; the generic regrouping below handles the last group.
    for (size_t i{0}; i < full; i += 5) {
        const uint64_t group{uint64_t{input[i]} << 32 | uint64_t{input[i + 1]} << 24 | uint64_t{input[i + 2]} << 16 |
                             uint64_t{input[i + 3]} << 8 | input[i + 4]};
        for (int shift{35}; shift >= 0; shift -= 5) *dst++ = BASE32_CHARS[group >> shift & 31];
    }
    // May move the buffer, after which dst is no longer valid. It has to stay behind the loop that
    // uses dst.
    out.reserve((input.size() + 4) / 5 * 8);
    uint32_t accumulator{0};
    int bits{0};
    for (const unsigned char byte : input.subspan(full)) {
        // Up to 4 bits wait from the previous byte, and with 8 new ones that makes 12, the width
        // of the mask.
        accumulator = (accumulator << 8 | byte) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(BASE32_CHARS[accumulator >> bits & 31]);
        }
    }
    // Moves the leftover bits to the top of a 5-bit value, with zeros below, as DecodeGroups
    // demands. For a lone byte 0x41 the first character takes 01000, and the remaining 001 becomes
    // 00100, giving "ie".
    if (bits > 0) out.push_back(BASE32_CHARS[accumulator << (5 - bits) & 31]);
    // The outer remainder turns a padding of 8 into 0 when the text already ends on a full group.
    if (pad) out.append((8 - out.size() % 8) % 8, '=');
    return out;
}

std::string Base32Encode(std::string_view str, bool pad)
{
    return Base32Encode(std::span{reinterpret_cast<const unsigned char*>(str.data()), str.size()}, pad);
}

std::optional<std::vector<unsigned char>> Base32Decode(std::string_view str)
{
    // Padding is required here: what Base32Encode makes with pad false decodes only if its length
    // happens to be a multiple of 8.
    if (str.size() % 8 != 0) return std::nullopt;
    // Four fixed steps strip runs of 1, 2, 3, 4 or 6 "="; what is left of a longer run fails below.
    for (const std::string_view padding : {"=", "==", "=", "=="}) {
        if (str.ends_with(padding)) str.remove_suffix(padding.size());
    }
    // Rounds down to the whole bytes the characters hold, which is as many as the two decoding
    // steps write through dst.
    std::vector<unsigned char> out(str.size() * 5 / 8);
    unsigned char* dst{out.data()};
    const char* src{str.data()};
    const char* const full_end{src + str.size() / 8 * 8};
    for (; src != full_end; src += 8) {
        uint64_t group{0};
        int invalid{0};
        for (int i{0}; i < 8; ++i) {
            const int value{BASE32_VALUES[static_cast<unsigned char>(src[i])]};
            invalid |= value;
            // The mask keeps a -1 from spilling into the other values; the invalid union reports
            // it once all eight are read.
            group = group << 5 | static_cast<uint64_t>(value & 31);
        }
        // A -1 anywhere sets the sign bit of the union.
        if (invalid < 0) return std::nullopt;
        for (int shift{32}; shift >= 0; shift -= 8) *dst++ = static_cast<unsigned char>(group >> shift);
    }
    if (!DecodeGroups<5>(std::string_view{full_end, str.size() % 8}, BASE32_VALUES, dst)) return std::nullopt;
    return out;
}

namespace {

// The position of each set is the number of its SafeCharSet value, so reordering or inserting a
// set here changes what callers filter by.
std::array<std::string, 4> BuildSafeCharSets()
{
    const std::string alphanumeric{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
    return {
        alphanumeric + " .,;-_/:?@()",
        alphanumeric + " .,;-_?@",
        alphanumeric + ".-_",
        alphanumeric + "!*'();:@&=+$,/?#[]-_.~%",
    };
}

} // namespace

// Filled at run time, and the order of such initialisation across source files is not fixed. A
// static initialiser elsewhere must therefore not depend on this table or on FilterToSafeChars.
const std::array<std::string, 4> SAFE_CHAR_SETS{BuildSafeCharSets()};

namespace {

// Membership bitmaps of SAFE_CHAR_SETS, so filtering costs one lookup per character. Built after
// the table: both live in this file, initialised in order.
const std::array<std::bitset<256>, 4> SAFE_CHAR_MAPS{[] {
    std::array<std::bitset<256>, 4> maps;
    for (size_t rule{0}; rule < SAFE_CHAR_SETS.size(); ++rule) {
        // The cast matters where char is signed: a byte from 0x80 on would otherwise become a huge
        // index.
        for (const char c : SAFE_CHAR_SETS[rule]) maps[rule].set(static_cast<unsigned char>(c));
    }
    return maps;
}()};

// Changes ASCII letters only and leaves other bytes as they are, so multi-byte UTF-8 text passes
// through intact.
constexpr char ToLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

// Drops characters outside the chosen set without a replacement, so "a<b>" becomes "ab" under each
// of the sets. A rule with no set is a programming error, caught by the Assert.
std::string FilterToSafeChars(std::string_view str, SafeCharSet rule)
{
    const auto index{static_cast<size_t>(rule)};
    Assert(index < SAFE_CHAR_MAPS.size());
    const std::bitset<256>& safe{SAFE_CHAR_MAPS[index]};
    std::string out;
    out.reserve(str.size());
    for (const char c : str) {
        if (safe[static_cast<unsigned char>(c)]) out.push_back(c);
    }
    return out;
}

std::string AsciiToLower(std::string_view str)
{
    std::string out(str);
    std::transform(out.begin(), out.end(), out.begin(), ToLowerChar);
    return out;
}

std::string AsciiToUpper(std::string_view str)
{
    std::string out(str);
    std::transform(out.begin(), out.end(), out.begin(), ToUpperChar);
    return out;
}

std::string CapitalizeFirst(std::string str)
{
    if (!str.empty()) str[0] = ToUpperChar(str[0]);
    return str;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // With both ends given, std::equal returns false for different lengths instead of reading past
    // the shorter text.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return ToLowerChar(x) == ToLowerChar(y); });
}

// Breaks lines at spaces so they fit width, indenting only the continuation lines. With width 10
// and indent 2, "hello big world" becomes "hello big", then "world" after two spaces. Line feeds
// in the input are kept, and the text after one starts without indent.
std::string WrapParagraph(std::string_view in, size_t width, size_t indent)
{
    // room below is width - indented in unsigned arithmetic, which would wrap to a huge value if
    // indent were larger.
    Assert(width >= indent);
    std::string out;
    size_t pos{0};
    size_t indented{0};
    while (pos < in.size()) {
        const size_t line_feed{in.find('\n', pos)};
        const size_t line_end{line_feed == std::string_view::npos ? in.size() : line_feed};
        const size_t room{width - indented};
        if (line_end - pos <= room) {
            // Takes the line feed along with its line, so the next round starts at the following
            // line.
            const size_t next{line_feed == std::string_view::npos ? in.size() : line_feed + 1};
            out.append(in.substr(pos, next - pos));
            indented = 0;
            pos = next;
            continue;
        }
        // The search includes the character just past the room: a space there is replaced by the
        // line break and takes up no width. A result before pos belongs to text already written
        // and counts as none.
        size_t split{in.find_last_of(" \n", std::min(pos + room, in.size() - 1))};
        if (split == std::string_view::npos || split < pos) {
            // Nothing to break at within the room: the word goes whole on its own line.
            split = in.find_first_of(" \n", pos);
            if (split == std::string_view::npos) {
                out.append(in.substr(pos));
                break;
            }
        }
        out.append(in.substr(pos, split - pos));
        out.push_back('\n');
        // Only an overlong word that runs up to a line feed gets here. The input's own line ends
        // there, so the next one gets no indent.
        if (in[split] == '\n') {
            indented = 0;
        } else if (indent > 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        pos = split + 1;
    }
    return out;
}

namespace {

/** Decimal digits only (leading zeros allowed), at least one, at most 65535. */
std::optional<uint16_t> ParsePortNumber(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    uint32_t value{0};
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps value at 655359 or less before the test, so a long run
        // of digits cannot wrap around to a valid port.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

// Splits "host:port" and removes brackets around the host. "[::1]:8080" gives "::1" and 8080,
// while a bare "::1" is all host. Without a port, port_out keeps the caller's value, which can
// thus serve as a default. host_out is set even when the result is false.
bool SplitHostAndPort(std::string_view in, uint16_t& port_out, std::string& host_out)
{
    bool valid{true};
    const size_t colon{in.rfind(':')};
    if (colon != std::string_view::npos) {
        // The last colon starts a port unless the text is an IPv6 address without brackets.
        const bool bracketed{in.starts_with('[') && colon > 0 && in[colon - 1] == ']'};
        const bool only_colon{in.substr(0, colon).find(':') == std::string_view::npos};
        if (bracketed || only_colon) {
            if (const auto port{ParsePortNumber(in.substr(colon + 1))}) {
                port_out = *port;
                in = in.substr(0, colon);
                // Port 0 is split off and stored but still makes the result false.
                valid = *port != 0;
            } else {
                // A bad port stays part of the host: "host:abc" gives host_out "host:abc" and
                // leaves port_out alone. An empty port, as in "host:", ends here too.
                valid = false;
            }
        }
    }
    // The size test keeps a lone "[" or "]" out and the subtraction below from wrapping.
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        host_out = in.substr(1, in.size() - 2);
    } else {
        host_out = in;
    }
    return valid;
}
