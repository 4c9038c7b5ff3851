/*
 * Pins two integer parsers at their limits: one gives no value unless the whole text is a number
 * that fits the type, while the other returns a number for any text here, skipping leading
 * whitespace, stopping at the first non-digit and clamping to the type's range.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

// The widths the REST paths and the settings layer instantiate, each against its boundary texts.
namespace {

TEST(ParseIntegral, Int32AcceptsOnlyAWholeFittingNumber)
{
    const struct {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"-0", 0},
        {"007", 7},
    };
    for (const auto& c : cases) {
        // The text is printed in quotes so that a failure of " 5" can be told from one of "5 " or
        // of the empty string.
        EXPECT_EQ(ParseIntegral<int32_t>(c.text, 10), c.value) << '"' << c.text << '"';
    }
}

TEST(ParseIntegral, UnsignedWidthsRejectSignsAndOverflow)
{
    EXPECT_EQ(ParseIntegral<uint32_t>("4294967295", 10), std::optional<uint32_t>{4294967295U});
    EXPECT_EQ(ParseIntegral<uint32_t>("4294967296", 10), std::nullopt);
    EXPECT_EQ(ParseIntegral<uint32_t>("-1", 10), std::nullopt);
    // For an unsigned type the sign itself is refused, whatever the value; the signed table above
    // takes the same text as 0.
    EXPECT_EQ(ParseIntegral<uint32_t>("-0", 10), std::nullopt);
    EXPECT_EQ(ParseIntegral<uint64_t>("18446744073709551615", 10), std::optional<uint64_t>{UINT64_MAX});
    EXPECT_EQ(ParseIntegral<uint64_t>("18446744073709551616", 10), std::nullopt);
}

TEST(ParseIntSaturating, ClampsSkipsSpaceAndStopsAtTheFirstNonDigit)
{
    // The leading space is skipped, -129 lies one below the minimum and clamps to -128, and the
    // trailing space merely ends the number.
    EXPECT_EQ(ParseIntSaturating<int8_t>(" -129 "), -128);
    EXPECT_EQ(ParseIntSaturating<int8_t>("200"), 127);
    // Only one sign is taken: after '+', the '-' is a non-digit, so no digits are read and the
    // result is 0.
    EXPECT_EQ(ParseIntSaturating<int8_t>("+-1"), 0);
    EXPECT_EQ(ParseIntSaturating<int8_t>("+7x"), 7);
    EXPECT_EQ(ParseIntSaturating<int8_t>("x7"), 0);
    EXPECT_EQ(ParseIntSaturating<int8_t>("\t\n\v\f\r-5\r\f\v\n\t"), -5);
    EXPECT_EQ(ParseIntSaturating<int8_t>(""), 0);
    EXPECT_EQ(ParseIntSaturating<int8_t>("-"), 0);
    EXPECT_EQ(ParseIntSaturating<uint8_t>("300"), 255);
    EXPECT_EQ(ParseIntSaturating<uint8_t>("-5"), 0);
    EXPECT_EQ(ParseIntSaturating<int16_t>("40000"), 32767);
    EXPECT_EQ(ParseIntSaturating<int16_t>("-40000"), -32768);
    EXPECT_EQ(ParseIntSaturating<uint16_t>("65536"), 65535);
    EXPECT_EQ(ParseIntSaturating<uint32_t>("4294967296"), 4294967295U);
    EXPECT_EQ(ParseIntSaturating<uint32_t>("12abc"), 12U);
    // UINT64_MAX has twenty digits too, so the digit count alone cannot reveal this overflow.
    EXPECT_EQ(ParseIntSaturating<uint64_t>("99999999999999999999"), UINT64_MAX);
}

} // namespace
