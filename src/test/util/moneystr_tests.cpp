#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(ParseAmount, AcceptedForms)
{
    const std::pair<std::string, CAmount> cases[]{
        {" 1.5 ", 150'000'000},
        {"\t\n1\r\v\f", 100'000'000},
        {"0000000001", 100'000'000},
        {"21000000", MAX_MONEY},
        {"21000000.00000000", MAX_MONEY},
        {"1.12345678", 112'345'678},
        {".", 0},
        {"1.", 100'000'000},
        {".5", 50'000'000},
        {"0.00000001", 1},
        {"0", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseAmount(text), want) << "text: '" << text << "'";
}

TEST(ParseAmount, RejectsElevenWholeDigitsAndEverythingElse)
{
    const std::string cases[]{
        "00000000001", "99999999999999999999", "21000000.00000001", "21000001", "1.123456789", "", "   ", "1.x",
        "-1", "+1", "1e3", "1,5", "1 .5", "1. 5", "..", "1..", ".1.", "0x1", "1 1",
        std::string{"1\0", 2}, std::string{"1.5\0", 4}, std::string{"\0" "1", 2},
    };
    for (const std::string& text : cases) EXPECT_EQ(ParseAmount(text), std::nullopt) << "text: '" << text << "'";
}

TEST(FormatAmount, KeepsTwoDecimalsAndHandlesEveryValue)
{
    const std::pair<CAmount, std::string> cases[]{
        {0, "0.00"},
        {1, "0.00000001"},
        {10, "0.0000001"},
        {10'000, "0.0001"},
        {COIN, "1.00"},
        {150'000'000, "1.50"},
        {-150'000'000, "-1.50"},
        {123'456'789, "1.23456789"},
        {MAX_MONEY, "21000000.00"},
        {-1, "-0.00000001"},
        {INT64_MIN, "-92233720368.54775808"},
        {INT64_MAX, "92233720368.54775807"},
    };
    for (const auto& [amount, want] : cases) EXPECT_EQ(FormatAmount(amount), want) << amount;
}

TEST(FormatAmount, ParsesBackToTheSameAmount)
{
    for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{10}, CAmount{99'999'999}, COIN, MAX_MONEY - 1, MAX_MONEY}) {
        EXPECT_EQ(ParseAmount(FormatAmount(amount)), amount);
    }
}

} // namespace
