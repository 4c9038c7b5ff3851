#include <util/keypath.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t H{0x80000000};

TEST(FormatKeyPath, MarksHardenedStepsWithApostropheOrH)
{
    const std::vector<uint32_t> path{44 | H, 0 | H, 0 | H, 0, 5};
    EXPECT_EQ(FormatFullKeyPath(path, true), "m/44'/0'/0'/0/5");
    EXPECT_EQ(FormatFullKeyPath(path, false), "m/44h/0h/0h/0/5");
    EXPECT_EQ(FormatKeyPath({H, 1}, true), "/0'/1");
    EXPECT_EQ(FormatKeyPath({0x7fffffff, 0xffffffff}, false), "/2147483647/2147483647h");
    EXPECT_EQ(FormatKeyPath({}, true), "");
    EXPECT_EQ(FormatFullKeyPath({}, false), "m");
}

TEST(ParseKeyPath, AcceptsValidTexts)
{
    const std::pair<std::string, std::vector<uint32_t>> cases[]{
        {"m/44'/0'/0'/0/5", {44 | H, 0 | H, 0 | H, 0, 5}},
        {"1/2", {1, 2}},
        {"m/1/", {1}},
        {"m", {}},
        {"", {}},
        {"m/2147483648", {H}},
        {"m/0'", {H}},
        {"m/4294967295", {0xffffffff}},
        {"007", {7}},
    };
    for (const auto& [text, steps] : cases) {
        std::vector<uint32_t> path;
        EXPECT_TRUE(ParseKeyPath(text, path)) << text;
        EXPECT_EQ(path, steps) << text;
    }
}

TEST(ParseKeyPath, RejectsMalformedTexts)
{
    for (const char* text : {"m/m", "0/m", "m//1", "/1", "/", "m/1''", "m/1'2", "m/'1", "m/'", "m/1h", "m/+1", "m/-1",
                             "m/ 1", "m/1 ", "m/4294967296", "m/99999999999999999999", "M/1", "m/1//"}) {
        std::vector<uint32_t> path;
        EXPECT_FALSE(ParseKeyPath(text, path)) << text;
    }
}

TEST(ParseKeyPath, AppendsToTheCallersPathAndKeepsStepsBeforeAnError)
{
    std::vector<uint32_t> path{9};
    EXPECT_TRUE(ParseKeyPath("m/1", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{9, 1}));
    EXPECT_FALSE(ParseKeyPath("2/3'/x/4", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{9, 1, 2, 3 | H}));
}

TEST(KeyPath, FormattedApostrophePathsParseBack)
{
    const std::vector<uint32_t> path{0, H, 17 | H, 0x7fffffff, 0xffffffff};
    std::vector<uint32_t> parsed;
    ASSERT_TRUE(ParseKeyPath(FormatFullKeyPath(path, true), parsed));
    EXPECT_EQ(parsed, path);
}

} // namespace
