/*
 * Checks Hash() and Hash160() against a fixed digest and against the two single hashes applied one
 * after the other.
 */
#include <hash.h>

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Hash, DoubleSha256OfTheConcatenation)
{
    std::array<unsigned char, 32> out;
    Hash(out);
    EXPECT_EQ(ToHex(out), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");

    const Bytes data{Pattern(100)};
    Hash(out, data);
    std::array<unsigned char, 32> split;
    // The cut gives 37, 0 and 63 bytes: where the input is divided, or an empty range in the
    // middle, must not affect the digest.
    Hash(split, std::span{data}.first(37), std::span<const unsigned char>{}, std::span{data}.subspan(37));
    EXPECT_EQ(split, out);
}

TEST(Hash160, RipemdOfSha256)
{
    const Bytes pubkey{Pattern(33)};
    unsigned char sha[32];
    std::array<unsigned char, 20> expected, out;
    CSHA256().Write(pubkey.data(), pubkey.size()).Finalize(sha);
    CRIPEMD160().Write(sha, sizeof(sha)).Finalize(expected.data());
    Hash160(out, pubkey);
    EXPECT_EQ(out, expected);
}

} // namespace
