/*
 * Checks the PSBT containers without any signing: when a PSBT or one of its records counts as
 * null, how inputs and outputs are added, and how unsigned inputs are counted. The records sit in
 * vectors parallel to the transaction's own inputs and outputs, so a transaction built first fixes
 * how many there are, and adding must extend both sides together.
 */
#include <psbt.h>

#include <script/script.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using ByteVector = std::vector<unsigned char>;

// The txid is fixed, so two results are equal exactly when index and sequence are equal.
CTxIn Input(uint32_t index, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
{
    return CTxIn{COutPoint{Txid::FromUint256(uint256{ByteVector(32, 0x0c)}), index}, CScript{}, sequence};
}

} // namespace

TEST(PartiallySignedTransaction, NullnessAndVersion)
{
    PartiallySignedTransaction empty;
    EXPECT_TRUE(empty.IsNull());
    EXPECT_EQ(empty.GetVersion(), 0U);
    empty.version = 0;
    EXPECT_EQ(empty.GetVersion(), 0U);

    // A PSBT made from a transaction is not null even when that transaction is empty. What counts
    // is that a transaction is present.
    const PartiallySignedTransaction from_empty_tx{CMutableTransaction{}};
    EXPECT_FALSE(from_empty_tx.IsNull());
    EXPECT_TRUE(from_empty_tx.inputs.empty());
    EXPECT_TRUE(from_empty_tx.outputs.empty());

    CMutableTransaction tx;
    tx.vin = {Input(0), Input(1)};
    tx.vout.emplace_back(5, CScript{} << OP_TRUE);
    const PartiallySignedTransaction psbt{tx};
    EXPECT_EQ(psbt.inputs.size(), 2U);
    EXPECT_EQ(psbt.outputs.size(), 1U);
}

TEST(PSBTRecords, OnlyTheOlderFieldsMakeARecordNonNull)
{
    // One field is set per record, and each still reports null. IsNull is therefore no test for an
    // empty record.
    std::vector<PSBTInput> null_inputs(5);
    null_inputs[0].sighash_type = 1;
    null_inputs[1].final_script_sig = CScript{} << OP_TRUE;
    null_inputs[2].sha256_preimages[uint256{}] = ByteVector{1};
    null_inputs[3].tap_key_sig = ByteVector(64, 1);
    null_inputs[4].musig2_participants[CPubKey{}] = {};
    for (const PSBTInput& input : null_inputs) EXPECT_TRUE(input.IsNull());
    PSBTInput zero_amount;
    // A null output is marked by the amount -1, so an amount of 0 is real data.
    zero_amount.witness_utxo = CTxOut{0, CScript{}};
    EXPECT_FALSE(zero_amount.IsNull());

    PSBTOutput output;
    output.tap_tree.emplace_back(0, 0xc0, ByteVector{0x51});
    output.musig2_participants[CPubKey{}] = {};
    EXPECT_TRUE(output.IsNull());
    output.witness_script = CScript{} << OP_TRUE;
    EXPECT_FALSE(output.IsNull());
}

TEST(PartiallySignedTransaction, AddInputRefusesAnEqualInputAndClearsSignatures)
{
    CMutableTransaction tx;
    tx.vin = {Input(0)};
    PartiallySignedTransaction psbt{tx};

    PSBTInput record;
    record.partial_sigs[CKeyID{}] = {CPubKey{}, ByteVector{1}};
    record.final_script_sig = CScript{} << OP_TRUE;
    record.final_script_witness.stack = {ByteVector{2}};
    record.witness_script = CScript{} << OP_2;
    // The record is passed by reference: a refusal leaves it alone, while a successful add clears
    // the signatures in the caller's copy too.
    EXPECT_FALSE(psbt.AddInput(Input(0), record));
    EXPECT_EQ(psbt.tx->vin.size(), 1U);
    EXPECT_EQ(record.partial_sigs.size(), 1U);

    // Another sequence number makes another input, even over the same coin.
    EXPECT_TRUE(psbt.AddInput(Input(0, 7), record));
    EXPECT_EQ(psbt.tx->vin.size(), 2U);
    EXPECT_TRUE(record.partial_sigs.empty());
    EXPECT_TRUE(record.final_script_sig.empty());
    EXPECT_TRUE(record.final_script_witness.IsNull());
    EXPECT_EQ(psbt.inputs.back().witness_script, record.witness_script);
    EXPECT_FALSE(psbt.inputs.back().IsSigned());

    // Outputs have no duplicate check; the same one can be added twice.
    EXPECT_TRUE(psbt.AddOutput(CTxOut{1, CScript{}}, PSBTOutput{}));
    EXPECT_TRUE(psbt.AddOutput(CTxOut{1, CScript{}}, PSBTOutput{}));
    EXPECT_EQ(psbt.outputs.size(), 2U);
}

TEST(PartiallySignedTransaction, UnsignedInputCountAndRoleNames)
{
    CMutableTransaction tx;
    tx.vin = {Input(0), Input(1), Input(2)};
    PartiallySignedTransaction psbt{tx};
    // Either final field is enough, and a witness stack holding one empty element counts as
    // filled. Input 2 has only a partial signature, so the count is 1.
    psbt.inputs[0].final_script_sig = CScript{} << OP_TRUE;
    psbt.inputs[1].final_script_witness.stack = {ByteVector{}};
    psbt.inputs[2].partial_sigs[CKeyID{}] = {CPubKey{}, ByteVector{1}};
    EXPECT_EQ(CountPSBTUnsignedInputs(psbt), 1U);

    // The position in the list is the numeric value of the role, so the order must follow the
    // enum.
    const std::vector<std::string> names{"creator", "updater", "signer", "finalizer", "extractor"};
    for (int role = 0; role < 5; ++role) EXPECT_EQ(PSBTRoleName(static_cast<PSBTRole>(role)), names[role]);
}
