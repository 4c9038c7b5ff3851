/*
 * Builds the RPC methods that wait for the active chain to move and those that change which blocks
 * the node follows or keeps. Every factory function here returns an RPCMethod whose handler
 * fetches the node's objects from the request context, does the work and answers in JSON. The
 * waits for a hash and for a height share the loop in WaitForTip, while waitfornewblock makes a
 * single wait of its own. Invalidating and reconsidering take two steps: the ByHash function
 * changes the marks and activates the best chain, then WriteChainState puts the result on disk.
 * Failures that validation leaves in a BlockValidationState become RPC errors through
 * ThrowIfInvalid.
 */
#include <rpc/chaincontrol.h>

#include <chain.h>
#include <interfaces/mining.h>
#include <interfaces/types.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/types.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>
#include <validation_verify_db.h>
#include <validationinterface.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace {

using RType = RPCResult::Type;

// Serves both the help text and a null checklevel in verifychain, so one edit changes what is
// documented and what is done.
constexpr int DEFAULT_CHECKLEVEL{3};
// Stands in for a null nblocks. An explicit 0 is not replaced by it and goes on as 0, which the
// help gives as all blocks.
constexpr int DEFAULT_CHECKBLOCKS{6};
/** A prune argument above this is a UNIX time; exactly this is still a height. */
constexpr int64_t PRUNE_HEIGHT_OR_TIME_LIMIT{1'000'000'000};
/** A prune time names the first block at most this much older than it. */
constexpr int64_t PRUNE_TIME_SLACK_SECONDS{7200};

// A std::string, so that a literal can be joined in front of it with +. It is built during
// start-up, so the methods that append it must not be called from another file's static
// initialiser.
const std::string WAIT_NOTE{"\n\nReturns the current block on timeout or exit.\n\nMake sure to use no RPC timeout (zeltar-cli -rpcclienttimeout=0)"};

// Shared by the three methods that answer with a tip. The names and types have to stay in step
// with what TipToJSON writes.
RPCResult TipResult()
{
    return RPCResult{RType::OBJ,
                     "",
                     "",
                     {
                         {RType::STR_HEX, "hash", "The blockhash"},
                         {RType::NUM, "height", "Block height"},
                     }};
}

// The default is stated for the help; ReadTimeout itself turns a null into 0. The position differs
// between methods: first in waitfornewblock, second in waitforblock and waitforblockheight.
RPCArg TimeoutArg()
{
    return {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, "Time in milliseconds to wait for a response. 0 indicates no timeout."};
}

UniValue TipToJSON(const interfaces::BlockRef& tip)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("hash", tip.hash.ToHex());
    result.AppendKeyValue("height", tip.height);
    return result;
}

/** The wait limit in milliseconds, 0 for none; checked before the node is asked anything. */
int ReadTimeout(const UniValue& param)
{
    const int timeout{param.IsNull() ? 0 : param.GetInt<int>()};
    // Without this, a negative limit would put the deadline in WaitForTip in the past and pass for
    // an ordinary timeout.
    if (timeout < 0) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Negative timeout");
    return timeout;
}

/**
 * Waits on the tip until `done` holds, the limit (0: none) passes or shutdown ends the wait; the
 * last tip seen. The limit is one deadline across every wake-up.
 */
template <typename Done>
interfaces::BlockRef WaitForTip(interfaces::Mining& miner, int timeout, Done done)
{
    // Read before the first test of done, so a tip that already satisfies it is returned without
    // any wait.
    interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
    // With a timeout of 1000, a wake-up after 400 ms by a tip that done rejects leaves at most 600
    // ms for the next wait. The steady clock keeps changes to the system time from moving the
    // deadline.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout}};
    while (!done(current)) {
        std::optional<interfaces::BlockRef> next;
        if (timeout != 0) {
            const auto now{std::chrono::steady_clock::now()};
            // Reached when the time ran out while done still rejects the tip; current is then
            // returned as it stands, not as an error.
            if (now >= deadline) break;
            // Waiting on the hash last seen leaves no gap between two rounds: if the tip moved
            // after current was read, it already differs from that hash.
            next = miner.waitTipChanged(current.hash, std::chrono::duration_cast<node::MillisecondsDouble>(deadline - now));
        } else {
            // Zero means no limit. The deadline then equals the starting time, so it must not be
            // consulted on this path.
            next = miner.waitTipChanged(current.hash, node::MillisecondsDouble::max());
        }
        // No tip came back, so the wait is over and the caller gets the last one seen.
        if (!next) break;
        current = *next;
    }
    return current;
}

// The code and message are parameters because getblockfrompeer reports an unknown hash differently
// from the other callers. The lock is released on return, so callers that go on using the pointer
// depend on index entries staying in place.
CBlockIndex* LookupOrThrow(ChainstateManager& chainman, const uint256& hash, int code, const std::string& message)
{
    std::lock_guard lock{cs_main};
    CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    if (entry == nullptr) throw MakeJSONRPCErrorObject(code, message);
    return entry;
}

void ThrowIfInvalid(const BlockValidationState& state)
{
    if (!state.IsValid()) throw MakeJSONRPCErrorObject(RPC_DATABASE_ERROR, state.ToString());
}

std::string CheckLevelDescription()
{
    std::string text{"How thorough the block verification is:\n"};
    for (size_t i{0}; i < CHECK_LEVEL_TEXTS.size(); ++i) {
        // The newline goes before each entry but the first, so the text does not end in an empty
        // line. The entries come from the shared table, which keeps the help in step with it.
        if (i > 0) text += "\n";
        text += "- " + std::string{CHECK_LEVEL_TEXTS[i]};
    }
    return text;
}

} // namespace

/**
 * Invalid marks set or lifted would otherwise wait for the next flush, and a node killed meanwhile
 * would start with the blocks it was told to leave, or without those it was told to take back.
 */
void WriteChainState(ChainstateManager& chainman)
{
    BlockValidationState state;
    const bool written{chainman.ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC)};
    // The state is looked at first because it carries the reason. The fixed message below covers a
    // write that returned false and left the state valid.
    ThrowIfInvalid(state);
    if (!written) throw MakeJSONRPCErrorObject(RPC_DATABASE_ERROR, "Could not write the block index to disk");
}

// Does not write to disk itself: invalidateblock calls WriteChainState afterwards, and another
// caller that wants the mark to survive a crash has to do the same. The lookup takes cs_main and
// lets it go before validation is entered.
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    CBlockIndex* const entry{LookupOrThrow(chainman, block_hash, RPC_INVALID_ADDRESS_OR_KEY, "Block not found")};
    BlockValidationState state;
    const bool invalidated{chainman.ActiveChainstate().InvalidateBlock(state, entry)};
    ThrowIfInvalid(state);
    // False with a valid state means nothing was invalidated, which must not pass for success; only
    // a shutdown cutting the work short is no failure of the call.
    if (!invalidated) {
        // Tested before the shutdown flag, so the genesis block gets its parameter error even
        // while the node is stopping.
        if (entry->nHeight == 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Cannot invalidate the genesis block");
        if (!chainman.m_interrupt) throw MakeJSONRPCErrorObject(RPC_DATABASE_ERROR, "Block could not be invalidated");
    }
    // The same state can be used again because the check above would have thrown had it been
    // invalid. An invalidation cut short by shutdown also comes through here. The outcome is taken
    // from the state, not from the return value.
    chainman.ActiveChainstate().ActivateBestChain(state);
    ThrowIfInvalid(state);
}

// Works in two phases, first the marks under cs_main and then the activation without it. As with
// invalidation, storing the result is left to the caller.
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    {
        // Lookup, clearing and the new choice of best header share one hold of the lock, so no
        // other thread holding cs_main can see cleared flags next to a best header chosen under
        // the old ones.
        std::lock_guard lock{cs_main};
        CBlockIndex* const entry{chainman.m_blockman.LookupBlockIndex(block_hash)};
        if (entry == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        chainman.ActiveChainstate().ResetBlockFailureFlags(entry);
        chainman.RecalculateBestHeader();
    }
    // The inner scope has ended and cs_main is free again, as activation is entered without it.
    BlockValidationState state;
    chainman.ActiveChainstate().ActivateBestChain(state);
    ThrowIfInvalid(state);
}

RPCMethod syncwithvalidationinterfacequeue()
{
    return RPCMethod{
        "syncwithvalidationinterfacequeue",
        "Waits for the validation interface queue to catch up on everything that was there when we entered this function.\n",
        {},
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("syncwithvalidationinterfacequeue", "") + HelpCurlCommand("syncwithvalidationinterfacequeue", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // A node without validation signals fails the request here instead of following a null
            // pointer. Work queued after this call began is not waited for.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        },
    };
}

RPCMethod waitfornewblock()
{
    return RPCMethod{
        "waitfornewblock",
        "Waits for any new block and returns useful info about it." + WAIT_NOTE,
        {
            TimeoutArg(),
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "Method waits for the chain tip to differ from this."},
        },
        TipResult(),
        RPCExamples{HelpCliCommand("waitfornewblock", "1000") + HelpCurlCommand("waitfornewblock", "1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int timeout{ReadTimeout(request.params[0])};
            interfaces::Mining& miner{EnsureNodeMining(EnsureAnyNodeContext(request.context))};
            // Kept as the answer for a wait that brings no new tip, and as the reference when the
            // caller names none.
            interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            // Naming the tip last seen avoids missing a block between two calls. If the caller saw
            // block A and the tip became B before this request, passing A returns B at once;
            // without the argument the call would wait for the block after B.
            const uint256 reference{request.params[1].IsNull() ? current.hash : ParseHashParam(request.params[1], "current_tip")};
            // One wait only: the interface's own limit is the call's limit.
            const std::optional<interfaces::BlockRef> next{
                miner.waitTipChanged(reference, timeout != 0 ? node::MillisecondsDouble{timeout} : node::MillisecondsDouble::max())};
            if (next) current = *next;
            return TipToJSON(current);
        },
    };
}

RPCMethod waitforblock()
{
    return RPCMethod{
        "waitforblock",
        "Waits for a specific new block and returns useful info about it." + WAIT_NOTE,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Block hash to wait for."},
            TimeoutArg(),
        },
        TipResult(),
        RPCExamples{HelpCliCommand("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\" 1000") +
                    HelpCurlCommand("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\", 1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Both arguments are read before the mining interface is fetched, so a malformed hash
            // or a negative timeout is reported without touching the node.
            const uint256 target{ParseHashParam(request.params[0], "blockhash")};
            const int timeout{ReadTimeout(request.params[1])};
            interfaces::Mining& miner{EnsureNodeMining(EnsureAnyNodeContext(request.context))};
            // Compares with the tip alone. If the target is already the tip the answer is
            // immediate; if it is buried under later blocks the wait goes on until the limit, and
            // the reply then holds a different hash.
            return TipToJSON(WaitForTip(miner, timeout, [&](const interfaces::BlockRef& tip) { return tip.hash == target; }));
        },
    };
}

RPCMethod waitforblockheight()
{
    return RPCMethod{
        "waitforblockheight",
        "Waits for (at least) block height and returns the height and hash\nof the current tip." + WAIT_NOTE,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Block height to wait for."},
            TimeoutArg(),
        },
        TipResult(),
        RPCExamples{HelpCliCommand("waitforblockheight", "100 1000") + HelpCurlCommand("waitforblockheight", "100, 1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int height{request.params[0].GetInt<int>()};
            const int timeout{ReadTimeout(request.params[1])};
            interfaces::Mining& miner{EnsureNodeMining(EnsureAnyNodeContext(request.context))};
            // The reply describes the tip, not the block at the requested height: asking for 100
            // when the tip is at 105 returns 105 and its hash at once.
            return TipToJSON(WaitForTip(miner, timeout, [&](const interfaces::BlockRef& tip) { return tip.height >= height; }));
        },
    };
}

RPCMethod invalidateblock()
{
    return RPCMethod{
        "invalidateblock",
        "Permanently marks a block as invalid, as if it violated a consensus rule.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as invalid"},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("invalidateblock", "\"blockhash\"") + HelpCurlCommand("invalidateblock", "\"blockhash\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            InvalidateBlockByHash(chainman, ParseHashParam(request.params[0], "blockhash"));
            // Comes before the reply, so a caller that receives the null result knows the write
            // was reported as successful.
            WriteChainState(chainman);
            return UniValue{};
        },
    };
}

RPCMethod reconsiderblock()
{
    return RPCMethod{
        "reconsiderblock",
        "Removes invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to reconsider"},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("reconsiderblock", "\"blockhash\"") + HelpCurlCommand("reconsiderblock", "\"blockhash\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            ReconsiderBlockByHash(chainman, ParseHashParam(request.params[0], "blockhash"));
            // Follows the same order as invalidateblock: the cleared marks are written before the
            // reply, or the call ends in a database error.
            WriteChainState(chainman);
            return UniValue{};
        },
    };
}

RPCMethod preciousblock()
{
    return RPCMethod{
        "preciousblock",
        "Treats a block as if it were received before others with the same work.\n\n"
        "A later preciousblock call can override the effect of an earlier one.\n\n"
        "The effects of preciousblock are not retained across restarts.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as precious"},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("preciousblock", "\"blockhash\"") + HelpCurlCommand("preciousblock", "\"blockhash\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            CBlockIndex* const entry{LookupOrThrow(chainman, hash, RPC_INVALID_ADDRESS_OR_KEY, "Block not found")};
            BlockValidationState state;
            // Failure is read from the state, not from the return value. No WriteChainState
            // follows, since the preference is not meant to outlast a restart.
            chainman.ActiveChainstate().PreciousBlock(state, entry);
            ThrowIfInvalid(state);
            return UniValue{};
        },
    };
}

RPCMethod getblockfrompeer()
{
    return RPCMethod{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n\n"
        "We must have the header for this block, e.g. using submitheader.\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash to try to fetch"},
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RType::OBJ, "", /*optional=*/false, "", {}},
        RPCExamples{HelpCliCommand("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" 0") +
                    HelpCurlCommand("getblockfrompeer", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", 0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            PeerManager& peerman{EnsureNodePeerman(node)};
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            const NodeId peer_id{request.params[1].GetInt<int64_t>()};

            // The header must already be in the index, because FetchBlock is given the index entry
            // and not just the hash.
            const CBlockIndex* const entry{LookupOrThrow(chainman, hash, RPC_MISC_ERROR, "Block header missing")};
            if (chainman.m_blockman.IsPruneMode()) {
                std::lock_guard lock{cs_main};
                // With the tip at 800, a header at 805 is refused while blocks at 800 or below
                // pass, including those on a side branch, since heights alone are compared.
                if (entry->nHeight > chainman.ActiveChain().TipHeight()) {
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR,
                                                 "In prune mode, only blocks that the node has already synced previously can be fetched from a peer");
                }
            }
            {
                std::lock_guard lock{cs_main};
                // nStatus is a set of flags guarded by cs_main, hence the lock for a single bit
                // test. It is released again before the peer is asked.
                if (entry->nStatus & BLOCK_HAVE_DATA) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Block already downloaded");
            }
            // Success means that the request was scheduled, not that the block has arrived. On
            // failure the peer manager's own text becomes the error message.
            const util::Expected<void, std::string> fetched{peerman.FetchBlock(peer_id, *entry)};
            if (!fetched) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, fetched.error());
            return UniValue{UniValue::VOBJ};
        },
    };
}

RPCMethod pruneblockchain()
{
    return RPCMethod{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases (e.g., via `getblockfrompeer`), "
        "local deletion is irreversible.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The block height to prune up to. May be set to a discrete height, or to a " + UNIX_EPOCH_TIME +
                 "\n                  to prune blocks whose block time is at least 2 hours older than the provided timestamp."},
        },
        RPCResult{RType::NUM, "", "Height of the last block pruned"},
        RPCExamples{HelpCliCommand("pruneblockchain", "1000") + HelpCurlCommand("pruneblockchain", "1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Cannot prune blocks because node is not in prune mode.");
            }
            // Held to the end: block validation waits while files go.
            std::lock_guard lock{cs_main};
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            const CChain& active_chain{active_chainstate.m_chain};

            int height{request.params[0].GetInt<int>()};
            if (height < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");
            if (height > PRUNE_HEIGHT_OR_TIME_LIMIT) {
                // For 1700000000 the search starts at 1699992800, two hours earlier. By contrast,
                // 1000000000 is still taken as a height and is refused further down on any shorter
                // chain.
                const CBlockIndex* const first{active_chain.FindEarliestAtLeast(height - PRUNE_TIME_SLACK_SECONDS, 0)};
                if (first == nullptr) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Could not find block with at least the specified timestamp.");
                }
                height = first->nHeight;
            }

            const int chain_height{active_chain.TipHeight()};
            // The clamp matters for a negative height: -1 converted to uint64_t would be a huge
            // number and pass this test. A chain exactly at pruneAfterHeight is long enough.
            if (static_cast<uint64_t>(std::max(chain_height, 0)) < chainman.GetParams().pruneAfterHeight) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            // Runs after a time has been turned into a height, so this check and the next see a
            // height in both cases.
            if (height > chain_height) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            if (height > chain_height - MIN_BLOCKS_TO_KEEP) {
                LogDebug(KXLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                // The request is lowered, not refused, and the caller is not told; just the debug
                // log mentions it. For example, with a tip at 1000 and a minimum of 288, asking
                // for 900 would give 712.
                height = chain_height - MIN_BLOCKS_TO_KEEP;
            }

            ThrowIfInvalid(PruneBlockFilesManual(active_chainstate, height));
            // Reports the prune height found afterwards, which need not equal the height asked
            // for. The answer is -1 when there is no such height.
            return GetPruneHeight(chainman.m_blockman, active_chain).value_or(-1);
        },
    };
}

RPCMethod verifychain()
{
    return RPCMethod{
        "verifychain",
        "Verifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM, RPCArg::DefaultText{tinyformat::FormatToString("%d, range=0-4", DEFAULT_CHECKLEVEL)},
             CheckLevelDescription()},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{tinyformat::FormatToString("%d, 0=all", DEFAULT_CHECKBLOCKS)},
             "The number of blocks to check."},
        },
        RPCResult{RType::BOOL, "", "Verification finished successfully. If false, check debug log for reason."},
        RPCExamples{HelpCliCommand("verifychain", "") + HelpCurlCommand("verifychain", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Out-of-range values are VerifyDB's to clamp.
            const int check_level{request.params[0].IsNull() ? DEFAULT_CHECKLEVEL : request.params[0].GetInt<int>()};
            // Null is tested separately because 0 has a meaning of its own here and must not be
            // mistaken for a missing value.
            const int check_depth{request.params[1].IsNull() ? DEFAULT_CHECKBLOCKS : request.params[1].GetInt<int>()};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            CVerifyDB verifier{chainman.GetNotifications()};
            const VerifyDBResult result{
                verifier.VerifyDB(active_chainstate, chainman.GetConsensus(), active_chainstate.CoinsTip(), check_level, check_depth)};
            // Every outcome other than SUCCESS answers false, so a false result by itself does not
            // say which one it was.
            return UniValue{result == VerifyDBResult::SUCCESS};
        },
    };
}
