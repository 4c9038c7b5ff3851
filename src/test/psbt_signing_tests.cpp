#include <psbt_signing.h>

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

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
    CMutableTransaction tx;
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(900, CScript{} << OP_TRUE);
    return PartiallySignedTransaction{tx};
}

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
    psbt.inputs[0].witness_utxo = other;
    CTxOut utxo;
    ASSERT_TRUE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_EQ(utxo, other);

    psbt.inputs[0].non_witness_utxo = prev;
    ASSERT_TRUE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_EQ(utxo, prev->vout[0]);

    // A transaction that does not match the outpoint is never overruled by the witness_utxo.
    psbt.inputs[0].non_witness_utxo = PrevTx(2);
    utxo = CTxOut{};
    EXPECT_FALSE(psbt.GetInputUTXO(utxo, 0));
    EXPECT_TRUE(utxo.IsNull()) << "written only on success";
    PartiallySignedTransaction beyond{Spending({COutPoint{prev->GetHash(), 1}})};
    beyond.inputs[0].non_witness_utxo = prev;
    beyond.inputs[0].witness_utxo = other;
    EXPECT_FALSE(beyond.GetInputUTXO(utxo, 0));

    PartiallySignedTransaction nothing{Spending({COutPoint{prev->GetHash(), 0}})};
    EXPECT_FALSE(nothing.GetInputUTXO(utxo, 0));
}

TEST(PSBTSpentOutputs, SignedAndVerifiedLooksOnlyAtTheScripts)
{
    PartiallySignedTransaction psbt{Spending({COutPoint{PrevTx(1)->GetHash(), 0}})};
    EXPECT_FALSE(PSBTInputSignedAndVerified(psbt, 0, nullptr)) << "no spent output";
    psbt.inputs[0].witness_utxo = CTxOut{1000, CScript{} << OP_TRUE};
    EXPECT_TRUE(PSBTInputSignedAndVerified(psbt, 0, nullptr));
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    EXPECT_TRUE(PSBTInputSignedAndVerified(psbt, 0, &txdata));
    psbt.inputs[0].witness_utxo = CTxOut{1000, CScript{} << OP_FALSE};
    EXPECT_FALSE(PSBTInputSignedAndVerified(psbt, 0, nullptr));
}

TEST(PSBTSpentOutputsDeathTest, AnIndexPastTheInputsStopsTheProgram)
{
    const PartiallySignedTransaction psbt{Spending({COutPoint{PrevTx(1)->GetHash(), 0}})};
    EXPECT_DEATH(PSBTInputSignedAndVerified(psbt, 1, nullptr), "");
}

TEST(PSBTSpentOutputs, SigHashDataCoversEveryKnownSpentOutput)
{
    const PrecomputedTransactionData none{PrepareSigHashDataForPSBT(Spending({}))};
    EXPECT_TRUE(none.m_spent_outputs.empty());
    EXPECT_TRUE(none.m_segwit_v0_ready);

    const CTransactionRef prev{PrevTx(1)};
    PartiallySignedTransaction psbt{Spending({COutPoint{prev->GetHash(), 0}, COutPoint{prev->GetHash(), 1}})};
    psbt.inputs[0].non_witness_utxo = prev;
    EXPECT_TRUE(PrepareSigHashDataForPSBT(psbt).m_spent_outputs.empty()) << "one lookup failed";
    psbt.inputs[1].witness_utxo = CTxOut{7, WitnessProgram(1)};
    const PrecomputedTransactionData all{PrepareSigHashDataForPSBT(psbt)};
    EXPECT_EQ(all.m_spent_outputs, (std::vector<CTxOut>{prev->vout[0], psbt.inputs[1].witness_utxo}));
    EXPECT_TRUE(all.m_taproot_ready);
}

TEST(StripPrevTxsWhenWitnessOnly, DropsOnlyWhenEveryInputSpendsV1OrHigher)
{
    const CTransactionRef prev{PrevTx(1)};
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
    for (const auto& kept : {make(0, 1), make(1, 0x81), make(1, 0x181)}) {
        EXPECT_TRUE(kept.inputs[0].non_witness_utxo && kept.inputs[1].non_witness_utxo);
    }
    const PartiallySignedTransaction stripped{make(1, 0x101)};
    EXPECT_FALSE(stripped.inputs[0].non_witness_utxo || stripped.inputs[1].non_witness_utxo);
    EXPECT_FALSE(stripped.inputs[0].witness_utxo.IsNull());
}

namespace {

struct SigningFixture {
    CKey key{FixedKey(3)};
    FlatSigningProvider provider;
    CTransactionRef prev;
    PartiallySignedTransaction psbt;

    explicit SigningFixture(const CScript& spent)
    {
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        CMutableTransaction prev_tx;
        prev_tx.vin.emplace_back(COutPoint{Txid{}, 0});
        prev_tx.vout.emplace_back(10000, spent);
        prev = MakeTransactionRef(prev_tx);
        psbt = Spending({COutPoint{prev->GetHash(), 0}});
        psbt.inputs[0].witness_utxo = prev->vout[0];
    }
    common::PSBTError Sign(std::optional<int> sighash, bool finalize = true)
    {
        const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
        return SignPSBTInput(provider, psbt, 0, &txdata, sighash, nullptr, finalize);
    }
};

CScript P2WPKH(const CKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }
CScript P2TR(const CKey& key) { return GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{key.GetPubKey()}}); }

} // namespace

TEST(SignPSBTInput, SpentOutputAndFinalising)
{
    SigningFixture wpkh{P2WPKH(FixedKey(3))};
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
    mismatched.psbt.inputs[0].non_witness_utxo = MakeTransactionRef(CMutableTransaction{});
    EXPECT_EQ(mismatched.Sign(std::nullopt), common::PSBTError::MISSING_INPUTS);

    // A legacy script with only a witness_utxo gets no witness: nothing is written back.
    SigningFixture legacy{GetScriptForDestination(PKHash{FixedKey(3).GetPubKey()})};
    EXPECT_EQ(legacy.Sign(std::nullopt), common::PSBTError::INCOMPLETE);
    EXPECT_TRUE(legacy.psbt.inputs[0].partial_sigs.empty());
    EXPECT_FALSE(legacy.psbt.inputs[0].IsSigned());

    EXPECT_THROW(SignPSBTInput(wpkh.provider, wpkh.psbt, -1, nullptr, std::nullopt, nullptr, true), std::out_of_range);
}

TEST(SignPSBTInput, SigHashChoiceAgainstStoredTypeAndSignatures)
{
    SigningFixture wpkh{P2WPKH(FixedKey(3))};
    ASSERT_EQ(wpkh.Sign(std::nullopt, /*finalize=*/false), common::PSBTError::OK);
    // Mend: a refused request leaves sighash_type as it was.
    EXPECT_EQ(wpkh.Sign(0x81, false), common::PSBTError::SIGHASH_MISMATCH);
    EXPECT_FALSE(wpkh.psbt.inputs[0].sighash_type);
    // 0 outside taproot is accepted without comparing the ECDSA signatures, and not stored.
    EXPECT_EQ(wpkh.Sign(0, false), common::PSBTError::OK);
    EXPECT_FALSE(wpkh.psbt.inputs[0].sighash_type);

    SigningFixture tr{P2TR(FixedKey(3))};
    tr.psbt.inputs[0].sighash_type = 1;
    EXPECT_EQ(tr.Sign(std::nullopt), common::PSBTError::SIGHASH_MISMATCH);
    tr.psbt.inputs[0].sighash_type.reset();
    EXPECT_EQ(tr.Sign(0, false), common::PSBTError::OK);
    EXPECT_FALSE(tr.psbt.inputs[0].sighash_type);
    EXPECT_EQ(tr.psbt.inputs[0].tap_key_sig.size(), 64U);
    EXPECT_EQ(tr.Sign(1, false), common::PSBTError::SIGHASH_MISMATCH) << "64-byte signature against 1";
    tr.psbt.inputs[0].tap_key_sig.push_back(0x01);
    EXPECT_EQ(tr.Sign(0, false), common::PSBTError::SIGHASH_MISMATCH) << "65-byte signature ending 01 against 0";

    SigningFixture tr1{P2TR(FixedKey(3))};
    EXPECT_EQ(tr1.Sign(1, false), common::PSBTError::OK);
    EXPECT_EQ(tr1.psbt.inputs[0].sighash_type, 1) << "1 is stored on taproot";
    EXPECT_EQ(tr1.psbt.inputs[0].tap_key_sig.size(), 65U);
}
