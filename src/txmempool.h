// The memory pool, CTxMemPool: the unconfirmed transactions validation accepted, each one a
// transaction of the pool's graph, which answers every question of order. Owned by the node
// context; the pool lock (m_pool_mutex, recursive) guards every member but m_updated_count.
// Additions go through a ChangeSet, which stages them on the graph's staging level first.
#ifndef ZELTAR_TXMEMPOOL_H
#define ZELTAR_TXMEMPOOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txgraph.h>
#include <util/feerate.h>
#include <util/result.h>
#include <util/transaction_hasher.h>
#include <util/translation.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <policy/feerate.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

/** Work budget per cluster whenever the graph must make an order acceptable. */
inline constexpr uint64_t ACCEPTABLE_CLUSTER_COST{75'000};
/** Work budget of the background relinearisation after a change set. */
inline constexpr uint64_t POST_CHANGE_COST{5 * ACCEPTABLE_CLUSTER_COST};
/** CollectClusters answers nothing rather than more entries than this. */
inline constexpr size_t MAX_COLLECTED_CLUSTER_ENTRIES{500};

/** The graph's last tie-break: the entries' txids compared bytewise in stored order. */
std::strong_ordering CompareEntriesByTxid(const TxGraph::Ref& a, const TxGraph::Ref& b);

class CChain;
class CCoinsViewCache;
struct LockPoints;

/** The lock points' newest input block, when there is one, is still on the chain. */
bool TestLockPointValidity(const CChain& active_chain, const LockPoints& lp);

/** The entries' shared transactions, in the same order. */
std::vector<CTransactionRef> EntryTransactions(const std::vector<const CTxMemPoolEntry*>& entries);

struct MempoolEntryTxid {
    using result_type = Txid;
    const Txid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};
struct MempoolEntryWtxid {
    using result_type = Wtxid;
    const Wtxid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash(); }
};
struct MempoolEntryTime {
    using result_type = int64_t;
    int64_t operator()(const CTxMemPoolEntry& entry) const { return entry.GetTime(); }
};

// Index tags.
struct index_by_wtxid {};
struct entry_time {};

/** One pool entry as InfoForAll reports it. */
struct PoolTxInfo {
    CTransactionRef tx;
    int64_t time{0};
    CAmount fee{0};
    int64_t vsize{0};
    /** The modified fee minus the fee. */
    CAmount fee_delta{0};
};

/** One stored prioritisation delta. */
struct PriorityDeltaInfo {
    bool in_pool{false};
    CAmount delta{0};
    /** The entry's modified fee, when the transaction is in the pool. */
    std::optional<CAmount> fee_with_delta;
    Txid txid;
};

/** Count, virtual size and modified fees of a set of entries. */
struct EntryTotals {
    size_t count{0};
    int64_t vsize{0};
    CAmount fees{0};
};

class CTxMemPool
{
public:
    using Options = kernel::MemPoolOptions;

    using indexed_transaction_set = boost::multi_index_container<
        CTxMemPoolEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<MempoolEntryTxid, SaltedTxidHasher>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<index_by_wtxid>, MempoolEntryWtxid, SaltedWtxidHasher>,
            // Equal times keep the order of insertion.
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<entry_time>, MempoolEntryTime>>>;
    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;

    struct CompareIteratorByTxid {
        bool operator()(const txiter& a, const txiter& b) const { return a->GetTx().GetHash() < b->GetTx().GetHash(); }
    };
    using setEntries = std::set<txiter, CompareIteratorByTxid>;
    using Entries = std::vector<const CTxMemPoolEntry*>;

    struct CompareOutpointPointers {
        bool operator()(const COutPoint* a, const COutPoint* b) const { return *a < *b; }
    };

    /**
     * Additions and replacements staged on the graph's staging level until Commit; destroyed
     * without Commit it leaves the pool as it was. At most one per pool at a time.
     */
    class ChangeSet
    {
    public:
        explicit ChangeSet(CTxMemPool& pool);
        ~ChangeSet();
        ChangeSet(const ChangeSet&) = delete;
        ChangeSet& operator=(const ChangeSet&) = delete;

        txiter StageEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time, uint32_t entry_height,
                          uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points);
        void MarkForRemoval(txiter it);
        /** The in-pool ancestors of a pool or staged entry, computed once per entry. */
        setEntries StagedAncestors(txiter it);
        bool FitsClusterLimits();
        util::Result<std::pair<std::vector<FeePerUnit<WeightTag>>, std::vector<FeePerUnit<WeightTag>>>> ReplacementDiagrams();
        std::vector<CTransactionRef> StagedTransactions() const;
        void Commit();

        size_t StagedCount() const { return m_entry_order.size(); }
        const setEntries& Removals() const { return m_removals; }

    private:
        friend class CTxMemPool;
        void LinkStagedParents();

        CTxMemPool* const m_pool;
        indexed_transaction_set m_staged;
        std::vector<txiter> m_entry_order;
        std::map<txiter, setEntries, CompareIteratorByTxid> m_ancestor_cache;
        setEntries m_removals;
        bool m_parents_linked{false};
    };

    /**
     * Clamps opts.check_ratio to 0..1,000,000 in the caller's record, then copies it. A budget that
     * cannot hold the largest clusters sets error; the pool is built all the same and start-up stops.
     */
    CTxMemPool(Options& opts, bilingual_str& error);
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    // Queries that take the pool lock themselves.
    CTransactionRef get(const Txid& txid) const;
    bool exists(const Txid& txid) const;
    bool exists(const Wtxid& wtxid) const;
    uint32_t size() const;
    bool IsSpent(const COutPoint& outpoint) const;
    std::vector<PoolTxInfo> InfoForAll() const;
    bool SpendsNoPoolOutputs(const CTransaction& tx) const;
    bool HasDescendantsInPool(const Txid& txid) const;
    /** Zeros for an absent txid. */
    void AncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_vsize = nullptr,
                        CAmount* ancestor_fees = nullptr) const;
    /** In ascending txid byte order. */
    Entries PoolParents(const CTxMemPoolEntry& entry) const;
    /** In ascending txid byte order, each spender once. */
    Entries PoolChildren(const CTxMemPoolEntry& entry) const;
    bool CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const;
    /** Main-level ancestors, the entry included. */
    size_t AncestorCount(const CTxMemPoolEntry& entry) const;
    bool GetLoadTried() const;
    void MarkLoadTried(bool load_tried);
    size_t DynamicMemoryUsage() const;
    /** Only a txid in the pool is recorded. */
    void RecordUnbroadcast(const Txid& txid);
    std::set<Txid> UnbroadcastTxids() const;
    /** One txid's mark, without copying the set. */
    bool IsUnbroadcastTx(const Txid& txid) const;
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);
    void PrioritiseTransaction(const Txid& txid, CAmount delta);
    std::vector<PriorityDeltaInfo> ListPriorityDeltas() const;
    /**
     * Whether tx, staged alone, keeps its cluster within the limits; the pool is left unchanged.
     * What tx would replace (its conflicts and their descendants) is left out, as acceptance leaves it.
     */
    bool CheckClusterLimitsFor(const CTransactionRef& tx);
    /** The caller owns the change set and must not open a second one while it lives. */
    std::unique_ptr<ChangeSet> OpenChangeSet();
    /**
     * The rate a new transaction needs: the rolling minimum fee, frozen from an eviction until a
     * block and then halving every 12 h (6 h below half, 3 h below a quarter of the limit), but
     * never below the incremental relay rate unless it decayed to zero.
     */
    CFeeRate GetMinFee(int64_t size_limit) const;
    /** The full consistency self-test, run for one in check_ratio calls; a broken invariant stops the program. */
    void check(const CCoinsViewCache& active_coins_tip, int64_t spend_height) const;

    void AddTransactionsUpdated(uint32_t n) { m_updated_count += n; }
    uint32_t TransactionsUpdatedCount() const { return m_updated_count; }

    // The rest requires the caller to hold the pool lock.
    std::optional<txiter> GetIter(const Txid& txid) const;
    std::optional<txiter> GetIter(const Wtxid& wtxid) const;
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const;
    const CTransaction* GetSpendingTx(const COutPoint& outpoint) const;
    setEntries FindEntrySet(const std::set<Txid>& txids) const;
    /** Empty as soon as one txid is absent. */
    std::vector<txiter> FindEntriesAll(const std::vector<Txid>& txids) const;
    /** Every entry in mining order. */
    std::vector<txiter> GetSortedIterators() const;
    Entries AllEntries() const;
    /** The entry's in-pool ancestors, the entry excluded; also for a staged entry. */
    setEntries CalculateAncestors(const CTxMemPoolEntry& entry) const;
    void CollectDescendants(txiter it, setEntries& descendants) const;
    EntryTotals AncestorTotals(const CTxMemPoolEntry& entry) const;
    EntryTotals DescendantTotals(const CTxMemPoolEntry& entry) const;
    /** The main cluster in linearization order; empty for an absent txid. */
    Entries ClusterOf(const Txid& txid) const;
    /** The clusters of the txids, each once; nothing when they hold more than 500 entries. */
    Entries CollectClusters(const std::vector<Txid>& txids) const;
    size_t CountDistinctConflictClusters(const setEntries& entries) const;
    /** Cumulative (modified fee, sigops-adjusted weight) points in mining order, from (0, 0). */
    std::vector<FeePerUnit<WeightTag>> MiningOrderDiagram();
    /** Appends the active builder's current chunk; zero without a builder or chunk. */
    FeePerUnit<WeightTag> BuilderChunk(Entries& entries) const;
    uint64_t CurrentSequence() const { return m_next_sequence; }
    /** The number an added-transaction event carries; the next one is one higher. */
    uint64_t GetAndIncrementSequence() { return m_next_sequence++; }

    void EraseEntry(txiter it, MemPoolRemovalReason reason);
    void EraseWithDescendants(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason);
    void EraseRecursive(const CTransaction& tx, MemPoolRemovalReason reason);
    void EraseSet(const setEntries& entries, MemPoolRemovalReason reason);
    void EraseConflicts(const CTransaction& tx);
    void removeForBlock(const std::vector<CTransactionRef>& vtx, uint32_t block_height);
    void removeForReorg(const CChain& chain, const std::function<bool(txiter)>& check_final_and_mature);
    void RelinkReaddedTransactions(const std::vector<Txid>& txids);
    void AddPriorityDelta(const Txid& txid, CAmount& delta) const;
    void DropPriorityDelta(const Txid& txid);
    void RaiseRollingFee(const CFeeRate& rate);
    /**
     * Evicts whole worst chunks until the memory usage is within the limit; outpoints, when given,
     * gets the inputs whose transaction left the pool or was never in it.
     */
    void TrimToSize(int64_t size_limit, std::vector<COutPoint>* outpoints = nullptr);
    /** Removes the entries older than the cutoff with their descendants; returns how many went. */
    int DropExpired(int64_t cutoff);

    uint64_t GetTotalTxSize() const { return totalTxSize; }
    CAmount GetTotalFee() const { return m_total_fee; }
    uint64_t GetInnerUsage() const { return cachedInnerUsage; }
    int64_t GetRollingFeeTime() const { return m_rolling_fee_time; }
    bool GetBlockSinceBump() const { return m_block_since_bump; }
    size_t RandomOrderCapacity() const { return m_random_order.capacity(); }
    /** Every entry with its wtxid, in stored order; the compact-block rebuild walks it. */
    const std::vector<std::pair<Wtxid, const CTxMemPoolEntry*>>& WtxidEntries() const { return m_random_order; }
    size_t SpentOutpointCount() const { return mapNextTx.size(); }

private:
    void Apply(ChangeSet& changeset);
    void LinkNewEntry(txiter it);
    txiter IteratorOf(const TxGraph::Ref& ref) const;
    void EraseRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason);
    /** The spenders of the txid's outputs, in outpoint order (a spender of two outputs twice). */
    std::vector<txiter> SpendersOf(const Txid& txid) const;
    EntryTotals Totals(const std::vector<TxGraph::Ref*>& refs) const;

    std::atomic<uint32_t> m_updated_count{0};
    uint64_t totalTxSize{0};
    CAmount m_total_fee{0};
    uint64_t cachedInnerUsage{0};
    // GetMinFee decays the rolling fee lazily.
    mutable int64_t m_rolling_fee_time{0};
    bool m_block_since_bump{false};
    mutable double m_rolling_min_fee{0};
    uint64_t m_next_sequence{1};
    bool m_load_attempted{false};

public:
    mutable std::recursive_mutex m_pool_mutex;
    /** Every pool entry is a transaction of its main level. */
    const std::unique_ptr<TxGraph> m_txgraph;
    /** Present only while a block build or a diagram walks the main level. */
    std::unique_ptr<TxGraph::BlockBuilder> m_builder;
    indexed_transaction_set mapTx;

private:
    std::vector<std::pair<Wtxid, const CTxMemPoolEntry*>> m_random_order;
    std::set<Txid> m_unbroadcast;
    std::map<const COutPoint*, txiter, CompareOutpointPointers> mapNextTx;
    std::map<Txid, CAmount> m_fee_deltas;

public:
    const Options m_opts;

private:
    bool m_change_set_open{false};
};

/** Height of coins made from pool transactions or temporary package coins. */
inline constexpr int32_t POOL_COIN_HEIGHT{MEMPOOL_HEIGHT};

/**
 * Pool outputs shown as unspent coins over a base view; temporary coins (package members not in the
 * pool yet) come first. One thread at a time, holding cs_main and the pool lock; the base coins that
 * pool transactions spend are not hidden (ask the pool's IsSpent).
 */
class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    /** base must not be null. */
    CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool);

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    void AddTemporaryCoins(const CTransactionRef& tx);
    void ClearTemporaryCoins();
    /** The outpoints whose coin did not come from the base view. */
    const std::unordered_set<COutPoint, SaltedOutpointHasher>& ServedOutpoints() const { return m_pool_served; }

private:
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> m_temp_coins;
    mutable std::unordered_set<COutPoint, SaltedOutpointHasher> m_pool_served;
    const CTxMemPool& m_pool;
};

#endif // ZELTAR_TXMEMPOOL_H
