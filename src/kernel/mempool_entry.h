// A memory-pool transaction (`CTxMemPoolEntry`, its own handle in the pool's graph), and the records
// that describe one to the validation events' listeners. Entries are guarded by the pool lock and
// never copied; the records are plain values that any thread may read.
#ifndef ZELTAR_KERNEL_MEMPOOL_ENTRY_H
#define ZELTAR_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <primitives/transaction.h>
#include <txgraph.h>

#include <cstddef>
#include <cstdint>

/** A transaction as it entered the pool, built by mempool acceptance for the added-transaction event. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    /** Base fee in zlettins, without prioritisation. */
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    /** Chain height at which it entered the pool. */
    uint32_t txHeight{0};
    /** Accepted with the pool's limits bypassed (re-added after a reorganisation). */
    bool m_mempool_limit_bypassed{false};
    bool m_submitted_in_package{false};
    /** The tip was recent enough for fee estimation when it entered. */
    bool m_chainstate_is_current{false};
    /** It spends no output of another pool transaction. */
    bool m_has_no_mempool_parents{false};

    NewMempoolTransactionInfo() = default;
    NewMempoolTransactionInfo(const CTransactionRef& tx, CAmount fee, int64_t vsize, uint32_t height,
                              bool mempool_limit_bypassed, bool submitted_in_package,
                              bool chainstate_is_current, bool has_no_mempool_parents)
        : m_tx{tx}, m_fee{fee}, m_virtual_transaction_size{vsize}, txHeight{height},
          m_mempool_limit_bypassed{mempool_limit_bypassed}, m_submitted_in_package{submitted_in_package},
          m_chainstate_is_current{chainstate_is_current}, m_has_no_mempool_parents{has_no_mempool_parents} {}
};

/** A transaction the pool dropped because a connected block confirmed it. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee{0};
    int64_t m_virtual_transaction_size{0};
    /** Chain height at which it entered the pool. */
    uint32_t txHeight{0};
};

/** Heap bytes the transaction's arrays, scripts and witness items own; the record itself is not counted. */
size_t RecursiveDynamicUsage(const CTransaction& tx);

/** Heap bytes of a transaction as the pool counts them: RecursiveDynamicUsage plus 192. */
size_t TransactionMemoryUsage(const CTransaction& tx);

/** fee + delta computed exactly, kept within ±MAX_MONEY so graph sums of a cluster cannot overflow. */
CAmount FeeWithDelta(CAmount fee, CAmount delta);

class CTxMemPoolEntry : public TxGraph::Ref
{
public:
    CTxMemPoolEntry(CTransactionRef tx, CAmount fee, int64_t entry_time, uint64_t entry_sequence, uint32_t entry_height,
                    bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points);
    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    CAmount GetFee() const { return m_fee; }
    int32_t GetTxWeight() const { return m_weight; }
    int64_t GetTxSize() const;
    /** max(weight, sigop cost × bytes per sigop): the size the graph knows. */
    int64_t GetAdjustedWeight() const;
    size_t DynamicMemoryUsage() const { return m_memory_usage; }
    int64_t GetTime() const { return m_entry_time; }
    uint64_t GetSequence() const { return m_entry_sequence; }
    uint32_t GetHeight() const { return m_entry_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    CAmount GetModifiedFee() const { return m_fee_with_delta; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    void UpdateLockPoints(const LockPoints& lp) { m_lock_points = lp; }
    /** Sets the modified fee from the pool's stored delta for this transaction. */
    void ApplyStoredDelta(CAmount stored_delta) { m_fee_with_delta = FeeWithDelta(m_fee, stored_delta); }

    // The entry's slot in the pool's random-order vector.
    mutable size_t m_random_index{0};

private:
    const CTransactionRef m_tx;
    const CAmount m_fee;
    const int32_t m_weight;
    const size_t m_memory_usage;
    const int64_t m_entry_time;
    const uint64_t m_entry_sequence;
    const uint32_t m_entry_height;
    const bool m_spends_coinbase;
    const int64_t m_sigop_cost;
    CAmount m_fee_with_delta;
    LockPoints m_lock_points;
};

#endif // ZELTAR_KERNEL_MEMPOOL_ENTRY_H
