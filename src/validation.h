// Block and transaction validation: the node-wide lock, the chain states and the chain-state manager
// through which every header and block enters, the header and block rules, and the shared report of
// a fatal storage error. cs_main guards the chain states, the block index and the best header; the
// initial-download latch is read without it. Check functions fill a caller's state and never throw.
#ifndef ZELTAR_VALIDATION_H
#define ZELTAR_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/chainparams.h>
#include <kernel/chainstate_role.h>
#include <kernel/network_block_rules.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/networkblockrules.h>
#include <primitives/block.h>
#include <script_check.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation_cache.h>
#include <versionbits.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class AutoFile;
class CBlockUndo;
class CTxMemPool;
class CTxUndo;
class DisconnectedBlockTransactions;
class ChainstateManager;
class MinerRegistryOverlay;
struct MempoolAcceptResult;
class MinerRegistryStore;
class ValidationSignals;
namespace node {
class SnapshotMetadata;
} // namespace node

/** Recursive, because validation re-enters it through the storage calls it makes while holding it. */
extern RecursiveMutex cs_main;

/** The greatest lead of a header's time over the node's clock. */
static constexpr std::chrono::seconds MAX_FUTURE_BLOCK_TIME{2 * 60 * 60};
/** How far a retarget block's time may fall behind its parent's when the KEP 94 rule is on. */
static constexpr int64_t MAX_TIMEWARP{600};
/** Start-up's default of "-maxtipage": a tip older than this keeps the node in initial download. */
static constexpr std::chrono::seconds DEFAULT_MAX_TIP_AGE{24 * 60 * 60};
/** Blocks a pruning node always keeps below its tip; verification of a pruned node reaches no further. */
static constexpr int MIN_BLOCKS_TO_KEEP{288};
/** Memory the transactions of disconnected blocks may take while they wait to return to the pool. */
static constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};
/** Pending validation callbacks above which activation and invalidation wait, until no more than
 *  this many are pending: the listeners (wallets) may lag the tip by a few blocks, never more. */
static constexpr size_t MAX_PENDING_CALLBACKS{10};
/** The most script-check worker threads. */
static constexpr int MAX_SCRIPTCHECK_THREADS{15};
/** What each "-checklevel" does, lowest level first, as the help lists it. */
inline constexpr std::array<std::string_view, 6> CHECK_LEVEL_TEXTS{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/**
 * Reports a failure the node cannot go on from: the notifications get the message, the state
 * becomes an error with the untranslated text as its reason (a state that already failed keeps
 * its reason). Always false, for `return FatalError(...)`.
 */
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

/** The synchronisation state a tip notification reports: after initial download, during it, or while block files are indexed. */
SynchronizationState TipSyncState(bool initial_download, bool blockfiles_indexed);

/** Whether a chain state's coins came from blocks it validated or from a snapshot still to be proven. */
enum class Assumeutxo : uint8_t {
    VALIDATED = 0,
    UNVALIDATED = 1,
    /** The snapshot was wrong: the chain state must never be used or extended again. */
    INVALID = 2,
};

/** What a flush request asks for; the values are stable. */
enum class FlushStateMode : uint8_t {
    /** Write only when pruning requires it. */
    NONE = 0,
    /** Write when the coins cache is over its limit. */
    IF_NEEDED = 1,
    /** Write when the cache is large or the periodic write is due. */
    PERIODIC = 2,
    /** Always write, and empty the coins cache. */
    FORCE_FLUSH = 3,
    /** Always write, and keep the coins cache filled. */
    FORCE_SYNC = 4,
};
/** "NONE", "IF_NEEDED", "PERIODIC", "FORCE_FLUSH" or "FORCE_SYNC". */
std::string FlushStateModeName(FlushStateMode mode);

/** The coins cache's pressure; a later value means more. */
enum class CoinsCacheSizeState {
    OK = 0,
    /** Above max(90 %, total - 10 MiB) of the space: a periodic flush empties the cache. */
    LARGE = 1,
    /** Above the whole space: the next flush of any kind empties the cache. */
    CRITICAL = 2,
};

/** The pressure of coins_usage against the budget plus what a pool using mempool_usage leaves of its maximum. */
CoinsCacheSizeState CoinsCacheSizeStateFor(int64_t coins_usage, int64_t coins_budget, int64_t mempool_max, int64_t mempool_usage);

/** How completely a block's disconnection restored the coins. */
enum class DisconnectResult {
    DISCONNECT_OK = 0,
    /** The view was brought back, but a coin was missing, different or already present. */
    DISCONNECT_UNCLEAN = 1,
    /** The undo data is unreadable or does not fit the block; the view must be discarded. */
    DISCONNECT_FAILED = 2,
};

/**
 * The coins layers of one chain state, bottom up: the database, the view that turns its read errors
 * into a stop, the in-memory cache (the coins tip) and the overlay used while a block is connected.
 * The cache and overlay exist once InitCache ran.
 */
class CoinsViews
{
public:
    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
    std::unique_ptr<CoinsViewOverlay> m_connect_block_view;

    /** Opens (or creates) the database. */
    CoinsViews(DBParams db_params, CoinsDBOptions options);

    /** (Re)creates the cache over the error-catching view and the overlay over the cache. */
    void InitCache();
};

/**
 * One view of the block chain: its active chain, its coins and the candidate tips. The manager owns
 * it; cs_main guards everything but m_activation_mutex.
 */
class Chainstate
{
public:
    /** Held for the whole of best-chain activation and of block invalidation; taken before cs_main. */
    std::mutex m_activation_mutex;

private:
    // The manager hands the pool from chain state to chain state.
    friend class ChainstateManager;
    CTxMemPool* m_mempool;
    std::unique_ptr<CoinsViews> m_coins_views;
    mutable const CBlockIndex* m_snapshot_base_cache{nullptr};
    mutable const CBlockIndex* m_target_block_cache{nullptr};

public:
    /** The candidate tip last logged as waiting for the registry; null while nothing waits. */
    const CBlockIndex* m_registry_wait_logged{nullptr};
    /** The last reason logged for turning script checks on or off during block connection. */
    std::optional<const char*> m_last_script_check_reason;
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain;
    Assumeutxo m_assumeutxo{Assumeutxo::VALIDATED};
    /** The snapshot this chain state was built from; never changes after construction. */
    const std::optional<uint256> m_from_snapshot_blockhash;
    /** Where a historical chain state stops; empty for one that follows the most-work chain. */
    std::optional<uint256> m_target_blockhash;
    /** Set once a historical chain state reached its target; it must not be operated afterwards. */
    std::optional<uint256> m_target_utxohash;
    /** Tips that could become this chain's tip, best last. */
    std::set<CBlockIndex*, node::CBlockIndexWorkComparator> setBlockIndexCandidates;
    size_t m_coinsdb_cache_bytes{0};
    size_t m_coinstip_cache_bytes{0};
    /** When the coins cache is next written periodically. */
    NodeClock::time_point m_next_write_time{NodeClock::time_point::max()};

    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    CTxMemPool* GetMempool() { return m_mempool; }

    /** The data directory's "chainstate", or "chainstate_snapshot" for a snapshot chain state. */
    fs::path StoragePath() const;
    /** Opens this chain state's coins database; a record held before is closed after the new one opened. */
    void InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe);
    /** Sets the coins-tip budget and (re)creates the coins cache and its overlay. */
    void InitCoinsCache(size_t cache_size_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    /** Closes the coins cache, error catcher and database; shutdown's last step for a chain state. */
    void ResetCoinsViews() { m_coins_views.reset(); }

    CCoinsViewCache& CoinsTip();
    CCoinsViewDB& CoinsDB();
    CCoinsViewErrorCatcher& CoinsErrorCatcher();

    /** The snapshot's base entry, or null without one; the base must be in the index. */
    const CBlockIndex* SnapshotBase() const;
    /** The target's entry, or null without one; the target must be in the index. */
    const CBlockIndex* TargetBlock() const;
    /** Sets (or, with null, clears) the target block. */
    void SetTargetBlock(CBlockIndex* block);
    /** Whether the tip is the target; a tip off the way to the target stops the program. */
    bool TipIsTarget() const;

    /**
     * Closes the snapshot chain state's database and renames its directory with "_INVALID" appended;
     * only for a chain state built from a snapshot.
     */
    util::Result<void> InvalidateCoinsDBOnDisk();

    /** "Chainstate [ibd|snapshot] @ height <h> (<tip hash>|null)". */
    std::string ToString() const;

    /**
     * Applies the block to a view whose best block is its parent: every rule that needs the spent
     * coins, the network's rules, undo data, the miner registry's changes. With fJustCheck nothing is
     * written. The registry is judged as of the parent: a caller's `registry` (which then takes the
     * block's changes in memory), else the manager's store, which takes them only in a chain state
     * the stores follow (FollowedByStores). The caller holds cs_main; after false the view may hold
     * partial changes and must be discarded.
     */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view, bool fJustCheck = false,
                      MinerRegistryOverlay* registry = nullptr);

    /**
     * Reverses the block's coin changes on a view whose best block is the block, from its undo data,
     * and the block's registry changes: on a caller's `registry`, else (after a clean result, in a
     * chain state that writes it) on the manager's store. The caller holds cs_main; after
     * DISCONNECT_FAILED the view must be discarded.
     */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view, MinerRegistryOverlay* registry = nullptr);

    /**
     * Brings the manager's miner registry to this chain's tip: back to the last block it shares with
     * the chain with its undo records (through the parents it kept for blocks the block index lost in
     * a crash), then forward through the stored blocks (their spent coins read from their undo data).
     * Without a tip, or when no path leads from the registry's best block back into the block index,
     * its chain state is reset first (registrations stay) and rebuilt from genesis. Called at start-up,
     * when the registry may stand blocks ahead of or behind the flushed coins. Caller holds cs_main.
     */
    util::Result<void> ReconcileMinerRegistry();

    /**
     * Whether block connection writes the stores that follow one chain from genesis on (the miner
     * registry, the site and ISO 20022 indexes): the historical chain state while it validates, else
     * the current one. They take every block once, in chain order, as on a node that synced in order.
     * The caller holds cs_main.
     */
    bool FollowedByStores() const;
    /** Whether block connection commits to the manager's registry: a followed chain state, with a registry open. */
    bool WritesMinerRegistry() const;
    /**
     * Whether this snapshot chain state's blocks above its tip must wait: they are judged against the
     * registry at their parent, which the historical chain state is still rebuilding up to the base.
     * The caller holds cs_main.
     */
    bool WaitsForMinerRegistry() const;
    /** The height of the registry's best block in the block index; -1 without a registry, a best block or its entry. The caller holds cs_main. */
    int MinerRegistryHeight() const;
    /** Logs, once per waiting candidate, what waits and how far the registry is rebuilt. The caller holds cs_main. */
    void LogMinerRegistryWait();
    /**
     * A snapshot chain state the registry follows again (its historical chain state reached the base,
     * or a restart left the registry below this tip) brings it to its tip from the stored blocks before
     * connecting more. The caller holds cs_main.
     */
    util::Result<void> TakeOverMinerRegistry();

    /**
     * Writes block files, the block index and the coins when the mode and the cache pressure ask
     * for it, pruning first when due. False only after a fatal error recorded in `state`. Takes cs_main.
     */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight = 0);
    /** FORCE_FLUSH, or FORCE_SYNC with false; a failure is only logged. */
    void ForceFlushStateToDisk(bool wipe_cache = true);
    /** Asks for a prune check and flushes with NONE; a failure is only logged. */
    void PruneAndFlush();
    /** The coins usage against the budget plus what the pool leaves of its maximum. The caller holds cs_main. */
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes);
    /** The same with this chain state's coins-tip budget and its pool's configured maximum. */
    CoinsCacheSizeState GetCoinsCacheSizeState();
    /** The first and last height whose block files may be pruned, the last at most last_height_can_prune. */
    std::pair<int, int> GetPruneRange(int last_height_can_prune) const;
    kernel::ChainstateRole GetRole() const;
    /** Takes new budgets; a grown coins tip flushes IF_NEEDED, a shrunk or equal one FORCE_FLUSH. The caller holds cs_main. */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size);

    // Best-chain activation: moving the tip to the most-work candidate the node has the data of.

    /** A block connected as the new tip, for the BlockConnected events that follow the step. */
    struct ConnectedBlock {
        CBlockIndex* pindex;
        std::shared_ptr<const CBlock> pblock;
    };
    /**
     * Connects and disconnects blocks until the tip is the best candidate, giving up cs_main after every
     * round that improves the tip. A given block is used instead of reading it from disk. False only
     * on a system error, described in `state`; an invalid block is marked and passed over. The caller
     * must not hold cs_main.
     */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock = nullptr);
    /** One round towards pindexMostWork: back to the fork, then up to 32 blocks at a time. Holds cs_main and the pool lock. */
    bool ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork, const std::shared_ptr<const CBlock>& pblock,
                               bool& fInvalidFound, std::vector<ConnectedBlock>& connected);
    /** Connects pindexNew, whose parent is the tip; the caller holds cs_main. */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> block_to_connect,
                    std::vector<ConnectedBlock>& connected, DisconnectedBlockTransactions& disconnectpool);
    /** Disconnects the tip, queueing its transactions in disconnectpool when given; the caller holds cs_main. */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool);
    /** Pool counter, unknown-rule warnings and the tip line after the tip moved. */
    void UpdateTip(const CBlockIndex* pindexNew);
    /** The best candidate whose whole path to the chain has data and no failed entry; drops the others. Null when none. */
    CBlockIndex* FindMostWorkChain();
    /** Drops the candidates that sort before the tip; the set never ends up empty. */
    void PruneBlockIndexCandidates();
    /** Adds the entry unless it sorts before the tip or, with a target, is off the target's path. */
    void TryAddBlockIndexCandidate(CBlockIndex* pindex);
    /** Fills the candidates from the whole block index. */
    void PopulateBlockIndexCandidates();
    /**
     * Gives the disconnected blocks' transactions back to the pool (with fAddToMempool) and removes the
     * entries the new tip makes non-final, locked or immature. Holds cs_main and the pool lock.
     */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool);

    // Invalid blocks and the fork warning; the caller holds cs_main.

    /** Marks a block that failed other than as mutated, and reports its chain. */
    void InvalidBlockFound(CBlockIndex* pindex, const BlockValidationState& state);
    /** Records the invalid block, marks its descendants, moves a best header off them, logs and checks the fork warning. */
    void InvalidChainFound(CBlockIndex* pindexNew);
    /** Every descendant of pindex gets the failed bit and is written at the next flush. */
    void SetBlockFailureFlags(CBlockIndex* pindex);
    /** Warns while the best invalid block has more than six tip blocks' work above the tip. */
    void CheckForkWarningConditions();

    // The user's operations on invalid and preferred blocks.

    /** Disconnects down to pindex's parent and marks pindex and its descendants failed; false for genesis. Takes the locks itself. */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex);
    /** Clears the failed bit on pindex, its ancestors and its descendants; the caller holds cs_main. */
    void ResetBlockFailureFlags(CBlockIndex* pindex);
    /** Prefers pindex over tips of equal work, then activates the best chain. Takes cs_main itself. */
    bool PreciousBlock(BlockValidationState& state, CBlockIndex* pindex);

    // Block acceptance and start-up queries.

    /** Stores the network's genesis block when the index lacks it. Takes cs_main. */
    bool LoadGenesisBlock();
    /** The last locator entry on the active chain, the tip when a locator block descends from it, else genesis. The caller holds cs_main. */
    CBlockIndex* FindLocatorFork(const CBlockLocator& locator) const;

    // Start-up loading and replay (validation_load.cpp); the caller holds cs_main unless said otherwise.

    void ClearBlockIndexCandidates() { setBlockIndexCandidates.clear(); }
    /** Whether a block of the active chain from the witness height on was stored without its witness data. */
    bool NeedsRedownload() const;
    /** Brings the coins database from an interrupted flush to the tip it was flushing to; writes only at its end. Takes cs_main. */
    bool ReplayBlocks();
    /** Applies a block's coin changes to `inputs` without checking anything; a missing input coin is no error. */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs);
    /** Makes the coins' best block the chain's tip, then brings the miner registry to it. */
    bool LoadChainTip();
};

/** The one-in-N draw of the block-index consistency check: never for N <= 0; an unset N stops the program. */
bool ShouldRunConsistencyCheck(const std::optional<int32_t>& interval);

/** Destroys the coins database at path (and, for a snapshot's, its base-blockhash file); true when nothing is left there. */
bool DeleteCoinsDBFromDisk(fs::path db_path, bool is_snapshot);

/**
 * Flushes the chain state with NONE, pruning up to nManualPruneHeight. A failure is logged and its
 * state returned, so the caller does not report a prune whose files were never removed.
 */
BlockValidationState PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight);

/** What the proof of a snapshot chain state came to. */
enum class SnapshotCompletionResult {
    SUCCESS = 0,
    SKIPPED = 1,
    MISSING_ASSUMEUTXO_DATA = 2,
    STATS_FAILED = 3,
    HASH_MISMATCH = 4,
};

/**
 * Owns every chain state, the block manager they share, the script-check queue and caches, the
 * best header and the initial-download latch. The object the rest of the node holds.
 */
class ChainstateManager
{
public:
    struct Options {
        const CChainParams& chainparams;
        fs::path datadir;
        /** Unset: the chain parameters' default-consistency-checks flag. */
        std::optional<int32_t> check_block_index{};
        /** Unset: the consensus nMinimumChainWork. */
        std::optional<arith_uint256> minimum_chain_work{};
        /** Unset: the consensus defaultAssumeValid. */
        std::optional<uint256> assumed_valid_block{};
        std::chrono::seconds max_tip_age{DEFAULT_MAX_TIP_AGE};
        DBOpenOptions coins_db{};
        CoinsDBOptions coins_view{};
        kernel::Notifications& notifications;
        ValidationSignals* signals{nullptr};
        int script_check_threads{0};
        size_t script_execution_cache_bytes{0};
        size_t signature_cache_bytes{0};
        /** The network's own block rules; null (only tests set it) lets every block pass them. */
        const NetworkBlockRules* network_block_rules{&node::DefaultNetworkBlockRules()};
        /** The miner registry; null while it is not open: no registry effects, and the active-miner rule passes. */
        MinerRegistryStore* miner_registry{nullptr};
        /** The free-space check of the flush; empty means the volume's real free space. */
        FlatFileSeq::DiskSpaceCheck disk_space_check{};
    };

private:
    /** Each time a chain state is looked up from a list that may hold null or retired entries. */
    Chainstate* FindActiveChainstate() const;
    static Options CompleteOptions(Options options);

public:
    /** The header last announced through headerTip. */
    CBlockIndex* m_last_reported_header{nullptr};
    MockableSteadyClock::time_point m_last_presync_report_time{};
    CCheckQueue<CScriptCheck> m_script_check_queue;
    /** Blocks connected so far, for the timing lines of block connection. */
    int64_t num_blocks_total{0};
    /** Time spent in the stages of block connection, summed over num_blocks_total blocks. */
    std::chrono::nanoseconds time_sanity_checks{};
    std::chrono::nanoseconds time_fork_checks{};
    std::chrono::nanoseconds time_connect_txs{};
    std::chrono::nanoseconds time_verify_txins{};
    std::chrono::nanoseconds time_write_undo{};
    std::chrono::nanoseconds time_index_writing{};
    /** The failed candidate with the most work seen so far. */
    CBlockIndex* m_best_invalid_block{nullptr};
    /** Called when the historical chain state reached its target block. */
    std::function<void()> m_snapshot_download_completed{};
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    ValidationCache m_validation_cache;

private:
    std::atomic<bool> m_ibd_latch{true};

public:
    /** The sequence id of the next block whose data arrives. */
    int32_t m_next_sequence_id{2};
    /** Decreasing ids for blocks marked precious. */
    int32_t m_next_precious_sequence_id{-1};
    arith_uint256 m_last_precious_chain_work{0};
    /** The header with the most work not known to be invalid. */
    CBlockIndex* m_best_header{nullptr};
    size_t m_total_coinstip_cache{0};
    size_t m_total_coinsdb_cache{0};
    VersionBitsStateCache m_versionbitscache;
    /** Oldest first; entries may be null. */
    std::vector<std::unique_ptr<Chainstate>> m_chainstates;

    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    ~ChainstateManager();
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    const CChainParams& GetParams() const { return m_options.chainparams; }
    const Consensus::Params& GetConsensus() const { return m_options.chainparams.consensus; }
    kernel::Notifications& GetNotifications() const { return m_options.notifications; }
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    const NetworkBlockRules* GetNetworkBlockRules() const { return m_options.network_block_rules; }
    MinerRegistryStore* GetMinerRegistry() const { return m_options.miner_registry; }
    /** Worker threads of the script-check queue. */
    int ScriptCheckWorkers() const { return m_script_check_workers; }

    /** Only when no chain state exists yet; the caller holds cs_main. */
    Chainstate& InitializeChainstate(CTxMemPool* mempool);
    void ResetChainstates();
    /** Hands the chain state's ownership to the caller, keeping the order of the rest; null when it is not listed. */
    std::unique_ptr<Chainstate> RemoveChainstate(Chainstate& chainstate);

    /** The first entry that is present, not INVALID and without a target; none aborts. Takes cs_main. */
    Chainstate& ActiveChainstate() const;
    /** The same without taking the lock. */
    Chainstate& CurrentChainstate() const;
    /** The first present, not INVALID entry with a target and without a target UTXO hash; or null. */
    Chainstate* HistoricalChainstate() const;
    /** The chain state indexes follow: the historical one while it validates, else the active one. The caller holds cs_main. */
    Chainstate& ChainstateForIndexes() const;
    CChain& ActiveChain() const { return ActiveChainstate().m_chain; }
    CBlockIndex* ActiveTip() const { return ActiveChain().Tip(); }

    /** Lock-free: whether the node is still in initial block download. */
    bool IsInitialBlockDownload() const { return m_ibd_latch.load(std::memory_order_relaxed); }
    /** May clear the latch, never sets it; the caller holds cs_main. */
    void UpdateIBDStatus();

    /**
     * The caller holds cs_main; on success (and for a known header) entry_out gets its entry. With
     * keep_under_failed_parent a header whose parent is marked failed is added with the mark, as a
     * block stored before its ancestor was invalidated is kept.
     */
    bool AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** entry_out, bool min_pow_checked,
                           bool keep_under_failed_parent = false);
    /** The caller must not hold cs_main. Stops at the first refused header; earlier ones stay. */
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state,
                                const CBlockIndex** last_accepted = nullptr);
    /** Announces a changed best header; the caller must not hold cs_main. */
    bool ReportHeaderTip();
    /** Progress of a peer's header pre-synchronisation, at most every 250 ms; the caller must not hold cs_main. */
    void ReportHeadersPresync(int64_t height, int64_t timestamp);

    /** Adds the witness commitment to a template's coinbase when missing, then fills the reserved value. */
    void AddWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev) const;
    /** Gives the coinbase the 32-zero witness reserved value when the block needs one. */
    void FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev) const;

    /** The block-index consistency check, when the draw says so; stops the program at a broken invariant. Takes cs_main. */
    void CheckBlockIndex() const;
    /** Whether this call of the consistency check runs: never, always, or about one in -checkblockindex calls. */
    bool ShouldCheckBlockIndex() const;

    // Block acceptance.

    /**
     * Checks and stores a full block, then activates the best chain. True when it was stored, already
     * known or skipped and activation succeeded. The caller must not hold cs_main.
     */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block);
    /**
     * Stores a block whose header is accepted, unless it is known or an unrequested block not worth
     * keeping; a given position means the block already lies in a block file. The caller holds cs_main.
     */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex, bool fRequested,
                     const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked, bool keep_under_failed_parent = false);
    /** Records the block's data at `pos`; completes the chain counts of it and of children waiting for it. The caller holds cs_main. */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos);
    /** How far the best header is ahead of the active tip on the tip's own chain; none otherwise. Takes cs_main. */
    std::optional<int> BlocksAheadOfTip() const;

    // Start-up loading and block import (validation_load.cpp, validation_import.cpp).

    /** Loads the block index and derives the best header and best invalid block; true at once while a reindex is pending. */
    bool LoadBlockIndex();
    /** The historical chain state's (tip or null, target); none without one. The caller holds cs_main. */
    std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> GetBackgroundValidationRange() const;
    /**
     * Accepts every block record of a file whose parent is known. With dbp and the map (a reindex of
     * the node's own files) blocks are recorded where they lie and children met before their parent
     * wait in the map, across files. Returns how many block records it read, whether new, already
     * stored or waiting. The caller must not hold cs_main.
     */
    int LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr);
    /**
     * Adds the blocks stored after the index's last write (BlockManager::FindUnrecordedBlocks),
     * which an unclean stop kept from being recorded: each is checked as an import checks it and
     * recorded where it lies, a child before its parent once the parent is in, below a block marked
     * failed with that mark; best-chain activation connects them. A record that does not hold a whole valid block is left out. How many were
     * added; none after a storage error. Nothing may have stored a block since the load; the
     * caller must not hold cs_main.
     */
    std::optional<int> AddUnrecordedBlocks();

    /** Gives the total cache budgets to the chain states in use, 5 % / 95 % while two are. The caller holds cs_main. */
    void MaybeRebalanceCaches();

    // Best-chain activation.

    /** Time spent in the stages of tip connection, summed over num_blocks_total blocks. */
    std::chrono::nanoseconds time_connect_total{};
    std::chrono::nanoseconds time_flush{};
    std::chrono::nanoseconds time_chainstate{};
    std::chrono::nanoseconds time_post_connect{};
    std::chrono::nanoseconds time_total{};

    /** ActivateBestChain on every usable chain state, oldest first; the first failure ends it. */
    util::Result<void> ActivateBestChains();
    /** The entry of most work not marked failed, headers included; the caller holds cs_main. */
    void RecalculateBestHeader();
    /** The share of the chain's transactions up to pindex, from the chain's statistics; 0 when unknown. */
    double GuessVerificationProgress(const CBlockIndex* pindex) const;
    /** How far the historical chain state, which must exist, is towards its target block. */
    double GetBackgroundVerificationProgress(const CBlockIndex& pindex) const;

    // Snapshot background validation and clean-up; the caller holds cs_main.

    /**
     * Proves the snapshot chain state by the UTXO set hash once the validated chain state's tip is the
     * snapshot's base. A failure other than an interrupt makes the snapshot INVALID, sets its directory
     * aside and reports a fatal error.
     */
    SnapshotCompletionResult MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    /** Re-creates the snapshot chain state found on disk at start-up and lets it serve; null without one. */
    Chainstate* LoadAssumeutxoChainstate();
    /**
     * After a proof, makes the snapshot's database "chainstate". True when the directories were swapped;
     * every chain state is then destroyed and the caller builds them again. A failed rename is a fatal
     * error and raises its file-system error.
     */
    bool ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs);
    /** For a reindex: deletes the chain state's database (its coins views already closed) and drops it. */
    bool DeleteChainstate(Chainstate& chainstate);
    /** Test seam: called instead of CommitDirectory after each directory rename of the operations above. */
    std::function<void(const fs::path&)> m_commit_directory_for_testing{};

    // UTXO snapshot activation.

    /**
     * Checks the snapshot against the chain and the assumeutxo records, loads the file's coins (the
     * file positioned after its metadata) into a new chain state, proves them and lets it serve.
     * On success the base block's entry. The caller must not hold cs_main.
     */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory);
    /** Loads and proves the coins of the snapshot chain state; used by ActivateSnapshot only. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file, const node::SnapshotMetadata& metadata);
    /** Appends a snapshot chain state, makes the current one historical and hands it the pool. The caller holds cs_main. */
    Chainstate& AddChainstate(std::unique_ptr<Chainstate> chainstate);

    /**
     * Offers one transaction to the active chain state's pool ("no-mempool" without one), then runs
     * the pool's consistency check. Declared with the acceptance in validation_mempool_accept.h. The
     * caller holds cs_main.
     */
    MempoolAcceptResult ProcessTransaction(const CTransactionRef& tx, bool test_accept = false);

private:
    int m_script_check_workers;
};

/** The block reward without fees: 50 ZLT halved every subsidyHalvingInterval blocks, 0 from 64 halvings. */
CAmount GetBlockSubsidy(int nHeight, const Consensus::Params& consensusParams);
/** The script rules a block's transactions are checked under. */
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);
/** Spends the transaction's inputs into txundo (the coinbase has none) and adds its outputs at nHeight. */
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight);
/** Puts one spent coin back at `out`; a coin without height takes it from an unspent sibling output. */
DisconnectResult ApplyTxInUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out);

/** Context-free header check: proof of work when asked. */
bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW = true);
/** The header against its parent (which must not be null); the caller holds cs_main. */
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const node::BlockManager& blockman,
                                const ChainstateManager& chainman, const CBlockIndex* pindexPrev);

/** Every header meets the target of its own nBits, in order; an empty batch passes. */
bool HasValidProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensusParams);
/** The sum of the headers' block proofs. */
arith_uint256 CalculateClaimedHeadersWork(std::span<const CBlockHeader> headers);

/** The block on its own: header, merkle root, size, coinbase placement, transactions and legacy sigops. */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW = true,
                bool fCheckMerkleRoot = true);
bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state);
/** Index of the last commitment output of the coinbase, or -1. */
int FindWitnessCommitmentOutput(const CBlock& block);
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);
/** Whether the block's transactions differ from what its header commits to. */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);
/** The block against its parent (null for genesis): finality, coinbase height, witness, weight, network rules. */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev);

/**
 * Every check of a block on the chain state's tip, a just-check connection included, storing
 * nothing; the miner registry is judged as of the tip and never written. The caller holds cs_main.
 */
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root);

#endif // ZELTAR_VALIDATION_H
