/*
 * Brings an index from its last committed block up to the chain tip, then follows the tip through
 * validation events. Init loads the stored locator into m_best_block; SyncSteps walks the chain
 * with its own `current` and publishes it through SetBestBlock at commits and rewinds. Setting
 * m_synced hands the work to ConnectBlock and FlushState, which ignore events until then. Both
 * phases go through Rewind and AppendBlock, and Commit puts the hook's state and the locator into
 * one batch. Once Init is done, a hook that throws, or that fails to append or remove a block,
 * ends in AbortWith, which asks the node to shut down.
 */
#include <index/base.h>

#include <kernel/chain.h>
#include <kernel/chainstate_role.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <serialize.h>
#include <undo.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <cassert>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Lives in the same database as the derived index's own records, so no derived index may use this
// key for itself.
constexpr uint8_t KEY_BEST_BLOCK{'B'};
/** Written with every record and ignored when read. */
constexpr int32_t LOCATOR_VERSION{70016};

/** The stored form of the best block's locator. */
struct LocatorRecord {
    int32_t version{LOCATOR_VERSION};
    // The front hash is the best block itself and the only one Init looks up.
    std::vector<uint256> hashes;

    SERIALIZE_METHODS(LocatorRecord, obj) { READWRITE(obj.version, obj.hashes); }
};

std::string HashOrNull(const CBlockIndex* block) { return block ? block->GetBlockHash().ToString() : std::string{"null"}; }

} // namespace

// If the index stands at block 10 of a branch that split off after block 8, the result is the
// active chain's block 9. Its pprev is not `previous`, and that is how SyncSteps sees that it must
// rewind first. On an empty chain chain[0] is null, which reads as "at the tip".
const CBlockIndex* NextBlockToIndex(const CBlockIndex* previous, const CChain& chain)
{
    AssertLockHeld(cs_main);
    if (previous == nullptr) return chain[0];
    if (chain.Includes(previous)) return chain.Next(previous);
    // Every chain holds genesis, so the fork point exists; the caller rewinds to it first.
    return chain.Next(Assert(chain.FindForkPoint(previous)));
}

CBlockLocator LocatorOfBlock(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    const bool found{chain.findBlock(block_hash, interfaces::FoundBlock().locator(locator))};
    assert(found);
    // An empty locator on disk would read back as "nothing indexed yet" and send Init to genesis.
    assert(!locator.vHave.empty());
    return locator;
}

BaseIndex::IndexDB::IndexDB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate, DBOpenOptions options)
    : CDBWrapper{DBParams{.path = path, .cache_size = n_cache_size, .in_memory = f_memory, .wipe_existing = f_wipe, .obfuscate = f_obfuscate,
                          .options = options}}
{
}

CBlockLocator BaseIndex::IndexDB::ReadLocator() const
{
    LocatorRecord record;
    if (!Read(KEY_BEST_BLOCK, record)) return {};
    return CBlockLocator{std::move(record.hashes)};
}

void BaseIndex::IndexDB::WriteLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(KEY_BEST_BLOCK, LocatorRecord{.hashes = locator.vHave});
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name) : m_chain{std::move(chain)}, m_name{std::move(name)} {}

// Interrupt comes first, or the join in Stop would last until the whole sync is done. The hooks of
// a derived class are already gone here, so such a class must stop the thread in its own
// destructor; the repeat here then finds no joinable thread.
BaseIndex::~BaseIndex()
{
    BaseIndex::Interrupt();
    BaseIndex::Stop();
}

bool BaseIndex::CustomInit(const std::optional<interfaces::BlockRef>& /*block*/) { return true; }
bool BaseIndex::CustomAppend(const interfaces::BlockInfo& /*block*/) { return true; }
bool BaseIndex::CustomCommit(CDBBatch& /*batch*/) { return true; }
bool BaseIndex::CustomRemove(const interfaces::BlockInfo& /*block*/) { return true; }
BlockDataOptions BaseIndex::CustomOptions() { return {}; }

bool BaseIndex::Init()
{
    // A restarted index must not see the interrupt of its previous run.
    m_interrupt.Reset();
    node::NodeContext& node{*Assert(m_chain->context())};
    {
        std::lock_guard lock{cs_main};
        m_chainstate = &Assert(node.chainman)->ChainstateForIndexes();
    }
    // Registered before m_synced is decided, so no block connected in between is missed.
    if (node.validation_signals) node.validation_signals->RegisterValidationInterface(this);

    const CBlockLocator locator{GetDB().ReadLocator()};
    // Held to the end of Init, CustomInit included, so the tip cannot move between loading the
    // best block and comparing the two. SetBestBlock may lock cs_main again, so this relies on the
    // mutex being recursive.
    std::lock_guard lock{cs_main};
    if (locator.vHave.empty()) {
        SetBestBlock(nullptr);
    } else {
        const CBlockIndex* best{m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.front())};
        if (best == nullptr) {
            return ReportInitError(UntranslatedText(tinyformat::FormatToString("best block of %s not found. Please rebuild the index.", GetName())));
        }
        // A block off the active chain is rewound by the sync thread.
        SetBestBlock(best);
    }

    const CBlockIndex* best{m_best_block.load()};
    std::optional<interfaces::BlockRef> best_ref;
    if (best != nullptr) best_ref = interfaces::BlockRef{best->GetBlockHash(), best->nHeight};
    if (!CustomInit(best_ref)) return false;

    // On an empty chain both sides are null: the index counts as synced and ConnectBlock later
    // takes genesis as its first block. The flag is stored after CustomInit because ConnectBlock
    // tests it before running hooks that need the state loaded there.
    m_synced.store(best == m_chainstate->m_chain.Tip());
    m_initialized.store(true);
    return true;
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized.load()) throw std::logic_error("Error: Cannot start a non-initialized index");
    // Started even when Init found the index at the tip; the thread then only logs that the index
    // is enabled and ends.
    m_sync_thread = std::thread{&util::TraceThread, GetName(), [this] { Sync(); }};
    return true;
}

void BaseIndex::Interrupt() { m_interrupt(); }

// Waits for the sync thread, which takes cs_main in its loop, so a caller holding cs_main could
// wait forever.
void BaseIndex::Stop()
{
    node::NodeContext* node{m_chain ? m_chain->context() : nullptr};
    if (node != nullptr && node->validation_signals) node->validation_signals->UnregisterValidationInterface(this);
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

void BaseIndex::Sync()
{
    // An exception leaving the thread would end the process without a flush.
    try {
        SyncSteps();
    } catch (const std::exception& e) {
        AbortOnException(e);
    }
}

// Appends one block per turn until no next block is left. `current` is the last block the hooks
// have taken and runs ahead of m_best_block between commits. After a crash the blocks in between
// are indexed again, so CustomAppend must bear seeing a block twice.
void BaseIndex::SyncSteps()
{
    const CBlockIndex* current{m_best_block.load()};
    if (!m_synced.load()) {
        NodeClock::time_point last_log{NodeClock::now()};
        NodeClock::time_point last_commit{last_log};
        while (true) {
            // Tested once per turn, so a stop waits for the block in hand at most, plus a rewind
            // if one is due. The commit lets the next start resume at `current`.
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync", GetName());
                SetBestBlock(current);
                CommitSyncProgress();
                return;
            }

            const CBlockIndex* next;
            {
                std::lock_guard lock{cs_main};
                next = NextBlockToIndex(current, m_chainstate->m_chain);
            }
            // The commit is done before cs_main is taken for the final check, and the chain may
            // grow meanwhile, hence the second look. If it finds a block, the lock ends with this
            // scope and the block is read and appended without it.
            if (next == nullptr) {
                SetBestBlock(current);
                CommitSyncProgress();
                std::unique_lock lock{cs_main};
                next = NextBlockToIndex(current, m_chainstate->m_chain);
                if (next == nullptr) {
                    // Under cs_main: a block connected after this check finds m_synced set.
                    m_synced.store(true);
                    break;
                }
            }

            // For an empty index both sides are null at genesis, so nothing is rewound.
            if (next->pprev != current && !Rewind(current, next->pprev)) {
                FatalErrorFormatted("Failed to rewind %s to a previous chain tip", GetName());
                return;
            }
            current = next;
            // On failure m_synced stays false, so ConnectBlock and FlushState go on ignoring
            // events while the node shuts down.
            if (!AppendBlock(*current, nullptr)) return;

            const NodeClock::time_point now{NodeClock::now()};
            if (now - last_log >= PROGRESS_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d", GetName(), current->nHeight);
                last_log = now;
            }
            if (now - last_commit >= LOCATOR_COMMIT_INTERVAL) {
                SetBestBlock(current);
                CommitSyncProgress();
                last_commit = now;
            }
        }
    }
    if (current != nullptr) {
        LogInfo("%s is enabled at height %d", GetName(), current->nHeight);
    } else {
        LogInfo("%s is enabled", GetName());
    }
}

// Hands one block to CustomAppend. The sync thread passes null, so the block is read from disk;
// ConnectBlock passes the block it already has. read_block and undo live only as long as this
// call, so a hook must copy whatever it wants to keep.
bool BaseIndex::AppendBlock(const CBlockIndex& block, const CBlock* data)
{
    const std::string hash{block.GetBlockHash().ToString()};
    CBlock read_block;
    if (data == nullptr) {
        if (!m_chainstate->m_blockman.ReadBlock(read_block, block)) {
            FatalErrorFormatted("Failed to read block %s from disk", hash);
            return false;
        }
        data = &read_block;
    }
    interfaces::BlockInfo info{kernel::MakeBlockInfo(&block, data)};

    // Genesis has no undo data: its hook gets an empty record.
    CBlockUndo undo;
    if (CustomOptions().undo_on_append) {
        if (block.nHeight > 0 && !m_chainstate->m_blockman.ReadBlockUndo(undo, block)) {
            FatalErrorFormatted("Failed to read undo block data %s from disk", hash);
            return false;
        }
        info.undo_data = &undo;
    }

    if (!CustomAppend(info)) {
        FatalErrorFormatted("Failed to write block %s to index database", hash);
        return false;
    }
    return true;
}

// Removes blocks from current_tip down to new_tip, which itself stays: going from 10 to 8 removes
// 10, then 9. Highest first, so each hook call can fall back on the state of the block's parent.
// m_best_block moves only after the last removal; on false both callers stop the node.
bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    assert(new_tip == nullptr || current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    const BlockDataOptions options{CustomOptions()};
    for (const CBlockIndex* block{current_tip}; block != new_tip; block = block->pprev) {
        interfaces::BlockInfo info{kernel::MakeBlockInfo(block)};
        CBlock data;
        if (options.block_on_remove) {
            if (!m_chainstate->m_blockman.ReadBlock(data, *block)) {
                LogError("Failed to read block %s from disk", block->GetBlockHash().ToString());
                return false;
            }
            info.data = &data;
        }
        CBlockUndo undo;
        // For genesis this step leaves info.undo_data alone, whereas AppendBlock passes an empty
        // record.
        if (options.undo_on_remove && block->nHeight > 0) {
            if (!m_chainstate->m_blockman.ReadBlockUndo(undo, *block)) return false;
            info.undo_data = &undo;
        }
        if (!CustomRemove(info)) return false;
    }
    // Not committed here: the next commit writes it.
    SetBestBlock(new_tip);
    return true;
}

// Publishes the index's position to the other threads. For an index that allows pruning, the prune
// lock is moved to the same height first; a null block leaves the lock as it was. An index that
// does not allow pruning must not run on a pruning node, which the assert enforces.
void BaseIndex::SetBestBlock(const CBlockIndex* block)
{
    assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune() && block != nullptr) {
        std::lock_guard lock{cs_main};
        m_chainstate->m_blockman.SetPruneLock(GetName(), node::PruneLock{.first_kept_height = block->nHeight});
    }
    m_best_block.exchange(block);
}

void BaseIndex::CommitSyncProgress()
{
    {
        // The chain state may not have flushed for a long time; a record naming a block that a
        // restart does not know would stop the next start-up.
        std::lock_guard lock{cs_main};
        if (!m_chainstate->m_blockman.PersistBlockIndex()) {
            LogError("Failed to commit latest %s state", GetName());
            return;
        }
    }
    Commit();
}

// The hook's state and the locator go into one batch, so the disk never holds one without the
// other. When the hook fails, the batch is dropped and the previous record stays valid. With no
// best block there is nothing to name, which also counts as failure.
bool BaseIndex::Commit()
{
    const CBlockIndex* best{m_best_block.load()};
    if (best == nullptr) {
        LogError("Failed to commit latest %s state", GetName());
        return false;
    }
    IndexDB& db{GetDB()};
    CDBBatch batch{db};
    if (!CustomCommit(batch)) {
        LogError("Failed to commit latest %s state", GetName());
        return false;
    }
    db.WriteLocator(batch, LocatorOfBlock(*m_chain, best->GetBlockHash()));
    // Without sync the write may be lost in a system crash, but only as a whole: the index then
    // resumes from the older locator and its matching state.
    db.WriteBatch(batch, /*sync=*/false);
    return true;
}

void BaseIndex::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    // An exception would kill the event queue's thread.
    try {
        ConnectBlock(role, block, pindex);
    } catch (const std::exception& e) {
        AbortOnException(e);
    }
}

void BaseIndex::ConnectBlock(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    // Blocks connected before m_synced is set are left to the sync thread, which meets them on the
    // chain itself.
    if (!role.validated || !m_synced.load() || m_failed.load()) return;
    const CBlockIndex* best{m_best_block.load()};
    if (best == nullptr) {
        if (pindex->nHeight != 0) {
            FatalErrorFormatted("First block connected is not the genesis block (height=%d)", pindex->nHeight);
            return;
        }
    } else {
        // The new block's parent must be the best block or one below it. With best at 10, a new
        // block 9 on top of 8 passes, and 10 and the old 9 are rewound. If appending 11 failed,
        // block 12 asks for ancestor 11 of best 10, gets null and is left out.
        if (best->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogWarning("Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index",
                       pindex->GetBlockHash().ToString(), best->GetBlockHash().ToString());
            return;
        }
        // Also a block already held (queued before the switch-over): it is indexed again.
        if (pindex->pprev != best && !Rewind(best, pindex->pprev)) {
            FatalErrorFormatted("Failed to rewind %s to a previous chain tip", GetName());
            return;
        }
    }
    // The best block moves last, so a failed append leaves it where the index really is.
    if (AppendBlock(*pindex, block.get())) SetBestBlock(pindex);
}

void BaseIndex::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    try {
        FlushState(role, locator);
    } catch (const std::exception& e) {
        AbortOnException(e);
    }
}

void BaseIndex::FlushState(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    if (!role.validated || !m_synced.load() || m_failed.load() || locator.vHave.empty()) return;
    const uint256& locator_hash{locator.vHave.front()};
    const CBlockIndex* locator_tip;
    {
        std::lock_guard lock{cs_main};
        locator_tip = m_chainstate->m_blockman.LookupBlockIndex(locator_hash);
    }
    if (locator_tip == nullptr) {
        FatalErrorFormatted("First block (hash=%s) in locator was not found", locator_hash.ToString());
        return;
    }
    const CBlockIndex* best{m_best_block.load()};
    // With the locator at 100 and the index at 98, GetAncestor gives null and nothing is written;
    // with the index at 103 on the same chain, the commit goes ahead.
    if (best == nullptr || best->GetAncestor(locator_tip->nHeight) != locator_tip) {
        LogWarning("Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator", locator_hash.ToString(),
                   HashOrNull(best));
        return;
    }
    // The record written is the index's own best block, which may be ahead of the flush.
    Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    // The wait below lets queued callbacks run; they take cs_main.
    Assert(!cs_main.IsHeldByCurrentThread());
    if (!m_synced.load()) return false;
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{m_chainstate->m_chain.Tip()};
        const CBlockIndex* best{m_best_block.load()};
        // An index at the tip or beyond it on the same chain needs no wait, and neither does an
        // empty chain.
        if (tip == nullptr || (best != nullptr && best->GetAncestor(tip->nHeight) == tip)) return true;
    }
    LogInfo("%s is catching up on block notifications", GetName());
    Assert(Assert(m_chain->context())->validation_signals)->SyncWithValidationInterfaceQueue();
    return true;
}

IndexSummary BaseIndex::GetSummary() const
{
    IndexSummary summary{.name = GetName(), .synced = m_synced.load()};
    // Loaded once, so height and hash belong to the same block; m_synced is read separately and
    // may date from a moment earlier.
    if (const CBlockIndex* best{m_best_block.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        summary.best_block_height = 0;
        summary.best_block_hash = m_chain->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::AbortWith(const std::string& message)
{
    node::NodeContext& node{*Assert(m_chain->context())};
    node::AbortNode(node.shutdown_request, node.exit_code, UntranslatedText(message), node.warnings.get());
}

void BaseIndex::AbortOnException(const std::exception& e)
{
    // Set before the shutdown is requested, since events can still arrive while the node winds
    // down.
    m_failed.store(true);
    FatalErrorFormatted("System error in %s: %s", GetName(), e.what());
}
