/*
 * Checks the 32-byte key derivation against published vectors, its dependence on the info string,
 * its limit on info length and the clearing of its storage. A derivation object is built once from
 * key material and salt, and the Expand helper then asks it for one key per info string.
 */
#include <crypto/hkdf_sha256_32.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <new>

namespace {

// Copies by iterator range, so NUL bytes survive; the salt of case 1 begins with one.
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Expand(const HkdfSha256L32& hkdf, const std::string& info)
{
    Bytes out(HkdfSha256L32::OUTPUT_SIZE);
    hkdf.Expand32(info, out.data());
    return out;
}

TEST(HkdfSha256L32, MatchesFirstBlockOfRfc5869Output)
{
    const Bytes ikm(22, 0x0b);
    // Test case 1: 13-byte salt (with a NUL byte: the salt is raw bytes, not C text), 10-byte info.
    const HkdfSha256L32 case1{ikm.data(), ikm.size(), AsText(FromHex("000102030405060708090a0b0c"))};
    EXPECT_EQ(ToHex(Expand(case1, AsText(FromHex("f0f1f2f3f4f5f6f7f8f9")))),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // Test case 3: empty salt and info.
    const HkdfSha256L32 case3{ikm.data(), ikm.size(), ""};
    EXPECT_EQ(ToHex(Expand(case3, "")), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(HkdfSha256L32, InfoSelectsTheKey)
{
    const Bytes ikm{Pattern(32)};
    const HkdfSha256L32 hkdf{ikm.data(), ikm.size(), "salt"};
    const Bytes a{Expand(hkdf, "key one")};
    EXPECT_NE(a, Expand(hkdf, "key two"));
    EXPECT_EQ(a, Expand(hkdf, "key one"));
}

TEST(HkdfSha256L32DeathTest, InfoLongerThan128BytesStopsTheProcess)
{
    const Bytes ikm{Pattern(32)};
    const HkdfSha256L32 hkdf{ikm.data(), ikm.size(), "salt"};
    // 128 is the last accepted length. EXPECT_DEATH runs its statement in a child process, so the
    // abort at 129 does not end this one.
    EXPECT_EQ(Expand(hkdf, std::string(128, 'i')).size(), 32u);
    EXPECT_DEATH(Expand(hkdf, std::string(129, 'i')), "Assertion `info.size\\(\\) <= 128' failed");
}

TEST(HkdfSha256L32, DestructionWipesThePseudoRandomKey)
{
    const Bytes ikm{Pattern(32)};
    EXPECT_TRUE(StorageIsZeroAfterDestruction<HkdfSha256L32>([&](void* at) {
        auto* hkdf{new (at) HkdfSha256L32(ikm.data(), ikm.size(), "salt")};
        Expand(*hkdf, "info");
        return hkdf;
    }));
}

} // namespace
