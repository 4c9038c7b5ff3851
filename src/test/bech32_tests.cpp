/*
 * Checks encoding, decoding and error location for Bech32 and Bech32m strings. ValidString makes a
 * correct string with the encoder itself; Mistype or a direct write then damages it at a known
 * index, so the positions LocateErrors reports can be compared exactly. One test walks the vector
 * tables of the included header instead, and another pins the internal field tables. The tests
 * share the character set and the helpers, but no state that changes.
 */
#include <bech32.h>

#include <test/data/bech32_vectors.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using bech32::Encoding;

namespace {

// A character's index in this string is its five-bit value: q is 0 and l is 31.
const std::string CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::string Lower(std::string s)
{
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A different character of the set at index i.
std::string Mistype(std::string s, size_t i)
{
    // A step of 7 modulo 32 cannot land on the same character: q (0) becomes 8 (7). The character
    // must be a lower-case member of the set, since a failed find would no longer relate to the
    // input.
    s[i] = CHARSET[(CHARSET.find(s[i]) + 7) % 32];
    return s;
}

// Index of the first letter at or after from.
size_t LetterAt(const std::string& s, size_t from)
{
    while (!std::isalpha(static_cast<unsigned char>(s[from]))) ++from;
    // There is no bounds check, so the caller must pass a start with a letter at or after it.
    return from;
}

// The result is values + 9 characters long: "zt", the separator and six checksum characters
// surround the data. Data therefore starts at index 3, with the values 3, 10, 17, 24 and so on.
std::string ValidString(Encoding encoding, size_t values)
{
    std::vector<uint8_t> data(values);
    for (size_t i = 0; i < values; ++i) data[i] = static_cast<uint8_t>((i * 7 + 3) % 32);
    return bech32::Encode(encoding, "zt", data);
}

} // namespace

TEST(Bech32, DecodesThePublishedVectors)
{
    for (const auto& v : BECH32_VALID) {
        const std::string text{v.text};
        const auto result = bech32::Decode(text);
        EXPECT_EQ(result.encoding, v.encoding) << text;
        EXPECT_EQ(result.hrp, v.hrp) << text;
        // The encoder writes lower case, so a vector in capitals is lowered before the round trip
        // is compared.
        EXPECT_EQ(bech32::Encode(v.encoding, result.hrp, result.data), Lower(text));
        EXPECT_EQ(bech32::LocateErrors(text).first, "") << text;
    }
    for (const auto& v : BECH32_INVALID) {
        const std::string text{v.text};
        EXPECT_EQ(bech32::Decode(text).encoding, Encoding::INVALID) << text;
        EXPECT_NE(bech32::LocateErrors(text).first, "") << text;
    }
}

TEST(Bech32, LengthCaseAndSeparatorRules)
{
    // 81 values give 81 + 9 = 90 characters, the longest string accepted; 82 values give 91.
    const std::string ninety = ValidString(Encoding::BECH32M, 90 - 3 - 6);
    ASSERT_EQ(ninety.size(), 90u);
    EXPECT_EQ(bech32::Decode(ninety).encoding, Encoding::BECH32M);
    const std::string ninety_one = ValidString(Encoding::BECH32M, 91 - 3 - 6);
    EXPECT_EQ(bech32::Decode(ninety_one).encoding, Encoding::INVALID);

    const std::string valid = ValidString(Encoding::BECH32, 10);
    const auto upper = bech32::Decode(Upper(valid));
    EXPECT_EQ(upper.encoding, Encoding::BECH32);
    EXPECT_EQ(upper.hrp, "zt");
    EXPECT_EQ(upper.data, bech32::Decode(valid).data);
    std::string mixed = valid;
    // The data begins r, 2, 3, c, so the search from index 5 skips the digit 3 and capitalises the
    // c at index 6.
    const size_t letter = LetterAt(valid, 5);
    mixed[letter] = static_cast<char>(std::toupper(mixed[letter]));
    EXPECT_EQ(bech32::Decode(mixed).encoding, Encoding::INVALID);

    // The last "1" separates: the human-readable part may hold one.
    const std::string with_one = bech32::Encode(Encoding::BECH32, "a1b", {1, 2, 3});
    // The string starts with "a1b1". Splitting at the first 1 would put b, which is not in the
    // set, among the data.
    const auto decoded = bech32::Decode(with_one);
    EXPECT_EQ(decoded.encoding, Encoding::BECH32);
    EXPECT_EQ(decoded.hrp, "a1b");
    EXPECT_EQ(decoded.data, (std::vector<uint8_t>{1, 2, 3}));

    const std::string encoded = bech32::Encode(Encoding::BECH32M, "zt", {31, 0});
    EXPECT_EQ(encoded, Lower(encoded));
}

TEST(Bech32, FieldTablesAreBuiltFromTheirDefinitions)
{
    using namespace bech32::internal;
    ASSERT_EQ(GF1024_EXP.size(), 1023u);
    ASSERT_EQ(GF1024_LOG.size(), 1024u);
    ASSERT_EQ(SYNDROME_CONSTS.size(), 25u);
    EXPECT_EQ(std::vector<int16_t>(GF1024_EXP.begin(), GF1024_EXP.begin() + 8), (std::vector<int16_t>{1, 32, 311, 139, 206, 553, 934, 180}));
    // Zero has no logarithm, hence the -1 in front. The tables mirror each other: power 0 is 1, so
    // the logarithm of 1 is 0.
    EXPECT_EQ(std::vector<int16_t>(GF1024_LOG.begin(), GF1024_LOG.begin() + 8), (std::vector<int16_t>{-1, 0, 99, 363, 198, 726, 462, 132}));
    EXPECT_EQ(std::vector<uint32_t>(SYNDROME_CONSTS.begin(), SYNDROME_CONSTS.begin() + 4),
              (std::vector<uint32_t>{0x3D0195BD, 0x2A932B53, 0x072653AF, 0x0CDC067E}));
    EXPECT_EQ(SYNDROME_CONSTS.back(), 0x1299FB28u);
    // If each exponent comes back from its power, no two powers are equal, so the 1023 entries
    // cover each nonzero element once.
    for (int i = 0; i < 1023; ++i) EXPECT_EQ(GF1024_LOG[GF1024_EXP[i]], i);
}

TEST(Bech32, LocateErrorsNamesTheFault)
{
    using Located = std::pair<std::string, std::vector<int>>;
    const std::string valid = ValidString(Encoding::BECH32, 33);
    EXPECT_EQ(bech32::LocateErrors(valid), (Located{"", {}}));
    EXPECT_EQ(bech32::LocateErrors(ValidString(Encoding::BECH32M, 33)), (Located{"", {}}));
    // 82 values make 91 characters, and the reported position 90 is the first index past the
    // limit.
    EXPECT_EQ(bech32::LocateErrors(ValidString(Encoding::BECH32M, 91 - 9)), (Located{"Bech32 string too long", {90}}));

    std::string mixed = valid;
    // Index 10 holds the digit 5, so the two letters found are m at 11 and z at 12.
    const size_t first = LetterAt(valid, 10), second = LetterAt(valid, first + 1);
    mixed[first] = static_cast<char>(std::toupper(mixed[first]));
    mixed[second] = static_cast<char>(std::toupper(mixed[second]));
    EXPECT_EQ(bech32::LocateErrors(mixed), (Located{"Invalid character or mixed case", {static_cast<int>(first), static_cast<int>(second)}}));
    // This string has no separator either, so the result also pins that case is judged first.
    EXPECT_EQ(bech32::LocateErrors("zTqqq"), (Located{"Invalid character or mixed case", {1}}));

    EXPECT_EQ(bech32::LocateErrors("ztqqqqqqqqq"), (Located{"Missing separator", {}}));
    EXPECT_EQ(bech32::LocateErrors("1qqqqqqqq"), (Located{"Invalid separator position", {0}}));
    // Only five characters follow the separator, fewer than the six a checksum takes.
    EXPECT_EQ(bech32::LocateErrors("zt1qqqqq"), (Located{"Invalid separator position", {2}}));
    for (const char c : {'b', 'i', 'o'}) {
        std::string bad = valid;
        bad[7] = c;
        EXPECT_EQ(bech32::LocateErrors(bad), (Located{"Invalid Base 32 character", {7}}));
    }

    const auto one = bech32::LocateErrors(Mistype(valid, 12));
    EXPECT_EQ(one.second, std::vector<int>{12});
    EXPECT_EQ(one.first, "Invalid Bech32 checksum");
    // The damage is done at 20 first and then at 9, yet the positions come back in ascending
    // order.
    const auto two = bech32::LocateErrors(Mistype(Mistype(valid, 20), 9));
    EXPECT_EQ(two.second, (std::vector<int>{9, 20}));

    const std::string valid_m = ValidString(Encoding::BECH32M, 33);
    const auto one_m = bech32::LocateErrors(Mistype(valid_m, 15));
    EXPECT_EQ(one_m.second, std::vector<int>{15});
    EXPECT_EQ(one_m.first, "Invalid Bech32m checksum");
}

TEST(Bech32, LocateErrorsFindsEverySingleMistype)
{
    const std::string valid = ValidString(Encoding::BECH32, 33);
    // Starting at 3 skips "zt" and the separator, which Mistype cannot handle; the run still
    // includes the six checksum characters.
    for (size_t i = 3; i < valid.size(); ++i) {
        EXPECT_EQ(bech32::LocateErrors(Mistype(valid, i)).second, std::vector<int>{static_cast<int>(i)}) << i;
    }
}

TEST(Bech32, LocateErrorsSaysInvalidChecksumWhenNeitherVariantLocates)
{
    // Four mistypes are beyond the locator; some of them leave both searches empty.
    const std::string valid = ValidString(Encoding::BECH32, 33);
    int unlocated = 0;
    // The string has 42 characters, so i runs from 3 to 11. The first round damages 3, 12, 20 and
    // 33, the last 11, 20, 28 and 41.
    for (size_t i = 3; i + 30 < valid.size(); ++i) {
        const auto located = bech32::LocateErrors(Mistype(Mistype(Mistype(Mistype(valid, i), i + 9), i + 17), i + 30));
        if (located.first == "Invalid checksum") {
            EXPECT_TRUE(located.second.empty());
            ++unlocated;
        } else {
            EXPECT_FALSE(located.second.empty()) << located.first;
        }
    }
    EXPECT_GT(unlocated, 0);
}

TEST(Bech32, LocateErrorsNamesBech32OnATie)
{
    // A Bech32m string with two mistypes: its own search finds those two positions. Where the Bech32
    // search also explains the residue with two (other) positions, the counts tie and the message
    // names Bech32 with the Bech32 positions; otherwise it names Bech32m with the mistyped ones.
    int ties = 0;
    for (size_t values = 20; values <= 60; ++values) {
        const std::string valid = ValidString(Encoding::BECH32M, values);
        for (size_t i = 3; i < valid.size(); ++i) {
            for (size_t j = i + 1; j < valid.size(); ++j) {
                std::string bad = valid;
                // Steps of 5 and 11 both change the character, and j stays above i, so the
                // expected pair is already in ascending order.
                bad[i] = CHARSET[(CHARSET.find(bad[i]) + 5) % 32];
                bad[j] = CHARSET[(CHARSET.find(bad[j]) + 11) % 32];
                const auto located = bech32::LocateErrors(bad);
                if (located.first == "Invalid Bech32 checksum") {
                    EXPECT_EQ(located.second.size(), 2u);
                    EXPECT_NE(located.second, (std::vector<int>{static_cast<int>(i), static_cast<int>(j)}));
                    ++ties;
                } else {
                    EXPECT_EQ(located.first, "Invalid Bech32m checksum");
                    EXPECT_EQ(located.second, (std::vector<int>{static_cast<int>(i), static_cast<int>(j)}));
                }
            }
        }
    }
    // Without at least one tie the first branch would never have run and the test would prove
    // nothing about it.
    EXPECT_GT(ties, 0);
}
