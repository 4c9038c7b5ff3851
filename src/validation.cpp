/*
 * Sets up the chain states with their coins layers and answers which of them serves which purpose.
 * A chain state's role is not stored: the manager derives it at each look-up from its assumeutxo
 * state, its target block and its target UTXO hash. Coins storage comes up in two steps,
 * InitCoinsDB() and then InitCoinsCache(), and CoinsTip() aborts before both have run. The rest
 * measures the active tip against other chain data: the initial-download latch, a peer's locator
 * and the best header.
 */
#include <validation.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <source_location>
#include <utility>

RecursiveMutex cs_main;

bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

// The catcher keeps a pointer to m_dbview, so the database must stay declared before it and the
// object must stay at its address; Chainstate therefore holds it through a unique_ptr.
CoinsViews::CoinsViews(DBParams db_params, CoinsDBOptions options)
    : m_dbview{std::move(db_params), std::move(options)}, m_catcherview{&m_dbview}
{
}

void CoinsViews::InitCache()
{
    // The overlay reads through the cache, so it goes first.
    m_connect_block_view.reset();
    m_cacheview = std::make_unique<CCoinsViewCache>(&m_catcherview);
    m_connect_block_view = std::make_unique<CoinsViewOverlay>(m_cacheview.get());
}

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool},
      m_blockman{blockman},
      m_chainman{chainman},
      m_assumeutxo{from_snapshot_blockhash ? Assumeutxo::UNVALIDATED : Assumeutxo::VALIDATED},
      m_from_snapshot_blockhash{from_snapshot_blockhash}
{
}

fs::path Chainstate::StoragePath() const
{
    fs::path path{m_chainman.m_options.datadir / "chainstate"};
    // += extends the last name, giving "chainstate_snapshot"; /= would add a folder below it.
    if (m_from_snapshot_blockhash) path += "_snapshot";
    return path;
}

void Chainstate::InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe)
{
    DBParams params{
        .path = StoragePath(),
        .cache_size = cache_size_bytes,
        .in_memory = in_memory,
        .wipe_existing = should_wipe,
        .obfuscate = true,
        .options = m_chainman.m_options.coins_db,
    };
    // Built in a local first: if opening throws, the views and the budget held before stay as they
    // were. The new views have no cache yet, so CanFlushToDisk() is false until InitCoinsCache().
    auto views{std::make_unique<CoinsViews>(std::move(params), m_chainman.m_options.coins_view)};
    m_coins_views = std::move(views);
    m_coinsdb_cache_bytes = cache_size_bytes;
}

void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    Assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_size_bytes;
    m_coins_views->InitCache();
}

// The reference lasts until the views or the cache are replaced or reset, so take it again after
// InitCoinsDB(), InitCoinsCache() or ResetCoinsViews().
CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB()
{
    return Assert(m_coins_views)->m_dbview;
}

CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher()
{
    return Assert(m_coins_views)->m_catcherview;
}

const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    // The snapshot hash is const, so an entry found once stays the right one and the index is
    // asked a single time.
    if (!m_snapshot_base_cache) {
        m_snapshot_base_cache = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_snapshot_base_cache;
}

const CBlockIndex* Chainstate::TargetBlock() const
{
    if (!m_target_blockhash) return nullptr;
    if (!m_target_block_cache) {
        m_target_block_cache = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_target_blockhash));
    }
    return m_target_block_cache;
}

// Hash and cached entry change together. TargetBlock() looks the hash up only while the cache is
// null, so assigning a new hash alone would keep returning the old entry.
void Chainstate::SetTargetBlock(CBlockIndex* block)
{
    if (block) {
        m_target_blockhash = block->GetBlockHash();
    } else {
        m_target_blockhash.reset();
    }
    m_target_block_cache = block;
}

bool Chainstate::TipIsTarget() const
{
    const CBlockIndex* target_block{TargetBlock()};
    if (!target_block) return false;
    // A historical chain state only ever moves along the way to its target.
    if (target_block->GetAncestor(m_chain.TipHeight()) != m_chain.Tip()) {
        FailAssertion(std::source_location::current(), "!target_block || target_block->GetAncestor(m_chain.Height()) == m_chain.Tip()");
    }
    return target_block == m_chain.Tip();
}

std::string Chainstate::ToString() const
{
    const CBlockIndex* tip{m_chain.Tip()};
    return tinyformat::FormatToString("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                              tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

namespace {
// Brings the request into 0 to MAX_SCRIPTCHECK_THREADS: 20 becomes 15 and -3 becomes 0. Queue and
// reported worker count both go through it, so they agree.
int ClampScriptCheckThreads(int requested)
{
    return std::max(0, std::min(requested, MAX_SCRIPTCHECK_THREADS));
}
} // namespace

// Fills what the caller left unset, which MinimumChainWork() and AssumedValidBlock() rely on when
// they assert a value. An explicit zero counts as set and is kept.
ChainstateManager::Options ChainstateManager::CompleteOptions(Options options)
{
    const Consensus::Params& consensus{options.chainparams.consensus};
    if (!options.check_block_index) options.check_block_index = options.chainparams.defaultConsistencyChecks ? 1 : 0;
    if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(consensus.nMinimumChainWork);
    if (!options.assumed_valid_block) options.assumed_valid_block = consensus.defaultAssumeValid;
    return options;
}

// Members are initialised in the order the class declares them: the queue reads the parameter
// before it is moved into m_options, and the later members read m_options instead. Moving those
// fields in the class would change what they read.
ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options)
    : m_script_check_queue{/*batch_size=*/128, ClampScriptCheckThreads(options.script_check_threads)},
      m_interrupt{interrupt},
      m_options{CompleteOptions(std::move(options))},
      m_blockman{interrupt, std::move(blockman_options)},
      m_validation_cache{m_options.script_execution_cache_bytes, m_options.signature_cache_bytes},
      m_script_check_workers{ClampScriptCheckThreads(m_options.script_check_threads)}
{
}

ChainstateManager::~ChainstateManager()
{
    {
        std::lock_guard lock{cs_main};
        m_versionbitscache.ClearDeploymentCaches();
    }
    // The chain states hold references to this manager and its m_blockman, so they are destroyed
    // while both still exist.
    for (auto& chainstate : m_chainstates) chainstate.reset();
}

Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    Assert(m_chainstates.empty());
    // Without a snapshot hash it starts VALIDATED and without a target, which makes it the current
    // chain state at once.
    m_chainstates.push_back(std::make_unique<Chainstate>(mempool, m_blockman, *this));
    return *m_chainstates.back();
}

void ChainstateManager::ResetChainstates()
{
    for (auto& chainstate : m_chainstates) chainstate.reset();
    m_chainstates.clear();
}

std::unique_ptr<Chainstate> ChainstateManager::RemoveChainstate(Chainstate& chainstate)
{
    const auto it{std::find_if(m_chainstates.begin(), m_chainstates.end(), [&](const auto& entry) { return entry.get() == &chainstate; })};
    if (it == m_chainstates.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy the chain state. It now lives only
    // as long as the caller keeps the result.
    std::unique_ptr<Chainstate> removed{std::move(*it)};
    m_chainstates.erase(it);
    return removed;
}

// The first match wins. With a list of an older chain state that has a target and a snapshot one
// that has none, the snapshot serves, even while UNVALIDATED.
Chainstate* ChainstateManager::FindActiveChainstate() const
{
    for (const auto& chainstate : m_chainstates) {
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::INVALID && !chainstate->m_target_blockhash) return chainstate.get();
    }
    return nullptr;
}

Chainstate& ChainstateManager::ActiveChainstate() const
{
    // The lock covers the look-up only; a caller that goes on to use guarded fields must hold
    // cs_main itself, which the recursive mutex permits.
    std::lock_guard lock{cs_main};
    return CurrentChainstate();
}

Chainstate& ChainstateManager::CurrentChainstate() const
{
    return *Assert(FindActiveChainstate());
}

// A chain state with a target UTXO hash is finished: it is passed over here, and its target keeps
// it from being the current one.
Chainstate* ChainstateManager::HistoricalChainstate() const
{
    for (const auto& chainstate : m_chainstates) {
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::INVALID && chainstate->m_target_blockhash &&
            !chainstate->m_target_utxohash) {
            return chainstate.get();
        }
    }
    return nullptr;
}

Chainstate& ChainstateManager::ChainstateForIndexes() const
{
    // Indexes need every block from genesis on, which only the historical chain state connects.
    if (Chainstate* historical{HistoricalChainstate()}) return *historical;
    return CurrentChainstate();
}

// All tests must pass in one call for the latch to clear. With a non-zero minimum work and a
// max_tip_age of 86400 seconds, a tip 90000 seconds old keeps the node in initial download, while
// one 80000 seconds old with enough work ends it.
void ChainstateManager::UpdateIBDStatus()
{
    if (!m_ibd_latch.load(std::memory_order_relaxed)) return;
    if (m_blockman.IsLoadingBlocks()) return;
    const Chainstate& chainstate{CurrentChainstate()};
    const arith_uint256& minimum_work{MinimumChainWork()};
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (tip == nullptr) return;
    if (tip->nChainWork < minimum_work) return;
    // A zero minimum (a new or test network) must not wait for a recent block that may never come.
    if (minimum_work != 0 && int64_t{tip->nTime} < GetTimeSeconds() - m_options.max_tip_age.count()) return;
    LogInfo("Leaving InitialBlockDownload (latching to false)");
    // Relaxed order publishes the flag alone: a reader that sees false may not conclude anything
    // about other data without cs_main.
    m_ibd_latch.store(false, std::memory_order_relaxed);
}

// Returns at the first hash that fits, so the result depends on the locator listing its newest
// blocks first. Unknown hashes and blocks on side branches are skipped. With the tip at 100, a
// known block 105 built on it yields the tip.
CBlockIndex* Chainstate::FindLocatorFork(const CBlockLocator& locator) const
{
    for (const uint256& hash : locator.vHave) {
        CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)};
        if (entry == nullptr) continue;
        if (m_chain.Includes(entry)) return entry;
        CBlockIndex* tip{m_chain.Tip()};
        // A locator block beyond our tip still tells us the peer has everything we have.
        if (tip != nullptr && entry->GetAncestor(tip->nHeight) == tip) return tip;
    }
    return m_chain[0];
}

// Equal work or a best header on another branch gives no value, so a result is at least 1: a tip
// at 100 and a best header at 130 above it give 30. ActiveTip() takes cs_main again, which needs
// the mutex to be recursive.
std::optional<int> ChainstateManager::BlocksAheadOfTip() const
{
    std::lock_guard lock{cs_main};
    const CBlockIndex* best_header{m_best_header};
    const CBlockIndex* tip{ActiveTip()};
    if (best_header == nullptr || tip == nullptr) return std::nullopt;
    if (best_header->nChainWork <= tip->nChainWork) return std::nullopt;
    if (best_header->GetAncestor(tip->nHeight) != tip) return std::nullopt;
    return best_header->nHeight - tip->nHeight;
}
