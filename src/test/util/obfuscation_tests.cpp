#include <util/obfuscation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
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

} // namespace
