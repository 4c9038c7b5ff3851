// The transactions of blocks a reorganisation disconnected, held until the new chain is connected so
// they can go back to the pool. Memory-bounded: the oldest queued (highest block's last) are evicted
// first. Used by the validating thread only, under cs_main; no lock of its own.
#ifndef ZELTAR_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define ZELTAR_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <util/transaction_hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : m_max_usage{max_mem_usage} {}
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;
    /** Stops the program unless the queue was emptied (TakeAll or Clear). */
    ~DisconnectedBlockTransactions();

    /** Queues a disconnected block's transactions (given in block order) in reverse; returns the evicted ones. */
    std::vector<CTransactionRef> AddFromBlock(const std::vector<CTransactionRef>& vtx);
    /** Unqueues the transactions a connected block confirmed. */
    void DropBlockTransactions(const std::vector<CTransactionRef>& vtx);
    /** The queue, front first (read back to front for chain order); leaves this object empty. */
    std::list<CTransactionRef> TakeAll();
    void Clear();
    size_t MemoryUsage() const;

private:
    std::vector<CTransactionRef> EvictOverLimit();

    uint64_t cachedInnerUsage{0};
    const size_t m_max_usage;
    std::list<CTransactionRef> queuedTx;
    std::unordered_map<Txid, std::list<CTransactionRef>::iterator, SaltedTxidHasher> iters_by_txid;
};

#endif // ZELTAR_KERNEL_DISCONNECTED_TRANSACTIONS_H
