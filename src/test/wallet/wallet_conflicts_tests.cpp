/*
 * Checks how a wallet keeps the states of linked transactions in step in three places: the records
 * in mapWallet, the rows in the database and the change signals it sends. A test builds a small
 * graph of spends with Pay, enters it with Add in chosen states, calls a wallet operation on one
 * transaction and looks at which relatives changed. Depth decides several outcomes, so tests that
 * rely on it set the last processed height themselves. The removal tests add the database
 * transaction, where rows and memory must change together or not at all.
 */
#include <wallet/wallet.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <uint256.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace wallet {
namespace {

const uint256 BLOCK{std::vector<unsigned char>(32, 0xb0)};
// Spending such an output needs no signature, so transactions can be chained without keys.
const CScript ANY{CScript() << OP_TRUE};

// Member order matters: members are destroyed in reverse, so the lock is released before the
// wallet that owns its mutex goes away. Holding cs_wallet for the whole test lets the bodies read
// guarded members directly, and because the mutex is recursive, wallet methods called on the same
// thread can take it again.
class WalletConflictsTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};
    std::vector<std::pair<Txid, ChangeType>> signals;

    WalletConflictsTest()
    {
        // Signals are kept in the order they arrive, including those caused by Add, so a test
        // clears the list just before the call it examines.
        wallet->NotifyTransactionChanged.connect([this](const Txid& txid, ChangeType type) { signals.emplace_back(txid, type); });
    }

    // Returns the wallet's own record, not a copy: assigning to its fields changes what the wallet
    // sees in memory and leaves the stored row as it was.
    CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }

    // Reads the row through a new batch instead of looking in mapWallet, so a state that was
    // changed in memory but not written shows up as a difference. The inactive record without a
    // transaction is just a target for the read. Gives null when the read fails, as for an erased
    // transaction.
    std::unique_ptr<CWalletTx> Stored(const Txid& txid)
    {
        auto wtx{std::make_unique<CWalletTx>(nullptr, TxStateInactive{})};
        if (!wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, txid.ToUint256()), *wtx)) return nullptr;
        return wtx;
    }

    // Depth is counted from this height: with 5 processed, a block at height 3 is 5 - 3 + 1 = 3
    // deep, and a conflict with that block has depth -3.
    void ProcessedHeight(int height) { wallet->m_last_block_processed_height = height; }
};

TEST_F(WalletConflictsTest, MarkConflictedDescendsUntilADeeperConflict)
{
    // parent -> child -> grandchild; parent -> deep (conflicted at depth -3) -> below_deep;
    // diamond spends both child and parent, so two ways lead to it.
    const CTransactionRef parent{Pay({Foreign(0x01)}, {ANY, ANY, ANY})};
    // The parent's outputs 0, 1 and 2 go to child, deep and diamond, so no two of these
    // transactions compete for an output; a state can reach them only by descent.
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {ANY, ANY})};
    const CTransactionRef grandchild{Pay({COutPoint{child->GetHash(), 0}}, {ANY})};
    const CTransactionRef deep{Pay({COutPoint{parent->GetHash(), 1}}, {ANY})};
    const CTransactionRef below_deep{Pay({COutPoint{deep->GetHash(), 0}}, {ANY})};
    const CTransactionRef diamond{Pay({COutPoint{child->GetHash(), 1}, COutPoint{parent->GetHash(), 2}}, {ANY})};
    Add(parent, TxStateInMempool{});
    Add(child, TxStateInactive{});
    Add(grandchild, TxStateInMempool{});
    Add(deep, TxStateBlockConflicted{BLOCK, 3});
    Add(below_deep, TxStateInactive{});
    Add(diamond, TxStateInactive{});

    const auto conflicted{[&](const CTransactionRef& tx) { return wallet->mapWallet.at(tx->GetHash()).isBlockConflicted(); }};
    // The last processed height is still unset here, so no depth can be worked out for the
    // conflict and the call must change nothing. The negative height below is refused for the same
    // reason.
    wallet->MarkConflicted(BLOCK, 5, parent->GetHash());
    EXPECT_FALSE(conflicted(parent)) << "no block processed yet";
    ProcessedHeight(5);
    wallet->MarkConflicted(BLOCK, -1, parent->GetHash());
    EXPECT_FALSE(conflicted(parent));

    // Differs from BLOCK, so the stored hash proves that this call wrote the state. At height 5 of
    // 5 the new conflict has depth -1.
    const uint256 tip{std::vector<unsigned char>(32, 0xb5)};
    wallet->MarkConflicted(tip, 5, parent->GetHash());
    for (const CTransactionRef& tx : {parent, child, grandchild, diamond}) {
        EXPECT_TRUE(conflicted(tx));
        const auto stored{Stored(tx->GetHash())};
        ASSERT_TRUE(stored && stored->isBlockConflicted());
        EXPECT_EQ(stored->state<TxStateBlockConflicted>()->conflicting_block_hash, tip);
    }
    // Depth -3 is already further down than the new -1, so deep keeps its own block. The walk does
    // not go past it, and below_deep, reachable only that way, stays inactive.
    EXPECT_EQ(wallet->mapWallet.at(deep->GetHash()).state<TxStateBlockConflicted>()->conflicting_block_height, 3);
    EXPECT_FALSE(conflicted(below_deep));

    std::map<Txid, int> visits;
    // Reporting CHANGED for each record means nothing halts the walk, so it reaches all six
    // transactions, this time including below_deep. Diamond is found through both child and parent
    // but must be handled once.
    wallet->UpdateTxStateRecursively(nullptr, parent->GetHash(), [&](CWalletTx& wtx) {
        ++visits[wtx.GetHash()];
        return TxUpdate::CHANGED;
    });
    EXPECT_EQ(visits.size(), 6u);
    for (const auto& [txid, count] : visits) EXPECT_EQ(count, 1);
}

TEST_F(WalletConflictsTest, AbandonOnlyWhatCannotConfirm)
{
    // Gives the states below their depths: the record confirmed at height 3 is 3 deep, and the one
    // conflicted at height 5 is at -1.
    ProcessedHeight(5);
    const CTransactionRef in_pool{Pay({Foreign(0x11)}, {ANY})};
    const CTransactionRef confirmed{Pay({Foreign(0x12)}, {ANY})};
    const CTransactionRef conflicted{Pay({Foreign(0x13)}, {ANY})};
    Add(in_pool, TxStateInMempool{});
    Add(confirmed, TxStateConfirmed{BLOCK, 3, 1});
    Add(conflicted, TxStateBlockConflicted{BLOCK, 5});
    signals.clear();
    EXPECT_FALSE(wallet->AbandonTransaction(in_pool->GetHash()));
    EXPECT_FALSE(wallet->AbandonTransaction(confirmed->GetHash()));
    // Conflicted one block deep: a depth of -1 is not 0, so it is refused like a confirmed record.
    EXPECT_FALSE(wallet->AbandonTransaction(conflicted->GetHash()));
    EXPECT_TRUE(wallet->mapWallet.at(in_pool->GetHash()).InMempool());
    EXPECT_TRUE(wallet->mapWallet.at(confirmed->GetHash()).isConfirmed());
    EXPECT_TRUE(wallet->mapWallet.at(conflicted->GetHash()).isBlockConflicted());
    // A refused call must not announce a change, even though the three Add calls may have done so
    // before the list was cleared.
    EXPECT_TRUE(signals.empty());

    const CTransactionRef parent{Pay({Foreign(0x14)}, {ANY, ANY})};
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {ANY})};
    // Already abandoned when its parent is: it must stay so, yet brings no signal because nothing
    // about it changes.
    const CTransactionRef abandoned_child{Pay({COutPoint{parent->GetHash(), 1}}, {ANY})};
    const CTransactionRef conflicted_child{Pay({COutPoint{child->GetHash(), 0}}, {ANY})};
    // Reachable from parent only through child and conflicted_child, so its state tells whether
    // the walk went on past the conflict.
    const CTransactionRef below_conflicted{Pay({COutPoint{conflicted_child->GetHash(), 0}}, {ANY})};
    Add(parent, TxStateInactive{});
    Add(child, TxStateInactive{});
    Add(abandoned_child, TxStateInactive{true});
    Add(conflicted_child, TxStateBlockConflicted{BLOCK, 5});
    Add(below_conflicted, TxStateInactive{});
    signals.clear();
    EXPECT_TRUE(wallet->AbandonTransaction(parent->GetHash()));
    for (const CTransactionRef& tx : {parent, child, abandoned_child}) {
        EXPECT_TRUE(wallet->mapWallet.at(tx->GetHash()).isAbandoned());
        EXPECT_TRUE(Stored(tx->GetHash())->isAbandoned());
    }
    EXPECT_TRUE(wallet->mapWallet.at(conflicted_child->GetHash()).isBlockConflicted());
    EXPECT_FALSE(wallet->mapWallet.at(below_conflicted->GetHash()).isAbandoned()) << "the walk stops at a conflicted record";
    // A set, because the order in which relatives are visited is not part of the check. The size
    // test on the list itself then catches a repeated signal, which the set would hide.
    const std::set<std::pair<Txid, ChangeType>> notified(signals.begin(), signals.end());
    EXPECT_EQ(notified, (std::set<std::pair<Txid, ChangeType>>{{parent->GetHash(), CT_UPDATED}, {child->GetHash(), CT_UPDATED}}));
    EXPECT_EQ(signals.size(), 2u);
}

TEST_F(WalletConflictsTest, SpentOutputsAndConflictListing)
{
    const CTransactionRef funding{Pay({Foreign(0x21)}, {ANY, ANY})};
    Add(funding, TxStateInMempool{});
    const COutPoint out{funding->GetHash(), 0};
    const CTransactionRef spender{Pay({out}, {ANY})};
    CWalletTx& spender_wtx{Add(spender, TxStateInactive{})};
    EXPECT_TRUE(wallet->IsOutpointSpent(out));
    EXPECT_TRUE(wallet->AnyOutputSpent(*funding));
    // The spend is tracked per output: output 1 stays free although AnyOutputSpent is true for the
    // same transaction.
    EXPECT_FALSE(wallet->IsOutpointSpent(COutPoint{funding->GetHash(), 1}));

    // Ways in which a spender stops counting. The last row has the same inactive state that did
    // count as a spend above; only its non-empty mempool_conflicts makes the difference.
    const struct {
        const char* name;
        TxState state;
        std::set<Txid> mempool_conflicts;
    } not_spending[]{
        {"abandoned", TxStateInactive{true}, {}},
        {"block-conflicted", TxStateBlockConflicted{BLOCK, 4}, {}},
        {"mempool-conflicted", TxStateInactive{}, {Foreign(0x22).hash}},
    };
    for (const auto& c : not_spending) {
        SCOPED_TRACE(c.name);
        // Written straight into the wallet's record. Both fields are set in each round so that
        // nothing carries over from the row before.
        spender_wtx.m_state = c.state;
        spender_wtx.mempool_conflicts = c.mempool_conflicts;
        EXPECT_FALSE(wallet->IsOutpointSpent(out));
        EXPECT_FALSE(wallet->AnyOutputSpent(*funding));
    }

    // A transaction that is the sole spender of its inputs has no conflicts, and an unknown txid
    // gives an empty set rather than an error.
    EXPECT_TRUE(wallet->ConflictingTxids(spender->GetHash()).empty());
    EXPECT_TRUE(wallet->ConflictingTxids(Foreign(0x23).hash).empty());
    const CTransactionRef double_spend{Pay({Foreign(0x24), out}, {ANY, ANY})};
    Add(double_spend, TxStateInactive{});
    // ConflictingTxids includes the transaction asked about once a rival exists, while TxConflicts
    // leaves it out. Sharing one input is enough: double_spend also spends an unrelated outpoint.
    EXPECT_EQ(wallet->ConflictingTxids(spender->GetHash()), (std::set<Txid>{spender->GetHash(), double_spend->GetHash()}));
    EXPECT_EQ(wallet->TxConflicts(spender_wtx), std::set<Txid>{double_spend->GetHash()});
}

// Child and sibling spend different outputs, so no shared input sets them against each other; the
// conflict comes from having the same parent. It is passed down to nephew, since that spends the
// sibling.
TEST_F(WalletConflictsTest, TrucChildConflictsWithItsSiblings)
{
    const CTransactionRef parent{Pay({Foreign(0x31)}, {ANY, ANY})};
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {ANY})};
    const CTransactionRef sibling{Pay({COutPoint{parent->GetHash(), 1}}, {ANY})};
    const CTransactionRef nephew{Pay({COutPoint{sibling->GetHash(), 0}}, {ANY})};
    CWalletTx& parent_wtx{Add(parent, TxStateInMempool{})};
    for (const CTransactionRef& tx : {child, sibling, nephew}) Add(tx, TxStateInMempool{});
    const auto conflicts{[&](const CTransactionRef& tx) { return wallet->mapWallet.at(tx->GetHash()).mempool_conflicts; }};

    wallet->UpdateTrucSiblingConflicts(parent_wtx, child->GetHash(), /*add_conflict=*/true);
    EXPECT_EQ(conflicts(sibling), std::set<Txid>{child->GetHash()});
    EXPECT_EQ(conflicts(nephew), std::set<Txid>{child->GetHash()});
    EXPECT_TRUE(conflicts(child).empty());
    EXPECT_TRUE(conflicts(parent).empty());
    // Removing the conflict must take the same path as adding it, or nephew would keep a stale
    // txid.
    wallet->UpdateTrucSiblingConflicts(parent_wtx, child->GetHash(), /*add_conflict=*/false);
    for (const CTransactionRef& tx : {parent, child, sibling, nephew}) EXPECT_TRUE(conflicts(tx).empty());
}

TEST(WalletLoadConflictsTest, LoadedChildOfABlockConflictedParentIsConflicted)
{
    WalletFixture fx;
    // Without a chain the loaded states keep the heights the records were given.
    const auto wallet{std::make_shared<CWallet>(nullptr, "w", fx.MakeWalletDatabase("w"))};
    std::lock_guard lock{wallet->cs_wallet};
    // Needed for the child to be marked: as the first test shows, a conflict is ignored while no
    // block has been processed.
    wallet->m_last_block_processed_height = 5;
    const CTransactionRef parent{Pay({Foreign(0x41)}, {ANY})};
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {ANY})};
    const auto load{[&](const CTransactionRef& tx, const TxState& state) {
        EXPECT_TRUE(wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = state;
            return true;
        }));
    }};
    // The parent goes in first, so its state is known when the child that spends it is loaded.
    load(parent, TxStateBlockConflicted{BLOCK, 4});
    load(child, TxStateInactive{});
    const CWalletTx& child_wtx{wallet->mapWallet.at(child->GetHash())};
    ASSERT_TRUE(child_wtx.isBlockConflicted());
    // Height 4 is the parent's, not the processed height 5: the child takes over the parent's
    // conflict.
    EXPECT_EQ(child_wtx.state<TxStateBlockConflicted>()->conflicting_block_height, 4);
}

} // namespace
} // namespace wallet

namespace wallet {
namespace {

TEST_F(WalletConflictsTest, RemoveTxsOnlyAtCommit)
{
    const CTransactionRef a{Pay({Foreign(0x51)}, {ANY})};
    const CTransactionRef b{Pay({COutPoint{a->GetHash(), 0}}, {ANY})};
    const CTransactionRef c{Pay({Foreign(0x52)}, {ANY})};
    const CTransactionRef kept{Pay({Foreign(0x53)}, {ANY})};
    for (const CTransactionRef& tx : {a, b, c, kept}) Add(tx, TxStateInactive{});
    signals.clear();

    // The unknown txid stands between two known ones, so the erase of the first has to be undone
    // when the second is refused.
    std::vector<Txid> with_unknown{a->GetHash(), Foreign(0x54).hash, c->GetHash()};
    const auto refused{wallet->RemoveTxs(with_unknown)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Transaction " + Foreign(0x54).hash.ToString() + " does not belong to this wallet");
    EXPECT_EQ(wallet->mapWallet.size(), 4u);
    EXPECT_TRUE(Stored(a->GetHash())) << "the erase was rolled back";

    {
        // No TxnBegin on this batch: the overload that takes a batch leaves the transaction to its
        // caller and refuses to run without one.
        WalletBatch batch{wallet->Database()};
        std::vector<Txid> txids{a->GetHash()};
        EXPECT_EQ(util::ErrorString(wallet->RemoveTxs(batch, txids)).original, "The transactions removal process can only be executed within a db txn");
    }

    std::vector<Txid> txids{a->GetHash(), b->GetHash(), c->GetHash()};
    {
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(wallet->RemoveTxs(batch, txids));
        EXPECT_EQ(wallet->mapWallet.size(), 4u) << "nothing changes before the commit";
        ASSERT_TRUE(batch.TxnCommit());
    }
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
    EXPECT_EQ(wallet->wtxOrdered.size(), 1u);
    // There is one entry for each spent input. The four transactions have one input apiece, so
    // removing three leaves the entry of kept.
    EXPECT_EQ(wallet->mapTxSpends.size(), 1u);
    EXPECT_EQ(wallet->mapTxSpends.begin()->second, kept->GetHash());
    for (const Txid& txid : txids) EXPECT_FALSE(Stored(txid));
    // Compared as a list: the deletions are announced in the order of the txids passed in, one
    // signal for each.
    EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{a->GetHash(), CT_DELETED}, {b->GetHash(), CT_DELETED}, {c->GetHash(), CT_DELETED}}));
}

TEST_F(WalletConflictsTest, RemoveTxsStopsAtAFailedErase)
{
    const CTransactionRef first{Pay({Foreign(0x61)}, {ANY})};
    const CTransactionRef refused{Pay({Foreign(0x62)}, {ANY})};
    for (const CTransactionRef& tx : {first, refused}) Add(tx, TxStateInactive{});
    // The same pair that Stored reads, serialized to the raw bytes of the database key, so the
    // trigger matches this one row and lets other deletes through.
    DataStream key;
    key << std::make_pair(DBKeys::TX, refused->GetHash().ToUint256());
    // ABORT undoes the failing statement but leaves the SQLite transaction open, so the earlier
    // erase is still pending and it is up to RemoveTxs to roll it back.
    ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER refuse_erase BEFORE DELETE ON main.main WHEN old.key = X'" +
                                                                         ToHexText(key) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    signals.clear();

    // The order is essential: first is erased before the trigger refuses the second, which gives
    // the rollback something to restore.
    std::vector<Txid> txids{first->GetHash(), refused->GetHash()};
    const auto result{wallet->RemoveTxs(txids)};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Failure removing transaction: " + refused->GetHash().ToString());
    EXPECT_EQ(wallet->mapWallet.size(), 2u);
    EXPECT_TRUE(Stored(first->GetHash())) << "the erase before the failure was rolled back";
    EXPECT_TRUE(signals.empty());
}

} // namespace
} // namespace wallet
