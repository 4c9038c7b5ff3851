// Coin selection over hand-made groups: the records' bookkeeping, the waste metric, the change
// target, and the four algorithms, the two searches checked against exhaustive searches written here.
#include <wallet/coinselection.h>

#include <crypto/common.h>
#include <test/util/log_capture.h>
#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Builds coins and groups with known fees and weights and feeds them to the selection records and
// to SelectByBranchAndBound, SelectByCoinGrinder, SelectBySingleRandomDraw and KnapsackSolver.
// GroupMaker prices the groups, and a seeded generator makes the random runs repeatable. The two
// searches are compared with references that try every subset of small pools; the two randomized
// methods are compared with plain rewrites that must pick the same coins and leave the generator
// at the same place. Counters at the end of the random tests make sure the different outcomes
// really occurred. This constant switches the weight limit off.
constexpr int NO_WEIGHT_LIMIT{std::numeric_limits<int>::max()};
// HasMaxWeightError compares this with both the original and the translated message, character for
// character, so rewording the solver's error means changing it here too.
const std::string MAX_WEIGHT_TEXT{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};

// Writes n in little-endian order into the first 8 of 32 bytes, so different numbers give
// different seeds and a failing seed printed by a test can be replayed.
uint256 Seed(uint64_t n)
{
    std::array<unsigned char, 32> bytes{};
    WriteLE64(bytes.data(), n);
    return uint256{bytes};
}

/** A spendable coin with an outpoint of its own. */
std::shared_ptr<COutput> MakeCoin(CAmount value, int input_bytes, int depth, bool from_me, const std::optional<CFeeRate>& rate)
{
    // The transaction id is the same for every coin made here, so the running index alone keeps
    // the outpoints apart. It is never reset, which keeps coins distinct across helpers and tests
    // in one process.
    static uint32_t next_index{0};
    // The constructor takes the depth before the input size, the reverse of this helper's
    // parameters. Both are integers, so a swap would compile and only show up as wrong fees and
    // depths.
    return std::make_shared<COutput>(COutPoint{Txid{}, next_index++}, CTxOut{value, CScript{}}, depth, input_bytes,
                                     /*solvable_in=*/true, /*safe_in=*/true, /*time_in=*/0, from_me, rate);
}

/** Groups priced at one effective and one long-term rate, in effective or subtract-fee mode. */
class GroupMaker
{
public:
    // The default rates are zero, so a maker built without arguments produces groups whose
    // selection amount is simply the coin value and whose inputs cost no waste.
    explicit GroupMaker(CFeeRate effective = {}, CFeeRate long_term = {}, bool subtract_fee = false)
    {
        params.effective_feerate = effective;
        params.long_term_feerate = long_term;
        params.subtract_fee_outputs = subtract_fee;
    }

    std::shared_ptr<COutput> Coin(CAmount value, int input_bytes = 68, int depth = 6, bool from_me = false) const
    {
        return MakeCoin(value, input_bytes, depth, from_me, params.effective_feerate);
    }
    // Inserts the coins with no ancestors or descendants. The group shares the coin objects with
    // the caller, so a bump fee must be added to a coin before it is grouped for the group's
    // totals to include it.
    OutputGroup Group(std::initializer_list<std::shared_ptr<COutput>> coins) const
    {
        OutputGroup group{params};
        for (const auto& coin : coins) group.Insert(coin, 0, 0);
        return group;
    }
    OutputGroup Single(CAmount value, int input_bytes = 68) const { return Group({Coin(value, input_bytes)}); }

    // Must stay above params, which is constructed from it: members are initialized in declaration
    // order.
    FastRandomContext rng{true};
    SelectionParams params{rng};
};

bool HasMaxWeightError(const util::Result<SelectionResult>& result)
{
    return !result && result.error().original == MAX_WEIGHT_TEXT && result.error().translated == MAX_WEIGHT_TEXT;
}

// Recognizes a failure without a message, which the solvers return when funds are short or nothing
// matches. It is distinct from the weight error, and the tests check which of the two came back.
bool HasEmptyError(const util::Result<SelectionResult>& result) { return !result && result.error().original.empty(); }

// Equal values collapse into one entry, so tests with equal coins also check the size of the input
// set.
std::set<CAmount> RawValues(const SelectionResult& result)
{
    std::set<CAmount> values;
    for (const auto& coin : result.GetInputSet()) values.insert(coin->txout.nValue);
    return values;
}

// Looks up the coins themselves and not their values, so groups of equal amount can be told apart.
// An empty group would count as held.
bool Holds(const SelectionResult& result, const OutputGroup& group)
{
    for (const auto& coin : group.m_coins) {
        if (!result.GetInputSet().contains(coin)) return false;
    }
    return true;
}

// ---- Records ----

TEST(CoinSelectionRecords, CoinFeesAndGroupTotals)
{
    // 1000 per 1000 virtual bytes is one unit per byte, so a 68-byte input costs 68 and the
    // expected numbers can be read off the sizes.
    const CFeeRate rate{1000};
    const auto priced{MakeCoin(100'000, 68, 3, false, rate)};
    EXPECT_EQ(priced->GetFee(), 68);
    EXPECT_EQ(priced->GetEffectiveValue(), 99'932);
    // A coin on its own knows no long-term rate; the figure stays 0 until a group with such a rate
    // takes the coin in.
    EXPECT_EQ(priced->long_term_fee, 0);

    // A size of -1 means unknown. It must count as no fee and no weight rather than enter the
    // arithmetic as a negative number.
    const auto unsized{MakeCoin(100'000, -1, 5, false, rate)};
    EXPECT_EQ(unsized->GetFee(), 0);
    EXPECT_EQ(unsized->GetEffectiveValue(), 100'000);

    const auto unpriced{MakeCoin(100'000, 68, 1, false, std::nullopt)};
    EXPECT_FALSE(unpriced->fee.has_value());
    EXPECT_FALSE(unpriced->effective_value.has_value());

    const GroupMaker maker{rate, CFeeRate{500}};
    OutputGroup group{maker.params};
    // The depth starts at a high placeholder so that the first insert lowers it to a real one: 999
    // becomes 3 and the second coin's 7 leaves it there.
    EXPECT_EQ(group.m_min_depth, 999);
    group.Insert(priced, 2, 3);
    group.Insert(MakeCoin(200'000, 91, 7, false, rate), 1, 1);
    // Weight is four times the virtual size: 4 × (68 + 91) = 636. Ancestors add up, 2 + 1 = 3,
    // while descendants keep the largest value, max(3, 1) = 3.
    EXPECT_EQ(group.m_weight, 636);
    EXPECT_EQ(group.m_min_depth, 3);
    EXPECT_EQ(group.m_ancestors, 3U);
    EXPECT_EQ(group.m_max_descendants, 3U);
    EXPECT_EQ(group.m_value, 300'000);
    EXPECT_EQ(group.fee, 68 + 91);
    // The group writes the long-term fee into the shared coin.
    EXPECT_EQ(priced->long_term_fee, 34);
    // 91 bytes at 500/kvB is 45.5, and the fee rounds up to 46.
    EXPECT_EQ(group.long_term_fee, 34 + 46);
    EXPECT_EQ(group.effective_value, 300'000 - 68 - 91);

    group.Insert(unsized, 0, 0);
    EXPECT_EQ(group.m_weight, 636);
    EXPECT_EQ(unsized->long_term_fee, 0);
    EXPECT_EQ(group.long_term_fee, 34 + 46);
    EXPECT_EQ(group.GetSelectionAmount(), 400'000 - 68 - 91);
    EXPECT_EQ(group.m_coins.size(), 3U);
    EXPECT_EQ(group.m_coins[0].get(), priced.get());

    const GroupMaker subtracting{rate, CFeeRate{500}, true};
    // When the fee is taken from the outputs, coins count at their raw value, so the 68 of input
    // fee is not deducted.
    EXPECT_EQ(subtracting.Single(100'000).GetSelectionAmount(), 100'000);
}

TEST(CoinSelectionRecords, AddBumpFeeLowersTheEffectiveValue)
{
    // The bump fee joins the coin's own fee, 68 + 500 = 568, and comes off the effective value by
    // the same amount, 100'000 - 568 = 99'432.
    const auto coin{MakeCoin(100'000, 68, 0, false, CFeeRate{1000})};
    coin->AddBumpFee(500);
    EXPECT_EQ(coin->ancestor_bump_fee, 500);
    EXPECT_EQ(coin->GetFee(), 568);
    EXPECT_EQ(coin->GetEffectiveValue(), 99'432);
}

TEST(CoinSelectionRecords, EligibilityUsesOwnDepthOnlyForOwnGroups)
{
    // A group counts as the wallet's own only if its members all do; otherwise the stricter depth
    // of 6 applies. The ancestor and descendant limits are inclusive, so 10 and 4 pass while 11 or
    // 5 fails.
    const EligibilityFilter filter{.min_depth_mine = 1, .min_depth_theirs = 6, .ancestor_limit = 10, .descendant_limit = 4};
    struct Case {
        int depth;
        bool from_me;
        bool second_foreign; //!< a second member that is not from_me
        size_t ancestors;
        size_t descendants;
        bool eligible;
    };
    const Case cases[]{
        {1, true, false, 0, 0, true},
        {0, true, false, 0, 0, false},
        {1, true, true, 0, 0, false},
        {6, true, true, 0, 0, true},
        {5, false, false, 0, 0, false},
        {6, false, false, 10, 4, true},
        {6, false, false, 11, 4, false},
        {6, false, false, 10, 5, false},
    };
    const GroupMaker maker{CFeeRate{1000}};
    for (const Case& c : cases) {
        OutputGroup group{maker.params};
        group.Insert(MakeCoin(100'000, 68, c.depth, c.from_me, CFeeRate{1000}), c.ancestors, c.descendants);
        // The second coin is 100 deep, so it cannot lower the group's minimum depth. Ownership is
        // all it changes, which is what turns the depth-1 case from eligible to ineligible.
        if (c.second_foreign) group.Insert(MakeCoin(100'000, 68, 100, false, CFeeRate{1000}), 0, 0);
        EXPECT_EQ(group.IsEligible(filter), c.eligible) << "depth " << c.depth << " from_me " << c.from_me << " foreign " << c.second_foreign
                                                         << " ancestors " << c.ancestors << " descendants " << c.descendants;
    }
    const EligibilityFilter partial{.min_depth_mine = 1, .min_depth_theirs = 6, .ancestor_limit = 10, .descendant_limit = 4, .allow_partial_groups = true};
    // Filters need a strict order because results are looked up by filter. The smaller own depth
    // decides before the partial flag does: a depth of 0 with the flag set still sorts ahead of a
    // depth of 1 without it.
    EXPECT_LT(filter, partial);
    EXPECT_LT((EligibilityFilter{0, 6, 10, 4, true}), filter);
}

TEST(CoinSelectionRecords, PushFilesGroupsByTypeAndSign)
{
    const GroupMaker maker{CFeeRate{1000}};
    GroupsByType groups;
    // The two flags ask for the positive and the mixed list. An empty group is ignored before its
    // type is recorded, so the type count stays 0.
    groups.Push(OutputGroup{maker.params}, OutputType::LEGACY, true, true);
    EXPECT_EQ(groups.TypeCount(), 0U);

    // Value 68 at 68 bytes and 1000/kvB: selection amount 0.
    const OutputGroup zero{maker.Single(68)};
    ASSERT_EQ(zero.GetSelectionAmount(), 0);
    // A selection amount of 0 is not positive, so the group lands in no list, yet its type is
    // recorded. A type entry therefore does not imply that there are groups in it.
    groups.Push(zero, OutputType::BECH32, true, false);
    ASSERT_EQ(groups.TypeCount(), 1U);
    EXPECT_TRUE(groups.by_type.at(OutputType::BECH32).positive.empty());
    EXPECT_TRUE(groups.by_type.at(OutputType::BECH32).mixed.empty());
    EXPECT_TRUE(groups.all.positive.empty());
    EXPECT_TRUE(groups.all.mixed.empty());

    // The mixed list takes groups whatever their amount, so the same zero group is now filed there
    // and again left out of the positive list.
    groups.Push(zero, OutputType::BECH32, true, true);
    groups.Push(maker.Single(100'000), OutputType::BECH32M, true, true);
    EXPECT_EQ(groups.TypeCount(), 2U);
    EXPECT_EQ(groups.by_type.at(OutputType::BECH32).positive.size(), 0U);
    EXPECT_EQ(groups.by_type.at(OutputType::BECH32).mixed.size(), 1U);
    EXPECT_EQ(groups.by_type.at(OutputType::BECH32M).positive.size(), 1U);
    EXPECT_EQ(groups.by_type.at(OutputType::BECH32M).mixed.size(), 1U);
    EXPECT_EQ(groups.all.positive.size(), 1U);
    EXPECT_EQ(groups.all.mixed.size(), 2U);
}

TEST(CoinSelectionRecords, TextForms)
{
    const std::string txid{"4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b"};
    const COutput coin{COutPoint{Txid::FromUint256(*uint256::FromHex(txid)), 3}, CTxOut{150'000'000, CScript{}}, 0, 68, true, true, 0, false};
    // The amount is shown in whole coins of 100'000'000 units, with trailing zeros dropped down to
    // two decimals.
    EXPECT_EQ(coin.ToString(), "COutput(" + txid + ", 3, 0) [1.50]");

    EXPECT_EQ(SelectionMethodName(SelectionMethod::BNB), "bnb");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::KNAPSACK), "knapsack");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::SRD), "srd");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::CG), "cg");
    EXPECT_EQ(SelectionMethodName(SelectionMethod::MANUAL), "manual");
}

// ---- Result bookkeeping ----

TEST(CoinSelectionResult, MergeTakesInputsTargetWeightAndMethodOnly)
{
    const GroupMaker maker{CFeeRate{1000}, CFeeRate{500}};
    const OutputGroup a{maker.Single(100'000)};
    const OutputGroup b{maker.Single(200'000, 91)};
    const OutputGroup c{maker.Single(300'000, 148)};

    SelectionResult manual{50'000, SelectionMethod::MANUAL};
    manual.AddGroup(a);
    // Computed while the result holds only the first group. The figure is compared after the merge
    // to show that merging leaves it alone, so a caller has to compute the waste again for the
    // combined selection.
    manual.ComputeWaste(0, 0, 0);
    const CAmount manual_waste{manual.GetWaste()};
    SelectionResult knapsack{150'000, SelectionMethod::KNAPSACK};
    knapsack.AddGroup(b);
    // The discount, the waste, the incomplete flag and the count of 77 are set on the source so
    // that the checks below can show that none of them travels with the merge.
    knapsack.SetBumpFeeDiscount(40);
    knapsack.ComputeWaste(0, 0, 0);
    knapsack.SetSearchCompleted(false);
    knapsack.SetSelectionsEvaluated(77);

    manual.MergeWith(knapsack);
    // A manual selection takes over the other result's method. The branch-and-bound result further
    // down keeps its own when merged with a random draw.
    EXPECT_EQ(manual.GetAlgorithm(), SelectionMethod::KNAPSACK);
    EXPECT_EQ(manual.GetTarget(), 200'000);
    EXPECT_EQ(manual.GetWeight(), 4 * 68 + 4 * 91);
    EXPECT_EQ(manual.GetInputSet().size(), 2U);
    EXPECT_EQ(manual.GetWaste(), manual_waste);
    // A plain sum of both effective values: had the discount come along, this would be 40 higher.
    EXPECT_EQ(manual.GetSelectedEffectiveValue(), a.effective_value + b.effective_value);
    EXPECT_TRUE(manual.IsSearchCompleted());
    EXPECT_EQ(manual.GetSelectionsEvaluated(), 0U);

    SelectionResult bnb{10'000, SelectionMethod::BNB};
    bnb.AddGroup(c);
    SelectionResult srd{20'000, SelectionMethod::SRD};
    bnb.MergeWith(srd);
    EXPECT_EQ(bnb.GetAlgorithm(), SelectionMethod::BNB);
    EXPECT_EQ(bnb.GetTarget(), 30'000);

    // Pre-selected coins count 4 × their input size, 0 for an unknown size.
    SelectionResult added{0, SelectionMethod::MANUAL};
    // The sizes 100 and -1 give 4 × 100 + 0 = 400.
    added.AddCoins(CoinSet{maker.Coin(1'000, 100), maker.Coin(2'000, -1)}, false);
    EXPECT_EQ(added.GetWeight(), 400);
}

TEST(CoinSelectionResult, SharedCoinIsAnInternalBug)
{
    const GroupMaker maker{CFeeRate{1000}};
    const auto shared{maker.Coin(100'000)};
    const auto fresh{maker.Coin(200'000)};
    const std::string prefix{"Internal bug detected: Shared UTXOs among selection results"};

    SelectionResult result{0, SelectionMethod::KNAPSACK};
    result.AddGroup(maker.Group({shared}));
    try {
        result.AddGroup(maker.Group({shared, fresh}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with test. The text after the prefix is left open.
        EXPECT_EQ(std::string{e.what()}.rfind(prefix, 0), 0U) << e.what();
    }
    // The coins go in before the size check throws, and nothing is rolled back. A result that has
    // thrown holds the merged set and must not be used as if the call had not happened.
    EXPECT_TRUE(result.GetInputSet().contains(fresh));
    EXPECT_EQ(result.GetInputSet().size(), 2U);

    const auto third{maker.Coin(300'000)};
    SelectionResult first{0, SelectionMethod::MANUAL};
    first.AddGroup(maker.Group({shared}));
    SelectionResult second{0, SelectionMethod::SRD};
    second.AddGroup(maker.Group({shared, third}));
    try {
        first.MergeWith(second);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind(prefix, 0), 0U) << e.what();
    }
    // Merging behaves like adding a group here: the new coin is already in the set when the
    // exception leaves.
    EXPECT_TRUE(first.GetInputSet().contains(third));
}

TEST(CoinSelectionResult, ResetKeepsTargetMethodAndDiscount)
{
    const GroupMaker maker{CFeeRate{1000}};
    SelectionResult result{70'000, SelectionMethod::SRD};
    result.AddGroup(maker.Single(100'000));
    result.SetBumpFeeDiscount(10);
    result.SetSearchCompleted(false);
    result.SetSelectionsEvaluated(3);
    result.ComputeWaste(0, 0, 0);
    result.Reset();
    EXPECT_TRUE(result.GetInputSet().empty());
    EXPECT_EQ(result.GetWeight(), 0);
    EXPECT_EQ(result.GetTarget(), 70'000);
    EXPECT_EQ(result.GetAlgorithm(), SelectionMethod::SRD);
    // No coins are left, so what remains is the discount of 10 alone. A result that is reused
    // after a reset needs its discount set anew if the next inputs differ.
    EXPECT_EQ(result.GetSelectedEffectiveValue(), 10);
    EXPECT_FALSE(result.IsSearchCompleted());
    EXPECT_EQ(result.GetSelectionsEvaluated(), 3U);
    // The waste is cleared as well, so reading it before the next ComputeWaste ends the process.
    // The death test does this in a child process, and the test itself carries on.
    EXPECT_DEATH(result.GetWaste(), "Assertion `m_waste' failed");
}

TEST(CoinSelectionResult, BumpFeeDiscount)
{
    const GroupMaker maker{CFeeRate{1000}};
    const auto a{maker.Coin(100'000)};
    const auto b{maker.Coin(200'000)};
    a->AddBumpFee(300);
    b->AddBumpFee(200);
    SelectionResult result{0, SelectionMethod::BNB};
    result.AddGroup(maker.Group({a, b}));
    EXPECT_EQ(result.GetSelectedValue(), 300'000);
    // Two inputs cost 2 × 68 = 136, and the coins' own bump fees add 300 + 200 = 500. The raw
    // total above ignores both.
    EXPECT_EQ(result.GetSelectedEffectiveValue(), 300'000 - 136 - 500);
    EXPECT_EQ(result.GetTotalBumpFees(), 500);
    result.SetBumpFeeDiscount(120);
    // The discount gives back part of the bump fees: the effective value rises by 120, and the
    // bump total falls from 500 to 380.
    EXPECT_EQ(result.GetSelectedEffectiveValue(), 300'000 - 136 - 500 + 120);
    EXPECT_EQ(result.GetTotalBumpFees(), 380);
    EXPECT_DEATH(result.SetBumpFeeDiscount(-1), "Assertion `discount >= 0' failed");
}

// ---- Waste and change ----

TEST(CoinSelectionWaste, ChangeAndWasteTable)
{
    // One coin of 100000 at 68 bytes: fee 68 at 1000/kvB, long-term fee 34 at 500/kvB.
    struct Case {
        const char* name;
        bool subtract_fee;
        CAmount effective_rate;
        CAmount long_term_rate;
        CAmount target;
        CAmount min_viable_change;
        CAmount change_fee;
        CAmount change;
        CAmount waste;
    };
    // The cost of having a change output. It enters the waste only when there is change; without
    // change the whole excess is counted instead.
    constexpr CAmount COST{300};
    // Waste is the input fee minus the long-term fee, here 68 - 34, plus either the change cost or
    // the excess. One unit below the minimum, the change fee is not deducted from that excess:
    // 99'932 - 80'000 = 19'932. In the last case the rates are swapped, so spending now saves 34
    // and the waste is negative.
    const Case cases[]{
        // 99932 - 80000 - 32 = 19900 of change, exactly the minimum: counted as change.
        {"change at the minimum", false, 1000, 500, 80'000, 19'900, 32, 19'900, 34 + COST},
        {"change one below", false, 1000, 500, 80'000, 19'901, 32, 0, 34 + 19'932},
        {"exact, no excess", false, 1000, 500, 99'932, 1, 0, 0, 34},
        {"subtract fee: change fee ignored", true, 1000, 500, 80'000, 20'000, 32, 20'000, 34 + COST},
        {"subtract fee: raw excess", true, 1000, 500, 80'000, 20'001, 32, 0, 34 + 20'000},
        {"below the long-term rate", false, 500, 1000, 99'966, 1, 0, 0, -34},
    };
    for (const Case& c : cases) {
        const GroupMaker maker{CFeeRate{c.effective_rate}, CFeeRate{c.long_term_rate}, c.subtract_fee};
        SelectionResult result{c.target, SelectionMethod::KNAPSACK};
        result.AddGroup(maker.Single(100'000));
        EXPECT_EQ(result.GetChange(c.min_viable_change, c.change_fee), c.change) << c.name;
        result.ComputeWaste(c.min_viable_change, COST, c.change_fee);
        EXPECT_EQ(result.GetWaste(), c.waste) << c.name;
    }
}

TEST(CoinSelectionWaste, DiscountLowersWaste)
{
    const GroupMaker maker{CFeeRate{1000}, CFeeRate{500}};
    SelectionResult result{80'000, SelectionMethod::BNB};
    result.AddGroup(maker.Single(100'000));
    result.SetBumpFeeDiscount(10);
    result.ComputeWaste(1, 300, 0);
    EXPECT_EQ(result.GetWaste(), 34 - 10 + 300);
    // Without change the discount also raises the excess by as much: the waste stays.
    SelectionResult exact{99'932, SelectionMethod::BNB};
    exact.AddGroup(maker.Single(100'000));
    exact.SetBumpFeeDiscount(10);
    // No excess can reach this minimum, so change is ruled out and the excess of 10 is counted: 34
    // - 10 + 10 = 34.
    exact.ComputeWaste(MAX_MONEY, 300, 0);
    EXPECT_EQ(exact.GetWaste(), 34);
}

TEST(CoinSelectionWaste, OrderingByWasteThenInputCount)
{
    const GroupMaker maker{CFeeRate{1000}, CFeeRate{1000}};
    // Builds a result with the given number of equal inputs. A target a few units below their
    // effective total becomes the waste directly, 10 or 20 in the uses below.
    const auto make{[&](int inputs, CAmount target) {
        SelectionResult result{target, SelectionMethod::SRD};
        for (int i{0}; i < inputs; ++i) result.AddGroup(maker.Single(100'000));
        // Equal rates: the waste is the excess alone.
        result.ComputeWaste(MAX_MONEY, 0, 0);
        return result;
    }};
    const SelectionResult low{make(1, 99'932 - 10)};
    const SelectionResult high{make(1, 99'932 - 20)};
    const SelectionResult two{make(2, 2 * 99'932 - 10)};
    const SelectionResult also_one{make(1, 99'932 - 10)};
    ASSERT_EQ(low.GetWaste(), 10);
    ASSERT_EQ(two.GetWaste(), 10);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    // At equal waste the result with more inputs sorts first, so picking the least element prefers
    // spending more coins.
    EXPECT_TRUE(two < low);
    EXPECT_FALSE(low < two);
    // Equal waste and equal count order neither way, as a strict ordering requires of equivalent
    // elements.
    EXPECT_FALSE(low < also_one);
    EXPECT_FALSE(also_one < low);
}

TEST(CoinSelectionWaste, MissingWasteFailsTheAssertion)
{
    const GroupMaker maker{CFeeRate{1000}};
    SelectionResult with{0, SelectionMethod::SRD};
    with.AddGroup(maker.Single(100'000));
    with.ComputeWaste(0, 0, 0);
    const SelectionResult without{0, SelectionMethod::SRD};
    EXPECT_DEATH(without.GetWaste(), "Assertion `m_waste' failed");
    // The comparison checks its left side first and its right side second, so the message names
    // the operand that lacks a waste. The patterns are regular expressions, hence the escaped
    // parentheses.
    EXPECT_DEATH(static_cast<void>(without < with), "Assertion `m_waste.has_value\\(\\)' failed");
    EXPECT_DEATH(static_cast<void>(with < without), "Assertion `other.m_waste.has_value\\(\\)' failed");
}

// ---- Change target ----

TEST(CoinSelectionChangeTarget, WindowByPayment)
{
    for (uint64_t seed{0}; seed < 200; ++seed) {
        FastRandomContext rng{Seed(seed)};
        // The upper end of the window is twice the payment. For 25'000 that equals the lower bound
        // of 50'000, so nothing is left to draw and the result is fixed; a negative payment ends
        // up there too. The change fee is added on top.
        EXPECT_EQ(RandomChangeTarget(25'000, 77, rng), 77 + 50'000);
        EXPECT_EQ(RandomChangeTarget(-5, 0, rng), 50'000);
        // Twice 25'001 is 50'002, an exclusive bound, which leaves the two values 50'000 and
        // 50'001.
        const CAmount just_above{RandomChangeTarget(25'001, 77, rng)};
        EXPECT_TRUE(just_above == 77 + 50'000 || just_above == 77 + 50'001) << just_above;
        for (const CAmount payment : {CAmount{500'000}, CAmount{1'000'000'000}}) {
            const CAmount target{RandomChangeTarget(payment, 77, rng)};
            EXPECT_GE(target - 77 - 50'000, 0);
            // The window is capped at 1'000'000, also exclusive, so the offset above 50'000 is at
            // most 949'999 even for the very large payment.
            EXPECT_LE(target - 77 - 50'000, 949'999);
        }
    }
    std::set<CAmount> seen;
    // A payment of 25'100 gives the window 50'000 to 50'199, which is 200 values. With 5'000 draws
    // on fixed seeds they all turn up, so neither end of the range is cut off.
    for (uint64_t seed{0}; seed < 5000; ++seed) {
        FastRandomContext rng{Seed(seed)};
        const CAmount target{RandomChangeTarget(25'100, 0, rng)};
        ASSERT_GE(target, 50'000);
        ASSERT_LE(target, 50'199);
        seen.insert(target);
    }
    EXPECT_EQ(seen.size(), 200U);
}

TEST(CoinSelectionResult, ShuffledInputVectorIsAPermutation)
{
    const GroupMaker maker{CFeeRate{1000}};
    SelectionResult result{0, SelectionMethod::SRD};
    for (int i{0}; i < 20; ++i) result.AddGroup(maker.Single(1'000 * (i + 1)));
    std::set<std::vector<COutput*>> orders;
    for (int i{0}; i < 5; ++i) {
        const auto shuffled{result.GetShuffledInputVector()};
        ASSERT_EQ(shuffled.size(), 20U);
        // Together with the size check this shows that no coin was lost or repeated: a duplicate
        // would shrink the rebuilt set.
        EXPECT_EQ((CoinSet{shuffled.begin(), shuffled.end()}), result.GetInputSet());
        std::vector<COutput*> order;
        for (const auto& coin : shuffled) order.push_back(coin.get());
        orders.insert(order);
    }
    // Five draws of 20! orders: equal ones would mean the generator is not fresh.
    EXPECT_EQ(orders.size(), 5U);
}

// ---- Branch-and-bound ----

/** The exhaustive reference: least waste of a subset in range and within the weight, and the weight flag. */
struct BnbReference {
    std::optional<CAmount> least_waste;
    // Some subset lands in the value range but is too heavy. This is narrower than weight_flag,
    // which covers overweight subsets still short of the target, so the test can count both kinds
    // of weight failure.
    bool in_range_overweight{false};
    bool weight_flag{false};
};

/** pool in the order the search left it (ties between equal groups are the implementation's). */
BnbReference ReferenceBranchAndBound(const std::vector<OutputGroup>& pool, CAmount target, CAmount cost_of_change, int max_weight)
{
    // The pool must have at least one entry, because the loop below starts from n - 1, and few
    // enough for a 32-bit mask and tables of 2^n entries. The tests stay at 12 or below.
    const size_t n{pool.size()};
    std::vector<CAmount> after(n, 0);
    // Fills in, from the back, what the entries after position i add up to. Amounts of 5, 3 and 2
    // give 5, 2 and 0.
    for (size_t i{n - 1}; i-- > 0;) after[i] = after[i + 1] + pool[i + 1].GetSelectionAmount();
    std::vector<CAmount> amount(size_t{1} << n, 0);
    std::vector<CAmount> waste(size_t{1} << n, 0);
    std::vector<int64_t> weight(size_t{1} << n, 0);
    BnbReference reference;
    for (uint32_t mask{1}; mask < (uint32_t{1} << n); ++mask) {
        const int lowest{std::countr_zero(mask)};
        // Clearing the lowest set bit gives a smaller mask whose totals are already known, so a
        // subset costs one addition. Mask 6, entries 1 and 2, is built from mask 4 plus entry 1.
        const uint32_t rest{mask & (mask - 1)};
        amount[mask] = amount[rest] + pool[lowest].GetSelectionAmount();
        waste[mask] = waste[rest] + pool[lowest].fee - pool[lowest].long_term_fee;
        weight[mask] = weight[rest] + pool[lowest].m_weight;
        const CAmount value{amount[mask]};
        const bool in_range{value >= target && value <= target + cost_of_change};
        if (in_range && weight[mask] <= max_weight) {
            // At a match the excess over the target goes to fees, so it is added to what the
            // inputs cost beyond their long-term fee.
            const CAmount total_waste{waste[mask] + value - target};
            if (!reference.least_waste || total_waste < *reference.least_waste) reference.least_waste = total_waste;
        }
        if (in_range && weight[mask] > max_weight) reference.in_range_overweight = true;
        // The search passes the weight limit on the way to this subset when its value still
        // allows a solution and the entries after its last one could complete it.
        const int last{static_cast<int>(std::bit_width(mask)) - 1};
        if (weight[mask] > max_weight && value <= target + cost_of_change && value + after[last] >= target) reference.weight_flag = true;
    }
    return reference;
}

/** Sizes in virtual bytes; -1 for a coin whose size is unknown. */
constexpr int INPUT_SIZES[]{58, 68, 91, 148, 297};

int RandomInputSize(FastRandomContext& rng)
{
    // One coin in ten gets an unknown size, so weightless and fee-free inputs are mixed into the
    // random pools.
    return rng.Below(10) == 0 ? -1 : INPUT_SIZES[rng.Below(std::size(INPUT_SIZES))];
}

// Adds up a random half of the pool, which gives the caller an amount that some subset really
// reaches. If nothing usable was drawn, the amount of one random group stands in.
CAmount RandomSubsetAmount(FastRandomContext& rng, const std::vector<OutputGroup>& pool)
{
    CAmount total{0};
    for (const OutputGroup& group : pool) {
        if (rng.Bits(1)) total += group.GetSelectionAmount();
    }
    return total > 0 ? total : pool[rng.Below(pool.size())].GetSelectionAmount();
}

TEST(CoinSelectionBranchAndBound, MatchesExhaustiveSearch)
{
    // Counts how often the different outcomes occur. The checks at the end fail if a change to the
    // generator or to the ranges leaves one of them nearly untested.
    int high_rate{0}, low_rate{0}, solved{0}, overweight_only{0}, flagged_without_range{0}, empty{0};
    for (uint64_t seed{0}; seed < 3000; ++seed) {
        FastRandomContext rng{Seed(seed)};
        // Rates of at least 1000/kvB give different input sizes different fees, so the search's
        // skip of an entry equal to the one just left out only ever skips an identical group.
        const CFeeRate effective{1'000 + static_cast<CAmount>(rng.Below(99'001))};
        const CFeeRate long_term{1'000 + static_cast<CAmount>(rng.Below(99'001))};
        const GroupMaker maker{effective, long_term};
        std::vector<OutputGroup> pool;
        const size_t size{1 + rng.Below(size_t{12})};
        int64_t total_weight{0};
        CAmount total{0};
        for (size_t i{0}; i < size; ++i) {
            // Values stay above every long-term fee, so adding an input always adds waste.
            pool.push_back(maker.Single(40'000 + 5'000 * static_cast<CAmount>(rng.Below(40)), RandomInputSize(rng)));
            total_weight += pool.back().m_weight;
            total += pool.back().GetSelectionAmount();
        }
        const CAmount cost_of_change{rng.Below(3) == 0 ? 0 : static_cast<CAmount>(rng.Below(30'000))};
        CAmount target;
        // One case in four asks for more than the pool holds, one picks any amount up to the
        // total, and the others start from a real subset sum and go down by at most the cost of
        // change, which keeps that subset in range.
        switch (rng.Below(4)) {
        case 0: target = total + 1 + static_cast<CAmount>(rng.Below(1'000)); break;
        case 1: target = 1 + static_cast<CAmount>(rng.Below(static_cast<uint64_t>(total))); break;
        default: target = std::max<CAmount>(1, RandomSubsetAmount(rng, pool) - static_cast<CAmount>(rng.Below(cost_of_change + 1)));
        }
        // Ranges from nothing to just past the pool's full weight, so the limit binds in some runs
        // and not in others. The extra 300 keeps the bound above zero when no coin has a known
        // size.
        const int max_weight{static_cast<int>(rng.Below(static_cast<uint64_t>(total_weight) + 300))};

        const bool fee_rate_high{effective > long_term};
        (fee_rate_high ? high_rate : low_rate)++;
        // The search has to run before the reference, because it reorders the pool and the
        // reference needs that final order for its weight flag.
        const auto result{SelectByBranchAndBound(pool, target, cost_of_change, max_weight)};
        const BnbReference reference{ReferenceBranchAndBound(pool, target, cost_of_change, max_weight)};
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(result.has_value(), reference.least_waste.has_value());
        if (result) {
            ++solved;
            // The waste is compared and not the coins, since several subsets can tie for the least
            // waste.
            EXPECT_EQ(result->GetWaste(), *reference.least_waste);
            EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::BNB);
            EXPECT_EQ(result->GetTarget(), target);
            EXPECT_GE(result->GetSelectedEffectiveValue(), target);
            EXPECT_LE(result->GetSelectedEffectiveValue(), target + cost_of_change);
            EXPECT_LE(result->GetWeight(), max_weight);
        } else if (reference.weight_flag) {
            EXPECT_TRUE(HasMaxWeightError(result));
            reference.in_range_overweight ? ++overweight_only : ++flagged_without_range;
        } else {
            // An in-range overweight subset would also have set the flag, so its absence here
            // checks the reference against itself.
            EXPECT_FALSE(reference.in_range_overweight);
            EXPECT_TRUE(HasEmptyError(result));
            ++empty;
        }
    }
    EXPECT_GT(high_rate, 100);
    EXPECT_GT(low_rate, 100);
    EXPECT_GT(solved, 300);
    EXPECT_GT(overweight_only, 30);
    EXPECT_GT(flagged_without_range, 30);
    EXPECT_GT(empty, 300);
}

TEST(CoinSelectionBranchAndBound, FixedPools)
{
    const GroupMaker zero_rate;
    const auto singles{[&](std::initializer_list<CAmount> values) {
        std::vector<OutputGroup> pool;
        for (const CAmount value : values) pool.push_back(zero_rate.Single(value));
        return pool;
    }};

    auto pool{singles({100'000, 200'000, 300'000, 400'000, 500'000})};
    // Several subsets hit the target exactly, for example 500'000 + 300'000 + 200'000, so only the
    // waste and the total are checked, not which coins were taken.
    auto result{SelectByBranchAndBound(pool, 1'000'000, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWaste(), 0);
    EXPECT_EQ(result->GetSelectedValue(), 1'000'000);
    EXPECT_TRUE(result->IsSearchCompleted());
    // This search does not report its number of tries, so the count stays at its initial 0.
    EXPECT_EQ(result->GetSelectionsEvaluated(), 0U);

    pool = singles({700'000, 1'100'000});
    // The top of the range is inclusive: 1'100'000 is exactly the target plus the cost of change.
    // One unit less of cost leaves no match.
    result = SelectByBranchAndBound(pool, 1'000'000, 100'000, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{1'100'000}));
    EXPECT_EQ(result->GetWaste(), 100'000);
    EXPECT_TRUE(HasEmptyError(SelectByBranchAndBound(pool, 1'000'000, 99'999, NO_WEIGHT_LIMIT)));

    pool = singles({600'000, 600'000, 500'000});
    result = SelectByBranchAndBound(pool, 1'100'000, 0, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWaste(), 0);
    // The two 600'000 coins are interchangeable, so the set shows which values were used, and the
    // count below confirms that one of each was taken.
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{600'000, 500'000}));
    EXPECT_EQ(result->GetInputSet().size(), 2U);

    const GroupMaker priced{CFeeRate{5'000}, CFeeRate{1'000}};
    pool = {priced.Single(100'000)};
    // At 5'000/kvB the 68-byte input costs 340, which leaves 99'660. Against a long-term fee of 68
    // the waste of an exact match is 272.
    const CAmount exact{pool[0].GetSelectionAmount()};
    result = SelectByBranchAndBound(pool, exact, 0, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWaste(), pool[0].fee - pool[0].long_term_fee);
    // With a cost of 500 the coin may exceed the target by 500 but not by 501.
    EXPECT_TRUE(SelectByBranchAndBound(pool, exact - 500, 500, NO_WEIGHT_LIMIT));
    EXPECT_TRUE(HasEmptyError(SelectByBranchAndBound(pool, exact - 501, 500, NO_WEIGHT_LIMIT)));
    // Heavier than allowed: 4 × 68.
    EXPECT_TRUE(HasMaxWeightError(SelectByBranchAndBound(pool, exact, 0, 271)));

    pool = singles({100'000, 200'000});
    // The first call asks for one unit more than the whole pool, the second has no pool at all.
    // Both count as short of funds and not as a weight problem.
    EXPECT_TRUE(HasEmptyError(SelectByBranchAndBound(pool, 300'001, 0, NO_WEIGHT_LIMIT)));
    pool.clear();
    EXPECT_TRUE(HasEmptyError(SelectByBranchAndBound(pool, 1, 0, NO_WEIGHT_LIMIT)));
}

TEST(CoinSelectionBranchAndBound, LaterSolutionOfEqualWasteWins)
{
    // Sorted 500000, 300000, 200000: {500000} is found first, {300000, 200000} after it.
    const GroupMaker zero_rate;
    // Handed over unsorted on purpose, since the search does its own sorting. At zero rates both
    // solutions have a waste of 0, so the result shows that an equal waste replaces the best one
    // found so far.
    std::vector<OutputGroup> pool{zero_rate.Single(200'000), zero_rate.Single(500'000), zero_rate.Single(300'000)};
    const auto result{SelectByBranchAndBound(pool, 500'000, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{300'000, 200'000}));
    EXPECT_EQ(result->GetWaste(), 0);
}

TEST(CoinSelectionBranchAndBound, StepLimitOnLargePools)
{
    // 10,000 distinct multiples of 4 and an odd target: no subset can match, and no bound ends
    // the search early, so only the step limit stops it.
    const GroupMaker zero_rate;
    std::vector<OutputGroup> pool;
    // The amounts are 4'004 × i. Their partial sum below is a multiple of 4 as well, so the window
    // from half + 1 to half + 3 falls between two multiples and stays empty.
    for (CAmount i{1}; i <= 10'000; ++i) pool.push_back(zero_rate.Single(4 * i * 1'000 + 4 * i));
    CAmount half{0};
    for (size_t i{0}; i < pool.size(); i += 2) half += pool[i].GetSelectionAmount();
    EXPECT_TRUE(HasEmptyError(SelectByBranchAndBound(pool, half + 1, 2, NO_WEIGHT_LIMIT)));

    // With a positive rate a found solution does not end the search (a cheaper one may follow):
    // the step limit does, and the figures still read as a completed search.
    const GroupMaker priced{CFeeRate{20'000}, CFeeRate{1'000}};
    pool.clear();
    for (CAmount i{1}; i <= 10'000; ++i) pool.push_back(priced.Single(100'000 + 37 * i));
    CAmount target{0};
    // The sum of 50 real groups, so at least one solution exists. The window of 5'000 above it
    // makes others easy to find before the limit is reached.
    for (size_t i{0}; i < 50; ++i) target += pool[i].GetSelectionAmount();
    const auto result{SelectByBranchAndBound(pool, target, 5'000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsSearchCompleted());
    EXPECT_EQ(result->GetSelectionsEvaluated(), 0U);
    EXPECT_GE(result->GetSelectedEffectiveValue(), target);
}

// ---- CoinGrinder ----

struct GrinderReference {
    std::optional<int64_t> weight;
    CAmount amount{0};
};

GrinderReference ReferenceCoinGrinder(const std::vector<OutputGroup>& pool, CAmount total_target, int max_weight)
{
    const size_t n{pool.size()};
    std::vector<CAmount> amount(size_t{1} << n, 0);
    std::vector<int64_t> weight(size_t{1} << n, 0);
    GrinderReference reference;
    for (uint32_t mask{1}; mask < (uint32_t{1} << n); ++mask) {
        const int lowest{std::countr_zero(mask)};
        const uint32_t rest{mask & (mask - 1)};
        amount[mask] = amount[rest] + pool[lowest].GetSelectionAmount();
        weight[mask] = weight[rest] + pool[lowest].m_weight;
        // Unlike branch-and-bound there is no upper bound on the amount, because this search
        // expects to create change. The target passed in already includes the change target.
        if (amount[mask] < total_target || weight[mask] > max_weight) continue;
        if (!reference.weight || weight[mask] < *reference.weight ||
            (weight[mask] == *reference.weight && amount[mask] < reference.amount)) {
            reference.weight = weight[mask];
            reference.amount = amount[mask];
        }
    }
    return reference;
}

TEST(CoinSelectionCoinGrinder, MatchesExhaustiveSearch)
{
    int solved{0}, overweight{0}, short_of_funds{0};
    for (uint64_t seed{0}; seed < 3000; ++seed) {
        // The offset keeps these seeds apart from those of the branch-and-bound test, so the two
        // tests do not start from the same random streams.
        FastRandomContext rng{Seed(1'000'000 + seed)};
        const GroupMaker maker{CFeeRate{static_cast<CAmount>(rng.Below(60'000))}, CFeeRate{static_cast<CAmount>(rng.Below(20'000))}};
        std::vector<OutputGroup> pool;
        const size_t size{1 + rng.Below(size_t{12})};
        int64_t total_weight{0};
        CAmount total{0};
        for (size_t i{0}; i < size; ++i) {
            // A coarse grid of values, so equal amounts (and the search's skip over them) are common.
            pool.push_back(maker.Single(20'000 + 10'000 * static_cast<CAmount>(rng.Below(25)), RandomInputSize(rng)));
            total_weight += pool.back().m_weight;
            total += pool.back().GetSelectionAmount();
        }
        const CAmount change_target{static_cast<CAmount>(rng.Below(60'000))};
        CAmount target;
        // The first case lands just above what the pool can fund once the change target is added
        // back. The others stay at or below a real subset sum, so they can fail on weight but not
        // on funds, unless the clamp below to 1 raises the target.
        switch (rng.Below(4)) {
        case 0: target = total - change_target + 1 + static_cast<CAmount>(rng.Below(1'000)); break;
        default: target = RandomSubsetAmount(rng, pool) - change_target - static_cast<CAmount>(rng.Below(20'000));
        }
        target = std::max<CAmount>(target, 1);
        const int max_weight{static_cast<int>(rng.Below(static_cast<uint64_t>(total_weight) + 300))};

        const GrinderReference reference{ReferenceCoinGrinder(pool, target + change_target, max_weight)};
        const auto result{SelectByCoinGrinder(pool, target, change_target, max_weight)};
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(result.has_value(), reference.weight.has_value());
        if (result) {
            ++solved;
            // Weight and amount together fix the optimum but not the coins, which may differ when
            // equal groups are present.
            EXPECT_EQ(result->GetWeight(), *reference.weight);
            EXPECT_EQ(result->GetSelectedEffectiveValue(), reference.amount);
            EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::CG);
            EXPECT_EQ(result->GetTarget(), target);
            EXPECT_TRUE(result->IsSearchCompleted());
        } else if (total < target + change_target) {
            EXPECT_TRUE(HasEmptyError(result));
            ++short_of_funds;
        } else {
            EXPECT_TRUE(HasMaxWeightError(result));
            ++overweight;
        }
    }
    EXPECT_GT(solved, 300);
    EXPECT_GT(overweight, 100);
    EXPECT_GT(short_of_funds, 100);
}

TEST(CoinSelectionCoinGrinder, FixedPools)
{
    // At rate 0 the selection amount is the value; the weight is 4 × the input size.
    const GroupMaker zero_rate;
    // Two inputs of 68 bytes weigh 2 × 272 = 544, one of 250 bytes weighs 1'000. The search must
    // prefer two coins to one when they are lighter.
    std::vector<OutputGroup> pool{zero_rate.Single(500'000, 68), zero_rate.Single(500'000, 68), zero_rate.Single(1'100'000, 250)};
    auto result{SelectByCoinGrinder(pool, 900'000, 100'000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWeight(), 544);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{500'000}));
    EXPECT_EQ(result->GetInputSet().size(), 2U);

    pool = {zero_rate.Single(1'000'000, 100), zero_rate.Single(600'000, 50), zero_rate.Single(400'000, 50)};
    result = SelectByCoinGrinder(pool, 950'000, 50'000, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    // Both ways of reaching 1'000'000 weigh 400 here, 4 × 100 or 4 × (50 + 50), and have the same
    // amount, so the test does not say which one is chosen.
    EXPECT_EQ(result->GetWeight(), 400);
    EXPECT_EQ(result->GetSelectedValue(), 1'000'000);

    // Of two selections of weight 400, the one of smaller amount.
    pool = {zero_rate.Single(1'000'000, 100), zero_rate.Single(600'000, 50), zero_rate.Single(450'000, 50)};
    result = SelectByCoinGrinder(pool, 1'000'000, 0, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetSelectedValue(), 1'000'000);

    pool = {zero_rate.Single(1'000'000, 100)};
    // The weight limit is inclusive: 400 passes and 399 does not. Likewise 900'000 + 100'000 is
    // just funded, while one more unit of change target is not.
    result = SelectByCoinGrinder(pool, 900'000, 100'000, 400);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWeight(), 400);
    EXPECT_TRUE(HasMaxWeightError(SelectByCoinGrinder(pool, 900'000, 100'000, 399)));
    EXPECT_TRUE(HasEmptyError(SelectByCoinGrinder(pool, 900'000, 100'001, NO_WEIGHT_LIMIT)));
    pool.clear();
    EXPECT_TRUE(HasEmptyError(SelectByCoinGrinder(pool, 1, 0, NO_WEIGHT_LIMIT)));
}

TEST(CoinSelectionCoinGrinder, EqualGroupsAreNotRepeated)
{
    const GroupMaker zero_rate;
    std::vector<OutputGroup> pool;
    // Ten equal coins have 210 subsets of four. Staying under 100 tries shows that the search does
    // not go through combinations that differ only in which equal coin they use.
    for (int i{0}; i < 10; ++i) pool.push_back(zero_rate.Single(100'000, 68));
    const auto result{SelectByCoinGrinder(pool, 350'000, 50'000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetInputSet().size(), 4U);
    EXPECT_TRUE(result->IsSearchCompleted());
    EXPECT_LT(result->GetSelectionsEvaluated(), 100U);
}

TEST(CoinSelectionCoinGrinder, TryLimitReturnsBestSoFar)
{
    // Many groups of distinct amounts whose weights do not follow their amounts: the lightest
    // funding selection is hard to prove, so the try limit ends the search.
    const GroupMaker zero_rate;
    std::vector<OutputGroup> pool;
    FastRandomContext rng{Seed(42)};
    // The random part is smaller than the step of 1'000, so amounts do not repeat and the skip
    // over equal groups gives no shortcut.
    for (int i{0}; i < 200; ++i) pool.push_back(zero_rate.Single(1'000'000 + 1'000 * i + static_cast<CAmount>(rng.Below(1'000)), INPUT_SIZES[rng.Below(std::size(INPUT_SIZES))]));
    CAmount half{0};
    for (const OutputGroup& group : pool) half += group.GetSelectionAmount() / 2;
    const auto result{SelectByCoinGrinder(pool, half, 50'000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    // Unlike branch-and-bound, this search reports that it was cut off and how many tries it made.
    // The selection is valid, since it funds target plus change, but need not be the lightest.
    EXPECT_FALSE(result->IsSearchCompleted());
    EXPECT_EQ(result->GetSelectionsEvaluated(), 100'000U);
    EXPECT_GE(result->GetSelectedValue(), half + 50'000);
}

// ---- Single random draw ----

TEST(CoinSelectionSingleRandomDraw, CoversTargetChangeFeeAndCushion)
{
    const GroupMaker maker{CFeeRate{2'000}};
    for (uint64_t seed{0}; seed < 500; ++seed) {
        FastRandomContext rng{Seed(seed)};
        std::vector<OutputGroup> pool;
        // The pool holds about 3.3 million, roughly three times what is asked for, so a draw that
        // goes through the shuffled groups is bound to reach the goal on any seed.
        for (int i{0}; i < 30; ++i) pool.push_back(maker.Single(10'000 + 7'000 * i));
        const CAmount change_fee{seed % 2 == 0 ? 0 : 1'500};
        const CAmount target{1'000'000};
        const auto result{SelectBySingleRandomDraw(pool, target, change_fee, rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result) << seed;
        // The draw collects the target, the change fee and a cushion of 50'000 so that change is
        // worth having. The target stored in the result leaves both extras out.
        EXPECT_GE(result->GetSelectedEffectiveValue(), target + change_fee + 50'000) << seed;
        EXPECT_EQ(result->GetTarget(), target);
        EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::SRD);
    }
}

TEST(CoinSelectionSingleRandomDraw, DropsSmallestWhenTooHeavy)
{
    const GroupMaker maker{CFeeRate{1'000}};
    for (uint64_t seed{0}; seed < 200; ++seed) {
        FastRandomContext rng{Seed(seed)};
        // One heavy small group (1000 bytes) among light large ones (68 bytes): three large
        // ones are needed, and three with the heavy one pass the limit.
        std::vector<OutputGroup> pool{maker.Single(10'000, 1'000)};
        for (int i{0}; i < 6; ++i) pool.push_back(maker.Single(1'000'000));
        const OutputGroup heavy{pool[0]};
        // The limit is one below the weight of the heavy group plus three light ones, 4'000 + 816.
        // Two large coins fall short of 2'550'000, so a third is needed; if the heavy group was
        // drawn before it, that group goes first because its amount is the smallest.
        const auto result{SelectBySingleRandomDraw(pool, 2'500'000, 0, rng, 4'000 + 3 * 272 - 1)};
        ASSERT_TRUE(result) << seed;
        EXPECT_FALSE(Holds(*result, heavy)) << seed;
        EXPECT_EQ(result->GetInputSet().size(), 3U);
    }

    FastRandomContext rng{Seed(1)};
    std::vector<OutputGroup> pool{maker.Single(1'000'000), maker.Single(2'000'000)};
    // Either coin weighs 272, one more than allowed, so every draw is dropped again at once.
    // Having hit the limit at some point makes this the weight error and not the empty one.
    EXPECT_TRUE(HasMaxWeightError(SelectBySingleRandomDraw(pool, 100'000, 0, rng, 271)));
    pool.clear();
    EXPECT_TRUE(HasEmptyError(SelectBySingleRandomDraw(pool, 100'000, 0, rng, NO_WEIGHT_LIMIT)));
    pool = {maker.Single(100'000)};
    // The coin's 99'932 would pay the target of 60'000, but not the cushion of 50'000 on top, and
    // there is nothing else to draw.
    EXPECT_TRUE(HasEmptyError(SelectBySingleRandomDraw(pool, 60'000, 0, rng, NO_WEIGHT_LIMIT)));
}

// ---- Knapsack ----

TEST(CoinSelectionKnapsack, ExactGroupFirstInShuffledOrder)
{
    const GroupMaker zero_rate;
    std::set<CAmount> chosen;
    for (uint64_t seed{0}; seed < 40; ++seed) {
        FastRandomContext rng{Seed(seed)};
        // Three groups worth the target (one too heavy, 1000 bytes) among others; the raw values
        // tell them apart through their input sizes only, so mark them by coin.
        std::vector<OutputGroup> pool{zero_rate.Single(100'000, 68), zero_rate.Single(100'000, 91), zero_rate.Single(100'000, 1'000),
                                      zero_rate.Single(30'000), zero_rate.Single(70'000), zero_rate.Single(250'000)};
        // The solver shuffles the vector it is given. After the call the pool is in the order the
        // solver walked it, and the loop below relies on that to find the first exact group.
        const auto result{KnapsackSolver(pool, 100'000, 50'000, rng, 3'000)};
        ASSERT_TRUE(result);
        ASSERT_EQ(result->GetInputSet().size(), 1U);
        const OutputGroup* first{nullptr};
        for (const OutputGroup& group : pool) {
            // The weight test comes with the amount test: the 1'000-byte group weighs 4'000 and
            // must be passed over even when it is met first.
            if (group.GetSelectionAmount() == 100'000 && group.m_weight <= 3'000) {
                first = &group;
                break;
            }
        }
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(Holds(*result, *first));
        chosen.insert(first->m_weight);
    }
    // Over 40 shuffles both light groups came first at some point, with weights 4 × 68 and 4 × 91.
    // This shows that the choice follows the shuffle and not the order of the pool.
    EXPECT_EQ(chosen, (std::set<CAmount>{272, 364}));
}

TEST(CoinSelectionKnapsack, ApplicableGroupsSummingToTargetNeedNoSearch)
{
    const GroupMaker zero_rate;
    // The 500'000 group is at least target plus change, so it stays out of the sum; the three
    // others add up to exactly 100'000 and are taken together.
    std::vector<OutputGroup> pool{zero_rate.Single(30'000), zero_rate.Single(20'000), zero_rate.Single(50'000), zero_rate.Single(500'000)};
    std::vector<OutputGroup> twin_pool{pool};
    FastRandomContext rng{Seed(7)};
    FastRandomContext twin{Seed(7)};
    const auto result{KnapsackSolver(pool, 100'000, 50'000, rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{30'000, 20'000, 50'000}));
    // The solver drew only for its shuffle.
    std::shuffle(twin_pool.begin(), twin_pool.end(), twin);
    EXPECT_EQ(rng(), twin());
}

TEST(CoinSelectionKnapsack, Fallbacks)
{
    const GroupMaker zero_rate;
    const CAmount target{100'000};
    const CAmount change{50'000};
    FastRandomContext rng{Seed(3)};

    // Below the target with a larger group: the larger group.
    std::vector<OutputGroup> pool{zero_rate.Single(30'000), zero_rate.Single(40'000), zero_rate.Single(400'000), zero_rate.Single(300'000)};
    auto result{KnapsackSolver(pool, target, change, rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{300'000}));

    // Below the target without one: the weight error when a group was skipped for weight.
    pool = {zero_rate.Single(30'000), zero_rate.Single(40'000), zero_rate.Single(400'000, 1'000)};
    EXPECT_TRUE(HasMaxWeightError(KnapsackSolver(pool, target, change, rng, 3'000)));
    pool = {zero_rate.Single(30'000), zero_rate.Single(40'000)};
    EXPECT_TRUE(HasEmptyError(KnapsackSolver(pool, target, change, rng, NO_WEIGHT_LIMIT)));

    // A group of exactly target + change target is not applicable: it is the larger group.
    pool = {zero_rate.Single(30'000), zero_rate.Single(40'000), zero_rate.Single(150'000)};
    result = KnapsackSolver(pool, target, change, rng, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{150'000}));

    // The best subset lands between the target and target + change target: the larger group wins.
    pool = {zero_rate.Single(60'000), zero_rate.Single(60'000), zero_rate.Single(200'000)};
    result = KnapsackSolver(pool, target, change, rng, NO_WEIGHT_LIMIT);
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{200'000}));

    // Enough value, but the only subsets that reach the target are too heavy, and no larger group.
    pool = {zero_rate.Single(60'000), zero_rate.Single(60'000)};
    // One coin weighs 272 and fits but pays too little; both weigh 544 and do not fit.
    EXPECT_TRUE(HasMaxWeightError(KnapsackSolver(pool, target, change, rng, 300)));

    // With a larger group, an overweight subset that would leave enough change gives way to it.
    pool = {zero_rate.Single(100'000), zero_rate.Single(100'000), zero_rate.Single(100'000), zero_rate.Single(900'000)};
    result = KnapsackSolver(pool, 200'000, change, rng, 500);
    ASSERT_TRUE(result);
    EXPECT_EQ(RawValues(*result), (std::set<CAmount>{900'000}));
}

TEST(CoinSelectionKnapsack, BlockOfFlipsEqualsSingleFlips)
{
    // The subset search draws its coin flips in blocks; they must be the single flips, in order.
    FastRandomContext blocks{Seed(11)};
    FastRandomContext singles{Seed(11)};
    for (const int width : {5, 63, 1, 63, 17, 63, 63, 2}) {
        const uint64_t block{blocks.Bits(width)};
        // Bit 0 of a block is the first flip. The widths add up to more than one 64-bit word, so
        // some blocks span a word boundary.
        for (int bit{0}; bit < width; ++bit) ASSERT_EQ((block >> bit) & 1, singles.Bits(1)) << width << " " << bit;
    }
    // Both generators must also have used up the same number of bits, or everything drawn after
    // the subset search would differ.
    EXPECT_EQ(blocks.Bits(7), singles.Bits(7));
}

/** Smallest subset sum at or above threshold, among all subsets of the pool. */
std::optional<CAmount> SmallestSubsetSumFrom(const std::vector<CAmount>& amounts, CAmount threshold)
{
    std::optional<CAmount> best;
    // Starts at 1 to leave out the empty subset. The result is unset if no subset reaches the
    // threshold, and the list has to be short, since every extra amount doubles the work.
    for (uint32_t mask{1}; mask < (uint32_t{1} << amounts.size()); ++mask) {
        CAmount sum{0};
        for (size_t i{0}; i < amounts.size(); ++i) {
            if (mask & (uint32_t{1} << i)) sum += amounts[i];
        }
        if (sum >= threshold && (!best || sum < *best)) best = sum;
    }
    return best;
}

TEST(CoinSelectionKnapsack, MatchesExhaustiveSubsetSums)
{
    int exact{0}, second_run{0}, first_run{0};
    for (uint64_t pool_seed{0}; pool_seed < 40; ++pool_seed) {
        FastRandomContext pool_rng{Seed(2'000'000 + pool_seed)};
        const GroupMaker maker{CFeeRate{pool_seed % 2 == 0 ? 0 : 1'000}};
        const CAmount target{100'000 + 10'000 * static_cast<CAmount>(pool_rng.Below(30))};
        const CAmount change{50'000 + 10'000 * static_cast<CAmount>(pool_rng.Below(10))};
        std::vector<OutputGroup> pool;
        std::vector<CAmount> amounts;
        CAmount total{0};
        // At most five applicable groups, no larger one, together above the target.
        while (total <= target || pool.empty()) {
            pool.clear();
            amounts.clear();
            total = 0;
            const size_t size{1 + pool_rng.Below(size_t{5})};
            for (size_t i{0}; i < size; ++i) {
                // Target and change are multiples of 10'000, so the largest value drawn is target
                // + change - 10'000. That keeps the groups below the bound at which they would
                // count as larger ones.
                pool.push_back(maker.Single(10'000 + 10'000 * static_cast<CAmount>(pool_rng.Below(static_cast<uint64_t>((target + change) / 10'000 - 1)))));
                amounts.push_back(pool.back().GetSelectionAmount());
                total += amounts.back();
            }
        }
        const std::optional<CAmount> at_target{SmallestSubsetSumFrom(amounts, target)};
        const std::optional<CAmount> with_change{SmallestSubsetSumFrom(amounts, target + change)};
        CAmount expected;
        // An exact sum ends the solver's search at once. Failing that, a pool that can also pay
        // the change is searched again for target plus change, and that second answer is the one
        // that counts. Otherwise the closest sum above the target stands.
        if (at_target == target) {
            expected = target;
            ++exact;
        } else if (total >= target + change) {
            // Set whenever this branch runs, since the whole pool is itself a subset that reaches
            // target plus change.
            expected = *with_change;
            ++second_run;
        } else {
            expected = *at_target;
            ++first_run;
        }
        // The result must not depend on the seed: five groups have at most 31 non-empty subsets,
        // few enough for the random search to find the best one on each of these seeds.
        for (uint64_t seed{0}; seed < 100; ++seed) {
            FastRandomContext rng{Seed(seed)};
            std::vector<OutputGroup> groups{pool};
            const auto result{KnapsackSolver(groups, target, change, rng, NO_WEIGHT_LIMIT)};
            ASSERT_TRUE(result);
            EXPECT_EQ(result->GetSelectedEffectiveValue(), expected) << "pool " << pool_seed << " seed " << seed;
            EXPECT_EQ(result->GetAlgorithm(), SelectionMethod::KNAPSACK);
            EXPECT_EQ(result->GetTarget(), target);
        }
    }
    EXPECT_GT(exact, 3);
    EXPECT_GT(second_run, 3);
    EXPECT_GT(first_run, 3);
}

/** The subset search written plainly: one flip per group, every group tried one by one. */
void PlainSubsetSearch(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower, CAmount target,
                       std::vector<char>& best, CAmount& best_sum, int max_selection_weight)
{
    // Starts from the selection of every group with its full sum, so there is an answer even if no
    // repetition reaches the target. That starting point is not checked against the weight limit,
    // so callers must do so.
    best.assign(groups.size(), true);
    best_sum = total_lower;
    std::vector<char> included;
    for (int repetition{0}; repetition < 1000 && best_sum != target; ++repetition) {
        included.assign(groups.size(), false);
        CAmount total{0};
        int64_t weight{0};
        bool reached{false};
        for (int pass{0}; pass < 2 && !reached; ++pass) {
            for (size_t i{0}; i < groups.size(); ++i) {
                // The first pass draws exactly one flip per group, even after a hit; the second
                // draws none and adds the groups left out. The number of flips per repetition is
                // therefore fixed, which is what a version drawing them in blocks has to
                // reproduce.
                if (pass == 0 ? rng.Bits(1) == 0 : included[i]) continue;
                total += groups[i].GetSelectionAmount();
                weight += groups[i].m_weight;
                included[i] = true;
                // Reaching the value while too heavy is no hit: the group stays in and the pass
                // goes on.
                if (total >= target && weight <= max_selection_weight) {
                    reached = true;
                    if (total < best_sum) {
                        best_sum = total;
                        best = included;
                    }
                    // After a hit the last group is taken out again so that a later one can come
                    // closer. With a target of 100 and groups of 70, 40 and 35, the sum 110 is
                    // recorded, the 40 removed, and 70 + 35 = 105 replaces it.
                    total -= groups[i].GetSelectionAmount();
                    weight -= groups[i].m_weight;
                    included[i] = false;
                }
            }
        }
    }
}

TEST(CoinSelectionKnapsack, SubsetSearchMatchesPlainSearchDrawForDraw)
{
    // Pools whose blocks of 63 flips are mostly skippable (near-equal values), mostly not (wide
    // values, negative amounts, a tight weight limit), sizes around a block, and targets that are
    // hit exactly or never reached; then pools no subset of which reaches the target within the
    // weight (the search draws its flips and changes nothing), beside pools at the edge of that.
    struct Case {
        const char* name;
        size_t size;
        CAmount base;
        CAmount spread;
        CAmount target;
        int max_weight;
        int input_bytes{68};
        /** Input sizes drawn from [input_bytes, input_bytes + bytes_spread]. */
        int bytes_spread{0};
    };
    constexpr int WPKH_WEIGHT{4 * 68};
    // The cases beyond the weight can be checked by hand: 400 inputs of at most 100'096 give about
    // 40 million, short of the 50 million asked for. For equal coins the edge is exact, as 40 ×
    // 100'000 meets 4'000'000 and misses 4'000'001. A limit of -1 rules out even a selection
    // without weight.
    const std::vector<Case> cases{
        {"near-equal", 2'000, 100'000, 97, 5'000'000, NO_WEIGHT_LIMIT},
        {"near-equal one block", 63, 100'000, 97, 1'000'000, NO_WEIGHT_LIMIT},
        {"near-equal past a block", 64, 100'000, 97, 1'000'000, NO_WEIGHT_LIMIT},
        {"wide", 500, 1'000, 1'000'000, 20'000'000, NO_WEIGHT_LIMIT},
        {"wide, exact target reachable", 62, 1'000, 10, 10'050, NO_WEIGHT_LIMIT},
        {"negative amounts", 300, -20'000, 150'000, 3'000'000, NO_WEIGHT_LIMIT},
        {"target never reached", 130, 1'000, 1'000, 10'000'000, NO_WEIGHT_LIMIT},
        {"tight weight", 400, 100'000, 50'000, 2'000'000, 15 * WPKH_WEIGHT},
        {"dust beyond the weight", 3'000, 100'000, 97, 50'000'000, 400 * WPKH_WEIGHT},
        {"dust beyond the weight, one block", 63, 100'000, 97, 5'000'000, 40 * WPKH_WEIGHT},
        {"dust beyond the weight, past a block", 127, 100'000, 97, 5'000'000, 40 * WPKH_WEIGHT},
        {"equal coins, exactly the weight's count reach", 200, 100'000, 1, 4'000'000, 40 * WPKH_WEIGHT},
        {"equal coins, one zlettin beyond them", 200, 100'000, 1, 4'000'001, 40 * WPKH_WEIGHT},
        {"mixed sizes beyond the weight", 1'000, 50'000, 100'000, 40'000'000, 100 * WPKH_WEIGHT, 30, 120},
        {"mixed sizes within reach", 1'000, 50'000, 100'000, 10'000'000, 100 * WPKH_WEIGHT, 30, 120},
        {"free and sized coins beyond the weight", 500, 10'000, 100'000, 20'000'000, 50 * WPKH_WEIGHT, 0, 100},
        {"negative amounts beyond the weight", 800, -50'000, 200'000, 30'000'000, 100 * WPKH_WEIGHT},
        {"no weight at all", 300, 100'000, 97, 200'000, -1},
    };
    for (const Case& c : cases) {
        // At no fee rate selection amounts are the values themselves, whatever the sizes.
        const GroupMaker maker;
        FastRandomContext pool_rng{Seed(c.size)};
        std::vector<OutputGroup> pool;
        CAmount total_lower{0};
        for (size_t i{0}; i < c.size; ++i) {
            // A spread of 0 draws from a single value, so the size stays fixed in the cases that
            // do not set one.
            const int input_bytes{c.input_bytes + static_cast<int>(pool_rng.Below(static_cast<uint64_t>(c.bytes_spread) + 1))};
            pool.push_back(maker.Single(c.base + static_cast<CAmount>(pool_rng.Below(static_cast<uint64_t>(c.spread))), input_bytes));
            total_lower += pool.back().GetSelectionAmount();
        }
        for (uint64_t seed{0}; seed < 3; ++seed) {
            FastRandomContext rng{Seed(seed)};
            FastRandomContext plain_rng{Seed(seed)};
            // A generator part-way into a word, as the knapsack's shuffle leaves it.
            EXPECT_EQ(rng.Bits(static_cast<int>(seed * 5)), plain_rng.Bits(static_cast<int>(seed * 5)));
            std::vector<char> best, plain_best;
            // Different from any sum the search could report here, so the comparison would notice
            // if one of the functions left it unset.
            CAmount best_sum{-1}, plain_best_sum{-1};
            ApproximateSubsetSum(rng, pool, total_lower, c.target, best, best_sum, c.max_weight);
            PlainSubsetSearch(plain_rng, pool, total_lower, c.target, plain_best, plain_best_sum, c.max_weight);
            EXPECT_EQ(best_sum, plain_best_sum) << c.name << " seed " << seed;
            EXPECT_EQ(best, plain_best) << c.name << " seed " << seed;
            // Equal selections are not enough: the generator is used again by later code, so a
            // shortcut that skips work must still consume the same flips. The extra 3 bits check
            // what is left over within a word.
            EXPECT_EQ(rng.Bits(64), plain_rng.Bits(64)) << c.name << " seed " << seed;
            EXPECT_EQ(rng.Bits(3), plain_rng.Bits(3)) << c.name << " seed " << seed;
        }
    }
}

/** Single random draw written plainly, with copies of the drawn groups in its heap. */
util::Result<SelectionResult> PlainSingleRandomDraw(std::vector<OutputGroup>& pool, CAmount target, CAmount change_fee,
                                                    FastRandomContext& rng, int max_weight)
{
    SelectionResult result{target, SelectionMethod::SRD};
    std::vector<size_t> indexes(pool.size());
    // Shuffles positions rather than groups, so the pool itself keeps its order.
    std::iota(indexes.begin(), indexes.end(), 0);
    std::shuffle(indexes.begin(), indexes.end(), rng);
    // The priority queue puts the element that sorts last on top. With this reversed comparison
    // that is the smallest amount, the one to give up first when the weight is exceeded.
    const auto larger{[](const OutputGroup& a, const OutputGroup& b) { return a.GetSelectionAmount() > b.GetSelectionAmount(); }};
    std::priority_queue<OutputGroup, std::vector<OutputGroup>, decltype(larger)> drawn{larger};
    CAmount amount{0};
    int64_t weight{0};
    bool exceeded{false};
    for (const size_t index : indexes) {
        drawn.push(pool[index]);
        amount += pool[index].GetSelectionAmount();
        weight += pool[index].m_weight;
        if (weight > max_weight) {
            exceeded = true;
            // At least one group goes out, possibly the one just drawn. The loop ends when the
            // rest fits or the heap is empty, and the draw then continues with the next position.
            do {
                amount -= drawn.top().GetSelectionAmount();
                weight -= drawn.top().m_weight;
                drawn.pop();
            } while (!drawn.empty() && weight > max_weight);
        }
        // Tested after the overweight groups are gone, so a selection returned here fits the limit
        // as well as covering the amount.
        if (amount >= target + change_fee + 50'000) {
            for (; !drawn.empty(); drawn.pop()) result.AddGroup(drawn.top());
            return result;
        }
    }
    // The weight error is given if the limit was hit at any point, even when later draws fitted
    // again.
    return exceeded ? MaxWeightError() : util::Error{};
}

/** The knapsack written plainly from its steps, on copies of the groups, with the plain subset search. */
util::Result<SelectionResult> PlainKnapsack(std::vector<OutputGroup>& groups, CAmount target, CAmount change, FastRandomContext& rng,
                                            int max_weight)
{
    SelectionResult result{target, SelectionMethod::KNAPSACK};
    std::shuffle(groups.begin(), groups.end(), rng);
    bool exceeded{false};
    std::optional<OutputGroup> lowest_larger;
    std::vector<OutputGroup> applicable;
    CAmount total_lower{0};
    for (const OutputGroup& group : groups) {
        const CAmount amount{group.GetSelectionAmount()};
        // Weight comes before the exact match, so a group too heavy to be used cannot end the
        // search by having the right amount.
        if (group.m_weight > max_weight) {
            exceeded = true;
        } else if (amount == target) {
            result.AddGroup(group);
            // Returns in the middle of the walk, so which of several exact groups is used depends
            // on the shuffle above.
            return result;
        } else if (amount < target + change) {
            applicable.push_back(group);
            // Sums only the groups that the subset search will see, as that search needs their
            // full total for its starting point.
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = group;
        }
    }
    if (total_lower == target) {
        for (const OutputGroup& group : applicable) result.AddGroup(group);
        // The groups fit one by one but may be too heavy together. In that case the result is
        // emptied and the search looks for a lighter subset.
        if (result.GetWeight() <= max_weight) return result;
        result.Reset();
    }
    if (total_lower < target) {
        if (!lowest_larger) return exceeded ? MaxWeightError() : util::Error{};
        result.AddGroup(*lowest_larger);
        return result;
    }
    // Largest amounts first, so the search approaches the target in big steps and fills up with
    // small ones. At equal amounts the input that is cheaper to spend now goes first.
    std::sort(applicable.begin(), applicable.end(), [](const OutputGroup& a, const OutputGroup& b) {
        if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
        return a.fee - a.long_term_fee < b.fee - b.long_term_fee;
    });
    std::vector<char> best;
    CAmount best_sum;
    PlainSubsetSearch(rng, applicable, total_lower, target, best, best_sum, max_weight);
    // The second run overwrites the first one's answer. It is tried only if the groups can pay the
    // change as well, and it is skipped after an exact match, which needs no change.
    if (best_sum != target && total_lower >= target + change) {
        PlainSubsetSearch(rng, applicable, total_lower, target + change, best, best_sum, max_weight);
    }
    // The single larger group wins in two cases: the subset misses the target but leaves too
    // little for change, or the group costs no more than the subset. With target 100'000 and
    // change 50'000, a subset of 120'000 gives way to a group of 200'000.
    if (lowest_larger && ((best_sum != target && best_sum < target + change) || lowest_larger->GetSelectionAmount() <= best_sum)) {
        result.AddGroup(*lowest_larger);
        return result;
    }
    for (size_t i{0}; i < applicable.size(); ++i) {
        if (best[i]) result.AddGroup(applicable[i]);
    }
    // Needed because the search may have kept its starting selection of every group. The larger
    // group passed the weight check in the first loop, so it can replace that selection without
    // another one.
    if (result.GetWeight() > max_weight) {
        if (!lowest_larger) return MaxWeightError();
        result.Reset();
        result.AddGroup(*lowest_larger);
    }
    return result;
}

// Identifies coins by outpoint so that results from two separate copies of the pool can be
// compared. A failed result gives an empty set.
std::set<COutPoint> OutpointsOf(const util::Result<SelectionResult>& result)
{
    std::set<COutPoint> outpoints;
    if (result) {
        for (const auto& coin : result->GetInputSet()) outpoints.insert(coin->outpoint);
    }
    return outpoints;
}

TEST(CoinSelectionRandomized, BothMethodsMatchTheirPlainFormsDrawForDraw)
{
    // The knapsack and single random draw against their plain forms on the same seeds: the same
    // coins or the same error, the same weight, and the generator left at the same place. Dust
    // pools (no subset of small coins fits the weight) with and without a larger coin, pools of
    // equal amounts (the heap's ties), pools the searches can reach, and the early answers.
    struct Case {
        const char* name;
        size_t small_count;
        CAmount small_base;
        CAmount small_spread;
        std::vector<CAmount> large;
        CAmount target;
        int max_weight;
        int input_bytes{68};
    };
    constexpr int WPKH_WEIGHT{4 * 68};
    // For the dust alone, an input weighs at least 272, so at most 1'400 coins of 100'000 fit, or
    // 140 million, against a target of 300 million. With a large coin present, the 4'000 small
    // ones sum to about 400 million, below the 500 million wanted, and the large coin has to step
    // in.
    const std::vector<Case> cases{
        {"dust and one large coin", 4'000, 100'000, 1, {30 * COIN}, 5 * COIN, 1'400 * WPKH_WEIGHT},
        {"dust and two large coins", 4'000, 99'000, 2'000, {30 * COIN, 20 * COIN}, 5 * COIN, 1'400 * WPKH_WEIGHT},
        {"dust alone", 4'000, 100'000, 1, {}, 3 * COIN, 1'400 * WPKH_WEIGHT},
        {"dust alone, mixed sizes", 3'000, 50'000, 100'000, {}, 2 * COIN, 500 * WPKH_WEIGHT, 40},
        {"dust reaching the target", 2'000, 100'000, 1'000, {30 * COIN}, 50'000'000, 1'400 * WPKH_WEIGHT},
        {"equal amounts", 300, 100'000, 1, {}, 10'000'000, 200 * WPKH_WEIGHT},
        {"wide amounts", 400, 1'000, 3'000'000, {500'000'000}, 90'000'000, 100 * WPKH_WEIGHT},
        {"an exact coin", 100, 50'000, 100'000, {7'777'777}, 7'777'777, 100 * WPKH_WEIGHT},
        {"small coins summing below", 50, 100'000, 1, {30 * COIN}, 10 * COIN, NO_WEIGHT_LIMIT},
    };
    const GroupMaker maker;
    for (const Case& c : cases) {
        FastRandomContext pool_rng{Seed(c.small_count + c.large.size())};
        std::vector<OutputGroup> pool;
        for (size_t i{0}; i < c.small_count; ++i) {
            // Sizes run from input_bytes to twice that, both included, so equal amounts can still
            // come with different weights.
            const int input_bytes{c.input_bytes + static_cast<int>(pool_rng.Below(static_cast<uint64_t>(c.input_bytes) + 1))};
            pool.push_back(maker.Single(c.small_base + static_cast<CAmount>(pool_rng.Below(static_cast<uint64_t>(c.small_spread))), input_bytes));
        }
        for (const CAmount value : c.large) pool.push_back(maker.Single(value));
        for (uint64_t seed{0}; seed < 3; ++seed) {
            for (const bool knapsack : {true, false}) {
                FastRandomContext rng{Seed(seed)};
                FastRandomContext plain_rng{Seed(seed)};
                // Both sides get a fresh copy, because the knapsack shuffles its groups in place
                // and the next seed has to start from the same order.
                std::vector<OutputGroup> groups{pool};
                std::vector<OutputGroup> plain_groups{pool};
                // The same position means different things in the two calls: 60'000 is the change
                // target of the knapsack, 2'000 the change fee of the random draw.
                const auto result{knapsack ? KnapsackSolver(groups, c.target, 60'000, rng, c.max_weight)
                                           : SelectBySingleRandomDraw(groups, c.target, 2'000, rng, c.max_weight)};
                const auto plain{knapsack ? PlainKnapsack(plain_groups, c.target, 60'000, plain_rng, c.max_weight)
                                          : PlainSingleRandomDraw(plain_groups, c.target, 2'000, plain_rng, c.max_weight)};
                const std::string where{std::string{c.name} + (knapsack ? " knapsack" : " srd") + " seed " + std::to_string(seed)};
                ASSERT_EQ(result.has_value(), plain.has_value()) << where;
                if (result) {
                    EXPECT_EQ(OutpointsOf(result), OutpointsOf(plain)) << where;
                    EXPECT_EQ(result->GetWeight(), plain->GetWeight()) << where;
                    EXPECT_EQ(result->GetSelectedEffectiveValue(), plain->GetSelectedEffectiveValue()) << where;
                } else {
                    EXPECT_EQ(result.error().original, plain.error().original) << where;
                }
                // Checked after failures too, since a caller may go on to use the same generator
                // whichever way the attempt ended.
                EXPECT_EQ(rng.Bits(64), plain_rng.Bits(64)) << where;
            }
        }
    }
}

TEST(CoinSelectionKnapsack, LogsBestSubsetInRawValuesWithSelectionTotal)
{
    // The 2.00 coin carries a large bump fee, so it sorts after the 1.00 coin and the listed
    // raw values (3.00 in all) differ from the total of selection amounts.
    const GroupMaker maker{CFeeRate{1'000}};
    const auto one{maker.Coin(COIN)};
    const auto two{maker.Coin(2 * COIN)};
    // Done before grouping, so the group sees an amount of 49'999'932 for this coin and 99'999'932
    // for the other. Neither pays 120'000'000 alone, so both must be selected.
    two->AddBumpFee(150'000'000);
    const std::vector<OutputGroup> pool{maker.Group({two}), maker.Group({one})};
    const CAmount selected{(COIN - 68) + (2 * COIN - 68 - 150'000'000)};
    const std::string line{"[selectcoins] Coin selection best subset: 1.00 2.00 total " + FormatAmount(selected) + "\n"};
    ASSERT_EQ(FormatAmount(selected), "1.49999864");

    {
        LogCapture capture;
        ASSERT_TRUE(capture.started());
        // Switches the category on for this block only. The next block repeats the call without it
        // and expects no line.
        const LogCategoryOn on{KXLog::SELECTCOINS};
        FastRandomContext rng{Seed(5)};
        std::vector<OutputGroup> groups{pool};
        const auto result{KnapsackSolver(groups, 120'000'000, 50'000, rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetSelectedEffectiveValue(), selected);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{line});
    }
    {
        LogCapture capture;
        ASSERT_TRUE(capture.started());
        FastRandomContext rng{Seed(5)};
        std::vector<OutputGroup> groups{pool};
        ASSERT_TRUE(KnapsackSolver(groups, 120'000'000, 50'000, rng, NO_WEIGHT_LIMIT));
        EXPECT_EQ(capture.Count("Coin selection"), 0U);
    }
    // No subset of the small coins fits the weight, and the larger coin is worth more than all of
    // them: it replaces the subset of every small coin, which is listed in knapsack order.
    const GroupMaker zero_rate;
    for (uint64_t seed{0}; seed < 4; ++seed) {
        LogCapture capture;
        ASSERT_TRUE(capture.started());
        const LogCategoryOn on{KXLog::SELECTCOINS};
        FastRandomContext rng{Seed(seed)};
        std::vector<OutputGroup> groups{zero_rate.Single(60'000), zero_rate.Single(50'000), zero_rate.Single(500'000), zero_rate.Single(70'000)};
        // A limit of 300 leaves room for one input of weight 272, and no single small coin pays
        // 100'000. The search therefore keeps all three, 180'000 in total, which is too heavy, and
        // the 500'000 coin is returned instead.
        const auto result{KnapsackSolver(groups, 100'000, 50'000, rng, 300)};
        ASSERT_TRUE(result);
        EXPECT_EQ(RawValues(*result), (std::set<CAmount>{500'000}));
        // The line describes the subset search and not the final choice, so it lists coins that
        // were not used. The order is the same for every seed because sorting by amount undoes the
        // shuffle.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[selectcoins] Coin selection best subset: 0.0007 0.0006 0.0005 total 0.0018\n"});
    }
}

} // namespace
} // namespace wallet
