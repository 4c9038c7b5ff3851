// Test fixtures of the memory pool: transactions spending given outpoints (or fresh made-up ones),
// their addition through a change set, a listener recording removal events and an accounting check
// that recomputes the pool's totals from its entries. Framework-agnostic: the bench uses it too.
#ifndef ZELTAR_TEST_UTIL_TXMEMPOOL_H
#define ZELTAR_TEST_UTIL_TXMEMPOOL_H

#include <coins.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <txmempool.h>
#include <uint256.h>
#include <validationinterface.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mempool_test {

/** Builds transactions with distinct made-up inputs; witness data makes the wtxid differ. */
class TxMaker
{
public:
    /** An outpoint of no transaction the pool knows. */
    COutPoint FreshOutpoint()
    {
        uint256 hash;
        const uint64_t serial{++m_serial};
        for (int i{0}; i < 8; ++i) hash.begin()[31 - i] = static_cast<unsigned char>(serial >> (8 * i));
        hash.begin()[0] = 0xee;
        return COutPoint{Txid::FromUint256(hash), 0};
    }

    CTransactionRef Spend(const std::vector<COutPoint>& inputs, uint32_t outputs = 2, bool witness = false)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : inputs) {
            CTxIn& in{mtx.vin.emplace_back()};
            in.prevout = prevout;
            if (witness) in.scriptWitness.stack.push_back({0x01, 0x02});
        }
        for (uint32_t i{0}; i < outputs; ++i) {
            mtx.vout.emplace_back(1000 + i, CScript{} << OP_TRUE);
        }
        mtx.nLockTime = static_cast<uint32_t>(++m_serial); // distinct even when inputs repeat
        return MakeTransactionRef(mtx);
    }

    CTransactionRef Root(uint32_t outputs = 2, bool witness = false) { return Spend({FreshOutpoint()}, outputs, witness); }

private:
    uint64_t m_serial{0};
};

struct AddArgs {
    CAmount fee{1000};
    int64_t time{0};
    uint32_t height{1};
    int64_t sigops{0};
    LockPoints lock_points{};
};

/** Stages the transactions in one change set and commits it. */
inline void AddAll(CTxMemPool& pool, const std::vector<CTransactionRef>& txs, const AddArgs& args = {})
{
    std::lock_guard lock{pool.m_pool_mutex};
    const auto changeset{pool.OpenChangeSet()};
    for (const CTransactionRef& tx : txs) {
        changeset->StageEntry(tx, args.fee, args.time, args.height, pool.CurrentSequence(), false, args.sigops, args.lock_points);
    }
    changeset->Commit();
}

inline const CTxMemPoolEntry& Add(CTxMemPool& pool, const CTransactionRef& tx, const AddArgs& args = {})
{
    AddAll(pool, {tx}, args);
    return *pool.GetEntry(tx->GetHash());
}

/** A chain of n transactions from a fresh outpoint, each spending output 0 of the one before. */
inline std::vector<CTransactionRef> Chain(TxMaker& maker, size_t n, uint32_t outputs = 2)
{
    std::vector<CTransactionRef> txs{maker.Root(outputs)};
    while (txs.size() < n) txs.push_back(maker.Spend({COutPoint{txs.back()->GetHash(), 0}}, outputs));
    return txs;
}

struct RemovalEvent {
    Txid txid;
    std::string reason;
    uint64_t sequence{0};
};

class RemovalRecorder : public CValidationInterface
{
public:
    std::vector<RemovalEvent> removed;
    std::vector<std::pair<std::vector<RemovedMempoolTransactionInfo>, unsigned int>> blocks;

    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        removed.push_back({tx->GetHash(), MemPoolRemovalReasonText(reason), sequence});
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        blocks.emplace_back(txs, height);
    }
};

/** A pool whose removal events reach a recorder once Flush runs the queue. */
struct PoolWithSignals {
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    RemovalRecorder recorder;
    bilingual_str error;
    std::unique_ptr<CTxMemPool> pool;

    explicit PoolWithSignals(kernel::MemPoolOptions opts = {}, bool with_signals = true)
    {
        signals.RegisterValidationInterface(&recorder);
        if (with_signals) opts.signals = &signals;
        pool = std::make_unique<CTxMemPool>(opts, error);
    }
    ~PoolWithSignals()
    {
        pool.reset();
        signals.UnregisterAllListeners();
    }
    void Flush() { signals.FlushQueuedCallbacks(); }
};

/** What DynamicMemoryUsage and the totals must be, recomputed from the entries. */
struct AccountingCheck {
    size_t expected_usage{0};
    uint64_t size_sum{0};
    CAmount fee_sum{0};
    uint64_t inner_sum{0};
};

inline AccountingCheck Recompute(const CTxMemPool& pool, size_t fee_delta_count)
{
    std::lock_guard lock{pool.m_pool_mutex};
    AccountingCheck check;
    for (const CTxMemPoolEntry& entry : pool.mapTx) {
        check.size_sum += entry.GetTxSize();
        check.fee_sum += entry.GetFee();
        check.inner_sum += entry.DynamicMemoryUsage();
    }
    check.expected_usage = 224 * pool.mapTx.size() + 64 * pool.SpentOutpointCount() + 96 * fee_delta_count +
                           HeapAllocationUsage(40 * pool.RandomOrderCapacity()) + check.inner_sum +
                           pool.m_txgraph->GetMainMemoryUsage();
    return check;
}

} // namespace mempool_test

#endif // ZELTAR_TEST_UTIL_TXMEMPOOL_H
