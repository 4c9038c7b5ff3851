/*
 * Drives signing, finalising and extraction of PSBTs on transactions built in memory, then checks
 * the outcome by state, by bytes or by running the script interpreter. The first test shows that a
 * failing input neither blocks the others nor loses its signatures, and that a failed extraction
 * leaves the caller's transaction alone. The last one walks the full path between two wallets:
 * update without private keys, sign separate copies, pass them through both encodings, combine,
 * finalise and verify. Inputs are signed with finalising turned off, so the finalising step itself
 * is what gets tested.
 */
#include <psbt_finalize.h>

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <script/transaction_checker.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <span.h>
#include <streams.h>
#include <util/strencodings.h>

#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

/** A previous transaction paying 10,000 to each script, and a PSBT spending all of it into one output. */
struct SpendAll {
    // Kept after construction because verification needs the amounts and scripts of the outputs
    // being spent.
    CTransactionRef prev;
    PartiallySignedTransaction psbt;

    // Input n spends output n of prev, so an index into spent is also the input index. The output
    // takes 1,000 per input and the rest is fee: three inputs bring 30,000 and pay out 3,000. Each
    // input carries the full previous transaction, from which amount and script can be read.
    explicit SpendAll(const std::vector<CScript>& spent, const CScript& pay_to = CScript{} << OP_TRUE)
    {
        CMutableTransaction prev_tx;
        prev_tx.vin.emplace_back(COutPoint{Txid{}, 0});
        for (const CScript& script : spent) prev_tx.vout.emplace_back(10000, script);
        prev = MakeTransactionRef(prev_tx);
        CMutableTransaction tx;
        for (uint32_t n = 0; n < spent.size(); ++n) tx.vin.emplace_back(COutPoint{prev->GetHash(), n});
        tx.vout.emplace_back(1000 * spent.size(), pay_to);
        psbt = PartiallySignedTransaction{tx};
        for (PSBTInput& input : psbt.inputs) input.non_witness_utxo = prev;
    }
};

// Keys and public keys are filed under the public key's ID, the hash that a P2WPKH script
// contains, so a signer can go from script to key.
FlatSigningProvider KeysOf(const std::vector<CKey>& keys)
{
    FlatSigningProvider provider;
    for (const CKey& key : keys) {
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
    }
    return provider;
}

CScript P2WPKH(const CKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }

std::string PsbtBytes(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return ToHexText(s);
}

} // namespace

TEST(FinalizePSBT, GoesOnPastAFailingInputAndKeepsFinalOnes)
{
    const CKey k3{FixedKey(3)}, k4{FixedKey(4)};
    const FlatSigningProvider provider{KeysOf({k3, k4})};
    SpendAll spend{{P2WPKH(k3), P2WPKH(k4)}};
    PartiallySignedTransaction& psbt{spend.psbt};
    // Can be computed once and reused for later signing calls, since signing changes neither the
    // unsigned transaction nor the outputs it spends.
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    // Signs with sighash type 2, which becomes the signature's last byte. The final argument false
    // leaves a partial signature instead of a finished witness.
    ASSERT_EQ(SignPSBTInput(provider, psbt, 0, &txdata, 2, nullptr, false), common::PSBTError::OK);
    psbt.inputs[0].sighash_type.reset(); // a signature ending 02 without its stored type
    ASSERT_EQ(SignPSBTInput(provider, psbt, 1, &txdata, std::nullopt, nullptr, false), common::PSBTError::OK);
    // A refused request must not leave a type behind that finalising would then use.
    ASSERT_EQ(SignPSBTInput(provider, psbt, 1, &txdata, 0x81, nullptr, false), common::PSBTError::SIGHASH_MISMATCH);

    // Input 0 fails because its signature's type no longer agrees with what the input states. The
    // result is false, yet input 1 is finalised, so a false return does not mean the PSBT is
    // unchanged.
    EXPECT_FALSE(FinalizePSBT(psbt));
    EXPECT_FALSE(psbt.inputs[0].IsSigned());
    // The partial signature has to survive the failure, as the retry below finalises from it
    // without signing again.
    EXPECT_EQ(psbt.inputs[0].partial_sigs.size(), 1U);
    EXPECT_TRUE(psbt.inputs[1].IsSigned());
    EXPECT_EQ(CountPSBTUnsignedInputs(psbt), 1U);

    CMutableTransaction result;
    // A marker value: if extraction wrote to the result before failing, 77 would be lost.
    result.nLockTime = 77;
    EXPECT_FALSE(FinalizeAndExtractPSBT(psbt, result));
    EXPECT_EQ(result.nLockTime, 77U);
    EXPECT_TRUE(result.vin.empty() && result.vout.empty());

    // Restoring the stored type is enough to make the kept signature usable.
    psbt.inputs[0].sighash_type = 2;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, result));
    // A txid does not cover witnesses, and the scriptSigs here stay empty, so the extracted
    // transaction has the same id as the unsigned one.
    EXPECT_EQ(result.GetHash(), psbt.tx->GetHash());
    ASSERT_EQ(result.vin.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(result.vin[i].scriptSig.empty()) << "finalised with a witness only";
        EXPECT_EQ(result.vin[i].scriptWitness.stack, psbt.inputs[i].final_script_witness.stack);
        EXPECT_EQ(result.vin[i].prevout, psbt.tx->vin[i].prevout);
    }
    EXPECT_EQ(result.vout, psbt.tx->vout);

    // Already final and verifying: final again, nothing changes.
    const std::string before{PsbtBytes(psbt)};
    EXPECT_TRUE(FinalizePSBT(psbt));
    EXPECT_EQ(PsbtBytes(psbt), before);
}

TEST(FinalizeAndExtractPSBT, ATransactionWithoutInputsIsFinal)
{
    CMutableTransaction tx;
    tx.vout.emplace_back(5, CScript{} << OP_TRUE);
    tx.nLockTime = 9;
    PartiallySignedTransaction psbt{tx};
    CMutableTransaction result;
    // With no inputs there is nothing left unsigned, so extraction succeeds at once and returns
    // the transaction as it was.
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, result));
    EXPECT_EQ(result.GetHash(), tx.GetHash());
    EXPECT_EQ(result.vout, tx.vout);
}

TEST(PSBTEndToEnd, TwoWalletsUpdateSignCombineFinaliseAndExtract)
{
    // Wallet A: the P2WPKH key, one key of the 2-of-2 and the output's taproot tree.
    // Wallet B: the other 2-of-2 key and the spent taproot output's key.
    const CKey a_single{FixedKey(0x21)}, a_multi{FixedKey(0x22)}, a_out{FixedKey(0x23)};
    const CKey b_multi{FixedKey(0x31)}, b_taproot{FixedKey(0x32)};
    const CScript multisig{GetScriptForMultisig(2, {a_multi.GetPubKey(), b_multi.GetPubKey()})};
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash{multisig})};
    const TaprootBuilder spent_tree{TwoLeafTree(b_taproot, {0x53}, {0x54})};
    const TaprootBuilder out_tree{TwoLeafTree(a_out)};

    FlatSigningProvider wallet_a{KeysOf({a_single, a_multi})};
    FlatSigningProvider wallet_b{KeysOf({b_multi, b_taproot})};
    for (FlatSigningProvider* wallet : {&wallet_a, &wallet_b}) {
        // The second spent output nests three layers: P2SH over P2WSH over the multisig. Solving
        // it needs both inner scripts, each looked up by its hash, so both wallets get both.
        wallet->scripts[CScriptID{wsh}] = wsh;
        wallet->scripts[CScriptID{multisig}] = multisig;
        wallet->pubkeys[a_multi.GetPubKey().GetID()] = a_multi.GetPubKey();
        wallet->pubkeys[b_multi.GetPubKey().GetID()] = b_multi.GetPubKey();
    }
    // A fingerprint followed by the path 84 hardened (0x80000054) and 0. This is the one origin
    // given to either wallet, which is why input 0 later shows a single key path.
    wallet_a.origins[a_single.GetPubKey().GetID()] = {a_single.GetPubKey(), KeyOrigin{{0xaa, 0, 0, 1}, {0x80000054, 0}}};
    // Trees are filed under the output key because that is what the taproot script contains; the
    // internal key and leaves are then found from it.
    wallet_a.taproot_trees[XOnlyPubKey{out_tree.GetOutputKey()}] = out_tree;
    wallet_b.taproot_trees[XOnlyPubKey{spent_tree.GetOutputKey()}] = spent_tree;

    SpendAll spend{{P2WPKH(a_single), GetScriptForDestination(ScriptHash{wsh}), GetScriptForDestination(spent_tree.GetOutputKey())},
                   GetScriptForDestination(out_tree.GetOutputKey())};
    PartiallySignedTransaction& psbt{spend.psbt};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    // Updater: each wallet fills what it knows, with its private keys hidden.
    for (const FlatSigningProvider* wallet : {&wallet_a, &wallet_b}) {
        const HidingSigningProvider public_only{wallet, /*hide_private_keys=*/true, /*hide_origins=*/false};
        // INCOMPLETE is the wanted outcome: with private keys hidden no signature can be made, but
        // the call still stores the scripts, keys and origins the wallet knows. The checks below
        // read that data back.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(SignPSBTInput(public_only, psbt, i, &txdata, std::nullopt, nullptr, false), common::PSBTError::INCOMPLETE);
        UpdatePSBTOutput(*wallet, psbt, 0);
    }
    EXPECT_EQ(psbt.inputs[0].hd_keypaths.size(), 1U);
    EXPECT_EQ(psbt.inputs[1].redeem_script, wsh);
    EXPECT_EQ(psbt.inputs[1].witness_script, multisig);
    EXPECT_EQ(psbt.inputs[2].tap_internal_key, XOnlyPubKey{b_taproot.GetPubKey()});
    EXPECT_EQ(psbt.outputs[0].tap_tree, out_tree.GetLeafTuples());
    EXPECT_EQ(psbt.outputs[0].tap_internal_key, XOnlyPubKey{a_out.GetPubKey()});

    // Signers, each on its own copy; A's goes through raw bytes, B's through base64.
    auto sign_copy = [&](const FlatSigningProvider& wallet) {
        // Both wallets start from the same updated PSBT, so neither sees the other's signatures
        // and the combiner has real merging to do.
        PartiallySignedTransaction copy{psbt};
        const PrecomputedTransactionData copy_txdata{PrepareSigHashDataForPSBT(copy)};
        // Results are ignored because neither wallet can complete all three inputs; the signature
        // counts below check what was added.
        for (int i = 0; i < 3; ++i) SignPSBTInput(wallet, copy, i, &copy_txdata, std::nullopt, nullptr, false);
        DataStream s;
        copy.Serialize(s);
        return s;
    };
    const DataStream a_bytes{sign_copy(wallet_a)};
    const DataStream b_bytes{sign_copy(wallet_b)};
    std::string error;
    PartiallySignedTransaction from_a, from_b;
    ASSERT_TRUE(DecodeRawPSBT(from_a, a_bytes, error)) << error;
    ASSERT_TRUE(DecodeBase64PSBT(from_b, Base64Encode(MakeUCharSpan(b_bytes)), error)) << error;
    EXPECT_EQ(from_a.inputs[1].partial_sigs.size(), 1U);
    EXPECT_EQ(from_b.inputs[1].partial_sigs.size(), 1U);
    // Although this returns false, it finalises input 0 of from_a on the way, so the combiner
    // below merges a finished input with an unfinished one.
    EXPECT_FALSE(FinalizePSBT(from_a)) << "one signature of the 2-of-2 and no taproot signature";

    PartiallySignedTransaction combined;
    ASSERT_TRUE(CombinePSBTs(combined, {from_a, from_b}));
    CMutableTransaction result;
    ASSERT_TRUE(FinalizeAndExtractPSBT(combined, result));

    PrecomputedTransactionData result_txdata;
    // Taproot signatures commit to the amounts and scripts of all spent outputs, so the full list
    // is handed over, in input order.
    result_txdata.Init(result, std::vector<CTxOut>{spend.prev->vout});
    for (unsigned int i = 0; i < 3; ++i) {
        const CTxOut& spent{spend.prev->vout[i]};
        // With ABORT, missing precomputed data stops the program instead of showing up as an
        // ordinary failed signature.
        const MutableTransactionSignatureChecker checker{&result, i, spent.nValue, result_txdata, MissingDataBehavior::ABORT};
        ScriptError_t err;
        EXPECT_TRUE(VerifyScript(result.vin[i].scriptSig, spent.scriptPubKey, &result.vin[i].scriptWitness, StandardScriptVerifyFlags, checker, &err))
            << "input " << i << ": " << ScriptErrorString(err);
    }
}
