/*
 * Checks how signing data is read back from a transaction, merged, looked up and written to an
 * input. The extraction tests take a fresh ThreeKeys fixture, sign its single input, place the
 * signatures in scriptSig or witness by hand, and compare what DataFromTransaction recovers.
 * Signing can come before the input is filled because signature hashes leave out scriptSig and
 * witness contents. The remaining tests build SignatureData records directly, using
 * CountingCreator where it matters whether a signature was requested or reused.
 */
#include <addresstype.h>
#include <key.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signing_bytes.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Sign and the spent outputs must use this same value: a witness v0 signature hash commits to the
// amount, so a difference would make such a signature fail. The legacy hash does not cover it.
constexpr CAmount AMOUNT{70'000};

CMutableTransaction SpendingTransaction()
{
    CMutableTransaction tx;
    // One input means that 0 is the one valid input index; the death test relies on 1 being just
    // past the end.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{Bytes(32, 0x02)}), 1});
    tx.vout.emplace_back(60'000, CScript{} << OP_TRUE);
    return tx;
}

/** Three keys, the provider holding them, and signatures for the transaction's only input. */
struct ThreeKeys {
    CKey keys[3]{FixedKey(0x41), FixedKey(0x42), FixedKey(0x43)};
    FlatSigningProvider provider;
    CScript multisig;
    CMutableTransaction tx{SpendingTransaction()};

    ThreeKeys()
    {
        for (const CKey& key : keys) provider.keys[key.GetPubKey().GetID()] = key;
        // Two of three, with the keys in index order. That order matters to the tests, since
        // signatures have to appear in the same order as the keys they belong to.
        multisig = GetScriptForMultisig(2, {keys[0].GetPubKey(), keys[1].GetPubKey(), keys[2].GetPubKey()});
    }

    CPubKey Pub(int i) const { return keys[i].GetPubKey(); }

    // Signs input 0 with key i. The script code and the signature version select the message: the
    // redeem or witness script for script hashes, the scriptPubKey for a key hash. A failed
    // signing is reported but does not stop the test, so the caller may then receive whatever sig
    // holds.
    Bytes Sign(int i, const CScript& code, SigVersion sigversion) const
    {
        const MutableTransactionSignatureCreator creator{tx, 0, AMOUNT, 1};
        Bytes sig;
        EXPECT_TRUE(creator.CreateSig(provider, sig, Pub(i).GetID(), code, sigversion));
        return sig;
    }
};

/** Hands out dummy signatures (or none) and counts the requests. */
class CountingCreator final : public BaseSignatureCreator
{
public:
    explicit CountingCreator(bool succeed) : m_succeed{succeed} {}
    // Mutable because CreateSig is const in the interface yet has to count.
    mutable int calls{0};

    const BaseSignatureChecker& Checker() const override { return DUMMY_SIGNATURE_CHECKER; }
    bool CreateSig(const SigningProvider& provider, Bytes& sig, const CKeyID& keyid, const CScript& code, SigVersion sigversion) const override
    {
        ++calls;
        // With m_succeed false the dummy creator is not reached and sig is left as it was; the
        // request has been counted already.
        return m_succeed && SMALL_DUMMY_SIGNATURE_CREATOR.CreateSig(provider, sig, keyid, code, sigversion);
    }
    bool CreateSchnorrSig(const SigningProvider&, Bytes&, const XOnlyPubKey&, const uint256*, const uint256*, SigVersion) const override { return false; }
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider&, const CPubKey&, const CPubKey&, const CPubKey&, const uint256*, const uint256*,
                                           SigVersion, const SignatureData&) const override { return {}; }
    bool CreateMuSig2PartialSig(const SigningProvider&, uint256&, const CPubKey&, const CPubKey&, const CPubKey&, const uint256*,
                                const std::vector<std::pair<uint256, bool>>&, SigVersion, const SignatureData&) const override { return false; }
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>&, std::vector<uint8_t>&, const CPubKey&, const CPubKey&, const uint256*,
                                  const std::vector<std::pair<uint256, bool>>&, SigVersion, const SignatureData&) const override { return false; }

private:
    bool m_succeed;
};

Bytes ScriptBytesOf(const CScript& script) { return Bytes(script.begin(), script.end()); }

} // namespace

TEST(DataFromTransaction, KeyHashInputsEmptyAndSigned)
{
    ThreeKeys fx;
    const CTxOut spent{AMOUNT, GetScriptForDestination(PKHash{fx.Pub(0)})};
    const SignatureData empty{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_FALSE(empty.complete);
    EXPECT_TRUE(empty.signatures.empty());
    EXPECT_TRUE(empty.redeem_script.empty());
    EXPECT_TRUE(empty.witness_script.empty());

    const Bytes sig{fx.Sign(0, spent.scriptPubKey, SigVersion::BASE)};
    fx.tx.vin[0].scriptSig = CScript{} << sig << PubKeyToBytes(fx.Pub(0));
    const SignatureData signed_data{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_TRUE(signed_data.complete);
    EXPECT_EQ(signed_data.scriptSig, fx.tx.vin[0].scriptSig);
    ASSERT_EQ(signed_data.signatures.size(), 1U);
    EXPECT_EQ(signed_data.signatures.at(fx.Pub(0).GetID()), std::make_pair(fx.Pub(0), sig));
}

TEST(DataFromTransaction, ScriptHashMultisigLiftsPartialSignatures)
{
    ThreeKeys fx;
    const CTxOut spent{AMOUNT, GetScriptForDestination(ScriptHash{fx.multisig})};
    const Bytes sig1{fx.Sign(1, fx.multisig, SigVersion::BASE)};
    // OP_0 is the extra element that OP_CHECKMULTISIG pops; the serialized redeem script has to be
    // the last push.
    fx.tx.vin[0].scriptSig = CScript{} << OP_0 << sig1 << ScriptBytesOf(fx.multisig);
    const SignatureData data{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.redeem_script, fx.multisig);
    ASSERT_EQ(data.signatures.size(), 1U);
    EXPECT_EQ(data.signatures.at(fx.Pub(1).GetID()).second, sig1);

    // An empty last push names no redeem script.
    fx.tx.vin[0].scriptSig = CScript{} << OP_0 << sig1 << OP_0;
    // Without a redeem script there are no public keys to test sig1 against, so the valid
    // signature is not recorded either.
    const SignatureData no_redeem{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_TRUE(no_redeem.redeem_script.empty());
    EXPECT_TRUE(no_redeem.signatures.empty());
}

// Recorded signatures must verify under the version of the spent output. base_sig comes from a
// listed key over the same script, but its legacy hash differs from the v0 hash, so key 0 gets no
// entry. Its failure does not keep the later v0_sig from being matched to key 2.
TEST(DataFromTransaction, WitnessMultisigMatchesUnderWitnessVersion)
{
    ThreeKeys fx;
    const CTxOut spent{AMOUNT, GetScriptForDestination(WitnessV0ScriptHash{fx.multisig})};
    const Bytes v0_sig{fx.Sign(2, fx.multisig, SigVersion::WITNESS_V0)};
    const Bytes base_sig{fx.Sign(0, fx.multisig, SigVersion::BASE)}; // valid only under the legacy hash
    fx.tx.vin[0].scriptWitness.stack = {Bytes{}, base_sig, v0_sig, ScriptBytesOf(fx.multisig)};
    const SignatureData data{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.witness_script, fx.multisig);
    ASSERT_EQ(data.signatures.size(), 1U);
    EXPECT_TRUE(data.signatures.contains(fx.Pub(2).GetID()));
}

// Signatures and keys are walked in one direction. sig1 matches index 1, which leaves index 2
// alone as a candidate for sig0, so sig0 finds no owner although it is valid.
TEST(DataFromTransaction, SignaturesOutOfKeyOrderStopAtTheLaterKey)
{
    ThreeKeys fx;
    const CTxOut spent{AMOUNT, GetScriptForDestination(ScriptHash{fx.multisig})};
    const Bytes sig0{fx.Sign(0, fx.multisig, SigVersion::BASE)};
    const Bytes sig1{fx.Sign(1, fx.multisig, SigVersion::BASE)};
    fx.tx.vin[0].scriptSig = CScript{} << OP_0 << sig1 << sig0 << ScriptBytesOf(fx.multisig);
    const SignatureData data{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_FALSE(data.complete);
    ASSERT_EQ(data.signatures.size(), 1U);
    EXPECT_TRUE(data.signatures.contains(fx.Pub(1).GetID())) << "once the second key matched, the first is not tried";

    // In key order both are found and the input completes.
    fx.tx.vin[0].scriptSig = CScript{} << OP_0 << sig0 << sig1 << ScriptBytesOf(fx.multisig);
    const SignatureData ordered{DataFromTransaction(fx.tx, 0, spent)};
    EXPECT_TRUE(ordered.complete);
    EXPECT_EQ(ordered.signatures.size(), 2U);
}

TEST(DataFromTransactionDeathTest, InputIndexOutOfRangeStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CMutableTransaction tx{SpendingTransaction()};
    EXPECT_DEATH(DataFromTransaction(tx, 1, CTxOut{AMOUNT, CScript{} << OP_TRUE}), "");
}

// Three cases are covered: a complete record replaces an incomplete one whole, a complete receiver
// ignores what it is given, and two incomplete records are combined with the receiver's own values
// taking priority.
TEST(SignatureData, MergeFromRespectsCompleteness)
{
    const CPubKey a{FixedKey(0x51).GetPubKey()}, b{FixedKey(0x52).GetPubKey()};
    SignatureData complete;
    complete.complete = true;
    complete.scriptSig = CScript{} << OP_1;
    complete.signatures[a.GetID()] = {a, Bytes{0x01}};

    SignatureData incomplete;
    incomplete.redeem_script = CScript{} << OP_2;
    incomplete.signatures[b.GetID()] = {b, Bytes{0x02}};
    SignatureData replaced{incomplete};
    replaced.MergeFrom(complete);
    EXPECT_TRUE(replaced.complete);
    EXPECT_EQ(replaced.scriptSig, complete.scriptSig);
    EXPECT_TRUE(replaced.redeem_script.empty());
    EXPECT_EQ(replaced.signatures, complete.signatures);

    SignatureData kept{complete};
    kept.MergeFrom(incomplete);
    EXPECT_EQ(kept.signatures, complete.signatures);
    EXPECT_TRUE(kept.redeem_script.empty());

    SignatureData ours{incomplete};
    ours.witness_script.clear();
    SignatureData theirs;
    theirs.redeem_script = CScript{} << OP_3;
    theirs.witness_script = CScript{} << OP_4;
    // Both sides hold a signature for b, 0x02 here against 0x09 there, and ours stays. The one for
    // a is new and is added.
    theirs.signatures[b.GetID()] = {b, Bytes{0x09}};
    theirs.signatures[a.GetID()] = {a, Bytes{0x0a}};
    theirs.missing_sigs.push_back(a.GetID());
    theirs.taproot_key_path_sig = Bytes(64, 1);
    ours.MergeFrom(theirs);
    EXPECT_EQ(ours.redeem_script, CScript{} << OP_2);
    EXPECT_EQ(ours.witness_script, CScript{} << OP_4);
    EXPECT_EQ(ours.signatures.at(b.GetID()).second, Bytes{0x02});
    EXPECT_EQ(ours.signatures.at(a.GetID()).second, Bytes{0x0a});
    EXPECT_TRUE(ours.missing_sigs.empty()) << "only scripts and signatures are merged";
    EXPECT_TRUE(ours.taproot_key_path_sig.empty());
}

// Order of sources: a recorded signature is returned without asking the creator; otherwise the
// creator is asked and its result recorded; if that fails, the key ID goes to missing_sigs.
TEST(SignatureData, SignForPubKeyUsesRecordedSignaturesFirst)
{
    const CKey key{FixedKey(0x53)};
    const CPubKey pubkey{key.GetPubKey()};
    FlatSigningProvider provider;
    const KeyOrigin origin{{9, 9, 9, 9}, {0x80000001u}};
    // With no private key in the provider, success depends on the dummy creator alone. The origin
    // is here so that misc_pubkeys has something to record.
    provider.origins[pubkey.GetID()] = {pubkey, origin};

    SignatureData recorded;
    // A single byte is no real signature, which shows that recorded entries are handed back
    // without being verified.
    recorded.signatures[pubkey.GetID()] = {pubkey, Bytes{0xAB}};
    const CountingCreator counting{true};
    Bytes sig;
    EXPECT_TRUE(SignForPubKey(counting, recorded, provider, sig, pubkey, CScript{}, SigVersion::BASE));
    EXPECT_EQ(sig, Bytes{0xAB});
    EXPECT_EQ(counting.calls, 0);
    EXPECT_TRUE(recorded.misc_pubkeys.empty());

    SignatureData fresh;
    EXPECT_TRUE(SignForPubKey(counting, fresh, provider, sig, pubkey, CScript{}, SigVersion::BASE));
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(fresh.signatures.at(pubkey.GetID()).second, sig);
    EXPECT_EQ(fresh.misc_pubkeys.at(pubkey.GetID()), std::make_pair(pubkey, origin));

    const CountingCreator failing{false};
    SignatureData failed;
    EXPECT_FALSE(SignForPubKey(failing, failed, provider, sig, pubkey, CScript{}, SigVersion::BASE));
    EXPECT_EQ(failed.missing_sigs, std::vector<CKeyID>{pubkey.GetID()});
    EXPECT_TRUE(failed.signatures.empty());
    EXPECT_EQ(failed.misc_pubkeys.size(), 1U);
}

TEST(SignatureData, LookupsFallBackToTheRecord)
{
    const CScript redeem{CScript{} << OP_5};
    const CScript witness_script{CScript{} << OP_6};
    SignatureData sigdata;
    sigdata.redeem_script = redeem;
    sigdata.witness_script = witness_script;
    CScript found;
    // The provider is empty, so both scripts can come from sigdata alone, matched by the hash that
    // CScriptID takes of them.
    EXPECT_TRUE(LookupSigningScript(EMPTY_SIGNING_PROVIDER, sigdata, CScriptID{redeem}, found));
    EXPECT_EQ(found, redeem);
    EXPECT_TRUE(LookupSigningScript(EMPTY_SIGNING_PROVIDER, sigdata, CScriptID{witness_script}, found));
    EXPECT_EQ(found, witness_script);
    EXPECT_FALSE(LookupSigningScript(EMPTY_SIGNING_PROVIDER, sigdata, CScriptID{CScript{} << OP_7}, found));

    const XOnlyPubKey xonly{FixedKey(0x54).GetPubKey()};
    // An x-only key has no parity, so it is filed under the ID of its even form: 0x02 followed by
    // the 32 bytes of x, 33 in all.
    const CKeyID tap_id{xonly.ToEvenCPubKey().GetID()};
    sigdata.tap_pubkeys[tap_id] = xonly;
    CPubKey pubkey;
    ASSERT_TRUE(LookupSigningPubKey(EMPTY_SIGNING_PROVIDER, sigdata, tap_id, pubkey));
    ASSERT_EQ(pubkey.size(), 33U);
    EXPECT_EQ(pubkey[0], 0x02);
    EXPECT_TRUE(std::equal(xonly.begin(), xonly.end(), pubkey.begin() + 1));

    // The record's signatures win over the provider.
    const CPubKey from_sig{FixedKey(0x55).GetPubKey()};
    // tap_id is now in both maps. from_sig is a different key, so the result tells that signatures
    // is consulted before tap_pubkeys.
    sigdata.signatures[tap_id] = {from_sig, Bytes{1}};
    ASSERT_TRUE(LookupSigningPubKey(EMPTY_SIGNING_PROVIDER, sigdata, tap_id, pubkey));
    EXPECT_EQ(pubkey, from_sig);
    FlatSigningProvider provider;
    const CPubKey provided{FixedKey(0x56).GetPubKey()};
    provider.pubkeys[provided.GetID()] = provided;
    ASSERT_TRUE(LookupSigningPubKey(provider, sigdata, provided.GetID(), pubkey));
    EXPECT_EQ(pubkey, provided);
}

// A script hash output shows nothing but a hash, so it counts as a witness output when the
// provider can supply the script behind it and that script is a witness program. Direct witness
// outputs, also of unknown versions, need no lookup.
TEST(SignatureData, IsWitnessOutputNeedsTheWrappedScript)
{
    const CPubKey pubkey{FixedKey(0x57).GetPubKey()};
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
    const CScript wrapped{GetScriptForDestination(ScriptHash{p2wpkh})};
    FlatSigningProvider provider;
    EXPECT_TRUE(IsWitnessOutput(provider, p2wpkh));
    EXPECT_TRUE(IsWitnessOutput(provider, GetScriptForDestination(WitnessUnknown{5, {1, 2}})));
    EXPECT_FALSE(IsWitnessOutput(provider, wrapped));
    provider.scripts[CScriptID{p2wpkh}] = p2wpkh;
    EXPECT_TRUE(IsWitnessOutput(provider, wrapped));
    const CScript legacy_redeem{CScript{} << OP_1};
    provider.scripts[CScriptID{legacy_redeem}] = legacy_redeem;
    EXPECT_FALSE(IsWitnessOutput(provider, GetScriptForDestination(ScriptHash{legacy_redeem})));
    EXPECT_FALSE(IsWitnessOutput(provider, GetScriptForDestination(PKHash{pubkey})));
}

TEST(SignatureData, ApplyWritesScriptSigAndWitness)
{
    SignatureData data;
    data.scriptSig = CScript{} << OP_8;
    data.scriptWitness.stack = {Bytes{1}, Bytes{2, 3}};
    CTxIn input;
    // A different starting value shows that the old scriptSig is replaced and not extended.
    input.scriptSig = CScript{} << OP_9;
    ApplySignatureData(input, data);
    EXPECT_EQ(input.scriptSig, data.scriptSig);
    EXPECT_EQ(input.scriptWitness.stack, data.scriptWitness.stack);
}
