/*
 * Drives MuSig2 signing of taproot inputs from first nonces to a verified signature, and feeds the
 * signing code incomplete or crafted data. MuSigSpend builds one output with its transaction and
 * gives each signer a provider and a nonce store; Pass runs one signer over a SignatureData, and
 * MergeMuSig2 unites the results. The order matters: all public nonces must be merged before
 * partial signatures are made, and all partial signatures before the final one. The later tests
 * call SignMuSig2 or a creator directly, some with RecordingCreator, to see which steps are
 * requested.
 */
#include <script/musig_signing.h>

#include <addresstype.h>
#include <musig.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <script/verify_flags.h>
#include <test/script/signing_test_util.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Tweaks = std::vector<std::pair<uint256, bool>>;
constexpr CAmount AMOUNT{50'000};

// Where the aggregate stands in the output: as internal key without a tree, as internal key beside
// a leaf, inside a leaf under another internal key, or as the parent of an internal key derived at
// 1/5.
enum class Spend { KEY_NO_TREE, KEY_WITH_TREE, SCRIPT_LEAF, KEY_DERIVED };

// Takes the steps in order, so {1, 5} is child 5 of child 1. Steps must be below 0x80000000, since
// a public key has no hardened children.
CPubKey Derived(const CPubKey& aggregate, const std::vector<uint32_t>& path)
{
    CExtPubKey extpub{MuSig2AggregateXpub(aggregate)};
    for (const uint32_t step : path) {
        CExtPubKey child;
        extpub.Derive(child, step);
        extpub = child;
    }
    return extpub.pubkey;
}

// The fingerprint is the first 4 bytes of the aggregate's key id, as in BIP32. It ties an origin
// to this aggregate; an origin with another fingerprint is skipped by SignMuSig2.
KeyOrigin OriginUnder(const CPubKey& aggregate, std::vector<uint32_t> path)
{
    KeyOrigin origin;
    const CKeyID id{aggregate.GetID()};
    std::copy(id.begin(), id.begin() + 4, origin.fingerprint.begin());
    origin.path = std::move(path);
    return origin;
}

Bytes XOnlyBytes(const XOnlyPubKey& key) { return Bytes(key.begin(), key.end()); }

/**
 * Signers of one MuSig2 aggregate spending one taproot output, each with its own provider and
 * nonce store, passing SignatureData between passes as PSBT holders would.
 */
struct MuSigSpend {
    std::vector<CKey> keys;
    std::vector<CPubKey> pubkeys;
    CPubKey aggregate;
    XOnlyPubKey signing_key; // the key the aggregate signs for, before any taproot tweak
    // Set for SCRIPT_LEAF alone; SigHash and Finished take its presence as the sign of a script
    // path spend.
    std::optional<uint256> leaf_hash;
    TaprootBuilder builder;
    CScript output;
    // A deque, because the providers keep pointers to its elements: emplace_back leaves those
    // valid, while a growing vector would move them.
    std::deque<MuSig2SessionStore> stores;
    std::vector<FlatSigningProvider> providers;
    CMutableTransaction tx;
    PrecomputedTransactionData txdata;
    int hash_type;

    MuSigSpend(size_t signers, Spend spend, int hash_type_in) : hash_type{hash_type_in}
    {
        for (size_t i = 0; i < signers; ++i) {
            keys.push_back(FixedKey(static_cast<unsigned char>(0x21 + i)));
            pubkeys.push_back(keys.back().GetPubKey());
        }
        // Key aggregation depends on the order of the keys, so the providers below are given this
        // same list.
        aggregate = *AggregateMuSig2Keys(pubkeys);
        const std::vector<uint32_t> path{1, 5};
        const CPubKey derived{Derived(aggregate, path)};
        signing_key = XOnlyPubKey{spend == Spend::KEY_DERIVED ? derived : aggregate};
        if (spend == Spend::SCRIPT_LEAF) {
            const CScript leaf{CScript{} << XOnlyBytes(signing_key) << OP_CHECKSIG};
            // The hash must cover the same bytes and leaf version as AddLeaf, because signatures
            // are later looked up by this hash together with the key.
            leaf_hash = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, Bytes(leaf.begin(), leaf.end()));
            builder.AddLeaf(0, Bytes(leaf.begin(), leaf.end()), TAPROOT_LEAF_TAPSCRIPT);
            // No provider holds the private key of 0x69, so the key path cannot be signed and the
            // spend has to go through the leaf.
            builder.FinishWithInternalKey(XOnlyPubKey{FixedKey(0x69).GetPubKey()});
        } else {
            if (spend == Spend::KEY_WITH_TREE) builder.AddLeaf(0, Bytes{OP_1}, TAPROOT_LEAF_TAPSCRIPT);
            builder.FinishWithInternalKey(signing_key);
        }
        output = GetScriptForDestination(builder.GetOutputKey());
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{Bytes(32, 0x0a)}), 0});
        tx.vout.emplace_back(40'000, CScript{} << OP_TRUE);
        // Taproot signatures commit to the amounts and scripts of the spent outputs, so this has
        // to wait until output is known.
        txdata.Init(tx, {CTxOut{AMOUNT, output}}, true);

        for (size_t i = 0; i <= signers; ++i) {
            // The last provider belongs to an observer who holds no key.
            FlatSigningProvider provider;
            if (i < signers) provider.keys[pubkeys[i].GetID()] = keys[i];
            provider.musig2_participants[aggregate] = pubkeys;
            provider.taproot_trees[builder.GetOutputKey()] = builder;
            // Links the derived internal key to the aggregate; without this origin a signer sees a
            // key that is not the one its participants list is stored under.
            if (spend == Spend::KEY_DERIVED) provider.origins[derived.GetID()] = {derived, OriginUnder(aggregate, path)};
            provider.musig2_nonces = &stores.emplace_back();
            providers.push_back(std::move(provider));
        }
    }

    MutableTransactionSignatureCreator Creator() const { return {tx, 0, AMOUNT, &txdata, hash_type}; }
    // Works on its own copy, so the caller can hand the same data to several signers; the result
    // holds the old entries with the new ones. It can be const although a pass changes the
    // signer's nonce store, as that is reached through a pointer.
    SignatureData Pass(size_t who, SignatureData sigdata) const
    {
        ProduceSignature(providers[who], Creator(), output, sigdata);
        return sigdata;
    }
    uint256 SigHash() const
    {
        ScriptExecutionData execdata;
        // There is no annex, and 0xFFFFFFFF below means that no OP_CODESEPARATOR was executed. The
        // init flags must be set, as the hash function relies on them to know that these fields
        // are filled in.
        execdata.m_annex_init = true;
        if (leaf_hash) {
            execdata.m_codeseparator_pos_init = true;
            execdata.m_codeseparator_pos = 0xFFFFFFFF;
            execdata.m_tapleaf_hash_init = true;
            execdata.m_tapleaf_hash = *leaf_hash;
        }
        uint256 hash;
        SignatureHashSchnorr(hash, execdata, tx, 0, static_cast<uint8_t>(hash_type), leaf_hash ? SigVersion::TAPSCRIPT : SigVersion::TAPROOT,
                             txdata, MissingDataBehavior::FAIL_CHECK);
        return hash;
    }
    /** Where a finished signature lands and the key it must verify under. */
    std::pair<Bytes, XOnlyPubKey> Finished(const SignatureData& sigdata) const
    {
        // A key path signature verifies under the tweaked output key, a leaf signature under the
        // key written in the leaf. A missing leaf signature comes back as empty bytes, which the
        // caller's size check catches.
        if (!leaf_hash) return {sigdata.taproot_key_path_sig, builder.GetOutputKey()};
        const auto it{sigdata.taproot_script_sigs.find({signing_key, *leaf_hash})};
        return {it == sigdata.taproot_script_sigs.end() ? Bytes{} : it->second, signing_key};
    }
};

/** What a PSBT combiner would unite: every participant's nonces and partial signatures. */
void MergeMuSig2(SignatureData& into, const SignatureData& from)
{
    // insert keeps an entry that is already there, so merging the same signer twice changes
    // nothing. A slot is the pair of key and leaf hash.
    for (const auto& [slot, nonces] : from.musig2_pubnonces) into.musig2_pubnonces[slot].insert(nonces.begin(), nonces.end());
    for (const auto& [slot, sigs] : from.musig2_partial_sigs) into.musig2_partial_sigs[slot].insert(sigs.begin(), sigs.end());
}

/** Counts the creator's MuSig2 calls and records what the aggregation step was asked; makes nothing. */
class RecordingCreator final : public BaseSignatureCreator
{
public:
    mutable int calls{0};
    mutable std::vector<std::pair<CPubKey, Tweaks>> aggregations;

    const BaseSignatureChecker& Checker() const override { return DUMMY_SIGNATURE_CHECKER; }
    bool CreateSig(const SigningProvider&, Bytes&, const CKeyID&, const CScript&, SigVersion) const override { return false; }
    bool CreateSchnorrSig(const SigningProvider&, Bytes&, const XOnlyPubKey&, const uint256*, const uint256*, SigVersion) const override { return false; }
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider&, const CPubKey&, const CPubKey&, const CPubKey&, const uint256*, const uint256*,
                                           SigVersion, const SignatureData&) const override
    {
        ++calls;
        return {};
    }
    bool CreateMuSig2PartialSig(const SigningProvider&, uint256&, const CPubKey&, const CPubKey&, const CPubKey&, const uint256*, const Tweaks&,
                                SigVersion, const SignatureData&) const override
    {
        ++calls;
        return false;
    }
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>&, std::vector<uint8_t>&, const CPubKey&, const CPubKey& plain, const uint256*,
                                  const Tweaks& tweaks, SigVersion, const SignatureData&) const override
    {
        ++calls;
        // Records the key after any tweaks, next to the tweaks that lead to it. Returning false
        // means no signature was made.
        aggregations.emplace_back(plain, tweaks);
        return false;
    }
};

struct PassCase {
    size_t signers;
    Spend spend;
    int hash_type;
};

} // namespace

class MuSig2AcrossPasses : public ::testing::TestWithParam<PassCase>
{
};

TEST_P(MuSig2AcrossPasses, NoncesThenPartialSignaturesThenTheSignature)
{
    const PassCase c{GetParam()};
    MuSigSpend spend{c.signers, c.spend, c.hash_type};
    const uint256 leaf{spend.leaf_hash.value_or(uint256{})};

    SignatureData merged;
    std::vector<SignatureData> first;
    // Round one: each signer starts from empty data and knows nothing of the others, so its result
    // must hold its own nonce and no more.
    for (size_t i = 0; i < c.signers; ++i) {
        first.push_back(spend.Pass(i, {}));
        ASSERT_EQ(first[i].musig2_pubnonces.size(), 1U);
        const auto& [slot, nonces] = *first[i].musig2_pubnonces.begin();
        EXPECT_EQ(slot.second, leaf);
        // In a key path spend the slot carries the tweaked output key and a zero leaf hash, not
        // the internal key.
        EXPECT_EQ(XOnlyPubKey{slot.first}, spend.leaf_hash ? spend.signing_key : XOnlyPubKey{spend.builder.GetOutputKey()});
        ASSERT_EQ(nonces.size(), 1U);
        // A public nonce is two compressed points of 33 bytes.
        EXPECT_EQ(nonces.at(spend.pubkeys[i]).size(), 66U);
        EXPECT_EQ(spend.stores[i].size(), 1U);
        MergeMuSig2(merged, first[i]);
    }
    if (c.spend == Spend::KEY_DERIVED) {
        EXPECT_TRUE(first[0].taproot_misc_pubkeys.contains(spend.signing_key));
    }

    // Someone without a key still leaves the (empty) entry for the pair.
    const SignatureData observed{spend.Pass(c.signers, {})};
    ASSERT_EQ(observed.musig2_pubnonces.size(), 1U);
    EXPECT_TRUE(observed.musig2_pubnonces.begin()->second.empty());

    // Starts from the merged nonces, since the final step needs them as well as the partial
    // signatures.
    SignatureData partial_round{merged};
    for (size_t i = 0; i < c.signers; ++i) {
        const SignatureData signed_by{spend.Pass(i, merged)};
        ASSERT_EQ(signed_by.musig2_partial_sigs.size(), 1U);
        EXPECT_TRUE(signed_by.musig2_partial_sigs.begin()->second.contains(spend.pubkeys[i]));
        // The secret nonce is dropped once used: signing twice with it would reveal the private
        // key.
        EXPECT_TRUE(spend.stores[i].empty());
        // Again: the session is gone, so no second partial signature and no fresh nonces.
        const SignatureData again{spend.Pass(i, signed_by)};
        EXPECT_EQ(again.musig2_partial_sigs, signed_by.musig2_partial_sigs);
        EXPECT_EQ(again.musig2_pubnonces, signed_by.musig2_pubnonces);
        MergeMuSig2(partial_round, signed_by);
    }

    // Signer 0 finishes although its store is empty, as aggregation needs only public data.
    const SignatureData final_round{spend.Pass(0, partial_round)};
    EXPECT_TRUE(final_round.complete);
    const auto [sig, key] = spend.Finished(final_round);
    ASSERT_EQ(sig.size(), c.hash_type == 0 ? 64U : 65U);
    if (c.hash_type != 0) {
        EXPECT_EQ(sig.back(), 0x01);
    }
    // The signature is checked against a separately computed hash first, without the hash type
    // byte that may follow its 64 bytes; then the whole witness goes through the interpreter.
    EXPECT_TRUE(key.VerifySchnorr(spend.SigHash(), std::span{sig}.first(64)));
    EXPECT_TRUE(VerifyScript(final_round.scriptSig, spend.output, &final_round.scriptWitness, StandardScriptVerifyFlags, spend.Creator().Checker()));
}

INSTANTIATE_TEST_SUITE_P(Spends, MuSig2AcrossPasses,
                         ::testing::Values(PassCase{2, Spend::KEY_NO_TREE, 0}, PassCase{3, Spend::KEY_WITH_TREE, 1},
                                           PassCase{2, Spend::SCRIPT_LEAF, 1}, PassCase{3, Spend::SCRIPT_LEAF, 0},
                                           PassCase{2, Spend::KEY_DERIVED, 1}, PassCase{3, Spend::KEY_DERIVED, 0}));

TEST(SignMuSig2, SkipsEmptyAggregatesAndOriginsOfOtherAggregates)
{
    const MuSigSpend spend{2, Spend::KEY_NO_TREE, 0};
    FlatSigningProvider provider;
    // These origins let the test count what SignMuSig2 adds: the entry for other_key plus two
    // participants makes 3 below.
    for (const CPubKey& participant : spend.pubkeys) provider.origins[participant.GetID()] = {participant, KeyOrigin{{1, 2, 3, 4}, {7}}};
    const XOnlyPubKey other_key{Derived(spend.aggregate, {2})};
    Bytes sig;

    RecordingCreator creator;
    SignatureData empty_list;
    empty_list.musig2_pubkeys[spend.aggregate] = {};
    EXPECT_TRUE(SignMuSig2(creator, empty_list, provider, sig, other_key, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_EQ(creator.calls, 0);
    EXPECT_TRUE(empty_list.musig2_pubnonces.empty());

    // The script key's origin names another fingerprint: skipped, but the participants' origins are kept.
    SignatureData foreign;
    foreign.musig2_pubkeys[spend.aggregate] = spend.pubkeys;
    foreign.taproot_misc_pubkeys[other_key] = {{}, KeyOrigin{{9, 9, 9, 9}, {2}}};
    EXPECT_TRUE(SignMuSig2(creator, foreign, provider, sig, other_key, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_EQ(creator.calls, 0);
    EXPECT_EQ(foreign.taproot_misc_pubkeys.size(), 3U);
    EXPECT_TRUE(foreign.musig2_pubnonces.empty());

    // A hardened step cannot be taken from a public key: false, with what was added kept.
    SignatureData hardened;
    hardened.musig2_pubkeys[spend.aggregate] = spend.pubkeys;
    // The fingerprint matches this time, so the derivation is tried and fails at hardened step 2.
    hardened.taproot_misc_pubkeys[other_key] = {{}, OriginUnder(spend.aggregate, {0x80000002})};
    EXPECT_FALSE(SignMuSig2(creator, hardened, provider, sig, other_key, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_TRUE(hardened.taproot_misc_pubkeys.contains(XOnlyPubKey{spend.pubkeys[0]}));
    EXPECT_EQ(creator.calls, 0);
}

TEST(SignMuSig2, TweaksFollowTheRootAndTheDerivation)
{
    const MuSigSpend spend{2, Spend::KEY_NO_TREE, 0};
    const XOnlyPubKey aggregate_key{spend.aggregate};
    SignatureData sigdata;
    sigdata.musig2_pubkeys[spend.aggregate] = spend.pubkeys;
    Bytes sig;
    RecordingCreator creator;

    const uint256 zero_root;
    // A root pointer asks for the taproot tweak, a null one for none, as the two recorded
    // aggregations show. Both calls return true although the creator makes nothing: a signature
    // that is not ready yet is not an error.
    ASSERT_TRUE(SignMuSig2(creator, sigdata, EMPTY_SIGNING_PROVIDER, sig, aggregate_key, &zero_root, nullptr, SigVersion::TAPROOT));
    ASSERT_TRUE(SignMuSig2(creator, sigdata, EMPTY_SIGNING_PROVIDER, sig, aggregate_key, nullptr, nullptr, SigVersion::TAPROOT));
    ASSERT_EQ(creator.aggregations.size(), 2U);
    // 32 zero bytes: the tweak of the key alone, not one committing to a zero root.
    EXPECT_EQ(creator.aggregations[0].second, (Tweaks{{aggregate_key.ComputeTapTweakHash(nullptr), true}}));
    const auto tweaked{aggregate_key.CreateTapTweak(nullptr)};
    EXPECT_EQ(XOnlyPubKey{creator.aggregations[0].first}, tweaked->first);
    EXPECT_TRUE(creator.aggregations[1].second.empty());
    EXPECT_EQ(creator.aggregations[1].first, spend.aggregate);

    // An origin that derives to another key than the one in the script: a refused request, not a crash.
    SignatureData crafted{sigdata};
    const XOnlyPubKey unrelated{FixedKey(0x77).GetPubKey()};
    // The fingerprint matches the aggregate, but child 3 is not the unrelated key, so the check
    // after derivation throws.
    crafted.taproot_misc_pubkeys[unrelated] = {{}, OriginUnder(spend.aggregate, {3})};
    EXPECT_THROW(SignMuSig2(creator, crafted, EMPTY_SIGNING_PROVIDER, sig, unrelated, nullptr, nullptr, SigVersion::TAPROOT), NonFatalCheckError);
}

TEST(MutableTransactionSignatureCreator, MuSig2NonceOnlyWhenTheSecretIsKept)
{
    MuSigSpend spend{2, Spend::KEY_NO_TREE, 0};
    SignatureData sigdata;
    sigdata.musig2_pubkeys[spend.aggregate] = spend.pubkeys;
    const auto creator{spend.Creator()};
    const CPubKey plain{spend.aggregate};
    const auto nonce = [&](const FlatSigningProvider& provider) {
        return creator.CreateMuSig2Nonce(provider, spend.aggregate, plain, spend.pubkeys[0], nullptr, nullptr, SigVersion::TAPROOT, sigdata);
    };
    // Without a store the secret could not be kept for the second round, so a public nonce would
    // be useless and none is made.
    FlatSigningProvider no_store{spend.providers[0]};
    no_store.musig2_nonces = nullptr;
    EXPECT_TRUE(nonce(no_store).empty());
    EXPECT_EQ(nonce(spend.providers[0]).size(), 66U);
    // The session already holds a secret that may have been shared: no second one.
    EXPECT_TRUE(nonce(spend.providers[0]).empty());
    EXPECT_EQ(spend.stores[0].size(), 1U);
}

TEST(MutableTransactionSignatureCreator, CraftedMuSig2RecordsAreRefusedQuietly)
{
    MuSigSpend spend{2, Spend::KEY_NO_TREE, 1};
    const SignatureData first{spend.Pass(0, {})};
    const auto slot{first.musig2_pubnonces.begin()->first};
    const CPubKey& p0{spend.pubkeys[0]};
    const CPubKey& p1{spend.pubkeys[1]};

    // In order: an empty participants list; nonces of 65 bytes, one short; a participant listed
    // twice, with a genuine nonce from p0 only; partial signatures without any nonces.
    std::vector<SignatureData> crafted(4);
    crafted[0].musig2_pubkeys[spend.aggregate] = {};
    crafted[1].musig2_pubnonces[slot] = {{p0, Bytes(65, 2)}, {p1, Bytes(65, 3)}};
    crafted[2].musig2_pubkeys[spend.aggregate] = {p0, p0, p1};
    crafted[2].musig2_pubnonces[slot] = {{p0, first.musig2_pubnonces.at(slot).at(p0)}};
    crafted[3].musig2_partial_sigs[slot] = {{p0, uint256{Bytes(32, 1)}}, {p1, uint256{Bytes(32, 2)}}};
    for (const SignatureData& sigdata : crafted) {
        // Each record goes to both signers. An exception would fail the test just as a completed
        // signature would. The stores are shared by all passes, so signer 0 still has the session
        // opened by the first one.
        for (size_t who = 0; who < 2; ++who) EXPECT_FALSE(spend.Pass(who, sigdata).complete);
    }
}
