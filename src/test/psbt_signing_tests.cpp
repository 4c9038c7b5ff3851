/*
 * Tests the signing side of PSBT handling: finding the output an input spends, judging whether an
 * input is done, precomputing hash data, choosing the sighash type, signing and finalising, and
 * filling in output records. The cases build small transactions in memory, the previous
 * transaction first, because its hash goes into the spending outpoint. Signing cases build on
 * SigningFixture, which holds one key, a provider and a one-input PSBT, and whose Sign recomputes
 * the hash data on each call. Several of them sign the same PSBT twice, first without and then
 * with finalising, so the state left by one call is what the next one starts from.
 */
#include <psbt_signing.h>

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/taproot_builder.h>

#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// The lock time serves only to vary the hash: PrevTx(1) and PrevTx(2) have the same output but
// different txids, so one cannot stand in for the other under an outpoint. The single output has
// index 0, which makes index 1 a handy outpoint past the end.
CTransactionRef PrevTx(uint32_t lock_time)
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid{}, 0});
    prev.vout.emplace_back(1000, CScript{} << OP_TRUE);
    prev.nLockTime = lock_time;
    return MakeTransactionRef(prev);
}

/** A PSBT with one input per outpoint and one output. */
PartiallySignedTransaction Spending(const std::vector<COutPoint>& prevouts)
{
    // The PSBT constructor makes one input record per entry in vin, so inputs[i] belongs to
    // prevouts[i]. An empty list gives a PSBT without inputs that still has its one output.
    CMutableTransaction tx;
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(900, CScript{} << OP_TRUE);
    return PartiallySignedTransaction{tx};
}

// Builds a version 0 program of 20 bytes, or a version 1 program of 32 bytes for any other
// argument. The 0x07 filler belongs to no key, so these scripts suit classification and hashing
// but not signing.
CScript WitnessProgram(int version)
{
    return CScript{} << (version == 0 ? OP_0 : OP_1) << std::vector<unsigned char>(version == 0 ? 20 : 32, 0x07);
}

} // namespace

TEST(PSBTSpentOutputs, TheFullPreviousTransactionComesFirst)
{
    const CTransactionRef prev{PrevTx(1)};
    const CTxOut other{5, CScript{} << OP_2};
    PartiallySignedTransaction psbt{Spending({COutPoint{prev->GetHash(), 0}})};
    // The amount of 5 and the OP_2 script differ from the 1000 and OP_TRUE in prev, so the value
    // that comes back tells which of the two sources answered.
    psbt.inputs[0].witness_utxo = other;
    CTxOut utxo;
    ASSERT_TRUE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_EQ(utxo, other);

    psbt.inputs[0].non_witness_utxo = prev;
    ASSERT_TRUE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_EQ(utxo, prev->vout[0]);

    // A transaction that does not match the outpoint is never overruled by the witness_utxo.
    psbt.inputs[0].non_witness_utxo = PrevTx(2);
    // Starts again from a null output, so that a write made by the failing lookup would show in
    // the check after it.
    utxo = CTxOut{};
    EXPECT_FALSE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_TRUE(utxo.IsNull()) << "written only on success";
    // Here the hash matches but the index does not: prev has one output and the outpoint asks for
    // index 1. The usable witness_utxo must not rescue the lookup.
    PartiallySignedTransaction beyond{Spending({COutPoint{prev->GetHash(), 1}})};
    beyond.inputs[0].non_witness_utxo = prev;
    beyond.inputs[0].witness_utxo = other;
    EXPECT_FALSE(beyond.GetInputUTXO(utxo, 0));

    // With neither source filled in, the lookup has nothing to answer from and fails.
    PartiallySignedTransaction nothing{Spending({COutPoint{prev->GetHash(), 0}})};
    EXPECT_FALSE(nothing.GetInputUTXO(utxo, 0));
}

TEST(PSBTSpentOutputs, SignedAndVerifiedLooksOnlyAtTheScripts)
{
    PartiallySignedTransaction psbt{Spending({COutPoint{PrevTx(1)->GetHash(), 0}})};
    EXPECT_FALSE(PSBTInputSignedAndVerified(psbt, 0, nullptr)) << "no spent output";
    // OP_TRUE succeeds with an empty scriptSig and witness, so the input counts as done although
    // nobody signed it. The verdict comes from running the scripts, not from finding a signature.
    psbt.inputs[0].witness_utxo = CTxOut{1000, CScript{} << OP_TRUE};
    EXPECT_TRUE(PSBTInputSignedAndVerified(psbt, 0, nullptr));
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    EXPECT_TRUE(PSBTInputSignedAndVerified(psbt, 0, &txdata));
    // OP_FALSE leaves a false value on the stack, so the same empty input data now fails.
    psbt.inputs[0].witness_utxo = CTxOut{1000, CScript{} << OP_FALSE};
    EXPECT_FALSE(PSBTInputSignedAndVerified(psbt, 0, nullptr));
}

TEST(PSBTSpentOutputsDeathTest, AnIndexPastTheInputsStopsTheProgram)
{
    const PartiallySignedTransaction psbt{Spending({COutPoint{PrevTx(1)->GetHash(), 0}})};
    // The PSBT has one input, so index 1 is the first one past the end. The empty pattern accepts
    // any message; what matters is that the process ends. The statement runs in a child process,
    // so the test itself goes on.
    EXPECT_DEATH(PSBTInputSignedAndVerified(psbt, 1, nullptr), "");
}

TEST(PSBTSpentOutputs, SigHashDataCoversEveryKnownSpentOutput)
{
    // With no inputs there is no lookup that could fail, and the version 0 hash data still becomes
    // ready.
    const PrecomputedTransactionData none{PrepareSigHashDataForPSBT(Spending({}))};
    EXPECT_TRUE(none.m_spent_outputs.empty());
    EXPECT_TRUE(none.m_segwit_v0_ready);

    const CTransactionRef prev{PrevTx(1)};
    // The second outpoint names index 1, which prev does not have. That input can therefore be
    // resolved only through its own witness_utxo, which is still empty at this point.
    PartiallySignedTransaction psbt{Spending({COutPoint{prev->GetHash(), 0}, COutPoint{prev->GetHash(), 1}})};
    psbt.inputs[0].non_witness_utxo = prev;
    // One unresolved input empties the whole list. A partial list would no longer line up with the
    // inputs, and taproot hashing commits to all spent outputs.
    EXPECT_TRUE(PrepareSigHashDataForPSBT(psbt).m_spent_outputs.empty()) << "one lookup failed";
    psbt.inputs[1].witness_utxo = CTxOut{7, WitnessProgram(1)};
    const PrecomputedTransactionData all{PrepareSigHashDataForPSBT(psbt)};
    // The list follows input order and may mix sources: the first output comes from the full
    // previous transaction, the second from the witness_utxo.
    EXPECT_EQ(all.m_spent_outputs, (std::vector<CTxOut>{prev->vout[0], psbt.inputs[1].witness_utxo}));
    EXPECT_TRUE(all.m_taproot_ready);
}

TEST(IsWitnessProgramOutput, DirectOrBehindAKnownRedeemScript)
{
    // The provider finds scripts by their hash. It learns both wrapped scripts, so the legacy one
    // is turned down for what it contains and not for being unknown.
    const CScript wrapped_witness{WitnessProgram(0)};
    const CScript wrapped_legacy{CScript{} << OP_TRUE};
    FlatSigningProvider provider;
    provider.scripts.emplace(CScriptID{wrapped_witness}, wrapped_witness);
    provider.scripts.emplace(CScriptID{wrapped_legacy}, wrapped_legacy);
    const FlatSigningProvider empty;

    struct Case {
        CScript script;
        bool with_provider;
        bool without_provider;
    };
    // A bare witness program needs no provider. Behind a script hash the answer depends on the
    // provider knowing the script: the wrapped version 0 program gives true with it and false
    // without it. The OP_2 script is in neither provider, and the empty script matches no form.
    const std::vector<Case> cases{
        {WitnessProgram(0), true, true},
        {WitnessProgram(1), true, true},
        {GetScriptForDestination(ScriptHash{wrapped_witness}), true, false},
        {GetScriptForDestination(ScriptHash{wrapped_legacy}), false, false},
        {GetScriptForDestination(ScriptHash{CScript{} << OP_2}), false, false},
        {GetScriptForDestination(PKHash{FixedKey(1).GetPubKey()}), false, false},
        {CScript{}, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(IsWitnessProgramOutput(provider, cases[i].script), cases[i].with_provider) << i;
        EXPECT_EQ(IsWitnessProgramOutput(empty, cases[i].script), cases[i].without_provider) << i;
    }
}

TEST(StripPrevTxsWhenWitnessOnly, DropsOnlyWhenEveryInputSpendsV1OrHigher)
{
    const CTransactionRef prev{PrevTx(1)};
    // Builds two inputs that differ only in the second one's witness version and sighash type,
    // then runs the stripping on them. The output in prev pays OP_TRUE, so the witness version can
    // be read only from witness_utxo.
    auto make = [&](int second_version, int second_sighash) {
        PartiallySignedTransaction psbt{Spending({COutPoint{prev->GetHash(), 0}, COutPoint{prev->GetHash(), 0}})};
        for (PSBTInput& input : psbt.inputs) {
            input.non_witness_utxo = prev;
            input.witness_utxo = CTxOut{1000, WitnessProgram(1)};
        }
        psbt.inputs[1].witness_utxo = CTxOut{1000, WitnessProgram(second_version)};
        psbt.inputs[1].sighash_type = second_sighash;
        StripPrevTxsWhenWitnessOnly(psbt);
        return psbt;
    };
    // Each variant has one reason to keep the transactions. In the first, input 1 spends version
    // 0. In the others the 0x80 bit, ANYONECANPAY, is set: 0x81 & 0x80 and 0x181 & 0x80 both give
    // 0x80. A single such input keeps the previous transactions of both.
    for (const auto& kept : {make(0, 1), make(1, 0x81), make(1, 0x181)}) {
        EXPECT_TRUE(kept.inputs[0].non_witness_utxo && kept.inputs[1].non_witness_utxo);
    }
    // 0x101 & 0x80 is 0, so the extra high bit alone does not prevent stripping. Together with
    // 0x181 this shows that the flag is tested as a bit and the type is not compared as a whole.
    const PartiallySignedTransaction stripped{make(1, 0x101)};
    EXPECT_FALSE(stripped.inputs[0].non_witness_utxo || stripped.inputs[1].non_witness_utxo);
    // Only the full transactions go. The witness_utxo has to stay, since it is then the one
    // remaining source for the spent output.
    EXPECT_FALSE(stripped.inputs[0].witness_utxo.IsNull());
}

namespace {

// A one-input PSBT spending the given script, with a provider that can sign for FixedKey(3). The
// input starts with a witness_utxo only; prev is kept so that a test can add the full transaction
// itself.
struct SigningFixture {
    CKey key{FixedKey(3)};
    FlatSigningProvider provider;
    CTransactionRef prev;
    PartiallySignedTransaction psbt;

    explicit SigningFixture(const CScript& spent)
    {
        // Private and public keys are separate maps under the same key ID. Tests rely on this to
        // take the private key away and leave the public one.
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        CMutableTransaction prev_tx;
        prev_tx.vin.emplace_back(COutPoint{Txid{}, 0});
        prev_tx.vout.emplace_back(10000, spent);
        prev = MakeTransactionRef(prev_tx);
        // prev has to be complete before this line, because the outpoint contains its hash. A
        // later change to it would break the match.
        psbt = Spending({COutPoint{prev->GetHash(), 0}});
        psbt.inputs[0].witness_utxo = prev->vout[0];
    }
    common::PSBTError Sign(std::optional<int> sighash, bool finalize = true)
    {
        // Computed anew on each call, because tests edit the input records between calls and older
        // data could describe another spent output.
        const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
        return SignPSBTInput(provider, psbt, 0, &txdata, sighash, nullptr, finalize);
    }
};

CScript P2WPKH(const CKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }
// The x-only key becomes the output key as it is, without a tweak, so the fixture's key can sign
// the key path with no tree data in the provider.
CScript P2TR(const CKey& key) { return GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{key.GetPubKey()}}); }

} // namespace

TEST(SignPSBTInput, SpentOutputAndFinalising)
{
    SigningFixture wpkh{P2WPKH(FixedKey(3))};
    // Without finalising, the signature waits in partial_sigs and the input does not count as
    // signed. The second call builds the final witness from it and empties partial_sigs.
    EXPECT_EQ(wpkh.Sign(std::nullopt, /*finalize=*/false), common::PSBTError::OK);
    EXPECT_FALSE(wpkh.psbt.inputs[0].IsSigned());
    EXPECT_EQ(wpkh.psbt.inputs[0].partial_sigs.size(), 1U);
    EXPECT_FALSE(wpkh.psbt.inputs[0].sighash_type) << "1 is not stored outside taproot";
    EXPECT_EQ(wpkh.Sign(std::nullopt), common::PSBTError::OK);
    EXPECT_TRUE(wpkh.psbt.inputs[0].IsSigned());
    EXPECT_TRUE(wpkh.psbt.inputs[0].partial_sigs.empty());
    // Already verifying: OK at once whatever the request.
    EXPECT_EQ(wpkh.Sign(0x83), common::PSBTError::OK);

    // A previous transaction that does not match wins over a valid witness_utxo.
    SigningFixture mismatched{P2WPKH(FixedKey(3))};
    // An empty transaction hashes to something other than the outpoint's txid, so the lookup fails
    // before any signing is tried.
    mismatched.psbt.inputs[0].non_witness_utxo = MakeTransactionRef(CMutableTransaction{});
    EXPECT_EQ(mismatched.Sign(std::nullopt), common::PSBTError::MISSING_INPUTS);

    // A legacy script with only a witness_utxo gets no witness: nothing is written back.
    SigningFixture legacy{GetScriptForDestination(PKHash{FixedKey(3).GetPubKey()})};
    EXPECT_EQ(legacy.Sign(std::nullopt), common::PSBTError::INCOMPLETE);
    EXPECT_TRUE(legacy.psbt.inputs[0].partial_sigs.empty());
    EXPECT_FALSE(legacy.psbt.inputs[0].IsSigned());

    // A bad index throws here, whereas PSBTInputSignedAndVerified ends the process. The input at
    // index 0 is already signed, but the index is checked before that could matter.
    EXPECT_THROW(SignPSBTInput(wpkh.provider, wpkh.psbt, -1, nullptr, std::nullopt, nullptr, true), std::out_of_range);
}

TEST(SignPSBTInput, SigHashChoiceAgainstStoredTypeAndSignatures)
{
    SigningFixture wpkh{P2WPKH(FixedKey(3))};
    // Leaves an ECDSA signature whose last byte is 1, the type used when none is asked for. The
    // requests below are judged against it.
    ASSERT_EQ(wpkh.Sign(std::nullopt, /*finalize=*/false), common::PSBTError::OK);
    // Mend: a refused request leaves sighash_type as it was.
    EXPECT_EQ(wpkh.Sign(0x81, false), common::PSBTError::SIGHASH_MISMATCH);
    EXPECT_FALSE(wpkh.psbt.inputs[0].sighash_type);
    // 0 outside taproot is accepted without comparing the ECDSA signatures, and not stored.
    EXPECT_EQ(wpkh.Sign(0, false), common::PSBTError::OK);
    EXPECT_FALSE(wpkh.psbt.inputs[0].sighash_type);

    SigningFixture tr{P2TR(FixedKey(3))};
    // With no request, taproot falls back to type 0, not 1, so a stored 1 is a conflict even
    // though the caller asked for nothing.
    tr.psbt.inputs[0].sighash_type = 1;
    EXPECT_EQ(tr.Sign(std::nullopt), common::PSBTError::SIGHASH_MISMATCH);
    tr.psbt.inputs[0].sighash_type.reset();
    // Type 0 is the taproot default and is not stored. The Schnorr signature shows its type by
    // length: 64 bytes stand for 0, while 65 bytes end in an explicit type byte.
    EXPECT_EQ(tr.Sign(0, false), common::PSBTError::OK);
    EXPECT_FALSE(tr.psbt.inputs[0].sighash_type);
    EXPECT_EQ(tr.psbt.inputs[0].tap_key_sig.size(), 64U);
    EXPECT_EQ(tr.Sign(1, false), common::PSBTError::SIGHASH_MISMATCH) << "64-byte signature against 1";
    tr.psbt.inputs[0].tap_key_sig.push_back(0x01);
    EXPECT_EQ(tr.Sign(0, false), common::PSBTError::SIGHASH_MISMATCH) << "65-byte signature ending 01 against 0";

    SigningFixture tr1{P2TR(FixedKey(3))};
    // On taproot 1 is an explicit choice, unlike outside it, so it is stored and adds a byte to
    // the signature: 64 + 1 = 65.
    EXPECT_EQ(tr1.Sign(1, false), common::PSBTError::OK);
    EXPECT_EQ(tr1.psbt.inputs[0].sighash_type, 1) << "1 is stored on taproot";
    EXPECT_EQ(tr1.psbt.inputs[0].tap_key_sig.size(), 65U);
}

TEST(SignPSBTInput, StoredTypesOutsideTaproot)
{
    SigningFixture all{P2WPKH(FixedKey(3))};
    EXPECT_EQ(all.Sign(1, false), common::PSBTError::OK);
    EXPECT_FALSE(all.psbt.inputs[0].sighash_type) << "1 is the default outside taproot";

    SigningFixture acp{P2WPKH(FixedKey(3))};
    // 0x81 differs from the default, so it has to be stored for later signers and the finaliser to
    // agree on it.
    EXPECT_EQ(acp.Sign(0x81, false), common::PSBTError::OK);
    EXPECT_EQ(acp.psbt.inputs[0].sighash_type, 0x81);
    // partial_sigs maps a key ID to a pair of public key and signature, hence the double second.
    // The last byte of an ECDSA signature is its sighash type.
    EXPECT_EQ(acp.psbt.inputs[0].partial_sigs.begin()->second.second.back(), 0x81);
}

TEST(SignPSBTInput, WithoutPrecomputedDataSignaturesArePlaceholders)
{
    for (const bool finalize : {false, true}) {
        SigningFixture wpkh{P2WPKH(FixedKey(3))};
        // Only the public key is left, which would normally end in INCOMPLETE. With a null txdata
        // the call still returns OK, because it fills in a dummy signature of 71 bytes. That is
        // good for measuring size and no proof that the input can be spent.
        wpkh.provider.keys.clear();
        EXPECT_EQ(SignPSBTInput(wpkh.provider, wpkh.psbt, 0, nullptr, std::nullopt, nullptr, finalize), common::PSBTError::OK);
        const PSBTInput& input{wpkh.psbt.inputs[0]};
        if (finalize) {
            // The final witness is the signature followed by the public key, so element 0 is the
            // dummy.
            ASSERT_EQ(input.final_script_witness.stack.size(), 2U);
            EXPECT_EQ(input.final_script_witness.stack[0].size(), 71U);
            EXPECT_TRUE(input.partial_sigs.empty());
        } else {
            ASSERT_EQ(input.partial_sigs.size(), 1U);
            EXPECT_EQ(input.partial_sigs.begin()->second.second.size(), 71U);
            EXPECT_FALSE(input.IsSigned());
        }
    }
}

TEST(SignPSBTInput, OutSigDataReceivesOnlyWhatIsMissing)
{
    const CKey key{FixedKey(3)};
    const CScript wpkh{P2WPKH(key)};
    const CScript multisig{GetScriptForMultisig(1, {key.GetPubKey()})};
    FlatSigningProvider pubkey_only;
    pubkey_only.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
    struct Case {
        CScript spent;
        // Held by reference, so the providers must outlive the table; pubkey_only is declared
        // before it for that reason.
        const SigningProvider& provider;
        std::vector<CKeyID> missing_pubkeys, missing_sigs;
        uint160 missing_redeem_script;
        uint256 missing_witness_script;
    };
    // Each row takes away one thing, and only that one is reported. Without the public key the
    // missing signature is not listed; once the key is known, the signature is. An unknown script
    // is reported by its hash, and the keys inside it cannot be named yet.
    const Case cases[]{
        {wpkh, EMPTY_SIGNING_PROVIDER, {key.GetPubKey().GetID()}, {}, {}, {}},
        {wpkh, pubkey_only, {}, {key.GetPubKey().GetID()}, {}, {}},
        {GetScriptForDestination(ScriptHash{wpkh}), EMPTY_SIGNING_PROVIDER, {}, {}, CScriptID{wpkh}, {}},
        {GetScriptForDestination(WitnessV0ScriptHash{multisig}), EMPTY_SIGNING_PROVIDER, {}, {}, {}, WitnessV0ScriptHash{multisig}},
    };
    for (const Case& c : cases) {
        SigningFixture fixture{c.spent};
        // Adds the matching full transaction, so this is not an input with a witness_utxo alone,
        // the situation in which the legacy script above gets nothing written back.
        fixture.psbt.inputs[0].non_witness_utxo = fixture.prev;
        SignatureData out;
        // A marker the call has no reason to produce, so its survival shows that out is not
        // replaced as a whole.
        out.scriptSig = CScript{} << OP_7;
        const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(fixture.psbt)};
        EXPECT_EQ(SignPSBTInput(c.provider, fixture.psbt, 0, &txdata, std::nullopt, &out, true), common::PSBTError::INCOMPLETE);
        EXPECT_EQ(out.missing_pubkeys, c.missing_pubkeys);
        EXPECT_EQ(out.missing_sigs, c.missing_sigs);
        EXPECT_EQ(out.missing_redeem_script, c.missing_redeem_script);
        EXPECT_EQ(out.missing_witness_script, c.missing_witness_script);
        EXPECT_EQ(out.scriptSig, CScript{} << OP_7) << "other fields are left alone";
    }
}

TEST(SignPSBTInput, FinalisingClearsSigningDataAndKeepsTaprootAndMuSig2Data)
{
    const CKey key{FixedKey(3)};
    const CScript wpkh{P2WPKH(key)};
    SigningFixture nested{GetScriptForDestination(ScriptHash{wpkh})};
    // The spent script holds only the hash of the inner program, so the signer must get the
    // program itself from the provider. The origin entry is what ends up in hd_keypaths.
    nested.provider.scripts[CScriptID{wpkh}] = wpkh;
    nested.provider.origins[key.GetPubKey().GetID()] = {key.GetPubKey(), KeyOrigin{{1, 2, 3, 4}, {7}}};
    ASSERT_EQ(nested.Sign(std::nullopt, false), common::PSBTError::OK);
    // A reference to the live record, so the checks after the second call see its result and not a
    // copy of the earlier state.
    const PSBTInput& in{nested.psbt.inputs[0]};
    EXPECT_EQ(in.redeem_script, wpkh);
    EXPECT_EQ(in.hd_keypaths.size(), 1U);
    ASSERT_EQ(nested.Sign(std::nullopt), common::PSBTError::OK);
    EXPECT_TRUE(in.partial_sigs.empty() && in.hd_keypaths.empty() && in.redeem_script.empty() && in.witness_script.empty());
    // For a nested witness program the scriptSig is one push of the redeem script. The signature
    // and the public key go into the witness instead.
    EXPECT_EQ(in.final_script_sig, CScript{} << std::vector<unsigned char>(wpkh.begin(), wpkh.end()));
    EXPECT_EQ(in.final_script_witness.stack.size(), 2U);

    const TaprootBuilder tree{TwoLeafTree(key)};
    SigningFixture tr{GetScriptForDestination(tree.GetOutputKey())};
    // Trees are looked up by output key, the only key visible in the spent script. The internal
    // key and the merkle root come from the tree found there.
    tr.provider.taproot_trees[XOnlyPubKey{tree.GetOutputKey()}] = tree;
    const std::map<CPubKey, std::vector<CPubKey>> participants{{FixedKey(4).GetPubKey(), {key.GetPubKey(), FixedKey(5).GetPubKey()}}};
    // Nothing in this spend uses the aggregate key. The entry is there to show that signing and
    // finalising carry it along unchanged.
    tr.psbt.inputs[0].musig2_participants = participants;
    ASSERT_EQ(tr.Sign(std::nullopt, false), common::PSBTError::OK);
    // A copy this time, because the finalising call changes the record and the old values are
    // needed for comparison.
    const PSBTInput before{tr.psbt.inputs[0]};
    EXPECT_EQ(before.tap_internal_key, XOnlyPubKey{key.GetPubKey()});
    EXPECT_EQ(before.tap_merkle_root, tree.MakeSpendInfo().merkle_root);
    ASSERT_EQ(tr.Sign(std::nullopt), common::PSBTError::OK);
    const PSBTInput& after{tr.psbt.inputs[0]};
    EXPECT_TRUE(after.IsSigned());
    // Unlike partial_sigs above, the taproot signature stays in its own field next to the final
    // witness.
    EXPECT_EQ(after.tap_key_sig, before.tap_key_sig);
    EXPECT_EQ(after.tap_internal_key, before.tap_internal_key);
    EXPECT_EQ(after.tap_merkle_root, before.tap_merkle_root);
    EXPECT_EQ(after.tap_scripts, before.tap_scripts);
    EXPECT_EQ(after.musig2_participants, participants);
}

TEST(PSBTOutputSignatureData, TheTreeGoesInWithAValidInternalKeyAndComesBackFromABuilderWithScripts)
{
    const CKey key{FixedKey(5)};
    const TaprootBuilder tree{TwoLeafTree(key)};
    PSBTOutput out;
    // The record stores the tree as a flat list of leaves. Copying it out has to rebuild the tree
    // with the internal key to arrive at the same merkle root and scripts as the builder.
    out.tap_tree = tree.GetLeafTuples();
    out.tap_internal_key = XOnlyPubKey{key.GetPubKey()};
    out.redeem_script = CScript{} << OP_1;
    SignatureData sigdata;
    out.CopyToSignatureData(sigdata);
    EXPECT_EQ(sigdata.redeem_script, out.redeem_script);
    EXPECT_EQ(sigdata.tr_spenddata.internal_key, out.tap_internal_key);
    EXPECT_EQ(sigdata.tr_spenddata.merkle_root, tree.MakeSpendInfo().merkle_root);
    EXPECT_EQ(sigdata.tr_spenddata.scripts, tree.MakeSpendInfo().scripts);

    // Thirty-two ff bytes are larger than the field prime and so no x coordinate. Without a valid
    // internal key no taproot data is passed on, not even the leaves that are still in out.
    const std::vector<unsigned char> off_curve(32, 0xff);
    out.tap_internal_key = XOnlyPubKey{off_curve};
    SignatureData untouched;
    out.CopyToSignatureData(untouched);
    EXPECT_TRUE(untouched.tr_spenddata.internal_key.IsNull());
    EXPECT_TRUE(untouched.tr_spenddata.scripts.empty());

    // Back: scripts only into empty fields; the tree only from a builder that has scripts.
    PSBTOutput back;
    // OP_2 differs from the OP_1 in sigdata, and the single leaf differs from the two-leaf tree,
    // so each check can tell a kept value from an overwritten one.
    back.redeem_script = CScript{} << OP_2;
    back.tap_tree = {{0, TAPROOT_LEAF_TAPSCRIPT, {0x53}}};
    sigdata.tr_builder = TaprootBuilder{};
    back.UpdateFromSignatureData(sigdata);
    EXPECT_EQ(back.redeem_script, CScript{} << OP_2);
    EXPECT_EQ(back.tap_tree.size(), 1U) << "a key-only builder leaves the tree";
    EXPECT_EQ(back.tap_internal_key, XOnlyPubKey{key.GetPubKey()});
    // A builder with scripts replaces the leaf that was there, whereas the filled redeem_script
    // stays. The two fields follow different rules.
    sigdata.tr_builder = tree;
    back.UpdateFromSignatureData(sigdata);
    EXPECT_EQ(back.tap_tree, tree.GetLeafTuples());
}

TEST(UpdatePSBTOutput, CompletesOutputsWithoutSigningEvenWithoutInputs)
{
    const CKey key{FixedKey(5)};
    const CScript wpkh{P2WPKH(key)};
    const TaprootBuilder tree{TwoLeafTree(key)};
    // The provider holds the private key: the function must not sign (there is no input 0 to hash).
    FlatSigningProvider provider;
    provider.keys[key.GetPubKey().GetID()] = key;
    provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
    provider.origins[key.GetPubKey().GetID()] = {key.GetPubKey(), KeyOrigin{{9, 9, 9, 9}, {1}}};
    provider.scripts[CScriptID{wpkh}] = wpkh;
    provider.taproot_trees[XOnlyPubKey{tree.GetOutputKey()}] = tree;

    CMutableTransaction tx;
    tx.vout.emplace_back(1000, GetScriptForDestination(ScriptHash{wpkh}));
    tx.vout.emplace_back(2000, GetScriptForDestination(tree.GetOutputKey()));
    tx.vout.emplace_back(3000, wpkh);
    // Three outputs and no inputs: a wrapped program, a taproot tree and a bare program. Each
    // reaches the provider's key by a different path.
    PartiallySignedTransaction psbt{tx};
    const CScript kept{CScript{} << OP_TRUE};
    // OP_TRUE does not hash to the script hash in output 0, yet it stays because the field is not
    // empty. The key origin is still found, through the provider's own script.
    psbt.outputs[0].redeem_script = kept;
    // The opposite rule holds here: a different internal key already in the record is replaced by
    // the one from the provider's tree.
    psbt.outputs[1].tap_internal_key = XOnlyPubKey{FixedKey(6).GetPubKey()};
    for (int i = 0; i < 3; ++i) UpdatePSBTOutput(provider, psbt, i);

    EXPECT_EQ(psbt.outputs[0].redeem_script, kept);
    EXPECT_EQ(psbt.outputs[0].hd_keypaths.at(key.GetPubKey()), (KeyOrigin{{9, 9, 9, 9}, {1}}));
    EXPECT_EQ(psbt.outputs[1].tap_internal_key, XOnlyPubKey{key.GetPubKey()});
    EXPECT_EQ(psbt.outputs[1].tap_tree, tree.GetLeafTuples());
    EXPECT_EQ(psbt.outputs[2].hd_keypaths.size(), 1U);
    EXPECT_TRUE(psbt.inputs.empty());

    // Index 3 equals the number of outputs and is the first invalid one. Like -1, it throws.
    EXPECT_THROW(UpdatePSBTOutput(provider, psbt, 3), std::out_of_range);
    EXPECT_THROW(UpdatePSBTOutput(provider, psbt, -1), std::out_of_range);
}

TEST(UpdatePSBTOutputDeathTest, APSBTWithoutItsTransactionStopsTheProgram)
{
    PartiallySignedTransaction psbt;
    // Gives index 0 a record, so the process ends over the absent transaction and not over the
    // index.
    psbt.outputs.emplace_back();
    EXPECT_DEATH(UpdatePSBTOutput(EMPTY_SIGNING_PROVIDER, psbt, 0), "");
}
