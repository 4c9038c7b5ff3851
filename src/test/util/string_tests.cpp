/*
 * Checks string helpers that read lines from a buffer, replace, trim and split text, and write
 * integers. LineReader keeps a position, so the order of calls matters in its tests: each read
 * starts where the last successful one ended, and a failed read must not move it. The trim and
 * split tests also compare pointers, to see that the views lie inside the input. The last test
 * swaps the global locale and puts it back at its end.
 */
#include <util/string.h>
#include <test/util/error_text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using util::LineReader;
using util::ReplaceAllInPlace;

// The span refers to the text without copying it, so the text must outlive the reader. The string
// literals passed here do.
std::span<const std::byte> AsBytes(std::string_view text)
{
    return std::as_bytes(std::span{text.data(), text.size()});
}

TEST(LineReader, TrimsLinesAndLeavesTheUnfinishedRest)
{
    LineReader reader{AsBytes(" ab \r\ncd"), 100};
    EXPECT_EQ(reader.NextLine(), "ab");
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    // The first line takes 6 bytes with its spaces, "\r" and line feed, though only "ab" is
    // returned. "cd" has no line feed, so NextLine leaves it for ReadExactly.
    EXPECT_EQ(reader.BytesConsumed(), 6u);
    EXPECT_EQ(reader.BytesLeft(), 2u);
    EXPECT_EQ(reader.ReadExactly(2), "cd");
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    EXPECT_EQ(reader.ReadExactly(0), "");

    LineReader blank{AsBytes("\n \t\r\nx\n"), 100};
    // A blank line is an empty string and not nullopt, which tells it from an unfinished line.
    EXPECT_EQ(blank.NextLine(), "");
    EXPECT_EQ(blank.NextLine(), "");
    EXPECT_EQ(blank.NextLine(), "x");
}

TEST(LineReader, OverlongLineThrowsAndRewinds)
{
    LineReader reader{AsBytes("ab\nabcd\n"), 3};
    EXPECT_EQ(reader.NextLine(), "ab");
    EXPECT_EQ(ErrorText([&] { reader.NextLine(); }), "max_line_length exceeded by LineReader");
    // The position is still just after "ab\n". The refused line can be read with ReadExactly,
    // which is not bound by the line limit of 3.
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
    // Only two bytes are left. The failed read takes none of them, so both can still be read
    // below.
    EXPECT_EQ(ErrorText([&] { reader.ReadExactly(3); }), "Not enough data in buffer");
    EXPECT_EQ(reader.BytesConsumed(), 1u);
    EXPECT_EQ(reader.ReadExactly(2), "bc");
}

TEST(ReplaceAllInPlace, ReplacesLiterally)
{
    // Search and substitute are plain text, so "$&" and ".*" have no special meaning, and an empty
    // search changes nothing. Matches are taken from the left without overlap: "aa" to "b" turns
    // "aaa" into "ba". Inserted text is not searched again, or "x" to "xx" would never end.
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

namespace {

constexpr std::string_view WHITESPACE{" \f\n\r\t\v"};

TEST(TrimStringView, StripsThePatternFromBothEndsWithoutCopying)
{
    struct Case {
        std::string_view input;
        std::string_view pattern;
        std::string_view expected;
    };
    const Case cases[]{
        {"  \t\t ", WHITESPACE, ""},
        {"\v\f a b\r\n", WHITESPACE, "a b"},
        {"", WHITESPACE, ""},
        {" x ", "", " x "},
        {"xxaxx", "x", "a"},
        {"xxxx", "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.input});
        const std::string_view trimmed{util::TrimStringView(c.input, c.pattern)};
        EXPECT_EQ(trimmed, c.expected);
        // The result must lie within the input's memory, also when everything has been trimmed.
        EXPECT_GE(trimmed.data(), c.input.data());
        EXPECT_LE(trimmed.data() + trimmed.size(), c.input.data() + c.input.size());
    }
    // Without a pattern, whitespace is trimmed.
    EXPECT_EQ(util::TrimStringView("\r\n a \t"), "a");
}

TEST(SplitString, AllThreeFormsGiveOneMoreFieldThanSeparators)
{
    struct Case {
        std::string_view input;
        std::string_view separators;
        // When true, a field keeps the separator that ended it; the last field has none.
        bool include_sep;
        std::vector<std::string> expected;
    };
    // The separators are a set of single characters: "- " splits "a b-c" at the space and at the
    // dash. Empty input still gives one field, an empty one.
    const Case cases[]{
        {"a,b", ",", false, {"a", "b"}},
        {",a,", ",", false, {"", "a", ""}},
        {"", ",", false, {""}},
        {"a,,b", ",", false, {"a", "", "b"}},
        {"a b-c", "- ", false, {"a", "b", "c"}},
        {"abc", "", false, {"abc"}},
        {"a|b|c", "|", true, {"a|", "b|", "c"}},
        {"a|", "|", true, {"a|", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.input} + " at '" + std::string{c.separators} + "'");
        // Checks the table itself: ",a," has two separators and so needs three expected fields.
        const size_t separator_count{static_cast<size_t>(std::count_if(c.input.begin(), c.input.end(), [&](char ch) {
            return c.separators.find(ch) != std::string_view::npos;
        }))};
        EXPECT_EQ(c.expected.size(), separator_count + 1);

        EXPECT_EQ(util::SplitString(c.input, c.separators, c.include_sep), c.expected);

        const std::vector<std::string_view> views{util::SplitToViews(c.input, c.separators, c.include_sep)};
        // ASSERT ends the test on a wrong count, since the loop below indexes up to the expected
        // size.
        ASSERT_EQ(views.size(), c.expected.size());
        const std::vector<std::span<const char>> spans{util::SplitToSpans(std::span{c.input.data(), c.input.size()}, c.separators, c.include_sep)};
        ASSERT_EQ(spans.size(), c.expected.size());
        for (size_t i{0}; i < c.expected.size(); ++i) {
            EXPECT_EQ(views[i], c.expected[i]);
            EXPECT_EQ(std::string_view(spans[i].data(), spans[i].size()), c.expected[i]);
            // Both point into the input, no copies.
            EXPECT_GE(views[i].data(), c.input.data());
            EXPECT_LE(views[i].data() + views[i].size(), c.input.data() + c.input.size());
            EXPECT_EQ(spans[i].data(), views[i].data());
        }
    }
}

/** Groups thousands with "." as some user locales do. */
struct DotGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    // One byte of value 3, which makes groups of three digits, repeated to the left.
    std::string do_grouping() const override { return "\3"; }
};

TEST(ToString, WritesPlainDecimalWhateverTheGlobalLocale)
{
    // The locale owns the facet and deletes it, so the bare new does not leak.
    const std::locale previous{std::locale::global(std::locale(std::locale::classic(), new DotGrouping))};
    // The facet is really in force: a plain stream groups.
    std::ostringstream grouped;
    // The stream took the global locale when it was constructed, so it has to be created after the
    // switch.
    grouped << 1234567;
    EXPECT_EQ(grouped.str(), "1.234.567");

    EXPECT_EQ(util::ToString(-42), "-42");
    EXPECT_EQ(util::ToString(0), "0");
    // The minimum has no positive counterpart in int, so negating it to get at the digits would
    // overflow.
    EXPECT_EQ(util::ToString(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(util::ToString(1234567), "1234567");
    EXPECT_EQ(util::ToString(4294967295u), "4294967295");
    EXPECT_EQ(util::ToString<unsigned int>(0), "0");
    // Without this, later tests in the same process would write grouped numbers. The checks above
    // are EXPECT, which do not return early on failure.
    std::locale::global(previous);
}

} // namespace
