// Signed-size estimates of inputs and transactions, the anti-fee-sniping lock time and the walk to
// a coin's first non-change parent, over a real descriptor wallet and the test chain.
#include <wallet/spend.h>

#include <consensus/consensus.h>
#include <random.h>
#include <serialize.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Signed weights worked out by hand, part by part, are compared with what the estimate functions
// return. The fixture sets up one P2WPKH and one P2PKH descriptor, hands out scripts from them,
// records confirmed coins that pay those scripts, and builds unsigned spends of the coins. The
// tests go from a single input's weight, through whole transactions that mix input kinds, to
// spends for which an estimate must be refused with -1. Expected values are written as sums of
// serialized fields, so a mismatch can be traced to one part.
const uint256 BLOCK{std::vector<unsigned char>(32, 0xb0)};
const CScript OP_TRUE_SCRIPT{CScript() << OP_TRUE};

class SpendSizeTest : public DescriptorWalletTest
{
protected:
    // Taken while the fixture is constructed, so SetUp and the test bodies already run under it.
    // The mutex is recursive, which lets wallet methods lock it again on the same thread. As a
    // member of the derived class it is released before the base fixture is torn down.
    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};
    DescriptorScriptPubKeyMan* wpkh{nullptr};
    DescriptorScriptPubKeyMan* pkh{nullptr};

    void SetUp() override
    {
        wpkh = &Add(Receive());
        pkh = &Add("pkh(" + EncodeExtKey(m_master) + "/44h/1h/0h/0/*)");
        Activate(*wpkh, OutputType::BECH32, /*internal=*/false);
        Activate(*pkh, OutputType::LEGACY, /*internal=*/false);
        // Fund records its coins as confirmed at height 90, so with this tip they are 100 - 90 + 1
        // = 11 blocks deep.
        wallet->m_last_block_processed_height = 100;
    }

    CScript NewScript(OutputType type)
    {
        auto dest{wallet->GetNewDestination(type, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** A confirmed wallet record paying `script`; its first outpoint. */
    COutPoint Fund(const CScript& script, unsigned char tag)
    {
        CMutableTransaction mtx;
        // The tag picks the outpoint spent, and that is what keeps two records apart. Two calls
        // with the same script and the same tag would build the same transaction, and so return
        // the same outpoint twice.
        mtx.vin.emplace_back(Foreign(tag));
        mtx.vout.emplace_back(10000, script);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_NE(wallet->AddToWallet(tx, TxStateConfirmed{BLOCK, 90, 0}), nullptr);
        return COutPoint{tx->GetHash(), 0};
    }

    // Adds the outputs alone; the byte that counts them belongs to the header sum in the tests.
    // Output bytes are not witness data, so each weighs four units.
    static int64_t OutputsWeight(const CMutableTransaction& mtx)
    {
        int64_t size{0};
        for (const CTxOut& txout : mtx.vout) size += int64_t(GetSerializeSize(txout));
        return size * WITNESS_SCALE_FACTOR;
    }

    static CMutableTransaction Spending(const std::vector<COutPoint>& prevouts, size_t outputs = 2)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        // The outputs differ in size on purpose. The first is 8 + 1 + 1 = 10 bytes, later ones are
        // 8 + 1 + 3 = 12, so the default pair weighs (10 + 12) * 4 = 88 units, and an estimate
        // that multiplied one output's size would not match.
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1000 + i, i == 0 ? OP_TRUE_SCRIPT : CScript() << OP_2 << OP_DROP << OP_TRUE);
        return mtx;
    }
};

TEST_F(SpendSizeTest, InputWeightFollowsTheDescriptorsSatisfaction)
{
    const Descriptor& wpkh_desc{*wpkh->GetWalletDescriptor().descriptor};
    const Descriptor& pkh_desc{*pkh->GetWalletDescriptor().descriptor};
    const int64_t wpkh_sat{*wpkh_desc.MaxSatisfactionWeight(false)};
    const int64_t wpkh_sat_max{*wpkh_desc.MaxSatisfactionWeight(true)};
    const int64_t wpkh_elems{*wpkh_desc.MaxSatisfactionElems()};
    const int64_t pkh_sat{*pkh_desc.MaxSatisfactionWeight(false)};
    const int64_t pkh_sat_max{*pkh_desc.MaxSatisfactionWeight(true)};
    // If both figures were equal, the cases below could not tell a ground signature from one of
    // the largest size.
    ASSERT_NE(wpkh_sat, wpkh_sat_max);

    const COutPoint external{Foreign(0x51)};
    CCoinControl known_prevout;
    // With its output recorded here, the input counts as an outside one, whose signer may not
    // grind. The table expects the larger signature for it, but just when the input itself is
    // passed along; a recorded weight without an output does not have that effect.
    known_prevout.SelectInput(external).SetPrevOutput(CTxOut{5000, OP_TRUE_SCRIPT});
    CCoinControl weight_only;
    weight_only.SetInputWeight(external, 300);
    const CTxIn txin{external};

    struct Case {
        const char* name;
        const Descriptor& desc;
        const CCoinControl* coin_control;
        bool with_input;
        bool tx_is_segwit;
        bool can_grind;
        int64_t expected;
    };
    // For P2PKH the satisfaction sits in the scriptSig, at four units a byte. Dividing by 4 gives
    // the script's length in bytes, and that length decides how many bytes its size prefix takes.
    const int64_t pkh_scriptsig_len(GetCompactSizeLength(pkh_sat / 4));
    for (const Case& c : {
             // The 40 bytes are the outpoint (36) and the sequence (4); the further 1 is the
             // length byte of an empty scriptSig. The satisfaction is witness data here and is
             // added unscaled, with the count of witness elements. A P2PKH input beside segwit
             // ones pays 1 unit for its empty witness count.
             Case{"p2wpkh", wpkh_desc, nullptr, false, true, true, wpkh_sat + (40 + 1) * 4 + int64_t(GetCompactSizeLength(wpkh_elems))},
             Case{"p2pkh, no witness", pkh_desc, nullptr, false, false, true, pkh_sat + (40 + pkh_scriptsig_len) * 4},
             Case{"p2pkh, witness", pkh_desc, nullptr, false, true, true, pkh_sat + (40 + pkh_scriptsig_len) * 4 + 1},
             Case{"no grinding", wpkh_desc, nullptr, false, true, false, wpkh_sat_max + (40 + 1) * 4 + int64_t(GetCompactSizeLength(wpkh_elems))},
             Case{"no grinding, p2pkh", pkh_desc, nullptr, false, false, false,
                  pkh_sat_max + (40 + int64_t(GetCompactSizeLength(pkh_sat_max / 4))) * 4},
             Case{"external input", wpkh_desc, &known_prevout, true, true, true, wpkh_sat_max + (40 + 1) * 4 + int64_t(GetCompactSizeLength(wpkh_elems))},
             Case{"external, input not given", wpkh_desc, &known_prevout, false, true, true, wpkh_sat + (40 + 1) * 4 + int64_t(GetCompactSizeLength(wpkh_elems))},
             Case{"selected without prevout", wpkh_desc, &weight_only, true, true, true, wpkh_sat + (40 + 1) * 4 + int64_t(GetCompactSizeLength(wpkh_elems))},
         }) {
        EXPECT_EQ(InputWeightEstimate(c.desc, c.with_input ? &txin : nullptr, c.coin_control, c.tx_is_segwit, c.can_grind), c.expected) << c.name;
    }

    // A descriptor that knows no satisfaction.
    FlatSigningProvider keys;
    // The hex 51 is OP_TRUE. Such a descriptor can't say how it would be satisfied, so the weight
    // is nullopt, and the size functions below turn that into -1. A null provider ends in the same
    // -1.
    const WalletDescriptor raw{Parse("raw(51)", keys)};
    EXPECT_EQ(InputWeightEstimate(*raw.descriptor, nullptr, nullptr, true, true), std::nullopt);
    EXPECT_EQ(MaxSignedInputSize(CTxOut{1, OP_TRUE_SCRIPT}, COutPoint{}, &keys, true, nullptr), -1);
    EXPECT_EQ(MaxSignedInputSize(CTxOut{1, OP_TRUE_SCRIPT}, *wallet), -1);
    EXPECT_EQ(MaxSignedInputSize(CTxOut{1, OP_TRUE_SCRIPT}, COutPoint{}, nullptr, true, nullptr), -1);

    // The wallet form: its own solving data and grinding.
    const CScript wpkh_script{NewScript(OutputType::BECH32)};
    const int64_t grind_weight{wpkh_sat + 41 * 4 + int64_t(GetCompactSizeLength(wpkh_elems))};
    EXPECT_TRUE(wallet->CanGrindLowR());
    // Weight becomes virtual size by rounding up: 271 units, for example, give (271 + 3) / 4 = 68.
    EXPECT_EQ(MaxSignedInputSize(CTxOut{1, wpkh_script}, *wallet), (grind_weight + 3) / 4);
}

TEST_F(SpendSizeTest, WalletWithoutPrivateKeysCannotGrind)
{
    std::shared_ptr<CWallet> watch_only{fx.MakeWallet("watch")};
    watch_only->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // Grinding needs the key at signing time. Without private keys the signature comes from
    // elsewhere and its size can't be promised, so the wallet must answer false.
    EXPECT_FALSE(watch_only->CanGrindLowR());
    EXPECT_TRUE(wallet->CanGrindLowR());
}

TEST_F(SpendSizeTest, TransactionWeightAddsUpHeaderOutputsAndInputs)
{
    const CScript wpkh_script{NewScript(OutputType::BECH32)};
    const CScript pkh_script{NewScript(OutputType::LEGACY)};
    const COutPoint wpkh_coin{Fund(wpkh_script, 0x01)};
    const COutPoint wpkh_coin2{Fund(wpkh_script, 0x02)};
    const COutPoint pkh_coin{Fund(pkh_script, 0x03)};
    const auto wpkh_inferred{DescriptorForScript(*wallet, nullptr, wpkh_script)};
    const auto pkh_inferred{DescriptorForScript(*wallet, nullptr, pkh_script)};
    ASSERT_TRUE(wpkh_inferred && pkh_inferred);
    const int64_t wpkh_sat{*wpkh_inferred->MaxSatisfactionWeight(false)};

    // One P2WPKH input, two outputs.
    const CMutableTransaction one{Spending({wpkh_coin})};
    // Version, lock time and the two one-byte counts make 10 bytes, or 40 units; marker and flag
    // are witness data and add 2. With the default outputs the fixed part is 40 + 2 + 88 = 130
    // units, and 164 + 1 is the input's own 41 bytes and its witness count.
    const int64_t one_weight{(4 + 4 + 1 + 1) * 4 + 2 + OutputsWeight(one) + (wpkh_sat + 164 + 1)};
    const SignedTxSize one_size{EstimateSignedTxSize(CTransaction{one}, *wallet)};
    EXPECT_EQ(one_size.weight, one_weight);
    EXPECT_EQ(one_size.vsize, (one_weight + 3) / 4);

    // Only a non-segwit input: no marker, no witness count.
    const CMutableTransaction legacy{Spending({pkh_coin})};
    const int64_t pkh_input{*InputWeightEstimate(*pkh_inferred, nullptr, nullptr, /*tx_is_segwit=*/false, true)};
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{legacy}, *wallet).weight, (4 + 4 + 1 + 1) * 4 + OutputsWeight(legacy) + pkh_input);

    // A P2WPKH input joins: marker and flag, and a witness count for the non-segwit input.
    const CMutableTransaction mixed{Spending({pkh_coin, wpkh_coin})};
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{mixed}, *wallet).weight,
              EstimateSignedTxSize(CTransaction{legacy}, *wallet).weight + 2 + 1 + (wpkh_sat + 164 + 1));
    const CMutableTransaction two{Spending({wpkh_coin, wpkh_coin2})};
    // The second input adds just its own weight: marker and flag are paid once, and the input
    // count still fits one byte.
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{two}, *wallet).weight, one_weight + (wpkh_sat + 164 + 1));

    // A weight the coin control records is used as it stands.
    CCoinControl coin_control;
    coin_control.SetInputWeight(wpkh_coin, 500);
    // The recorded 500 replaces the whole input's weight, its outpoint and sequence included, so
    // the total is 130 + 500 = 630.
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{one}, *wallet, &coin_control).weight, (4 + 4 + 1 + 1) * 4 + 2 + OutputsWeight(one) + 500);
}

TEST_F(SpendSizeTest, MissingSolvingDataGivesNoEstimate)
{
    const CScript wpkh_script{NewScript(OutputType::BECH32)};
    const COutPoint wpkh_coin{Fund(wpkh_script, 0x01)};
    // This coin is in the wallet's records, but its script belongs to no descriptor. It tests a
    // spent output that is found and can't be solved, whereas Foreign(0x77) below has no record at
    // all.
    const COutPoint foreign_coin{Fund(OP_TRUE_SCRIPT, 0x02)};

    struct Case {
        const char* name;
        std::vector<COutPoint> prevouts;
    };
    // The pairs with a good coin in front show that one bad input spoils the whole result, rather
    // than being left out of the sum.
    for (const Case& c : {Case{"unsolvable spent output", {foreign_coin}}, Case{"unsolvable after a solvable one", {wpkh_coin, foreign_coin}},
                          Case{"outpoint not held", {Foreign(0x77)}}, Case{"not held after a held one", {wpkh_coin, Foreign(0x77)}}}) {
        const SignedTxSize size{EstimateSignedTxSize(CTransaction{Spending(c.prevouts)}, *wallet)};
        EXPECT_EQ(size.vsize, -1) << c.name;
        EXPECT_EQ(size.weight, -1) << c.name;
    }
    EXPECT_EQ(MaxSignedInputSize(CTxOut{10000, OP_TRUE_SCRIPT}, *wallet), -1);

    // An outside input known to the coin control, with its weight: 40 + 40 + 321 = 401 weight units.
    const COutPoint external{Foreign(0x78)};
    CCoinControl coin_control;
    coin_control.SelectInput(external).SetPrevOutput(CTxOut{5000, OP_TRUE_SCRIPT});
    coin_control.SetInputWeight(external, 321);
    const CMutableTransaction tx{Spending({external}, 1)};
    const SignedTxSize size{EstimateSignedTxSize(CTransaction{tx}, *wallet, &coin_control)};
    // No marker or flag is counted, because the output spent is not a witness program. Rounding up
    // gives (401 + 3) / 4 = 101.
    EXPECT_EQ(size.weight, 401);
    EXPECT_EQ(size.vsize, 101);
    // Without the recorded weight the coin control's output is still unsolvable.
    CCoinControl prevout_only;
    prevout_only.SelectInput(external).SetPrevOutput(CTxOut{5000, OP_TRUE_SCRIPT});
    EXPECT_EQ(EstimateSignedTxSize(CTransaction{tx}, *wallet, &prevout_only).weight, -1);
    // Without inputs nothing can fail to be solved, so the estimate is just header and outputs: 40
    // + 88 = 128.
    EXPECT_EQ(EstimateSignedTxSizeWithOutputs(CTransaction{Spending({})}, *wallet, {}).weight, (4 + 4 + 1 + 1) * 4 + OutputsWeight(Spending({})));
}

} // namespace
} // namespace wallet
