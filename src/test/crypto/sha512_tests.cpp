/*
 * Checks CSHA512 against known digests and checks the byte count that it keeps with its state. The
 * adapter struct gives the shared split-testing helper a uniform way to write and finalize, so the
 * first test supplies nothing but messages and digests. The second test drives the hasher directly
 * through chained writes, a copy and a reset.
 */
#include <crypto/sha512.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

namespace {

struct Sha512Hasher {
    using Hasher = CSHA512;
    static constexpr size_t BLOCK{128};
    static void Write(CSHA512& h, std::span<const unsigned char> s) { h.Write(s.data(), s.size()); }
    static Bytes Finalize(CSHA512& h)
    {
        Bytes out(CSHA512::OUTPUT_SIZE);
        h.Finalize(out.data());
        return out;
    }
};

TEST(Sha512, PublishedDigestsUnderEverySplit)
{
    // SHA-512 padding needs one marker byte and a 16-byte length. 111 bytes is the longest message
    // that still fits one 128-byte block (111 + 1 + 16 = 128), and 112 spills into a second. 127,
    // 128 and 129 straddle the block edge itself.
    ExpectDigestsUnderEverySplit<Sha512Hasher>({
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {kTwoBlock448, "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {kTwoBlock896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {kMillionA, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {Pattern(111), "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc31599e6c834de3a3235327af0b51ff57bf7acf1974a73014d9c3953812edc7c8d"},
        {Pattern(112), "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a750e11c1bd867cc2f96dace8c8b74abd2d5c4f236be444e77d30d1916174070b9"},
        {Pattern(127), "eab89674feaa34e27aebeeff3c0a4d70070bb872d5e9f186cf1dbbdee517b6e35724d629ff025a5b07185e911ada7e3c8acf830aa0e4f71777bd2d44f504f7f0"},
        {Pattern(128), "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b8351fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb824d61b08d8c0e1561b3f7"},
        {Pattern(129), "1d9da57fbbdab09afb3506ab2d223d06109d65c1c8ad197f50138f714bc4c3f2fe5787922639c680acad1c651f955990425954ce2cba0c5cc83f2667d878eb0f"},
    });
}

TEST(Sha512, ByteCountFollowsWritesAndReset)
{
    CSHA512 hasher;
    EXPECT_EQ(hasher.ByteCount(), 0u);
    const Bytes data{Pattern(300)};
    // The empty write must add nothing: 100 + 0 + 200 = 300. The chain also needs Write to return
    // the hasher itself, since with a returned copy the count here would stop at 100.
    hasher.Write(data.data(), 100).Write(data.data(), 0).Write(data.data(), 200);
    EXPECT_EQ(hasher.ByteCount(), 300u);
    // A copy continues from the same count: callers fork one prefix into two hashes.
    CSHA512 copy{hasher};
    copy.Write(data.data(), 28);
    EXPECT_EQ(copy.ByteCount(), 328u);
    EXPECT_EQ(hasher.ByteCount(), 300u);
    hasher.Reset();
    EXPECT_EQ(hasher.ByteCount(), 0u);
}

} // namespace
