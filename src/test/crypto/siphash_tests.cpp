/*
 * Checks SipHasher, and the two functions specialised for 32-byte values, under one fixed key.
 * Known outputs anchor the incremental hasher first, and it then serves as the reference for the
 * specialised functions. Other tests cover the length byte, hashing on after Finalize, and the
 * rule that whole words may be written only at a multiple of eight bytes.
 */
#include <crypto/siphash.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

namespace {

// The key 00 01 .. 0f read as two little-endian words.
constexpr uint64_t kK0{0x0706050403020100}, kK1{0x0f0e0d0c0b0a0908};

TEST(SipHasher, PublishedVectors)
{
    // SipHash-2-4 of the messages 00 01 .. (i-1), i = 0..63.
    constexpr uint64_t expected[64]{
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
    };
    // The message starts empty and gains byte i at the end of round i, so during round i it holds
    // exactly the i bytes that expected[i] covers. Appending before the checks would shift every
    // comparison by one.
    Bytes message;
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(SipHasher(kK0, kK1).Write(message).Finalize(), expected[i]) << i;
        // The same message in single bytes, and in whole words where it has them.
        SipHasher bytewise(kK0, kK1), wordwise(kK0, kK1);
        for (unsigned char b : message) bytewise.Write(std::span{&b, 1});
        size_t pos{0};
        // Words are assembled little-endian, so bytes 00 to 07 become 0x0706050403020100. The tail
        // has to follow the words, because WriteUint64 asserts a count divisible by eight. For i =
        // 11 that means one word and then three bytes; for i = 16, two words and an empty tail.
        for (; pos + 8 <= message.size(); pos += 8) {
            uint64_t word{0};
            for (int j = 0; j < 8; ++j) word |= uint64_t{message[pos + j]} << (8 * j);
            wordwise.WriteUint64(word);
        }
        wordwise.Write(std::span{message}.subspan(pos));
        EXPECT_EQ(bytewise.Finalize(), expected[i]) << i;
        EXPECT_EQ(wordwise.Finalize(), expected[i]) << i;
        message.push_back(static_cast<unsigned char>(i));
    }
}

TEST(SipHasher, LengthIsCountedModulo256)
{
    // Fixtures from an independent implementation: past 255 bytes only the low byte of the
    // length enters the final word.
    const Bytes data{Pattern(300)};
    // The length byte is 256 mod 256 = 0 here and 300 mod 256 = 44 in the next check.
    EXPECT_EQ(SipHasher(kK0, kK1).Write(std::span{data}.first(256)).Finalize(), 0x5b2189a0c1d87844u);
    EXPECT_EQ(SipHasher(kK0, kK1).Write(data).Finalize(), 0x4ae97570bff6537au);
}

TEST(SipHasher, FinalizeLeavesTheMessageOpen)
{
    const Bytes data{Pattern(20)};
    SipHasher hasher(kK0, kK1);
    // Nine bytes leave one byte beyond a full word. If Finalize mixed its padding or length into
    // the live state, the second call would differ from the first and the continued hash would
    // miss the one-pass result.
    hasher.Write(std::span{data}.first(9));
    const uint64_t first{hasher.Finalize()};
    EXPECT_EQ(hasher.Finalize(), first);
    hasher.Write(std::span{data}.subspan(9));
    EXPECT_EQ(hasher.Finalize(), SipHasher(kK0, kK1).Write(data).Finalize());
}

TEST(SipHashUint256, SaltedFormsEqualTheIncrementalHasher)
{
    // The state a SipHasher starts with for these keys.
    const uint64_t state[4]{kK0 ^ 0x736f6d6570736575, kK1 ^ 0x646f72616e646f6d, kK0 ^ 0x6c7967656e657261,
                            kK1 ^ 0x7465646279746573};
    const Bytes bytes{Pattern(36)};
    const std::span<const unsigned char, 32> val{bytes.data(), 32};
    EXPECT_EQ(SipHashUint256Salted(state, val), SipHasher(kK0, kK1).Write(val).Finalize());
    // The extra word is hashed as its four little-endian bytes, 20 21 22 23, which have to equal
    // the last four of the 36 bytes.
    EXPECT_EQ(SipHashUint256ExtraSalted(state, val, 0x23222120), SipHasher(kK0, kK1).Write(bytes).Finalize());
}

TEST(SipHasherDeathTest, WordAfterPartialWordStopsTheProcess)
{
    const unsigned char three[3]{1, 2, 3};
    SipHasher hasher(kK0, kK1);
    hasher.Write(three);
    // The count is 3 here, so the word would not start on a word boundary. The expected text
    // quotes the asserted expression, so a change to that expression in the hasher has to be
    // repeated here.
    EXPECT_DEATH(hasher.WriteUint64(0), "Assertion `m_count % 8 == 0' failed");
}

} // namespace
