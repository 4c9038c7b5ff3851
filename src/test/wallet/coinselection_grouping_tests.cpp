// Output grouping under the eligibility-filter ladder: one-coin groups filed under every rung that
// accepts them, groups of up to 100 coins per script with partial-spend avoidance, and the ladder
// itself. Real descriptor wallet and chain interface; unconfirmed ancestry from a real pool.
#include <test/wallet/spend_wallet_test.h>

#include <wallet/spend.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace wallet {
namespace {

// Runs coins through GroupCoinsForFilters and compares the result, filter by filter, with lists
// written out by hand. Coins enter as a CoinsByType together with params and a ladder of rungs.
// The result maps a rung's filter to its groups, per output type and for all types together, split
// into mixed and positive lists, while groups that no rung accepts go to the discarded list. The
// fixture holds a six-rung ladder indexed from 0, so default_ladder[3] is the rung that comments
// call rung 4. The death test and the ladder test stand outside the fixture and build their own
// data.
class GroupingTest : public SpendWalletTest
{
protected:
    // Unconfirmed change may be spent, both chain limits are 25, unsafe coins stay out and long
    // chains are rejected. FilterLadderTest spells out the six rungs this gives; the expected
    // lists below depend on their order.
    const std::vector<FilterRung> default_ladder{BuildFilterLadder(true, 25, 25, false, true)};

    static std::vector<size_t> Sizes(const std::vector<OutputGroup>& groups)
    {
        std::vector<size_t> sizes;
        for (const OutputGroup& group : groups) sizes.push_back(group.m_coins.size());
        return sizes;
    }

    // Flattens the groups in list order, so comparisons are sensitive to order but blind to group
    // boundaries: {a}, {b} and {a, b} give the same list. Sizes tells those two apart.
    static std::vector<COutPoint> Members(const std::vector<OutputGroup>& groups)
    {
        std::vector<COutPoint> outpoints;
        for (const OutputGroup& group : groups) {
            for (const auto& coin : group.m_coins) outpoints.push_back(coin->outpoint);
        }
        return outpoints;
    }
};

TEST_F(GroupingTest, WithoutPartialSpendAvoidanceEachCoinIsFiledUnderEveryRungThatAcceptsIt)
{
    UsePool();
    std::vector<OutputGroup> discarded;
    // Without coins the map has no entries at all, rather than six empty ones, so looking up a
    // filter with at() would throw here.
    EXPECT_TRUE(GroupCoinsForFilters(*wallet, CoinsByType{}, params, default_ladder, discarded).empty());
    EXPECT_TRUE(discarded.empty());

    const COutput settled{Settled(0x01, 0, 5000)};
    // Three unconfirmed ancestors counting itself: over rung 3's limit of 2, within the 4, 12 and 24 of rungs 4 to 6.
    const COutput chained{Coin(PoolChainTip(3), 4000, 0, /*from_me=*/true)};
    const COutput foreign_unconfirmed{Coin(Foreign(0x02), 3000, 0, /*from_me=*/false)};
    CoinsByType coins;
    coins.AddCoin(OutputType::BECH32, settled);
    coins.AddCoin(OutputType::BECH32, chained);
    coins.AddCoin(OutputType::BECH32M, foreign_unconfirmed);

    const GroupsByFilter groups{GroupCoinsForFilters(*wallet, coins, params, default_ladder, discarded)};
    ASSERT_EQ(groups.size(), 6u);
    const std::vector<COutPoint> settled_only{settled.outpoint};
    const std::vector<COutPoint> both{settled.outpoint, chained.outpoint};
    // The chained coin is the wallet's own at depth 0. Rungs 1 and 2 want depth 1 of own coins,
    // rung 3 takes depth 0 but allows 2 ancestors, and rung 4 is the first whose limit of 4 covers
    // its 3.
    const std::vector<std::vector<COutPoint>> expected{settled_only, settled_only, settled_only, both, both, both};
    for (size_t rung{0}; rung < default_ladder.size(); ++rung) {
        const GroupsByType& entry{groups.at(default_ladder[rung].filter)};
        // The foreign coin is the only BECH32M one and fails every rung, since they want a depth
        // of 6 or 1 from others. A type without an accepted group gets no entry, hence one type
        // and not two.
        ASSERT_EQ(entry.TypeCount(), 1u) << rung;
        EXPECT_EQ(Members(entry.by_type.at(OutputType::BECH32).mixed), expected[rung]) << rung;
        EXPECT_EQ(Members(entry.by_type.at(OutputType::BECH32).positive), expected[rung]) << rung;
        EXPECT_EQ(Members(entry.all.mixed), expected[rung]) << rung;
    }
    // Rung 4 is the first to hold the chained coin, and index 1 is right because groups keep the
    // order in which the coins were added.
    const OutputGroup& chained_group{groups.at(default_ladder[3].filter).all.mixed[1]};
    EXPECT_EQ(chained_group.m_ancestors, 3u);
    // Every entry holds the same shared copy of the coin.
    EXPECT_EQ(groups.at(default_ladder[0].filter).all.mixed[0].m_coins[0], groups.at(default_ladder[5].filter).all.mixed[0].m_coins[0]);

    // Being refused by some rungs is not enough to be discarded: the chained coin fails three of
    // them and is still absent from this list.
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(Members(discarded), std::vector<COutPoint>{foreign_unconfirmed.outpoint});
    EXPECT_EQ(GroupCoinsForFilters(*wallet, coins, params, default_ladder).size(), 6u);
}

TEST_F(GroupingTest, PartialSpendAvoidanceGroupsUpToAHundredCoinsOfOneScriptLastGroupJudgedFirst)
{
    params.avoid_partial_spends = true;
    const EligibilityFilter& strict{default_ladder[0].filter};
    const EligibilityFilter& partial_allowed{default_ladder[5].filter};
    // The index 5 stands for the one default rung that takes partial groups. If the ladder changed
    // shape, this stops the test before it compares sizes against the wrong filter.
    ASSERT_TRUE(partial_allowed.allow_partial_groups);
    struct Case {
        uint32_t coins;
        std::vector<size_t> strict_sizes;
        std::vector<size_t> partial_sizes;
    };
    // Coins fill groups of 100, so 250 make 100, 100 and 50. A strict filter drops the last group
    // of a key that has several, a full one included, while a lone group passes, as the 100-coin
    // case shows. Sizes are listed in judging order, which is why the 50 comes first.
    for (const Case& c : std::vector<Case>{
             {250, {100, 100}, {50, 100, 100}},
             {100, {100}, {100}},
             // The second group is full, but as the last of its key it counts as partial.
             {200, {100}, {100, 100}},
         }) {
        std::vector<COutput> list;
        // The running index goes into the outpoint, so the checks further down can tell from a
        // group's first and last coin which stretch of the creation order it holds.
        for (uint32_t i{0}; i < c.coins; ++i) list.push_back(Settled(0x03, i, 1000 + i));
        std::vector<OutputGroup> discarded;
        const GroupsByFilter groups{GroupCoinsForFilters(*wallet, Coins(list), params, default_ladder, discarded)};
        // The trailing group that five rungs refuse is accepted by the sixth, so it does not count
        // as discarded.
        EXPECT_TRUE(discarded.empty());
        for (size_t rung{0}; rung < default_ladder.size(); ++rung) {
            const GroupLists& lists{groups.at(default_ladder[rung].filter).by_type.at(OutputType::BECH32)};
            const std::vector<size_t>& expected{default_ladder[rung].filter.allow_partial_groups ? c.partial_sizes : c.strict_sizes};
            EXPECT_EQ(Sizes(lists.mixed), expected) << c.coins << " coins, rung " << rung;
            EXPECT_EQ(Sizes(lists.positive), expected) << c.coins << " coins, rung " << rung;
        }
        if (c.coins == 250) {
            // Groups are filled in creation order and judged from the last one back.
            const std::vector<OutputGroup>& judged{groups.at(partial_allowed).by_type.at(OutputType::BECH32).mixed};
            EXPECT_EQ(judged[0].m_coins.front()->outpoint, Foreign(0x03, 200));
            EXPECT_EQ(judged[1].m_coins.front()->outpoint, Foreign(0x03, 100));
            EXPECT_EQ(judged[2].m_coins.front()->outpoint, Foreign(0x03, 0));
            EXPECT_EQ(judged[2].m_coins.back()->outpoint, Foreign(0x03, 99));
            // The group of coins 200 to 249 is refused by the strict filter, so the next one
            // judged, starting at coin 100, heads its list.
            EXPECT_EQ(groups.at(strict).by_type.at(OutputType::BECH32).mixed[0].m_coins.front()->outpoint, Foreign(0x03, 100));
        }
    }
}

TEST_F(GroupingTest, PartialSpendAvoidanceKeysScriptAndTypeAndKeepsTheTwoMapsApart)
{
    params.avoid_partial_spends = true;
    params.effective_feerate = CFeeRate{10'000};
    const CAmount input_fee{params.effective_feerate.GetFee(WPKH_INPUT_BYTES)};
    const CScript script{Receiving()};
    const CScript other{Receiving()};

    // One script under two types: two keys.
    CoinsByType coins;
    coins.AddCoin(OutputType::BECH32, Settled(0x04, 0, 5000, script));
    coins.AddCoin(OutputType::BECH32M, Settled(0x04, 1, 6000, script));
    // Beside a positive coin of the same script, one whose fee eats its value.
    const COutput positive{Settled(0x04, 2, 7000, other)};
    // Its value equals the fee for spending it, so the effective value is exactly 0, the largest
    // amount that still does not count as positive.
    const COutput uneconomic{Settled(0x04, 3, input_fee, other)};
    coins.AddCoin(OutputType::LEGACY, positive);
    coins.AddCoin(OutputType::LEGACY, uneconomic);
    // Received from others and unconfirmed: no rung without include-unsafe admits it.
    const COutput rejected{Coin(Foreign(0x05), 9000, 0, /*from_me=*/false, WPKH_INPUT_BYTES, other)};
    // It shares its script with the two LEGACY coins but not their type, so it gets a key of its
    // own. Under one key it would pull the whole group's depth down to 0 and have that group
    // refused as well.
    coins.AddCoin(OutputType::BECH32, rejected);

    std::vector<OutputGroup> discarded;
    const GroupsByFilter groups{GroupCoinsForFilters(*wallet, coins, params, default_ladder, discarded)};
    const GroupsByType& entry{groups.at(default_ladder[0].filter)};
    EXPECT_EQ(entry.TypeCount(), 3u);
    EXPECT_EQ(Members(entry.by_type.at(OutputType::BECH32).mixed), std::vector<COutPoint>{Foreign(0x04, 0)});
    EXPECT_EQ(Members(entry.by_type.at(OutputType::BECH32M).mixed), std::vector<COutPoint>{Foreign(0x04, 1)});
    // The all-coins group feeds the mixed lists only, the positive-coins group the positive lists only.
    const GroupLists& legacy{entry.by_type.at(OutputType::LEGACY)};
    EXPECT_EQ(Members(legacy.mixed), (std::vector<COutPoint>{positive.outpoint, uneconomic.outpoint}));
    EXPECT_EQ(Members(legacy.positive), std::vector<COutPoint>{positive.outpoint});
    EXPECT_EQ(legacy.mixed[0].m_coins[0], legacy.positive[0].m_coins[0]);

    // Rejected in both maps: in a group of each, the all-coins map's first.
    ASSERT_EQ(discarded.size(), 2u);
    // Without partial-spend avoidance a refused coin is discarded once, as in the first test; here
    // a caller that walks the discarded groups meets the same coin twice.
    EXPECT_EQ(Members(discarded), (std::vector<COutPoint>{rejected.outpoint, rejected.outpoint}));
    EXPECT_EQ(discarded[0].m_coins[0], discarded[1].m_coins[0]);
}

// A keyless wallet: the death test's child process runs the test again from the start.
TEST(GroupingDeathTest, CoinWithoutEffectiveValueStopsPartialSpendAvoidance)
{
    WalletFixture fx;
    const std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    std::lock_guard lock{wallet->cs_wallet};
    FastRandomContext rng{/*deterministic=*/true};
    SelectionParams params{rng};
    params.avoid_partial_spends = true;
    // Coins collected without a fee rate have no effective value to file them by.
    CoinsByType unpriced;
    // The constructor call ends without a fee rate, which leaves effective_value unset.
    unpriced.AddCoin(OutputType::BECH32, COutput{Foreign(0x06), CTxOut{1000, CScript() << OP_TRUE}, 10, 68, true, true, 0, false});
    EXPECT_DEATH(GroupCoinsForFilters(*wallet, unpriced, params, BuildFilterLadder(true, 25, 25, false, true)), "effective_value.has_value\\(\\)");
}

TEST(FilterLadderTest, RungsFollowSettingsAndLimits)
{
    // Mirrors a filter plus the rung's mixed-types flag as a plain aggregate. The field order must
    // match the braces in the loop that fills built, since neighbouring fields share types and a
    // swap would still compile.
    struct Rung {
        int mine;
        int theirs;
        uint64_t ancestors;
        uint64_t descendants;
        bool partial;
        bool mixed;
        bool operator==(const Rung&) const = default;
    };
    constexpr uint64_t MAX{std::numeric_limits<uint64_t>::max()};
    const Rung r1{1, 6, 0, 0, false, false};
    const Rung r2{1, 1, 0, 0, false, true};
    const Rung r3{0, 1, 2, 2, false, true};
    // With limits of 25, rung 4 takes the smaller of 4 and 25 / 3 = 8, rung 5 takes 25 / 2 = 12
    // and rung 6 takes 25 - 1 = 24. The first three rungs do not depend on the limits.
    const std::vector<Rung> defaults{r1, r2, r3, {0, 1, 4, 4, false, true}, {0, 1, 12, 12, false, true}, {0, 1, 24, 24, true, true}};
    const Rung unsafe{0, 0, 24, 24, true, true};
    const Rung unlimited{0, 1, MAX, MAX, true, true};
    const auto plus{[](std::vector<Rung> rungs, const std::vector<Rung>& more) {
        rungs.insert(rungs.end(), more.begin(), more.end());
        return rungs;
    }};
    // A limit of 1 gives 1 / 3 = 0, 1 / 2 = 0 and 1 - 1 = 0. Rungs 4 and 5 become equal, while
    // rung 6 still differs from them by allowing partial groups.
    const std::vector<Rung> limits_of_one{r1, r2, r3, {0, 1, 0, 0, false, true}, {0, 1, 0, 0, false, true}, {0, 1, 0, 0, true, true}};

    struct Case {
        std::string name;
        bool spend_unconfirmed_change;
        unsigned int ancestors;
        unsigned int descendants;
        bool include_unsafe;
        bool reject_long_chains;
        std::vector<Rung> expected;
    };
    // The unsafe rung comes before the unlimited one when both apply, and neither is added when
    // unconfirmed change may not be spent. In the last case 7 and 30 give 2 and min(4, 10) = 4,
    // then 3 and 15, then 6 and 29.
    for (const Case& c : std::vector<Case>{
             {"defaults", true, 25, 25, false, true, defaults},
             {"include unsafe", true, 25, 25, true, true, plus(defaults, {unsafe})},
             {"long chains allowed", true, 25, 25, false, false, plus(defaults, {unlimited})},
             {"both", true, 25, 25, true, false, plus(defaults, {unsafe, unlimited})},
             {"no unconfirmed change", false, 25, 25, true, true, {r1, r2}},
             {"no unconfirmed change, long chains allowed", false, 25, 25, true, false, {r1, r2}},
             {"limits of one", true, 1, 1, false, true, limits_of_one},
             {"limits of zero read as one", true, 0, 0, false, true, limits_of_one},
             {"truncating divisions", true, 7, 30, false, true, {r1, r2, r3, {0, 1, 2, 4, false, true}, {0, 1, 3, 15, false, true}, {0, 1, 6, 29, true, true}}},
         }) {
        std::vector<Rung> built;
        for (const FilterRung& rung : BuildFilterLadder(c.spend_unconfirmed_change, c.ancestors, c.descendants, c.include_unsafe, c.reject_long_chains)) {
            const EligibilityFilter& f{rung.filter};
            built.push_back({f.min_depth_mine, f.min_depth_theirs, f.ancestor_limit, f.descendant_limit, f.allow_partial_groups, rung.allow_mixed_types});
        }
        EXPECT_TRUE(built == c.expected) << c.name;
    }
}

TEST_F(GroupingTest, EqualRungsShareAnEntryThatTakesEachGroupOnce)
{
    // Limits of 1: rungs 4 and 5 are equal; limits of 4: rungs 3 and 5.
    for (const auto& [limit, first, second] : std::vector<std::tuple<unsigned int, size_t, size_t>>{{1, 3, 4}, {4, 2, 4}}) {
        const std::vector<FilterRung> rungs{BuildFilterLadder(true, limit, limit, false, true)};
        ASSERT_EQ(rungs[first].filter, rungs[second].filter) << limit;
        const GroupsByFilter groups{GroupCoinsForFilters(*wallet, Coins({Settled(0x07, 0, 5000), Settled(0x08, 0, 7000)}), params, rungs)};
        // Six rungs with one equal pair make five map keys. Filing once per rung instead of once
        // per distinct filter would put both groups into the shared entry twice, giving sizes of
        // {1, 1, 1, 1}.
        EXPECT_EQ(groups.size(), 5u) << limit;
        const GroupsByType& shared{groups.at(rungs[first].filter)};
        EXPECT_EQ(Sizes(shared.all.mixed), (std::vector<size_t>{1, 1})) << limit;
        EXPECT_EQ(Sizes(shared.all.positive), (std::vector<size_t>{1, 1})) << limit;
        for (const auto& [type, lists] : shared.by_type) EXPECT_EQ(lists.mixed.size(), 2u) << limit;
    }
}

} // namespace
} // namespace wallet
