/*
 * Pins the rules for replacing pool transactions: opt-in signalling, the limit on conflicting
 * clusters, ancestors that are also conflicts, the feerate diagram and the fee rules. Tests that
 * need a pool create their own, build related transactions with TxMaker and add them parents
 * first. They take the pool mutex after that, before looking up entries or calling the function
 * under test. Refusals come back as text, compared in full, and nullopt means that the replacement
 * may go on.
 */
#include <policy/rbf.h>

#include <test/util/txmempool.h>
#include <uint256.h>
#include <util/rbf.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace mempool_test;

// The sequence is part of the txid, so it has to be set before any child is built on the result.
CTransactionRef WithSequence(const CTransactionRef& tx, uint32_t sequence)
{
    CMutableTransaction mtx{*tx};
    for (CTxIn& txin : mtx.vin) txin.nSequence = sequence;
    return MakeTransactionRef(std::move(mtx));
}

std::string Prefix(const CTransactionRef& tx) { return "rejecting replacement " + tx->GetHash().ToString(); }

} // namespace

TEST(IsRBFOptIn, SignalOrPoolAncestry)
{
    PoolWithSignals env;
    CTxMemPool& pool{*env.pool};
    TxMaker maker;
    // Kept out of the pool, to show that a transaction's own signal is enough.
    const CTransactionRef signalling{WithSequence(maker.Root(), MAX_OPT_IN_REPLACEMENT_SEQUENCE)};
    // Signalling grandparent, then two non-signalling generations.
    const CTransactionRef grandparent{WithSequence(maker.Root(), MAX_OPT_IN_REPLACEMENT_SEQUENCE)};
    // 0xfffffffe is one above the highest signalling value, so this generation does not signal
    // itself.
    const CTransactionRef parent{WithSequence(maker.Spend({COutPoint{grandparent->GetHash(), 0}}), 0xfffffffe)};
    const CTransactionRef child{maker.Spend({COutPoint{parent->GetHash(), 0}})};
    // Spends the second output of the signalling transaction directly, so that one is its parent.
    const CTransactionRef grandchild_signalling_parent_only{maker.Spend({COutPoint{grandparent->GetHash(), 1}})};
    const std::vector<CTransactionRef> plain{Chain(maker, 2)};
    AddAll(pool, {grandparent, parent, child, grandchild_signalling_parent_only, plain[0], plain[1]});
    struct Case {
        const char* name;
        CTransactionRef tx;
        RBFTransactionState with_pool, without_pool;
    };
    // Signals are inherited through the pool, over one generation or two. Without a signal of its
    // own, a transaction outside the pool is UNKNOWN, since its ancestors cannot be looked up;
    // FINAL requires a pool entry whose ancestors do not signal either. The variant without a pool
    // sees just the transaction's own inputs.
    const Case cases[] = {
        {"signals, not in pool", signalling, RBFTransactionState::REPLACEABLE, RBFTransactionState::REPLACEABLE},
        {"0xfffffffe, not in pool", WithSequence(maker.Root(), 0xfffffffe), RBFTransactionState::UNKNOWN, RBFTransactionState::UNKNOWN},
        {"0xffffffff, not in pool", maker.Root(), RBFTransactionState::UNKNOWN, RBFTransactionState::UNKNOWN},
        {"signalling parent", grandchild_signalling_parent_only, RBFTransactionState::REPLACEABLE, RBFTransactionState::UNKNOWN},
        {"signalling grandparent", child, RBFTransactionState::REPLACEABLE, RBFTransactionState::UNKNOWN},
        {"no signalling ancestor", plain[1], RBFTransactionState::FINAL, RBFTransactionState::UNKNOWN},
    };
    std::lock_guard lock{pool.m_pool_mutex};
    for (const Case& c : cases) {
        EXPECT_EQ(IsRBFOptIn(*c.tx, pool), c.with_pool) << c.name;
        EXPECT_EQ(IsRBFOptInWithoutMempool(*c.tx), c.without_pool) << c.name;
    }
}

TEST(CollectReplacementConflicts, ClustersCountedBeforeDescendants)
{
    PoolWithSignals env;
    CTxMemPool& pool{*env.pool};
    TxMaker maker;
    std::vector<CTransactionRef> roots, children;
    // Each root and its child form a cluster of their own, so n roots as conflicts mean n
    // clusters.
    for (int i{0}; i < 101; ++i) {
        roots.push_back(maker.Root());
        children.push_back(maker.Spend({COutPoint{roots.back()->GetHash(), 0}}));
    }
    std::vector<CTransactionRef> all{roots};
    all.insert(all.end(), children.begin(), children.end());
    // A cluster holds at most 64 entries: a root and 63 children, all direct conflicts.
    std::vector<CTransactionRef> fan{maker.Root(63)};
    for (uint32_t i{0}; i < 63; ++i) fan.push_back(maker.Spend({COutPoint{fan[0]->GetHash(), i}}, 1));
    all.insert(all.end(), fan.begin(), fan.end());
    AddAll(pool, all);

    const CTransactionRef replacement{maker.Root()};
    std::lock_guard lock{pool.m_pool_mutex};
    // Turns the first n transactions into pool entries. They must be in the pool, because the
    // lookup result is dereferenced unchecked.
    const auto entries{[&](const std::vector<CTransactionRef>& txs, size_t n) {
        CTxMemPool::setEntries set;
        for (size_t i{0}; i < n; ++i) set.insert(*pool.GetIter(txs[i]->GetHash()));
        return set;
    }};

    CTxMemPool::setEntries evicted;
    // 100 clusters are exactly the limit. The evicted set receives the conflicts and their
    // descendants, 100 roots and 100 children.
    EXPECT_EQ(CollectReplacementConflicts(*replacement, pool, entries(roots, 100), evicted), std::nullopt);
    EXPECT_EQ(evicted, [&] {
        CTxMemPool::setEntries expected{entries(roots, 100)};
        expected.merge(entries(children, 100));
        return expected;
    }());

    // Starts with one entry, so that the comparison after the refusal would notice both additions
    // and a clearing.
    CTxMemPool::setEntries untouched{entries(children, 1)};
    const CTxMemPool::setEntries before{untouched};
    EXPECT_EQ(CollectReplacementConflicts(*replacement, pool, entries(roots, 101), untouched),
              Prefix(replacement) + "; too many conflicting clusters (101 > 100)");
    EXPECT_EQ(untouched, before);

    CTxMemPool::setEntries one_cluster;
    // The limit counts clusters, not conflicts: 64 direct conflicts here are a single cluster. The
    // 63 children are also descendants of the root but enter the set once.
    EXPECT_EQ(CollectReplacementConflicts(*replacement, pool, entries(fan, 64), one_cluster), std::nullopt);
    EXPECT_EQ(one_cluster.size(), 64u);
}

TEST(CheckAncestorsDisjointFromConflicts, AncestorThatIsAlsoAConflict)
{
    PoolWithSignals env;
    CTxMemPool& pool{*env.pool};
    TxMaker maker;
    const CTransactionRef p{maker.Root()};
    const CTransactionRef other{maker.Root()};
    AddAll(pool, {p, other});
    // Spends an output of p and the outpoint p spends.
    const CTransactionRef tx{maker.Spend({COutPoint{p->GetHash(), 0}, p->vin[0].prevout})};
    std::lock_guard lock{pool.m_pool_mutex};
    const CTxMemPool::setEntries ancestors{*pool.GetIter(p->GetHash()), *pool.GetIter(other->GetHash())};
    // p is an ancestor and a conflict at once: evicting it would remove an output that tx needs.
    EXPECT_EQ(CheckAncestorsDisjointFromConflicts(ancestors, {p->GetHash()}, tx->GetHash()),
              tx->GetHash().ToString() + " spends conflicting transaction " + p->GetHash().ToString());
    // The transaction's own id among the conflicts does no harm, as only the ancestors are
    // compared with that set.
    EXPECT_EQ(CheckAncestorsDisjointFromConflicts(ancestors, {tx->GetHash()}, tx->GetHash()), std::nullopt);
    EXPECT_EQ(CheckAncestorsDisjointFromConflicts({}, {p->GetHash()}, tx->GetHash()), std::nullopt);
    EXPECT_EQ(CheckAncestorsDisjointFromConflicts(ancestors, {}, tx->GetHash()), std::nullopt);
}

TEST(CheckFeerateDiagramImproves, StrictlyBetterOnly)
{
    PoolWithSignals env;
    CTxMemPool& pool{*env.pool};
    TxMaker maker;
    const CTransactionRef original{maker.Root(2)};
    // A chain whose replacement is cheap first then expensive: the diagrams cross.
    const CTransactionRef low_parent{maker.Root(1)};
    const CTransactionRef high_child{maker.Spend({COutPoint{low_parent->GetHash(), 0}}, 1)};
    AddAll(pool, {original});
    // At 100 against 10'000, the child pays for its parent and the two are rated together.
    AddAll(pool, {low_parent}, {.fee = 100});
    AddAll(pool, {high_child}, {.fee = 10'000});
    const size_t pool_size{pool.size()};

    // Stages the replacement and the removals without applying them, so the pool is unchanged when
    // the changeset goes away. The lock is declared first and thus released last, after the
    // changeset is destroyed.
    const auto check{[&](const CTransactionRef& tx, CAmount fee, const std::vector<CTransactionRef>& evicted) {
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        changeset->StageEntry(tx, fee, 0, 1, pool.CurrentSequence(), false, 0, {});
        for (const CTransactionRef& e : evicted) changeset->MarkForRemoval(*pool.GetIter(e->GetHash()));
        return CheckFeerateDiagramImproves(*changeset);
    }};
    const auto not_improved{std::pair{DiagramCheckFailure::NOT_IMPROVED, std::string{"insufficient feerate: does not improve feerate diagram"}}};
    // Same size as the original: same inputs and output count.
    const CTransactionRef same_shape{maker.Spend({original->vin[0].prevout}, 2)};
    // With equal size the fee decides: 1001 lies above the original's diagram, while 1000 merely
    // matches it, which is not an improvement.
    EXPECT_EQ(check(same_shape, 1001, {original}), std::nullopt);
    EXPECT_EQ(check(same_shape, 1000, {original}), not_improved);
    // One transaction replacing parent and child: more per byte than the parent, less in total.
    const CTransactionRef crossing{maker.Spend({low_parent->vin[0].prevout}, 1)};
    // The pair pays 10'100 over two transactions, about 5'050 each. A single one paying 6'000 is
    // ahead at first but ends below the pair's total, so neither diagram is better throughout.
    EXPECT_EQ(check(crossing, 6'000, {low_parent, high_child}), not_improved);
    EXPECT_EQ(pool.size(), pool_size);

    // A child onto a full 64-transaction chain would make a 65-transaction cluster.
    const std::vector<CTransactionRef> chain{Chain(maker, 64)};
    AddAll(pool, chain);
    const CTransactionRef oversized{maker.Spend({COutPoint{chain.back()->GetHash(), 0}})};
    // Removing the original does not shrink the chain's cluster, and no fee makes up for a diagram
    // that cannot be computed.
    EXPECT_EQ(check(oversized, 1'000'000, {original}),
              std::pair(DiagramCheckFailure::NOT_CALCULABLE, std::string{"cluster size limit exceeded"}));
    EXPECT_EQ(pool.size(), pool_size + 64);
    // Taken here and not earlier, because `check` locks the same mutex on each call.
    std::lock_guard lock{pool.m_pool_mutex};
    EXPECT_TRUE(pool.exists(original->GetHash()));
    EXPECT_FALSE(pool.exists(oversized->GetHash()));
}

TEST(CheckReplacementFees, BothFeeRulesWithExactSurplus)
{
    uint256 id_bytes;
    id_bytes.begin()[0] = 0x5c;
    const Txid txid{Txid::FromUint256(id_bytes)};
    const std::string id{txid.ToString()};
    // 100 per 1000 bytes: the replacement of 200 bytes used below has to add at least 20.
    const CFeeRate incremental{100, 1000};
    struct Case {
        const char* name;
        CAmount evicted, replacement;
        CFeeRate rate;
        std::string message; //!< empty: passes
    };
    // The first rule compares the totals, 999 < 1000; the second compares the surplus with the 20
    // due for relay, so 19 fails and 20 passes. At a zero rate nothing is due and equal fees are
    // enough. Messages show amounts divided by 100'000'000, with trailing zeros dropped down to
    // two decimals. The huge rows differ by 10^19, beyond the signed 64-bit maximum of about 9.22
    // * 10^18.
    const Case cases[] = {
        {"less than evicted", 1000, 999, incremental, "rejecting replacement " + id + ", less fees than conflicting txs; 0.00000999 < 0.00001"},
        {"equal fees", 1000, 1000, incremental, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00 < 0.0000002"},
        {"surplus 19", 1000, 1019, incremental, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00000019 < 0.0000002"},
        {"surplus 20", 1000, 1020, incremental, ""},
        {"equal fees at a zero rate", 1000, 1000, CFeeRate{0, 1000}, ""},
        // Far-apart amounts: the surplus leaves the 64-bit range and must not overflow.
        {"huge surplus", -9'000'000'000'000'000'000, 1'000'000'000'000'000'000, incremental, ""},
        {"huge deficit", 1'000'000'000'000'000'000, -9'000'000'000'000'000'000, incremental,
         "rejecting replacement " + id + ", less fees than conflicting txs; -90000000000.00 < 10000000000.00"},
    };
    for (const Case& c : cases) {
        const auto message{CheckReplacementFees(c.evicted, c.replacement, 200, c.rate, txid)};
        // An absent message becomes an empty string, which is how the table marks a pass.
        EXPECT_EQ(message.value_or(""), c.message) << c.name;
    }
}
