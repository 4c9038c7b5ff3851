#include <script/sigcache.h>
#include <test/script/fake_checker.h>

#include <gtest/gtest.h>

#include <secp256k1.h>

#include <array>

namespace {

struct SignedInput {
    CMutableTransaction mtx;
    Bytes pubkey;
    Bytes sig; // DER with the hash type
    CScript code{HexScript("51")};

    SignedInput()
    {
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), 0}, CScript{}, 0);
        mtx.vout.emplace_back(900, HexScript("51"));
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> secret;
        secret.fill(0x22);
        secp256k1_pubkey pub;
        EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()));
        pubkey.resize(33);
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(ctx, pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        const uint256 hash = SignatureHash(code, mtx, 0, 1, 0, SigVersion::BASE);
        secp256k1_ecdsa_signature s;
        EXPECT_TRUE(secp256k1_ecdsa_sign(ctx, &s, hash.begin(), secret.data(), nullptr, nullptr));
        sig.resize(72);
        len = sig.size();
        secp256k1_ecdsa_signature_serialize_der(ctx, sig.data(), &len, &s);
        sig.resize(len);
        sig.push_back(1);
        secp256k1_context_destroy(ctx);
    }
};

} // namespace

TEST(SignatureCache, EntriesAreSaltedPerSchemeAndCache)
{
    SignatureCache a{1 << 20};
    const SignatureCache b{1 << 20};
    const SignedInput in;
    const CPubKey pubkey{in.pubkey};
    const XOnlyPubKey xonly{pubkey};
    const uint256 hash;
    uint256 ecdsa;
    uint256 schnorr;
    uint256 other;
    a.EcdsaEntry(ecdsa, hash, in.sig, pubkey);
    a.SchnorrEntry(schnorr, hash, in.sig, xonly);
    b.EcdsaEntry(other, hash, in.sig, pubkey);
    EXPECT_NE(ecdsa, schnorr);
    EXPECT_NE(ecdsa, other);
    EXPECT_FALSE(a.Contains(ecdsa, false));
    a.Add(ecdsa);
    EXPECT_TRUE(a.Contains(ecdsa, true));
    EXPECT_TRUE(a.Contains(ecdsa, false)); // findable until its slot is reused
}

TEST(CachingChecker, StoresOnlySuccessesAndOnlyWhenAsked)
{
    SignatureCache cache{1 << 20};
    const SignedInput in;
    const CTransaction tx{in.mtx};
    const PrecomputedTransactionData data{tx};
    const uint256 hash = SignatureHash(in.code, tx, 0, 1, 0, SigVersion::BASE);
    uint256 entry;
    cache.EcdsaEntry(entry, hash, std::span{in.sig}.first(in.sig.size() - 1), CPubKey{in.pubkey});

    const CachingTransactionSignatureChecker no_store(&tx, 0, 0, false, cache, data);
    EXPECT_TRUE(no_store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_FALSE(cache.Contains(entry, false));

    Bytes bad = in.sig;
    bad[10] ^= 1;
    const CachingTransactionSignatureChecker store(&tx, 0, 0, true, cache, data);
    EXPECT_FALSE(store.CheckECDSASignature(bad, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_TRUE(store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_TRUE(cache.Contains(entry, false));
    EXPECT_TRUE(no_store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
}
