/*
 * Checks the wallet's coin-control record: what a fresh one holds, when it reads the process-wide
 * option, and how inputs gain positions, weights, previous outputs and unlocking data. Several
 * tests keep the reference returned by SelectInput, change the entry through it, then ask the
 * record by outpoint, so both views must agree. The options store outlives each test, so a scoped
 * helper makes the change and its destructor removes it.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/wallet/wallet_tx_records.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace wallet {
namespace {

/** Sets -avoidpartialspends in the process-wide options for one test. */
class AvoidPartialSpendsSet
{
public:
    explicit AvoidPartialSpendsSet(const char* value) { globalArgs.ForceSetOption("-avoidpartialspends", value); }
    ~AvoidPartialSpendsSet()
    {
        // The store's key has no leading dash, unlike the name given to ForceSetOption. Erasing
        // removes the forced entry outright and does not bring back an earlier one, so nested
        // helpers would not restore the outer value.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("avoidpartialspends"); });
    }
};

TEST(CoinControl, ANewRecordHoldsTheDefaults)
{
    const CCoinControl control;
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(control.m_change_dest));
    EXPECT_FALSE(control.m_change_type);
    EXPECT_FALSE(control.m_include_unsafe);
    EXPECT_TRUE(control.m_add_inputs);
    EXPECT_FALSE(control.m_override_fee_rate);
    EXPECT_FALSE(control.m_fee_rate);
    EXPECT_FALSE(control.m_conf_target);
    EXPECT_FALSE(control.m_replaceable);
    // Holds only while the option is not set elsewhere in the process, since construction takes
    // the value from there.
    EXPECT_FALSE(control.m_avoid_partial_spends);
    EXPECT_FALSE(control.m_avoid_reuse);
    EXPECT_EQ(control.m_estimate_mode, FeeEstimateMode::UNSET);
    EXPECT_EQ(control.m_min_conf, 0);
    EXPECT_EQ(control.m_max_conf, 9999999);
    EXPECT_TRUE(control.m_solving_provider.scripts.empty());
    EXPECT_TRUE(control.m_solving_provider.pubkeys.empty());
    EXPECT_EQ(control.m_version, 2u);
    EXPECT_FALSE(control.m_locktime);
    EXPECT_FALSE(control.m_max_tx_weight);
    EXPECT_FALSE(control.HasSelectedInputs());
    EXPECT_TRUE(control.SelectedInputs().empty());
}

TEST(CoinControl, AvoidPartialSpendsIsReadAtConstruction)
{
    // Starts empty so that the record is built only once the option is forced, yet outlives the
    // scope that forces it.
    std::optional<CCoinControl> earlier;
    {
        AvoidPartialSpendsSet set{"1"};
        earlier.emplace();
        EXPECT_TRUE(CCoinControl{}.m_avoid_partial_spends);
    }
    EXPECT_TRUE(earlier->m_avoid_partial_spends) << "the option is not read again";
    EXPECT_FALSE(CCoinControl{}.m_avoid_partial_spends);
    // A forced "0" has to read as false, not merely as present.
    AvoidPartialSpendsSet unset{"0"};
    EXPECT_FALSE(CCoinControl{}.m_avoid_partial_spends);
}

TEST(CoinControl, PositionsOnlyGrowAndTheListFollowsOutpointOrder)
{
    CCoinControl control;
    // B sorts before A, so outpoint order and selection order differ.
    const COutPoint a{Foreign(0x02)}, b{Foreign(0x01)}, c{Foreign(0x03)}, d{Foreign(0x04)};
    // The references are used after further selections, so adding an entry must not move the
    // existing ones.
    PreselectedInput& first_a{control.SelectInput(a)};
    const PreselectedInput& only_b{control.SelectInput(b)};
    PreselectedInput& again_a{control.SelectInput(a)};
    EXPECT_EQ(&first_a, &again_a) << "one entry per outpoint";
    // Every SelectInput call takes the next number, even for an outpoint already selected: a, b, a
    // take 0, 1, 2, and a keeps the last.
    EXPECT_EQ(again_a.Position(), 2u);
    EXPECT_EQ(control.PositionOf(a), 2u);
    EXPECT_EQ(only_b.Position(), 1u);
    EXPECT_EQ(control.PositionOf(b), 1u);
    EXPECT_EQ(control.SelectedInputs(), (std::vector<COutPoint>{b, a}));

    // Giving a weight to an unselected outpoint selects it, but without a position.
    control.SetInputWeight(c, 272);
    EXPECT_TRUE(control.IsInputSelected(c));
    EXPECT_EQ(control.InputWeightOf(c), 272);
    EXPECT_EQ(control.SelectedInputs(), (std::vector<COutPoint>{b, a, c}));
    EXPECT_FALSE(control.PositionOf(c));
    // A weight given to a selected input leaves its position alone.
    control.SetInputWeight(a, 100);
    EXPECT_EQ(again_a.Position(), 2u);

    control.DeselectInput(b);
    EXPECT_FALSE(control.IsInputSelected(b));
    control.DeselectAll();
    EXPECT_FALSE(control.HasSelectedInputs());
    // Neither deselection nor the weight calls touch the counter, so d gets 3 and b gets a new 4
    // instead of its old 1.
    EXPECT_EQ(control.SelectInput(d).Position(), 3u);
    EXPECT_EQ(control.SelectInput(b).Position(), 4u);
}

TEST(CoinControl, ThePrevOutputMakesAnInputExternal)
{
    CCoinControl control;
    const COutPoint in{Foreign(0x11)};
    PreselectedInput& input{control.SelectInput(in)};
    // Selection alone does not make an input external; that takes a previous output.
    EXPECT_FALSE(control.IsExternalInput(in));
    EXPECT_FALSE(control.ExternalOutputOf(in));
    EXPECT_FALSE(input.HasUnlockingData());

    const CTxOut first{500, CScript() << OP_TRUE};
    const CTxOut second{700, CScript() << OP_2};
    input.SetPrevOutput(first);
    input.SetPrevOutput(second);
    EXPECT_TRUE(control.IsExternalInput(in));
    EXPECT_EQ(control.ExternalOutputOf(in), second);
    EXPECT_EQ(input.PrevOutput(), second);

    input.SetSequenceNumber(0xfffffffd);
    CScriptWitness witness;
    witness.stack.push_back({0x01});
    input.SetWitness(witness);
    EXPECT_TRUE(input.HasUnlockingData());
    EXPECT_EQ(control.SequenceOf(in), 0xfffffffdu);
    const auto [script_sig, stored_witness]{control.ScriptsOf(in)};
    // With only a witness set, the scriptSig half must come back absent, not as an empty script.
    EXPECT_FALSE(script_sig);
    ASSERT_TRUE(stored_witness);
    EXPECT_EQ(stored_witness->stack, witness.stack);
    input.SetScriptSig(CScript() << OP_1);
    EXPECT_EQ(control.ScriptsOf(in).first, CScript() << OP_1);
}

TEST(CoinControl, QueriesOnAnUnselectedOutpointAnswerAbsent)
{
    CCoinControl control;
    control.SelectInput(Foreign(0x21)).SetPrevOutput(CTxOut{1, CScript() << OP_TRUE});
    const COutPoint other{Foreign(0x21, 1)};
    EXPECT_FALSE(control.IsInputSelected(other));
    EXPECT_FALSE(control.IsExternalInput(other));
    EXPECT_FALSE(control.ExternalOutputOf(other));
    EXPECT_FALSE(control.InputWeightOf(other));
    EXPECT_FALSE(control.SequenceOf(other));
    EXPECT_FALSE(control.PositionOf(other));
    EXPECT_FALSE(control.ScriptsOf(other).first);
    EXPECT_FALSE(control.ScriptsOf(other).second);
    // Deselecting an outpoint that was never selected does nothing, and the selected entry stays.
    control.DeselectInput(other);
    EXPECT_EQ(control.SelectedInputs().size(), 1u);
}

TEST(CoinControlDeathTest, PrevOutputNeedsTheOutput)
{
    const PreselectedInput input;
    // The abort happens in a child process. The pattern is a regular expression matched against
    // the assertion's text, hence the escaped parentheses, and renaming the member would break the
    // match.
    EXPECT_DEATH(input.PrevOutput(), "m_txout.has_value\\(\\)");
}

} // namespace
} // namespace wallet
