#include <key.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <random.h>
#include <test/data/key_fixtures.h>
#include <test/data/key_vectors.h>
#include <test/util/hexbytes.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

CKey KeyFromHex(const std::string& hex, bool compressed = true)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), compressed);
    return key;
}

uint256 U256(const std::string& hex) { return uint256{HexBytes(hex)}; }

const uint256 ONE = U256("01" + std::string(62, '0'));

uint256 RandomHash()
{
    uint256 hash;
    FillRandomBytes(std::span<unsigned char>{hash.begin(), 32});
    return hash;
}

std::vector<unsigned char> Bytes(const CPubKey& key) { return {key.begin(), key.end()}; }

} // namespace

TEST(SigningContext, SecondStartStopsTheProgram)
{
    EXPECT_DEATH(ECC_Start(), "secp256k1_context_sign == nullptr");
}

TEST(SigningContext, StopClearsThePointerAndANewGuardWorks)
{
    ASSERT_NE(secp256k1_context_sign, nullptr);
    ECC_Stop();
    EXPECT_EQ(secp256k1_context_sign, nullptr);
    ECC_Stop(); // nothing left to destroy
    {
        const SigningContextGuard guard;
        EXPECT_NE(secp256k1_context_sign, nullptr);
        std::vector<unsigned char> sig;
        const CKey key = GenerateRandomKey();
        EXPECT_TRUE(key.Sign(RandomHash(), sig));
    }
    EXPECT_EQ(secp256k1_context_sign, nullptr);
    ECC_Start(); // back to the state main set up
}

TEST(SigningContext, SanityCheckAndKeyFormCheck)
{
    EXPECT_TRUE(ECC_InitSanityCheck());
    const CKey compressed = GenerateRandomKey(true);
    const CKey uncompressed = KeyFromHex(ToHexText(std::span{reinterpret_cast<const unsigned char*>(compressed.data()), 32}), false);
    CPubKey full = compressed.GetPubKey();
    ASSERT_TRUE(full.Decompress());
    EXPECT_TRUE(compressed.VerifyPubKey(compressed.GetPubKey()));
    EXPECT_FALSE(compressed.VerifyPubKey(full));
    EXPECT_TRUE(uncompressed.VerifyPubKey(full));
    EXPECT_FALSE(uncompressed.VerifyPubKey(compressed.GetPubKey()));
    EXPECT_FALSE(compressed.VerifyPubKey(GenerateRandomKey().GetPubKey()));
}

TEST(TapTweakHasher, HoldsTheTagHashTwiceAndStaysPrimed)
{
    unsigned char tag_hash[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>("TapTweak"), 8).Finalize(tag_hash);
    uint256 expected;
    CSHA256().Write(tag_hash, 32).Write(tag_hash, 32).Finalize(expected.begin());
    EXPECT_EQ(TAPTWEAK_HASHER.GetSHA256(), expected);

    HashWriter used{TAPTWEAK_HASHER};
    used << ONE;
    EXPECT_NE(used.GetSHA256(), expected);
    EXPECT_EQ(TAPTWEAK_HASHER.GetSHA256(), expected);
}

TEST(CKey, SignMatchesAnIndependentRfc6979Signer)
{
    for (const auto& row : key_fixtures::ECDSA_ROWS) {
        const CKey key = KeyFromHex(row.secret);
        ASSERT_TRUE(key.IsValid()) << row.secret;
        const uint256 hash = U256(row.hash);
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.Sign(hash, sig, false, 0));
        EXPECT_EQ(ToHexText(sig), row.plain) << row.secret;
        ASSERT_TRUE(key.Sign(hash, sig, false, 5));
        EXPECT_EQ(ToHexText(sig), row.test_case_5) << row.secret;
        ASSERT_TRUE(key.Sign(hash, sig, true, 0));
        EXPECT_EQ(ToHexText(sig), row.ground) << row.secret;
        // With grinding the test case is overwritten by the counter.
        ASSERT_TRUE(key.Sign(hash, sig, true, 7));
        EXPECT_EQ(ToHexText(sig), row.ground) << row.secret;

        const std::vector<unsigned char> plain = HexBytes(row.plain);
        secp256k1_ecdsa_signature parsed;
        ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, plain.data(), plain.size()));
        EXPECT_EQ(SigHasLowR(&parsed), !row.plain_r_high) << row.secret;
        EXPECT_TRUE(key.GetPubKey().Verify(hash, sig));
    }
    EXPECT_TRUE(std::any_of(std::begin(key_fixtures::ECDSA_ROWS), std::end(key_fixtures::ECDSA_ROWS), [](const auto& r) { return r.plain_r_high; }));

    std::vector<unsigned char> sig{1, 2, 3};
    EXPECT_FALSE(CKey().Sign(ONE, sig));
    EXPECT_FALSE(CKey().SignCompact(ONE, sig));
}

TEST(CKey, CompactSignaturesRecoverTheSignerInItsForm)
{
    for (const bool compressed : {false, true}) {
        const CKey key = GenerateRandomKey(compressed);
        const uint256 hash = RandomHash();
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignCompact(hash, sig));
        ASSERT_EQ(sig.size(), 65u);
        EXPECT_GE(sig[0], compressed ? 31 : 27);
        EXPECT_LE(sig[0], compressed ? 34 : 30);
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(recovered, key.GetPubKey());
        EXPECT_EQ(recovered.IsCompressed(), compressed);

        std::vector<unsigned char> short_sig(sig.begin(), sig.end() - 1);
        std::vector<unsigned char> long_sig = sig;
        long_sig.push_back(0);
        EXPECT_FALSE(recovered.RecoverCompact(hash, short_sig));
        EXPECT_FALSE(recovered.RecoverCompact(hash, long_sig));
    }

    // Header arithmetic wraps on the byte: every value returns, and 0 reads as 32 (recovery id 1, compressed).
    const CKey key = GenerateRandomKey();
    const uint256 hash = RandomHash();
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.SignCompact(hash, sig));
    for (int header = 0; header < 256; ++header) {
        sig[0] = static_cast<unsigned char>(header);
        CPubKey out;
        const bool ok = out.RecoverCompact(hash, sig);
        sig[0] = static_cast<unsigned char>(27 + ((header - 27) & 7));
        CPubKey same;
        EXPECT_EQ(ok, same.RecoverCompact(hash, sig)) << header;
        if (ok) {
            EXPECT_EQ(Bytes(out), Bytes(same)) << header;
        }
    }
    sig[0] = 0;
    CPubKey zero_header;
    const bool zero_ok = zero_header.RecoverCompact(hash, sig);
    sig[0] = 32;
    CPubKey id_one;
    EXPECT_EQ(zero_ok, id_one.RecoverCompact(hash, sig));
    if (zero_ok) {
        EXPECT_EQ(zero_header, id_one);
        EXPECT_TRUE(zero_header.IsCompressed());
    }
}

TEST(CKey, SignSchnorrTweaksByTheRootPointer)
{
    const CKey key = GenerateRandomKey();
    const XOnlyPubKey internal{key.GetPubKey()};
    const uint256 hash = RandomHash();
    const uint256 aux = RandomHash();
    const uint256 zero;
    const uint256 root = RandomHash();
    std::array<unsigned char, 64> sig;

    ASSERT_TRUE(key.SignSchnorr(hash, sig, nullptr, aux));
    EXPECT_TRUE(internal.VerifySchnorr(hash, sig));

    ASSERT_TRUE(key.SignSchnorr(hash, sig, &zero, aux));
    const auto key_only = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(key_only);
    EXPECT_TRUE(key_only->first.VerifySchnorr(hash, sig));
    EXPECT_FALSE(internal.VerifySchnorr(hash, sig));

    ASSERT_TRUE(key.SignSchnorr(hash, sig, &root, aux));
    const auto with_root = internal.CreateTapTweak(&root);
    ASSERT_TRUE(with_root);
    EXPECT_TRUE(with_root->first.VerifySchnorr(hash, sig));
    EXPECT_FALSE(key_only->first.VerifySchnorr(hash, sig));

    // An invalid keypair leaves the output as it was.
    std::array<unsigned char, 64> untouched;
    untouched.fill(0xAB);
    EXPECT_FALSE(KeyPair().SignSchnorr(hash, untouched, aux));
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](unsigned char b) { return b == 0xAB; }));
}

TEST(KeyPair, SignsThePublishedVectors)
{
    int signed_rows = 0;
    for (const auto& row : key_vectors::SCHNORR_ROWS) {
        const uint256 msg = U256(row.message);
        const std::vector<unsigned char> expected = HexBytes(row.signature);
        const XOnlyPubKey pubkey{HexBytes(row.public_key)};
        EXPECT_EQ(pubkey.VerifySchnorr(msg, expected), row.valid) << row.index;
        if (!row.secret_key) continue;
        const CKey key = KeyFromHex(row.secret_key);
        ASSERT_TRUE(key.IsValid()) << row.index;
        EXPECT_EQ(XOnlyPubKey{key.GetPubKey()}, pubkey) << row.index;
        std::array<unsigned char, 64> sig;
        ASSERT_TRUE(key.ComputeKeyPair(nullptr).SignSchnorr(msg, sig, U256(row.aux_rand))) << row.index;
        EXPECT_EQ(ToHexText(sig), row.signature) << row.index;
        ++signed_rows;
    }
    EXPECT_GE(signed_rows, 4);
}

TEST(KeyPair, WrongSignatureLengthsStopTheProgram)
{
    const CKey key = GenerateRandomKey();
    const KeyPair keypair = key.ComputeKeyPair(nullptr);
    std::array<unsigned char, 63> short_sig{};
    EXPECT_DEATH(keypair.SignSchnorr(ONE, short_sig, ONE), "sig.size\\(\\) == 64");
    const XOnlyPubKey pubkey{key.GetPubKey()};
    EXPECT_DEATH(pubkey.VerifySchnorr(ONE, short_sig), "sig.size\\(\\) == 64");
}
