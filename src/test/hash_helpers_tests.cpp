/*
 * Checks the small hash helpers of hash.h against known values or against the same digest built by
 * hand from the underlying primitives. Sha256() and BytesOf() are the shared tools: expected
 * values are put together as plain byte vectors and hashed with CSHA256 or HmacSha512 directly, so
 * the helper under test does not take part in its own expected value. The tests share no state and
 * can run in any order.
 */
#include <hash.h>

#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

uint256 Sha256(const std::vector<unsigned char>& message)
{
    uint256 out;
    CSHA256().Write(message.data(), message.size()).Finalize(out.begin());
    return out;
}

std::vector<unsigned char> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(MurmurHash3, MatchesThePublishedX86Form)
{
    struct Case {
        uint32_t seed;
        std::vector<unsigned char> data;
        uint32_t hash;
    };
    // MurmurHash3 works on four-byte blocks and then a tail. "aaaa" is one block with no tail,
    // "Hello, world!" is 13 bytes, so three blocks and a tail of one, and the last text is 43
    // bytes, so ten blocks and a tail of three. With no data only the seed is mixed, which is why
    // seed 0 gives 0.
    const Case cases[] = {
        {0, {}, 0x00000000},
        {1, {}, 0x514E28B7},
        {0xFFFFFFFF, {}, 0x81F16F39},
        {0, {0, 0, 0, 0}, 0x2362F9DE},
        {0x9747B28C, BytesOf("aaaa"), 0x5A97808A},
        {0x9747B28C, BytesOf("Hello, world!"), 0x24884CBA},
        {0x9747B28C, BytesOf("The quick brown fox jumps over the lazy dog"), 0x2FA826CD},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3(c.seed, c.data), c.hash) << c.data.size() << " bytes, seed " << c.seed;
    }
}

TEST(ChildDerivationHash, IsHmacOverHeaderDataAndBigEndianIndex)
{
    // The chain code and the data hold different, non-repeating bytes, so swapping key and message
    // or reordering bytes changes the result.
    ChainCode chain_code;
    for (int i = 0; i < 32; i++) chain_code.data()[i] = static_cast<unsigned char>(0xa0 + i);
    std::array<unsigned char, 32> data;
    for (int i = 0; i < 32; i++) data[i] = static_cast<unsigned char>(i);

    // The two indexes set opposite ends of the word: 0x80000000 ends the message with 80 00 00 00
    // and 1 ends it with 00 00 00 01. The hashed message is 1 + 32 + 4 = 37 bytes.
    for (const uint32_t child : {0x80000000u, 0x00000001u}) {
        std::array<unsigned char, 64> out;
        ChildDerivationHash(chain_code, child, 0x02, data.data(), out.data());

        std::vector<unsigned char> message{0x02};
        message.insert(message.end(), data.begin(), data.end());
        message.push_back(static_cast<unsigned char>(child >> 24));
        message.push_back(static_cast<unsigned char>(child >> 16));
        message.push_back(static_cast<unsigned char>(child >> 8));
        message.push_back(static_cast<unsigned char>(child));
        std::array<unsigned char, 64> expected;
        HmacSha512(chain_code.begin(), 32).Write(message.data(), message.size()).Finalize(expected.data());
        EXPECT_EQ(out, expected) << std::hex << child;
    }
}

TEST(TaggedHasher, PrimesWithTheTagHashTwice)
{
    const std::vector<unsigned char> message = BytesOf("message");
    for (const std::string tag : {"", "TapLeaf"}) {
        const uint256 t = Sha256(BytesOf(tag));
        std::vector<unsigned char> full(t.begin(), t.end());
        full.insert(full.end(), t.begin(), t.end());
        EXPECT_EQ(MakeTaggedHasher(tag).GetSHA256(), Sha256(full)) << tag;

        full.insert(full.end(), message.begin(), message.end());
        HashWriter writer = MakeTaggedHasher(tag);
        // write() adds the raw bytes; serializing the vector with << would put its length in front
        // and change the hash.
        writer.write(std::as_bytes(std::span{message}));
        EXPECT_EQ(writer.GetSHA256(), Sha256(full)) << tag;
    }
}

TEST(TaggedHasher, CopiesOfAPrimedWriterAreIndependent)
{
    const HashWriter primed = MakeTaggedHasher("TapBranch");
    const uint256 untouched = primed.GetSHA256();
    HashWriter first = primed;
    HashWriter second = primed;
    // Only one copy is written to here. If the copies shared state, both the second copy and the
    // source would change with it.
    first << uint8_t{1};
    EXPECT_EQ(second.GetSHA256(), untouched);
    EXPECT_EQ(primed.GetSHA256(), untouched);
    second << uint8_t{1};
    EXPECT_EQ(first.GetSHA256(), second.GetSHA256());
}

TEST(Sha256Of32Bytes, IsOneSha256OfTheStoredBytes)
{
    std::vector<unsigned char> bytes(32);
    // The values 0, 3, ... 93 all differ, so hashing the bytes in the reversed order of the text
    // form would give another digest.
    for (int i = 0; i < 32; i++) bytes[i] = static_cast<unsigned char>(3 * i);
    const uint256 value{bytes};
    EXPECT_EQ(Sha256Of32Bytes(value), Sha256(bytes));
    // Applied to a single hash it completes the double hash.
    EXPECT_EQ(Sha256Of32Bytes(Sha256(bytes)), Hash(bytes));
}

} // namespace
