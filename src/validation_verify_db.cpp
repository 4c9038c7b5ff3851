/*
 * Walks down from the tip of the active chain, testing each block more deeply as the level rises,
 * and at level 4 walks back up to the tip, reconnecting the blocks it undid. Both passes share one
 * block pointer, one coins cache and an optional registry overlay, so the upward pass can only
 * start from the exact state in which the downward pass ended. Hard failures return at once, while
 * unclean disconnections are collected and judged between the two passes. Progress goes out
 * through the notifications object that the constructor and destructor also use.
 */
#include <validation_verify_db.h>

#include <chain.h>
#include <coins.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <minerregistryview.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <optional>
#include <source_location>

namespace {
bilingual_str VerifyingTitle() { return tinyformat::FormatBilingual("Verifying blocks…"); }

/** The walk's share done, 1..99: the ends belong to the constructor and the destructor. */
int ClampProgress(int percent) { return std::clamp(percent, 1, 99); }
} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(VerifyingTitle(), 0, /*resume_possible=*/false);
}

CVerifyDB::~CVerifyDB()
{
    // Sent however the check ended, failures and interruptions included, so a progress display is
    // closed.
    m_notifications.progress(bilingual_str{}, 100, /*resume_possible=*/false);
}

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview, int nCheckLevel,
                                   int nCheckDepth)
{
    const CChain& chain{chainstate.m_chain};
    const CBlockIndex* const tip{chain.Tip()};
    // With no block above genesis there is nothing to check. Past this line the height is at least
    // 1, so the depth set below is too, and the progress divisions never divide by zero.
    if (tip == nullptr || tip->pprev == nullptr) return VerifyDBResult::SUCCESS;

    const int chain_height{chain.TipHeight()};
    if (nCheckDepth <= 0 || nCheckDepth > chain_height) nCheckDepth = chain_height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i", nCheckDepth, nCheckLevel);
    LogInfo("Verification progress: 0%%");

    const util::SignalInterrupt& interrupt{chainstate.m_chainman.m_interrupt};
    node::BlockManager& blockman{chainstate.m_blockman};
    CCoinsViewCache coins{&coinsview};
    // Levels 3 and 4 move the registry with the coins, in memory only: the store, the network's
    // indexes and the undo files are never written by a check.
    MinerRegistryStore* const store{chainstate.WritesMinerRegistry() ? chainstate.m_chainman.GetMinerRegistry() : nullptr};
    // Filled only when there is a store. Whether it holds a value later decides what
    // DisconnectBlock receives and how ConnectBlock is called.
    std::optional<MinerRegistryOverlay> registry;
    if (store != nullptr) registry.emplace(*store);

    const CBlockIndex* pindex{tip};
    const CBlockIndex* pindex_failure{nullptr};
    int good_transactions{0};
    int reported_tenth{0};
    bool skipped_l3_checks{false};
    bool skipped_no_block_data{false};
    // Notifies on every call but logs only on entering a higher tenth: after 8, a jump to 35 logs
    // 35%, and 38 then logs nothing.
    const auto report{[&](int percent) {
        if (percent / 10 > reported_tenth) {
            reported_tenth = percent / 10;
            LogInfo("Verification progress: %d%%", percent);
        }
        m_notifications.progress(VerifyingTitle(), percent, /*resume_possible=*/false);
    }};

    for (; pindex != nullptr && pindex->pprev != nullptr; pindex = pindex->pprev) {
        // At level 4 this pass fills only the first half of the scale. With height 1000 and depth
        // 100, block 950 gives 50 / 100 * 50 = 25 at level 4, and 50 at lower levels.
        report(ClampProgress(static_cast<int>(static_cast<double>(chain_height - pindex->nHeight) / nCheckDepth * (nCheckLevel >= 4 ? 50 : 100))));
        // Leaves pindex one below the lowest block checked: height 1000 and depth 6 check 1000 to
        // 995 and stop at 994. At full depth the loop condition stops at genesis instead, so
        // pindex is never null afterwards.
        if (pindex->nHeight <= chain_height - nCheckDepth) break;
        // Missing data ends the walk quietly only for a pruned or snapshot-based chain state;
        // otherwise the read below fails and counts as corruption.
        if ((chainstate.m_from_snapshot_blockhash || blockman.IsPruneMode()) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("Block verification stopping at height %d (no data). This could be due to pruning or use of an assumeutxo snapshot.",
                    pindex->nHeight);
            skipped_no_block_data = true;
            break;
        }
        CBlock block;
        if (!blockman.ReadBlock(block, *pindex)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        BlockValidationState state;
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight, pindex->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO) && pindex->nFile != -1) {
            CBlockUndo undo;
            if (!blockman.ReadBlockUndo(undo, *pindex)) {
                LogError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
        }
        if (nCheckLevel >= 3) {
            // Once skipped, never again: the cache's best block no longer follows the walk.
            if (skipped_l3_checks || coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage() > chainstate.m_coinstip_cache_bytes) {
                skipped_l3_checks = true;
            } else {
                // Each disconnection must start with the cache standing at the block about to be
                // undone.
                if (coins.GetBestBlock() != pindex->GetBlockHash()) {
                    FailAssertion(std::source_location::current(), "coins.GetBestBlock() == pindex->GetBlockHash()");
                }
                const DisconnectResult result{chainstate.DisconnectBlock(block, pindex, coins, registry ? &*registry : nullptr)};
                if (result == DisconnectResult::DISCONNECT_FAILED) {
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s", pindex->nHeight,
                             pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CORRUPTED_BLOCK_DB;
                }
                // Not fatal yet: the walk goes on, so pindex_failure ends as the lowest unclean
                // block and the count restarts to cover only blocks below it.
                if (result == DisconnectResult::DISCONNECT_UNCLEAN) {
                    pindex_failure = pindex;
                    good_transactions = 0;
                } else {
                    good_transactions += static_cast<int>(block.vtx.size());
                }
            }
        }
        if (interrupt) return VerifyDBResult::INTERRUPTED;
    }

    if (pindex_failure != nullptr) {
        // With the tip at 1000 and the lowest unclean block at 998, this reports the last 3
        // blocks.
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)",
                 chain_height - pindex_failure->nHeight + 1, good_transactions);
        return VerifyDBResult::CORRUPTED_BLOCK_DB;
    }
    if (skipped_l3_checks) LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.");

    // Taken before the upward pass, which moves pindex to the tip and would make this 0.
    const int block_count{chain_height - pindex->nHeight};
    // After a skip the cache no longer stands at pindex, so there is no matching state to
    // reconnect from.
    if (nCheckLevel >= 4 && !skipped_l3_checks) {
        while (pindex != tip) {
            // Covers the second half of the scale: with height 1000 and depth 100, it gives 50 at
            // block 900 and 75 at 950.
            report(ClampProgress(100 - static_cast<int>(static_cast<double>(chain_height - pindex->nHeight) / nCheckDepth * 50)));
            // Steps up first, because pindex rests on a block whose effects are still in the
            // cache.
            pindex = chain[pindex->nHeight + 1];
            CBlock block;
            if (!blockman.ReadBlock(block, *pindex)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            BlockValidationState state;
            // With the registry overlay the connection judges each block by its parent's registry and
            // writes nothing; without a registry a check-only connection writes nothing either.
            CBlockIndex* const entry{const_cast<CBlockIndex*>(pindex)};
            const bool connected{registry ? chainstate.ConnectBlock(block, state, entry, coins, /*fJustCheck=*/false, &*registry)
                                          : chainstate.ConnectBlock(block, state, entry, coins, /*fJustCheck=*/true)};
            if (!connected) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight, pindex->GetBlockHash().ToString(),
                         state.ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            // In check-only mode the cache's best block is advanced here, to keep it in step with
            // the walk.
            if (!registry) coins.SetBestBlockHash(pindex->GetBlockHash());
            if (interrupt) return VerifyDBResult::INTERRUPTED;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)", block_count, good_transactions);
    // When both shortfalls occurred, the skipped levels are the one reported.
    if (skipped_l3_checks) return VerifyDBResult::SKIPPED_L3_CHECKS;
    if (skipped_no_block_data) return VerifyDBResult::SKIPPED_MISSING_BLOCKS;
    return VerifyDBResult::SUCCESS;
}
