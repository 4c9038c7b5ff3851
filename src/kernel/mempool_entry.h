// Records that describe a memory-pool transaction to the validation events' listeners: one for a
// transaction entering the pool and one for each transaction removed for a connected block. Plain
// values: the transaction is shared, everything else is copied; any thread may read a copy.
#ifndef ZELTAR_KERNEL_MEMPOOL_ENTRY_H
#define ZELTAR_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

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

#endif // ZELTAR_KERNEL_MEMPOOL_ENTRY_H
