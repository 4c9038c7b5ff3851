/*
 * Feeds JSON text to UniValue::Read and ReadJsonToken and checks what they accept, what they
 * refuse and what they leave in their outputs. The larger tests are tables in which a row pairs
 * input text with the expected outcome, and a loop runs the same checks on each row. Accepted text
 * is checked through Write, which shows that number text and member order survive, or through the
 * decoded string. The remaining tests reuse one UniValue for several reads, relying on Read to
 * clear it first.
 */
#include <univalue.h>
#include <univalue_token.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;

TEST(UniValueRead, RejectsMalformedText)
{
    // The rows go from blank input and characters that are not JSON whitespace (form feed,
    // vertical tab), through bad numbers and run-together words, to broken structure. The last
    // ones hold a complete value followed by one closing bracket too many, so accepting a valid
    // prefix is not enough.
    const std::string_view cases[]{
        "", " \t\n\r ", "\f1", "\v1", "1\f",
        "01", "-01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "00", "1.e5",
        "1 2", "[1]x", "{}{}", "nullx", "truefalse", "nul", "True",
        "[1,]", "[,1]", "[1,,2]", "[1 2]", "{,}", "[}", "{]", "[", "]", "{\"a\":1,}", ":", "1:",
        "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\"}", "[\"a\":1]", "{\"a\"::1}",
        "\"unterminated", "[1]]", "{\"a\":1}}",
    };
    for (const std::string_view text : cases) {
        UniValue value;
        // The printed quotes make an empty or blank row visible in the failure message.
        EXPECT_FALSE(value.Read(text)) << '"' << text << '"';
    }
}

TEST(UniValueRead, AcceptsValuesAsWritten)
{
    // Write drops whitespace between tokens but gives number text back untouched: "1E+5" keeps its
    // capital E and plus sign, and "-0" keeps its sign. The last row also shows that both members
    // named "a" stay, in order.
    const struct {
        std::string_view text;
        UniValue::VType type;
        std::string_view written;
    } cases[]{
        {"0", UniValue::VNUM, "0"},
        {"-0", UniValue::VNUM, "-0"},
        {"0.5", UniValue::VNUM, "0.5"},
        {"1e5", UniValue::VNUM, "1e5"},
        {"1E+5", UniValue::VNUM, "1E+5"},
        {"1.0e-10", UniValue::VNUM, "1.0e-10"},
        {" \t\"text\"\r\n", UniValue::VSTR, "\"text\""},
        {"\ntrue ", UniValue::VBOOL, "true"},
        {" false", UniValue::VBOOL, "false"},
        {"null\t", UniValue::VNULL, "null"},
        {"[1] ", UniValue::VARR, "[1]"},
        {"{}", UniValue::VOBJ, "{}"},
        {"[]", UniValue::VARR, "[]"},
        {"[true,false,null]", UniValue::VARR, "[true,false,null]"},
        {" { \"a\" : [ 1 , { } ] , \"a\" : \"\" } ", UniValue::VOBJ, "{\"a\":[1,{}],\"a\":\"\"}"},
    };
    for (const auto& c : cases) {
        UniValue value;
        // ASSERT ends the test here, since kind and text say nothing about a row that was not
        // read.
        ASSERT_TRUE(value.Read(c.text)) << c.text;
        EXPECT_EQ(value.GetType(), c.type) << c.text;
        EXPECT_EQ(value.Write(), c.written);
    }
}

TEST(UniValueRead, ResetsTargetFirst)
{
    // The target starts with a member, so anything Read failed to clear would show up in the
    // results below.
    UniValue value{UniValue::VOBJ};
    value.AppendKeyValue("old", 1);
    ASSERT_TRUE(value.Read("[2]"));
    EXPECT_EQ(value.Write(), "[2]");
    ASSERT_TRUE(value.Read("3"));
    // The array element 2 from the read before must be gone once the value is a number.
    EXPECT_EQ(value.Size(), 0U);
    EXPECT_EQ(value.GetInt<int>(), 3);
    EXPECT_FALSE(value.Read("x"));
    // A failed read does not restore the earlier 3; the target ends up null.
    EXPECT_TRUE(value.IsNull());
}

TEST(UniValueRead, NeverLooksPastTheView)
{
    // Offsets into this text: "[1e5]" fills 0 to 4, "nullx" 5 to 9, and the quoted string starts
    // at 10 and is 9 characters long. Each view ends where the following character would change
    // the answer if it were read.
    const std::string backing{"[1e5]nullx\"a\\u00e9\""};
    UniValue value;
    EXPECT_TRUE(value.Read(std::string_view{backing}.substr(0, 5)));
    EXPECT_FALSE(value.Read(std::string_view{backing}.substr(1, 2))); // "1e", digit beyond the view
    EXPECT_FALSE(value.Read(std::string_view{backing}.substr(5, 3))); // "nul"
    // The view holds just "null"; the x behind it in the backing string must not spoil the word.
    EXPECT_TRUE(value.Read(std::string_view{backing}.substr(5, 4)));
    EXPECT_FALSE(value.Read(std::string_view{backing}.substr(10, 8))); // string cut before its quote
    EXPECT_TRUE(value.Read(std::string_view{backing}.substr(10)));
}

TEST(UniValueRead, NestingStopsAt512OpenContainers)
{
    UniValue value;
    // The innermost of 512 brackets is still allowed; one more is refused although the text is
    // balanced.
    EXPECT_TRUE(value.Read(std::string(512, '[') + std::string(512, ']')));
    EXPECT_FALSE(value.Read(std::string(513, '[') + std::string(513, ']')));

    std::string objects;
    // The limit counts objects and arrays together: 511 objects plus "[]" make 512 levels, while
    // "[[]]" in the same place makes 513.
    for (int i = 0; i < 511; ++i) objects += "{\"k\":";
    EXPECT_TRUE(value.Read(objects + "[]" + std::string(511, '}')));
    EXPECT_FALSE(value.Read(objects + "[[]]" + std::string(511, '}')));

    // The reader keeps its own stack: this must fail, not overflow the call stack.
    EXPECT_FALSE(value.Read(std::string(1'000'000, '[')));
}

TEST(UniValueRead, DecodesStringsStrictly)
{
    // Surrogate halves must form a high-low pair: D83D and DE00 give 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8. Either half may be an escape or raw bytes,
    // but nothing may stand between them. An overlong form is reduced to its code point: E0 81 81
    // carries (1 << 6) | 1 = 65, the letter A.
    const struct {
        std::string text; // the JSON text, quotes included
        // Empty when Read has to refuse the text; otherwise the exact bytes GetStr returns, which
        // may include a NUL.
        std::optional<std::string> decoded;
    } cases[]{
        {"\"a\tb\"", std::nullopt}, // raw control byte
        {"\"a\x01\"", std::nullopt},
        {"\"a\\tb\"", "a\tb"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\x\"", std::nullopt},
        {"\"\\u12\"", std::nullopt},
        {"\"\\u12g4\"", std::nullopt},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\xC3\xA9\"", "\xC3\xA9\xC3\xA9"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\xED\xA0\x80\xED\xB0\x80\"", "\xF0\x90\x80\x80"}, // raw surrogate halves pair too
        {"\"\\uD83D\xED\xB8\x80\"", "\xF0\x9F\x98\x80"},
        {"\"\\uD83D\"", std::nullopt},
        {"\"\\uDE00\"", std::nullopt},
        {"\"\\uD83D\\uD83D\\uDE00\"", std::nullopt},
        {"\"\\uD83Da\\uDE00\"", std::nullopt},
        {"\"\\uD83D\\n\\uDE00\"", std::nullopt}, // a one-character escape may not sit in a pair
        {"\"\\uD83D\\u0041\"", std::nullopt},
        {"\"\xC0\x80\"", "\0"s},
        {"\"\\u0000\"", "\0"s},
        {"\"\xE0\x81\x81\"", "A"}, // overlong forms are accepted and shortened
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\"\x80\"", std::nullopt},
        {"\"\xF8\x80\x80\x80\x80\"", std::nullopt},
        {"\"\xFF\"", std::nullopt},
        {"\"\xC3\"", std::nullopt}, // ends inside a sequence
        {"\"\xE2\x82\"", std::nullopt},
        {"\"\xC3\x41\"", std::nullopt},
        {"\"\xC3\\u0041\"", std::nullopt},
    };
    for (const auto& c : cases) {
        UniValue value;
        const bool parsed{value.Read(c.text)};
        EXPECT_EQ(parsed, c.decoded.has_value()) << c.text;
        // A wrong verdict is already reported above; the string is compared only if there is one
        // on both sides.
        if (parsed && c.decoded) {
            EXPECT_EQ(value.GetStr(), *c.decoded) << c.text;
        }
    }
}

TEST(UniValueRead, TakesCodePointsUpToU10FFFFOnly)
{
    // F4 8F BF BF carries 0x100000 + 0xF000 + 0xFC0 + 0x3F = U+10FFFF. Raising the second byte to
    // 90 gives 0x100000 + 0x10000 = U+110000, the first value refused.
    const struct {
        std::string text; // the string's bytes between the quotes
        std::optional<std::string> decoded;
    } cases[]{
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last character
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"}, // the last pair of surrogate escapes
        {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // and of raw surrogate halves
        {"\xF0\x8F\xBF\xBF", "\xEF\xBF\xBF"}, // an overlong U+FFFF, shortened as before
        {"\xF4\x90\x80\x80", std::nullopt}, // U+110000
        {"\xF4\xBF\xBF\xBF", std::nullopt},
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\xF6\x80\x80\x80", std::nullopt},
        {"\xF7\xBF\xBF\xBF", std::nullopt}, // the most four bytes carry
        {"ok \xF4\x90\x80\x80 ok", std::nullopt},
        {"\xF4\x90\x80", std::nullopt}, // unfinished as well
    };
    for (const auto& c : cases) {
        // Tries the bytes as a bare string, as an array element and as an object key, so that the
        // limit holds in all three places.
        for (const std::string& text : {"\"" + c.text + "\"", "[\"" + c.text + "\"]", "{\"" + c.text + "\":1}"}) {
            UniValue value;
            const bool parsed{value.Read(text)};
            EXPECT_EQ(parsed, c.decoded.has_value()) << text;
            if (parsed && c.decoded) {
                // Fetches the string from wherever this form of the text put it: the value itself,
                // element 0 or the first key.
                const std::string& decoded{value.IsStr() ? value.GetStr() : value.IsArray() ? value[0].GetStr() : value.GetKeys().at(0)};
                EXPECT_EQ(decoded, *c.decoded) << text;
            }
        }
    }
}

TEST(UniValueRead, KeepsDuplicateKeysInTextOrder)
{
    UniValue value;
    // The last key is spelled with an escape but decodes to "b", so it counts as a third member of
    // that name. Lookup by key finds the first, 1, while index 3 still reaches the last, 4.
    ASSERT_TRUE(value.Read(R"({"b":1,"a":2,"b":3,"\u0062":4})"));
    EXPECT_EQ(value.GetKeys(), (std::vector<std::string>{"b", "a", "b", "b"}));
    EXPECT_EQ(value["b"].GetInt<int>(), 1);
    EXPECT_EQ(value[size_t{3}].GetInt<int>(), 4);
}

TEST(ReadJsonToken, ReadsOneTokenAndCountsSkippedSpace)
{
    // The reader stops at the end of one token, so "truefalse" yields True here although Read
    // refuses that text. The count covers leading space plus the token: " 12abc" gives 1 + 2 = 3,
    // and trailing space is left out. At the end of input and on an error it is 0, even if space
    // came first.
    const struct {
        std::string_view text;
        JsonToken token;
        std::string_view token_text;
        size_t consumed;
    } cases[]{
        {"", JsonToken::EndOfInput, "", 0},
        {" \r\n\t", JsonToken::EndOfInput, "", 0},
        {"  nullx", JsonToken::Null, "", 6},
        {"truefalse", JsonToken::True, "", 4},
        {"false", JsonToken::False, "", 5},
        {" 12abc", JsonToken::Number, "12", 3},
        {"-0.50e+07,", JsonToken::Number, "-0.50e+07", 9},
        {" \"a\\u0062\" ", JsonToken::String, "ab", 10},
        {"\t:", JsonToken::Colon, "", 2},
        {"x", JsonToken::Error, "", 0},
        {"  nul", JsonToken::Error, "", 0},
        {" \"\\q\"", JsonToken::Error, "", 0},
        {"01", JsonToken::Error, "", 0},
    };
    // Shared by all rows, so text left from an earlier token would be noticed; the first row must
    // already replace "stale" by an empty string.
    std::string token_text{"stale"};
    for (const auto& c : cases) {
        // Starts at a value no row expects, which proves that the call sets it even when it
        // consumes nothing.
        size_t consumed{123};
        EXPECT_EQ(ReadJsonToken(token_text, consumed, c.text.data(), c.text.data() + c.text.size()), c.token) << c.text;
        EXPECT_EQ(token_text, c.token_text) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}
