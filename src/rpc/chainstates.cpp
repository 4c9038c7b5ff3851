/*
 * Builds the JSON answers of two RPC methods: one lists the node's chain states, the other the
 * consensus deployments as seen from a given block. Each handler takes cs_main, finds its chain
 * states or block, and passes them to builder functions that read validation state and fill a
 * UniValue. The builders take no lock themselves, so a new caller has to hold cs_main across the
 * call. The two result vectors describe what the builders emit, so a key added in a builder also
 * needs its row in the matching vector.
 */
#include <rpc/chainstates.h>

#include <chain.h>
#include <deploymentinfo.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/verify_flags.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>
#include <versionbits.h>

#include <limits>
#include <mutex>
#include <string>

using RType = RPCResult::Type;

// Built from literals only: no other unit's static may be read while these load.
const std::vector<RPCResult> DEPLOYMENT_INFO_RESULTS{
    {RType::STR, "type", "one of \"buried\", \"kep9\""},
    {RType::NUM, "height", /*optional=*/true,
     "height of the first block which the rules are or will be enforced (only for \"buried\" type, or \"kep9\" type with \"active\" status)"},
    {RType::BOOL, "active", "true if the rules are enforced for the mempool and the next block"},
    {RType::OBJ,
     "kep9",
     /*optional=*/true,
     "status of kep9 softforks (only for \"kep9\" type)",
     {
         {RType::NUM, "bit", /*optional=*/true,
          "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and \"locked_in\" status)"},
         {RType::TIMESTAMP, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
         {RType::TIMESTAMP, "timeout", "the median time past of a block at which the deployment is considered failed if not yet locked in"},
         {RType::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
         {RType::STR, "status",
          "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\")"},
         {RType::NUM, "since", "height of the first block to which the status applies"},
         {RType::STR, "status_next", "status of deployment at the next block"},
         {RType::OBJ,
          "statistics",
          /*optional=*/true,
          "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
          {
              {RType::NUM, "period", "the length in blocks of the signalling period"},
              {RType::NUM, "threshold", /*optional=*/true,
               "the number of blocks with the version bit set required to activate the feature (only for \"started\" status)"},
              {RType::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
              {RType::NUM, "count", "the number of blocks with the version bit set in the current period"},
              {RType::BOOL, "possible", /*optional=*/true,
               "returns false if there are not enough blocks left in this period to pass activation threshold (only for \"started\" status)"},
          }},
         {RType::STR, "signalling", /*optional=*/true, "indicates blocks that signalled with a # and blocks that did not with a -"},
     }},
};

// Describes the keys ChainstateToJSON writes for a chain state with a tip. The two rows marked
// optional match its two conditional appends; a further conditional key has to be optional here
// too.
const std::vector<RPCResult> CHAINSTATE_INFO_RESULTS{
    {RType::NUM, "blocks", "number of blocks in this chainstate"},
    {RType::STR_HEX, "bestblockhash", "blockhash of the tip"},
    {RType::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
    {RType::STR_HEX, "target", "The difficulty target"},
    {RType::NUM, "difficulty", "difficulty of the tip"},
    {RType::NUM, "verificationprogress", "progress towards the network tip"},
    {RType::STR_HEX, "snapshot_blockhash", /*optional=*/true, "the base block of the snapshot this chainstate is based on, if any"},
    {RType::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
    {RType::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
    {RType::BOOL, "validated",
     "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the chain is based on a "
     "snapshot and the snapshot has not yet been validated."},
    {RType::NUM, "waiting_for_miner_registry", /*optional=*/true,
     "present while the blocks above this chainstate's tip wait for the background chainstate to rebuild the miner registry up to the "
     "snapshot base: the height the registry has reached"},
};

namespace {

/** The buried deployments in the order getdeploymentinfo lists them. */
constexpr Consensus::BuriedDeployment BURIED_DEPLOYMENTS[]{
    // Array order becomes key order in the answer, so KEP66 comes before KEP65. A new buried
    // deployment needs an entry here and a case in BuriedHeight: without the entry it is not
    // listed, and without the case its height falls back to the sentinel and it is left out.
    Consensus::DEPLOYMENT_KEP34, Consensus::DEPLOYMENT_KEP66, Consensus::DEPLOYMENT_KEP65,
    Consensus::DEPLOYMENT_CSV,   Consensus::DEPLOYMENT_SEGWIT, Consensus::DEPLOYMENT_TAPROOT,
};

/** A buried height of this value means the deployment is not enabled on the chain. */
constexpr int NEVER_ENABLED_HEIGHT{std::numeric_limits<int>::max()};

int BuriedHeight(const Consensus::Params& consensus, Consensus::BuriedDeployment dep)
{
    switch (dep) {
    case Consensus::DEPLOYMENT_KEP34: return consensus.kep34Height;
    case Consensus::DEPLOYMENT_KEP65: return consensus.kep65Height;
    case Consensus::DEPLOYMENT_KEP66: return consensus.kep66Height;
    case Consensus::DEPLOYMENT_CSV: return consensus.csvHeight;
    case Consensus::DEPLOYMENT_SEGWIT: return consensus.segwitHeight;
    case Consensus::DEPLOYMENT_TAPROOT: return consensus.taprootHeight;
    }
    // DeploymentName refuses any other value first.
    return NEVER_ENABLED_HEIGHT;
}

UniValue SignallingStatisticsJSON(const SignallingStats& stats)
{
    UniValue statistics{UniValue::VOBJ};
    statistics.AppendKeyValue("period", stats.period);
    statistics.AppendKeyValue("elapsed", stats.elapsed);
    statistics.AppendKeyValue("count", stats.count);
    // Only a started deployment can still reach its threshold in this period.
    if (stats.threshold > 0 || stats.possible) {
        // Both keys appear or neither does. With threshold 75 and possible false, both are
        // reported, so a client can see that the period is already lost; a zero threshold with
        // possible false leaves both out.
        statistics.AppendKeyValue("threshold", stats.threshold);
        statistics.AppendKeyValue("possible", stats.possible);
    }
    return statistics;
}

} // namespace

UniValue ChainstateToJSON(const ChainstateManager& chainman, const Chainstate& chainstate)
{
    UniValue data{UniValue::VOBJ};
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    // Everything below dereferences the tip, so an empty chain leaves here with the empty object,
    // before any key is written.
    if (tip == nullptr) return data;
    data.AppendKeyValue("blocks", chainstate.m_chain.TipHeight());
    data.AppendKeyValue("bestblockhash", tip->GetBlockHash().ToHex());
    // Padded to eight hex digits, so a value with a leading zero digit keeps its width: 0x0312abcd
    // is written as 0312abcd.
    data.AppendKeyValue("bits", tinyformat::FormatToString("%08x", tip->nBits));
    data.AppendKeyValue("target", GetTarget(*tip, chainman.GetConsensus().powLimit).ToHex());
    data.AppendKeyValue("difficulty", GetBlockDifficulty(*tip));
    data.AppendKeyValue("verificationprogress", chainman.GuessVerificationProgress(tip));
    data.AppendKeyValue("coins_db_cache_bytes", uint64_t{chainstate.m_coinsdb_cache_bytes});
    data.AppendKeyValue("coins_tip_cache_bytes", uint64_t{chainstate.m_coinstip_cache_bytes});
    if (chainstate.m_from_snapshot_blockhash) data.AppendKeyValue("snapshot_blockhash", chainstate.m_from_snapshot_blockhash->ToHex());
    data.AppendKeyValue("validated", chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    // The registry height is asked for only while the chain state is waiting, so the key's
    // presence is itself the signal and a client has to test for it before reading.
    if (chainstate.WaitsForMinerRegistry()) data.AppendKeyValue("waiting_for_miner_registry", chainstate.MinerRegistryHeight());
    return data;
}

// The entry follows from the block's height and the consensus parameters alone; no signalling
// history is consulted. With a deployment height of 100, a block at height 99 gives 99 + 1 >= 100
// and active is true, while a block at 98 gives false.
void PushBuriedDeployment(const CBlockIndex& blockindex, UniValue& deployments, const ChainstateManager& chainman,
                          Consensus::BuriedDeployment dep)
{
    const std::string name{DeploymentName(dep)};
    const int height{BuriedHeight(chainman.GetConsensus(), dep)};
    if (height == NEVER_ENABLED_HEIGHT) return;
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("type", "buried");
    // The rules apply from the block after the one asked about; no overflow below the sentinel.
    entry.AppendKeyValue("active", blockindex.nHeight + 1 >= height);
    entry.AppendKeyValue("height", height);
    deployments.AppendKeyValue(name, std::move(entry));
}

// Combines the deployment's fixed parameters with the state the version-bits cache reports for
// this block. The nested kep9 object is built first and moved into the outer entry near the end,
// so nothing may be added to it after that move.
void PushSignalledDeployment(const CBlockIndex& blockindex, UniValue& deployments, ChainstateManager& chainman,
                             Consensus::DeploymentPos pos)
{
    const Consensus::VersionBitsDeployment& dep{chainman.GetConsensus().deployments[pos]};
    // Checked before the cache is asked, so a deployment that can never start needs no state
    // lookup and gets no entry.
    if (dep.startTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return;
    const DeploymentInfo info{chainman.m_versionbitscache.DeploymentInfoFor(blockindex, chainman.GetParams(), pos)};

    UniValue kep9{UniValue::VOBJ};
    // The presence of statistics decides three keys: the bit here, then statistics and signalling
    // below. They therefore appear together or not at all.
    if (info.statistics) kep9.AppendKeyValue("bit", dep.bit);
    kep9.AppendKeyValue("start_time", dep.startTime);
    kep9.AppendKeyValue("timeout", dep.timeout);
    kep9.AppendKeyValue("min_activation_height", dep.minActivationHeight);
    kep9.AppendKeyValue("status", info.status);
    kep9.AppendKeyValue("since", info.since);
    kep9.AppendKeyValue("status_next", info.status_next);
    if (info.statistics) {
        kep9.AppendKeyValue("statistics", SignallingStatisticsJSON(*info.statistics));
        std::string signalling;
        signalling.reserve(info.signalling.size());
        // One character per element, in order: true, false, true gives #-#.
        for (const bool signalled : info.signalling) signalling += signalled ? '#' : '-';
        kep9.AppendKeyValue("signalling", std::move(signalling));
    }

    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("type", "kep9");
    if (info.active_since) entry.AppendKeyValue("height", *info.active_since);
    // The height above is shown whenever an activation height is known, but active also needs it
    // to be reached by the next block. With active_since 200, a block at height 199 gives true and
    // one at 198 gives false. Testing has_value first keeps the dereference from running on an
    // empty optional.
    entry.AppendKeyValue("active", info.active_since.has_value() && *info.active_since <= blockindex.nHeight + 1);
    entry.AppendKeyValue("kep9", std::move(kep9));
    deployments.AppendKeyValue(std::string{DeploymentTable[pos].name}, std::move(entry));
}

RPCMethod getchainstates()
{
    return RPCMethod{
        "getchainstates",
        "Return information about chainstates.\n",
        {},
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::NUM, "headers", "the number of headers seen so far"},
                      {RType::ARR,
                       "chainstates",
                       "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{RType::OBJ, "", "", CHAINSTATE_INFO_RESULTS}}},
                  }},
        RPCExamples{HelpCliCommand("getchainstates", "") + HelpCurlCommand("getchainstates", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Both chain states are read at one moment.
            std::lock_guard lock{cs_main};
            const ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            UniValue result{UniValue::VOBJ};
            // A missing best header is reported as -1, because 0 would read as a known genesis
            // header.
            result.AppendKeyValue("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            UniValue chainstates{UniValue::VARR};
            // The historical chain state, when there is one, goes in first and the current one
            // last, which keeps the documented order. Without a historical one the array has a
            // single element.
            if (const Chainstate* historical{chainman.HistoricalChainstate()}) chainstates.PushBack(ChainstateToJSON(chainman, *historical));
            chainstates.PushBack(ChainstateToJSON(chainman, chainman.CurrentChainstate()));
            result.AppendKeyValue("chainstates", std::move(chainstates));
            return result;
        },
    };
}

RPCMethod getdeploymentinfo()
{
    return RPCMethod{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.\n"
        "Consensus changes for which the new rules are enforced from genesis are not listed in \"deployments\".",
        {
            // The handler never reads this default: no argument means the active tip.
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Default{"hash of current chain tip"}, "The block hash at which to query deployment state"},
        },
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::STR, "hash", "requested block hash (or tip)"},
                      {RType::NUM, "height", "requested block height (or tip)"},
                      {RType::ARR, "script_flags", "script verify flags for the block", {{RType::STR, "flag", "a script verify flag"}}},
                      {RType::OBJ_ANY_KEYS, "deployments", "", {{RType::OBJ, "xxxx", "name of the deployment", DEPLOYMENT_INFO_RESULTS}}},
                  }},
        RPCExamples{HelpCliCommand("getdeploymentinfo", "") + HelpCurlCommand("getdeploymentinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held to the end of the handler, because the block, its script flags and its
            // deployment states have to come from one view of the chain.
            std::lock_guard lock{cs_main};
            const Chainstate& active_chainstate{chainman.ActiveChainstate()};

            const CBlockIndex* blockindex;
            if (request.params[0].IsNull()) {
                // A null tip raises an exception here instead of causing a null dereference
                // further down.
                blockindex = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
                // Nothing after this lookup asks whether the block lies on the active chain, so a
                // block on a side branch can be queried too.
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (blockindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }

            UniValue script_flags{UniValue::VARR};
            // The flags describe the requested block itself, whereas active in the deployment
            // entries below describes the block after it. At the last block before an activation
            // height the two can therefore differ.
            for (const std::string& flag : ListScriptFlagNames(GetBlockScriptFlags(*blockindex, chainman))) script_flags.PushBack(flag);
            UniValue deployments{UniValue::VOBJ};
            for (const Consensus::BuriedDeployment dep : BURIED_DEPLOYMENTS) PushBuriedDeployment(*blockindex, deployments, chainman, dep);
            // Buried entries come first, then this single signalled one. Another version-bits
            // deployment stays out of the answer until it gets a call of its own here.
            PushSignalledDeployment(*blockindex, deployments, chainman, Consensus::DEPLOYMENT_TESTDUMMY);

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("hash", blockindex->GetBlockHash().ToHex());
            result.AppendKeyValue("height", blockindex->nHeight);
            result.AppendKeyValue("script_flags", std::move(script_flags));
            result.AppendKeyValue("deployments", std::move(deployments));
            return result;
        },
    };
}
