/*
 * Decodes Golomb-Rice values from hand-made and generated bytes through an MsbBitReader on top of
 * a SpanReader. A value is its quotient in one-bits, a closing zero, then the remainder with its
 * high bit first. The reader keeps its place between calls, so the order of the reads within a
 * test is part of what is tested.
 */
#include <util/golombrice.h>

#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

TEST(GolombRice, DecodesUnaryQuotientAndRemainder)
{
    // 0x80 is a one and seven zeros. Without remainder bits the first value takes "10", the six
    // zeros left are six values of 0, and the next read finds no data.
    const auto one_then_zeros{HexBytes("80")};
    SpanReader sr{one_then_zeros};
    MsbBitReader reader{sr};
    EXPECT_EQ(ReadGolombRice(reader, 0), 1u); // bits 1, 0
    for (int i = 0; i < 6; i++) EXPECT_EQ(ReadGolombRice(reader, 0), 0u);
    EXPECT_TRUE(FailsWithStreamError([&] { ReadGolombRice(reader, 0); }, "SpanReader::read(): end of data"));

    const auto five{HexBytes("00 00 50")}; // 0, then 5 in 19 bits
    SpanReader sr5{five};
    MsbBitReader reader5{sr5};
    EXPECT_EQ(ReadGolombRice(reader5, 19), 5u);

    const auto two_quotient{HexBytes("c0 00 00")}; // 1, 1, 0, then 19 zero bits
    SpanReader sr2{two_quotient};
    MsbBitReader reader2{sr2};
    // Quotient 2 shifted left by 19 gives 1'048'576; the last two of the 24 bits are padding.
    EXPECT_EQ(ReadGolombRice(reader2, 19), 1'048'576u);

    // A 64-bit remainder: the quotient has no room left, and the value is the remainder alone.
    const auto wide{HexBytes("7f ff ff ff ff ff ff ff 80")}; // 0, then 64 one-bits
    SpanReader srw{wide};
    MsbBitReader readerw{srw};
    EXPECT_EQ(ReadGolombRice(readerw, 64), ~uint64_t{0});

    // Sixteen ones without a closing zero: the quotient runs into the end of the data.
    const auto all_ones{HexBytes("ff ff")};
    SpanReader ones{all_ones};
    MsbBitReader ones_reader{ones};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadGolombRice(ones_reader, 19); }, "SpanReader::read(): end of data"));
}

// Values written with the inverse coding decode back, whether or not they straddle bytes.
TEST(GolombRice, DecodesAWrittenSequence)
{
    std::mt19937_64 rng{11};
    for (const uint8_t P : {uint8_t{0}, uint8_t{3}, uint8_t{19}, uint8_t{20}}) {
        std::vector<uint64_t> values;
        std::vector<bool> bits;
        for (int i = 0; i < 300; i++) {
            // Values below 40 << P keep the quotient at 39 or less, so the unary part stays short.
            const uint64_t v = rng() % (uint64_t{40} << P);
            values.push_back(v);
            for (uint64_t q = v >> P; q > 0; q--) bits.push_back(true);
            bits.push_back(false);
            // b is signed so that the loop can end at -1; with P = 0 it writes no remainder bits.
            for (int b = P - 1; b >= 0; b--) bits.push_back((v >> b) & 1);
        }
        // Rounds up to whole bytes; the unused low bits of the last byte stay zero.
        std::vector<unsigned char> bytes((bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); i++) {
            if (bits[i]) bytes[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        }
        SpanReader sr{bytes};
        MsbBitReader reader{sr};
        // ASSERT stops at the first mismatch, since the reader would be out of step for all later
        // values.
        for (const uint64_t v : values) ASSERT_EQ(ReadGolombRice(reader, P), v) << int{P};
    }
}

TEST(MsbBitReader, ReadsUpToSixtyFourBitsInOrder)
{
    const auto bytes{HexBytes("f0 12 34 56 78 9a bc de f0 ff")};
    SpanReader sr{bytes};
    MsbBitReader reader{sr};
    EXPECT_EQ(reader.Read(0), 0u);
    EXPECT_EQ(sr.size(), bytes.size()) << "reading 0 bits takes no byte";
    EXPECT_EQ(reader.Read(4), 0xfu);
    // Takes the low half of the first byte, seven whole bytes and the high half of the ninth.
    EXPECT_EQ(reader.Read(64), 0x0123456789abcdefULL); // spans nine bytes
    EXPECT_EQ(reader.Read(4), 0x0u);
    try {
        reader.Read(65);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    EXPECT_EQ(sr.size(), 1u) << "a refused count reads nothing";
    EXPECT_EQ(reader.Read(8), 0xffu);
    EXPECT_TRUE(FailsWithStreamError([&] { reader.Read(1); }, "SpanReader::read(): end of data"));
}

} // namespace
