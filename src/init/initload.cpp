/*
 * Runs the slow part of start-up on one thread: block import first, then the initial-download
 * status, the indexes and the saved mempool, with an early return when the node is to stop after
 * the import or an index fails. Before the indexes start, it works out the lowest block that the
 * unsynced ones still need and checks that the data from there to the tip is on disk. Indexes that
 * read undo data are checked apart from those that read blocks alone. Chain lookups take cs_main
 * for short spans, so the tip may move between two of them.
 */
#include <init/initload.h>

#include <chain.h>
#include <common/args.h>
#include <index/base.h>
#include <logging.h>
#include <node/blockimport.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/mempool_persist.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/translation.h>
#include <validation.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

/** The lowest block a group of indexes still has to start from, and the first index that needs it. */
struct GroupStart {
    const CBlockIndex* block{nullptr};
    std::string index_name;

    void Consider(const CBlockIndex& candidate, const std::string& name)
    {
        // Strictly lower: among equals the first index keeps the place.
        if (block == nullptr || candidate.nHeight < block->nHeight) {
            block = &candidate;
            index_name = name;
        }
    }
};

/** Where the index resumes on the chain: its best block, else the fork point, else genesis. */
const CBlockIndex& IndexResumePoint(const ChainstateManager& chainman, const CChain& chain, const uint256& best_block_hash)
{
    std::lock_guard lock{cs_main};
    const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(best_block_hash)};
    if (!chain.Includes(block)) block = chain.FindForkPoint(block);
    // Null at this point means no block shared with the chain was found, so the index starts over
    // at height 0. chain[0] exists because the caller gets here only with chain_length above 1.
    if (block == nullptr) block = chain[0];
    return *Assert(block);
}

bool BlocksAvailable(const ChainstateManager& chainman, const CChain& chain, const CBlockIndex& lower, uint32_t status_mask)
{
    std::lock_guard lock{cs_main};
    return chainman.m_blockman.HasDataForRange(*Assert(chain.Tip()), lower, status_mask);
}

} // namespace

bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const CChain* chain_ptr;
    int chain_length;
    {
        std::lock_guard lock{cs_main};
        chain_ptr = &chainman.ChainstateForIndexes().m_chain;
        chain_length = chain_ptr->TipHeight() + 1;
    }
    const CChain& chain{*chain_ptr};

    // A chain of genesis alone has height 0 and length 1 and needs no check. The bound also
    // guarantees the tip that BlocksAvailable asserts.
    if (chain_length > 1) {
        GroupStart undo_group;
        GroupStart block_group;
        for (BaseIndex* index : node.index_list) {
            const IndexSummary summary{index->GetSummary()};
            if (summary.synced) continue;
            const CBlockIndex& start{IndexResumePoint(chainman, chain, summary.best_block_hash)};
            // Kept apart so that an index that needs blocks only is not refused over missing undo
            // data.
            GroupStart& group{index->CustomOptions().undo_on_append ? undo_group : block_group};
            group.Consider(start, summary.name);
        }

        bool check_blocks{block_group.block != nullptr};
        if (undo_group.block != nullptr) {
            if (!BlocksAvailable(chainman, chain, *undo_group.block, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) {
                return ReportInitError(UntranslatedText(tinyformat::FormatToString(
                    "%s best block of the index goes beyond pruned data (including undo data). Please disable the index or reindex (which will "
                    "download the whole blockchain again)",
                    undo_group.index_name)));
            }
            // Blocks from the undo group's start up are already known to be there.
            check_blocks = check_blocks && block_group.block->nHeight < undo_group.block->nHeight;
        }
        // With the undo group starting at height 100, a block group at 150 is covered and skipped,
        // while one at 50 still needs its own check for block data.
        if (check_blocks && !BlocksAvailable(chainman, chain, *block_group.block, BLOCK_HAVE_DATA)) {
            return ReportInitError(UntranslatedText(tinyformat::FormatToString(
                "%s best block of the index goes beyond pruned data. Please disable the index or reindex (which will download the whole "
                "blockchain again)",
                block_group.index_name)));
        }
    }

    for (BaseIndex* index : node.index_list) {
        // A failure here leaves the indexes started before it running; the load thread answers it
        // with a fatal error.
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

void StartInitLoadThread(node::NodeContext& node, std::vector<fs::path> import_files)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    const ArgsManager& args{*Assert(node.args)};
    // node, chainman and args are captured by reference, so they must outlive the thread; the file
    // list is moved in and belongs to it.
    node.load_thread = std::thread{&util::TraceThread, "initload", [&chainman, &args, &node, import_files = std::move(import_files)] {
        util::SetBatchPriority();
        node::ChainstateManagerImportTarget import_target{chainman};
        node::ImportBlocks(import_target, import_files);
        {
            std::lock_guard lock{cs_main};
            chainman.UpdateIBDStatus();
        }

        if (args.GetOptionBoolOr("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
            LogInfo("Stopping after block import");
            if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after finishing block import\n");
            return;
        }

        if (!StartIndexBackgroundSync(node)) {
            chainman.GetNotifications().fatalError(
                util::TranslateLiteral(util::TranslatableLiteral{"Failed to start indexes, shutting down…", &g_translation_hook}));
            return;
        }

        Chainstate& chainstate{chainman.ActiveChainstate()};
        if (CTxMemPool* pool{chainstate.GetMempool()}) {
            // Without -persistmempool nothing is read, yet the load still counts as tried.
            const fs::path path{node::ShouldPersistMempool(args) ? node::MempoolPath(args) : fs::path{}};
            node::LoadMempool(*pool, path, chainstate,
                              {.use_current_time = false, .apply_fee_delta_priority = true,
                               .apply_unbroadcast_set = true, .final_link = FinalLink::Refuse});
            // An interrupted load is recorded as not tried, which keeps a partly filled pool
            // distinguishable from a fully loaded one.
            pool->MarkLoadTried(!chainman.m_interrupt);
        }
    }};
}
