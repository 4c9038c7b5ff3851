// UTXO snapshot activation: the checks of a snapshot against the chain and the assumeutxo records,
// loading its coins into a chain state of their own, the proof against the recorded set hash, and
// the hand-over that lets the snapshot chain state serve.

#include <validation.h>

#include <addresstype.h>
#include <kernel/coinstats.h>
#include <key_io.h>
#include <logging.h>
#include <logging/timer.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <chrono>
#include <ios>
#include <mutex>
#include <source_location>
#include <string>
#include <system_error>

namespace {
/** Coins between two progress lines. */
constexpr uint64_t SNAPSHOT_PROGRESS_COINS{1'000'000};
/** Coins between two interruption and cache-pressure checks. */
constexpr uint64_t SNAPSHOT_CHECK_COINS{120'000};
/** While a snapshot loads, the serving chain state keeps this share of its cache budgets. */
constexpr double SNAPSHOT_LOAD_SERVING_SHARE{0.01};
// The loading chain state's part of both cache budgets. With the serving share it adds up to the
// whole: a coin cache of 400,000,000 bytes is split into about 4,000,000 for the serving chain
// state and 396,000,000 for the load.
constexpr double SNAPSHOT_LOAD_SNAPSHOT_SHARE{0.99};
// The division is done on integers, so the fraction is dropped before the conversion: 2,999,999
// bytes give 2.0 and are logged as "2.00 MB".
double WholeMegabytes(size_t bytes)
{
    return static_cast<double>(bytes / 1'000'000);
}

// Pushes the cached coins down to the database, timed in the log. The flag only picks the wording.
// Both callers set a best block hash on the cache first, because it is written along with the
// coins.
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    KXLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        tinyformat::FormatToString("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                                   WholeMegabytes(coins_cache.DynamicMemoryUsage())),
        KXLog::ALL, /*message_on_completion=*/false};
    coins_cache.FlushToBase(/*rebuild_memory=*/true);
}

/** The first assumeutxo record that matches. */
template <typename Match>
std::optional<AssumeutxoData> FindAssumeutxo(const CChainParams& params, Match match)
{
    for (const AssumeutxoData& data : params.assumeutxoData) {
        // Returned by value, so the caller keeps its own copy. ActivateSnapshot matches by block
        // hash, PopulateAndValidateSnapshot by height.
        if (match(data)) return data;
    }
    return std::nullopt;
}

/** Whether the serving tip (null for an empty chain) has less work than the entry. */
bool TipSortsBefore(const CBlockIndex* tip, const CBlockIndex* entry)
{
    // The null test comes first and keeps the comparator from being handed a null tip.
    return !tip || node::CBlockIndexWorkComparator()(tip, entry);
}

// Wraps untranslated text as the error of a result without a value. ActivateSnapshot has its own
// `fail` for results that carry a block index entry.
util::Result<void> SnapshotError(std::string text)
{
    return util::Error{UntranslatedText(std::move(text))};
}
} // namespace

// Deletes a coins database directory and returns true only when the database was destroyed and
// nothing is left at the path. For a snapshot the base-blockhash file goes first: LevelDB removes
// its own files and then the directory only if that is empty, so a foreign file would keep the
// directory alive. The database must be closed by then, as an open one holds its lock.
bool DeleteCoinsDBFromDisk(fs::path db_path, bool is_snapshot)
{
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        std::error_code ec;
        // With an error code, remove() returns false both for a missing file and for a failed
        // removal; only `ec` tells them apart. Either way the deletion goes on and the final
        // existence test decides.
        if (!fs::remove(base_blockhash_path, ec)) {
            if (ec) {
                LogWarning("[snapshot] failed to remove file %s: %s\n", fs::PathToUtf8String(base_blockhash_path), ec.message());
            } else {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file", node::SNAPSHOT_BLOCKHASH_FILENAME);
            }
        }
    }
    const std::string path_text{fs::PathToUtf8String(db_path)};
    LogInfo("Removing leveldb dir at %s\n", path_text);
    const bool destroyed{DestroyDB(path_text)};
    if (!destroyed) LogError("leveldb DestroyDB call failed on %s", path_text);
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is gone still counts as
    // something left behind.
    return destroyed && !fs::exists(fs::symlink_status(db_path, ec));
}

// Takes ownership of a snapshot chain state and makes it the current one. The chain state that
// served until now must be fully validated and hold an empty pool; it gets the snapshot's base
// block as its target and gives its pool away. Used both after a fresh load and when a snapshot is
// found at start-up. A broken precondition stops the program.
Chainstate& ChainstateManager::AddChainstate(std::unique_ptr<Chainstate> chainstate)
{
    Chainstate& prev_chainstate{CurrentChainstate()};
    if (prev_chainstate.m_assumeutxo != Assumeutxo::VALIDATED) {
        FailAssertion(std::source_location::current(), "prev_chainstate.m_assumeutxo == Assumeutxo::VALIDATED");
    }
    // Has to happen before the move below empties `chainstate`. MaybeValidateSnapshot later
    // compares this target with the snapshot's base hash to see that the two chain states belong
    // together.
    prev_chainstate.m_target_blockhash = chainstate->m_from_snapshot_blockhash;
    // The container holds owning pointers, so prev_chainstate stays valid even if the container
    // has to grow.
    m_chainstates.push_back(std::move(chainstate));
    Chainstate& curr_chainstate{CurrentChainstate()};
    if (&curr_chainstate != m_chainstates.back().get()) {
        FailAssertion(std::source_location::current(), "&curr_chainstate == m_chainstates.back().get()");
    }
    // Pool entries were accepted against the coins of the old chain state and may not fit those of
    // the new one, so only an empty pool may change hands.
    if (prev_chainstate.GetMempool() && prev_chainstate.GetMempool()->size() != 0) {
        FailAssertion(std::source_location::current(), "!prev_chainstate.m_mempool || prev_chainstate.m_mempool->size() == 0");
    }
    if (curr_chainstate.GetMempool()) FailAssertion(std::source_location::current(), "!curr_chainstate.m_mempool");
    // The exchange leaves null behind, so the two chain states never both point to the pool.
    curr_chainstate.m_mempool = std::exchange(prev_chainstate.m_mempool, nullptr);
    return curr_chainstate;
}

// Activation in stages: checks under cs_main, a shift of cache budget, the load into a chain state
// that is not registered yet, a second look at the active tip, and the hand-over. cs_main is free
// while the coins load, so the node keeps working and its chain may move on meanwhile. Until
// AddChainstate runs, a failure can be undone by dropping the new chain state and its directory.
// On success the result is the index entry of the base block.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    const auto fail = [](std::string text) -> util::Result<CBlockIndex*> { return util::Error{UntranslatedText(std::move(text))}; };

    {
        std::lock_guard lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        // This also refuses after a restart with a snapshot in use, since LoadAssumeutxoChainstate
        // makes such a chain state current again.
        if (current.m_from_snapshot_blockhash) return fail("Can't activate a snapshot-based chainstate more than once");

        // A snapshot holds no miner registry: where the registry can have on-chain history, the
        // snapshot chain state would judge blocks against an empty one.
        std::string decode_error;
        // An authority address that decodes to a valid destination counts as a possible registry
        // history, and activation is refused. Where it does not decode, the checks go on.
        if (IsValidDestination(DecodeDestination(GetConsensus().minerAuthorityAddress, GetParams(), decode_error, nullptr))) {
            return fail("Can't activate a snapshot on a chain whose miner registry has on-chain history");
        }

        if (!FindAssumeutxo(GetParams(), [&](const AssumeutxoData& data) { return data.blockHash == base_blockhash; })) {
            std::string heights;
            for (const int height : GetParams().ListSnapshotHeights()) {
                // The separator goes before each height but the first, so heights 100 and 200
                // become "100, 200".
                if (!heights.empty()) heights += ", ";
                heights += tinyformat::FormatToString("%d", height);
            }
            return fail(tinyformat::FormatToString(
                "assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights are available: %s",
                base_blockhash.ToString(), heights));
        }
        // The header must be known by now: its height selects the assumeutxo record, its work is
        // compared with the active tip, and its ancestors become the snapshot's chain.
        const CBlockIndex* snapshot_start_block{m_blockman.LookupBlockIndex(base_blockhash)};
        if (!snapshot_start_block) {
            return fail(tinyformat::FormatToString(
                "The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, and call loadtxoutset again",
                base_blockhash.ToString()));
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_VALID) {
            return fail(tinyformat::FormatToString("The base block header (%s) is part of an invalid chain", base_blockhash.ToString()));
        }
        // The best header must be the base block or descend from it. For a base at height 500, the
        // best header's ancestor at 500 has to be this very index entry; a different block at that
        // height means the best headers are on another branch.
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return fail("A forked headers-chain with more work than the chain with the snapshot base block header exists. Please proceed to sync without AssumeUtxo.");
        }
        // AddChainstate would stop the program on a pool with entries, so that case is turned away
        // here with an ordinary error.
        if (current.GetMempool() && current.GetMempool()->size() > 0) return fail("Can't activate a snapshot when mempool not empty");
    }

    size_t coinsdb_cache_bytes;
    size_t coinstip_cache_bytes;
    {
        std::lock_guard lock{cs_main};
        Chainstate& current{CurrentChainstate()};
        // Both budgets are read before the resize, because the shares of the new chain state are
        // computed from the full amounts. They are not written back by hand: MaybeRebalanceCaches
        // sets the division again after success and after failure alike.
        coinsdb_cache_bytes = current.m_coinsdb_cache_bytes;
        coinstip_cache_bytes = current.m_coinstip_cache_bytes;
        current.ResizeCoinsCaches(static_cast<size_t>(static_cast<double>(coinstip_cache_bytes) * SNAPSHOT_LOAD_SERVING_SHARE),
                                  static_cast<size_t>(static_cast<double>(coinsdb_cache_bytes) * SNAPSHOT_LOAD_SERVING_SHARE));
    }

    std::unique_ptr<Chainstate> snapshot_chainstate;
    {
        std::lock_guard lock{cs_main};
        // Created without a pool, as AddChainstate requires; it receives the existing one there.
        snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
        // Wiped: activation refuses while a snapshot chain state exists, so anything in the directory
        // is left over from an earlier load that did not finish and must not mix into this one.
        snapshot_chainstate->InitCoinsDB(static_cast<size_t>(static_cast<double>(coinsdb_cache_bytes) * SNAPSHOT_LOAD_SNAPSHOT_SHARE),
                                         in_memory, /*should_wipe=*/true);
        if (!snapshot_chainstate->m_coins_views) FailAssertion(std::source_location::current(), "m_coins_views != nullptr");
        snapshot_chainstate->InitCoinsCache(static_cast<size_t>(static_cast<double>(coinstip_cache_bytes) * SNAPSHOT_LOAD_SNAPSHOT_SHARE));
    }

    // Gives the serving chain state its budgets back and removes what the load left on disk.
    const auto cleanup_bad_snapshot = [&](bilingual_str reason) -> util::Result<CBlockIndex*> {
        // Runs with cs_main held by each of its callers. The new chain state is not in
        // m_chainstates at this point.
        MaybeRebalanceCaches();
        // If no directory is found, as can be the case for an in-memory load, nothing is deleted
        // and the chain state is freed when the function returns.
        if (const std::optional<fs::path> snapshot_dir{node::FindAssumeutxoChainstateDir(m_options.datadir)}) {
            // Closes the database and releases its lock before the directory goes.
            snapshot_chainstate.reset();
            if (!DeleteCoinsDBFromDisk(*snapshot_dir, /*is_snapshot=*/true)) {
                // Fatal because LoadAssumeutxoChainstate searches for the same directory at the
                // next start and would come across the remains.
                GetNotifications().fatalError(tinyformat::FormatBilingual(
                    "Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n", fs::PathToUtf8String(*snapshot_dir)));
            }
        }
        return util::Error{std::move(reason)};
    };

    // Called without cs_main: the function takes the lock itself for short steps, and holding it
    // here would block the node for the whole load.
    if (util::Result<void> populated{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)}; !populated) {
        std::lock_guard lock{cs_main};
        return cleanup_bad_snapshot(UntranslatedText("Population failed: " + populated.error().original));
    }

    // Held until the end, so that other threads holding the lock see either the old arrangement of
    // chain states or the finished new one.
    std::lock_guard lock{cs_main};
    const CBlockIndex* active_tip{CurrentChainstate().m_chain.Tip()};
    // The active chain may have grown while the lock was free. With a base at height 500, a node
    // that synced to 510 on the same chain during the load no longer gains anything from the
    // snapshot.
    if (!TipSortsBefore(active_tip, snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot(UntranslatedText("work does not exceed active chainstate"));
    }
    // This file makes the directory count as a usable snapshot at start-up, so it comes after
    // every check has passed and before the chain state goes into service. An in-memory database
    // has no directory to mark.
    if (!in_memory && !node::WriteSnapshotBaseBlockhash(*snapshot_chainstate)) {
        return cleanup_bad_snapshot(UntranslatedText("could not write base blockhash"));
    }

    // From here the manager owns the chain state and the local pointer is null.
    // cleanup_bad_snapshot works through that pointer, so a failure that needs it must return
    // above this line.
    Chainstate& chainstate{AddChainstate(std::move(snapshot_chainstate))};
    const CBlockIndex* snapshot_base{chainstate.SnapshotBase()};
    if (!snapshot_base) FailAssertion(std::source_location::current(), "chainstate.SnapshotBase()");
    m_blockman.m_snapshot_height = snapshot_base->nHeight;
    chainstate.PopulateBlockIndexCandidates();

    LogInfo("[snapshot] successfully activated snapshot %s", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)", WholeMegabytes(chainstate.CoinsTip().DynamicMemoryUsage()));
    // Ends the 1 to 99 percent split, which was meant for the load only.
    MaybeRebalanceCaches();
    return m_blockman.LookupBlockIndex(base_blockhash);
}

// Reads groups of a transaction id, a coin count and that many pairs of output index and coin,
// until the number promised by the metadata is reached; the file must end exactly there. The coins
// are then flushed, read back from the database and hashed against the assumeutxo record. Only
// after that proof are the tip and the block index entries changed, so an error leaves nothing to
// undo but the chain state itself, which the caller discards.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                 const node::SnapshotMetadata& metadata)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};
    // The load uses this cache mostly without cs_main. That works because the chain state is not
    // registered yet and no other thread can reach it.
    CCoinsViewCache* coins_cache_ptr;
    CBlockIndex* snapshot_start_block;
    {
        std::lock_guard lock{cs_main};
        coins_cache_ptr = &snapshot_chainstate.CoinsTip();
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
    }
    if (!snapshot_start_block) {
        return SnapshotError(tinyformat::FormatToString("Did not find snapshot start blockheader %s", base_blockhash.ToString()));
    }
    CCoinsViewCache& coins_cache{*coins_cache_ptr};
    const int base_height{snapshot_start_block->nHeight};
    const std::optional<AssumeutxoData> au_data{FindAssumeutxo(GetParams(), [&](const AssumeutxoData& data) { return data.height == base_height; })};
    if (!au_data) {
        return SnapshotError(tinyformat::FormatToString(
            "Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height));
    }
    {
        std::lock_guard lock{cs_main};
        // An early refusal that spares a long load. ActivateSnapshot compares again afterwards,
        // since the tip can move in between.
        if (!TipSortsBefore(CurrentChainstate().m_chain.Tip(), snapshot_start_block)) {
            return SnapshotError("Work does not exceed active chainstate");
        }
    }

    const uint64_t coins_count{metadata.m_coins_count};
    // Counts down from the metadata's figure and ends the loop, while coins_processed counts up
    // from zero; after each stored coin the two add up to coins_count.
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    LogInfo("[snapshot] loading %d coins from snapshot %s", coins_count, base_blockhash.ToString());
    // Reports the coins stored before the bad one: with 1,000 promised and 997 left, the text says
    // 3.
    const auto bad_data = [&](const char* suffix) {
        return SnapshotError(tinyformat::FormatToString("Bad snapshot data after deserializing %d coins%s", coins_count - coins_left, suffix));
    };

    try {
        while (coins_left > 0) {
            Txid txid;
            coins_file >> txid;
            const uint64_t coins_per_txid{ReadCompactSize(coins_file)};
            // Keeps the unsigned counter from wrapping below zero: a group that announces 5 coins
            // when 3 are left is refused before any of them is read.
            if (coins_per_txid > coins_left) return SnapshotError("Mismatch in coins count in snapshot metadata and actual snapshot data");
            for (uint64_t i = 0; i < coins_per_txid; ++i) {
                const uint64_t index{ReadCompactSize(coins_file)};
                COutPoint outpoint{txid, static_cast<uint32_t>(index)};
                Coin coin;
                coins_file >> coin;
                // A coin in the set at the base block cannot come from a later block, and the
                // largest 32-bit index is reserved for the null outpoint, so neither can belong to
                // a real set.
                if (static_cast<int>(coin.nHeight) > base_height || outpoint.n == std::numeric_limits<uint32_t>::max()) return bad_data("");
                // Refuses negative amounts as well as amounts above the money limit.
                if (!MoneyRange(coin.out.nValue)) return bad_data(" - bad tx out value");
                // A repeated outpoint would quietly replace a coin; one flushed early is caught by the
                // coin count of the proof below.
                if (coins_cache.HasCachedCoin(outpoint)) return bad_data("");
                coins_cache.EmplaceUncheckedCoin(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;

                if (coins_processed % SNAPSHOT_PROGRESS_COINS == 0) {
                    // At 1,000,000 of 4,000,000 coins this prints 25.00%. The divisor is not zero,
                    // because the loop is entered only with coins left to read.
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)", coins_processed,
                            static_cast<float>(coins_processed) * 100.0f / static_cast<float>(coins_count),
                            WholeMegabytes(coins_cache.DynamicMemoryUsage()));
                }
                if (coins_processed % SNAPSHOT_CHECK_COINS == 0) {
                    if (m_interrupt) return SnapshotError("Aborting after an interrupt was requested");
                    std::lock_guard lock{cs_main};
                    // Flushing under pressure bounds memory however large the snapshot is. Up to
                    // 120,000 coins can still be added between two checks, so the budget may be
                    // passed for a while.
                    if (snapshot_chainstate.GetCoinsCacheSizeState() == CoinsCacheSizeState::CRITICAL) {
                        // The real best block is set after the load; nothing else sees this chain state yet.
                        uint256 placeholder;
                        FillRandomBytes(std::span{placeholder.begin(), placeholder.size()});
                        coins_cache.SetBestBlockHash(placeholder);
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        // The stream throws both at the end of the file and on data it cannot decode. Only fully
        // stored coins are counted in the message.
        return SnapshotError(tinyformat::FormatToString("Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed));
    }

    // Replaces a placeholder left by an earlier flush and must come before the last flush, which
    // stores this hash with the coins.
    coins_cache.SetBestBlockHash(base_blockhash);
    bool out_of_coins{false};
    try {
        uint8_t left_over;
        // A probe for the end of the file: this read has to fail. If the metadata promises 10
        // coins and the file holds 11, a byte is read here and the snapshot is refused.
        coins_file >> left_over;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true;
    }
    if (!out_of_coins) {
        return SnapshotError(tinyformat::FormatToString("Bad snapshot - coins left over after deserializing %d coins", coins_count));
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s", coins_count, WholeMegabytes(coins_cache.DynamicMemoryUsage()),
            base_blockhash.ToString());
    {
        // The base-blockhash file is written after this: it must never name an incomplete database.
        CCoinsViewDB& coins_db{snapshot_chainstate.CoinsDB()};
        const bool sync_final_batch{coins_db.SyncFinalBatch()};
        // Asks for the last batch to be synced, for this one flush; the former setting is restored
        // right after, as the database object stays in use.
        coins_db.SetSyncFinalBatch(true);
        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
        coins_db.SetSyncFinalBatch(sync_final_batch);
    }
    if (coins_cache.GetBestBlock() != base_blockhash) FailAssertion(std::source_location::current(), "coins_cache.GetBestBlock() == base_blockhash");

    CCoinsViewDB* snapshot_coinsdb;
    {
        std::lock_guard lock{cs_main};
        // The proof reads the database beneath the cache, not the cache, so it covers what was
        // really written. This is why the full flush comes first.
        snapshot_coinsdb = &snapshot_chainstate.CoinsDB();
    }
    std::optional<kernel::CCoinsStats> maybe_stats;
    try {
        // The scan covers the whole set and can take long. The callback leaves it by throwing, and
        // the handler turns that into an ordinary error so that the caller still cleans up.
        maybe_stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, snapshot_coinsdb, m_blockman, [&] {
            if (m_interrupt) throw kernel::StopHashingException{};
        });
    } catch (const kernel::StopHashingException&) {
        return SnapshotError("Aborting after an interrupt was requested");
    }
    if (!maybe_stats) return SnapshotError("Failed to generate coins stats");
    // A count other than the metadata's means the database held coins the file did not bring.
    if (maybe_stats->coins_count != coins_count) {
        return SnapshotError(tinyformat::FormatToString("Bad snapshot data after deserializing %d coins", coins_count));
    }
    // The decisive test: the checks during the load only catch malformed data early, while this
    // one ties the whole set to the hash recorded for this height.
    if (maybe_stats->hash_serialized != au_data->hashSerialized) {
        return SnapshotError(tinyformat::FormatToString("Bad snapshot content hash: expected %s, got %s", au_data->hashSerialized.ToString(),
                                                        maybe_stats->hash_serialized.ToString()));
    }

    // Fills the chain from the genesis block up to the base, which the lookups by height in the
    // loop below depend on.
    snapshot_chainstate.m_chain.SetTipIndex(snapshot_start_block);

    std::lock_guard lock{cs_main};
    CBlockIndex* index{nullptr};
    const int segwit_height{GetConsensus().segwitHeight};
    for (int i = 1; i <= base_height; ++i) {
        index = snapshot_chainstate.m_chain[i];
        if (!index) FailAssertion(std::source_location::current(), "index");
        // Set by height alone, without looking at block data. With segwit from height 481 and a
        // base at 500, blocks 481 to 500 get the flag.
        if (i >= segwit_height) index->nStatus |= BLOCK_OPT_WITNESS;
        // Marks the entry for the next write of the block index. The set holds pointers, so the
        // transaction count given to the base block below is saved with it.
        m_blockman.m_dirty_block_entries.insert(index);
    }
    // With a base at height 0 the loop does not run and `index` stays null, hence the second
    // condition.
    if (index != snapshot_start_block && base_height > 0) FailAssertion(std::source_location::current(), "index == snapshot_start_block");
    // The count up to the base comes from the record, because the blocks it would be summed from
    // need not have been downloaded.
    snapshot_start_block->m_chain_tx_count = au_data->chainTxCount;
    LogInfo("[snapshot] validated snapshot (%.2f MB)", WholeMegabytes(coins_cache.DynamicMemoryUsage()));
    return {};
}
