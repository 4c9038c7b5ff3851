/*
 * Checks parsing helpers that take a span by reference and move it past the text they accept. Each
 * test points a fresh span at one case's text, calls the helper once, then compares both the
 * result and what the span still covers, so a right answer with a wrongly moved span fails too.
 * The spans own nothing, so the text behind them must stay alive until the last comparison.
 */
#include <script/parsing.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// std::span has no operator==, so spans are compared as strings. Building from iterators keeps
// zero bytes, which a C string would cut off.
std::string Text(std::span<const char> sp) { return std::string(sp.begin(), sp.end()); }

TEST(ExpressionSpans, MatchCallExpressionNarrowsOnlyAnExactCall)
{
    struct Case {
        std::string_view text;
        bool match;
        std::string_view left;
    };
    // A match leaves just the argument: "pk(A)" becomes "A". A longer name, text after the closing
    // bracket or a missing bracket leaves the span whole.
    const Case cases[] = {
        {"pk(A)", true, "A"},
        {"pk()", true, ""},
        {"pkh(A)", false, "pkh(A)"},
        {"pk(A)x", false, "pk(A)x"},
        {"pk(", false, "pk("},
        {"pk", false, "pk"},
    };
    for (const auto& c : cases) {
        std::span<const char> sp{c.text};
        EXPECT_EQ(MatchCallExpression("pk", sp), c.match) << c.text;
        EXPECT_EQ(Text(sp), c.left) << c.text;
    }
}

TEST(ExpressionSpans, SplitLeadingExpressionStopsAtTopLevelSeparator)
{
    struct Case {
        std::string_view text;
        std::string_view leading;
        std::string_view left;
    };
    // In "a(b,c),d" the first comma is inside a bracket and is passed over; the second is at top
    // level, so it ends the expression and stays in the span. An unclosed bracket runs to the end.
    const Case cases[] = {
        {"a(b,c),d", "a(b,c)", ",d"},
        {"x}y", "x", "}y"},
        {"(a", "(a", ""},
        {"{a,b},c", "{a,b}", ",c"},
        {"a(b}),c", "a(b}", "),c"}, // bracket kinds are not told apart
        {")rest", "", ")rest"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::span<const char> sp{c.text};
        EXPECT_EQ(Text(SplitLeadingExpression(sp)), c.leading) << c.text;
        EXPECT_EQ(Text(sp), c.left) << c.text;
    }
}

TEST(ExpressionSpans, ParseHexArgumentNeedsExactByteCountAndAlwaysConsumes)
{
    const std::string digits64(64, 'a');
    const std::string good = "sha256(" + digits64 + "),rest";
    std::span<const char> sp{good};
    const auto bytes = ParseHexArgument("sha256", sp, 32);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::vector<unsigned char>(32, 0xaa));
    EXPECT_EQ(Text(sp), ",rest");

    // In turn: 31 bytes, an odd digit count, a non-hex digit at the right length, no digits, and
    // another function name. Each is still consumed up to ",rest".
    const std::string bad[] = {
        "sha256(" + std::string(62, 'a') + "),rest",
        "sha256(" + std::string(63, 'a') + "),rest",
        "sha256(" + std::string(63, 'a') + "g),rest",
        "sha256(),rest",
        "hash256(" + digits64 + "),rest",
    };
    for (const auto& text : bad) {
        std::span<const char> bad_sp{text};
        EXPECT_FALSE(ParseHexArgument("sha256", bad_sp, 32)) << text;
        EXPECT_EQ(Text(bad_sp), ",rest") << text;
    }
}

TEST(ExpressionSpans, MatchLiteralPrefixComparesBytesAndSkipsOnRequest)
{
    struct Case {
        std::string literal;
        std::string_view text;
        bool skip;
        bool match;
        std::string_view left;
    };
    const Case cases[] = {
        {"", "", true, true, ""},
        {"", "abc", true, true, "abc"},
        {"musig(", "musig(A)", false, true, "musig(A)"},
        {"musig(", "musig(A)", true, true, "A)"},
        {"musig(", "musig", true, false, "musig"},
        {"musig(", "MUSIG(A)", true, false, "MUSIG(A)"},
        {",", " ,", true, false, " ,"},
        {std::string("a\0", 2), std::string_view("a\0b", 3), true, true, "b"},
        {std::string("a\0", 2), "ab", true, false, "ab"},
    };
    for (const auto& c : cases) {
        std::span<const char> sp{c.text};
        EXPECT_EQ(MatchLiteralPrefix(c.literal, sp, c.skip), c.match) << c.literal << " in " << c.text;
        EXPECT_EQ(Text(sp), c.left) << c.literal << " in " << c.text;
    }
}

TEST(ExpressionSpans, MatchLiteralPrefixNeverReadsPastTheSpan)
{
    // The span covers "ab" of a longer buffer; the literal "abc" must not match the byte beyond it.
    const std::string buffer = "abc";
    std::span<const char> sp{buffer.data(), 2};
    EXPECT_FALSE(MatchLiteralPrefix("abc", sp, true));
    EXPECT_EQ(sp.size(), 2U);
}

} // namespace
