/*
 * Runs text parsers, encoders and formatters through tables of inputs and expected results, with
 * the weight on edge cases: limits of the integer types, malformed text and characters outside an
 * alphabet. Two small templates take typed tables for the integer parsers; other tests loop over
 * local tables and print the input that failed. Where a function writes through an output
 * parameter, the test first puts a marker value there, so it can tell a written result from one
 * left alone. The Base64 and Base32 tests share one vector table, and a round trip goes on to
 * longer inputs.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// A text with the value it must parse to; nullopt means the text must be refused.
template <typename T>
struct IntegralCase {
    std::string text;
    std::optional<T> want;
};

// T cannot be deduced from a braced list, so callers name it, and the same T selects the
// ParseIntegral instance.
template <typename T>
void ExpectIntegral(const std::vector<IntegralCase<T>>& cases)
{
    for (const auto& c : cases) EXPECT_EQ(ParseIntegral<T>(c.text), c.want) << "text: '" << c.text << "'";
}

TEST(ParseIntegral, WholeTextMustBeANumberThatFits)
{
    // Leading zeros are accepted, but 256 is one past the uint8_t maximum and must be refused, not
    // wrapped to 0. A plus sign or a space on either side spoils the whole text.
    ExpectIntegral<uint8_t>({{"255", 255}, {"007", 7}, {"256", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
                             {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt}, {"1a", std::nullopt}});
    // Both ends of the range parse, and one step beyond either end gives nullopt. A signed type
    // reads "-0" as 0, while the uint32_t cases below refuse it.
    ExpectIntegral<int32_t>({{"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
                             {"-2147483649", std::nullopt}, {"+5", std::nullopt}, {"-0", 0}, {"-", std::nullopt},
                             {"--1", std::nullopt}, {"0x10", std::nullopt}});
    ExpectIntegral<uint32_t>({{"4294967295", UINT32_MAX}, {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}});
    ExpectIntegral<int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
                             {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt}});
    // The second text is 2^64, one past the maximum. The third has 20 digits just like the
    // maximum, so a check on the number of digits alone would not catch it.
    ExpectIntegral<uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                              {"99999999999999999999", std::nullopt}});
    // A NUL byte is a character like any other.
    EXPECT_EQ(ParseIntegral<int32_t>(std::string{"1\0", 2}), std::nullopt);
}

TEST(ParseIntegral, OtherBasesUseOnlyTheirDigits)
{
    EXPECT_EQ(ParseIntegral<int32_t>("ff", 16), 255);
    // Letters count as digits in either case: Z and z are both 35, which makes 35 * 36 + 35 =
    // 1295.
    EXPECT_EQ(ParseIntegral<int32_t>("Zz", 36), 35 * 36 + 35);
    EXPECT_EQ(ParseIntegral<uint8_t>("101", 2), 5);
    // 2 is not a binary digit. The text is refused as a whole; parsing does not stop after "10"
    // and return 2.
    EXPECT_EQ(ParseIntegral<uint8_t>("102", 2), std::nullopt);
    EXPECT_EQ(ParseIntegral<int32_t>("a", 10), std::nullopt);
}

// There is no optional here, unlike in IntegralCase: ParseIntSaturating gives a number for every
// text, and 0 where it can read none.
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
    // Whitespace in front is skipped and reading ends at the first character that is not a digit,
    // so "0x10" gives the 0 before the x and "-12 34" gives -12. Only one sign may come first:
    // "+-5" and "++5" give 0. The 24-digit texts do not fit 64 bits either, and still clamp to the
    // end that their sign points to.
    ExpectSaturating<int32_t>({{" \t+12\r\n", 12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"  ", 0}, {"+", 0}, {"-", 0},
                               {"+-5", 0}, {"++5", 0}, {"2147483648", INT32_MAX}, {"99999999999", INT32_MAX},
                               {"-2147483649", INT32_MIN}, {"0x10", 0}, {"-12 34", -12},
                               {"999999999999999999999999", INT32_MAX}, {"-999999999999999999999999", INT32_MIN}});
    ExpectSaturating<int8_t>({{" -129 ", -128}, {"200", 127}, {"+-1", 0}, {"+7x", 7}, {"x7", 0}});
    // A negative number clamps to 0 for an unsigned type; wrapping would turn -5 into 251.
    ExpectSaturating<uint8_t>({{"300", 255}, {"-5", 0}});
    ExpectSaturating<int16_t>({{"40000", 32767}, {"-40000", -32768}});
    ExpectSaturating<uint32_t>({{"-5", 0u}, {"4294967296", UINT32_MAX}});
    ExpectSaturating<uint64_t>({{"99999999999999999999", UINT64_MAX}});
    ExpectSaturating<int64_t>({{"-9223372036854775808", INT64_MIN}, {"9223372036854775808", INT64_MAX}});
}

TEST(ParseScaledDecimal, ExactValuesWithEightDecimals)
{
    // With 8 decimals the result is the value times 10^8, so "1.5" gives 150000000 and "1e-8"
    // gives 1. The largest magnitude accepted is eighteen nines. Trailing zeros of a long number
    // do not count against that: 10^21 with e-13 is 10^8, which scales to 10^16.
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
        // No case expects -42, so a parser that returns true without writing is caught, even where
        // the result is 0.
        int64_t got{-42};
        EXPECT_TRUE(ParseScaledDecimal(text, 8, &got)) << text;
        EXPECT_EQ(got, want) << text;
        // The output pointer may be null when only the validity of the text matters.
        EXPECT_TRUE(ParseScaledDecimal(text, 8, nullptr)) << text;
    }
}

TEST(ParseScaledDecimal, RefusesBadSyntaxAndUnrepresentableValues)
{
    // Several of these are well-formed but do not fit: "1.5e-8" and "0.000000001" need a ninth
    // decimal, and "1e10" scales to 10^18, one more than the largest result. "0e10" is refused
    // although its value is 0, while "0e9" passes in the test above. Others break the syntax, such
    // as a leading zero, a point without digits on both sides, a plus sign or a space.
    const char* const bad[]{
        "1.5e-8", "0.000000001", "1e10", "0e10", "10000000000", "01", ".5", "5.", "1e", "1e+", "+1", "1 ", " 1",
        "", "-", "1..2", "1e5e5", "1.2.3", "99999999999999999999e-20", "1e99999999999999999999", "--1",
    };
    for (const char* text : bad) {
        int64_t out{-42};
        EXPECT_FALSE(ParseScaledDecimal(text, 8, &out)) << text;
        // A refused text must leave the output as it was.
        EXPECT_EQ(out, -42) << text;
    }
    // The explicit length keeps the NUL in the string. Built from the plain literal it would end
    // after "1", which is valid.
    EXPECT_FALSE(ParseScaledDecimal(std::string{"1\0", 2}, 8, nullptr));
}

TEST(ParseScaledDecimal, NineteenDigitsAndHugeTextsFailWithoutOverflow)
{
    int64_t out{-42};
    EXPECT_TRUE(ParseScaledDecimal("0.10000000", 8, &out));
    EXPECT_EQ(out, 10'000'000);
    out = -42;
    // 19 significant digits fit an int64_t but not the 18-digit rule.
    EXPECT_FALSE(ParseScaledDecimal("12345678901.23456789", 8, &out));
    EXPECT_FALSE(ParseScaledDecimal("1234567890123456789", 0, &out));
    // The next three texts are 10,000 characters long and carry their excess in different places:
    // zeros at the end, significant digits throughout, and zeros after the point with the 1 only
    // at decimal 9,998.
    EXPECT_FALSE(ParseScaledDecimal("1" + std::string(9'999, '0'), 8, &out));
    EXPECT_FALSE(ParseScaledDecimal(std::string(10'000, '7'), 8, &out));
    EXPECT_FALSE(ParseScaledDecimal("0." + std::string(9'997, '0') + "1", 8, &out));
    // One check covers the five refusals since out was last set to -42: none of them may write to
    // it.
    EXPECT_EQ(out, -42);
}

TEST(ParseByteSize, UnitLettersAndOverflow)
{
    constexpr uint64_t MIB{1 << 20};
    // The second argument multiplies a number that has no unit, so "5" is 5 MiB here. Lowercase
    // units are powers of 1000 and uppercase ones powers of 1024: "5k" is 5000, "5K" is 5120. The
    // last four rows sit at the edge of uint64_t: 17592186044416 is 2^44, and times 2^20 that is
    // 2^64, one too many, while one less still fits. 16777216T reaches 2^64 as well, as 2^24 times
    // 2^40.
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

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// RFC 4648 section 10.
const struct {
    // The rows run through the input lengths 0 to 6, which brings up every padding length of both
    // encodings.
    std::string_view plain;
    std::string_view base64;
    // In lowercase, since that is what Base32Encode writes.
    std::string_view base32;
} RFC4648_VECTORS[]{
    {"", "", ""},
    {"f", "Zg==", "my======"},
    {"fo", "Zm8=", "mzxq===="},
    {"foo", "Zm9v", "mzxw6==="},
    {"foob", "Zm9vYg==", "mzxw6yq="},
    {"fooba", "Zm9vYmE=", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi======"},
};

TEST(Base64, MatchesRfc4648BothWays)
{
    for (const auto& v : RFC4648_VECTORS) {
        EXPECT_EQ(Base64Encode(ToBytes(v.plain)), v.base64);
        EXPECT_EQ(Base64Decode(v.base64), ToBytes(v.plain)) << v.base64;
    }
}

TEST(Base64, DecodeAcceptsOnlyCanonicalText)
{
    for (const std::string_view bad : {
             "Zg==\n",  // a length that is not a multiple of 4, even by one line feed
             "Zm9v\n",
             "Zg=",
             "Z===",    // a third "="
             "Zm=v",    // "=" before the end
             "=Zm9",
             "Zm9v-_8=", // URL-safe alphabet
             "Zh==",    // non-zero spare bits: "Zg==" is the only encoding of "f"
             "Zm9=",
             "Zm 9",
             "Zm\xc3\xa9",
         }) {
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
    }
    // "+" stands for 62 and "/" for 63, the two values after letters and digits. The bits 111110
    // 111111 111110 111111 regroup into fb ff bf.
    EXPECT_EQ(Base64Decode("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
}

TEST(Base32, MatchesRfc4648BothWaysAndReadsEitherCase)
{
    for (const auto& v : RFC4648_VECTORS) {
        EXPECT_EQ(Base32Encode(ToBytes(v.plain)), v.base32);
        // The overload for text must agree with the one for bytes.
        EXPECT_EQ(Base32Encode(v.plain), v.base32);
        EXPECT_EQ(Base32Decode(v.base32), ToBytes(v.plain)) << v.base32;
        std::string upper{v.base32};
        // std::toupper is undefined for negative values other than EOF, so a char goes through
        // unsigned char first. Digits and "=" stay as they are.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Base32Decode(upper), ToBytes(v.plain)) << upper;
    }
    EXPECT_EQ(Base32Decode("MzXw6YtB"), ToBytes("fooba"));
    // Passing false leaves the padding out. Base32Decode does not take such text back: the next
    // test has "mzxw6yq" among the refused ones.
    EXPECT_EQ(Base32Encode(std::string_view{"foob"}, false), "mzxw6yq");
    EXPECT_EQ(Base32Encode(std::string_view{"f"}, false), "my");
}

TEST(Base32, DecodeRejectsBadPaddingDigitsAndSpareBits)
{
    // The alphabet has only the digits 2 to 7, so 0, 1, 8 and 9 are refused even at the right
    // length. Padding can be 1, 3, 4 or 6 characters long; the first four rows have 2, 5, 7 and 8.
    for (const std::string_view bad : {
             "mzxw6y==", // 2 "=": six characters leave six spare bits
             "mzx=====", // 5 "="
             "m=======",
             "========",
             "mzxw6yq",  // unpadded
             "mzxw6yt0", "mzxw6yt1", "mzxw6yt8", "mzxw6yt9",
             "mz======", // non-zero spare bits
             "mzxw6yq=\n",
         }) {
        EXPECT_EQ(Base32Decode(bad), std::nullopt) << bad;
    }
}

TEST(BaseCodecs, RoundTripEveryLength)
{
    Bytes data;
    // data gains one byte at the end of each pass, so its size equals length. Lengths 0 to 39 go
    // several times through each remainder of the 3-byte and 5-byte groups.
    for (int length{0}; length < 40; ++length) {
        EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << length;
        EXPECT_EQ(Base32Decode(Base32Encode(data)), data) << length;
        // The cast keeps the value modulo 256: 13, 110, 207, then 304 becomes 48. As 97 is odd, no
        // value repeats within these lengths.
        data.push_back(static_cast<unsigned char>(length * 97 + 13));
    }
}

TEST(IsHexString, NeedsEvenCountOfDigitsOnly)
{
    EXPECT_TRUE(IsHexString("aB"));
    EXPECT_TRUE(IsHexString("00ff19"));
    // Empty text is not a hex string here, although TryParseHex accepts it as zero bytes.
    for (const std::string_view bad : {"", "0", "0x00", " 00", "00 ", "-00", "0g", "abc"}) {
        EXPECT_FALSE(IsHexString(bad)) << bad;
    }
}

TEST(TryParseHex, SkipsWhitespaceOnlyBetweenPairs)
{
    using Result = std::optional<Bytes>;
    // Whitespace may come before, between and after pairs but not inside one, so "0 0" below is
    // refused.
    EXPECT_EQ(TryParseHex<uint8_t>("00ff\n"), (Result{{0x00, 0xff}}));
    EXPECT_EQ(TryParseHex<uint8_t>(" 12\t34\r\n56 "), (Result{{0x12, 0x34, 0x56}}));
    EXPECT_EQ(TryParseHex<uint8_t>("aBcD"), (Result{{0xab, 0xcd}}));
    // Text without digits is a success with an empty vector, which differs from nullopt.
    EXPECT_EQ(TryParseHex<uint8_t>(""), Result{Bytes{}});
    EXPECT_EQ(TryParseHex<uint8_t>(" \n\t"), Result{Bytes{}});
    for (const std::string_view bad : {"0 0", "abc", "12 3", "0x00", "zz", "1\xc3"}) {
        EXPECT_EQ(TryParseHex<uint8_t>(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(TryParseHex<std::byte>("7f 80"), (std::optional<std::vector<std::byte>>{{std::byte{0x7f}, std::byte{0x80}}}));
    EXPECT_EQ(TryParseHex<std::byte>("7f8"), std::nullopt);
}

TEST(ParseHex, InvalidTextIsEmptyForBothElementTypes)
{
    // An empty result has two meanings here: "" holds no bytes and "zz" is invalid, yet both give
    // it. TryParseHex tells them apart.
    for (const char* text : {"", "0x00", "abc", "0 0", "zz", "  "}) {
        EXPECT_TRUE(ParseHex(text).empty()) << text;
        EXPECT_TRUE(ParseHexBytes(text).empty()) << text;
    }
    EXPECT_EQ(ParseHex(" 00 FF\n"), (std::vector<unsigned char>{0x00, 0xff}));
    EXPECT_EQ(ParseHexBytes(" 00 FF\n"), (std::vector<std::byte>{std::byte{0x00}, std::byte{0xff}}));
    EXPECT_EQ(ParseHex("aBcD"), ParseHex("ABcd"));
}

TEST(FilterToSafeChars, KeepsOnlyTheRulesCharacters)
{
    // One input goes through each rule. The letters a to k stand between the characters in
    // question, so a character wrongly kept or dropped shows at its place. The double quote, the
    // line feed, the angle brackets and the bytes from 0x80 up are dropped under all four rules.
    const std::string untrusted{"ab\"c'd\ne<f>g$h%i#j\xc3\xa9k\x80 .,;-_/:?@()!*&=+[]~"};
    EXPECT_EQ(FilterToSafeChars(untrusted), "abcdefghijk .,;-_/:?@()");
    // Compared with the default rule, this one also drops the slash, the colon and the
    // parentheses.
    EXPECT_EQ(FilterToSafeChars(untrusted, SafeCharSet::UserAgentComment), "abcdefghijk .,;-_?@");
    EXPECT_EQ(FilterToSafeChars(untrusted, SafeCharSet::FileName), "abcdefghijk.-_");
    // Keeps the most punctuation of the four, but not the space.
    EXPECT_EQ(FilterToSafeChars(untrusted, SafeCharSet::Uri), "abc'defg$h%i#jk.,;-_/:?@()!*&=+[]~");
    EXPECT_EQ(FilterToSafeChars("AZaz09"), "AZaz09");
}

TEST(AsciiCase, MapsOnlyAsciiLetters)
{
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole: c3 89 does not become
    // c3 a9.
    EXPECT_EQ(AsciiToLower("AbC-\xc3\x89\x80Z"), "abc-\xc3\x89\x80z");
    EXPECT_EQ(AsciiToUpper("aBc-\xc3\xa9\xffz"), "ABC-\xc3\xa9\xffZ");
    EXPECT_EQ(CapitalizeFirst("zeltar"), "Zeltar");
    EXPECT_EQ(CapitalizeFirst(""), "");
    EXPECT_EQ(CapitalizeFirst("1st"), "1st");
    EXPECT_TRUE(EqualsIgnoringAsciiCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("abc", "abcd"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\xa9", "\xc3\x89"));
    // These two are 0x5b and 0x7b, apart by 0x20 just like a letter pair. A comparison that merely
    // ignored that bit would call them equal.
    EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));
}

TEST(WrapParagraph, BreaksAtSpacesAndIndentsContinuations)
{
    // "aaa bbb ccc" would be 11 wide, so the first case breaks before "ccc". A word wider than the
    // limit stays whole. A line feed in the input starts a line without indent; only lines made by
    // wrapping get one. A break uses up one space, so the second of two stays in front of "three".
    const struct {
        std::string_view in;
        size_t width;
        size_t indent;
        std::string_view out;
    } cases[]{
        {"aaa bbb ccc ddd", 10, 2, "aaa bbb\n  ccc ddd"},
        {"abcdefghijklmn xy", 10, 2, "abcdefghijklmn\n  xy"},
        {"abcdefghijklmn", 10, 2, "abcdefghijklmn"},
        {"ab\ncd ef gh", 5, 2, "ab\ncd ef\n  gh"},
        {"abcdefghijkl\nxy", 5, 2, "abcdefghijkl\nxy"},
        {"one two  three", 7, 0, "one two\n three"},
        {"", 10, 2, ""},
        {"a b", 0, 0, "a\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapParagraph(c.in, c.width, c.indent), c.out) << c.in;
    }
}

TEST(WrapParagraphDeathTest, WidthBelowIndentAborts)
{
    // The statement runs in a child process, and the pattern is matched against its error output,
    // so this relies on the wording of the failed condition.
    EXPECT_DEATH(WrapParagraph("text", 1, 2), "width >= indent");
}

TEST(SplitHostAndPort, SplitsOnlyWhereAPortCanBe)
{
    // Expected wherever the port must not be written; no input contains this number.
    constexpr uint16_t UNTOUCHED{4242};
    // One colon outside brackets splits off a port. With more of them, as in "a:b:80", the whole
    // text is the host, which keeps a bare "::1" intact. A port that cannot be parsed gives false,
    // the full text as host and an untouched port. Port 0 is different: "host:0" is split and 0 is
    // written, but the result is still false.
    const struct {
        std::string_view in;
        bool valid;
        std::string_view host;
        uint16_t port;
    } cases[]{
        {"[::1]:1618", true, "::1", 1618},
        {"::1", true, "::1", UNTOUCHED},
        {"[::1]", true, "::1", UNTOUCHED},
        {"1.2.3.4:1618", true, "1.2.3.4", 1618},
        {":1618", true, "", 1618},
        {"host:", false, "host:", UNTOUCHED},
        {"host:0", false, "host", 0},
        {"host:00080", true, "host", 80},
        {"host:65535", true, "host", 65535},
        {"host:65536", false, "host:65536", UNTOUCHED},
        {"host:+80", false, "host:+80", UNTOUCHED},
        {"host: 80", false, "host: 80", UNTOUCHED},
        {"a:b:80", true, "a:b:80", UNTOUCHED},
        {"[a:b]:x", false, "[a:b]:x", UNTOUCHED},
        {"", true, "", UNTOUCHED},
    };
    for (const auto& c : cases) {
        uint16_t port{UNTOUCHED};
        // No case expects "previous", so host must be written each time, for refused and empty
        // texts too.
        std::string host{"previous"};
        EXPECT_EQ(SplitHostAndPort(c.in, port, host), c.valid) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

} // namespace
