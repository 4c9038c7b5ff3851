// Broadcasting a local transaction (its checks, in order, the fee cap, the three methods, the wait
// for the event queue, concurrent submissions) against a recording peer manager, and looking a
// transaction up in the pool or a given block.
#include <node/transaction.h>

#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <scheduler.h>
#include <test/util/lent_node_context.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using node::TxBroadcast;

/** Asks, from another thread, whether cs_main and the pool's lock are free whenever peers are called. */
class LockProbingPeerManager : public RecordingPeerManager
{
public:
    explicit LockProbingPeerManager(const CTxMemPool& pool) : m_pool{pool} {}

    // The probe runs at the moment of the call, before the arguments are recorded, so its answer
    // describes the locks the broadcasting code holds while it enters the peer manager.
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override
    {
        Probe();
        RecordingPeerManager::RelayTransaction(txid, wtxid);
    }
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        Probe();
        RecordingPeerManager::InitiateTxBroadcastPrivate(tx);
    }
    /** Both locks are recursive: only another thread can tell whether the caller holds them. */
    bool LocksFree() const
    {
        bool free{false};
        // Joining at once makes the probe synchronous: the caller keeps whatever it holds while
        // the other thread tries, and `free` is written before it is read below.
        std::thread{[&] {
            // A blocking lock here would hang, because the thread that may own cs_main is waiting
            // in join(). With try_to_lock a held lock just yields false, and a lock that was taken
            // is released when the lambda ends.
            std::unique_lock main_lock{cs_main, std::try_to_lock};
            std::unique_lock pool_lock{m_pool.m_pool_mutex, std::try_to_lock};
            free = main_lock.owns_lock() && pool_lock.owns_lock();
        }}.join();
        return free;
    }
    // One entry for each peer call, in call order: true when another thread could take both locks
    // at that moment.
    std::vector<bool> free_at_call;

private:
    void Probe() { free_at_call.push_back(LocksFree()); }
    const CTxMemPool& m_pool;
};

// Wires a real pool and chain to a recording peer manager through a lent node context, so a test
// can send a transaction and then look at both sides. `flush_probe` and `flush_saw_pooled` stand
// before `accept` because members are built in declaration order and the disk-space callback given
// to `accept` reads them.
class Broadcast : public ::testing::Test
{
protected:
    /** While set, each free-space check of a state flush records whether the transaction is pooled. */
    CTransactionRef flush_probe;
    std::vector<bool> flush_saw_pooled;
    mempool_test::AcceptChain accept{{}, 3, CChainParams::RegTest({}), [this](ChainstateManager::Options& options) {
                                         options.disk_space_check = [this](const fs::path&, uint64_t) {
                                             // While the probe is null the callback leaves
                                             // `accept.pool` alone, which matters if a check runs
                                             // before the pool exists.
                                             if (flush_probe) flush_saw_pooled.push_back(accept.pool->exists(flush_probe->GetHash()));
                                             // Reports enough space whatever the real disk holds,
                                             // so that a flush is not stopped here.
                                             return true;
                                         };
                                     }};
    RecordingPeerManager peers;
    LentNodeContext ctx;
    // A marker that no error would produce: finding it unchanged after a call shows that the call
    // left the error text alone.
    std::string err_string{"untouched"};

    Broadcast()
    {
        ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).Signals(accept.signals);
        ctx.Peerman(&peers);
    }

    /** Pays `fee` from a fresh coin to one output. */
    CTransactionRef Spend(CAmount fee = 1000)
    {
        // The output is the coin's value less the fee: the default fee of 1000 turns a coin of
        // 100'000 into an output of 99'000. As each call adds its own coin, two results do not
        // conflict.
        return MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {100'000 - fee}));
    }
    // A `max_tx_fee` of 0 means no cap, so tests that are not about fees can leave it out.
    TransactionError Send(const CTransactionRef& tx, TxBroadcast method, CAmount max_tx_fee = 0, bool wait_callback = false)
    {
        return node::BroadcastTransaction(ctx.node, tx, err_string, max_tx_fee, method, wait_callback);
    }
    // The set is keyed by txid. Membership means the pool still remembers the transaction as one
    // to be announced again.
    bool Unbroadcast(const CTransactionRef& tx) const { return accept.pool->UnbroadcastTxids().contains(tx->GetHash()); }
};

TEST_F(Broadcast, OutputsInTheCoinsAreAlreadyConfirmed)
{
    // Two outputs are needed, so that the one placed in the coins below need not be the first.
    const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {40'000, 50'000}))};
    {
        std::lock_guard lock{cs_main};
        // Only output 1 of the two is added. A lookup that stopped at output 0 would miss it and
        // go on to submit the transaction.
        accept.CoinsTip().InsertCoin(COutPoint{tx->GetHash(), 1}, Coin{tx->vout[1], 4, false}, false);
    }
    EXPECT_EQ(Send(tx, TxBroadcast::MEMPOOL_AND_RELAY), TransactionError::ALREADY_IN_UTXO_SET);
    EXPECT_EQ(err_string, "untouched");
    EXPECT_EQ(accept.pool->size(), 0u);
    EXPECT_TRUE(peers.Relayed().empty());
}

TEST_F(Broadcast, PooledTransactionWithAnotherWitnessIsAnnouncedAsPooled)
{
    const CTransactionRef pooled{Spend()};
    ASSERT_EQ(accept.Accept(pooled).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    CMutableTransaction other{*pooled};
    // One more stack item changes the witness hash but not the txid, because the txid does not
    // cover witness data. The two assertions below pin that down.
    other.vin[0].scriptWitness.stack.insert(other.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>{0x01});
    const CTransactionRef variant{MakeTransactionRef(std::move(other))};
    ASSERT_EQ(variant->GetHash(), pooled->GetHash());
    ASSERT_NE(variant->GetWitnessHash(), pooled->GetWitnessHash());

    // The pooled transaction pays 1000, far above the cap of 1. OK therefore shows that the cap is
    // not applied to a transaction whose txid is already pooled.
    EXPECT_EQ(Send(variant, TxBroadcast::MEMPOOL_AND_RELAY, /*max_tx_fee=*/1), TransactionError::OK);
    EXPECT_EQ(err_string, "untouched");
    EXPECT_TRUE(accept.pool->exists(pooled->GetWitnessHash()));
    EXPECT_EQ(accept.pool->size(), 1u);
    // The transaction entered the pool through `accept`, not through a broadcast, and sending it
    // again does not add it to the unbroadcast set.
    EXPECT_FALSE(Unbroadcast(pooled));
    // Peers must be given the witness hash the pool can serve. The variant's hash would name a
    // transaction the pool does not hold.
    EXPECT_EQ(peers.Relayed(), (std::vector<std::pair<Txid, Wtxid>>{{pooled->GetHash(), pooled->GetWitnessHash()}}));
}

TEST_F(Broadcast, RefusalsFillTheErrorTextWithTheState)
{
    const CTransactionRef overspends{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(1000)}, {2000}))};
    // A test acceptance gives the expected text without changing the pool, so the same transaction
    // can be sent afterwards.
    const std::string state_text{accept.Accept(overspends, /*test_accept=*/true).m_validation_state.ToString()};
    // The text must have a second part after the comma; otherwise the comparison below could not
    // tell the whole state from the bare reject reason.
    ASSERT_NE(state_text.find(", "), std::string::npos) << state_text;
    EXPECT_EQ(Send(overspends, TxBroadcast::MEMPOOL_AND_RELAY), TransactionError::MEMPOOL_REJECTED);
    EXPECT_EQ(err_string, state_text);

    err_string = "untouched";
    // The input names a made-up txid that has no coin, which gives missing inputs and not a
    // rejection by policy.
    const CTransactionRef orphan{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{Txid::FromUint256(TaggedHash(3)), 0}}, {1000}))};
    for (const TxBroadcast method : {TxBroadcast::MEMPOOL_AND_RELAY, TxBroadcast::PRIVATE_BROADCAST}) {
        EXPECT_EQ(Send(orphan, method), TransactionError::MISSING_INPUTS);
        EXPECT_EQ(err_string, accept.Accept(orphan, /*test_accept=*/true).m_validation_state.ToString());
    }
    EXPECT_EQ(accept.pool->size(), 0u);
    EXPECT_TRUE(peers.Relayed().empty());
    EXPECT_TRUE(peers.Private().empty());
}

TEST_F(Broadcast, FeeCapIsInclusive)
{
    // One transaction serves both halves: with a fee of 1000, a cap of 999 refuses it and a cap of
    // 1000 lets it through. The refusal must leave it out of the pool for the second call to mean
    // anything.
    const CTransactionRef tx{Spend(1000)};
    EXPECT_EQ(Send(tx, TxBroadcast::MEMPOOL_AND_RELAY, 999), TransactionError::MAX_FEE_EXCEEDED);
    EXPECT_EQ(err_string, "untouched");
    EXPECT_FALSE(accept.pool->exists(tx->GetHash()));
    EXPECT_EQ(Send(tx, TxBroadcast::MEMPOOL_AND_RELAY, 1000), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(tx->GetHash()));
}

TEST_F(Broadcast, MethodsDecidePoolAndPeers)
{
    const CTransactionRef relayed{Spend()};
    EXPECT_EQ(Send(relayed, TxBroadcast::MEMPOOL_AND_RELAY), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(relayed->GetHash()));
    EXPECT_TRUE(Unbroadcast(relayed));
    EXPECT_EQ(peers.Relayed(), (std::vector<std::pair<Txid, Wtxid>>{{relayed->GetHash(), relayed->GetWitnessHash()}}));

    const CTransactionRef pooled_only{Spend()};
    EXPECT_EQ(Send(pooled_only, TxBroadcast::MEMPOOL_ONLY), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(pooled_only->GetHash()));
    EXPECT_FALSE(Unbroadcast(pooled_only));
    // The one announcement still comes from `relayed` above; MEMPOOL_ONLY added none.
    EXPECT_EQ(peers.Relayed().size(), 1u);

    const CTransactionRef kept_private{Spend()};
    EXPECT_EQ(Send(kept_private, TxBroadcast::PRIVATE_BROADCAST), TransactionError::OK);
    EXPECT_FALSE(accept.pool->exists(kept_private->GetHash()));
    // Private broadcast hands over the transaction itself, not its ids, since peers could not
    // fetch it from a pool that does not hold it.
    EXPECT_EQ(peers.Private(), std::vector<CTransactionRef>{kept_private});
    EXPECT_EQ(peers.Relayed().size(), 1u);
    EXPECT_EQ(err_string, "untouched");
}

TEST_F(Broadcast, AnUnpaidParentInThePoolKeepsTheTransactionOut)
{
    const CTransactionRef parent{Spend()};
    ASSERT_EQ(accept.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // The txid of a transaction that is built but not submitted. It is listed before the real
    // parent, so the check has to look past a first entry that is not pooled.
    const Txid elsewhere{Spend()->GetHash()};
    for (const TxBroadcast method : {TxBroadcast::MEMPOOL_AND_RELAY, TxBroadcast::MEMPOOL_ONLY, TxBroadcast::PRIVATE_BROADCAST}) {
        const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {90'000}))};
        err_string = "untouched";
        EXPECT_EQ(node::BroadcastTransaction(ctx.node, child, err_string, /*max_tx_fee=*/0, method, /*wait_callback=*/false,
                                             {elsewhere, parent->GetHash()}),
                  TransactionError::PARENT_IN_MEMPOOL);
        // The text names the parent that was found in the pool, not the first txid in the list.
        EXPECT_EQ(err_string, "unpaid-parent-in-mempool, " + parent->GetHash().ToString());
        EXPECT_FALSE(accept.pool->exists(child->GetHash()));
        EXPECT_TRUE(peers.Relayed().empty());
        EXPECT_TRUE(peers.Private().empty());
    }

    // Named but in no pool, the parent stops nothing; nor does one beside a child already pooled.
    const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {90'000}))};
    // The real parent is pooled here too but not named, and the child goes in: a pooled parent
    // blocks only when the caller lists it as unpaid.
    EXPECT_EQ(node::BroadcastTransaction(ctx.node, child, err_string, 0, TxBroadcast::MEMPOOL_AND_RELAY, false, {elsewhere}), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(child->GetHash()));
    EXPECT_EQ(node::BroadcastTransaction(ctx.node, child, err_string, 0, TxBroadcast::MEMPOOL_AND_RELAY, false, {parent->GetHash()}),
              TransactionError::OK);
    EXPECT_EQ(peers.Relayed().size(), 2u);
}

TEST_F(Broadcast, UncappedRelaySubmitsWithoutATestAcceptance)
{
    // Every acceptance, test or real, ends with a periodic state flush. With the write overdue, the
    // first one flushes: after the submission when nothing tested first, before it otherwise.
    const struct {
        CAmount max_tx_fee;
        // What the first entry of `flush_saw_pooled` must be. Without a cap the first acceptance
        // is the real one, so the transaction is already pooled; with a cap of 100'000 a test
        // acceptance comes first and finds it absent.
        bool first_flush_after_submission;
    } cases[]{{0, true}, {100'000, false}};
    for (const auto& c : cases) {
        flush_probe = Spend();
        flush_saw_pooled.clear();
        {
            std::lock_guard lock{cs_main};
            // The earliest possible time point makes the periodic write overdue, so the next
            // acceptance flushes and reaches the disk-space callback. It is set again for each
            // case because a flush moves the time forward.
            accept.chainstate().m_next_write_time = NodeClock::time_point::min();
        }
        EXPECT_EQ(Send(flush_probe, TxBroadcast::MEMPOOL_AND_RELAY, c.max_tx_fee), TransactionError::OK);
        // Stops here if no flush ran, since front() on an empty vector is undefined.
        ASSERT_FALSE(flush_saw_pooled.empty()) << c.max_tx_fee;
        EXPECT_EQ(flush_saw_pooled.front(), c.first_flush_after_submission) << c.max_tx_fee;
        EXPECT_TRUE(accept.pool->exists(flush_probe->GetHash()));
    }
    // Turns the callback back into a plain true, so that a flush after this point no longer looks
    // into the pool.
    flush_probe = nullptr;
}

TEST_F(Broadcast, PeersAreCalledOnlyAfterEveryLockIsReleased)
{
    LockProbingPeerManager probing{*accept.pool};
    ctx.Peerman(&probing);
    {
        // First the probe itself is tested, once with each lock held by this thread. If it could
        // not report a held lock, the row of true values at the end would prove nothing.
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(probing.LocksFree());
    }
    {
        std::lock_guard lock{accept.pool->m_pool_mutex};
        ASSERT_FALSE(probing.LocksFree());
    }

    const CTransactionRef pooled{Spend()};
    ASSERT_EQ(accept.Accept(pooled).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // The rows take different routes to the peers: straight submission, submission after a test
    // acceptance, a transaction already pooled, and private broadcast.
    const struct {
        CTransactionRef tx;
        TxBroadcast method;
        CAmount max_tx_fee;
    } cases[]{
        {Spend(), TxBroadcast::MEMPOOL_AND_RELAY, 0},
        {Spend(), TxBroadcast::MEMPOOL_AND_RELAY, 100'000},
        {pooled, TxBroadcast::MEMPOOL_AND_RELAY, 0},
        {Spend(), TxBroadcast::PRIVATE_BROADCAST, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Send(c.tx, c.method, c.max_tx_fee), TransactionError::OK);
    EXPECT_EQ(probing.Relayed().size(), 3u);
    EXPECT_EQ(probing.Private().size(), 1u);
    // Comparing whole vectors checks two things at once: exactly four peer calls, one for each
    // row, and both locks free at each of them.
    EXPECT_EQ(probing.free_at_call, std::vector<bool>(std::size(cases), true));
}

TEST_F(Broadcast, WaitCallbackReturnsAfterTheQueueDeliveredTheAcceptance)
{
    // The queue needs a thread that runs it. Without one the wait inside the broadcast would not
    // end.
    accept.scheduler.serviceThread = std::thread{[this] { accept.scheduler.runTasks(); }};
    while (!accept.scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    const CTransactionRef tx{Spend()};
    EXPECT_EQ(Send(tx, TxBroadcast::MEMPOOL_AND_RELAY, 0, /*wait_callback=*/true), TransactionError::OK);
    // Read before the explicit sync below, which would drain the queue anyway and hide a broadcast
    // that had returned too early.
    const bool delivered{std::ranges::any_of(accept.recorder.added, [&](const auto& added) { return added.info.m_tx == tx; })};
    accept.signals.SyncWithValidationInterfaceQueue();
    // The thread has to be joined before the fixture goes, because destroying a std::thread that
    // is still joinable ends the process.
    accept.scheduler.stopAndJoin();
    EXPECT_TRUE(delivered);
}

TEST_F(Broadcast, EightThreadsSubmitThroughTheChainInterface)
{
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    std::vector<CTransactionRef> txs;
    // Coins and transactions are made on this thread before the others start, so the threads share
    // only the chain interface and the node behind it. The fees run from 1000 to 1007.
    for (int i = 0; i < 8; ++i) txs.push_back(Spend(1000 + i));
    // Integers and not bools: std::vector<bool> packs neighbours into one word, so threads writing
    // different elements would race.
    std::vector<int> accepted(txs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < txs.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            std::string error;
            accepted[i] = chain->submitTransaction(txs[i], 0, TxBroadcast::MEMPOOL_AND_RELAY, error, /*unpaid_parents=*/{}) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted, std::vector<int>(txs.size(), 1));
    EXPECT_EQ(accept.pool->size(), txs.size());
    EXPECT_EQ(peers.Relayed().size(), txs.size());
    EXPECT_EQ(accept.pool->UnbroadcastTxids().size(), txs.size());
}

TEST_F(Broadcast, WithoutPeerManagerThePoolMethodsAnnounceToNobody)
{
    ctx.Peerman(nullptr);
    const CTransactionRef relayed{Spend()};
    EXPECT_EQ(Send(relayed, TxBroadcast::MEMPOOL_AND_RELAY, /*max_tx_fee=*/100'000), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(relayed->GetHash()));
    // Kept for a peer layer that starts later.
    EXPECT_TRUE(Unbroadcast(relayed));
    // The second submission finds the transaction pooled and takes that path without a peer
    // manager as well.
    EXPECT_EQ(Send(relayed, TxBroadcast::MEMPOOL_AND_RELAY), TransactionError::OK);

    const CTransactionRef pooled_only{Spend()};
    EXPECT_EQ(Send(pooled_only, TxBroadcast::MEMPOOL_ONLY), TransactionError::OK);
    EXPECT_TRUE(accept.pool->exists(pooled_only->GetHash()));
    EXPECT_FALSE(Unbroadcast(pooled_only));
    EXPECT_EQ(accept.pool->size(), 2u);
    // The recorder still exists but is no longer attached to the node, so it must stay empty.
    EXPECT_TRUE(peers.Relayed().empty());
}

TEST_F(Broadcast, PrivateBroadcastWithoutPeerManagerStopsBeforeAnyCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ctx.Peerman(nullptr);
    const CTransactionRef tx{Spend()};
    // The call runs in a child process that is expected to abort with a message naming the peer
    // manager; this process goes on.
    EXPECT_DEATH(Send(tx, TxBroadcast::PRIVATE_BROADCAST), "node.peerman");
    EXPECT_EQ(accept.pool->size(), 0u);
}

TEST(LookupTransaction, PoolWithoutBlockAndOnlyTheBlockWithOne)
{
    mempool_test::AcceptChain accept;
    const CMutableTransaction mtx{mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {99'000})};
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    ASSERT_EQ(accept.Accept(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    TestChain& chain{accept.chain};
    const node::BlockManager& blockman{chain.chainman().m_blockman};
    const CBlock holding{chain.MakeBlock(accept.Tip(), {mtx})};
    const CBlockIndex* const with_tx{chain.Receive(holding)};
    const CBlockIndex* const without_tx{chain.Receive(chain.MakeBlock(accept.Tip()))};
    // The header alone is indexed, so there is no stored block to read. Its body does hold the
    // transaction, which makes the missing data the reason for the empty result below.
    const CBlockIndex* const unreadable{chain.IndexHeader(chain.MakeBlock(with_tx, {mtx}))};

    // A marker value: it changes only when a lookup reports a block.
    uint256 hash_block{TaggedHash(5)};
    EXPECT_EQ(node::LookupTransaction(nullptr, accept.pool.get(), tx->GetHash(), blockman, hash_block), tx);
    EXPECT_EQ(hash_block, TaggedHash(5));
    EXPECT_EQ(node::LookupTransaction(nullptr, nullptr, tx->GetHash(), blockman, hash_block), nullptr);

    const CTransactionRef from_block{node::LookupTransaction(with_tx, accept.pool.get(), tx->GetHash(), blockman, hash_block)};
    ASSERT_NE(from_block, nullptr);
    // This compares pointers. The transaction was read back from the block, so it is a different
    // object with the same witness hash.
    EXPECT_NE(from_block, tx);
    EXPECT_EQ(from_block->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_EQ(hash_block, holding.GetHash());

    for (const CBlockIndex* block : {without_tx, unreadable}) {
        // The successful lookup above has overwritten the marker, so it is set again before each
        // failing one.
        hash_block = TaggedHash(5);
        EXPECT_EQ(node::LookupTransaction(block, accept.pool.get(), tx->GetHash(), blockman, hash_block), nullptr);
        EXPECT_EQ(hash_block, TaggedHash(5));
    }
}

} // namespace
