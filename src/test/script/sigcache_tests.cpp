#include <script/sigcache.h>
#include <test/script/fake_checker.h>
#include <test/script/raw_signer.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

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
        const RawSigner signer{0x22};
        pubkey = signer.PubKey();
        sig = signer.SignECDSA(Hash(), 1);
    }

    uint256 Hash() const { return SignatureHash(code, mtx, 0, 1, 0, SigVersion::BASE); }

    /** The cache entry of the signature without its hash-type byte, as the checker looks it up. */
    uint256 EntryIn(const SignatureCache& cache) const
    {
        uint256 entry;
        cache.EcdsaEntry(entry, Hash(), std::span{sig}.first(sig.size() - 1), CPubKey{pubkey});
        return entry;
    }
};

/** Counts the checks that miss the cache and so run the curve library. */
class CountingCachingChecker : public CachingTransactionSignatureChecker
{
public:
    CountingCachingChecker(const CTransaction* tx, bool store, SignatureCache& cache, const PrecomputedTransactionData& data)
        : CachingTransactionSignatureChecker(tx, 0, 0, store, cache, data), m_cache(cache)
    {
    }
    mutable int verifications{0};

protected:
    bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const override
    {
        uint256 entry;
        m_cache.EcdsaEntry(entry, sighash, sig, pubkey);
        if (!m_cache.Contains(entry, false)) ++verifications;
        return CachingTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash);
    }

private:
    SignatureCache& m_cache;
};

/** In a two-slot table, an entry whose eight positions are all the given slot (the top bit of each 32-bit word picks it). */
uint256 EntryInSlot(int slot)
{
    uint256 entry;
    std::fill(entry.begin(), entry.end(), slot == 0 ? 0x01 : 0xff);
    return entry;
}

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
    const uint256 entry = in.EntryIn(cache);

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

TEST(SignatureCache, LogsItsCapacity)
{
    LogCapture capture;
    ASSERT_TRUE(capture.started());
    const SignatureCache big{16 << 20};
    EXPECT_EQ(capture.Count("Using 16 MiB out of 16 MiB requested for signature cache, able to store 524288 elements"), 1U);

    SignatureCache tiny{0};
    EXPECT_EQ(capture.Count("Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements"), 1U);
    tiny.Add(EntryInSlot(0));
    tiny.Add(EntryInSlot(1));
    EXPECT_TRUE(tiny.Contains(EntryInSlot(0), false));
    EXPECT_TRUE(tiny.Contains(EntryInSlot(1), false));
}

TEST(CachingChecker, VerifiesAgainWithoutStoreAndTrustsHits)
{
    SignatureCache cache{0}; // two slots, so reuse of a slot can be forced
    const SignedInput in;
    const CTransaction tx{in.mtx};
    const PrecomputedTransactionData data{tx};
    const uint256 entry = in.EntryIn(cache);

    const CountingCachingChecker no_store(&tx, false, cache, data);
    EXPECT_TRUE(no_store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_TRUE(no_store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_EQ(no_store.verifications, 2);

    const CountingCachingChecker store(&tx, true, cache, data);
    EXPECT_TRUE(store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_TRUE(store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_EQ(store.verifications, 1);

    // A hit without store marks the slot reusable; the entry stays findable until the slot is taken.
    EXPECT_TRUE(no_store.CheckECDSASignature(in.sig, in.pubkey, in.code, SigVersion::BASE));
    EXPECT_EQ(no_store.verifications, 2);
    EXPECT_TRUE(cache.Contains(entry, false));
    const int slot = entry.begin()[3] >> 7; // its first position, free when it was added
    cache.Add(EntryInSlot(1 - slot));
    EXPECT_TRUE(cache.Contains(entry, false));
    cache.Add(EntryInSlot(slot));
    EXPECT_FALSE(cache.Contains(entry, false));

    // A hit is trusted without verifying: an entry for a wrong signature makes the checker accept it.
    Bytes bad = in.sig;
    bad[10] ^= 1;
    EXPECT_FALSE(store.CheckECDSASignature(bad, in.pubkey, in.code, SigVersion::BASE));
    uint256 bad_entry;
    cache.EcdsaEntry(bad_entry, in.Hash(), std::span{bad}.first(bad.size() - 1), CPubKey{in.pubkey});
    cache.Add(bad_entry);
    EXPECT_TRUE(store.CheckECDSASignature(bad, in.pubkey, in.code, SigVersion::BASE));
}
