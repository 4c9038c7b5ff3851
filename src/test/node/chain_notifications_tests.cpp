// Chain notifications: validation events reaching a chain client's receiver through the chain
// interface, the end of a subscription, the mempool replay and the two waits for the event queue.
#include <interfaces/chain.h>

#include <chain.h>
#include <consensus/validation.h>
#include <scheduler.h>
#include <test/util/connect_fixture.h>
#include <test/util/lent_node_context.h>
#include <test/util/mempool_accept.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Every call in arrival order, with the thread it came on. */
class RecordingReceiver : public interfaces::Chain::Notifications
{
public:
    // Each override turns its event into one text line, so a test can compare whole call
    // sequences, arguments and order included, with a single vector comparison.
    void transactionAddedToMempool(const CTransactionRef& tx) override { Record("added " + tx->GetHash().ToString()); }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
    {
        Record("removed " + tx->GetHash().ToString() + " " + MemPoolRemovalReasonText(reason));
    }
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override
    {
        Record("connected " + kernel::ChainstateRoleText(role) + " " + BlockText(block));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override { Record("disconnected " + BlockText(block)); }
    void updatedBlockTip() override { Record("tip"); }
    void chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        // front() needs a locator with at least one hash. BuildLocator lists the tip first, so the
        // text names the block the flush reached.
        Record("flushed " + kernel::ChainstateRoleText(role) + " " + locator.vHave.front().ToString());
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }
    // Entry i belongs to entry i of Calls(), because Record() appends to both vectors under one
    // lock. Both getters return copies, so a test can walk the result while the queue thread is
    // still recording.
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard lock{m_mutex};
        return m_threads;
    }

private:
    // Gives "hash height" and, when block data came along, a third field with the hash of that
    // data, as in "<hash> 1 <hash>". A null data pointer leaves the third field out, so an event
    // that lost its block fails the comparison instead of crashing.
    static std::string BlockText(const interfaces::BlockInfo& block)
    {
        return block.hash.ToString() + " " + std::to_string(block.height) + (block.data ? " " + block.data->GetHash().ToString() : "");
    }
    // Runs on whichever thread delivers the event, while the test thread may be reading, hence the
    // lock around both appends.
    void Record(std::string call)
    {
        std::lock_guard lock{m_mutex};
        m_calls.push_back(std::move(call));
        m_threads.push_back(std::this_thread::get_id());
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::thread::id> m_threads;
};

// Members are built in this order and destroyed in reverse: signals posts to scheduler and so
// comes after it, and chain works on ctx.node and goes before it. The chain is fixed at height 2
// before the constructor body runs.
class ChainNotifications : public ::testing::Test
{
protected:
    ConnectFixture fx;
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    LentNodeContext ctx;
    std::unique_ptr<interfaces::Chain> chain;
    // blocks[0] has height 1 and blocks[1] has height 2, so fx.tip matches blocks[1] and
    // fx.tip->pprev matches blocks[0].
    std::vector<CBlock> blocks{fx.Advance(2)};

    // Fills the node context before MakeChain() gets it, then starts the one thread that runs the
    // queue. It returns only once that thread is servicing, so no test begins with an idle queue.
    ChainNotifications()
    {
        ctx.Chainman(fx.chain.chainman()).Signals(signals);
        chain = interfaces::MakeChain(ctx.node);
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    }
    // The order matters. Draining comes first, while the service thread still runs, since the sync
    // waits for a queued callback that nobody would run after the stop. The thread is joined
    // before the listeners are dropped and before the scheduler it uses is destroyed.
    ~ChainNotifications() override
    {
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
    }

    /** Holds the queue until the returned promise is fulfilled; `ran` is set once it passed. */
    std::promise<void> BlockQueue(std::atomic<bool>& ran)
    {
        // The future is shared because a callable kept in a std::function must be copyable, which
        // a plain future is not. If the promise is destroyed unfulfilled, wait() still returns, so
        // an early exit from a test cannot block the queue for good. `ran` is captured by
        // reference and must outlive the queued call.
        std::promise<void> gate;
        signals.CallFunctionInValidationInterfaceQueue([opened = gate.get_future().share(), &ran] {
            opened.wait();
            ran = true;
        });
        return gate;
    }

    /** The six forwarded events, then the four that are not. */
    void FireEveryEvent(const CTransactionRef& tx)
    {
        // This block and index belong together, both at height 1, while the tip events below use
        // height 2. The events are fired by hand and leave the chain itself unchanged.
        const auto block{std::make_shared<const CBlock>(blocks[0])};
        CBlockIndex* const index{fx.tip->pprev};
        // With validated false the role reads "assumedvalid" in the recorded text. The flush below
        // uses a default role, which reads "normal", so a role that is dropped or swapped on the
        // way shows up.
        const kernel::ChainstateRole assumed{.validated = false, .historical = false};
        signals.TransactionAddedToMempool(NewMempoolTransactionInfo{tx, 100, 100, 2, false, false, true, true}, 5);
        signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, 6);
        signals.BlockConnected(assumed, block, index);
        signals.BlockDisconnected(block, index);
        signals.UpdatedBlockTip(fx.tip, nullptr, false);
        signals.ChainStateFlushed(kernel::ChainstateRole{}, BuildLocator(fx.tip));
        signals.ActiveTipChange(*fx.tip, false);
        signals.MempoolTransactionsRemovedForBlock({}, 2);
        signals.BlockChecked(block, BlockValidationState{});
        signals.NewPoWValidBlock(index, block);
        // Callbacks run on the scheduler thread, so without this wait a caller could read the
        // receiver before the events reached it.
        signals.SyncWithValidationInterfaceQueue();
    }

    // Spends the coinbase output of the height 2 block. The transaction is not submitted to a pool
    // here; it only gives the mempool events something with a hash to carry.
    CTransactionRef SomeTx() const { return MakeTransactionRef(mempool_test::SpendAnyone({CoinbaseOutput(blocks[1])}, {1000})); }
};

TEST_F(ChainNotifications, SixEventsArriveMappedOnTheQueueThread)
{
    const auto receiver{std::make_shared<RecordingReceiver>()};
    // The handler must stay in scope while events are fired, since destroying it ends the
    // subscription.
    const std::unique_ptr<interfaces::Handler> handler{chain->subscribeNotifications(receiver)};
    const CTransactionRef tx{SomeTx()};
    FireEveryEvent(tx);

    const std::string txid{tx->GetHash().ToString()};
    const std::string block{fx.tip->pprev->GetBlockHash().ToString() + " 1 " + blocks[0].GetHash().ToString()};
    const std::vector<std::string> expected{
        "added " + txid,
        "removed " + txid + " " + MemPoolRemovalReasonText(MemPoolRemovalReason::EXPIRY),
        "connected assumedvalid " + block,
        "disconnected " + block,
        "tip",
        "flushed normal " + fx.tip->GetBlockHash().ToString(),
    };
    // Comparing the whole vector checks order and content at once, and also that the last four
    // events left no trace: one extra call would make the sizes differ.
    EXPECT_EQ(receiver->Calls(), expected);
    for (const std::thread::id id : receiver->Threads()) EXPECT_EQ(id, scheduler.serviceThread.get_id());
}

TEST_F(ChainNotifications, ReceiverOverridingNothingCanSubscribe)
{
    // The receiver is a temporary, so after this statement the subscription alone keeps it alive.
    // The test has no expectation to check; it passes if the base class's own handlers cope with
    // every event.
    const std::unique_ptr<interfaces::Handler> handler{chain->subscribeNotifications(std::make_shared<interfaces::Chain::Notifications>())};
    FireEveryEvent(SomeTx());
}

TEST_F(ChainNotifications, DisconnectEndsTheSubscriptionOnce)
{
    const auto receiver{std::make_shared<RecordingReceiver>()};
    std::unique_ptr<interfaces::Handler> handler{chain->subscribeNotifications(receiver)};
    // One reference is the local variable; anything above that is held for the subscription.
    EXPECT_GT(receiver.use_count(), 1);
    handler->disconnect();
    // A callback still in flight on the queue thread could hold a reference, so the queue is
    // drained before the count is read.
    signals.SyncWithValidationInterfaceQueue();
    // The proxy, and with it the node's reference to the receiver, is gone.
    EXPECT_EQ(receiver.use_count(), 1);
    FireEveryEvent(SomeTx());
    // A second disconnect, and then destroying a handler that is already disconnected, must both
    // do nothing.
    handler->disconnect();
    handler.reset();
    EXPECT_TRUE(receiver->Calls().empty());

    // Destruction alone ends a subscription too.
    handler = chain->subscribeNotifications(receiver);
    handler.reset();
    FireEveryEvent(SomeTx());
    EXPECT_TRUE(receiver->Calls().empty());
    EXPECT_EQ(receiver.use_count(), 1);
}

TEST_F(ChainNotifications, WaitForATipChangeOnlyWhenTheTipMoved)
{
    const uint256 tip{fx.tip->GetBlockHash()};
    const uint256 older{fx.tip->pprev->GetBlockHash()};
    struct Row {
        uint256 old_tip;
        bool waits;
    };
    // An old tip equal to the current one means nothing new is coming, so the call returns at
    // once. The null hash and the parent's hash both differ from the tip, so those calls must wait
    // for the queue.
    for (const Row& row : std::vector<Row>{{tip, false}, {uint256{}, true}, {older, true}}) {
        std::atomic<bool> ran{false};
        std::promise<void> gate{BlockQueue(ran)};
        // Reads `ran` right after the wait returns. True means the blocked queue entry had already
        // passed, so the call really waited; false means it came back while the gate was shut.
        auto waited{std::async(std::launch::async, [&] {
            chain->waitForNotificationsIfTipChanged(row.old_tip);
            return ran.load();
        })};
        // Bounded, so a wrong answer fails instead of hanging; the gate opens on every path.
        const bool returned_while_blocked{waited.wait_for(row.waits ? 100ms : 60s) == std::future_status::ready};
        // Must come before waited.get(), which would otherwise hang for the rows that wait on the
        // blocked queue.
        gate.set_value();
        EXPECT_EQ(returned_while_blocked, !row.waits) << row.old_tip.ToString();
        EXPECT_EQ(waited.get(), row.waits) << row.old_tip.ToString();
        // A wait that returned at once left the queued call behind; it must not outlive `ran`.
        signals.SyncWithValidationInterfaceQueue();
    }

    // The second wait takes no tip and has no shortcut: it must block although the tip has not
    // moved. The timeout shows it was blocked, and `ran` being true on return shows that it
    // outlasted the queued call.
    std::atomic<bool> ran{false};
    std::promise<void> gate{BlockQueue(ran)};
    auto pending{std::async(std::launch::async, [&] {
        chain->waitForPendingNotifications();
        return ran.load();
    })};
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    gate.set_value();
    EXPECT_TRUE(pending.get());
}

TEST_F(ChainNotifications, BlocksArriveWhileAnotherThreadHoldsCsMain)
{
    // The thread connecting the next block holds cs_main for most of it; a receiver that waited for
    // it on every block would take turns with that thread instead of working beside it.
    const auto receiver{std::make_shared<RecordingReceiver>()};
    const std::unique_ptr<interfaces::Handler> handler{chain->subscribeNotifications(receiver)};
    const auto block{std::make_shared<const CBlock>(blocks[1])};
    CBlockIndex* const index{fx.tip};
    std::promise<void> release;
    std::promise<void> held;
    // The future is moved into the lambda, so the thread owns it. The thread reports through
    // `held` once it has the lock, then keeps the lock until `release` is fulfilled.
    std::thread holder{[&, released = release.get_future()] {
        std::lock_guard lock{cs_main};
        held.set_value();
        released.wait();
    }};
    // Without this handshake the events could be delivered before the other thread owned cs_main,
    // and the test would pass without proving anything.
    held.get_future().wait();
    signals.BlockConnected(kernel::ChainstateRole{}, block, index);
    signals.BlockDisconnected(block, index);
    // Keeps what had arrived while the lock was still held. The final check uses this copy and not
    // a later Calls(), so events that come through only after the release do not count.
    std::vector<std::string> arrived;
    // Bounded, so a receiver stuck behind the lock fails instead of hanging; the lock goes on every path.
    for (const auto deadline{std::chrono::steady_clock::now() + 60s}; std::chrono::steady_clock::now() < deadline;) {
        // Polls instead of syncing with the queue, because a sync would hang along with a receiver
        // stuck on cs_main.
        arrived = receiver->Calls();
        if (arrived.size() == 2) break;
        std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    holder.join();
    signals.SyncWithValidationInterfaceQueue();

    const std::string text{index->GetBlockHash().ToString() + " 2 " + block->GetHash().ToString()};
    EXPECT_EQ(arrived, (std::vector<std::string>{"connected normal " + text, "disconnected " + text}));
}

/** What a receiver reads of a block: its place in the chain and its data, not its place on disk. */
class BlockFieldsReceiver : public interfaces::Chain::Notifications
{
public:
    void blockConnected(const kernel::ChainstateRole&, const interfaces::BlockInfo& block) override { Take(block); }
    void blockDisconnected(const interfaces::BlockInfo& block) override { Take(block); }

    // prev_hash and data are copied as pointers and read after the callback has returned, so what
    // they point to must outlive the event. The test's rows keep the blocks alive.
    struct Fields {
        uint256 hash;
        const uint256* prev_hash;
        int height;
        unsigned chain_time_max;
        const CBlock* data;
    };
    // Has no lock: the queue thread writes it, and the test reads it only after syncing with the
    // queue.
    std::vector<Fields> taken;

private:
    void Take(const interfaces::BlockInfo& block) { taken.push_back({block.hash, block.prev_hash, block.height, block.chain_time_max, block.data}); }
};

TEST_F(ChainNotifications, ReceiversGetEachBlocksPlaceInTheChainAndItsData)
{
    const auto receiver{std::make_shared<BlockFieldsReceiver>()};
    const std::unique_ptr<interfaces::Handler> handler{chain->subscribeNotifications(receiver)};
    struct Row {
        CBlockIndex* index;
        std::shared_ptr<const CBlock> block;
    };
    const std::vector<Row> rows{{fx.tip->pprev, std::make_shared<const CBlock>(blocks[0])}, {fx.tip, std::make_shared<const CBlock>(blocks[1])}};
    for (const Row& row : rows) {
        signals.BlockConnected(kernel::ChainstateRole{}, row.block, row.index);
        signals.BlockDisconnected(row.block, row.index);
    }
    signals.SyncWithValidationInterfaceQueue();
    // Each row fires a connect and a disconnect, so two rows give four entries. It is a fatal
    // check because the loop below indexes rows by entry.
    ASSERT_EQ(receiver->taken.size(), 2 * rows.size());
    for (size_t i = 0; i < receiver->taken.size(); ++i) {
        // Entries 0 and 1 belong to row 0 at height 1, entries 2 and 3 to row 1 at height 2.
        const Row& row{rows[i / 2]};
        const BlockFieldsReceiver::Fields& got{receiver->taken[i]};
        EXPECT_EQ(got.hash, row.index->GetBlockHash()) << i;
        // Fatal, since the next line dereferences the pointer. Both rows have a parent; for the
        // first it is the genesis block.
        ASSERT_NE(got.prev_hash, nullptr) << i;
        EXPECT_EQ(*got.prev_hash, row.index->pprev->GetBlockHash()) << i;
        EXPECT_EQ(got.height, row.index->nHeight) << i;
        EXPECT_EQ(got.chain_time_max, row.index->nMaxTime) << i;
        // Compares addresses: the receiver must see the very block object that was signalled, not
        // a copy.
        EXPECT_EQ(got.data, row.block.get()) << i;
    }
}

TEST(ChainReplay, OneCallPerPoolEntryInPoolOrderOnTheCallersThread)
{
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    // No signals are set and no scheduler exists here, so a replay has to call the receiver
    // directly.
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool);
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    RecordingReceiver receiver;
    chain->replayMempoolTransactions(receiver);
    // An empty pool yields no calls, and it leaves the receiver clean for the comparison at the
    // end.
    EXPECT_TRUE(receiver.Calls().empty());

    for (const CAmount value : {50'000, 60'000, 70'000}) {
        // Each transaction spends its own new coin and leaves 1000 as the fee, for example 50,000
        // in and 49,000 out.
        const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(value)}, {value - 1000}))};
        ASSERT_EQ(accept.Accept(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    std::vector<std::string> expected;
    {
        // The pool is read under its mutex, and the inner scope releases it before the replay goes
        // over the same pool. The expected order is taken from AllEntries(), not from the order of
        // acceptance.
        std::lock_guard lock{accept.pool->m_pool_mutex};
        for (const CTxMemPoolEntry* entry : accept.pool->AllEntries()) expected.push_back("added " + entry->GetTx().GetHash().ToString());
    }
    chain->replayMempoolTransactions(receiver);
    EXPECT_EQ(receiver.Calls(), expected);
    for (const std::thread::id id : receiver.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
