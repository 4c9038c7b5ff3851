/*
 * Fixes how JSON numbers convert between text and C++ integers and doubles, including range
 * limits, rounding, signs and malformed input. Two helpers turn the range exception into an empty
 * optional, so tables can list accepted and refused inputs side by side. One table of doubles and
 * their texts is used twice, once under the normal locale and once under a locale with a decimal
 * comma, which a scoped object sets and restores. The setter tests also check that a refused value
 * leaves the old content in place.
 */
#include <univalue.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>

using namespace std::string_literals;
using testing::ThrowsMessage;

namespace {
// The converted integer, or nullopt when GetInt refused with the range error.
template <typename Int>
std::optional<Int> TryGetInt(const std::string& text)
{
    try {
        return UniValue{UniValue::VNUM, text}.GetInt<Int>();
    } catch (const std::runtime_error& e) {
        // Any std::runtime_error ends up as nullopt, but this check fails the test if the message
        // is not the range error, so a different failure cannot pass as an expected refusal.
        EXPECT_STREQ(e.what(), "JSON integer out of range") << text;
        return std::nullopt;
    }
}

std::optional<double> TryGetReal(const std::string& text)
{
    try {
        return UniValue{UniValue::VNUM, text}.GetReal();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON double out of range") << text;
        return std::nullopt;
    }
}

// Sixteen significant digits hide the usual binary noise: 0.1 + 0.2 is slightly more than 0.3 but
// prints as "0.3". The cost is that such a text does not always read back as the same double. From
// 1e16 on, the exponent form takes over.
const struct {
    double value;
    const char* text;
} FLOAT_TEXTS[]{
    {0.1, "0.1"},
    {2.5, "2.5"},
    {100, "100"},
    {1e-5, "1e-05"},
    {0.0001, "0.0001"},
    {1e15, "1000000000000000"},
    {1e16, "1e+16"},
    {1e21, "1e+21"},
    {1.0 / 3, "0.3333333333333333"},
    {-0.0, "-0"},
    {0.1 + 0.2, "0.3"},
    {-123456789012345678.0, "-1.234567890123457e+17"},
    {5e-324, "4.940656458412465e-324"},
};

/** Switches the C and C++ process locales to one with a decimal comma, and back on destruction. */
class CommaLocale
{
public:
    // Called with a null locale name, setlocale only reports the current setting. The text is
    // copied into a std::string because later setlocale calls may overwrite the returned buffer.
    CommaLocale() : m_previous_cpp{std::locale()}, m_previous_c{std::setlocale(LC_ALL, nullptr)}
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
            // Names differ between systems, so several are tried. The decimal point is checked as
            // well, since a locale that loads is of use only if it really has a comma.
            if (std::setlocale(LC_ALL, name) != nullptr && std::string{std::localeconv()->decimal_point} == ",") {
                std::locale::global(std::locale{name});
                m_active = name;
                return;
            }
        }
        // A rejected candidate may have been set successfully before its decimal point was
        // checked, so the C locale is put back here. `m_active` stays empty, which tells the test
        // to skip.
        std::setlocale(LC_ALL, m_previous_c.c_str());
    }
    ~CommaLocale()
    {
        // Setting a named global C++ locale also sets the C locale, so the saved C locale is
        // restored last and has the final word.
        std::locale::global(m_previous_cpp);
        std::setlocale(LC_ALL, m_previous_c.c_str());
    }
    const std::string& Active() const { return m_active; }

private:
    std::locale m_previous_cpp;
    std::string m_previous_c;
    std::string m_active;
};
} // namespace

TEST(UniValueNumber, GetIntAcceptsWholeTextInRangeOnly)
{
    constexpr std::nullopt_t no{std::nullopt};
    // Each text is tried against five types, so one row shows where the limits part: 2147483648 is
    // one too many for int32_t but fits uint32_t. Unsigned types refuse "-0" although its value is
    // zero. "007" is accepted here, while SetNumberText refuses it as a JSON number.
    const struct {
        std::string text;
        std::optional<int32_t> i32;
        std::optional<int64_t> i64;
        std::optional<uint8_t> u8;
        std::optional<uint32_t> u32;
        std::optional<uint64_t> u64;
    } cases[]{
        {"2147483647", 2147483647, 2147483647, no, 2147483647, 2147483647},
        {"-2147483648", -2147483647 - 1, -2147483648LL, no, no, no},
        {"2147483648", no, 2147483648LL, no, 2147483648U, 2147483648U},
        {"-2147483649", no, -2147483649LL, no, no, no},
        {"4294967296", no, 4294967296LL, no, no, 4294967296ULL},
        {"9223372036854775807", no, std::numeric_limits<int64_t>::max(), no, no, 9223372036854775807ULL},
        {"-9223372036854775808", no, std::numeric_limits<int64_t>::min(), no, no, no},
        {"-9223372036854775809", no, no, no, no, no},
        {"18446744073709551615", no, no, no, no, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", no, no, no, no, no},
        {"255", 255, 255, 255, 255, 255},
        {"256", 256, 256, no, 256, 256},
        {"-0", 0, 0, no, no, no},
        {"-1", -1, -1, no, no, no},
        {"007", 7, 7, 7, 7, 7},
        {"0", 0, 0, 0, 0, 0},
        {"1.0", no, no, no, no, no},
        {"1e3", no, no, no, no, no},
        {"1E3", no, no, no, no, no},
        {"+1", no, no, no, no, no},
        {"1.5", no, no, no, no, no},
        {"abc", no, no, no, no, no},
        {" 1", no, no, no, no, no},
        {"1 ", no, no, no, no, no},
        {"", no, no, no, no, no},
        {"-", no, no, no, no, no},
        {"--1", no, no, no, no, no},
        {"1\0"s, no, no, no, no, no},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TryGetInt<int32_t>(c.text), c.i32) << c.text;
        EXPECT_EQ(TryGetInt<int64_t>(c.text), c.i64) << c.text;
        EXPECT_EQ(TryGetInt<uint8_t>(c.text), c.u8) << c.text;
        EXPECT_EQ(TryGetInt<uint32_t>(c.text), c.u32) << c.text;
        EXPECT_EQ(TryGetInt<uint64_t>(c.text), c.u64) << c.text;
    }
    EXPECT_EQ(TryGetInt<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(TryGetInt<uint16_t>("65536"), std::nullopt);
    // "5" is a string value, not a number, so the type error comes first and the digits do not
    // matter.
    EXPECT_THROW(UniValue{"5"}.GetInt<int>(), UniValue::type_error);
}

TEST(UniValueNumber, GetRealRejectsOverflowAndForeignSyntax)
{
    // Too large and too small are treated differently: 1e400 is refused, but 1e-400 quietly
    // becomes 0. The doubles are compared exactly.
    const struct {
        std::string text;
        std::optional<double> value;
    } cases[]{
        {"0.1", 0.1},
        {"1e3", 1000.0},
        {"1.50", 1.5},
        {"-2.5E-3", -0.0025},
        {"1e-400", 0.0},
        {"4.9406564584124654e-324", 5e-324}, // subnormal kept
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1\n", std::nullopt},
        {"1\0"s, std::nullopt},
        {"1x", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TryGetReal(c.text), c.value) << c.text;
    }
    // 0.0 and -0.0 compare equal, so the table could not show a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(UniValue{UniValue::VNUM, "-0"}.GetReal()));
}

TEST(UniValueNumber, SetFloatWritesSixteenSignificantDigits)
{
    for (const auto& c : FLOAT_TEXTS) {
        UniValue value;
        value.SetFloat(c.value);
        EXPECT_TRUE(value.IsNum());
        EXPECT_EQ(value.GetValStr(), c.text);
    }
    EXPECT_EQ(UniValue{0.25}.Write(), "0.25");
}

TEST(UniValueNumber, NumbersIgnoreDecimalCommaLocale)
{
    // The object must live until the end of the test, because its destructor brings the old
    // locales back.
    const CommaLocale locale;
    if (locale.Active().empty()) GTEST_SKIP() << "no locale with a decimal comma is installed (e.g. de_DE.UTF-8)";
    for (const auto& c : FLOAT_TEXTS) {
        UniValue value;
        value.SetFloat(c.value);
        EXPECT_EQ(value.GetValStr(), c.text) << locale.Active();
    }
    EXPECT_EQ(UniValue(UniValue::VNUM, "0.5").GetReal(), 0.5);
    // Even in a locale where "0,5" is ordinary notation, the parser accepts only the JSON form.
    EXPECT_EQ(TryGetReal("0,5"), std::nullopt);
}

TEST(UniValueNumber, SetFloatRejectsInfinityAndNaNKeepingContent)
{
    // The value begins as a string so that the last read can show that none of the refused calls
    // altered its type or content.
    UniValue value{"previous"};
    EXPECT_THAT([&] { value.SetFloat(std::numeric_limits<double>::infinity()); },
                ThrowsMessage<std::runtime_error>("The string 'inf' is not a valid JSON number"));
    EXPECT_THAT([&] { value.SetFloat(-std::numeric_limits<double>::infinity()); },
                ThrowsMessage<std::runtime_error>("The string '-inf' is not a valid JSON number"));
    // Only the end of the message is compared, because the text printed for NaN is not the same on
    // all platforms.
    EXPECT_THAT([&] { value.SetFloat(std::numeric_limits<double>::quiet_NaN()); },
                ThrowsMessage<std::runtime_error>(testing::EndsWith("' is not a valid JSON number")));
    EXPECT_EQ(value.GetStr(), "previous");
    EXPECT_THROW(UniValue{std::numeric_limits<double>::infinity()}, std::runtime_error);
}

TEST(UniValueNumber, SetIntWritesPlainDecimal)
{
    UniValue value;
    // The two extremes need different types: no single 64-bit integer type holds both the lowest
    // int64_t and the highest uint64_t.
    value.SetInt(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(value.GetValStr(), "-9223372036854775808");
    value.SetInt(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(value.GetValStr(), "18446744073709551615");
    value.SetInt(int64_t{0});
    EXPECT_EQ(value.GetValStr(), "0");
    EXPECT_EQ(UniValue{-42}.GetInt<int>(), -42);
}

TEST(UniValueNumber, SetNumberTextAcceptsExactlyOneNumberToken)
{
    for (const char* text : {"1.5e3", "-0", "0", "1E+5", "1.50", "123456789012345678901234567890"}) {
        UniValue value;
        value.SetNumberText(text);
        EXPECT_TRUE(value.IsNum());
        // The text is kept as given, not converted: "1.50" keeps its zero, and a 30-digit number
        // survives although no 64-bit integer could hold it.
        EXPECT_EQ(value.GetValStr(), text);
    }
    for (const std::string& text : {""s, "-"s, "007"s, "01"s, "+1"s, ".5"s, "1."s, "abc"s, "\"1\""s, "12abc"s,
                                   "1 2"s, " 1"s, "1 "s, "\t1"s, "1\n"s, "1,"s, "1]"s}) {
        UniValue value{"kept"};
        EXPECT_THAT([&] { value.SetNumberText(text); },
                    ThrowsMessage<std::runtime_error>("The string '" + text + "' is not a valid JSON number"));
        EXPECT_EQ(value.GetStr(), "kept");
    }
    UniValue value{"kept"};
    // Tested apart from the list above because what() returns a C string, which ends at the NUL,
    // so the full message could not be matched.
    EXPECT_THROW(value.SetNumberText("1\0"s), std::runtime_error);
    EXPECT_EQ(value.GetStr(), "kept");
}
