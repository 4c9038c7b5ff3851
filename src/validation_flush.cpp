// When a chain state's block files, block index, miner registry and coins reach disk, how pruning runs
// inside that write, and how the coins caches share the node's budget.
#include <validation.h>

#include <chain.h>
#include <logging.h>
#include <logging/timer.h>
#include <minerregistryview.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace {
constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_MIN{50};
constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_SPREAD{20};
/** Blocks kept below a prune lock's first needed height, for small reorganisations. */
constexpr int PRUNE_LOCK_BUFFER{10};
// Bounds the gap between LARGE and CRITICAL for big budgets, see CoinsCacheSizeStateFor.
constexpr int64_t MAX_BLOCK_COINSDB_USAGE_BYTES{10 * 1024 * 1024};
/** Disk space a coins-cache entry may take when written. */
constexpr uint64_t COINS_ENTRY_DISK_BYTES{48 * 4};

using FlushTimer = KXLog::Timer<std::chrono::milliseconds>;

// A check supplied in the options replaces the real one entirely, whatever the state of the disk.
bool EnoughDiskSpace(const ChainstateManager& chainman, const fs::path& dir, uint64_t additional_bytes)
{
    const auto& check{chainman.m_options.disk_space_check};
    return check ? check(dir, additional_bytes) : HasEnoughDiskSpace(dir, additional_bytes);
}

// Draws a fresh moment between 50 and 70 minutes from now on each call.
NodeClock::time_point NextWriteTime()
{
    FastRandomContext rng;
    const auto spread{std::chrono::duration_cast<NodeClock::duration>(DATABASE_WRITE_INTERVAL_SPREAD)};
    return NodeClock::now() + DATABASE_WRITE_INTERVAL_MIN + NodeClock::duration{rng.Below(spread.count())};
}
} // namespace

std::string FlushStateModeName(FlushStateMode mode)
{
    switch (mode) {
    case FlushStateMode::NONE: return "NONE";
    case FlushStateMode::IF_NEEDED: return "IF_NEEDED";
    case FlushStateMode::PERIODIC: return "PERIODIC";
    case FlushStateMode::FORCE_FLUSH: return "FORCE_FLUSH";
    case FlushStateMode::FORCE_SYNC: return "FORCE_SYNC";
    }
    assert(false);
}

kernel::ChainstateRole Chainstate::GetRole() const
{
    return kernel::ChainstateRole{.validated = m_assumeutxo == Assumeutxo::VALIDATED, .historical = m_target_blockhash.has_value()};
}

// Without a pool both its allowance and its usage count as zero, so the coins budget stands alone.
CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    return GetCoinsCacheSizeState(m_coinstip_cache_bytes, m_mempool ? static_cast<size_t>(m_mempool->m_opts.max_size_bytes) : 0);
}

// With a 450 MiB budget and a 300 MiB pool allowance of which 100 MiB is used, the total is 650
// MiB: CRITICAL starts above 650 and LARGE above 640. A pool over its allowance lends nothing, but
// does not shrink the coins budget either.
CoinsCacheSizeState CoinsCacheSizeStateFor(int64_t coins_usage, int64_t coins_budget, int64_t mempool_max, int64_t mempool_usage)
{
    // What the pool leaves of its allowance is lent to the coins cache.
    const int64_t total_space{coins_budget + std::max<int64_t>(mempool_max - mempool_usage, 0)};
    if (coins_usage > total_space) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", coins_usage, total_space);
        return CoinsCacheSizeState::CRITICAL;
    }
    // The two marks meet at a total of 100 MiB. Below that the 90% mark is the higher one (45 MiB
    // of 50), above it the fixed 10 MiB margin applies.
    if (coins_usage > std::max(total_space * 9 / 10, total_space - MAX_BLOCK_COINSDB_USAGE_BYTES)) return CoinsCacheSizeState::LARGE;
    return CoinsCacheSizeState::OK;
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    Assert(m_coins_views);
    Assert(m_coins_views->m_cacheview);
    return CoinsCacheSizeStateFor(static_cast<int64_t>(m_coins_views->m_cacheview->DynamicMemoryUsage()),
                                  static_cast<int64_t>(max_coins_cache_size_bytes), static_cast<int64_t>(max_mempool_size_bytes),
                                  m_mempool ? static_cast<int64_t>(m_mempool->DynamicMemoryUsage()) : 0);
}

// Returns the lowest and highest height that may go, keeping the last MIN_BLOCKS_TO_KEEP blocks
// under the tip. The first can exceed the second, as when a snapshot base lies close to the tip;
// that means an empty range.
std::pair<int, int> Chainstate::GetPruneRange(int last_height_can_prune) const
{
    if (m_chain.TipHeight() <= 0) return {0, 0};
    int prune_start{0};
    if (m_from_snapshot_blockhash && m_assumeutxo != Assumeutxo::VALIDATED) {
        // The snapshot's blocks below its base were never stored here.
        prune_start = Assert(SnapshotBase())->nHeight + 1;
    }
    const int max_prune{std::max(0, m_chain.TipHeight() - MIN_BLOCKS_TO_KEEP)};
    return {prune_start, std::min(last_height_can_prune, max_prune)};
}

// Picks files to prune, decides whether this call writes at all, then writes in a fixed order:
// block files, block index, miner registry, coins, and last the deletion of pruned files. Each
// step relies on the earlier ones being done, so a failure returns before the later steps. NONE
// writes only when pruning found files. A positive nManualPruneHeight asks for a manual prune.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    std::lock_guard main_lock{cs_main};
    assert(this->CanFlushToDisk());
    std::set<int> files_to_prune;
    bool full_flush_completed{false};
    const size_t coins_count{CoinsTip().CachedEntryCount()};
    try {
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};
        bool flush_for_prune{false};
        // Pruning needs a request, either a manual height or the pending flag, and waits until all
        // block files are indexed.
        if (m_blockman.IsPruneMode() && (nManualPruneHeight > 0 || m_blockman.m_prune_check_pending) && m_blockman.m_all_blockfiles_indexed) {
            int last_prune{m_chain.TipHeight()};
            std::optional<std::string> limiting_lock;
            for (const auto& [name, lock] : m_blockman.m_prune_lock_map) {
                if (lock.first_kept_height == std::numeric_limits<int>::max()) continue;
                // A lock that first needs height 1000 gives 1000 - 10 - 1 = 989, so blocks from
                // 990 up stay. Across several locks the lowest result wins.
                const int lock_height{lock.first_kept_height - PRUNE_LOCK_BUFFER - 1};
                last_prune = std::max(1, std::min(last_prune, lock_height));
                if (last_prune == lock_height) limiting_lock = name;
            }
            if (limiting_lock) LogDebug(KXLog::PRUNE, "%s limited pruning to height %d\n", *limiting_lock, last_prune);

            node::PruneContext context;
            context.tip_height = m_chain.Tip() ? std::optional<int>{m_chain.TipHeight()} : std::nullopt;
            context.role = kernel::ChainstateRoleText(GetRole());
            context.has_historical_chainstate = m_chainman.HistoricalChainstate() != nullptr;
            context.in_initial_block_download = m_chainman.IsInitialBlockDownload();
            context.best_header_height = m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : 0;
            // A manual request takes precedence over a pending automatic check. The pending flag
            // is cleared only in the other branch, so the automatic check still runs on a later
            // call.
            if (nManualPruneHeight > 0) {
                FlushTimer timer{"FlushStateToDisk", "find files to prune (manual)", KXLog::BENCH, /*message_on_completion=*/true};
                const int height{std::min(last_prune, nManualPruneHeight)};
                context.prune_range = GetPruneRange(height);
                // A chain at genesis (or without a tip) has nothing to prune.
                if (height > 0) m_blockman.FindFilesToPruneManual(files_to_prune, height, context);
            } else {
                FlushTimer timer{"FlushStateToDisk", "find files to prune", KXLog::BENCH, /*message_on_completion=*/true};
                context.prune_range = GetPruneRange(last_prune);
                m_blockman.FindFilesToPrune(files_to_prune, last_prune, context);
                m_blockman.m_prune_check_pending = false;
            }
            if (!files_to_prune.empty()) {
                flush_for_prune = true;
                // Recorded in the database before any file is deleted, so a crash in between
                // cannot leave files missing without the flag. CheckBlockIndex also relies on the
                // flag to accept processed blocks that have no data.
                if (!m_blockman.m_have_pruned) {
                    m_blockman.m_block_tree_database->WriteNamedFlag("prunedblockfiles", true);
                    m_blockman.m_have_pruned = true;
                }
            }
        }
        const auto now{NodeClock::now()};
        // The comparisons need the size states declared in rising order. PERIODIC calls act from
        // LARGE on, while IF_NEEDED calls wait for CRITICAL.
        const bool fCacheLarge{mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE};
        const bool fCacheCritical{mode == FlushStateMode::IF_NEEDED && cache_state >= CoinsCacheSizeState::CRITICAL};
        const bool fPeriodicWrite{mode == FlushStateMode::PERIODIC && now >= m_next_write_time};
        const bool fDoFullFlush{mode == FlushStateMode::FORCE_FLUSH || mode == FlushStateMode::FORCE_SYNC || fCacheLarge || fCacheCritical ||
                                fPeriodicWrite || flush_for_prune};
        // Only these cases empty the cache. FORCE_SYNC, a timed write and a prune write the coins
        // out without asking for that, so a cache of acceptable size stays warm.
        const bool empty_cache{mode == FlushStateMode::FORCE_FLUSH || fCacheLarge || fCacheCritical};
        if (!fDoFullFlush) {
            // The maximum time point stands for "not scheduled yet". Left in place, it would keep
            // the timed write from ever falling due.
            if (m_next_write_time == NodeClock::time_point::max()) m_next_write_time = NextWriteTime();
            return true;
        }
        LogDebug(KXLog::COINDB, "Writing chainstate to disk: flush mode=%s, prune=%d, large=%d, critical=%d, periodic=%d",
                 FlushStateModeName(mode), flush_for_prune, fCacheLarge, fCacheCritical, fPeriodicWrite);
        if (!EnoughDiskSpace(m_chainman, m_blockman.BlocksDir(), 0)) {
            return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Disk space is too low!"));
        }
        {
            FlushTimer timer{"FlushStateToDisk", "write block and undo data to disk", KXLog::BENCH, /*message_on_completion=*/true};
            // The index and the coins must never claim blocks that may not be on disk.
            if (!m_blockman.SyncTipBlockFile(m_chain.TipHeight())) {
                return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Failed to flush block file."));
            }
        }
        {
            FlushTimer timer{"FlushStateToDisk", "write block index to disk", KXLog::BENCH, /*message_on_completion=*/true};
            // The block manager has reported the failure itself.
            if (!m_blockman.PersistBlockIndex()) return false;
        }
        if (WritesMinerRegistry()) {
            // Durable before the coins, so a power cut never leaves the registry behind them; the blocks it
            // takes after this flush keep their parents, and start-up undoes them down to the coins' tip.
            m_chainman.GetMinerRegistry()->Sync();
        }
        // A null best block means the coins belong to no block yet. They are then not written, and
        // no ChainStateFlushed signal follows.
        if (!CoinsTip().GetBestBlock().IsNull()) {
            // Estimated from the entry count taken on entry: 1000000 entries ask for 192000000
            // bytes.
            if (!EnoughDiskSpace(m_chainman, m_chainman.m_options.datadir, COINS_ENTRY_DISK_BYTES * coins_count)) {
                return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Disk space is too low!"));
            }
            // Synced before any block file goes, so a crash never leaves coins at a tip whose blocks are gone.
            CoinsDB().SetSyncFinalBatch(flush_for_prune);
            if (empty_cache) {
                CoinsTip().FlushToBase(/*rebuild_memory=*/true);
            } else {
                CoinsTip().SyncToBase();
            }
            // Back to the default, so that later writes without pruning do not pay for the sync.
            // The handler below repeats this because an exception skips this line.
            CoinsDB().SetSyncFinalBatch(false);
            full_flush_completed = true;
        }
        if (flush_for_prune) {
            FlushTimer timer{"FlushStateToDisk", "unlink pruned files", KXLog::BENCH, /*message_on_completion=*/true};
            m_blockman.UnlinkPrunedFiles(files_to_prune);
        }
        // Reached after every completed write, forced ones included, so the interval counts from
        // the last success. A failed write leaves the old time, and a timed write that was due
        // stays due.
        m_next_write_time = NextWriteTime();
    } catch (const std::runtime_error& e) {
        // Catches std::runtime_error and what derives from it, such as filesystem errors; other
        // exceptions pass through to the caller.
        CoinsDB().SetSyncFinalBatch(false);
        return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("System error while flushing: %s", std::string{e.what()}));
    }
    // Listeners hear of a flush only once the coins were written and nothing after that failed.
    // cs_main is still held, so the locator matches the tip just flushed.
    if (full_flush_completed && m_chainman.m_options.signals) {
        m_chainman.m_options.signals->ChainStateFlushed(GetRole(), BuildLocator(m_chain.Tip()));
    }
    return true;
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    if (coinstip_size == m_coinstip_cache_bytes && coinsdb_size == m_coinsdb_cache_bytes) return true;
    const size_t old_coinstip_size{m_coinstip_cache_bytes};
    // Must be set before the flush below, which measures the cache against this member.
    m_coinstip_cache_bytes = coinstip_size;
    m_coinsdb_cache_bytes = coinsdb_size;
    CoinsDB().ResizeDBCache(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB\n", ToString(), coinsdb_size * (1.0 / 1024 / 1024));
    LogInfo("[%s] resized coinstip cache to %.1f MiB\n", ToString(), coinstip_size * (1.0 / 1024 / 1024));
    BlockValidationState state;
    // A smaller budget must take effect now: emptying the cache is the only way to shrink it.
    return FlushStateToDisk(state, coinstip_size > old_coinstip_size ? FlushStateMode::IF_NEEDED : FlushStateMode::FORCE_FLUSH);
}

// With a single chain state it receives the whole budget. With two, the split is 5% to 95%: of
// 1000 MiB, 950 go to the current chain state during initial download and to the historical one
// afterwards.
void ChainstateManager::MaybeRebalanceCaches()
{
    Chainstate& current{CurrentChainstate()};
    Chainstate* historical{HistoricalChainstate()};
    if (!historical) {
        if (current.m_from_snapshot_blockhash) LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        current.ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    const auto share = [](size_t total, double fraction) { return static_cast<size_t>(static_cast<double>(total) * fraction); };
    // The smaller share goes first, so the two never hold more than the total between the calls.
    Chainstate& small{IsInitialBlockDownload() ? *historical : current};
    Chainstate& large{IsInitialBlockDownload() ? current : *historical};
    small.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
    large.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
}

// Both modes write unconditionally; wipe_cache only decides whether the cache is emptied too. A
// failure is logged and not returned, so callers cannot tell.
void Chainstate::ForceFlushStateToDisk(bool wipe_cache)
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, wipe_cache ? FlushStateMode::FORCE_FLUSH : FlushStateMode::FORCE_SYNC)) {
        LogWarning("Failed to force flush state (%s)", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    // Without this flag a NONE flush would skip the automatic prune search and so write nothing.
    m_blockman.m_prune_check_pending = true;
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogWarning("Failed to flush state (%s)", state.ToString());
    }
}

// Success is read from the returned state. A height of zero or less is not a manual request to
// FlushStateToDisk, which then prunes only if an automatic check is pending.
BlockValidationState PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
        // A flush that failed without saying why must still not pass for success.
        if (state.IsValid()) state.Error("Failed to flush state after manual prune");
    }
    return state;
}
