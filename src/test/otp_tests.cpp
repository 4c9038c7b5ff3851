/*
 * Covers the one-time pad helpers: drawing random pads, combining a pad with a message, and naming
 * a pad by a short hash printed or parsed as hex. Random output can only be checked for length and
 * for not repeating, so the XOR tests use fixed byte sequences instead. The identifier tests
 * compare with known SHA-256 values and also fix what happens to the output argument when parsing
 * fails.
 */
#include <otp.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Gives repeatable bytes that step by 7 and wrap at 256: from 0xa5 (165), index 13 is 165 + 91 =
// 256, stored as 0.
Bytes Sequence(size_t n, unsigned char start)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(start + 7 * i);
    return out;
}

TEST(Otp, GeneratePadDrawsRequestedLengthInChunks)
{
    EXPECT_TRUE(otp::GeneratePad(0).empty());
    // The strong source stops the program for more than 32 bytes per request, so these lengths
    // only come back when the pad is drawn in chunks.
    for (const size_t n : {size_t{33}, size_t{1000}}) {
        const Bytes a{otp::GeneratePad(n)};
        const Bytes b{otp::GeneratePad(n)};
        EXPECT_EQ(a.size(), n);
        EXPECT_EQ(b.size(), n);
        EXPECT_NE(a, b);
        // The last, partial chunk is filled too (a zero tail of this length is beyond chance).
        const size_t tail{n % 32 == 0 ? 32 : n % 32};
        // 33 leaves a tail of 1 byte, which is zero by chance once in 256 draws, so it is skipped.
        // 1000 = 31 × 32 + 8 leaves 8 bytes, enough to test.
        if (tail >= 8) {
            EXPECT_NE(Bytes(a.end() - tail, a.end()), Bytes(tail, 0));
        }
    }
}

TEST(Otp, XorWithPadEncryptsAndDecrypts)
{
    const Bytes message{Sequence(36, 0x11)};
    const Bytes pad{Sequence(40, 0xa5)};
    const Bytes exact_pad(pad.begin(), pad.begin() + 36);

    const Bytes encrypted{otp::XorWithPad(message, exact_pad)};
    ASSERT_EQ(encrypted.size(), 36u);
    for (size_t i = 0; i < message.size(); ++i) EXPECT_EQ(encrypted[i], message[i] ^ pad[i]) << i;
    // XOR with the same pad undoes itself, so one function serves both directions.
    EXPECT_EQ(otp::XorWithPad(encrypted, exact_pad), message);
    // Pad bytes past the message are ignored.
    EXPECT_EQ(otp::XorWithPad(message, pad), encrypted);

    EXPECT_TRUE(otp::XorWithPad(Bytes{}, pad).empty());
    EXPECT_TRUE(otp::XorWithPad(Bytes{}, Bytes{}).empty());

    // One byte short must be refused outright, since part of the message would otherwise go out
    // without a pad.
    const Bytes short_pad(pad.begin(), pad.begin() + 35);
    try {
        otp::XorWithPad(message, short_pad);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "OTP pad shorter than message");
    }
}

TEST(Otp, PadIdIsTheFirstEightBytesOfSha256)
{
    EXPECT_EQ(otp::PadIDToHex(otp::ComputePadID(Bytes{})), "e3b0c44298fc1c14");
    // FIPS 180-2 example "abc": ba7816bf8f01cfea414140de5dae2223...
    EXPECT_EQ(otp::PadIDToHex(otp::ComputePadID(Bytes{'a', 'b', 'c'})), "ba7816bf8f01cfea");
    // Bytes print in array order with leading zeros kept, so 0x01 becomes "01".
    const otp::PadID id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(otp::PadIDToHex(id), "0123456789abcdef");
}

TEST(Otp, ParsePadIdHexTakesEightBytesOnly)
{
    const otp::PadID expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (const char* text : {"0123456789abcdef", "01 23 45 67 89 ab cd ef", "0123456789ABCDEF"}) {
        otp::PadID out{};
        EXPECT_TRUE(otp::ParsePadIDHex(text, out)) << text;
        EXPECT_EQ(out, expected) << text;
    }
    // A recognisable starting value shows that a failed parse leaves the output untouched, even
    // when the leading digits were good.
    const otp::PadID sentinel{9, 9, 9, 9, 9, 9, 9, 9};
    // In order: an odd digit count, 7 bytes, 9 bytes, a character that is not hex, no text, and a
    // space that splits a byte. A space is accepted between bytes only.
    for (const char* text : {"0123456789abcde", "0123456789abcd", "0123456789abcdef01", "0123456789abcdeg", "", "0 123456789abcdef"}) {
        otp::PadID out{sentinel};
        EXPECT_FALSE(otp::ParsePadIDHex(text, out)) << text;
        EXPECT_EQ(out, sentinel) << text;
    }
}

} // namespace
