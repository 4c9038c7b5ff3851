// The selection driver: pre-selected inputs, the four algorithms on one pair of lists with their
// weight limits and bump-fee discount, the choice across output types, automatic selection over the
// ladder (long chains, the version-3 weight cap, the shuffle), the merge with pre-selected coins,
// and small wallets against an exhaustive search. Real descriptor wallet, chain interface and pool;
// a forwarding chain only counts calls and withholds the combined bump fee.
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/spend_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <script/solver.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Compared for equality with the error's untranslated text, so a message reworded in the wallet
// has to be changed here too.
const std::string NOT_COVERED{"The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically selected or include more coins manually"};
const std::string COMBINED_TOO_HEAVY{"The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the transaction maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};
const std::string INPUTS_TOO_HEAVY{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};

// An empty string comes back for a success as well as for a failure that carries no detail. Tests
// that expect "" therefore check the result itself as well.
std::string Text(const util::Result<SelectionResult>& result) { return util::ErrorString(result).original; }

// Puts a forwarding chain over the fixture's real one and adds builders for one-coin groups and
// weight-controlled coins. A test has to call Forward() before wallet calls pass through the
// forwarding chain; until then the wallet talks to the real chain directly.
class SelectionDriverTest : public SpendWalletTest
{
protected:
    // Holds a reference to the base fixture's chain, which is destroyed after this member. Its
    // counters and withheld answers last for one test, since each test gets a fresh fixture.
    ForwardingChain forwarding{*fx.chain};

    // Members of this class are destroyed before the base fixture's. Without this reset, a wallet
    // switched by Forward() would point at a dead chain while the base is torn down.
    ~SelectionDriverTest() override { wallet->m_chain = fx.chain.get(); }

    /** The wallet now reaches the node through the forwarding chain. */
    ForwardingChain& Forward()
    {
        wallet->m_chain = &forwarding;
        return forwarding;
    }

    // Wraps a copy of the coin in its own shared pointer, so two groups built from one coin share
    // no object. The one count is passed for both of the pool counts that Insert takes.
    OutputGroup Group(const COutput& coin, size_t ancestors = 0) const
    {
        OutputGroup group{params};
        group.Insert(std::make_shared<COutput>(coin), ancestors, ancestors);
        return group;
    }

    /** Fee-free coins of a given weight: amounts are plain values. */
    COutput Free(unsigned char tag, CAmount value, int input_bytes = 0) const
    {
        // The tag decides the outpoint, so two coins in one test need different tags. With the
        // default size of zero bytes a coin weighs nothing, and only amounts or fixed transaction
        // weight can decide the outcome.
        return Coin(Foreign(tag), value, 10, /*from_me=*/false, input_bytes);
    }
};

// One fetch mixes wallet coins, which the wallet sizes itself, with foreign coins known only by
// their output and weight. Each coin's fee is its size at the rate plus its ancestor bump, and its
// effective value is what remains of the amount.
TEST_F(SelectionDriverTest, PreselectedCoinsAreSizedPricedAndBumped)
{
    // At 5 per vbyte, a 68-vbyte input costs 340 and a 69-vbyte one 345.
    params.effective_feerate = CFeeRate{5000};
    const util::Result<CoinsByType> empty{FetchPreselectedCoins(*wallet, CCoinControl{}, params)};
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->CoinCount(), 0u);
    EXPECT_EQ(empty->total_value, 0);
    // With no coin to add up, the effective total stays unset, while the plain total is zero. Code
    // that reads the effective total has to allow for both states.
    EXPECT_EQ(empty->total_effective_value, std::nullopt);

    UsePool();
    const CScript mine{Receiving()};
    // A low-fee unconfirmed parent in the pool: spending its output needs a bump.
    const CTransactionRef parent{Tx({Foreign(0x10)}, {{FOREIGN, 50000}})};
    const CTransactionRef child{Tx({COutPoint{parent->GetHash(), 0}}, {{mine, 40000}})};
    // Parent and child both pay nothing, so the bump for the child's output has to lift the whole
    // unconfirmed chain to the rate. The parent goes in first because the child spends its output.
    mempool_test::Add(*pool, parent, {.fee = 0});
    mempool_test::Add(*pool, child, {.fee = 0});
    Record(child);
    const CWalletTx& confirmed{Record(Tx({Foreign(0x11)}, {{mine, 30000}}), Depth(3))};
    const COutPoint bumped{child->GetHash(), 0};
    const COutPoint settled{confirmed.GetHash(), 0};
    // The expected bump is asked of the real chain, so the test does not depend on the exact sizes
    // of the two transactions.
    const CAmount bump{fx.chain->perOutpointBumpFees({bumped}, params.effective_feerate).at(bumped)};
    ASSERT_GT(bump, 0);
    // Foreign, with only the weight known: nothing could solve OP_TRUE.
    const COutPoint weighed{Foreign(0x12)};
    const COutPoint weighed_odd{Foreign(0x13)};
    const COutPoint dear{Foreign(0x14)};

    CCoinControl coin_control;
    coin_control.SelectInput(bumped);
    coin_control.SelectInput(settled);
    // A foreign outpoint needs both its output, which gives the amount, and its weight, which
    // gives the size. The wallet can look up neither.
    coin_control.SelectInput(weighed).SetPrevOutput(CTxOut{9000, FOREIGN});
    coin_control.SetInputWeight(weighed, 272);
    coin_control.SelectInput(weighed_odd).SetPrevOutput(CTxOut{9000, FOREIGN});
    coin_control.SetInputWeight(weighed_odd, 273);
    // Its fee at the rate is above its value.
    coin_control.SelectInput(dear).SetPrevOutput(CTxOut{100, FOREIGN});
    coin_control.SetInputWeight(dear, 272);

    const util::Result<CoinsByType> fetched{FetchPreselectedCoins(*wallet, coin_control, params)};
    ASSERT_TRUE(fetched) << util::ErrorString(fetched).original;
    // Pre-selected coins are filed under UNKNOWN whatever their script, so one entry holds all
    // five of them.
    ASSERT_EQ(fetched->by_type.size(), 1u);
    const std::vector<COutput>& coins{fetched->by_type.at(OutputType::UNKNOWN)};
    std::vector<COutPoint> order;
    CAmount effective_total{0};
    for (const COutput& coin : coins) {
        order.push_back(coin.outpoint);
        // Depth, time, ownership, solvability and safety are the same fixed values for every
        // pre-selected coin. Even the wallet's own coin three blocks deep reports depth 0, so
        // later code must not read these fields as facts about the coin.
        EXPECT_EQ(coin.depth, 0);
        EXPECT_EQ(coin.time, 0);
        EXPECT_FALSE(coin.from_me);
        EXPECT_TRUE(coin.solvable);
        EXPECT_TRUE(coin.safe);
        EXPECT_EQ(coin.fee, params.effective_feerate.GetFee(coin.input_bytes) + coin.ancestor_bump_fee);
        EXPECT_EQ(coin.effective_value, coin.txout.nValue - *coin.fee);
        effective_total += *coin.effective_value;
    }
    // The coins come back in the order in which the coin control lists its inputs.
    EXPECT_EQ(order, coin_control.SelectedInputs());
    const auto find{[&](const COutPoint& outpoint) { return *std::find_if(coins.begin(), coins.end(), [&](const COutput& c) { return c.outpoint == outpoint; }); }};
    EXPECT_EQ(find(bumped).ancestor_bump_fee, bump);
    EXPECT_EQ(find(bumped).input_bytes, MaxSignedInputSize(CTxOut{40000, mine}, *wallet));
    EXPECT_EQ(find(settled).ancestor_bump_fee, 0);
    EXPECT_EQ(find(weighed).input_bytes, 68);
    // Weight is rounded up to whole vbytes: 272 / 4 is 68, while 273 / 4 is 68.25 and becomes 69.
    EXPECT_EQ(find(weighed_odd).input_bytes, 69);
    // 100 - 340 gives -240. A coin named by the user is kept even at a loss, and it lowers the
    // effective total that the other coins bring.
    EXPECT_LT(find(dear).effective_value, 0);
    EXPECT_EQ(fetched->total_value, 40000 + 30000 + 9000 + 9000 + 100);
    EXPECT_EQ(fetched->total_effective_value, effective_total);
}

// Sizing an input takes the public key behind the script, not the private key. The raw descriptor
// lets the wallet recognise the output but not size it, so the fetch fails until the coin
// control's own provider supplies the key.
TEST_F(SelectionDriverTest, PreselectedOwnCoinSolvedThroughTheCoinControlsProvider)
{
    // The wallet watches the script but holds neither the key nor its public half.
    const CPubKey key{m_master.key.GetPubKey()};
    const CScript watched{GetScriptForDestination(WitnessV0KeyHash{key})};
    Add("raw(" + HexEncode(watched) + ")", 1, /*with_keys=*/false);
    const CWalletTx& funding{Record(Tx({Foreign(0x15)}, {{watched, 20000}}), Depth(2))};
    const COutPoint outpoint{funding.GetHash(), 0};
    // -1 means that the size is unknown. Were the wallet able to size the script, the provider
    // added below would prove nothing.
    ASSERT_EQ(MaxSignedInputSize(CTxOut{20000, watched}, *wallet), -1);

    CCoinControl coin_control;
    coin_control.SelectInput(outpoint);
    EXPECT_EQ(util::ErrorString(FetchPreselectedCoins(*wallet, coin_control, params)).original,
              "Not solvable pre-selected input " + outpoint.ToString());
    coin_control.m_solving_provider.pubkeys.emplace(key.GetID(), key);
    const util::Result<CoinsByType> fetched{FetchPreselectedCoins(*wallet, coin_control, params)};
    ASSERT_TRUE(fetched) << util::ErrorString(fetched).original;
    EXPECT_EQ(fetched->AllOutputs().at(0).input_bytes, WPKH_INPUT_BYTES);
}

// Covers the failures of a fetch and the rule that an unconfirmed parent and its spender must both
// be version 3 or both not be. The rule applies only to the wallet's own parents at depth zero.
TEST_F(SelectionDriverTest, PreselectedInputErrorsAndVersionRules)
{
    const CScript mine{Receiving()};
    // Records a wallet transaction paying 1000 to the wallet's script and returns its output. Each
    // call passes its own tag, so the transactions spend different outpoints and get different
    // hashes.
    const auto own{[&](uint32_t version, const TxState& state, unsigned char tag) {
        return COutPoint{Record(Tx({Foreign(tag)}, {{mine, 1000}}, version), state).GetHash(), 0};
    }};
    const COutPoint unconfirmed_v3{own(3, TxStateInMempool{}, 0x21)};
    const COutPoint unconfirmed_v2{own(2, TxStateInMempool{}, 0x22)};
    const COutPoint confirmed_v3{own(3, Depth(1), 0x23)};
    // A block conflict gives the parent a negative depth. With this case the exemption is shown to
    // hold on both sides of zero, not just for confirmed parents.
    const COutPoint conflicted_v3{own(3, TxStateBlockConflicted{BLOCK, TIP - 1}, 0x24)};
    ASSERT_LT(wallet->TxConfirmationDepth(*wallet->GetWalletTx(conflicted_v3.hash)), 0);
    // Neither a wallet transaction nor a given output exists for this one, so it fails as not
    // found. The next one gets an output but no weight, and so passes the lookup and fails at
    // sizing.
    const COutPoint unknown{Foreign(0x01, 7)};
    const COutPoint unsized{Foreign(0x02, 1)};

    // An empty error means that the fetch has to succeed and return as many coins as there are
    // inputs.
    struct Case {
        std::string name;
        std::vector<COutPoint> inputs;
        uint32_t version;
        std::string error;
    };
    // In the last case the unsized input is selected first, yet the error names the unknown one.
    // Inputs are walked in outpoint order, and 0101... sorts before 0202..., so the order of
    // selection has no effect.
    for (const Case& c : std::vector<Case>{
             {"v3 parent, v2 spend", {unconfirmed_v3}, 2, "Can't spend unconfirmed version 3 pre-selected input with a version 2 tx"},
             {"v2 parent, v3 spend", {unconfirmed_v2}, 3, "Can't spend unconfirmed version 2 pre-selected input with a version 3 tx"},
             {"confirmed and conflicted parents are exempt", {confirmed_v3, conflicted_v3}, 2, ""},
             {"confirmed parent under v3", {confirmed_v3}, 3, ""},
             {"a foreign coin is exempt", {Foreign(0x03)}, 3, ""},
             {"unknown", {unknown}, 2, "Not found pre-selected input COutPoint(0101010101, 7)"},
             {"no size", {unsized}, 2, "Not solvable pre-selected input COutPoint(0202020202, 1)"},
             {"the first failing outpoint decides", {unsized, unknown}, 2, "Not found pre-selected input COutPoint(0101010101, 7)"},
         }) {
        CCoinControl coin_control;
        coin_control.m_version = c.version;
        for (const COutPoint& input : c.inputs) {
            coin_control.SelectInput(input);
            if (input == unsized) coin_control.SelectInput(input).SetPrevOutput(CTxOut{500, FOREIGN});
        }
        // With its output and weight given, this coin can fail only on the version rule, which is
        // what the case is about.
        if (c.name == "a foreign coin is exempt") {
            coin_control.SelectInput(Foreign(0x03)).SetPrevOutput(CTxOut{500, FOREIGN});
            coin_control.SetInputWeight(Foreign(0x03), 272);
        }
        const util::Result<CoinsByType> fetched{FetchPreselectedCoins(*wallet, coin_control, params)};
        const bilingual_str error{util::ErrorString(fetched)};
        EXPECT_EQ(error.original, c.error) << c.name;
        EXPECT_EQ(error.translated, c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(fetched->CoinCount(), c.inputs.size()) << c.name;
        }
    }
}

// The limit is charged in two steps: first the transaction without inputs, then the change output.
// Branch and bound needs no change, so its result can survive a limit that leaves no room for the
// second step.
TEST_F(SelectionDriverTest, AlgorithmsHonourTheWeightLimits)
{
    params.size_without_inputs = 10;
    params.change_output_size = 31;
    // In order: change fee, cost of change, minimum change target and smallest viable change.
    SetChangeFigures(0, 100, 1000, 0);
    const CAmount target{100'000};
    struct Case {
        std::string name;
        int max_weight;
        bool subtract_fee;
        bool changeless_solution;
        std::string error;
        std::optional<SelectionMethod> method;
    };
    // Weight is four times the non-witness size: 10 bytes weigh 40, and with the 31-byte change
    // output 164.
    const int without_inputs{4 * 10};
    const int with_change{4 * (10 + 31)};
    // At 40 nothing is left for inputs and the call fails at once. At 164 exactly zero is left
    // after change, which a weightless coin still fits. At 160 the balance is -4, so only a
    // changeless result found earlier helps, and subtracting fees from the outputs rules that
    // result out.
    for (const Case& c : std::vector<Case>{
             {"nothing left for inputs", without_inputs, false, true, "Maximum transaction weight is less than transaction weight without inputs", {}},
             {"exactly the change output left", with_change, false, false, "", SelectionMethod::KNAPSACK},
             {"not even the change output, no changeless result", with_change - 4, false, false, "Maximum transaction weight is too low, can not accommodate change output", {}},
             {"not even the change output, but a changeless result", with_change - 4, false, true, "", SelectionMethod::BNB},
             {"not even the change output, subtracting fees", with_change - 4, true, true, "Maximum transaction weight is too low, can not accommodate change output", {}},
         }) {
        params.max_tx_weight = c.max_weight;
        params.subtract_fee_outputs = c.subtract_fee;
        // Weightless coins: only the limit decides.
        const COutput coin{Free(0x30, c.changeless_solution ? target : 2 * target)};
        // The positive list comes first, then the mixed one. The coin goes into both, because
        // knapsack draws on the mixed list and the other algorithms on the positive one.
        GroupLists lists{{Group(coin)}, {Group(coin)}};
        const util::Result<SelectionResult> result{RunSelectionAlgorithms(*fx.chain, target, lists, params)};
        EXPECT_EQ(Text(result), c.error) << c.name;
        if (c.method) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->GetAlgorithm(), *c.method) << c.name;
        }
    }
}

// CoinGrinder is meant for high fee rates, and a rate equal to three times the long-term one does
// not count as high. The amounts are chosen so that no other algorithm can pay, which makes
// success the same as CoinGrinder having run.
TEST_F(SelectionDriverTest, CoinGrinderRunsOnlyStrictlyAboveThreeTimesTheLongTermRate)
{
    SetChangeFigures(31, 100, 1000, 0);
    // A third of a zlettin per vbyte: rounding it per 1000 vbytes would make three times it 999/kvB.
    params.long_term_feerate = CFeeRate{1, 3};
    const CAmount target{100'000};
    // Three times a third per vbyte is exactly 1000 per 1000 vbytes, so 1000 must not start it and
    // 1001 must.
    for (const auto& [rate, runs] : std::vector<std::pair<CFeeRate, bool>>{{CFeeRate{1000}, false}, {CFeeRate{1001}, true}}) {
        params.effective_feerate = rate;
        // Neither sum is changeless, and single random draw would need 50,000 above the target.
        GroupLists lists;
        // After fees the coins are worth about 60,030 and 45,030. One alone is short of the
        // target, and both together make about 105,060: past the changeless limit of 100,100,
        // enough for change of 1000, and well short of what single random draw asks. The mixed
        // list stays empty, so knapsack has nothing to work on.
        lists.positive = {Group(Settled(0x31, 0, 60'100)), Group(Settled(0x31, 1, 45'100))};
        const util::Result<SelectionResult> result{RunSelectionAlgorithms(*fx.chain, target, lists, params)};
        EXPECT_EQ(result.has_value(), runs) << rate.ToString();
        if (runs) {
            EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::CG);
        }
    }
}

// Candidates are compared by waste, and on a tie the algorithm that ran earlier keeps its place.
// The cases make ties on purpose; a changed running order would change which coin is spent.
TEST_F(SelectionDriverTest, EqualCandidatesGoToTheEarlierAlgorithm)
{
    // 3/kvB against nothing: CoinGrinder runs, and every 68-vbyte input wastes 1.
    params.effective_feerate = CFeeRate{3};
    SetChangeFigures(31, 100, 1000, 500);
    const CAmount target{100'000};
    const CAmount fee{params.effective_feerate.GetFee(WPKH_INPUT_BYTES)};
    // Twins of equal value but different outpoints. One goes into the positive list and the other
    // into the mixed one, so the outpoint in the result shows which list the winner drew on.
    const COutput exact_a{Settled(0x32, 0, target + fee)};
    const COutput exact_b{Settled(0x32, 1, target + fee)};
    const COutput large_a{Settled(0x32, 2, 2 * target + fee)};
    const COutput large_b{Settled(0x32, 3, 2 * target + fee)};
    struct Case {
        std::string name;
        std::vector<COutput> positive;
        std::vector<COutput> mixed;
        SelectionMethod method;
        COutPoint input;
    };
    // In the first case branch and bound and knapsack both meet the target exactly, at a waste of
    // 1. In the other two, every candidate spends one large coin and makes change, at a waste of 1
    // + 100 = 101.
    for (const Case& c : std::vector<Case>{
             {"branch and bound before knapsack", {exact_a}, {exact_b}, SelectionMethod::BNB, exact_a.outpoint},
             {"knapsack before CoinGrinder and single random draw", {large_a}, {large_b}, SelectionMethod::KNAPSACK, large_b.outpoint},
             {"CoinGrinder before single random draw", {large_a}, {}, SelectionMethod::CG, large_a.outpoint},
         }) {
        GroupLists lists;
        for (const COutput& coin : c.positive) lists.positive.push_back(Group(coin));
        for (const COutput& coin : c.mixed) lists.mixed.push_back(Group(coin));
        const util::Result<SelectionResult> result{RunSelectionAlgorithms(*fx.chain, target, lists, params)};
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->GetAlgorithm(), c.method) << c.name;
        EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{c.input}) << c.name;
    }
}

// Bump fees are first charged to each coin as if it were spent alone. Once the inputs are chosen,
// the chain is asked for their combined bump, and the difference is credited back as a discount.
TEST_F(SelectionDriverTest, SharedUnconfirmedAncestryIsBumpedOnceAndMissingBumpFeesFailTheCall)
{
    UsePool();
    params.effective_feerate = CFeeRate{5000};
    // With both rates equal, an input's ordinary fee adds no waste. What the waste check below
    // sees is bumps, discount and change alone.
    params.long_term_feerate = CFeeRate{5000};
    SetChangeFigures(155, 500, 1000, 400);
    // One low-fee parent in the pool pays the wallet twice; each coin alone carries its whole bump.
    const CScript mine{Receiving()};
    // Each output is worth less than the target of 50,000, so a selection has to take both and
    // meets the shared parent.
    const CTransactionRef parent{Tx({Foreign(0x33)}, {{mine, 30'000}, {mine, 30'000}})};
    mempool_test::Add(*pool, parent, {.fee = 0});
    const COutPoint first{parent->GetHash(), 0};
    const COutPoint second{parent->GetHash(), 1};
    const std::map<COutPoint, CAmount> bumps{fx.chain->perOutpointBumpFees({first, second}, params.effective_feerate)};
    const std::optional<CAmount> combined{fx.chain->combinedBumpFee({first, second}, params.effective_feerate)};
    ASSERT_GT(bumps.at(first), 0);
    ASSERT_EQ(bumps.at(first), bumps.at(second));
    // Without this gap there would be no discount, and the checks on the combined fee would pass
    // even if the discount were ignored.
    ASSERT_LT(*combined, bumps.at(first) + bumps.at(second));
    const auto coin{[&](const COutPoint& outpoint) {
        COutput c{Coin(outpoint, 30'000, 0, /*from_me=*/true, WPKH_INPUT_BYTES, mine)};
        // Adding the bump raises the coin's fee and lowers its effective value, as for a coin that
        // the wallet has priced itself.
        c.AddBumpFee(bumps.at(outpoint));
        return c;
    }};
    const CAmount target{50'000};

    GroupLists lists{{Group(coin(first), 1), Group(coin(second), 1)}, {Group(coin(first), 1), Group(coin(second), 1)}};
    const util::Result<SelectionResult> result{RunSelectionAlgorithms(*fx.chain, target, lists, params)};
    ASSERT_TRUE(result) << Text(result);
    EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{first, second}));
    EXPECT_EQ(result->GetTotalBumpFees(), *combined);
    // Both inputs cost their bump now and nothing more later; the shared part is counted once.
    const CAmount discount{bumps.at(first) + bumps.at(second) - *combined};
    const CAmount change{result->GetChange(params.min_viable_change, params.change_fee)};
    ASSERT_GT(change, 0);
    EXPECT_EQ(result->GetWaste(), bumps.at(first) + bumps.at(second) - discount + params.cost_of_change);

    ForwardingChain& chain{forwarding};
    // The chain is handed to the algorithms directly, so there is no need to switch the wallet
    // over. Without a combined fee a candidate cannot be priced, and the whole call fails; the
    // candidate is not passed over in silence.
    chain.withhold_combined_bump_fee = true;
    const util::Result<SelectionResult> failed{RunSelectionAlgorithms(chain, target, lists, params)};
    EXPECT_EQ(Text(failed), "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
    // Shows that the failure came by way of the combined query and not from something that
    // happened before it.
    EXPECT_GT(chain.combined_bump_fee_calls, 0u);
}

// Each output type is tried alone and the least wasteful result wins, which keeps inputs of
// different types apart. All types together are tried only when none of them could pay alone and
// the rung permits it.
TEST_F(SelectionDriverTest, OutputTypesAloneFirstThenMixedWhereAllowed)
{
    params.cost_of_change = 100;
    // Excess below the cost of change stays excess, not change.
    params.min_viable_change = 200;
    const CAmount target{100'000};
    const auto groups{[&](const std::vector<std::pair<OutputType, COutput>>& coins) {
        GroupsByType by_type;
        // Both flags are set, so the group lands in the positive and in the mixed list of its
        // type.
        for (const auto& [type, coin] : coins) by_type.Push(Group(coin), type, true, true);
        return by_type;
    }};
    {
        // No change is made, so waste is just the excess: 50 for the legacy coin against 10 for
        // the other.
        GroupsByType both{groups({{OutputType::LEGACY, Free(0x40, target + 50)}, {OutputType::BECH32, Free(0x41, target + 10)}})};
        const auto result{SelectAcrossOutputTypes(*fx.chain, target, both, params, true)};
        ASSERT_TRUE(result);
        EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{Foreign(0x41)});
    }
    {
        // The excess is 10 for both. BECH32M is pushed first and LEGACY still wins, so ties follow
        // the order of the types and not the order of insertion.
        GroupsByType tied{groups({{OutputType::BECH32M, Free(0x42, target + 10)}, {OutputType::LEGACY, Free(0x43, target + 10)}})};
        const auto result{SelectAcrossOutputTypes(*fx.chain, target, tied, params, true)};
        ASSERT_TRUE(result);
        EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{Foreign(0x43)});
    }
    {
        // The earlier type's detailed error ends the rung, though the later type could pay.
        params.max_tx_weight = 3000;
        // 1000 bytes weigh 4000, above the limit of 3000, while the second coin weighs nothing and
        // equals the target.
        GroupsByType heavy_first{groups({{OutputType::LEGACY, Free(0x44, target, 1000)}, {OutputType::BECH32, Free(0x45, target)}})};
        EXPECT_EQ(Text(SelectAcrossOutputTypes(*fx.chain, target, heavy_first, params, true)), INPUTS_TOO_HEAVY);
        // The blocks share one set of parameters, so the limit has to go before the next one runs.
        params.max_tx_weight.reset();
    }
    {
        // Each half alone is short of the target.
        GroupsByType halves{groups({{OutputType::LEGACY, Free(0x46, 60'000)}, {OutputType::BECH32, Free(0x47, 60'000)}})};
        const auto mixed{SelectAcrossOutputTypes(*fx.chain, target, halves, params, true)};
        ASSERT_TRUE(mixed);
        EXPECT_EQ(Outpoints(*mixed), (std::set<COutPoint>{Foreign(0x46), Foreign(0x47)}));
        const auto kept_apart{SelectAcrossOutputTypes(*fx.chain, target, halves, params, false)};
        ASSERT_FALSE(kept_apart);
        // A plain shortage carries no text, which lets a caller tell it from an error that has
        // something to explain.
        EXPECT_EQ(Text(kept_apart), "");
        // With a single type, mixing adds no coins: 60,000 + 30,000 stays 10,000 short whether or
        // not it is allowed.
        GroupsByType one_type{groups({{OutputType::BECH32, Free(0x48, 60'000)}, {OutputType::BECH32, Free(0x49, 30'000)}})};
        EXPECT_FALSE(SelectAcrossOutputTypes(*fx.chain, target, one_type, params, true));
    }
    EXPECT_FALSE(BuildFilterLadder(true, 25, 25, true, false)[0].allow_mixed_types);
}

// When the usable coins fall short, the driver checks whether coins held back for their long
// chains would have made the difference. Only then does it return the message about the mempool;
// otherwise the failure stays without text.
TEST_F(SelectionDriverTest, MoneyHeldBackByLongChainsIsToldApart)
{
    kernel::MemPoolLimits limits;
    limits.ancestor_count = 3;
    UsePool(limits);
    // Three unconfirmed ancestors counting itself: at the limit, so no rung takes it.
    CoinsByType coins;
    coins.AddCoin(OutputType::BECH32, Settled(0x50, 0, 6 * COIN));
    coins.AddCoin(OutputType::BECH32, Coin(PoolChainTip(3), 4 * COIN, 0, /*from_me=*/true));
    ASSERT_EQ(coins.total_value, 10 * COIN);
    // 6 is short of 8, but 6 + 4 = 10 goes past it, so the chain is what stands in the way.
    EXPECT_EQ(Text(SelectFromAvailableCoins(*wallet, coins, 8 * COIN, params)),
              "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool");
    // At face value 6 + 4 only equals 10 and does not exceed it, so the chain is not blamed.
    const util::Result<SelectionResult> short_of_all{SelectFromAvailableCoins(*wallet, coins, 10 * COIN, params)};
    ASSERT_FALSE(short_of_all);
    EXPECT_EQ(Text(short_of_all), "");
    EXPECT_TRUE(SelectFromAvailableCoins(*wallet, coins, 5 * COIN, params));
}

// A version 3 transaction that spends unconfirmed outputs must itself stay small. Rungs holding
// only confirmed coins keep the caller's limit, and the lower cap comes in with the first rung
// that admits unconfirmed ones.
TEST_F(SelectionDriverTest, VersionThreeWeightCapAppliesFromTheFirstRungWithUnconfirmedCoins)
{
    params.tx_version = 3;
    params.max_tx_weight = 400'000;
    params.change_output_size = 31;
    // Twenty inputs of 272 weight: well within 400000, but above 4000.
    const auto coins{[&](bool confirmed) {
        CoinsByType result;
        for (uint32_t i{0}; i < 25; ++i) {
            // The unconfirmed coins are marked as the wallet's own, because coins from others
            // would not be admitted at all without include-unsafe.
            result.AddCoin(OutputType::BECH32, confirmed ? Settled(0x51, i, COIN) : Coin(Foreign(0x52, i), COIN, 0, /*from_me=*/true));
        }
        return result;
    }};
    CoinsByType confirmed{coins(true)};
    // Twenty inputs weigh 20 * 272 = 5440. Confirmed coins may go past 4000 here even under
    // version 3.
    const util::Result<SelectionResult> rung_one{SelectFromAvailableCoins(*wallet, confirmed, 20 * COIN, params)};
    ASSERT_TRUE(rung_one) << Text(rung_one);
    EXPECT_GT(rung_one->GetWeight(), 4000);

    CoinsByType unconfirmed{coins(false)};
    EXPECT_EQ(Text(SelectFromAvailableCoins(*wallet, unconfirmed, 20 * COIN, params)), INPUTS_TOO_HEAVY);
    // The cap must not be written into the caller's parameters, or it would still be there for the
    // next selection made with them.
    EXPECT_EQ(params.max_tx_weight, 400'000);
    // About ten inputs weigh some 2720, which fits the cap with room for change.
    EXPECT_TRUE(SelectFromAvailableCoins(*wallet, unconfirmed, 10 * COIN, params));
    // Same coins and same target as the failed call, so the version alone makes the difference.
    params.tx_version = 2;
    EXPECT_TRUE(SelectFromAvailableCoins(*wallet, unconfirmed, 20 * COIN, params));
}

/** Selection over the ladder from the groups of every rung filed up front. */
util::Result<SelectionResult> SelectOverEagerlyFiledRungs(const CWallet& wallet, CoinsByType& coins, CAmount target, const SelectionParams& params)
{
    unsigned int ancestor_limit, descendant_limit;
    wallet.chain().mempoolAncestryLimits(ancestor_limit, descendant_limit);
    // Has to use the same threshold as the driver and come before grouping. Otherwise the two
    // sides would draw different random numbers and group the coins in a different order.
    if (params.avoid_partial_spends && coins.CoinCount() > 100) coins.ShuffleCoins(params.rng);
    const std::vector<FilterRung> rungs{BuildFilterLadder(wallet.m_spend_unconfirmed_change, ancestor_limit, descendant_limit,
                                                          params.include_unsafe_inputs, true)};
    GroupsByFilter filtered{GroupCoinsForFilters(wallet, coins, params, rungs)};
    std::optional<bilingual_str> first_error;
    for (const FilterRung& rung : rungs) {
        const auto entry{filtered.find(rung.filter)};
        // No entry means that no group passed this rung's filter, so there is nothing to select
        // from.
        if (entry == filtered.end()) continue;
        util::Result<SelectionResult> result{SelectAcrossOutputTypes(wallet.chain(), target, entry->second, params, rung.allow_mixed_types)};
        if (result) return result;
        // A failed rung does not end the search, since a later one admits more coins. Only the
        // first error with text is kept, and it is returned if no rung succeeds.
        if (HasSelectionErrorText(result) && !first_error) first_error = result.error();
    }
    return first_error ? util::Error{*first_error} : util::Error{};
}

// Compares the driver, which fills each rung's lists when it reaches them, with a plain version
// that files everything first. Coins, algorithm, waste, error text and use of random numbers all
// have to agree.
TEST_F(SelectionDriverTest, RungListsFilledOnDemandSelectAsListsFiledUpFront)
{
    // Two types, several coins per script, dust below its fee, coins only later rungs take, and a
    // ladder whose equal rungs share one entry; the targets end on the first rung, on later ones,
    // on the mixed-type fallback, or find nothing.
    params.effective_feerate = CFeeRate{2'000};
    params.long_term_feerate = CFeeRate{1'000};
    // The change fee is 31 vbytes at 2 per vbyte, which makes 62.
    SetChangeFigures(/*change_fee=*/62, /*cost_of_change=*/130, /*min_change_target=*/50'000, /*min_viable_change=*/300);
    const std::vector<CScript> scripts{FOREIGN, Receiving(), Receiving()};
    CoinsByType coins;
    // The remainders spread type, depth, value and ownership over the 240 coins. Coin 7 is
    // unconfirmed, from others and worth 27,000; coin 77 is worth 100, below its own fee of 136.
    // Script and depth both depend on i % 3, so coins on FOREIGN have depth 0 or 1 and those on
    // the other two scripts 0 or 10.
    for (uint32_t i{0}; i < 240; ++i) {
        const OutputType type{i % 5 == 0 ? OutputType::LEGACY : OutputType::BECH32};
        const int depth{i % 7 == 0 ? 0 : i % 3 == 0 ? 1 : 10};
        const CAmount value{i % 11 == 0 ? 100 : 20'000 + 1'000 * static_cast<CAmount>(i % 13)};
        coins.AddCoin(type, Coin(Foreign(0x60, i), value, depth, /*from_me=*/i % 2 == 0, WPKH_INPUT_BYTES, scripts[i % scripts.size()]));
    }
    kernel::MemPoolLimits tight;
    // With both limits at 1, rungs derived from them come down to the same filter.
    tight.ancestor_count = 1;
    tight.descendant_count = 1;
    for (const bool tight_limits : {false, true}) {
        UsePool(tight_limits ? tight : kernel::MemPoolLimits{});
        for (const bool avoid_partial : {false, true}) {
            for (const CAmount target : {CAmount{30'000}, CAmount{900'000}, CAmount{2'900'000}, CAmount{3'500'000}, CAmount{4'800'000}}) {
                params.avoid_partial_spends = avoid_partial;
                // Each side gets its own copy, because a selection may shuffle the list it is
                // given.
                CoinsByType on_demand_coins{coins}, up_front_coins{coins};
                // Both runs start from the same generator state, so any difference in the result
                // comes from the way the lists were filled.
                rng = FastRandomContext{/*deterministic=*/true};
                const auto lazy{SelectFromAvailableCoins(*wallet, on_demand_coins, target, params)};
                // The next number after a run depends on how many were drawn during it. Comparing
                // it for both sides reveals an extra or missing draw even when the chosen coins
                // happen to agree.
                const uint64_t on_demand_next{rng.Next64()};
                rng = FastRandomContext{/*deterministic=*/true};
                const auto eager{SelectOverEagerlyFiledRungs(*wallet, up_front_coins, target, params)};
                const std::string label{"tight " + std::to_string(tight_limits) + " avoid " + std::to_string(avoid_partial) +
                                        " target " + std::to_string(target)};
                ASSERT_EQ(bool{lazy}, bool{eager}) << label;
                if (lazy) {
                    EXPECT_EQ(Outpoints(*lazy), Outpoints(*eager)) << label;
                    EXPECT_EQ(lazy->GetAlgorithm(), eager->GetAlgorithm()) << label;
                    EXPECT_EQ(lazy->GetWaste(), eager->GetWaste()) << label;
                } else {
                    EXPECT_EQ(Text(lazy), Text(eager)) << label;
                }
                EXPECT_EQ(on_demand_next, rng.Next64()) << label;
            }
        }
    }
}

// More than a hundred coins are shuffled before grouping when partial spends are avoided. The test
// sees this only through the random generator, as the selection itself fails for either count.
TEST_F(SelectionDriverTest, PartialSpendAvoidanceShufflesMoreThanAHundredCoins)
{
    params.avoid_partial_spends = true;
    for (const uint32_t count : {100u, 101u}) {
        // Two generators with equal seeds give equal numbers until one of them is used. The
        // selection gets the first, and the second shows what would come next had nothing been
        // drawn.
        FastRandomContext generator{/*deterministic=*/true};
        FastRandomContext untouched{/*deterministic=*/true};
        SelectionParams shuffling{generator};
        shuffling.avoid_partial_spends = true;
        std::vector<COutput> list;
        for (uint32_t i{0}; i < count; ++i) list.push_back(Settled(0x53, i, 1000));
        CoinsByType coins{Coins(list)};
        // Beyond all the coins: the call ends before any algorithm draws.
        EXPECT_FALSE(SelectFromAvailableCoins(*wallet, coins, COIN, shuffling));
        // At 100 coins the generators must still agree, and at 101 they must differ.
        EXPECT_EQ(generator.Next64() != untouched.Next64(), count > 100) << count;
    }
}

// Coins that no rung admits are subtracted from the available total before it is compared with the
// target: 13 - 3 = 10 covers 8. Subtracting the rejected coin twice would leave 7 and fail a
// payment that the two good coins can make.
TEST_F(SelectionDriverTest, RejectedCoinIsCountedOnceWithPartialSpendAvoidance)
{
    const CScript paid{Receiving()};
    const CScript other{Receiving()};
    CoinsByType coins;
    coins.AddCoin(OutputType::BECH32, Settled(0x54, 0, 5 * COIN, paid));
    coins.AddCoin(OutputType::BECH32, Settled(0x54, 1, 5 * COIN, paid));
    // Received from others and unconfirmed: without include-unsafe no rung admits it.
    coins.AddCoin(OutputType::BECH32, Coin(Foreign(0x55), 3 * COIN, 0, /*from_me=*/false, WPKH_INPUT_BYTES, other));
    for (const bool avoid_partial_spends : {false, true}) {
        params.avoid_partial_spends = avoid_partial_spends;
        const util::Result<SelectionResult> result{SelectFromAvailableCoins(*wallet, coins, 8 * COIN, params)};
        ASSERT_TRUE(result) << avoid_partial_spends;
        // A single coin of 5 cannot pay 8, so both are needed with and without grouping.
        EXPECT_EQ(result->GetSelectedValue(), 10 * COIN) << avoid_partial_spends;
    }
}

// Walks through the driver's branches: pre-selected coins that cover the target, a shortfall with
// automatic selection turned off, a merge of both kinds, and a merge that is too heavy.
TEST_F(SelectionDriverTest, DriverMergesPreselectedAndAutomaticCoins)
{
    // Above the long-term rate, so that one automatic input beats two.
    params.effective_feerate = CFeeRate{1000};
    params.long_term_feerate = CFeeRate{500};
    params.size_without_inputs = 10;
    params.change_output_size = 31;
    SetChangeFigures(31, 100, 1000, 100);
    const CScript mine{Receiving()};
    const CWalletTx& funding{Record(Tx({Foreign(0x60)}, {{mine, 30'000}, {mine, 50'000}, {mine, 70'000}}), Depth(10))};
    const COutPoint preset_outpoint{funding.GetHash(), 0};
    CCoinControl coin_control;
    coin_control.SelectInput(preset_outpoint);
    const util::Result<CoinsByType> preselected{FetchPreselectedCoins(*wallet, coin_control, params)};
    ASSERT_TRUE(preselected);
    // 30,000 less the fee of 68 makes 29,932.
    const CAmount preset_total{*preselected->total_effective_value};
    // Each run gets a freshly collected list, so no block depends on what an earlier run did to
    // its coins.
    const auto available{[&] { return CollectAvailableCoins(*wallet, &coin_control, params.effective_feerate); }};
    // The pre-selected coin is left out of the available ones. Were it listed, the merge could
    // count it twice.
    ASSERT_EQ(available().CoinCount(), 2u);

    {
        // Covered exactly: no grouping, no query of the pool.
        ForwardingChain& chain{Forward()};
        CoinsByType coins{available()};
        const util::Result<SelectionResult> result{RunCoinSelection(*wallet, coins, *preselected, preset_total, coin_control, params)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::MANUAL);
        EXPECT_EQ(result->GetTarget(), preset_total);
        EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{preset_outpoint});
        // Collecting coins makes neither of these calls, so the zero also speaks for the selection
        // itself.
        EXPECT_EQ(chain.ancestry_calls + chain.limit_calls, 0u);
    }
    {
        CCoinControl only_preset{coin_control};
        only_preset.m_add_inputs = false;
        CoinsByType coins{available()};
        // One unit more than the pre-selected coins bring is enough to fail once no other inputs
        // may be added.
        EXPECT_EQ(Text(RunCoinSelection(*wallet, coins, *preselected, preset_total + 1, only_preset, params)), NOT_COVERED);
    }
    {
        CoinsByType coins{available()};
        // Leaves 40,000 for automatic selection, which either of the other two coins can pay
        // alone.
        const CAmount target{preset_total + 40'000};
        const util::Result<SelectionResult> result{RunCoinSelection(*wallet, coins, *preselected, target, coin_control, params)};
        ASSERT_TRUE(result) << Text(result);
        EXPECT_NE(result->GetAlgorithm(), SelectionMethod::MANUAL);
        // The merged result carries the full target again, not just the part left to automatic
        // selection.
        EXPECT_EQ(result->GetTarget(), target);
        const std::set<COutPoint> inputs{Outpoints(*result)};
        EXPECT_EQ(inputs.size(), 2u);
        EXPECT_TRUE(inputs.contains(preset_outpoint));
        // The pre-selected input was never given a long-term fee: its whole fee counts as waste.
        CAmount expected_waste{params.effective_feerate.GetFee(WPKH_INPUT_BYTES)};
        for (const auto& coin : result->GetInputSet()) {
            if (coin->outpoint != preset_outpoint) expected_waste += coin->GetFee() - coin->long_term_fee;
        }
        expected_waste += result->GetChange(params.min_viable_change, params.change_fee) > 0
                              ? params.cost_of_change
                              : result->GetSelectedEffectiveValue() - target;
        EXPECT_EQ(result->GetWaste(), expected_waste);
        EXPECT_EQ(result->GetWeight(), 2 * 4 * WPKH_INPUT_BYTES);

        // Either part fits alone; together they pass the limit.
        params.max_tx_weight = 4 * params.size_without_inputs + 2 * 4 * WPKH_INPUT_BYTES - 1;
        CoinsByType again{available()};
        EXPECT_EQ(Text(RunCoinSelection(*wallet, again, *preselected, target, coin_control, params)), COMBINED_TOO_HEAVY);
    }
}

// A coin whose bump fee the chain cannot work out has no known cost. Automatic collection leaves
// it out, but naming it is an error, because the user's choice must not be dropped without notice.
TEST_F(SelectionDriverTest, CoinsTheChainCannotCostAreNoCandidatesAndFailWhenNamed)
{
    params.effective_feerate = CFeeRate{5000};
    const CScript mine{Receiving()};
    const COutPoint uncosted{Record(Tx({Foreign(0x70)}, {{mine, 40'000}})).GetHash(), 0};
    const COutPoint settled{Record(Tx({Foreign(0x71)}, {{mine, 30'000}}), Depth(3)).GetHash(), 0};
    CCoinControl unsafe;
    // The unconfirmed coin was paid by others, so it is collected only with this set.
    unsafe.m_include_unsafe = true;
    const auto collected{[&] {
        std::set<COutPoint> outpoints;
        const CoinsByType coins{CollectAvailableCoins(*wallet, &unsafe, params.effective_feerate)};
        CAmount total{0};
        for (const COutput& coin : coins.AllOutputs()) {
            outpoints.insert(coin.outpoint);
            total += coin.txout.nValue;
        }
        // A coin left out of the lists has to be left out of the total too, or the wallet would
        // count on money it cannot select.
        EXPECT_EQ(coins.total_value, total);
        return outpoints;
    }};
    ASSERT_EQ(collected(), (std::set<COutPoint>{uncosted, settled}));

    ForwardingChain& chain{Forward()};
    chain.withheld_bump_fees = {uncosted};
    // The confirmed coin has nothing to bump and stays usable.
    EXPECT_EQ(collected(), std::set<COutPoint>{settled});
    CCoinControl named;
    named.SelectInput(uncosted);
    EXPECT_EQ(util::ErrorString(FetchPreselectedCoins(*wallet, named, params)).original,
              "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
    CCoinControl named_settled;
    named_settled.SelectInput(settled);
    EXPECT_TRUE(FetchPreselectedCoins(*wallet, named_settled, params));

    // A payment the confirmed coin covers is made; one that needs the coin left out says why it is not.
    CCoinControl pay;
    pay.m_include_unsafe = true;
    pay.m_fee_rate = CFeeRate{5000};
    const auto paying{[&](CAmount amount) {
        // Builds the transaction without signing, as only the inputs and the error matter here.
        return CreateTransaction(*wallet, {CRecipient{CNoDestination{FOREIGN}, amount, false}}, std::nullopt, pay, /*sign=*/false);
    }};
    const util::Result<CreatedTransactionResult> covered{paying(20'000)};
    ASSERT_TRUE(covered) << util::ErrorString(covered).original;
    EXPECT_EQ(covered->transaction->vin.at(0).prevout, settled);
    // The 30,000 left cannot pay 50,000, while the withheld 40,000 would close the gap. The error
    // therefore gives the missing bump fee as the reason and not a lack of funds.
    EXPECT_EQ(util::ErrorString(paying(50'000)).original,
              "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
    chain.withheld_bump_fees.clear();
    // The same payment goes through once the bump fee is known, so nothing else was stopping it.
    EXPECT_TRUE(paying(50'000));
}

TEST_F(SelectionDriverTest, ANamedCoinbaseOutputMustBeMature)
{
    // Depth 100 is one block short: the pool would refuse the spend, and the coin would stay spent.
    for (const auto& [depth, mature] : {std::pair{100, false}, std::pair{101, true}}) {
        SCOPED_TRACE(depth);
        const CWalletTx& reward{Record(Coinbase(Receiving()), Depth(depth))};
        const COutPoint outpoint{reward.GetHash(), 0};
        CCoinControl named;
        named.SelectInput(outpoint);
        const util::Result<CoinsByType> fetched{FetchPreselectedCoins(*wallet, named, params)};
        if (mature) {
            ASSERT_TRUE(fetched) << util::ErrorString(fetched).original;
            EXPECT_EQ(fetched->CoinCount(), 1u);
        } else {
            // This error names the outpoint, so a user with several inputs can tell which one to
            // remove.
            EXPECT_EQ(util::ErrorString(fetched).original, "Can't spend immature coinbase pre-selected input " + outpoint.ToString());
        }
    }
}

// Builds 200 random wallets of up to ten coins and tries every subset of each for a changeless
// solution. Whenever one exists, the driver must succeed and do no worse than the best of them.
TEST_F(SelectionDriverTest, SmallWalletsAgainstAnExhaustiveSearch)
{
    params.effective_feerate = CFeeRate{20'000};
    params.long_term_feerate = CFeeRate{10'000};
    params.discard_feerate = CFeeRate{3'000};
    params.change_output_size = 31;
    params.change_spend_size = WPKH_INPUT_BYTES;
    params.size_without_inputs = 10;
    // The figures come to 620 for making change and 204 for spending it later, 824 together. The
    // smallest viable change is the larger of 205 and 294. An input costs 1360, of which 680 is
    // waste against the long-term rate.
    params.change_fee = params.effective_feerate.GetFee(31);
    const CAmount change_spend_fee{params.discard_feerate.GetFee(WPKH_INPUT_BYTES)};
    params.cost_of_change = params.change_fee + change_spend_fee;
    params.min_viable_change = std::max<CAmount>(change_spend_fee + 1, 294);
    const CAmount input_fee{params.effective_feerate.GetFee(WPKH_INPUT_BYTES)};
    const CAmount input_waste{input_fee - params.long_term_feerate.GetFee(WPKH_INPUT_BYTES)};

    // A fixed seed makes every run build the same wallets. Keeping these draws apart from the
    // fixture's generator means that a selection using more random numbers does not alter the
    // wallets that follow.
    FastRandomContext draws{uint256{std::vector<unsigned char>(32, 0x77)}};
    int changeless_wallets{0};
    for (int round{0}; round < 200; ++round) {
        params.min_change_target = RandomChangeTarget(20'000, params.change_fee, rng);
        const size_t count{1 + draws.Below<size_t>(10)};
        std::vector<COutput> list;
        std::vector<CAmount> amounts;
        for (uint32_t i{0}; i < count; ++i) {
            // Round values now and then, so that exact and near sums turn up.
            const CAmount value{(draws.Bits(1) == 1) ? CAmount(1 + draws.Below<CAmount>(20)) * 5'000 + input_fee : CAmount(3'000 + draws.Below<CAmount>(100'000))};
            // Tag and index together keep outpoints unique across rounds, even if the number of
            // rounds is raised past 250.
            list.push_back(Settled(static_cast<unsigned char>(round % 250), i + 100 * static_cast<uint32_t>(round / 250), value));
            amounts.push_back(*list.back().effective_value);
        }
        // A target some subset meets exactly, or lands just above, or none.
        CAmount target{0};
        for (size_t i{0}; i < count; ++i) {
            if (draws.Bits(1) == 1) target += amounts[i];
        }
        // Takes zero, one or two times an amount of up to 824 off the subset's sum. With 25,000
        // and twice 600 the target is 23,800, and the excess of 1200 is beyond the changeless
        // window. The floor of 1000 also covers the case where no coin was drawn.
        target = std::max<CAmount>(1'000, target - CAmount(draws.Below<CAmount>(3)) * CAmount(draws.Below<CAmount>(params.cost_of_change + 1)));

        std::optional<CAmount> least_changeless;
        // Each bit stands for one coin. Counting starts at 1 to skip the empty subset, and ten
        // coins give at most 1023 subsets.
        for (uint32_t subset{1}; subset < (1u << count); ++subset) {
            CAmount sum{0};
            int inputs{0};
            for (size_t i{0}; i < count; ++i) {
                if (subset & (1u << i)) {
                    sum += amounts[i];
                    ++inputs;
                }
            }
            // Both ends of the window count as changeless: an exact match, and an excess of just
            // the cost of change.
            if (sum < target || sum > target + params.cost_of_change) continue;
            // Two inputs with an excess of 100 waste 2 * 680 + 100 = 1460.
            const CAmount waste{inputs * input_waste + sum - target};
            if (!least_changeless || waste < *least_changeless) least_changeless = waste;
        }

        CoinsByType coins{Coins(list)};
        const util::Result<SelectionResult> result{SelectFromAvailableCoins(*wallet, coins, target, params)};
        if (least_changeless) {
            ++changeless_wallets;
            ASSERT_TRUE(result) << "round " << round;
            // Less waste is allowed, since a solution with change can win: one input with change
            // wastes 680 + 824 = 1504, three inputs without it at least 2040.
            EXPECT_LE(result->GetWaste(), *least_changeless) << "round " << round;
        }
        // Reached without a result only when the search found no changeless subset either.
        if (!result) continue;
        const bool change{result->GetChange(params.min_viable_change, params.change_fee) > 0};
        // Change has to be paid for on top of the target, so the inputs must also cover its fee.
        EXPECT_GE(result->GetSelectedEffectiveValue(), target + (change ? params.change_fee : 0)) << "round " << round;
    }
    // Keeps the comparison from passing for lack of cases: more than 50 of the 200 wallets must
    // have had a changeless solution.
    EXPECT_GT(changeless_wallets, 50);
}

} // namespace
} // namespace wallet
