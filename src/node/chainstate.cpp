/*
 * Brings the chain states up in two phases. LoadChainstate first takes cs_main, sets the cache
 * totals, settles any leftover snapshot state and runs the initialization, which is repeated from
 * the block index on when a snapshot has just been proven. With the lock released it then adds,
 * connects and flushes blocks that the index did not record. CheckLoadedChainstate is the second
 * phase and reads the coins databases that the first one left. Failures travel up as status and
 * message pairs, and the first one ends the loading.
 */
#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <dbwrapper.h>
#include <kernel/caches.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <node/utxo_snapshot.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/time.h>
#include <validation.h>
#include <validation_verify_db.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

namespace node {
namespace {
/** Each chain state's share of the totals while a historical chain state exists, until the rebalance. */
constexpr double HISTORICAL_CACHE_FRACTION{0.2};
/** How far a loaded tip's time may lie ahead of the node's clock. */
constexpr int64_t MAX_TIP_FUTURE_SECONDS{2 * 60 * 60};

/** The chain states in the manager's order, without the empty slots. */
std::vector<Chainstate*> ChainstatesOf(const ChainstateManager& chainman)
{
    // The pointers are borrowed: the manager keeps ownership, so a list must not be used after a
    // step that destroys chain states.
    std::vector<Chainstate*> chainstates;
    for (const auto& chainstate : chainman.m_chainstates) {
        if (chainstate) chainstates.push_back(chainstate.get());
    }
    return chainstates;
}

/** Whether the loading left this chain state without coins to check: wiped, or an empty database. */
bool HasNoLoadedCoins(Chainstate& chainstate, const ChainstateLoadOptions& options)
{
    // A null best block means that the coins database has never recorded a tip. Loading and
    // checking both ask this, so a chain state without coins is neither given a tip nor verified.
    return options.wipe_coins_db || chainstate.CoinsTip().GetBestBlock().IsNull();
}

size_t Share(size_t total, double fraction)
{
    // Rounds down: a total of 1000 bytes at 0.2 gives 200. A fraction of 1.0 passes the total on.
    return static_cast<size_t>(static_cast<double>(total) * fraction);
}

/** Opens one chain state's coins database and cache and loads its tip; SUCCESS or the first failure. */
ChainstateLoadResult InitializeOneChainstate(ChainstateManager& chainman, Chainstate& chainstate, const ChainstateLoadOptions& options,
                                             double cache_fraction)
{
    LogInfo("Initializing chainstate %s", chainstate.ToString());
    try {
        // Everything below needs the open database. Only dbwrapper_error is turned into a result
        // here; other exceptions leave the function.
        chainstate.InitCoinsDB(Share(chainman.m_total_coinsdb_cache, cache_fraction), options.coins_in_memory, options.wipe_coins_db);
    } catch (const dbwrapper_error& e) {
        LogError("%s\n", e.what());
        return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error opening coins database")};
    }
    // Registered before the steps below that work on the coins.
    if (options.coins_read_error_callback) chainstate.CoinsErrorCatcher().AddReadErrorCallback(options.coins_read_error_callback);

    // Checked before the replay, which would misread the old records.
    if (chainstate.CoinsDB().HasLegacyCoinRecords()) {
        return {ChainstateLoadStatus::INCOMPATIBLE_DB,
                tinyformat::FormatBilingual("Unsupported chainstate database format found. Please restart with -reindex-chainstate. "
                                            "This will rebuild the chainstate database.")};
    }
    // Done while no coins cache exists yet, so that the cache and the tip loaded further down
    // start from the replayed database.
    if (!chainstate.ReplayBlocks()) {
        return {ChainstateLoadStatus::FAILURE,
                tinyformat::FormatBilingual("Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.")};
    }

    // From here on the chain state can be flushed, which the next line asserts.
    chainstate.InitCoinsCache(Share(chainman.m_total_coinstip_cache, cache_fraction));
    if (!chainstate.CanFlushToDisk()) FailAssertion(std::source_location::current(), "chainstate->CanFlushToDisk()");

    // During a reindex the genesis block comes from the block files instead.
    if (chainman.m_blockman.m_all_blockfiles_indexed && !chainstate.LoadGenesisBlock()) {
        return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error initializing block database")};
    }
    // Stays empty until every chain state has been initialized; CompleteChainstateInitialization
    // then fills the candidates again.
    chainstate.ClearBlockIndexCandidates();

    if (!HasNoLoadedCoins(chainstate, options)) {
        // A database with a best block must yield a tip. A failed load is reported to the user,
        // while a load that succeeds without setting a tip breaks an assumption and stops at the
        // assertion.
        if (!chainstate.LoadChainTip()) return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error initializing block database")};
        if (chainstate.m_chain.Tip() == nullptr) FailAssertion(std::source_location::current(), "chainstate->m_chain.Tip() != nullptr");
    } else if (auto reconciled{chainstate.ReconcileMinerRegistry()}; !reconciled) {
        // The registry commits at once while the coins wait for a flush: without coins it must start over too.
        LogError("%s\n", util::ErrorString(reconciled).original);
        return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error initializing block database")};
    }
    return {ChainstateLoadStatus::SUCCESS, {}};
}
} // namespace

ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};

    if (!chainman.LoadBlockIndex()) {
        // A load cut short by a shutdown request also returns false. Asking again keeps it from
        // being reported as a damaged database, which would suggest a rebuild.
        if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};
        return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error loading block database")};
    }

    // An empty index is accepted, as a new data directory or a reindex has no blocks yet. Only an
    // index that has entries but lacks this network's genesis block is refused.
    if (!chainman.m_blockman.m_block_index.empty() && !chainman.m_blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return {ChainstateLoadStatus::INCOMPATIBLE_DB, tinyformat::FormatBilingual("Incorrect or no genesis block found. Wrong datadir for network?")};
    }

    // Deleted block files cannot be recovered locally, so leaving prune mode needs a rebuild.
    if (chainman.m_blockman.m_have_pruned && !options.prune_mode) {
        return {ChainstateLoadStatus::FAILURE,
                tinyformat::FormatBilingual("You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the entire blockchain")};
    }

    // LoadChainstates sets both totals before it calls this function; any other caller has to do
    // the same, or the shares computed below would be zero.
    if (chainman.m_total_coinstip_cache == 0) FailAssertion(std::source_location::current(), "chainman.m_total_coinstip_cache > 0");
    if (chainman.m_total_coinsdb_cache == 0) FailAssertion(std::source_location::current(), "chainman.m_total_coinsdb_cache > 0");

    // Two chain states together stay within the totals until the rebalance below.
    const double cache_fraction{chainman.HistoricalChainstate() ? HISTORICAL_CACHE_FRACTION : 1.0};
    for (Chainstate* chainstate : ChainstatesOf(chainman)) {
        // With a total of 1000 MiB and a historical chain state, each of two chain states gets 200
        // MiB, 400 MiB together. Without one, the single chain state gets it all.
        ChainstateLoadResult result{InitializeOneChainstate(chainman, *chainstate, options, cache_fraction)};
        if (std::get<0>(result) != ChainstateLoadStatus::SUCCESS) return result;
    }

    const std::vector<Chainstate*> chainstates{ChainstatesOf(chainman)};
    // A loop of its own, after the one above, so that no candidates are gathered before every
    // chain state has its tip.
    for (Chainstate* chainstate : chainstates) chainstate->PopulateBlockIndexCandidates();
    for (Chainstate* chainstate : chainstates) {
        // Reported as FAILURE because a reindex can cure it, as the message says.
        if (chainstate->NeedsRedownload()) {
            return {ChainstateLoadStatus::FAILURE,
                    tinyformat::FormatBilingual("Witness data for blocks after height %d requires validation. Please restart with -reindex.",
                                                chainman.GetConsensus().segwitHeight)};
        }
    }

    // Comes last, when all chain states are open, and replaces the provisional shares.
    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::SUCCESS, {}};
}

namespace {
/** The chain states with their snapshot, if any, as the start goes on with them. */
ChainstateLoadResult LoadChainstates(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes, const ChainstateLoadOptions& options)
{
    // Both options must hold a value by now, as they are dereferenced below. A null block hash is
    // a valid value and means that no signatures are skipped.
    if (!chainman.m_options.assumed_valid_block) FailAssertion(std::source_location::current(), "m_options.assumed_valid_block");
    if (!chainman.m_options.minimum_chain_work) FailAssertion(std::source_location::current(), "m_options.minimum_chain_work");

    const uint256& assumed_valid{*chainman.m_options.assumed_valid_block};
    if (assumed_valid.IsNull()) {
        LogInfo("Validating signatures for all blocks.");
    } else {
        LogInfo("Assuming ancestors of block %s have valid signatures.", assumed_valid.ToHex());
    }
    const arith_uint256& minimum_work{*chainman.m_options.minimum_chain_work};
    LogInfo("Setting nMinimumChainWork=%s", minimum_work.ToHex());
    // A lower minimum is allowed and only warned about.
    if (minimum_work < UintToArith256(chainman.GetConsensus().nMinimumChainWork)) {
        LogWarning("nMinimumChainWork set below default value of %s", chainman.GetConsensus().nMinimumChainWork.ToHex());
    }
    // The marker is tested first, so that it is not logged as a size in MiB.
    if (const uint64_t prune_target{chainman.m_blockman.GetPruneTarget()}; prune_target == MANUAL_PRUNE_MARKER) {
        LogInfo("Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo files.");
    } else if (prune_target != 0) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.", prune_target >> 20);
    }

    // Held until this function returns, which gives CompleteChainstateInitialization the lock it
    // expects from its caller.
    std::lock_guard lock{cs_main};
    // Set before any chain state is initialized, since each one's share is computed from these
    // totals.
    chainman.m_total_coinstip_cache = cache_sizes.coins_bytes;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db_bytes;

    // A crash in the middle of folding in a proven snapshot left the directories half swapped.
    const CommitDirectoryFn commit{chainman.m_commit_directory_for_testing ? chainman.m_commit_directory_for_testing : CommitDirectoryFn{CommitDirectory}};
    if (!CompleteSnapshotCleanup(chainman.m_options.datadir, chainman.GetNotifications(), commit)) {
        return {ChainstateLoadStatus::FATAL, UntranslatedText("Couldn't complete the interrupted snapshot chainstate clean-up.")};
    }

    // The first chain state is created before a snapshot is looked for, and is the one that gets
    // the pool.
    Chainstate& validated{chainman.InitializeChainstate(options.mempool)};
    Chainstate* snapshot{chainman.LoadAssumeutxoChainstate()};
    // The wipe empties the coins databases, so a snapshot state cannot be carried over. The first
    // chain state's target is cleared before the snapshot goes, and the null pointer set at the
    // end makes the code below skip the snapshot validation.
    if (snapshot && options.wipe_coins_db) {
        validated.SetTargetBlock(nullptr);
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing");
        if (!chainman.DeleteChainstate(*snapshot)) {
            return {ChainstateLoadStatus::FATAL, UntranslatedText("Couldn't remove snapshot chainstate.")};
        }
        snapshot = nullptr;
    }

    ChainstateLoadResult result{CompleteChainstateInitialization(chainman, options)};
    if (std::get<0>(result) != ChainstateLoadStatus::SUCCESS) return result;
    // Without a snapshot there is nothing left to prove.
    if (!snapshot) return {ChainstateLoadStatus::SUCCESS, {}};

    switch (chainman.MaybeValidateSnapshot(validated, *snapshot)) {
    // No verdict is due on the snapshot, so the start goes on with both chain states as they were
    // loaded.
    case SnapshotCompletionResult::SKIPPED:
        return {ChainstateLoadStatus::SUCCESS, {}};
    case SnapshotCompletionResult::SUCCESS:
        LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing");
        if (!chainman.ValidatedSnapshotCleanup(validated, *snapshot)) {
            return {ChainstateLoadStatus::FATAL, UntranslatedText("Background chainstate cleanup failed unexpectedly.")};
        }
        // Both references dangle now: the clean-up destroyed every chain state.
        if (!chainman.m_chainstates.empty()) FailAssertion(std::source_location::current(), "chainman.m_chainstates.empty()");
        // Starts over with one new chain state. The initialization then runs a second time, block
        // index included, to open the coins database that the clean-up left in place.
        chainman.InitializeChainstate(options.mempool);
        chainman.ActiveChainstate().ClearBlockIndexCandidates();
        result = CompleteChainstateInitialization(chainman, options);
        if (std::get<0>(result) != ChainstateLoadStatus::SUCCESS) return result;
        return {ChainstateLoadStatus::SUCCESS, {}};
    // These outcomes share the FATAL result after the switch: the snapshot could not be proven,
    // and rebuilding the databases does not cure that.
    case SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA:
    case SnapshotCompletionResult::STATS_FAILED:
    case SnapshotCompletionResult::HASH_MISMATCH:
        break;
    }
    return {ChainstateLoadStatus::FATAL, tinyformat::FormatBilingual("UTXO snapshot failed to validate. Restart to resume normal initial block download, "
                                                                     "or try loading a different snapshot.")};
}

} // namespace

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes, const ChainstateLoadOptions& options)
{
    // The cs_main lock taken inside is released on return, so the steps below run without it being
    // held by this function.
    ChainstateLoadResult result{LoadChainstates(chainman, cache_sizes, options)};
    // A reindex reads every block file anyway.
    if (std::get<0>(result) != ChainstateLoadStatus::SUCCESS || !chainman.m_blockman.m_all_blockfiles_indexed) return result;
    // Blocks stored since the index was last written, which an unclean stop kept from it: added
    // before anything else can store a block over them.
    const std::optional<int> added{chainman.AddUnrecordedBlocks()};
    // No value means failure, while zero means that nothing was missing from the index and the
    // connecting and flushing below can be skipped.
    if (!added) return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error loading block database")};
    if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};
    // And connected before wallets and indexes attach, so they find the chain where they last saw
    // it (a wallet would give up the coinbases of blocks it finds unconnected), then written, as
    // the check of the loaded chain state reads the coins database.
    if (*added > 0) {
        // Activation brings its own error text, which is passed on as it is.
        if (auto activated{chainman.ActivateBestChains()}; !activated) return {ChainstateLoadStatus::FAILURE, util::ErrorString(activated)};
        if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};
        for (Chainstate* chainstate : ChainstatesOf(chainman)) {
            BlockValidationState state;
            // A chain state that cannot flush is passed over, not treated as a failure. For the
            // others the write is forced, so the later check finds the newly connected blocks in
            // the coins database.
            if (chainstate->CanFlushToDisk() && !chainstate->FlushStateToDisk(state, FlushStateMode::FORCE_SYNC)) {
                return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error loading block database")};
            }
        }
    }
    return result;
}

ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    std::lock_guard lock{cs_main};
    for (Chainstate* chainstate : ChainstatesOf(chainman)) {
        // There are no coins to compare blocks with, so such a chain state passes unchecked.
        if (HasNoLoadedCoins(*chainstate, options)) continue;

        const CBlockIndex* tip{chainstate->m_chain.Tip()};
        // With the clock at 1,000,000 a tip time of 1,007,200 still passes and 1,007,201 fails.
        // The time is widened to 64 bits for the comparison. A chain state without a tip skips
        // this test.
        if (tip && int64_t{tip->nTime} > GetTimeSeconds() + MAX_TIP_FUTURE_SECONDS) {
            return {ChainstateLoadStatus::FAILURE,
                    tinyformat::FormatBilingual("The block database contains a block which appears to be from the future. "
                                                "This may be due to your computer's date and time being set incorrectly. "
                                                "Only rebuild the block database if you are sure that your computer's date and time are correct")};
        }

        CVerifyDB verifier{chainman.GetNotifications()};
        const VerifyDBResult verified{verifier.VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                                        static_cast<int>(options.check_level), static_cast<int>(options.check_blocks))};
        switch (verified) {
        case VerifyDBResult::INTERRUPTED:
            return {ChainstateLoadStatus::INTERRUPTED, tinyformat::FormatBilingual("Block verification was interrupted")};
        case VerifyDBResult::CORRUPTED_BLOCK_DB:
            return {ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Corrupted block database detected")};
        case VerifyDBResult::SKIPPED_L3_CHECKS:
            // Skipped checks count as a failure only if the user asked for the verification; a
            // default start goes on.
            if (options.fail_on_skipped_checks) {
                return {ChainstateLoadStatus::INSUFFICIENT_DBCACHE, tinyformat::FormatBilingual("Insufficient dbcache for block verification")};
            }
            break;
        case VerifyDBResult::SUCCESS:
        case VerifyDBResult::SKIPPED_MISSING_BLOCKS:
            break;
        }
    }
    return {ChainstateLoadStatus::SUCCESS, {}};
}

} // namespace node
