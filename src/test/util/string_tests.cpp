#include <util/string.h>
#include <test/util/error_text.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using util::LineReader;
using util::ReplaceAllInPlace;

std::span<const std::byte> AsBytes(std::string_view text)
{
    return std::as_bytes(std::span{text.data(), text.size()});
}

TEST(LineReader, TrimsLinesAndLeavesTheUnfinishedRest)
{
    LineReader reader{AsBytes(" ab \r\ncd"), 100};
    EXPECT_EQ(reader.NextLine(), "ab");
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    EXPECT_EQ(reader.BytesConsumed(), 6u);
    EXPECT_EQ(reader.BytesLeft(), 2u);
    EXPECT_EQ(reader.ReadExactly(2), "cd");
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    EXPECT_EQ(reader.ReadExactly(0), "");

    LineReader blank{AsBytes("\n \t\r\nx\n"), 100};
    EXPECT_EQ(blank.NextLine(), "");
    EXPECT_EQ(blank.NextLine(), "");
    EXPECT_EQ(blank.NextLine(), "x");
}

TEST(LineReader, OverlongLineThrowsAndRewinds)
{
    LineReader reader{AsBytes("ab\nabcd\n"), 3};
    EXPECT_EQ(reader.NextLine(), "ab");
    EXPECT_EQ(ErrorText([&] { reader.NextLine(); }), "max_line_length exceeded by LineReader");
    EXPECT_EQ(reader.BytesConsumed(), 3u);
    EXPECT_EQ(reader.ReadExactly(5), "abcd\n");

    // The line feed does not count: exactly max_line_length bytes before it are fine.
    LineReader exact{AsBytes("abc\nabc"), 3};
    EXPECT_EQ(exact.NextLine(), "abc");
    EXPECT_EQ(exact.NextLine(), std::nullopt);
    // An unfinished line longer than the limit is refused as well, without scanning further.
    LineReader endless{AsBytes("abcdefgh"), 3};
    EXPECT_EQ(ErrorText([&] { endless.NextLine(); }), "max_line_length exceeded by LineReader");
    EXPECT_EQ(endless.BytesConsumed(), 0u);
}

TEST(LineReader, ReadExactlyPastTheEndThrowsAndKeepsPosition)
{
    LineReader reader{AsBytes("abc"), 100};
    EXPECT_EQ(reader.ReadExactly(1), "a");
    EXPECT_EQ(ErrorText([&] { reader.ReadExactly(3); }), "Not enough data in buffer");
    EXPECT_EQ(reader.BytesConsumed(), 1u);
    EXPECT_EQ(reader.ReadExactly(2), "bc");
}

TEST(ReplaceAllInPlace, ReplacesLiterally)
{
    const struct {
        std::string_view in;
        std::string_view search;
        std::string_view substitute;
        std::string_view out;
    } cases[]{
        {"notify %s now", "%s", "$&", "notify $& now"},
        {"notify %s", "%s", "$1$$$`$'", "notify $1$$$`$'"},
        {"f(x)", "(", "[", "f[x)"},
        {"a.*b", ".*", "-", "a-b"},
        {"axb", ".*", "-", "axb"},
        {"abc", "", "x", "abc"},
        {"aaa", "aa", "b", "ba"},
        {"x-x", "x", "xx", "xx-xx"},
        {"say \"hi\"", "\"", "\\\"", "say \\\"hi\\\""},
        {"", "a", "b", ""},
        {"%b %h", "%h", "", "%b "},
    };
    for (const auto& c : cases) {
        std::string s{c.in};
        ReplaceAllInPlace(s, c.search, c.substitute);
        EXPECT_EQ(s, c.out) << c.in << " / " << c.search;
    }
}

} // namespace
