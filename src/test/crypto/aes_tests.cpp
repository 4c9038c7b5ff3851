#include <crypto/aes.h>

#include <crypto/sha256.h>
#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

struct KnownAnswer {
    size_t key_size;
    const char* one_block;   // FIPS 197 appendix C: plaintext 00112233..ff, key 00 01 02 ..
    const char* three_block; // the same key over bytes 0..47, from an independent implementation
};

const KnownAnswer kKnownAnswers[]{
    {16, "69c4e0d86a7b0430d8cdb78070b4c55a",
     "0a940bb5416ef045f1c39458c653ea5a07feef74e1d5036e900eee118e9492935be87e2e5b447c944b21c9af7756c0d8"},
    {24, "dda97ca4864cdfe06eaf70a0ec0d7191",
     "0060bffe46834bb8da5cf9a61ff220ae93ae3b7f9fc2e8159d05a6a9f5e24f2d779fe44f29fffa2c25d3464fc3db3c49"},
    {32, "8ea2b7ca516745bfeafc49904b496089",
     "5a6e045708fb7196f02e553d02c3a692e9c3ef8ab23453e6f0749cd636e7a88e61a6936e4e8f101c1cc1f993b542a0d4"},
};

/** Runs the variant for key.size() over in, encrypting or decrypting. */
Bytes RunVariant(const Bytes& key, const Bytes& in, bool encrypt)
{
    Bytes out(in.size());
    const size_t blocks{in.size() / 16};
    if (key.size() == 16) {
        Aes128Schedule schedule;
        Aes128KeySetup(schedule, key.data());
        (encrypt ? Aes128EncryptBlocks : Aes128DecryptBlocks)(schedule, blocks, out.data(), in.data());
    } else if (key.size() == 24) {
        Aes192Schedule schedule;
        Aes192KeySetup(schedule, key.data());
        (encrypt ? Aes192EncryptBlocks : Aes192DecryptBlocks)(schedule, blocks, out.data(), in.data());
    } else {
        Aes256Schedule schedule;
        Aes256KeySetup(schedule, key.data());
        (encrypt ? Aes256EncryptBlocks : Aes256DecryptBlocks)(schedule, blocks, out.data(), in.data());
    }
    return out;
}

TEST(Aes, ReproducesFips197ForEveryKeySizeOneBlockAndSeveral)
{
    for (const KnownAnswer& known : kKnownAnswers) {
        Bytes key(known.key_size);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
        const Bytes plain{FromHex("00112233445566778899aabbccddeeff")};
        EXPECT_EQ(ToHex(RunVariant(key, plain, true)), known.one_block) << known.key_size;
        EXPECT_EQ(RunVariant(key, FromHex(known.one_block), false), plain) << known.key_size;
        EXPECT_EQ(ToHex(RunVariant(key, Pattern(48), true)), known.three_block) << known.key_size;
        EXPECT_EQ(RunVariant(key, FromHex(known.three_block), false), Pattern(48)) << known.key_size;
    }
}

TEST(Aes, LongEcbRunMatchesIndependentImplementation)
{
    // 256 blocks put a wide spread of byte values through both S-box directions.
    const Bytes plain{Pattern(4096)};
    const Bytes cipher{RunVariant(Pattern(32), plain, true)};
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(cipher.data(), cipher.size()).Finalize(digest);
    EXPECT_EQ(ToHex(digest), "7388c1d700499b23fe246edd9d6fd7ff22b6cbbf65cca3b57be114705ab3d6cd");
    EXPECT_EQ(RunVariant(Pattern(32), cipher, false), plain);
}

AesBitslicedState State(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w5, uint16_t w6,
                        uint16_t w7)
{
    return AesBitslicedState{{w0, w1, w2, w3, w4, w5, w6, w7}};
}

/** 16 bytes, zero but for the given (index, value) pairs. */
Bytes Block(std::initializer_list<std::pair<int, unsigned char>> set)
{
    Bytes out(16, 0);
    for (const auto& [index, value] : set) out[index] = value;
    return out;
}

TEST(AesStateToBytes, PlacesPlaneBitsAtTheirBlockBytes)
{
    struct Case {
        AesBitslicedState state;
        Bytes bytes;
    };
    const Case cases[]{
        {State(0, 0, 0, 0, 0, 0, 0, 0), Bytes(16, 0x00)},
        {State(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff), Bytes(16, 0xff)},
        {State(0xf0f0, 0xff00, 0xaaaa, 0xcccc, 0, 0, 0, 0), Pattern(16)},
        {State(1 << 1, 0, 0, 0, 0, 0, 0, 0), Block({{4, 0x01}})},
        {State(0, 0, 0, 0, 0, 0, 0, 1 << 4), Block({{1, 0x80}})},
        {State(0, 0, 0, 1 << 15, 0, 0, 0, 0), Block({{15, 0x08}})},
        {State(0, 0, 1 << 6, 0, 0, 0, 0, 0), Block({{9, 0x04}})},
        {State(0, 0, 0, 0, 0, 1 << 9, 0, 0), Block({{6, 0x20}})},
        {State(0, 0, 0xffff, 0, 0, 0, 0, 0), Bytes(16, 0x04)},
        {State(0x000f, 0, 0, 0, 0, 0, 0, 0), Block({{0, 1}, {4, 1}, {8, 1}, {12, 1}})},
        {State(0x1111, 0, 0, 0, 0, 0, 0, 0), Block({{0, 1}, {1, 1}, {2, 1}, {3, 1}})},
        {State(1, 1, 1, 1, 1, 1, 1, 1), Block({{0, 0xff}})},
    };
    for (const Case& c : cases) {
        Bytes out(16, 0x5a); // former contents must not show through
        AesStateToBytes(out.data(), c.state);
        EXPECT_EQ(out, c.bytes) << ToHex(c.bytes);

        AesBitslicedState loaded{};
        AesStateFromBytes(loaded, c.bytes.data());
        EXPECT_EQ(std::memcmp(&loaded, &c.state, sizeof(loaded)), 0) << ToHex(c.bytes);
    }
}

} // namespace
