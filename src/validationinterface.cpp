#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/task_runner.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {
// The signals whose queued callback runs on this thread now, if any: waiting for that queue from
// here could never end.
thread_local const ValidationSignalsImpl* g_running_queue{nullptr};
// The listener entries this thread is delivering to now, innermost last: an unregistration from
// inside such a delivery must not wait for itself.
thread_local std::vector<const void*> g_delivering;
} // namespace

class ValidationSignalsImpl
{
    struct ListenerEntry {
        std::shared_ptr<CValidationInterface> listener;
        /** One for the registration, one more for each delivery calling the listener now. */
        int32_t holds{1};
        /** Set once unregistered: no new delivery starts, the ones running finish. */
        bool removed{false};
    };
    using EntryList = std::list<ListenerEntry>;

    /** Gives back one hold; at 0 the entry leaves the list. Returns the entry after it. */
    EntryList::iterator Release(EntryList::iterator entry)
    {
        if (--entry->holds == 0) return m_listeners.erase(entry);
        if (entry->removed) m_released.notify_all();
        return std::next(entry);
    }

public:
    // Declaration order is destruction order backwards: the runner goes first, then the index,
    // the entries and the mutex.
    std::mutex m_listeners_mutex;
    std::condition_variable m_released;
    EntryList m_listeners;
    std::unordered_map<const CValidationInterface*, EntryList::iterator> m_listener_index;
    std::unique_ptr<util::TaskRunnerInterface> m_runner;
    // Producers waiting for the queue to shorten; a callback that starts wakes them only if any.
    std::atomic<int> m_shorten_waiters{0};
    /** Callbacks the runner has taken off its count that have not finished yet. */
    std::atomic<size_t> m_running{0};
    std::mutex m_shorten_mutex;
    std::condition_variable m_shortened;
    /** Block connections and disconnections queued whose delivery has not started. */
    std::atomic<size_t> m_block_events_pending{0};

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> runner) : m_runner{std::move(runner)} {}

    void Register(std::shared_ptr<CValidationInterface> listener)
    {
        const std::lock_guard lock{m_listeners_mutex};
        auto [position, inserted] = m_listener_index.try_emplace(listener.get());
        if (inserted) position->second = m_listeners.emplace(m_listeners.end());
        position->second->listener = std::move(listener);
    }

    /**
     * With `wait`, returns once no other thread is calling the listener, so its owner may destroy
     * it. A shared listener needs no wait: a running delivery holds its own reference.
     */
    void Unregister(const CValidationInterface* listener, bool wait)
    {
        std::unique_lock lock{m_listeners_mutex};
        const auto position{m_listener_index.find(listener)};
        if (position == m_listener_index.end()) return;
        const EntryList::iterator entry{position->second};
        m_listener_index.erase(position);
        entry->removed = true;
        const auto own{std::count(g_delivering.begin(), g_delivering.end(), static_cast<const void*>(&*entry))};
        if (wait) m_released.wait(lock, [&] { return entry->holds == 1 + own; });
        Release(entry);
    }

    void Clear()
    {
        const std::lock_guard lock{m_listeners_mutex};
        for (const auto& [listener, entry] : m_listener_index) {
            entry->removed = true;
            Release(entry);
        }
        m_listener_index.clear();
    }

    /** Calls `deliver` on every listener in list order, with the mutex released around each call. */
    template <typename Deliver>
    void Iterate(Deliver&& deliver)
    {
        std::unique_lock lock{m_listeners_mutex};
        for (auto entry{m_listeners.begin()}; entry != m_listeners.end();) {
            if (entry->removed) {
                ++entry;
                continue;
            }
            ++entry->holds;
            // A re-registration may replace the shared reference meanwhile; the address stays.
            CValidationInterface& listener{*entry->listener};
            g_delivering.push_back(&*entry);
            lock.unlock();
            try {
                deliver(listener);
            } catch (...) {
                // A kept hold would keep the entry listed after its unregistration, so a raw
                // listener its owner has destroyed would still be called.
                lock.lock();
                g_delivering.pop_back();
                Release(entry);
                throw;
            }
            lock.lock();
            g_delivering.pop_back();
            entry = Release(entry);
        }
    }

    /** Queues `callback`, marking this thread as the queue's while it runs. */
    void Insert(std::function<void()> callback)
    {
        m_runner->insert([this, callback = std::move(callback)] {
            // Off the runner's count, it is still pending for a waiting producer until it has run:
            // what it does (an interrupt it raises, say) is done before that producer goes on.
            ++m_running;
            const struct Finished {
                ValidationSignalsImpl& impl;
                ~Finished() { impl.FinishedOne(); }
            } finished{*this};
            const ValidationSignalsImpl* const outer{g_running_queue};
            g_running_queue = this;
            try {
                callback();
            } catch (...) {
                g_running_queue = outer;
                throw;
            }
            g_running_queue = outer;
        });
    }

    bool RunsQueueOnThisThread() const { return g_running_queue == this; }

    void FinishedOne()
    {
        --m_running;
        if (m_shorten_waiters.load() > 0) {
            { const std::lock_guard lock{m_shorten_mutex}; }
            m_shortened.notify_all();
        }
    }

    size_t Pending() const { return m_runner->size() + m_running.load(); }

    void WaitForPendingAtMost(size_t bound)
    {
        if (Pending() <= bound) return;
        ++m_shorten_waiters;
        {
            std::unique_lock lock{m_shorten_mutex};
            m_shortened.wait(lock, [&] { return Pending() <= bound; });
        }
        --m_shorten_waiters;
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
{
    Assert(task_runner);
    m_impl = std::make_unique<ValidationSignalsImpl>(std::move(task_runner));
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // A shared reference that never deletes: the caller keeps ownership.
    RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface>{callbacks, [](CValidationInterface*) {}});
}

void ValidationSignals::RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_impl->Register(std::move(callbacks));
}

void ValidationSignals::UnregisterValidationInterface(CValidationInterface* callbacks)
{
    m_impl->Unregister(callbacks, /*wait=*/true);
}

void ValidationSignals::UnregisterSharedValidationInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_impl->Unregister(callbacks.get(), /*wait=*/false);
}

void ValidationSignals::UnregisterAllListeners()
{
    m_impl->Clear();
}

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    m_impl->Insert(std::move(func));
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    // From a queued callback the wait could never end: the queue runs one callback at a time.
    Assert(!m_impl->RunsQueueOnThisThread());
    std::promise<void> done;
    std::future<void> finished{done.get_future()};
    CallFunctionInValidationInterfaceQueue([&done] { done.set_value(); });
    finished.wait();
}

void ValidationSignals::FlushQueuedCallbacks()
{
    m_impl->m_runner->flush();
}

size_t ValidationSignals::PendingCallbackCount()
{
    return m_impl->m_runner->size();
}

size_t ValidationSignals::PendingBlockEventCount()
{
    return m_impl->m_block_events_pending.load();
}

void ValidationSignals::WaitForPendingCallbacksAtMost(size_t bound)
{
    Assert(!m_impl->RunsQueueOnThisThread());
    m_impl->WaitForPendingAtMost(bound);
}

namespace {

bool ValidationLogOn()
{
    return WillLog(KXLog::VALIDATION, KXLog::Level::Debug);
}

/** The event text, formatted only while the category is on: with it off nothing is formatted. */
template <typename Format>
std::string EventText(Format&& format)
{
    return ValidationLogOn() ? format() : std::string{};
}

/**
 * Formats the event text once (only with the category on), logs it as enqueued, and queues a
 * callback that logs it again and delivers. The firing thread's line names the event; the
 * callback's line names "operator()".
 */
template <typename Format, typename Deliver>
void EnqueueEvent(ValidationSignalsImpl& impl, std::string_view event_name, const Format& format, Deliver deliver, bool block_event = false)
{
    std::string event_text{EventText(format)};
    if (ValidationLogOn()) {
        LogFormatted(SourceLocation{event_name}, KXLog::VALIDATION, KXLog::Level::Debug, false, "Enqueuing %s", event_text);
    }
    if (block_event) ++impl.m_block_events_pending;
    impl.Insert([&impl, event_text = std::move(event_text), deliver = std::move(deliver), block_event] {
        // Counted off as it starts: its listeners see only the block events after it.
        if (block_event) --impl.m_block_events_pending;
        LogDebug(KXLog::VALIDATION, "%s", event_text);
        impl.Iterate(deliver);
    });
}

} // namespace

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    const auto format{[&] {
        return tinyformat::FormatToString("%s: new block hash=%s fork block hash=%s (in IBD=%s)", "UpdatedBlockTip",
                                          pindexNew->GetBlockHash().ToString(),
                                          pindexFork ? pindexFork->GetBlockHash().ToString() : "null", fInitialDownload);
    }};
    EnqueueEvent(*m_impl, "UpdatedBlockTip", format, ([pindexNew, pindexFork, fInitialDownload](CValidationInterface& listener) {
                              listener.UpdatedBlockTip(pindexNew, pindexFork, fInitialDownload);
                          }));
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd)
{
    if (ValidationLogOn()) {
        LogFormatted(SourceLocation{"ActiveTipChange"}, KXLog::VALIDATION, KXLog::Level::Debug, false,
                     "%s: new block hash=%s block height=%d", "ActiveTipChange", new_tip.GetBlockHash().ToString(), new_tip.nHeight);
    }
    m_impl->Iterate([&](CValidationInterface& listener) { listener.ActiveTipChange(new_tip, is_ibd); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    const auto format{[&] {
        return tinyformat::FormatToString("%s: txid=%s wtxid=%s", "TransactionAddedToMempool",
                                          tx.m_tx->GetHash().ToString(), tx.m_tx->GetWitnessHash().ToString());
    }};
    EnqueueEvent(*m_impl, "TransactionAddedToMempool", format, ([tx, mempool_sequence](CValidationInterface& listener) {
                              listener.TransactionAddedToMempool(tx, mempool_sequence);
                          }));
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence)
{
    const auto format{[&] {
        return tinyformat::FormatToString("%s: txid=%s wtxid=%s reason=%s", "TransactionRemovedFromMempool",
                                          tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), MemPoolRemovalReasonText(reason));
    }};
    EnqueueEvent(*m_impl, "TransactionRemovedFromMempool", format, ([tx, reason, mempool_sequence](CValidationInterface& listener) {
                              listener.TransactionRemovedFromMempool(tx, reason, mempool_sequence);
                          }));
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    const auto format{[&] {
        return tinyformat::FormatToString("%s: block height=%s txs removed=%s", "MempoolTransactionsRemovedForBlock",
                                          nBlockHeight, txs_removed_for_block.size());
    }};
    EnqueueEvent(*m_impl, "MempoolTransactionsRemovedForBlock", format, ([txs_removed_for_block, nBlockHeight](CValidationInterface& listener) {
                              listener.MempoolTransactionsRemovedForBlock(txs_removed_for_block, nBlockHeight);
                          }));
}

void ValidationSignals::BlockConnected(const kernel::ChainstateRole& role, std::shared_ptr<const CBlock> block, const CBlockIndex* pindex)
{
    // The block pointer is moved into the callback before the text is formatted.
    const auto format{[raw_block = block.get(), pindex] {
        return tinyformat::FormatToString("%s: block hash=%s block height=%d", "BlockConnected", raw_block->GetHash().ToString(), pindex->nHeight);
    }};
    EnqueueEvent(*m_impl, "BlockConnected", format, ([role, block = std::move(block), pindex](CValidationInterface& listener) {
                              listener.BlockConnected(role, block, pindex);
                          }),
                 /*block_event=*/true);
}

void ValidationSignals::BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* pindex)
{
    // The block pointer is moved into the callback before the text is formatted.
    const auto format{[raw_block = block.get(), pindex] {
        return tinyformat::FormatToString("%s: block hash=%s block height=%d", "BlockDisconnected", raw_block->GetHash().ToString(), pindex->nHeight);
    }};
    EnqueueEvent(*m_impl, "BlockDisconnected", format, ([block = std::move(block), pindex](CValidationInterface& listener) {
                              listener.BlockDisconnected(block, pindex);
                          }),
                 /*block_event=*/true);
}

void ValidationSignals::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    const auto format{[&] {
        return tinyformat::FormatToString("%s: block hash=%s", "ChainStateFlushed",
                                          locator.vHave.empty() ? std::string{"null"} : locator.vHave.front().ToString());
    }};
    EnqueueEvent(*m_impl, "ChainStateFlushed", format, ([role, locator](CValidationInterface& listener) {
                              listener.ChainStateFlushed(role, locator);
                          }));
}

void ValidationSignals::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    if (ValidationLogOn()) {
        LogFormatted(SourceLocation{"BlockChecked"}, KXLog::VALIDATION, KXLog::Level::Debug, false,
                     "%s: block hash=%s state=%s", "BlockChecked", block->GetHash().ToString(), state.ToString());
    }
    m_impl->Iterate([&](CValidationInterface& listener) { listener.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block)
{
    if (ValidationLogOn()) {
        LogFormatted(SourceLocation{"NewPoWValidBlock"}, KXLog::VALIDATION, KXLog::Level::Debug, false,
                     "%s: block hash=%s", "NewPoWValidBlock", block->GetHash().ToString());
    }
    m_impl->Iterate([&](CValidationInterface& listener) { listener.NewPoWValidBlock(pindex, block); });
}
