/*
 * Runs CRIPEMD160 through the shared digest check, with published messages and with patterned ones
 * whose lengths lie around the padding and block limits.
 */
#include <crypto/ripemd160.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

namespace {

// Adapts the hasher's pointer interface to the spans and byte vectors the shared template works
// with.
struct Ripemd160Hasher {
    using Hasher = CRIPEMD160;
    static constexpr size_t BLOCK{64};
    static void Write(CRIPEMD160& h, std::span<const unsigned char> s) { h.Write(s.data(), s.size()); }
    static Bytes Finalize(CRIPEMD160& h)
    {
        // Sized first, because Finalize writes through a bare pointer.
        Bytes out(CRIPEMD160::OUTPUT_SIZE);
        h.Finalize(out.data());
        return out;
    }
};

TEST(Ripemd160, PublishedDigestsUnderEverySplit)
{
    // Padding needs 9 bytes, so 55 bytes still fit one 64-byte block, while 56 spill into a
    // second.
    ExpectDigestsUnderEverySplit<Ripemd160Hasher>({
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {kTwoBlock448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {kTwoBlock896, "6f3fa39b6b503c384f919a49a7aa5c2c08bdfb45"},
        {kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
        {Pattern(55), "3c86963b3ff646a65ae42996e9664c747cc7e5e6"},
        {Pattern(56), "ebdd79cfd4fd9949ef8089673d2620427f487cfb"},
        {Pattern(63), "6d31d3d634b4a7aa15914c239576eb1956f2d9a4"},
        {Pattern(64), "2581f5e9f957b44b0fa24d31996de47409dd1e0f"},
        {Pattern(65), "109949b95341eeea7365e8ac4d0d3883d98f709a"},
    });
}

} // namespace
