// The bump-fee simulator: per-outpoint and combined bump fees at a target rate, its selection order,
// its guards, and the score order it sorts by.
#include <node/bump_fee_simulator.h>

#include <random.h>
#include <test/util/policy_fixtures.h>
#include <test/util/txmempool.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace mempool_test;
using node::BumpFeeScoreCompare;
using node::BumpFeeSimulator;
using node::BumpFeeSimulatorEntry;

namespace {

/** 5 zlettins per virtual byte. */
const CFeeRate TARGET{5'000};

class BumpFeeSimulatorPool : public ::testing::Test
{
protected:
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;

    /** A pool transaction of exactly vsize virtual bytes paying fee (two outputs, then the padding). */
    CTransactionRef AddTx(const std::vector<COutPoint>& inputs, int64_t vsize, CAmount fee)
    {
        CMutableTransaction mtx{*maker.Spend(inputs)};
        PadToWeight(mtx, static_cast<int32_t>(vsize * 4));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_EQ(Add(pool, tx, AddArgs{.fee = fee}).GetTxSize(), vsize);
        return tx;
    }
    CTransactionRef AddRoot(int64_t vsize, CAmount fee) { return AddTx({maker.FreshOutpoint()}, vsize, fee); }
};

COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

TEST_F(BumpFeeSimulatorPool, ParentAndPayingChildAreSelectedTogetherInPassZero)
{
    const auto parent{AddRoot(1'000, 1'000)};
    const auto child{AddTx({Out(parent, 0)}, 200, 10'000)};
    const std::vector<COutPoint> requested{Out(parent, 1), Out(child, 0)};

    // The child's score is its ancestor rate (11,000 / 1,200), and its package pays the 6,000 asked.
    const std::map<COutPoint, CAmount> expected{{Out(parent, 1), 0}, {Out(child, 0), 0}};
    EXPECT_EQ(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET), expected);
    EXPECT_EQ(BumpFeeSimulator(pool, requested).CombinedBumpFee(TARGET), 0);
    const std::map<Txid, uint32_t> order{{parent->GetHash(), 0}, {child->GetHash(), 0}};
    EXPECT_EQ(BumpFeeSimulator(pool, requested).SelectionOrder(), order);
}

TEST_F(BumpFeeSimulatorPool, UnselectedTransactionGetsItsShortfall)
{
    const auto parent{AddRoot(1'000, 1'000)};
    // The larger of 5,000 − 1,000 (package) and 5,000 − 1,000 (own).
    EXPECT_EQ(BumpFeeSimulator(pool, {Out(parent, 0)}).PerOutpointBumpFees(TARGET), (std::map<COutPoint, CAmount>{{Out(parent, 0), 4'000}}));
    EXPECT_EQ(BumpFeeSimulator(pool, {Out(parent, 0)}).CombinedBumpFee(TARGET), 4'000);
}

TEST_F(BumpFeeSimulatorPool, PackagePayingExactlyTheTargetIsSelected)
{
    struct Case {
        CAmount fee;
        CAmount bump;
    };
    for (const Case& c : {Case{5'000, 0}, Case{4'999, 1}}) {
        SCOPED_TRACE(c.fee);
        const auto tx{AddRoot(1'000, c.fee)};
        EXPECT_EQ(BumpFeeSimulator(pool, {Out(tx, 0)}).PerOutpointBumpFees(TARGET).at(Out(tx, 0)), c.bump);
        EXPECT_EQ(BumpFeeSimulator(pool, {Out(tx, 0)}).CombinedBumpFee(TARGET), c.bump);
    }
}

TEST_F(BumpFeeSimulatorPool, ConfirmedOrUnknownOutpointsGetZero)
{
    AddRoot(1'000, 0); // a pool transaction no request names
    const std::vector<COutPoint> requested{maker.FreshOutpoint(), maker.FreshOutpoint()};
    const std::map<COutPoint, CAmount> expected{{requested[0], 0}, {requested[1], 0}};
    EXPECT_EQ(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET), expected);
    EXPECT_EQ(BumpFeeSimulator(pool, requested).CombinedBumpFee(TARGET), 0);
    EXPECT_TRUE(BumpFeeSimulator(pool, requested).SelectionOrder().empty());
    EXPECT_EQ(BumpFeeSimulator(pool, {}).CombinedBumpFee(TARGET), 0);
}

TEST_F(BumpFeeSimulatorPool, OutpointSpentInThePoolLeavesTheSpenderAndItsDescendantsOut)
{
    const auto parent{AddRoot(1'000, 1'000)};
    const auto spender{AddTx({Out(parent, 0)}, 200, 10'000)};
    const auto grandchild{AddTx({Out(spender, 0)}, 200, 1'000)};

    // Unspent output of the parent: the spender pays for it.
    EXPECT_EQ(BumpFeeSimulator(pool, {Out(parent, 1)}).PerOutpointBumpFees(TARGET).at(Out(parent, 1)), 0);

    // Asking for the spent output replaces the spender: it no longer helps, and its outputs vanish.
    const std::vector<COutPoint> requested{Out(parent, 0), Out(spender, 1), Out(grandchild, 0)};
    const std::map<COutPoint, CAmount> expected{{Out(parent, 0), 4'000}, {Out(spender, 1), 0}, {Out(grandchild, 0), 0}};
    EXPECT_EQ(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET), expected);
    EXPECT_EQ(BumpFeeSimulator(pool, requested).CombinedBumpFee(TARGET), 4'000);
    EXPECT_EQ(BumpFeeSimulator(pool, requested).SelectionOrder(), (std::map<Txid, uint32_t>{{parent->GetHash(), 0}}));
}

TEST_F(BumpFeeSimulatorPool, ChildrenOfOneParentEachCarryItsShortfallCombinedCountsItOnce)
{
    struct Case {
        CAmount parent_fee;
        int64_t child_vsize;
        CAmount child_fee;
        CAmount per_child;
        CAmount combined;
    };
    const Case cases[]{
        // Package 1,200 vB paying 1,200 against 6,000; combined 1,400 vB paying 1,400 against 7,000.
        {1'000, 200, 200, 4'800, 5'600},
        // Each child's package falls 100 short, yet both together pay 10,800 against 6,000: negative, unchanged.
        {0, 100, 5'400, 100, -4'800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent_fee);
        const auto parent{AddRoot(1'000, c.parent_fee)};
        const auto child1{AddTx({Out(parent, 0)}, c.child_vsize, c.child_fee)};
        const auto child2{AddTx({Out(parent, 1)}, c.child_vsize, c.child_fee)};
        const std::vector<COutPoint> requested{Out(child1, 0), Out(child2, 0)};
        const std::map<COutPoint, CAmount> expected{{Out(child1, 0), c.per_child}, {Out(child2, 0), c.per_child}};
        EXPECT_EQ(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET), expected);
        EXPECT_EQ(BumpFeeSimulator(pool, requested).CombinedBumpFee(TARGET), c.combined);
    }
}

TEST_F(BumpFeeSimulatorPool, MoreThan500GatheredTransactionsGiveNothing)
{
    std::vector<COutPoint> requested;
    for (int c{0}; c < 11; ++c) {
        const auto chain{Chain(maker, 50)};
        AddAll(pool, chain);
        requested.push_back(Out(chain.back(), 0));
    }
    EXPECT_TRUE(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET).empty());
    EXPECT_EQ(BumpFeeSimulator(pool, requested).CombinedBumpFee(TARGET), std::nullopt);
    EXPECT_TRUE(BumpFeeSimulator(pool, requested).SelectionOrder().empty());

    // Ten clusters, exactly 500: simulated.
    requested.pop_back();
    EXPECT_EQ(BumpFeeSimulator(pool, requested).PerOutpointBumpFees(TARGET).size(), 10u);
    EXPECT_EQ(BumpFeeSimulator(pool, requested).SelectionOrder().size(), 500u);
}

TEST_F(BumpFeeSimulatorPool, SimulatesOnlyOnce)
{
    const auto tx{AddRoot(1'000, 1'000)};
    using Call = std::function<bool(BumpFeeSimulator&)>; // true when the call gave a result
    const std::vector<Call> calls{
        [](BumpFeeSimulator& sim) { return !sim.PerOutpointBumpFees(TARGET).empty(); },
        [](BumpFeeSimulator& sim) { return sim.CombinedBumpFee(TARGET).has_value(); },
        [](BumpFeeSimulator& sim) { return !sim.SelectionOrder().empty(); },
    };
    for (size_t first{0}; first < calls.size(); ++first) {
        for (size_t second{0}; second < calls.size(); ++second) {
            SCOPED_TRACE(testing::Message() << first << " then " << second);
            BumpFeeSimulator sim{pool, {Out(tx, 0)}};
            EXPECT_TRUE(calls[first](sim));
            EXPECT_FALSE(calls[second](sim));
        }
    }
}

TEST_F(BumpFeeSimulatorPool, SelectionOrderNeverPutsAnAncestorInALaterPass)
{
    FastRandomContext rng{true};
    std::vector<CTransactionRef> txs;
    std::vector<COutPoint> unspent;
    std::vector<COutPoint> requested;
    // Chains, diamonds and fan-ins at random fees; an output of every transaction is asked for.
    while (txs.size() < 60) {
        std::vector<COutPoint> inputs{maker.FreshOutpoint()};
        const size_t parents{unspent.empty() ? 0 : rng.Below(size_t{3})};
        for (size_t p{0}; p < parents && !unspent.empty(); ++p) {
            const size_t pick{rng.Below(unspent.size())};
            inputs.push_back(unspent[pick]);
            unspent.erase(unspent.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        // Drawn in this order on every compiler (argument evaluation order is not fixed).
        const auto fee{static_cast<CAmount>(rng.Below(20'000))};
        const auto vsize{100 + static_cast<int64_t>(rng.Below(900))};
        const auto tx{AddTx(inputs, vsize, fee)};
        txs.push_back(tx);
        unspent.push_back(Out(tx, 0));
        unspent.push_back(Out(tx, 1));
        requested.push_back(Out(tx, 2)); // the padding output, never spent
    }
    const auto order{BumpFeeSimulator(pool, requested).SelectionOrder()};
    ASSERT_EQ(order.size(), txs.size());
    std::set<uint32_t> passes;
    for (const CTransactionRef& tx : txs) {
        passes.insert(order.at(tx->GetHash()));
        for (const CTxIn& in : tx->vin) {
            if (const auto parent{order.find(in.prevout.hash)}; parent != order.end()) {
                EXPECT_LE(parent->second, order.at(tx->GetHash()));
            }
        }
    }
    EXPECT_EQ(*passes.begin(), 0u);
    EXPECT_EQ(*passes.rbegin(), passes.size() - 1); // no pass without a selection
}

/** Ready-made entries: A, its child B, and an unrelated C. */
class BumpFeeSimulatorEntries : public ::testing::Test
{
protected:
    TxMaker maker;
    CTransactionRef a{maker.Root()};
    CTransactionRef b{maker.Spend({COutPoint{a->GetHash(), 0}})};
    CTransactionRef c{maker.Root()};
    std::vector<BumpFeeSimulatorEntry> entries{
        {a, 100, 100, 100, 100},
        {b, 100, 200, 10'000, 10'100},
        {c, 100, 100, 1'000, 1'000},
    };
    std::map<Txid, std::set<Txid>> descendants{
        {a->GetHash(), {a->GetHash(), b->GetHash()}},
        {b->GetHash(), {b->GetHash()}},
        {c->GetHash(), {c->GetHash()}},
    };
};

TEST_F(BumpFeeSimulatorEntries, SimulatesReadyMadeEntries)
{
    // B (score 10,100 / 200) brings A into pass 0; C (10 per vB) follows.
    const std::map<Txid, uint32_t> order{{a->GetHash(), 0}, {b->GetHash(), 0}, {c->GetHash(), 1}};
    EXPECT_EQ(BumpFeeSimulator(entries, descendants).SelectionOrder(), order);
    EXPECT_EQ(BumpFeeSimulator(entries, descendants).CombinedBumpFee(TARGET), 0); // nothing requested
}

TEST_F(BumpFeeSimulatorEntries, NotReadyForIncompleteDescendantSets)
{
    const Txid unknown{maker.FreshOutpoint().hash};
    const std::vector<std::function<void(std::map<Txid, std::set<Txid>>&)>> breaks{
        [&](auto& sets) { sets.erase(b->GetHash()); },
        [&](auto& sets) { sets[b->GetHash()].clear(); },
        [&](auto& sets) { sets[a->GetHash()].insert(unknown); },
    };
    for (size_t i{0}; i < breaks.size(); ++i) {
        SCOPED_TRACE(i);
        auto sets{descendants};
        breaks[i](sets);
        EXPECT_EQ(BumpFeeSimulator(entries, sets).CombinedBumpFee(TARGET), std::nullopt);
        EXPECT_TRUE(BumpFeeSimulator(entries, sets).PerOutpointBumpFees(TARGET).empty());
        EXPECT_TRUE(BumpFeeSimulator(entries, sets).SelectionOrder().empty());
    }
}

TEST(BumpFeeScoreCompare, IsOneStrictTotalOrder)
{
    TxMaker maker;
    std::vector<CTransactionRef> txs;
    for (int i{0}; i < 7; ++i) txs.push_back(maker.Root());
    // Equal-score twins must come in ascending txid order.
    std::sort(txs.begin() + 5, txs.end(), [](const auto& x, const auto& y) { return x->GetHash() < y->GetHash(); });
    // In the expected order, best first: {own vsize, ancestor vsize, own fee, ancestor fee}.
    const std::vector<BumpFeeSimulatorEntry> expected{
        {txs[0], 100, 100, 2'000, 2'000},      // 20 per vB both ways
        {txs[1], 100, 1'000, 100'000, 15'000}, // own 1,000 per vB, ancestors 15: the lower counts
        {txs[2], 75, 75, 750, 750},            // 10 per vB at 75 vB: the smaller size first
        {txs[3], 50, 100, 500, 1'000},         // 10 per vB both ways; the score is the larger, 1,000 / 100
        {txs[4], 100, 100, 600, 600},          // 6 per vB
        {txs[5], 100, 200, 500, 1'000},        // 5 per vB, equal twins by txid
        {txs[6], 100, 200, 500, 1'000},
    };
    const BumpFeeScoreCompare compare;
    for (size_t i{0}; i < expected.size(); ++i) {
        EXPECT_FALSE(compare(expected[i], expected[i]));
        for (size_t j{i + 1}; j < expected.size(); ++j) {
            EXPECT_TRUE(compare(expected[i], expected[j])) << i << " before " << j;
            EXPECT_FALSE(compare(expected[j], expected[i])) << j << " after " << i;
        }
    }
    // Every permutation sorts into the one order.
    std::vector<size_t> permutation{0, 1, 2, 3, 4, 5, 6};
    do {
        std::vector<BumpFeeSimulatorEntry> shuffled;
        for (const size_t k : permutation) shuffled.push_back(expected[k]);
        std::sort(shuffled.begin(), shuffled.end(), compare);
        for (size_t i{0}; i < shuffled.size(); ++i) ASSERT_EQ(shuffled[i].GetTxid(), expected[i].GetTxid());
    } while (std::next_permutation(permutation.begin(), permutation.end()));
}

} // namespace
