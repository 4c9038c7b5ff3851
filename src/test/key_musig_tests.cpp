/*
 * Runs MuSig2 signing as a group of signers would: aggregate the public keys, create a nonce for
 * each signer, make partial signatures and combine them. A shared session fixture prepares
 * everything up to the nonces, and the tests then supply broken inputs or repeat a step. The
 * central rule is that a secret nonce is consumed by signing, so the order of calls matters. The
 * last test measures the locked pool to see which secrets occupy it and when they are released.
 */
#include <key.h>

#include <musig.h>
#include <pubkey.h>
#include <test/script/signing_test_util.h>
#include <test/util/locked_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using NonceMap = std::map<CPubKey, std::vector<uint8_t>>;

const uint256 SIGHASH{Bytes(32, 0x5a)};

// Requires a valid holder and at least one nonzero byte in its record.
bool Filled(MuSig2SecNonce& holder)
{
    const auto* record{reinterpret_cast<const unsigned char*>(holder.NoncePtr())};
    return holder.IsValid() && std::any_of(record, record + MuSig2SecNonce::SIZE, [](unsigned char b) { return b != 0; });
}

/** Signers with fixed keys, their aggregate, and one round of nonces over SIGHASH. */
struct Session {
    std::vector<CKey> keys;
    std::vector<CPubKey> pubkeys;
    CPubKey aggregate;
    // Runs parallel to keys and pubkeys: index i is the same signer in all three.
    std::vector<MuSig2SecNonce> secnonces;
    // Sorted by public key, so the first entry need not belong to signer 0.
    NonceMap pubnonces;

    // The order is fixed by the data: a nonce is bound to the aggregate and the full key list, so
    // both must be complete before the second loop starts.
    explicit Session(size_t signers)
    {
        for (size_t i = 0; i < signers; ++i) {
            keys.push_back(FixedKey(static_cast<unsigned char>(0x31 + i)));
            pubkeys.push_back(keys.back().GetPubKey());
        }
        aggregate = *AggregateMuSig2Keys(pubkeys);
        secnonces.resize(signers);
        for (size_t i = 0; i < signers; ++i) pubnonces[pubkeys[i]] = keys[i].CreateMuSig2Nonce(secnonces[i], SIGHASH, aggregate, pubkeys);
    }
    // Takes the nonce map from the caller, so a test can pass a broken one while everything else
    // stays as in the session. Success uses up the secret nonce of signer i.
    std::optional<uint256> Sign(size_t i, const NonceMap& nonces) { return keys[i].CreateMuSig2PartialSig(SIGHASH, aggregate, pubkeys, nonces, secnonces[i], {}); }
};

} // namespace

TEST(CKeyMuSig2, NonceFillsTheHolderOrGivesNothing)
{
    Session session{2};
    for (size_t i = 0; i < 2; ++i) {
        // A public nonce is two compressed points of 33 bytes each.
        EXPECT_EQ(session.pubnonces.at(session.pubkeys[i]).size(), 66U);
        EXPECT_TRUE(Filled(session.secnonces[i]));
    }

    // An x coordinate of 32 bytes ff exceeds the field prime, so no curve point matches, although
    // length and leading byte have the right form.
    Bytes off_curve(33, 0xff);
    off_curve[0] = 0x02;
    const CKey& key{session.keys[0]};
    // A list with an unusable key, one that lacks the second signer, and an empty one.
    const std::vector<std::vector<CPubKey>> bad_lists{{session.pubkeys[0], CPubKey{off_curve}}, {session.pubkeys[0]}, {}};
    for (const auto& participants : bad_lists) {
        MuSig2SecNonce holder;
        EXPECT_TRUE(key.CreateMuSig2Nonce(holder, SIGHASH, session.aggregate, participants).empty());
        EXPECT_FALSE(Filled(holder));
    }
}

TEST(CKeyMuSig2, PartialSignaturesNeedOneGoodNoncePerParticipant)
{
    Session session{2};
    const CKey outsider{FixedKey(0x44)};
    // One nonce for two participants; the next two maps keep both entries but make one of them 67
    // or 65 bytes long.
    NonceMap short_map{*session.pubnonces.begin()};
    NonceMap long_nonce{session.pubnonces};
    long_nonce.begin()->second.push_back(0);
    NonceMap short_nonce{session.pubnonces};
    short_nonce.begin()->second.pop_back();
    for (const NonceMap& nonces : {short_map, long_nonce, short_nonce}) {
        EXPECT_FALSE(session.Sign(0, nonces));
        // Refused before the library saw the holder: it can still sign.
        EXPECT_TRUE(session.secnonces[0].IsValid());
    }
    // The key is not among the participants. This refusal must spare the holder too, since signer
    // 0 signs with it in the loop below.
    EXPECT_FALSE(outsider.CreateMuSig2PartialSig(SIGHASH, session.aggregate, session.pubkeys, session.pubnonces, session.secnonces[0], {}));

    std::map<CPubKey, uint256> partial_sigs;
    for (size_t i = 0; i < 2; ++i) {
        const auto partial{session.Sign(i, session.pubnonces)};
        ASSERT_TRUE(partial);
        partial_sigs[session.pubkeys[i]] = *partial;
    }
    // Aggregation verifies every partial signature first; the result must verify under the aggregate.
    const auto signature{CombineMuSig2PartialSigs(session.pubkeys, session.aggregate, {}, SIGHASH, session.pubnonces, partial_sigs)};
    ASSERT_TRUE(signature);
    EXPECT_TRUE(XOnlyPubKey{session.aggregate}.VerifySchnorr(SIGHASH, *signature));
}

TEST(CKeyMuSig2, ASecretNonceNeverSignsTwice)
{
    Session session{2};
    ASSERT_TRUE(session.Sign(0, session.pubnonces));
    EXPECT_FALSE(session.secnonces[0].IsValid());
    EXPECT_FALSE(session.Sign(0, session.pubnonces));

    // A holder that no nonce generation filled is refused, not handed to the library.
    MuSig2SecNonce blank;
    EXPECT_FALSE(session.keys[0].CreateMuSig2PartialSig(SIGHASH, session.aggregate, session.pubkeys, session.pubnonces, blank, {}));
}

TEST(CKeyMuSig2, SessionRandomnessAndKeypairComeFromTheLockedPool)
{
    const CKey key{FixedKey(0x31)};
    const std::vector<CPubKey> participants{key.GetPubKey(), FixedKey(0x32).GetPubKey()};
    const CPubKey aggregate{*AggregateMuSig2Keys(participants)};
    {
        // Created before the pool runs dry, so the exceptions come from the calls and not from the
        // holder's own storage.
        MuSig2SecNonce holder;
        const ScopedTestPool dry{false};
        EXPECT_THROW(key.CreateMuSig2Nonce(holder, SIGHASH, aggregate, participants), std::bad_alloc);
        // Throws even with an empty nonce map, so the allocation is attempted before the nonces
        // could lead to a refusal.
        EXPECT_THROW(key.CreateMuSig2PartialSig(SIGHASH, aggregate, participants, {}, holder, {}), std::bad_alloc);
    }

    // Declared before the session, which therefore allocates from this pool and is destroyed
    // first.
    const ScopedTestPool pool{true};
    size_t holder_block;
    {
        // Measures what one holder takes from the pool instead of assuming its size; the probe
        // gives it back at the end of the scope.
        const size_t before{pool.Stats().used};
        const MuSig2SecNonce probe;
        holder_block = pool.Stats().used - before;
    }
    Session session{2};
    // Two keys and two stored nonces: the randomness went back after each call.
    const size_t stored{pool.Stats().used};
    EXPECT_EQ(stored, 2 * 32 + 2 * holder_block);
    ASSERT_TRUE(session.Sign(0, session.pubnonces));
    // Signing releases the holder's block and keeps nothing of its own; the refused second attempt
    // leaves the figure unchanged.
    EXPECT_EQ(pool.Stats().used, stored - holder_block);
    ASSERT_FALSE(session.Sign(0, session.pubnonces));
    EXPECT_EQ(pool.Stats().used, stored - holder_block);
}
