#include <util/bitwriter.h>
#include <util/golombrice.h>

#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

TEST(MsbBitWriter, PacksMostSignificantFirstAndPadsTheLastByte)
{
    std::vector<unsigned char> out;
    ByteVectorWriter stream{out, 0};
    MsbBitWriter writer{stream};
    writer.Write(0xf, 4);
    writer.Write(0, 0);
    writer.Write(0x0123456789abcdefULL, 64); // spans nine bytes
    EXPECT_EQ(ToHexText(out), "f0123456789abcde") << "only whole bytes are emitted";
    writer.Write(0xff, 3); // only the low bits count
    try {
        writer.Write(0, 65);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
    writer.Flush();
    EXPECT_EQ(ToHexText(out), "f0123456789abcdefe");
    writer.Flush();
    EXPECT_EQ(out.size(), 9u) << "nothing pending, nothing written";
}

TEST(GolombRice, WritesTheFilterLayout)
{
    // Differences 100 and 599,900 with P = 19: 0, 100 in 19 bits, 1 0, 75,612 in 19 bits.
    std::vector<unsigned char> out{0x02};
    ByteVectorWriter stream{out, 1};
    MsbBitWriter writer{stream};
    WriteGolombRice(writer, 19, 100);
    WriteGolombRice(writer, 19, 600'000 - 100);
    writer.Flush();
    EXPECT_EQ(ToHexText(out), "0200064893ae00");

    // A zero difference is a single zero-bit followed by P zero-bits.
    std::vector<unsigned char> zero;
    ByteVectorWriter zero_stream{zero, 0};
    MsbBitWriter zero_writer{zero_stream};
    WriteGolombRice(zero_writer, 19, 0);
    zero_writer.Write(1, 1);
    zero_writer.Flush();
    EXPECT_EQ(ToHexText(zero), "000008");
}

// What the writer writes the reader reads back, long quotients (runs over 64 bits) included.
TEST(GolombRice, WrittenValuesReadBack)
{
    std::mt19937_64 rng{7};
    for (const uint8_t P : {uint8_t{0}, uint8_t{1}, uint8_t{19}, uint8_t{63}, uint8_t{64}}) {
        std::vector<uint64_t> values{0, 1, P <= 1 ? uint64_t{200} << P : ~uint64_t{0} >> (64 - P)};
        if (P >= 64) values.push_back(~uint64_t{0});
        for (int i = 0; i < 200; ++i) {
            // Quotients up to 69, fewer where they would not fit beside the remainder.
            const uint64_t q = rng() % (P >= 58 ? 2 : 70);
            const uint64_t r = P == 0 ? 0 : rng() >> (64 - P);
            values.push_back(P >= 64 ? rng() : (q << P) + r);
        }
        std::vector<unsigned char> out;
        ByteVectorWriter stream{out, 0};
        MsbBitWriter writer{stream};
        for (const uint64_t v : values) WriteGolombRice(writer, P, v);
        writer.Flush();
        SpanReader reader_stream{out};
        MsbBitReader reader{reader_stream};
        for (const uint64_t v : values) ASSERT_EQ(ReadGolombRice(reader, P), v) << int{P};
        EXPECT_TRUE(reader_stream.empty()) << int{P};
    }
    std::vector<unsigned char> out;
    ByteVectorWriter stream{out, 0};
    MsbBitWriter writer{stream};
    EXPECT_THROW(WriteGolombRice(writer, 65, 1), std::out_of_range);
}

} // namespace
