/*
 * Checks how ValidationSignals registers listeners and delivers events to them. SignalsFixture
 * supplies a scheduler, the signals built on it and a CallLog, into which RecordingListener writes
 * what reached it and on which thread. Some events reach listeners inside the firing call; others
 * wait in a queue until a service thread or FlushQueuedCallbacks runs them, so a test uses either
 * StartService or an explicit flush. Hooks inside the listeners call back into the signals to
 * cover registration changes, nesting and waiting across threads. A raw listener has to be
 * unregistered before it is destroyed if events can still reach it.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <rpc/submitblock_state_catcher.h>
#include <scheduler.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Thread-safe record of what ran, in order, and on which thread. */
class CallLog
{
public:
    void Add(const std::string& what)
    {
        // One lock covers both vectors, so entry i of m_calls and entry i of m_threads describe
        // the same call.
        const std::lock_guard lock{m_mutex};
        m_calls.push_back(what);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }
    std::vector<std::thread::id> Threads() const
    {
        const std::lock_guard lock{m_mutex};
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::thread::id> m_threads;
};

/** Records every event it receives as "<name>:<event>"; an optional hook runs inside each call. */
class RecordingListener : public CValidationInterface
{
public:
    RecordingListener(std::string name, CallLog& log) : m_name{std::move(name)}, m_log{log} {}

    std::function<void()> on_call;

    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { Record("UpdatedBlockTip"); }
    void ActiveTipChange(const CBlockIndex&, bool) override { Record("ActiveTipChange"); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) override { Record("TransactionAddedToMempool"); }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t) override { Record("TransactionRemovedFromMempool"); }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>&, unsigned int) override { Record("MempoolTransactionsRemovedForBlock"); }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override { Record("BlockConnected"); }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) override { Record("BlockDisconnected"); }
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) override { Record("ChainStateFlushed"); }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState&) override { Record("BlockChecked"); }
    void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&) override { Record("NewPoWValidBlock"); }

private:
    void Record(const std::string& event)
    {
        // The hook runs before the entry is written. An event fired from the hook is therefore
        // logged ahead of the outer one, and an entry written after the hook unregistered the
        // listener shows that the call still ran to its end.
        if (on_call) on_call();
        m_log.Add(m_name + ":" + event);
    }

    std::string m_name;
    CallLog& m_log;
};

/** Sets a flag when destroyed. */
class DestructionFlag : public CValidationInterface
{
public:
    explicit DestructionFlag(bool& destroyed) : m_destroyed{destroyed} {}
    // Writes through the reference, so the flag has to live longer than the listener, also when
    // the signals are its last owner.
    ~DestructionFlag() override { m_destroyed = true; }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState&) override { ++calls; }
    int calls{0};

private:
    bool& m_destroyed;
};

std::shared_ptr<const CBlock> MakeBlock(uint32_t nonce)
{
    auto block{std::make_shared<CBlock>()};
    // The nonce is the only header field set, so different nonces give different block hashes and
    // equal nonces give equal ones.
    block->nNonce = nonce;
    return block;
}

CTransactionRef MakeTx(uint32_t lock_time)
{
    CMutableTransaction tx;
    tx.vin.emplace_back();
    tx.vout.emplace_back();
    // The lock time is part of the hashed data, so it tells otherwise equal transactions apart.
    // Calling MakeTx(1) twice gives two objects with the same txid.
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

/** Signals on a scheduler that nobody services until StartService: queued events wait for a flush. */
class SignalsFixture : public ::testing::Test
{
protected:
    CScheduler scheduler;
    // Declared after the scheduler that its task runner refers to, so it would be destroyed first
    // even without the reset in TearDown.
    std::unique_ptr<ValidationSignals> signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler))};
    CallLog log;

    // Starts the one thread that serves the queue and returns only when the scheduler reports it
    // as servicing, so a later wait for the queue has someone to run it.
    void StartService()
    {
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    }

    void TearDown() override
    {
        // Waiting for the queue needs a running service thread; without one it would not end. Such
        // tests skip the wait and their pending callbacks go with signals.reset(). With a thread,
        // leftover callbacks run here, after the test body's locals are gone, so they must not use
        // those.
        if (scheduler.serviceThread.joinable()) {
            signals->SyncWithValidationInterfaceQueue();
            scheduler.stopAndJoin();
        }
        signals.reset();
    }

    // BlockChecked is delivered inside the call, so tests built on it need neither a service
    // thread nor a flush.
    void FireChecked() { signals->BlockChecked(MakeBlock(1), BlockValidationState{}); }
};

using ValidationSignalsRegistration = SignalsFixture;

TEST_F(ValidationSignalsRegistration, KeepsFirstPositionAndOneEntryPerListener)
{
    RecordingListener a{"A", log}, b{"B", log}, never{"N", log};
    signals->RegisterValidationInterface(&a);
    signals->RegisterValidationInterface(&b);
    // A is already listed, so it keeps its place ahead of B and is still called once per event.
    signals->RegisterValidationInterface(&a);
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "B:BlockChecked"}));

    signals->UnregisterValidationInterface(&never); // never registered: nothing changes
    signals->UnregisterValidationInterface(&a);     // one unregistration removes both registrations
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "B:BlockChecked", "B:BlockChecked"}));

    signals->RegisterValidationInterface(&a);
    signals->UnregisterAllListeners();
    FireChecked();
    // Still the three earlier entries: A and B from the first firing, B from the second. This
    // firing found nobody.
    EXPECT_EQ(log.Calls().size(), 3u);
    // The index was emptied too: registering again makes a fresh entry at the end.
    signals->RegisterValidationInterface(&b);
    signals->RegisterValidationInterface(&a);
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "B:BlockChecked", "B:BlockChecked", "B:BlockChecked", "A:BlockChecked"}));
}

TEST_F(ValidationSignalsRegistration, DeletesOnlySharedListenersWhenTheirEntryGoes)
{
    bool raw_destroyed{false};
    DestructionFlag raw{raw_destroyed};
    signals->RegisterValidationInterface(&raw);

    bool shared_destroyed{false};
    auto shared{std::make_shared<DestructionFlag>(shared_destroyed)};
    DestructionFlag* const shared_raw{shared.get()};
    signals->RegisterSharedValidationInterface(shared);
    shared.reset(); // the entry is now the only owner
    FireChecked();
    EXPECT_FALSE(shared_destroyed);
    EXPECT_EQ(shared_raw->calls, 1);
    signals->UnregisterValidationInterface(shared_raw);
    EXPECT_TRUE(shared_destroyed);

    bool kept_destroyed{false};
    signals->RegisterSharedValidationInterface(std::make_shared<DestructionFlag>(kept_destroyed));
    // TearDown resets the pointer again, which does nothing on an empty one. It does not use
    // signals otherwise here, because no service thread was started.
    signals.reset();
    EXPECT_TRUE(kept_destroyed); // destroyed with the signals' entries
    // A listener registered by raw pointer stays with its owner. This one lives on the stack, so
    // deleting it would be undefined behavior.
    EXPECT_FALSE(raw_destroyed);
    EXPECT_EQ(raw.calls, 1);
}

TEST_F(ValidationSignalsRegistration, StateCatcherCopiesOnlyItsAwaitedBlock)
{
    const std::shared_ptr<const CBlock> awaited{MakeBlock(7)};
    // The catcher is given only the hash of nonce 7, so the event for the block with nonce 8 must
    // leave its outcome untouched.
    auto catcher{std::make_shared<submitblock_StateCatcher>(awaited->GetHash())};
    signals->RegisterSharedValidationInterface(catcher);

    BlockValidationState other_state;
    other_state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "other block");
    signals->BlockChecked(MakeBlock(8), other_state);
    const submitblock_StateCatcher::CheckedOutcome before{catcher->Outcome()};
    EXPECT_FALSE(before.found);
    // A default state counts as valid, so found is what tells a block not yet seen from an
    // accepted one.
    EXPECT_TRUE(before.state.IsValid());
    EXPECT_EQ(before.state.GetResult(), BlockValidationResult::BLOCK_UNSET);
    EXPECT_EQ(before.state.GetRejectReason(), "");

    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    signals->BlockChecked(awaited, state);
    const submitblock_StateCatcher::CheckedOutcome after{catcher->Outcome()};
    EXPECT_TRUE(after.found);
    EXPECT_TRUE(after.state.IsInvalid());
    EXPECT_EQ(after.state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(after.state.GetRejectReason(), "bad-txnmrklroot");
    EXPECT_EQ(after.state.GetDebugMessage(), "hashMerkleRoot mismatch");
    signals->UnregisterSharedValidationInterface(catcher);
}

using ValidationSignalsDeliveryPass = SignalsFixture;

TEST_F(ValidationSignalsDeliveryPass, SelfUnregisteringListenerFinishesAndGetsNoLaterEvent)
{
    RecordingListener a{"A", log}, b{"B", log};
    // Unregistering from inside the listener's own call must not wait for that call to end, or
    // this firing would never return.
    a.on_call = [&] { signals->UnregisterValidationInterface(&a); };
    signals->RegisterValidationInterface(&a);
    signals->RegisterValidationInterface(&b);
    FireChecked();
    FireChecked();
    // A's record is written after its unregistration: its call ran to the end.
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "B:BlockChecked", "B:BlockChecked"}));
}

TEST_F(ValidationSignalsDeliveryPass, ListenerRegisteredDuringACallGetsTheCurrentEvent)
{
    RecordingListener a{"A", log}, late{"Late", log};
    // Late is appended behind A while the pass is under way, and the pass reaches it before it
    // ends.
    a.on_call = [&] { signals->RegisterValidationInterface(&late); };
    signals->RegisterValidationInterface(&a);
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "Late:BlockChecked"}));
}

TEST_F(ValidationSignalsDeliveryPass, ListenerUnregisteredDuringAnotherCallIsSkipped)
{
    RecordingListener a{"A", log}, b{"B", log}, c{"C", log};
    // B is removed after the pass began but before its turn. The pass must skip it and still find
    // its way to C.
    a.on_call = [&] { signals->UnregisterValidationInterface(&b); };
    signals->RegisterValidationInterface(&a);
    signals->RegisterValidationInterface(&b);
    signals->RegisterValidationInterface(&c);
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:BlockChecked", "C:BlockChecked"}));
}

using ValidationSignalsDelivery = SignalsFixture;

TEST_F(ValidationSignalsDelivery, QueuedEventsRunOnTheSchedulerInFiringOrderOneAtATime)
{
    TestBlockTree tree;
    CBlockIndex* const tip{tree.Extend(nullptr, 3)};
    RecordingListener a{"A", log};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // fetch_add returns the earlier value, so anything but 0 means another call to A is still
    // inside. The pause widens the window in which a second thread would be noticed.
    a.on_call = [&] {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(1ms);
        running.fetch_sub(1);
    };
    signals->RegisterValidationInterface(&a);
    StartService();
    const std::thread::id scheduler_thread{scheduler.serviceThread.get_id()};

    const auto block{MakeBlock(1)};
    signals->UpdatedBlockTip(tip, nullptr, false);
    signals->TransactionAddedToMempool(NewMempoolTransactionInfo{MakeTx(1), 100, 200, 3, false, false, true, true}, 1);
    signals->CallFunctionInValidationInterfaceQueue([&] { log.Add("fn:1"); });
    signals->TransactionRemovedFromMempool(MakeTx(1), MemPoolRemovalReason::BLOCK, 2);
    signals->MempoolTransactionsRemovedForBlock({}, 3);
    signals->BlockConnected(kernel::ChainstateRole{}, block, tip);
    signals->CallFunctionInValidationInterfaceQueue([&] { log.Add("fn:2"); });
    signals->BlockDisconnected(block, tip);
    signals->ChainStateFlushed(kernel::ChainstateRole{}, BuildLocator(tip));
    // Returns after the nine callbacks queued above have run, so the log is complete and the hook
    // no longer uses this test's locals.
    signals->SyncWithValidationInterfaceQueue();

    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:UpdatedBlockTip", "A:TransactionAddedToMempool", "fn:1",
                                                     "A:TransactionRemovedFromMempool", "A:MempoolTransactionsRemovedForBlock",
                                                     "A:BlockConnected", "fn:2", "A:BlockDisconnected", "A:ChainStateFlushed"}));
    for (const std::thread::id& thread : log.Threads()) EXPECT_EQ(thread, scheduler_thread);
    EXPECT_FALSE(overlapped);
    signals->UnregisterValidationInterface(&a);
}

TEST_F(ValidationSignalsDelivery, ImmediateEventsHaveRunOnTheFiringThreadWhenTheCallReturns)
{
    TestBlockTree tree;
    CBlockIndex* const tip{tree.Extend(nullptr, 2)};
    RecordingListener a{"A", log};
    signals->RegisterValidationInterface(&a);
    // Nobody serves the queue, so only events delivered at once can have arrived.
    signals->ActiveTipChange(*tip, false);
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:ActiveTipChange"}));
    signals->BlockChecked(MakeBlock(1), BlockValidationState{});
    EXPECT_EQ(log.Calls().size(), 2u);
    signals->NewPoWValidBlock(tip, MakeBlock(1));
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:ActiveTipChange", "A:BlockChecked", "A:NewPoWValidBlock"}));
    for (const std::thread::id& thread : log.Threads()) EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(signals->PendingCallbackCount(), 0u);
}

TEST_F(ValidationSignalsDelivery, ABlockEventsListenerSeesTheBlockEventsQueuedAfterItsOwn)
{
    TestBlockTree tree;
    CBlockIndex* const tip{tree.Extend(nullptr, 2)};
    RecordingListener a{"A", log};
    std::vector<size_t> pending_at_call;
    a.on_call = [&] { pending_at_call.push_back(signals->PendingBlockEventCount()); };
    signals->RegisterValidationInterface(&a);
    const auto block{MakeBlock(1)};
    signals->BlockConnected(kernel::ChainstateRole{}, block, tip);
    signals->TransactionAddedToMempool(NewMempoolTransactionInfo{MakeTx(1), 100, 200, 3, false, false, true, true}, 1);
    signals->BlockConnected(kernel::ChainstateRole{}, block, tip);
    signals->CallFunctionInValidationInterfaceQueue([] {});
    signals->BlockDisconnected(block, tip);
    // Other events are not counted, and the one being delivered no longer is.
    EXPECT_EQ(signals->PendingBlockEventCount(), 3u);
    signals->FlushQueuedCallbacks();
    // Three block events are queued. The first BlockConnected sees the 2 behind it, the mempool
    // event still sees 2, the second BlockConnected sees 1 and BlockDisconnected sees 0. The plain
    // function calls no listener and so adds no entry.
    EXPECT_EQ(pending_at_call, (std::vector<size_t>{2, 2, 1, 0}));
    EXPECT_EQ(signals->PendingBlockEventCount(), 0u);
    signals->UnregisterValidationInterface(&a);
}

TEST_F(ValidationSignalsDelivery, PendingCountSkipsTheRunningCallbackAndSyncWaitsOnlyForEarlierOnes)
{
    // first_started tells the test that the first callback is running. The two gates hold the
    // first and the last callback until their promises are fulfilled, so the order of steps does
    // not depend on timing.
    std::promise<void> first_started, release_first, release_last;
    std::shared_future<void> first_gate{release_first.get_future().share()};
    std::shared_future<void> last_gate{release_last.get_future().share()};
    std::atomic<bool> first_done{false}, last_done{false};
    StartService();

    signals->CallFunctionInValidationInterfaceQueue([&] {
        first_started.set_value();
        first_gate.wait();
        first_done = true;
    });
    first_started.get_future().wait();
    signals->CallFunctionInValidationInterfaceQueue([] {});
    EXPECT_EQ(signals->PendingCallbackCount(), 1u); // the running one does not count

    std::atomic<bool> sync_returned{false};
    // Both start with the opposite of the expected value, so the checks after the join also prove
    // that the thread wrote them. Plain bools are enough, because join orders the writes before
    // the reads.
    bool first_done_at_return{false}, last_done_at_return{true};
    std::thread syncer{[&] {
        signals->SyncWithValidationInterfaceQueue();
        first_done_at_return = first_done;
        last_done_at_return = last_done;
        sync_returned = true;
    }};
    while (signals->PendingCallbackCount() < 2) std::this_thread::yield(); // the empty one and the sync's own
    // Queued only after the count reached 2, that is after the sync's own entry, so the sync need
    // not wait for it. Pending are now the empty callback, the sync's and this one, which makes 3.
    signals->CallFunctionInValidationInterfaceQueue([&] {
        last_gate.wait();
        last_done = true;
    });
    EXPECT_EQ(signals->PendingCallbackCount(), 3u);
    EXPECT_FALSE(sync_returned);

    release_first.set_value();
    syncer.join(); // returns although the callback queued after it is still blocked
    EXPECT_TRUE(first_done_at_return);
    EXPECT_FALSE(last_done_at_return);
    release_last.set_value();
    signals->SyncWithValidationInterfaceQueue(); // the last callback reads this test's locals
    EXPECT_TRUE(last_done);
}

TEST_F(ValidationSignalsDelivery, BoundedWaitReturnsOnceTheQueueIsWithinTheBoundNotWhenItIsEmpty)
{
    // Five queued behind one running gives six callbacks, numbered 0 to 5, each with a gate and a
    // done flag of its own.
    constexpr size_t QUEUED{5};
    std::promise<void> first_started;
    std::vector<std::promise<void>> releases(QUEUED + 1);
    std::vector<std::shared_future<void>> gates;
    for (auto& release : releases) gates.push_back(release.get_future().share());
    std::vector<std::atomic<bool>> done(QUEUED + 1);
    StartService();
    signals->CallFunctionInValidationInterfaceQueue([&] {
        first_started.set_value();
        gates[0].wait();
        done[0] = true;
    });
    first_started.get_future().wait();
    for (size_t i = 1; i <= QUEUED; ++i) {
        // i is captured by value because the loop variable changes and is gone before the callback
        // runs. The objects captured by reference stay alive until the final sync.
        signals->CallFunctionInValidationInterfaceQueue([&, i] {
            gates[i].wait();
            done[i] = true;
        });
    }
    ASSERT_EQ(signals->PendingCallbackCount(), QUEUED);
    // Five queued plus one running is 6, equal to the bound. If this call waited it would hang the
    // test, as no gate is open yet.
    signals->WaitForPendingCallbacksAtMost(QUEUED + 1); // within the bound, the running one counted: no wait at all

    std::atomic<bool> returned{false};
    std::thread producer{[&] {
        signals->WaitForPendingCallbacksAtMost(2);
        returned = true;
    }};
    // Each release lets one more callback finish; a running one counts until it has finished, so
    // the fourth to finish leaves two pending: the one running and the one behind it.
    for (size_t i = 0; i < 4; ++i) {
        // At the last check, i = 3, only gates 0 to 2 are open, so callbacks 3, 4 and 5 are
        // unfinished. Three is above the bound of 2, so the producer cannot have returned,
        // whatever the timing.
        EXPECT_FALSE(returned) << "returned with " << signals->PendingCallbackCount() << " queued";
        releases[i].set_value();
    }
    producer.join();
    EXPECT_TRUE(done[3]);
    EXPECT_FALSE(done[4]); // running, held at its gate
    EXPECT_FALSE(done[5]);
    // This count leaves out the running callback, unlike the bounded wait, so with 4 held at its
    // gate only 5 is left to count.
    EXPECT_LE(signals->PendingCallbackCount(), 1u);
    // The remaining gates must be opened and the queue drained before the promises and flags go
    // out of scope.
    for (size_t i = 4; i <= QUEUED; ++i) releases[i].set_value();
    signals->SyncWithValidationInterfaceQueue();
    for (const auto& flag : done) EXPECT_TRUE(flag);
}

TEST_F(ValidationSignalsDelivery, FlushRunsPendingCallbacksOnTheCaller)
{
    RecordingListener a{"A", log};
    signals->RegisterValidationInterface(&a);
    signals->MempoolTransactionsRemovedForBlock({}, 9);
    signals->CallFunctionInValidationInterfaceQueue([&] { log.Add("fn"); });
    EXPECT_EQ(signals->PendingCallbackCount(), 2u);
    EXPECT_TRUE(log.Calls().empty());
    signals->FlushQueuedCallbacks();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:MempoolTransactionsRemovedForBlock", "fn"}));
    for (const std::thread::id& thread : log.Threads()) EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(signals->PendingCallbackCount(), 0u);
    signals->UnregisterValidationInterface(&a);
}

TEST_F(ValidationSignalsDelivery, DestructionDropsPendingCallbacksUnrun)
{
    bool ran{false};
    signals->CallFunctionInValidationInterfaceQueue([&] { ran = true; });
    signals.reset();
    EXPECT_FALSE(ran);
}

class ValidationSignalsLog : public SignalsFixture
{
protected:
    LogCapture capture;

    /** The recorded lines with the category prefix removed. */
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (std::string line : capture.lines()) {
            // The prefix is removed only at the start of a line, then trailing newlines go, so
            // expectations compare the message alone. An empty message is kept as an empty string
            // instead of being dropped, which the test with the category off relies on.
            const std::string prefix{"[validation] "};
            if (line.starts_with(prefix)) line.erase(0, prefix.size());
            while (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(ValidationSignalsLog, WritesEachEventsLineOnFiringAndInItsCallback)
{
    ASSERT_TRUE(capture.started());
    TestBlockTree tree;
    CBlockIndex* const tip{tree.Extend(nullptr, 6)};
    const std::string tip_hash{tip->GetBlockHash().ToString()};
    const CTransactionRef tx{MakeTx(5)};
    const auto block{MakeBlock(3)};
    const std::string block_hash{block->GetHash().ToString()};
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length");
    {
        // The category is on for this scope only, and the flush stands inside it so that the
        // queued callbacks log too.
        const LogCategoryOn on{KXLog::VALIDATION};
        signals->UpdatedBlockTip(tip, nullptr, false);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Enqueuing UpdatedBlockTip: new block hash=" + tip_hash + " fork block hash=null (in IBD=false)"}));
        signals->ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
        signals->MempoolTransactionsRemovedForBlock({}, 7);
        signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::CONFLICT, 1);
        signals->BlockChecked(block, BlockValidationState{});
        signals->BlockChecked(block, invalid);
        signals->ActiveTipChange(*tip, false);
        signals->FlushQueuedCallbacks();
    }
    const std::string removed{"TransactionRemovedFromMempool: txid=" + tx->GetHash().ToString() + " wtxid=" + tx->GetWitnessHash().ToString() + " reason=conflict"};
    // Queued events appear twice: with Enqueuing when fired, then without it when the flush runs
    // them in the same order. BlockChecked and ActiveTipChange run at once and have a single line
    // per firing, between the two groups. The tip is the sixth entry of a chain that starts at
    // height 0, hence height 5.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Enqueuing UpdatedBlockTip: new block hash=" + tip_hash + " fork block hash=null (in IBD=false)",
                           "Enqueuing ChainStateFlushed: block hash=null",
                           "Enqueuing MempoolTransactionsRemovedForBlock: block height=7 txs removed=0",
                           "Enqueuing " + removed,
                           "BlockChecked: block hash=" + block_hash + " state=Valid",
                           "BlockChecked: block hash=" + block_hash + " state=bad-blk-length",
                           "ActiveTipChange: new block hash=" + tip_hash + " block height=5",
                           "UpdatedBlockTip: new block hash=" + tip_hash + " fork block hash=null (in IBD=false)",
                           "ChainStateFlushed: block hash=null",
                           "MempoolTransactionsRemovedForBlock: block height=7 txs removed=0",
                           removed,
                       }));
}

TEST_F(ValidationSignalsLog, FormatsNothingWhileTheCategoryIsOff)
{
    ASSERT_TRUE(capture.started());
    // An entry without a stored hash stops the program when its hash is read: with the category
    // off firing must not format, so it must not read it.
    CBlockIndex no_hash;
    no_hash.nHeight = 4;
    RecordingListener a{"A", log};
    signals->RegisterValidationInterface(&a);
    signals->UpdatedBlockTip(&no_hash, nullptr, true);
    signals->ActiveTipChange(no_hash, true);
    EXPECT_TRUE(capture.lines().empty());
    {
        // On while the callback runs: it logs the text that was never formatted.
        const LogCategoryOn on{KXLog::VALIDATION};
        signals->FlushQueuedCallbacks();
    }
    // One empty line: the callback logs the text prepared at firing instead of formatting it anew,
    // so the missing hash is not read here either.
    EXPECT_EQ(Lines(), (std::vector<std::string>{""}));
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"A:ActiveTipChange", "A:UpdatedBlockTip"}));
    signals->UnregisterValidationInterface(&a);
}

/** Throws from every event until told otherwise. */
class ThrowingListener : public RecordingListener
{
public:
    using RecordingListener::RecordingListener;
    // Both overrides record before they throw, so the log shows that the listener was reached.
    // Events that are not overridden keep the base class behaviour and do not throw.
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        RecordingListener::BlockChecked(block, state);
        throw std::runtime_error{"listener failed"};
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        RecordingListener::BlockConnected(role, block, index);
        throw std::runtime_error{"listener failed"};
    }
};

using ValidationSignalsFailure = SignalsFixture;

TEST_F(ValidationSignalsFailure, ThrowingListenerEndsThePassAndGivesItsHoldBack)
{
    TestBlockTree tree;
    CBlockIndex* const tip{tree.Extend(nullptr, 1)};
    {
        auto thrower{std::make_unique<ThrowingListener>("T", log)};
        RecordingListener b{"B", log};
        signals->RegisterValidationInterface(thrower.get());
        signals->RegisterValidationInterface(&b);

        // At once: the firing caller gets the exception; B is not reached.
        EXPECT_THROW(FireChecked(), std::runtime_error);
        // Queued: the runner gets it.
        signals->BlockConnected(kernel::ChainstateRole{}, MakeBlock(1), tip);
        EXPECT_THROW(signals->FlushQueuedCallbacks(), std::runtime_error);
        EXPECT_EQ(log.Calls(), (std::vector<std::string>{"T:BlockChecked", "T:BlockConnected"}));

        // Its owner unregisters and destroys it; with a kept hold it would stay listed.
        signals->UnregisterValidationInterface(thrower.get());
        thrower.reset();
        FireChecked();
        signals->BlockConnected(kernel::ChainstateRole{}, MakeBlock(1), tip);
        signals->FlushQueuedCallbacks();
        // B has a single BlockConnected, from the second firing: the event whose pass was cut
        // short by the exception is not delivered again.
        EXPECT_EQ(log.Calls(), (std::vector<std::string>{"T:BlockChecked", "T:BlockConnected", "B:BlockChecked", "B:BlockConnected"}));
        signals->UnregisterValidationInterface(&b);
    }
}

using ValidationSignalsUnregister = SignalsFixture;

// A raw listener's owner destroys it once unregistration returns, so that return must wait for a
// delivery still inside it on another thread; a shared listener keeps itself alive and need not.
TEST_F(ValidationSignalsUnregister, RawListenersAreWaitedForAndSharedOnesAreNot)
{
    for (const bool shared : {false, true}) {
        // Each round runs a delivery on one thread and the unregistration on another. The gate
        // keeps the delivery inside the listener until the test has seen whether the
        // unregistration came back.
        SCOPED_TRACE(shared ? "shared" : "raw");
        auto listener{std::make_shared<RecordingListener>("L", log)};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
        std::atomic<bool> unregistered{false};
        std::atomic<bool> returned_inside{false};
        // The flag sits behind a shared_ptr because std::function needs a copyable callable and an
        // atomic cannot be copied. exchange(false) gives true only the first time, so a later call
        // would return early and not set the promise twice, which would throw.
        listener->on_call = [&, first = std::make_shared<std::atomic<bool>>(true)] {
            if (!first->exchange(false)) return;
            entered.set_value();
            released.wait();
            // Read while still inside the delivery, so it is true only if the unregistration has
            // already returned.
            if (unregistered.load()) returned_inside = true;
        };
        if (shared) {
            signals->RegisterSharedValidationInterface(listener);
        } else {
            signals->RegisterValidationInterface(listener.get());
        }
        std::thread firing{[&] { FireChecked(); }};
        entered.get_future().wait();
        // launch::async forces a thread of its own. A deferred task would not start before get(),
        // and wait_for would report deferred.
        auto unregistering{std::async(std::launch::async, [&] {
            if (shared) {
                signals->UnregisterSharedValidationInterface(listener);
            } else {
                signals->UnregisterValidationInterface(listener.get());
            }
            unregistered = true;
        })};
        if (shared) {
            // The 60 seconds are only an upper limit for the shared case. For the raw listener the
            // timeout after 200 ms is the expected result, as its unregistration must still be
            // waiting.
            EXPECT_EQ(unregistering.wait_for(60s), std::future_status::ready);
        } else {
            EXPECT_EQ(unregistering.wait_for(200ms), std::future_status::timeout);
        }
        release.set_value();
        unregistering.get();
        firing.join();
        EXPECT_EQ(returned_inside.load(), shared);
        // Gone for later events either way.
        const size_t calls{log.Calls().size()};
        listener.reset();
        FireChecked();
        EXPECT_EQ(log.Calls().size(), calls);
    }
}

TEST_F(ValidationSignalsUnregister, FromInsideItsOwnDeliveriesDoesNotWaitForThem)
{
    // Two deliveries to it on this thread at once: the outer pass fires the inner one, which
    // unregisters it.
    RecordingListener listener{"L", log};
    int depth{0};
    // Depth 1 is the outer call, which fires again; the inner call at depth 2 unregisters. Waiting
    // for either call would block this thread on itself. The inner entry is logged first, then the
    // outer one, and the second FireChecked finds no listener.
    listener.on_call = [&] {
        if (++depth == 1) {
            FireChecked();
        } else {
            signals->UnregisterValidationInterface(&listener);
        }
    };
    signals->RegisterValidationInterface(&listener);
    FireChecked();
    FireChecked();
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"L:BlockChecked", "L:BlockChecked"}));
}

TEST(ValidationSignalsListener, DeletingThroughTheInterfaceRunsTheDerivedDestructor)
{
    bool destroyed{false};
    // Deleting through the base pointer reaches ~DestructionFlag only if the interface's
    // destructor is virtual.
    CValidationInterface* const listener{new DestructionFlag{destroyed}};
    delete listener;
    EXPECT_TRUE(destroyed);
}

TEST(ValidationSignalsDeathTest, NullRunnerStops)
{
    // The pattern is matched against the error output of the dying process, so the message has to
    // contain task_runner.
    EXPECT_DEATH(ValidationSignals{nullptr}, "task_runner");
}

TEST(ValidationSignalsDeathTest, SyncFromAQueuedCallbackStopsInsteadOfWaitingForEver)
{
    // The statement runs in a child process. Its callback makes the queue's own thread wait for
    // the queue, which could not end, so the program has to stop. Otherwise the main thread leaves
    // after 60 seconds through _Exit(0), which skips the destructors and does not count as a
    // death.
    EXPECT_DEATH(
        {
            CScheduler scheduler;
            ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
            scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
            std::promise<void> never;
            signals.CallFunctionInValidationInterfaceQueue([&] { signals.SyncWithValidationInterfaceQueue(); });
            // Bounded, so a missing check fails the test instead of hanging it.
            never.get_future().wait_for(60s);
            std::_Exit(0);
        },
        "RunsQueueOnThisThread");
}

TEST(ValidationSignalsSync, WorksFromAnyOtherThreadWhileTheQueueIsBusy)
{
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            // Each thread waits after every callback it queues, so up to four syncs are in
            // progress at a time. Four threads with 50 rounds give the 200 expected below.
            for (int i = 0; i < 50; i++) {
                signals.CallFunctionInValidationInterfaceQueue([&] { ++ran; });
                signals.SyncWithValidationInterfaceQueue();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ran.load(), 200);
    // The service thread has to end before signals and then scheduler are destroyed, since it may
    // still be using both.
    scheduler.stopAndJoin();
}

} // namespace
