/*
 * Checks node::AnalyzePSBT, which reports who has to act next on a partially signed transaction,
 * what each input lacks, and the fee and size to expect. A Spent couples an output script with its
 * keys and inner scripts; Spending builds a PSBT over such outputs, and Advance carries one input
 * to a Stage, signing with the keys of the Spent. Advance must start from what Spending made,
 * since it only adds to or removes from that. The tests compare reports for single and mixed
 * inputs, for invalid PSBTs and for the fee arithmetic.
 */
#include <node/psbt.h>

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>

#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

/** An output kind to spend, with what a wallet knows about it. */
struct Spent {
    const char* name;
    // The script of the output itself, which the spending input has to satisfy.
    CScript script;
    std::vector<CKey> keys;
    // Empty where the kind has no such script; Wallet then leaves it out, and the role test picks
    // its expectations by it.
    CScript redeem_script;
    CScript witness_script;

    // The ids come in the order of keys, which need not be the order a report uses.
    std::vector<CKeyID> KeyIds() const
    {
        std::vector<CKeyID> ids;
        for (const CKey& key : keys) ids.push_back(key.GetPubKey().GetID());
        return ids;
    }
    // Holds what is needed to sign for this output. Both scripts are filed under a CScriptID,
    // which is RIPEMD160 over SHA256, so the id of a witness script can also be derived from the
    // SHA256 in its output.
    FlatSigningProvider Wallet() const
    {
        FlatSigningProvider provider;
        for (const CKey& key : keys) {
            provider.keys[key.GetPubKey().GetID()] = key;
            provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        }
        if (!redeem_script.empty()) provider.scripts[CScriptID{redeem_script}] = redeem_script;
        if (!witness_script.empty()) provider.scripts[CScriptID{witness_script}] = witness_script;
        return provider;
    }
};

Spent P2wpkh()
{
    const CKey key{FixedKey(0x41)};
    return {"P2WPKH", GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}), {key}, {}, {}};
}

Spent P2pkh()
{
    const CKey key{FixedKey(0x42)};
    return {"P2PKH", GetScriptForDestination(PKHash{key.GetPubKey()}), {key}, {}, {}};
}

// Three layers: the output holds the hash of wsh, and wsh holds the hash of multisig. So wsh is
// the redeem script and multisig the witness script. Both are CScript, so giving them in the wrong
// order would still compile.
Spent P2shP2wshTwoOfTwo()
{
    const CKey a{FixedKey(0x43)}, b{FixedKey(0x44)};
    const CScript multisig{GetScriptForMultisig(2, {a.GetPubKey(), b.GetPubKey()})};
    const CScript wsh{GetScriptForDestination(WitnessV0ScriptHash{multisig})};
    return {"P2SH-P2WSH 2-of-2", GetScriptForDestination(ScriptHash{wsh}), {a, b}, wsh, multisig};
}

/** Spends 10,000 from each output of one previous transaction into one output of 1,000 per input. */
PartiallySignedTransaction Spending(const std::vector<Spent>& spent)
{
    CMutableTransaction prev;
    // The null txid names no real transaction; only the outputs and the hash of prev matter here.
    prev.vin.emplace_back(COutPoint{Txid{}, 0});
    for (const Spent& s : spent) prev.vout.emplace_back(10000, s.script);
    // The outputs have to be complete before this point, because the inputs below refer to prev by
    // its final hash.
    const CTransactionRef prev_ref{MakeTransactionRef(prev)};
    CMutableTransaction tx;
    for (uint32_t n = 0; n < spent.size(); ++n) tx.vin.emplace_back(COutPoint{prev_ref->GetHash(), n});
    // Each input thus adds 9,000 to the fee: three inputs bring 30,000, the output takes 3,000 and
    // 27,000 remain.
    tx.vout.emplace_back(1000 * static_cast<CAmount>(spent.size()), CScript{} << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    // The inputs share one previous transaction, and input n spends its output n. Carrying the
    // whole transaction suits witness and non-witness outputs alike.
    for (PSBTInput& input : psbt.inputs) input.non_witness_utxo = prev_ref;
    return psbt;
}

// Listed from least to most advanced. Advance compares stages with <=, so a new one has to be
// placed according to its progress.
enum class Stage {
    NO_SPENT_OUTPUT,
    SPENT_OUTPUT_ONLY,
    SCRIPTS_AND_KEYS, // everything but the signatures
    SIGNED,
    FINAL,
};

/** Brings input i to the stage, as a creator, an updater and signers would. */
void Advance(PartiallySignedTransaction& psbt, unsigned int i, const Spent& spent, Stage stage)
{
    PSBTInput& input{psbt.inputs[i]};
    // Spending has already attached the previous transaction, so the lowest stage is reached by
    // taking it away again.
    if (stage == Stage::NO_SPENT_OUTPUT) input.non_witness_utxo.reset();
    if (stage <= Stage::SPENT_OUTPUT_ONLY) return;
    input.redeem_script = spent.redeem_script;
    input.witness_script = spent.witness_script;
    // The origin is left empty: listing the public key is enough for it to count as known.
    for (const CKey& key : spent.keys) input.hd_keypaths[key.GetPubKey()] = KeyOrigin{};
    if (stage == Stage::SCRIPTS_AND_KEYS) return;
    // Computed anew for each input, since an earlier call may have taken the spent output away
    // from another one.
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    // The last argument is true only for FINAL, so SIGNED ends with signatures but no final
    // scripts. ASSERT_EQ needs a function returning void, and on failure it leaves only Advance,
    // not the calling test.
    ASSERT_EQ(SignPSBTInput(spent.Wallet(), psbt, static_cast<int>(i), &txdata, std::nullopt, nullptr, stage == Stage::FINAL), common::PSBTError::OK);
}

// Hex text makes two states of a PSBT comparable and readable in a failure message.
std::string Bytes(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return ToHexText(s);
}

std::vector<CKeyID> Sorted(std::vector<CKeyID> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Fits PSBTs whose input value is unknown and those found invalid. It does not fit an input that
// lacks just its public key, as its fee is still reported.
void ExpectNoFeeOrEstimate(const PSBTReport& report)
{
    EXPECT_FALSE(report.fee.has_value());
    EXPECT_FALSE(report.estimated_vsize.has_value());
    EXPECT_FALSE(report.estimated_feerate.has_value());
}

} // namespace

TEST(AnalyzePSBT, RolesOfEachInputKind)
{
    for (const Spent& spent : {P2wpkh(), P2pkh(), P2shP2wshTwoOfTwo()}) {
        SCOPED_TRACE(spent.name);
        // Each call builds a new PSBT, so no stage inherits anything from the one before. With a
        // single input, the overall role has to equal that of the input.
        auto analyse = [&](Stage stage) {
            PartiallySignedTransaction psbt{Spending({spent})};
            Advance(psbt, 0, spent, stage);
            const PSBTReport report{node::AnalyzePSBT(psbt)};
            EXPECT_EQ(report.error, "");
            EXPECT_EQ(report.inputs.size(), 1U);
            return report;
        };

        const PSBTReport no_utxo{analyse(Stage::NO_SPENT_OUTPUT)};
        EXPECT_FALSE(no_utxo.inputs[0].has_utxo);
        EXPECT_EQ(no_utxo.inputs[0].next, PSBTRole::UPDATER);
        EXPECT_EQ(no_utxo.next, PSBTRole::UPDATER);
        // The fee needs the value of the spent output, which is unknown at this stage.
        ExpectNoFeeOrEstimate(no_utxo);

        const PSBTReport updater{analyse(Stage::SPENT_OUTPUT_ONLY)};
        EXPECT_TRUE(updater.inputs[0].has_utxo);
        EXPECT_EQ(updater.inputs[0].next, PSBTRole::UPDATER);
        EXPECT_EQ(updater.next, PSBTRole::UPDATER);
        if (spent.redeem_script.empty()) {
            // These outputs show only the hash of their key, so the missing public key is named by
            // that hash.
            EXPECT_EQ(updater.inputs[0].missing_pubkeys, spent.KeyIds());
            EXPECT_TRUE(updater.inputs[0].missing_redeemscript.IsNull());
        } else {
            // The P2SH output shows nothing but the hash of the redeem script. Until that script
            // is there, neither a witness script nor any key can be known to be missing, so those
            // stay empty.
            EXPECT_TRUE(updater.inputs[0].missing_pubkeys.empty());
            EXPECT_EQ(updater.inputs[0].missing_redeemscript, uint160{CScriptID{spent.redeem_script}});
        }
        EXPECT_TRUE(updater.inputs[0].missing_witnessscript.IsNull());

        const PSBTReport signer{analyse(Stage::SCRIPTS_AND_KEYS)};
        EXPECT_EQ(signer.inputs[0].next, PSBTRole::SIGNER);
        EXPECT_EQ(signer.next, PSBTRole::SIGNER);
        EXPECT_FALSE(signer.inputs[0].is_final);
        // For the 2-of-2 both keys are expected, as neither has signed. Both sides are sorted
        // because only the set of ids matters.
        EXPECT_EQ(Sorted(signer.inputs[0].missing_sigs), Sorted(spent.KeyIds()));
        EXPECT_TRUE(signer.inputs[0].missing_pubkeys.empty());

        const PSBTReport finalizer{analyse(Stage::SIGNED)};
        EXPECT_EQ(finalizer.inputs[0].next, PSBTRole::FINALIZER);
        EXPECT_EQ(finalizer.next, PSBTRole::FINALIZER);
        EXPECT_FALSE(finalizer.inputs[0].is_final);

        const PSBTReport extractor{analyse(Stage::FINAL)};
        EXPECT_EQ(extractor.inputs[0].next, PSBTRole::EXTRACTOR);
        EXPECT_EQ(extractor.next, PSBTRole::EXTRACTOR);
        EXPECT_TRUE(extractor.inputs[0].is_final);
        // One input of 10,000 less one output of 1,000. A report without a fee would fail here
        // too.
        EXPECT_EQ(extractor.fee, 9000);
    }
}

TEST(AnalyzePSBT, AMissingWitnessScriptIsNamedByItsHash)
{
    const Spent spent{P2shP2wshTwoOfTwo()};
    PartiallySignedTransaction psbt{Spending({spent})};
    // Set by hand, because this state lies between two stages of Advance: the redeem script is
    // known, but not the witness script it commits to.
    psbt.inputs[0].redeem_script = spent.redeem_script;
    const PSBTReport report{node::AnalyzePSBT(psbt)};
    EXPECT_EQ(report.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_TRUE(report.inputs[0].missing_redeemscript.IsNull());
    // A witness program holds the full SHA256 of its script, hence a uint256 here where a missing
    // redeem script is named by a uint160.
    EXPECT_EQ(report.inputs[0].missing_witnessscript, uint256{WitnessV0ScriptHash{spent.witness_script}});
}

TEST(AnalyzePSBT, TheLeastAdvancedInputDecides)
{
    const std::vector<Spent> spent{P2wpkh(), P2pkh(), P2shP2wshTwoOfTwo()};
    struct Case {
        std::vector<Stage> stages;
        PSBTRole next;
    };
    // In the first row a final and a signed input do not outweigh the third, which still needs
    // signatures, so the answer is SIGNER. Stages are matched to inputs by position, so each row
    // needs one per entry of spent.
    const std::vector<Case> cases{
        {{Stage::FINAL, Stage::SIGNED, Stage::SCRIPTS_AND_KEYS}, PSBTRole::SIGNER},
        {{Stage::FINAL, Stage::SIGNED, Stage::FINAL}, PSBTRole::FINALIZER},
        {{Stage::FINAL, Stage::FINAL, Stage::NO_SPENT_OUTPUT}, PSBTRole::UPDATER},
        {{Stage::FINAL, Stage::FINAL, Stage::FINAL}, PSBTRole::EXTRACTOR},
    };
    for (const Case& c : cases) {
        PartiallySignedTransaction psbt{Spending(spent)};
        for (unsigned int i = 0; i < spent.size(); ++i) Advance(psbt, i, spent[i], c.stages[i]);
        EXPECT_EQ(node::AnalyzePSBT(psbt).next, c.next) << PSBTRoleName(c.next);
    }
}

TEST(AnalyzePSBT, InvalidPSBTsReportOnlyTheReason)
{
    struct Case {
        const char* name;
        std::vector<CTxOut> spent; // as witness UTXOs, one input each
        std::vector<CAmount> outputs;
        std::string error;
    };
    const CScript op_true{CScript{} << OP_TRUE};
    // The money range ends at 2,100,000,000,000,000, one less than the first value. In the second
    // row each 1,100,000,000,000,000 is allowed by itself, but the sum reaches
    // 2,200,000,000,000,000 at the second input, so the error names input 1.
    const std::vector<Case> cases{
        {"value above the money range", {CTxOut{2'100'000'000'000'001, op_true}}, {1000}, "PSBT is not valid. Input 0 has invalid value"},
        {"running sum above the money range",
         {CTxOut{1'100'000'000'000'000, op_true}, CTxOut{1'100'000'000'000'000, op_true}},
         {1000},
         "PSBT is not valid. Input 1 has invalid value"},
        {"negative value", {CTxOut{-5, op_true}}, {1000}, "PSBT is not valid. Input 0 has invalid value"},
        {"OP_RETURN output spent", {CTxOut{1000, op_true}, CTxOut{1000, CScript{} << OP_RETURN}}, {1000},
         "PSBT is not valid. Input 1 spends unspendable output"},
        {"outputs beyond the money range", {CTxOut{1000, op_true}}, {1'100'000'000'000'000, 1'100'000'000'000'000},
         "PSBT is not valid. Output amount invalid"},
        {"negative output", {CTxOut{1000, op_true}}, {-1}, "PSBT is not valid. Output amount invalid"},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        // The txid is the same null one for each input; the index n keeps the inputs distinct.
        for (uint32_t n = 0; n < c.spent.size(); ++n) tx.vin.emplace_back(COutPoint{Txid{}, n});
        for (CAmount value : c.outputs) tx.vout.emplace_back(value, op_true);
        PartiallySignedTransaction psbt{tx};
        // A witness UTXO gives value and script directly, so no previous transaction with a
        // matching hash is needed.
        for (size_t i = 0; i < c.spent.size(); ++i) psbt.inputs[i].witness_utxo = c.spent[i];
        const PSBTReport report{node::AnalyzePSBT(psbt)};
        EXPECT_EQ(report.error, c.error) << c.name;
        EXPECT_EQ(report.next, PSBTRole::CREATOR) << c.name;
        EXPECT_TRUE(report.inputs.empty()) << c.name;
        ExpectNoFeeOrEstimate(report);
    }
}

TEST(AnalyzePSBT, APrevoutBeyondThePreviousTransactionIsInvalid)
{
    PartiallySignedTransaction psbt{Spending({P2wpkh(), P2wpkh()})};
    // Only the index is changed. The hash still matches the attached transaction, so the index
    // alone is at fault, and 2 is the first one past the end.
    psbt.tx->vin[1].prevout.n = 2; // the previous transaction has two outputs
    const PSBTReport report{node::AnalyzePSBT(psbt)};
    EXPECT_EQ(report.error, "PSBT is not valid. Input 1 specifies invalid prevout");
    EXPECT_EQ(report.next, PSBTRole::CREATOR);
    EXPECT_TRUE(report.inputs.empty());
    ExpectNoFeeOrEstimate(report);
}

TEST(AnalyzePSBT, FeeAndEstimateFromThePSBTsOwnData)
{
    const Spent spent{P2wpkh()};
    PartiallySignedTransaction psbt{Spending({spent})};
    Advance(psbt, 0, spent, Stage::SCRIPTS_AND_KEYS);
    const std::string before{Bytes(psbt)};
    const PSBTReport report{node::AnalyzePSBT(psbt)};
    EXPECT_EQ(Bytes(psbt), before) << "the caller's PSBT is unchanged";
    EXPECT_EQ(report.fee, 10000 - 1000);
    // Without witness: version 4, 1 input count, 41 input, 1 output count, 8 + 1 + 1 output, lock time 4 = 61.
    // Witness: marker and flag 2, 1 item count, 1 + 71 placeholder signature, 1 + 33 public key = 109.
    constexpr int64_t vsize{(61 * 4 + 109 + 3) / 4};
    // The base part counts fourfold: 244 + 109 = 353 weight units. Adding 3 before dividing by 4
    // rounds up, which gives 89.
    EXPECT_EQ(report.estimated_vsize, std::optional<size_t>{vsize});
    // The rate is built from the rounded size: 9,000 over 89 is about 101 per virtual byte.
    EXPECT_EQ(report.estimated_feerate, std::optional<CFeeRate>{CFeeRate(9000, vsize)});

    // Lacking its public key, the input cannot be completed: the fee stays, the estimate goes.
    PartiallySignedTransaction no_key{Spending({spent})};
    // Straight from Spending, the input has its spent output and so a known value, but no public
    // key to size a witness with.
    const PSBTReport without_key{node::AnalyzePSBT(no_key)};
    EXPECT_EQ(without_key.fee, 9000);
    EXPECT_FALSE(without_key.estimated_vsize.has_value());
    EXPECT_FALSE(without_key.estimated_feerate.has_value());
}

TEST(AnalyzePSBT, WithoutInputsTheFeeIsMinusTheOutputs)
{
    CMutableTransaction tx;
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    tx.vout.emplace_back(500, CScript{} << OP_TRUE);
    const PSBTReport report{node::AnalyzePSBT(PartiallySignedTransaction{tx})};
    // No input holds the PSBT back, so the most advanced role is reported.
    EXPECT_EQ(report.next, PSBTRole::EXTRACTOR);
    EXPECT_TRUE(report.inputs.empty());
    // Nothing comes in and 1,500 goes out. The negative fee is reported as it is and does not make
    // the PSBT invalid.
    EXPECT_EQ(report.fee, -1500);
    // Version 4, input count 1, output count 1, two outputs of 8 + 1 + 1, lock time 4.
    constexpr int64_t vsize{4 + 1 + 1 + 2 * 10 + 4};
    // Without a witness the virtual size is the plain serialized size, here 30 bytes.
    EXPECT_EQ(report.estimated_vsize, std::optional<size_t>{vsize});
    EXPECT_EQ(report.estimated_feerate, std::optional<CFeeRate>{CFeeRate(-1500, vsize)});
}

TEST(PSBTReport, SetInvalidClearsEverythingButTheReason)
{
    // The fields are first given values unlike the expected ones, so that one left untouched would
    // be noticed.
    PSBTReport report;
    report.fee = 5;
    report.estimated_vsize = 100;
    report.estimated_feerate = CFeeRate(5, 100);
    report.inputs.resize(2);
    report.next = PSBTRole::SIGNER;
    report.SetInvalid("why");
    ExpectNoFeeOrEstimate(report);
    EXPECT_TRUE(report.inputs.empty());
    EXPECT_EQ(report.next, PSBTRole::CREATOR);
    EXPECT_EQ(report.error, "why");
}
