// Validation events: CValidationInterface, the listener with one operation per event, and
// ValidationSignals, the node's single event bus. Seven events are queued on a serial task runner
// and delivered one at a time in firing order; ActiveTipChange, BlockChecked and NewPoWValidBlock
// are delivered at once on the firing thread. Every ValidationSignals operation may be called from
// any thread; the listener list's mutex is never held while a listener runs.
#ifndef ZELTAR_VALIDATIONINTERFACE_H
#define ZELTAR_VALIDATIONINTERFACE_H

#include <kernel/chainstate_role.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockIndex;
struct CBlockLocator;

namespace util {
class TaskRunnerInterface;
} // namespace util

/**
 * A listener overrides only the events it needs; the rest keep the empty defaults. Events delivered
 * at once may reach a listener on another thread while it handles a queued one: listeners guard
 * their own state.
 */
class CValidationInterface
{
public:
    /** A new active tip; the fork point is null when the old tip was an ancestor. */
    virtual void UpdatedBlockTip(const CBlockIndex* /*pindexNew*/, const CBlockIndex* /*pindexFork*/, bool /*fInitialDownload*/) {}
    virtual void ActiveTipChange(const CBlockIndex& /*new_tip*/, bool /*is_ibd*/) {}
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& /*tx*/, uint64_t /*mempool_sequence*/) {}
    virtual void TransactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/, uint64_t /*mempool_sequence*/) {}
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& /*txs_removed_for_block*/, unsigned int /*nBlockHeight*/) {}
    virtual void BlockConnected(const kernel::ChainstateRole& /*role*/, const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/) {}
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/) {}
    virtual void ChainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    virtual void BlockChecked(const std::shared_ptr<const CBlock>& /*block*/, const BlockValidationState& /*state*/) {}
    virtual void NewPoWValidBlock(const CBlockIndex* /*pindex*/, const std::shared_ptr<const CBlock>& /*block*/) {}

    // Virtual so a listener deleted through this interface runs its own destructor.
    virtual ~CValidationInterface() = default;
};

class ValidationSignalsImpl;

class ValidationSignals
{
public:
    /** A null runner stops the program. The node passes a SerialTaskRunner on its scheduler. */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /**
     * Drops pending callbacks unrun, then the entries (and listeners they alone own). Queued
     * callbacks refer to this object: its owner drains or stops the queue first.
     */
    ~ValidationSignals();
    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** The caller keeps ownership; the signals never delete a raw-pointer listener. */
    void RegisterValidationInterface(CValidationInterface* callbacks);
    /** A second registration keeps the first entry, its place and its holds. */
    void RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    /**
     * An address that is not registered is ignored. Waits for deliveries calling it on other
     * threads, so the caller may destroy it on return: never call it holding a lock its callbacks take.
     */
    void UnregisterValidationInterface(CValidationInterface* callbacks);
    /** No wait: a delivery already calling it may still finish, holding its own reference. */
    void UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks);
    void UnregisterAllListeners();

    /** Runs `func` on the queue after everything queued before it. */
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);
    /**
     * Returns once every callback queued before the call has run. Never call it from a queued
     * callback (that stops the program), while holding a lock a callback takes, or once the queue
     * is no longer served.
     */
    void SyncWithValidationInterfaceQueue();
    /** Runs the pending callbacks on this thread; only while no scheduler thread serves the queue. */
    void FlushQueuedCallbacks();
    /** Queued callbacks not yet started. */
    size_t PendingCallbackCount();
    /** Queued block connections and disconnections not yet started; from a listener's callback,
     *  those that will follow the event it is handling. Without a lock: a count, never a wait. */
    size_t PendingBlockEventCount();
    /**
     * Returns once no more than `bound` callbacks are pending, one running counting until it has
     * finished: a producer waits only for the listeners to come back within the bound, not for
     * the whole queue. The same rules as SyncWithValidationInterfaceQueue's hold.
     */
    void WaitForPendingCallbacksAtMost(size_t bound);

    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload);
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight);
    void BlockConnected(const kernel::ChainstateRole& role, std::shared_ptr<const CBlock> block, const CBlockIndex* pindex);
    void BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* pindex);
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block);

private:
    std::unique_ptr<ValidationSignalsImpl> m_impl;
};

#endif // ZELTAR_VALIDATIONINTERFACE_H
