#include <util/obfuscation.h>

#include <serialize.h>
#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::byte, 8> KEY{std::byte{0x10}, std::byte{0x21}, std::byte{0x32}, std::byte{0x43},
                                       std::byte{0x54}, std::byte{0x65}, std::byte{0x76}, std::byte{0x87}};

std::byte KeyByte(size_t i) { return KEY[i % 8]; }

TEST(Obfuscation, WholeWordFromOffsetOneStartsAtKeyByteOne)
{
    // Eight aligned bytes take exactly one pre-rotated word: word 1 is k1..k7 then k0.
    alignas(8) std::array<std::byte, 8> data{};
    Obfuscation{KEY}.Apply(data, 1);
    for (size_t i{0}; i < 8; ++i) EXPECT_EQ(data[i], KeyByte(1 + i)) << i;
}

TEST(Obfuscation, ThreeBytesFromOffsetSixWrapAroundTheKey)
{
    std::array<std::byte, 3> data{};
    Obfuscation{KEY}.Apply(data, 6);
    EXPECT_EQ(data[0], KEY[6]);
    EXPECT_EQ(data[1], KEY[7]);
    EXPECT_EQ(data[2], KEY[0]);
}

TEST(Obfuscation, MatchesBytewiseRuleForEveryOffsetLengthAndAlignment)
{
    // Lengths cross the 32-byte and 8-byte loops and their tails; starts cross alignments.
    const Obfuscation key{KEY};
    std::vector<std::byte> buffer(200);
    for (size_t start : {0, 1, 3, 7}) {
        for (size_t length : {0, 1, 7, 8, 9, 31, 32, 33, 65, 150}) {
            for (size_t offset{0}; offset < 16; ++offset) {
                for (size_t i{0}; i < buffer.size(); ++i) buffer[i] = std::byte(i * 7 + 1);
                key.Apply(std::span{buffer}.subspan(start, length), offset);
                for (size_t i{0}; i < buffer.size(); ++i) {
                    const bool inside{i >= start && i < start + length};
                    const std::byte expected{inside ? (std::byte(i * 7 + 1) ^ KeyByte(offset + i - start)) : std::byte(i * 7 + 1)};
                    ASSERT_EQ(buffer[i], expected) << "start " << start << " length " << length << " offset " << offset << " byte " << i;
                }
            }
        }
    }
}

TEST(Obfuscation, ZeroKeyChangesNothingAndTestsFalse)
{
    std::vector<std::byte> data{std::byte{1}, std::byte{2}, std::byte{3}};
    const std::vector<std::byte> original{data};
    Obfuscation{}.Apply(data, 5);
    Obfuscation{std::array<std::byte, 8>{}}.Apply(data, 0);
    EXPECT_EQ(data, original);
    EXPECT_FALSE(Obfuscation{});
    EXPECT_TRUE(Obfuscation{KEY});
}

/** A span reader that remembers the largest single read asked of it. */
class ReadSizeProbe
{
public:
    explicit ReadSizeProbe(std::span<const unsigned char> data) : m_reader{data} {}
    void read(std::span<std::byte> dst)
    {
        m_largest_read = std::max(m_largest_read, dst.size());
        m_reader.read(dst);
    }
    size_t largest_read() const { return m_largest_read; }

private:
    SpanReader m_reader;
    size_t m_largest_read{0};
};

TEST(ObfuscationRecord, RoundTripsAsEightBytesAfterTheirLength)
{
    const std::vector<unsigned char> record{HexBytes("08 10 21 32 43 54 65 76 87")};
    Obfuscation key;
    SpanReader{record} >> key;
    EXPECT_EQ(key.HexKey(), "1021324354657687");
    DataStream written;
    written << key;
    EXPECT_EQ(ToHexText(written), ToHexText(record));

    std::array<std::byte, 3> data{};
    key.Apply(data, 6);
    EXPECT_EQ(data, (std::array{KEY[6], KEY[7], KEY[0]}));
}

TEST(ObfuscationRecord, EightZeroBytesGiveTheAllZeroKey)
{
    Obfuscation key{KEY};
    SpanReader{HexBytes("08 0000000000000000")} >> key;
    EXPECT_FALSE(key);
    EXPECT_EQ(key.HexKey(), "0000000000000000");
}

TEST(ObfuscationRecord, RejectsOtherLengthsAndShortDataKeepingTheKey)
{
    struct Case {
        const char* name;
        std::string record_hex;
        std::string error;
    };
    const Case cases[]{
        {"seven bytes", "07 01020304050607", "Obfuscation key size should be exactly 8 bytes long"},
        {"nine bytes", "09 010203040506070809", "Obfuscation key size should be exactly 8 bytes long"},
        {"no bytes", "00", "Obfuscation key size should be exactly 8 bytes long"},
        {"eight promised, five there", "08 0102030405", "SpanReader::read(): end of data"},
        {"non-canonical length", "fd 0800 0102030405060708", "non-canonical ReadCompactSize()"},
    };
    for (const Case& c : cases) {
        Obfuscation key{KEY};
        const std::vector<unsigned char> record{HexBytes(c.record_hex)};
        EXPECT_TRUE(FailsWithStreamError([&] { SpanReader{record} >> key; }, c.error)) << c.name;
        EXPECT_EQ(key.HexKey(), "1021324354657687") << c.name;
    }
}

TEST(ObfuscationRecord, ForgedLengthGrowsTheBufferOneStepAtMost)
{
    // The largest length the range check lets through, over only 20 bytes of data.
    std::vector<unsigned char> record{HexBytes("fe 00000002")};
    record.resize(5 + 20, 0xab);
    ReadSizeProbe probe{record};
    Obfuscation key{KEY};
    EXPECT_TRUE(FailsWithStreamError([&] { key.Unserialize(probe); }, "SpanReader::read(): end of data"));
    EXPECT_LE(probe.largest_read(), VECTOR_ALLOC_STEP);
    EXPECT_EQ(key.HexKey(), "1021324354657687");
}

} // namespace
