// The memory pool, CTxMemPool: the unconfirmed transactions validation accepted, each one a
// transaction of the pool's graph, which answers every question of order. Owned by the node
// context; the pool lock (m_pool_mutex, recursive) guards every member but m_updated_count.
#ifndef ZELTAR_TXMEMPOOL_H
#define ZELTAR_TXMEMPOOL_H

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <txgraph.h>
#include <util/translation.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>

/** Work budget per cluster whenever the graph must make an order acceptable. */
inline constexpr uint64_t ACCEPTABLE_CLUSTER_COST{75'000};
/** Work budget of the background relinearisation after a change set. */
inline constexpr uint64_t POST_CHANGE_COST{5 * ACCEPTABLE_CLUSTER_COST};

/** The graph's last tie-break: the entries' txids compared bytewise in stored order. */
std::strong_ordering CompareEntriesByTxid(const TxGraph::Ref& a, const TxGraph::Ref& b);

class CChain;
struct LockPoints;

/** The lock points' newest input block, when there is one, is still on the chain. */
bool TestLockPointValidity(const CChain& active_chain, const LockPoints& lp);

class CTxMemPool
{
public:
    using Options = kernel::MemPoolOptions;

    /**
     * Clamps opts.check_ratio to 0..1,000,000 in the caller's record, then copies it. A budget that
     * cannot hold the largest clusters sets error; the pool is built all the same and start-up stops.
     */
    CTxMemPool(Options& opts, bilingual_str& error);
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    void AddTransactionsUpdated(uint32_t n) { m_updated_count += n; }
    uint32_t TransactionsUpdatedCount() const { return m_updated_count; }

private:
    std::atomic<uint32_t> m_updated_count{0};
    uint64_t totalTxSize{0};
    CAmount m_total_fee{0};
    uint64_t cachedInnerUsage{0};
    int64_t m_rolling_fee_time{0};
    bool m_block_since_bump{false};
    double m_rolling_min_fee{0};
    uint64_t m_next_sequence{1};
    bool m_load_attempted{false};

public:
    mutable std::recursive_mutex m_pool_mutex;
    /** Every pool entry is a transaction of its main level. */
    const std::unique_ptr<TxGraph> m_txgraph;
    const Options m_opts;
};

#endif // ZELTAR_TXMEMPOOL_H
