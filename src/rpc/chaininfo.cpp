/*
 * Answers read-only questions about the chain: its current state, the tips of all known branches,
 * and transaction counts and rates over a window of blocks. The handlers reach the
 * ChainstateManager through the request context and read the block index under cs_main.
 * getblockchaininfo and getchaintips keep the lock until the answer is complete, so their fields
 * belong to one moment. getchaintxstats needs it just to find the block that ends the window and
 * walks back from there without it. The helpers at the top take no lock themselves; two of them,
 * ChainTips and TipStatus, together supply the list and the status words for getchaintips.
 */
#include <rpc/chaininfo.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <kernel/chainparams.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** One month: divided by the chain's spacing, the default window of getchaintxstats. */
constexpr int64_t DEFAULT_TX_STATS_WINDOW_SECONDS{30 * 24 * 60 * 60};

// Takes the two ends of the range that getblockchaininfo gets from GetBackgroundValidationRange:
// first the block validated so far, then the snapshot block it is heading for. Swapping them would
// still compile, as both have the same type.
UniValue BackgroundValidationJSON(const ChainstateManager& chainman, const CBlockIndex* background_tip, const CBlockIndex* snapshot_base)
{
    // Both pointers are checked before use, so a null one fails the request instead of crashing
    // the node.
    const CBlockIndex& tip{*CHECK_NONFATAL(background_tip)};
    const CBlockIndex& base{*CHECK_NONFATAL(snapshot_base)};
    UniValue background{UniValue::VOBJ};
    background.AppendKeyValue("snapshotheight", base.nHeight);
    background.AppendKeyValue("blocks", tip.nHeight);
    background.AppendKeyValue("bestblockhash", tip.GetBlockHash().ToHex());
    background.AppendKeyValue("mediantime", tip.GetMedianTimePast());
    background.AppendKeyValue("chainwork", tip.nChainWork.ToHex());
    background.AppendKeyValue("verificationprogress", chainman.GetBackgroundVerificationProgress(tip));
    return background;
}

/** The tip's status word; the rules are tried in this order. Caller holds cs_main. */
std::string TipStatus(const CChain& active_chain, const CBlockIndex& tip)
{
    // Comes first, so an entry on the active chain is not judged by its flags at all. ChainTips
    // passes on one such entry, the active tip.
    if (active_chain.Includes(&tip)) return "active";
    // A failure mark outranks the tests below: a failed branch is reported as invalid whether or
    // not its blocks are all available.
    if (tip.nStatus & BLOCK_FAILED_VALID) return "invalid";
    // Zero stands for an unknown count, which is the case when transactions of some block on the
    // way to this tip are not available.
    if (tip.m_chain_tx_count == 0) return "headers-only";
    // The validity level is a number stored in some bits of nStatus, next to unrelated flags. It
    // has to be masked out before levels can be compared by size.
    const uint32_t validity{tip.nStatus & BLOCK_VALID_MASK};
    // The comparison is strict: a tip exactly at BLOCK_VALID_CHAIN has not reached the level above
    // it and falls through to valid-headers.
    if (validity > BLOCK_VALID_CHAIN) return "valid-fork";
    if (validity >= BLOCK_VALID_TREE) return "valid-headers";
    return "unknown";
}

/**
 * The active tip and the last block of every branch off the active chain, highest first, equal
 * heights by entry identity. Caller holds cs_main.
 */
std::vector<const CBlockIndex*> ChainTips(node::BlockManager& blockman, const CChain& active_chain)
{
    // Finds branch ends by elimination. Take an active chain 0-1-2-3 and a branch 2b-3b leaving it
    // at 1: the orphans are 2b and 3b, their predecessors 1 and 2b, and removing the second set
    // from the first leaves 3b.
    std::vector<const CBlockIndex*> orphans;
    std::vector<const CBlockIndex*> predecessors;
    for (const CBlockIndex* entry : blockman.AllIndexEntries()) {
        // Active blocks can be left out entirely: the predecessor of an active block is active
        // too, so none of them could rule out an entry off the chain.
        if (active_chain.Includes(entry)) continue;
        orphans.push_back(entry);
        // This may add a block of the active chain, such as the fork point. That does no harm,
        // since it cannot match anything in orphans.
        predecessors.push_back(entry->pprev);
    }
    // Sorted vectors stand for the two identity-ordered sets: a million-entry index stays cheap.
    std::sort(orphans.begin(), orphans.end());
    // Both vectors must be sorted by the same order, here the pointer value, or set_difference
    // gives wrong results.
    std::sort(predecessors.begin(), predecessors.end());
    // Two branches leaving the same block name it twice; after this step it is held once.
    predecessors.erase(std::unique(predecessors.begin(), predecessors.end()), predecessors.end());

    std::vector<const CBlockIndex*> tips;
    // What remains are the entries off the active chain on which no other known entry builds.
    std::set_difference(orphans.begin(), orphans.end(), predecessors.begin(), predecessors.end(), std::back_inserter(tips));
    // The active tip was skipped in the loop and is added by hand. It is listed even if a known
    // header already extends it. It must not be null, because the sort below reads its height;
    // getchaintips checks that before calling.
    tips.push_back(active_chain.Tip());
    // The address breaks ties so that the order is well defined within a run, but it says nothing
    // about which block came first and may differ after a restart.
    std::sort(tips.begin(), tips.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return a < b;
    });
    return tips;
}

} // namespace

// Fields marked optional in the declared result match the conditional writes in the handler. A
// change to one of those conditions has to be made in both places, and in the help wording that
// explains when the field appears.
RPCMethod getblockchaininfo()
{
    return RPCMethod{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{
            RType::OBJ,
            "",
            "",
            {
                {RType::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {RType::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                {RType::NUM, "headers", "the current number of headers we have validated"},
                {RType::STR, "bestblockhash", "the hash of the currently best block"},
                {RType::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                {RType::STR_HEX, "target", "the difficulty target"},
                {RType::NUM, "difficulty", "the current difficulty"},
                {RType::TIMESTAMP, "time", "the block time expressed in " + UNIX_EPOCH_TIME},
                {RType::TIMESTAMP, "mediantime", "the median block time expressed in " + UNIX_EPOCH_TIME},
                {RType::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
                {RType::BOOL, "initialblockdownload", "(debug information) estimate of whether this node is in Initial Block Download mode"},
                {RType::OBJ,
                 "backgroundvalidation",
                 /*optional=*/true,
                 "state info regarding background validation process",
                 {
                     {RType::NUM, "snapshotheight",
                      "the height of the snapshot block. Background validation verifies the chain from genesis up to this height"},
                     {RType::NUM, "blocks", "the height of the most-work background fully-validated chain. The genesis block has height 0"},
                     {RType::STR, "bestblockhash", "the hash of the currently best block validated in the background"},
                     {RType::TIMESTAMP, "mediantime", "the median block time expressed in " + UNIX_EPOCH_TIME},
                     {RType::NUM, "verificationprogress", "estimate of background verification progress [0..1]"},
                     {RType::STR_HEX, "chainwork", "total amount of work in background validated chain, in hexadecimal"},
                 }},
                {RType::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
                {RType::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
                {RType::BOOL, "pruned", "if the blocks are subject to pruning"},
                {RType::NUM, "pruneheight", /*optional=*/true,
                 "the first block unpruned, all previous blocks were pruned (only present if pruning is enabled)"},
                {RType::BOOL, "automatic_pruning", /*optional=*/true, "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {RType::NUM, "prune_target_size", /*optional=*/true, "the target size used by pruning (only present if automatic pruning is enabled)"},
                {RType::STR_HEX, "signet_challenge", /*optional=*/true,
                 "the block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                NodeWarningsResult(),
            }},
        RPCExamples{HelpCliCommand("getblockchaininfo", "") + HelpCurlCommand("getblockchaininfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // One consistent view: the block manager's and the warnings' own locks come after this one.
            std::lock_guard lock{cs_main};
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            // The tip is used by reference throughout the answer, so a chain without one fails the
            // request here.
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const CChainParams& params{chainman.GetParams()};
            node::BlockManager& blockman{chainman.m_blockman};

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("chain", ChainTypeName(params.chainType));
            result.AppendKeyValue("blocks", tip.nHeight);
            // Can be higher than blocks while block data lags behind the headers. Without a best
            // header it is -1, which cannot be confused with genesis at height 0.
            result.AppendKeyValue("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            result.AppendKeyValue("bestblockhash", tip.GetBlockHash().ToHex());
            // Padded with zeros to eight hexadecimal digits, so a value of 0x1234 would be written
            // as 00001234.
            result.AppendKeyValue("bits", tinyformat::FormatToString("%08x", tip.nBits));
            result.AppendKeyValue("target", GetTarget(tip, params.consensus.powLimit).ToHex());
            result.AppendKeyValue("difficulty", GetBlockDifficulty(tip));
            result.AppendKeyValue("time", tip.nTime);
            result.AppendKeyValue("mediantime", tip.GetMedianTimePast());
            result.AppendKeyValue("verificationprogress", chainman.GuessVerificationProgress(&tip));
            result.AppendKeyValue("initialblockdownload", chainman.IsInitialBlockDownload());
            // The object is left out altogether when there is no background range, instead of
            // being sent empty.
            if (const auto historical_blocks{chainman.GetBackgroundValidationRange()}) {
                result.AppendKeyValue("backgroundvalidation", BackgroundValidationJSON(chainman, historical_blocks->first, historical_blocks->second));
            }
            result.AppendKeyValue("chainwork", tip.nChainWork.ToHex());
            result.AppendKeyValue("size_on_disk", blockman.BlockFilesDiskUsage());
            result.AppendKeyValue("pruned", blockman.IsPruneMode());
            if (blockman.IsPruneMode()) {
                const std::optional<int> prune_height{GetPruneHeight(blockman, active_chainstate.m_chain)};
                // GetPruneHeight gives the last pruned block and this field the first one kept,
                // hence the added one: 999 becomes 1000. With nothing pruned the first block kept
                // is genesis, so the value is 0.
                result.AppendKeyValue("pruneheight", prune_height ? *prune_height + 1 : 0);
                // The marker is a special value of the target that stands for manual pruning. It
                // is not a size, which is why prune_target_size is left out in that case.
                const bool automatic_pruning{blockman.GetPruneTarget() != node::MANUAL_PRUNE_MARKER};
                result.AppendKeyValue("automatic_pruning", automatic_pruning);
                if (automatic_pruning) result.AppendKeyValue("prune_target_size", blockman.GetPruneTarget());
            }
            if (params.chainType == ChainType::SIGNET) result.AppendKeyValue("signet_challenge", HexEncode(params.consensus.signetChallenge));

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The setting for the deprecated form is looked up here and handed on, as it decides
            // how the warnings are laid out in the answer.
            const bool deprecated{DeprecatedRPCEnabled("warnings")};
            result.AppendKeyValue("warnings", node::FormatWarningsForRPC(*CHECK_NONFATAL(node.warnings), deprecated));
            return result;
        },
    };
}

// Combines ChainTips, which picks and orders the entries, with a fork lookup and a status word for
// each. The active tip need not come first, because a branch of headers can be higher.
RPCMethod getchaintips()
{
    return RPCMethod{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned branches.\n",
        {},
        RPCResult{RType::ARR,
                  "",
                  "",
                  {{RType::OBJ,
                    "",
                    "",
                    {
                        {RType::NUM, "height", "height of the chain tip"},
                        {RType::STR_HEX, "hash", "block hash of the tip"},
                        {RType::NUM, "branchlen", "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                        {RType::STR, "status",
                         "status of the chain, \"active\" for the main chain\n"
                         "Possible values for status:\n"
                         "1.  \"invalid\"               This branch contains at least one invalid block\n"
                         "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                         "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully validated\n"
                         "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                         "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
                    }}}},
        RPCExamples{HelpCliCommand("getchaintips", "") + HelpCurlCommand("getchaintips", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const CChain& active_chain{chainman.ActiveChain()};
            // Every branch length is measured against the active chain: without a tip there is none.
            CHECK_NONFATAL(chainman.ActiveChain().Tip());

            UniValue result{UniValue::VARR};
            for (const CBlockIndex* tip : ChainTips(chainman.m_blockman, active_chain)) {
                // The active tip is its own fork point, so its branchlen is 0. A branch tip at
                // height 3 that left the active chain at height 1 gets 2. An entry sharing no
                // block with the chain would fail the request.
                const CBlockIndex* fork{CHECK_NONFATAL(active_chain.FindForkPoint(tip))};
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("height", tip->nHeight);
                entry.AppendKeyValue("hash", tip->GetBlockHash().ToHex());
                entry.AppendKeyValue("branchlen", tip->nHeight - fork->nHeight);
                // Needs the lock taken at the start of the handler, since TipStatus reads flags
                // that validation can change.
                entry.AppendKeyValue("status", TipStatus(active_chain, *tip));
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}

// The window is the blockcount blocks that end at the chosen block. The block just before them
// serves as the starting mark, and its own transactions are not counted.
RPCMethod getchaintxstats()
{
    return RPCMethod{
        "getchaintxstats",
        "Compute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"chain tip"}, "The hash of the block that ends the window."},
        },
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::TIMESTAMP, "time", "The timestamp for the final block in the window, expressed in " + UNIX_EPOCH_TIME},
                      {RType::NUM, "txcount", /*optional=*/true,
                       "The total number of transactions in the chain up to that point, if known. It may be unknown when using assumeutxo."},
                      {RType::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                      {RType::NUM, "window_final_block_height", "The height of the final block in the window."},
                      {RType::NUM, "window_block_count", "Size of the window in number of blocks"},
                      {RType::NUM, "window_interval", /*optional=*/true,
                       "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                      {RType::NUM, "window_tx_count", /*optional=*/true,
                       "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if txcount exists "
                       "for the start and end of the window."},
                      {RType::NUM, "txrate", /*optional=*/true,
                       "The average rate of transactions per second in the window. Only returned if \"window_interval\" is > 0 and if "
                       "window_tx_count exists."},
                  }},
        RPCExamples{HelpCliCommand("getchaintxstats", "") + HelpCurlCommand("getchaintxstats", "2016")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const int64_t spacing{chainman.GetParams().consensus.powTargetSpacing};

            // The end block is found before the count is looked at, so an unknown hash always says so.
            const CBlockIndex* pindex;
            if (!request.params[1].IsNull()) {
                // Parsed before the lock is taken, so a malformed hash is refused without waiting
                // for cs_main.
                const uint256 hash{ParseHashParam(request.params[1], "blockhash")};
                std::lock_guard lock{cs_main};
                pindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (pindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // A block on a side branch is refused with a different error from an unknown one.
                // The unlocked reads further down rely on the entry being part of the active
                // chain.
                if (!chainman.ActiveChain().Includes(pindex)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
            } else {
                std::lock_guard lock{cs_main};
                pindex = chainman.ActiveChain().Tip();
            }
            // Guards the default case: the tip is null on an empty chain, while a hash given by
            // the caller has already been checked.
            CHECK_NONFATAL(pindex != nullptr);

            // Entries of the active chain stay in the index, and their heights, times and counts
            // are fixed once connected: the walk below needs no lock.
            int blockcount;
            if (request.params[0].IsNull()) {
                // With a spacing of 600 seconds this is 2592000 / 600 = 4320 blocks.
                const int64_t month_of_blocks{DEFAULT_TX_STATS_WINDOW_SECONDS / spacing};
                // The lower bound matters for the first blocks: at height 0 the limit would be -1
                // and is raised to 0. At height 100 with a longer month the window becomes 99
                // blocks, starting from block 1.
                blockcount = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(month_of_blocks, pindex->nHeight - 1)));
            } else {
                blockcount = request.params[0].GetInt<int>();
                // Zero is accepted at any height, genesis included. Otherwise the count must stay
                // below the height: for a block at height 100, 99 is accepted and 100 is refused.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid block count: should be between 0 and the block's height - 1");
                }
            }

            // The checks above keep the requested height between 0 and the block's own height.
            // With a count of 0 this is the end block itself.
            const CBlockIndex& past_block{*CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Measured between median times, not the blocks' own times. The interval therefore
            // need not match the difference between the time fields of two separate answers.
            const int64_t time_diff{pindex->GetMedianTimePast() - past_block.GetMedianTimePast()};

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("time", pindex->nTime);
            // A count of 0 means unknown, so the field is dropped instead of reporting a chain
            // without transactions.
            if (pindex->m_chain_tx_count) result.AppendKeyValue("txcount", pindex->m_chain_tx_count);
            result.AppendKeyValue("window_final_block_hash", pindex->GetBlockHash().ToHex());
            result.AppendKeyValue("window_final_block_height", pindex->nHeight);
            result.AppendKeyValue("window_block_count", blockcount);
            if (blockcount > 0) {
                result.AppendKeyValue("window_interval", time_diff);
                // Both ends must be known. With 5000 at the end and an unknown 0 at the start, the
                // subtraction would present the whole chain's 5000 as the window's count.
                if (pindex->m_chain_tx_count != 0 && past_block.m_chain_tx_count != 0) {
                    // The values are unsigned, but the start is an ancestor of the end and its
                    // running total is no larger, so the difference does not wrap.
                    const uint64_t window_tx_count{pindex->m_chain_tx_count - past_block.m_chain_tx_count};
                    result.AppendKeyValue("window_tx_count", window_tx_count);
                    // Two blocks can have the same median time, and the test prevents a division
                    // by zero then. The casts keep the fraction: 3 transactions in 600 seconds
                    // give 0.005, where integer division would give 0.
                    if (time_diff > 0) result.AppendKeyValue("txrate", static_cast<double>(window_tx_count) / static_cast<double>(time_diff));
                }
            }
            return result;
        },
    };
}
