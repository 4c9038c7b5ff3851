/*
 * Puts CSHA1 through the shared digest check, feeding it published messages and patterned ones of
 * 55 to 65 bytes.
 */
#include <crypto/sha1.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

namespace {

// Gives the template a uniform way to write to and finish this hasher.
struct Sha1Hasher {
    using Hasher = CSHA1;
    static constexpr size_t BLOCK{64};
    static void Write(CSHA1& h, std::span<const unsigned char> s) { h.Write(s.data(), s.size()); }
    static Bytes Finalize(CSHA1& h)
    {
        // The vector must have its full length before Finalize fills it through the pointer.
        Bytes out(CSHA1::OUTPUT_SIZE);
        h.Finalize(out.data());
        return out;
    }
};

TEST(Sha1, PublishedDigestsUnderEverySplit)
{
    // Lengths 63, 64 and 65 stand just below, at and above one block, where buffered bytes must be
    // processed at the right moment.
    ExpectDigestsUnderEverySplit<Sha1Hasher>({
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kTwoBlock448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {kTwoBlock896, "a49b2446a02c645bf419f995b67091253a04a259"},
        {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Pattern(55), "8ae2d46729cfe68ff927af5eec9c7d1b66d65ac2"},
        {Pattern(56), "636e2ec698dac903498e648bd2f3af641d3c88cb"},
        {Pattern(63), "6d942da0c4392b123528f2905c713a3ce28364bd"},
        {Pattern(64), "c6138d514ffa2135bfce0ed0b8fac65669917ec7"},
        {Pattern(65), "69bd728ad6e13cd76ff19751fde427b00e395746"},
    });
}

} // namespace
