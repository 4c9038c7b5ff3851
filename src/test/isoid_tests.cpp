#include <isoid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {
const std::string UETR{"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6"};
const std::string LEI{"ZZZZ00KORVX7QT4M9B78"};

std::string WithByteAt(std::string text, size_t pos, char byte)
{
    text[pos] = byte;
    return text;
}

std::string Upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct CheckCase {
    std::string text;
    bool valid;
};

void ExpectChecks(const std::function<bool(const std::string&)>& check, const std::vector<CheckCase>& cases)
{
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(check(text), valid) << '"' << text << '"';
    }
}
} // namespace

TEST(ISOMod97, FoldsDigitsAndLettersAndRefusesOtherBytes)
{
    const std::vector<std::pair<std::string, int32_t>> cases{
        {"", 0},
        {"1", 1},
        {"A", 10},
        {"AB", 41},
        {"a", -1},
        {" ", -1},
        {std::string{"\x80"}, -1},
        {"12\x80", -1},
        {LEI, 1},
        {"ZZZZ00KORVX7QT4M9B75", 95},
        {std::string(34, 'Z'), 63},
        {std::string(34, '9') + std::string(20, 'Z'), 95},
    };
    for (const auto& [text, remainder] : cases) {
        EXPECT_EQ(ISOMod97(text), remainder) << '"' << text << '"';
    }
}

TEST(IsValidUETR, AcceptsOnlyLowerCaseVersionFourUUIDs)
{
    ExpectChecks(IsValidUETR, {
                                  {UETR, true},
                                  {Upper(UETR), false},
                                  {WithByteAt(UETR, 14, '3'), false},
                                  {WithByteAt(UETR, 19, 'c'), false},
                                  {WithByteAt(UETR, 19, '8'), true},
                                  {WithByteAt(UETR, 8, '0'), false},
                                  {WithByteAt(UETR, 0, '\xe1'), false},
                                  {"a1b2c3d4e5f647a8b9c0d1e2f3a4b5c6", false},
                                  {UETR + "0", false},
                                  {"", false},
                              });
}

TEST(IsValidLEI, NeedsUpperAlphanumericsDigitChecksAndRemainderOne)
{
    ExpectChecks(IsValidLEI, {
                                 {LEI, true},
                                 {"ZZZZ00KORVX7QT4M9B75", false},
                                 {Lower(LEI), false},
                                 {WithByteAt(LEI, 18, 'B'), false},
                                 {LEI.substr(0, 19), false},
                                 {"", false},
                             });
}

TEST(IsValidBIC, ChecksLengthAndCharacterClassesOnly)
{
    ExpectChecks(IsValidBIC, {
                                 {"DEUTDEFF", true},
                                 {"DEUTDEFF5", false},
                                 {"DEUTDEFF50", false},
                                 {"DEUT1EFF", false},
                                 {"DEUTD1FF", false},
                                 {"1234DEFF", true},
                                 {"DEUTDEFF500", true},
                                 {"DEUTDEFFXXX", true},
                                 {"DEUTDEFFxxx", false},
                                 {"deutdeff", false},
                                 {"", false},
                             });
}

TEST(IsValidDTI, RefusesLeadingZeroAndVowelsBeforeTheCheckCharacter)
{
    ExpectChecks(IsValidDTI, {
                                 {"X9J9K872S", true},
                                 {"0X9J9K872", false},
                                 {"X9JE9K872", false},
                                 {"X9J9K872A", true},
                                 {"X9J9K872Y", true},
                                 {"X9J9K872", false},
                                 {"x9j9k872s", false},
                                 {"", false},
                             });
}

TEST(IsValidCurrencyCode, AcceptsAnyThreeUpperLetters)
{
    ExpectChecks(IsValidCurrencyCode, {
                                          {"EUR", true},
                                          {"QQQ", true},
                                          {"eur", false},
                                          {"EURO", false},
                                          {"EU1", false},
                                          {"", false},
                                      });
}

TEST(IsValidIBAN, ChecksFormAndRemainderWithoutCountryList)
{
    ExpectChecks(IsValidIBAN, {
                                  {"GB82WEST12345698765432", true},
                                  {"GB83WEST12345698765432", false},
                                  {"QQ65ABCDEFG1234", true},
                                  {"QQ00ABCDEFG1234", false},
                                  {"GB82", false},
                                  {"GB82" + std::string(31, '1'), false},
                                  {"GB82WEST 12345698765432", false},
                                  {"GB82west12345698765432", false},
                                  {"", false},
                              });
}
