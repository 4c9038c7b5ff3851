#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

template <typename T>
struct IntegralCase {
    std::string text;
    std::optional<T> want;
};

template <typename T>
void ExpectIntegral(const std::vector<IntegralCase<T>>& cases)
{
    for (const auto& c : cases) EXPECT_EQ(ParseIntegral<T>(c.text), c.want) << "text: '" << c.text << "'";
}

TEST(ParseIntegral, WholeTextMustBeANumberThatFits)
{
    ExpectIntegral<uint8_t>({{"255", 255}, {"007", 7}, {"256", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
                             {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt}, {"1a", std::nullopt}});
    ExpectIntegral<int32_t>({{"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
                             {"-2147483649", std::nullopt}, {"+5", std::nullopt}, {"-0", 0}, {"-", std::nullopt},
                             {"--1", std::nullopt}, {"0x10", std::nullopt}});
    ExpectIntegral<uint32_t>({{"4294967295", UINT32_MAX}, {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}});
    ExpectIntegral<int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
                             {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt}});
    ExpectIntegral<uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                              {"99999999999999999999", std::nullopt}});
    // A NUL byte is a character like any other.
    EXPECT_EQ(ParseIntegral<int32_t>(std::string{"1\0", 2}), std::nullopt);
}

TEST(ParseIntegral, OtherBasesUseOnlyTheirDigits)
{
    EXPECT_EQ(ParseIntegral<int32_t>("ff", 16), 255);
    EXPECT_EQ(ParseIntegral<int32_t>("Zz", 36), 35 * 36 + 35);
    EXPECT_EQ(ParseIntegral<uint8_t>("101", 2), 5);
    EXPECT_EQ(ParseIntegral<uint8_t>("102", 2), std::nullopt);
    EXPECT_EQ(ParseIntegral<int32_t>("a", 10), std::nullopt);
}

template <typename T>
struct SaturatingCase {
    std::string text;
    T want;
};

template <typename T>
void ExpectSaturating(const std::vector<SaturatingCase<T>>& cases)
{
    for (const auto& c : cases) EXPECT_EQ(ParseIntSaturating<T>(c.text), c.want) << "text: '" << c.text << "'";
}

TEST(ParseIntSaturating, LenientAndClampedToTheType)
{
    ExpectSaturating<int32_t>({{" \t+12\r\n", 12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"  ", 0}, {"+", 0}, {"-", 0},
                               {"+-5", 0}, {"++5", 0}, {"2147483648", INT32_MAX}, {"99999999999", INT32_MAX},
                               {"-2147483649", INT32_MIN}, {"0x10", 0}, {"-12 34", -12},
                               {"999999999999999999999999", INT32_MAX}, {"-999999999999999999999999", INT32_MIN}});
    ExpectSaturating<int8_t>({{" -129 ", -128}, {"200", 127}, {"+-1", 0}, {"+7x", 7}, {"x7", 0}});
    ExpectSaturating<uint8_t>({{"300", 255}, {"-5", 0}});
    ExpectSaturating<int16_t>({{"40000", 32767}, {"-40000", -32768}});
    ExpectSaturating<uint32_t>({{"-5", 0u}, {"4294967296", UINT32_MAX}});
    ExpectSaturating<uint64_t>({{"99999999999999999999", UINT64_MAX}});
    ExpectSaturating<int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775808", INT64_MAX}});
}

TEST(ParseScaledDecimal, ExactValuesWithEightDecimals)
{
    const std::pair<const char*, int64_t> good[]{
        {"1.5", 150'000'000},
        {"0.00000001", 1},
        {"1e-8", 1},
        {"9999999999.99999999", 999'999'999'999'999'999},
        {"-9999999999.99999999", -999'999'999'999'999'999},
        {"-0", 0},
        {"0e9", 0},
        {"1.10", 110'000'000},
        {"1000000000000000000000e-13", 10'000'000'000'000'000},
        {"1E+2", 10'000'000'000},
        {"0.5", 50'000'000},
    };
    for (const auto& [text, want] : good) {
        int64_t got{-42};
        EXPECT_TRUE(ParseScaledDecimal(text, 8, &got)) << text;
        EXPECT_EQ(got, want) << text;
        EXPECT_TRUE(ParseScaledDecimal(text, 8, nullptr)) << text;
    }
}

TEST(ParseScaledDecimal, RefusesBadSyntaxAndUnrepresentableValues)
{
    const char* const bad[]{
        "1.5e-8", "0.000000001", "1e10", "0e10", "10000000000", "01", ".5", "5.", "1e", "1e+", "+1", "1 ", " 1",
        "", "-", "1..2", "1e5e5", "1.2.3", "99999999999999999999e-20", "1e99999999999999999999", "--1",
    };
    for (const char* text : bad) {
        int64_t out{-42};
        EXPECT_FALSE(ParseScaledDecimal(text, 8, &out)) << text;
        EXPECT_EQ(out, -42) << text;
    }
    EXPECT_FALSE(ParseScaledDecimal(std::string{"1\0", 2}, 8, nullptr));
}

TEST(ParseByteSize, UnitLettersAndOverflow)
{
    constexpr uint64_t MIB{1 << 20};
    const std::pair<const char*, std::optional<uint64_t>> cases[]{
        {"5", 5 * MIB},
        {"0", 0},
        {"5k", 5000},
        {"5K", 5120},
        {"3m", 3'000'000},
        {"2g", 2'000'000'000},
        {"2G", 2ULL << 30},
        {"4t", 4'000'000'000'000},
        {"1T", 1'099'511'627'776},
        {"M", std::nullopt},
        {"5B", std::nullopt},
        {"-5", std::nullopt},
        {"1.5G", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"17592186044416", std::nullopt},
        {"17592186044415", 17592186044415ULL * MIB},
        {"16777216T", std::nullopt},
        {"16777215T", 16777215ULL << 40},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseByteSize(text, MIB), want) << text;
}

} // namespace
