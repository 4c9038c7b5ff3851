/*
 * Collects the blockchain RPC methods into one command list and holds the shared pieces they build
 * on: finding a block by hash or height, reading block and undo data, and turning a block index
 * entry into JSON. A fixed table decides the order and category of the commands; it is turned into
 * a list once and registered by pointer. Handlers take cs_main to look up index entries, and the
 * disk reads and the header's JSON run after it is released. Problems reach the caller as thrown
 * JSON-RPC error objects, so the helpers that return a block or an index entry need no null check.
 */
#include <rpc/blockchain.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <node/blockstorage.h>
#include <rpc/chaincontrol.h>
#include <rpc/chaininfo.h>
#include <rpc/chainstates.h>
#include <rpc/blockfilters.h>
#include <rpc/blockjson.h>
#include <rpc/blockstats.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/register.h>
#include <rpc/txoutset.h>
#include <rpc/scan.h>
#include <rpc/util.h>
#include <rpc/utxoset.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** One row of the group's method table; the definition stays null until its method is built. */
struct BlockchainMethodRow {
    // Used only to check the row: the name a caller types comes from the built definition, and
    // this text must equal it.
    std::string_view method;
    std::string_view category;
    // A plain function pointer, so the table can be constexpr while the method descriptions, with
    // their strings and lambdas, are built at run time.
    RPCMethod (*definition)();
};

// The group's order and categories are part of its interface: later methods fill their own rows.
constexpr std::array<BlockchainMethodRow, 30> BLOCKCHAIN_METHOD_ROWS{{
    {"getblockchaininfo", "blockchain", &getblockchaininfo},
    {"getchaintxstats", "blockchain", &getchaintxstats},
    {"getblockstats", "blockchain", &getblockstats},
    {"getbestblockhash", "blockchain", &getbestblockhash},
    {"getblockcount", "blockchain", &getblockcount},
    {"getblock", "blockchain", &getblock},
    {"getblockfrompeer", "blockchain", &getblockfrompeer},
    {"getblockhash", "blockchain", &getblockhash},
    {"getblockheader", "blockchain", &getblockheader},
    {"getchaintips", "blockchain", &getchaintips},
    {"getdifficulty", "blockchain", &getdifficulty},
    {"getdeploymentinfo", "blockchain", &getdeploymentinfo},
    {"gettxout", "blockchain", &gettxout},
    {"gettxoutsetinfo", "blockchain", &gettxoutsetinfo},
    {"pruneblockchain", "blockchain", &pruneblockchain},
    {"verifychain", "blockchain", &verifychain},
    {"preciousblock", "blockchain", &preciousblock},
    {"scantxoutset", "blockchain", &scantxoutset},
    {"scanblocks", "blockchain", &scanblocks},
    {"getdescriptoractivity", "blockchain", &getdescriptoractivity},
    {"getblockfilter", "blockchain", &getblockfilter},
    {"dumptxoutset", "blockchain", &dumptxoutset},
    {"loadtxoutset", "blockchain", &loadtxoutset},
    {"getchainstates", "blockchain", &getchainstates},
    {"invalidateblock", "hidden", &invalidateblock},
    {"reconsiderblock", "hidden", &reconsiderblock},
    {"waitfornewblock", "blockchain", &waitfornewblock},
    {"waitforblock", "blockchain", &waitforblock},
    {"waitforblockheight", "blockchain", &waitforblockheight},
    {"syncwithvalidationinterfacequeue", "hidden", &syncwithvalidationinterfacequeue},
}};

// Walks the rows in table order, so the list keeps the table's order. A name that does not match
// its row makes CHECK_NONFATAL throw, and then no list is returned at all.
std::vector<CRPCCommand> BuildBlockchainCommands()
{
    std::vector<CRPCCommand> commands;
    for (const BlockchainMethodRow& row : BLOCKCHAIN_METHOD_ROWS) {
        if (row.definition == nullptr) continue;
        commands.emplace_back(std::string{row.category}, row.definition);
        // A definition in the wrong row would reorder the group's help and table silently.
        CHECK_NONFATAL(commands.back().name == row.method);
    }
    return commands;
}

// Gives the header in its serialized form, two hex digits per byte. It reads only the index entry,
// so it needs no block file and also works for a block whose data has been pruned.
std::string SerializedHeaderHex(const CBlockIndex& blockindex)
{
    DataStream stream;
    stream << blockindex.GetBlockHeader();
    return HexEncode(std::span{UCharCast(stream.data()), stream.size()});
}

} // namespace

// The span points into the static list and copies nothing. Since that list is const and lives
// until exit, callers may keep the span and pointers to its elements.
std::span<const CRPCCommand> BlockchainRPCCommands()
{
    // A function-local static: concurrent first calls build the list once; it lives until exit.
    static const std::vector<CRPCCommand> commands{BuildBlockchainCommands()};
    return commands;
}

void RegisterBlockchainRPCMethods(CRPCTable& table)
{
    // The table receives the address of each command, not a temporary, so the loop must bind by
    // reference; a by-value loop variable would leave it with dangling pointers.
    for (const CRPCCommand& command : BlockchainRPCCommands()) table.appendCommand(command.name, &command);
}

// A JSON number is taken as a height on the active chain, anything else as a block hash, so "5"
// sent as a string is parsed as a hash. The two ways differ in reach: a height yields only
// active-chain blocks, while a hash also finds known blocks on other branches. The result is never
// null.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    // Held over the whole lookup so that the tip height checked below and the chain entry returned
    // belong to the same chain; a reorganization in between could otherwise leave the height out
    // of range.
    std::lock_guard lock{cs_main};
    const CChain& active_chain{chainman.ActiveChain()};
    if (param.IsNum()) {
        const int height{param.GetInt<int>()};
        if (height < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Target block height %d is negative", height));
        const int current_tip{active_chain.TipHeight()};
        // The tip itself is allowed: with the tip at 100, height 100 is returned and 101 is
        // refused.
        if (height > current_tip) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashParam(param, "hash_or_height")};
    const CBlockIndex* blockindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (blockindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return blockindex;
}

// Returns quietly when the wanted data is there and throws otherwise. It takes no lock itself
// although it reads nStatus, which changes as blocks are stored or pruned; both callers below hold
// cs_main around it.
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool undo)
{
    const uint32_t wanted{undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (blockindex.nStatus & wanted) return;
    // Asked only once the status bit is known to be missing, to tell data that was deleted by
    // pruning from data that was never stored, which gets one of the messages below.
    if (blockman.IsBlockDataPruned(blockindex)) {
        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, tinyformat::FormatToString("%s not available (pruned data)", undo ? "Undo data" : "Block"));
    }
    if (undo) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

CBlock ReadBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlock block;
    {
        // Scoped to the status check alone, so a slow disk read does not hold up the rest of the
        // node.
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*undo=*/false);
    }
    // Without cs_main: a block pruned since the check fails here, as a read error.
    if (!blockman.ReadBlock(block, blockindex)) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    return block;
}

// Works like ReadBlockOrThrow, with the check under cs_main and the read outside it, but looks for
// the undo bit instead of the data bit.
CBlockUndo ReadBlockUndoOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlockUndo blockundo;
    // The genesis block has no undo record, so it gets an empty one here; going on would throw
    // "Undo data not available" for a block that is perfectly in order.
    if (blockindex.nHeight == 0) return blockundo;
    {
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*undo=*/true);
    }
    if (!blockman.ReadBlockUndo(blockundo, blockindex)) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
    return blockundo;
}

// Gives the height of the last block missing its data or undo, or nothing when no block above
// genesis is missing them. If block 501 is the first from which both are present up to the tip,
// the result is 500. It takes no lock of its own while reading the chain and block status.
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    // The search starts at height 1 because genesis has no undo data and would otherwise count as
    // pruned. A chain holding only genesis has no entry here, and the result is then empty.
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    if (first_block == nullptr || chain_tip == nullptr) return std::nullopt;

    constexpr uint32_t has_data_and_undo{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    // Both bits must be set, hence the comparison with the full mask rather than a test for
    // non-zero. If even the tip lacks one of them, the whole chain up to its height counts as
    // pruned.
    if ((chain_tip->nStatus & has_data_and_undo) != has_data_and_undo) return chain_tip->nHeight;

    const CBlockIndex* first_unpruned{blockman.FirstBlockWithStatus(*chain_tip, has_data_and_undo, first_block)};
    if (first_unpruned == first_block) return std::nullopt;
    // Past the check above, the block found is not the one at height 1, so it must have a parent;
    // a missing one is reported as an internal error rather than dereferenced.
    return CheckNonFatal(first_unpruned->pprev, std::source_location::current(), "first_unpruned.pprev")->nHeight;
}

// Divides the difficulty 1 target (exponent 29, mantissa 65535) by the block's own target, both in
// compact form. For nBits 0x1d00ffff the quotient is 1 and neither loop runs. For 0x1b0404cb the
// mantissa is 263371 and the exponent 27, so 65535 / 263371 is about 0.24883, and two
// multiplications by 256 give about 16307.42.
double GetBlockDifficulty(const CBlockIndex& blockindex)
{
    int exponent{static_cast<int>(blockindex.nBits >> 24)};
    double difficulty{65535.0 / static_cast<double>(blockindex.nBits & 0x00ffffff)};
    // Each step of the exponent is one byte of the target, a factor of 256. A smaller exponent
    // means a smaller target and so a higher difficulty; the second loop handles targets easier
    // than difficulty 1.
    while (exponent < 29) {
        difficulty *= 256.0;
        ++exponent;
    }
    while (exponent > 29) {
        difficulty /= 256.0;
        --exponent;
    }
    return difficulty;
}

// Describes the "warnings" field for result documentation. Its type depends on the node's
// -deprecatedrpc setting, a single string or an array of strings, so a method that returns the
// field must choose its form by the same setting.
RPCResult NodeWarningsResult()
{
    if (DeprecatedRPCEnabled("warnings")) return {RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    return {RPCResult::Type::ARR,
            "warnings",
            "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
            {{RPCResult::Type::STR, "", "warning"}}};
}

// Everything is worked out relative to the tip passed in, not the current active chain. A caller
// can therefore take both pointers under cs_main, release it, and still get confirmations and a
// next hash that agree with each other even if the chain moves on.
UniValue headerToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256 pow_limit)
{
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    // The tip's ancestor one height up may belong to another branch. Only if its parent is this
    // very block is the block on the tip's chain; otherwise it has no next block and confirmations
    // stay at -1.
    if (next != nullptr && next->pprev != &blockindex) next = nullptr;
    int confirmations{-1};
    if (next != nullptr) {
        // Counts the block itself: with the tip at height 100, a block at 98 has 3 confirmations.
        // The tip has no successor to find, so it is recognized separately below and gets 1.
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else if (&blockindex == &tip) {
        confirmations = 1;
    }

    UniValue result{UniValue::VOBJ};
    // Room for the fullest answer: 14 members that are always present plus the previous and next
    // hashes.
    result.Reserve(16);
    result.AppendKeyValue("hash", blockindex.GetBlockHash().ToHex());
    result.AppendKeyValue("confirmations", confirmations);
    result.AppendKeyValue("height", blockindex.nHeight);
    result.AppendKeyValue("version", blockindex.nVersion);
    // The cast shows the signed version as its bit pattern, so 536870912 reads "20000000" and -1
    // reads "ffffffff".
    result.AppendKeyValue("versionHex", tinyformat::FormatToString("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.AppendKeyValue("merkleroot", blockindex.hashMerkleRoot.ToHex());
    result.AppendKeyValue("time", blockindex.nTime);
    result.AppendKeyValue("mediantime", blockindex.GetMedianTimePast());
    result.AppendKeyValue("nonce", blockindex.nNonce);
    result.AppendKeyValue("bits", tinyformat::FormatToString("%08x", blockindex.nBits));
    result.AppendKeyValue("target", GetTarget(blockindex, pow_limit).ToHex());
    result.AppendKeyValue("difficulty", GetBlockDifficulty(blockindex));
    result.AppendKeyValue("chainwork", blockindex.nChainWork.ToHex());
    result.AppendKeyValue("nTx", blockindex.nTx);
    // Left out for genesis, which has no parent, just as "nextblockhash" is left out for the tip
    // and for blocks off its chain; both are declared optional in getblockheader's result.
    if (blockindex.pprev != nullptr) result.AppendKeyValue("previousblockhash", blockindex.pprev->GetBlockHash().ToHex());
    if (next != nullptr) result.AppendKeyValue("nextblockhash", next->GetBlockHash().ToHex());
    return result;
}

RPCMethod getblockcount()
{
    return RPCMethod{
        "getblockcount",
        "Returns the height of the most-work fully-validated chain.\n"
        "The genesis block has height 0.\n",
        {},
        RPCResult{RType::NUM, "", "The current block count"},
        RPCExamples{HelpCliCommand("getblockcount", "") + HelpCurlCommand("getblockcount", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return chainman.ActiveChain().TipHeight();
        },
    };
}

RPCMethod getbestblockhash()
{
    return RPCMethod{
        "getbestblockhash",
        "Returns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RType::STR_HEX, "", "the block hash, hex-encoded"},
        RPCExamples{HelpCliCommand("getbestblockhash", "") + HelpCurlCommand("getbestblockhash", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            // A chain without a tip becomes an internal error in the reply here instead of a null
            // dereference. The lock covers both finding the tip and reading its hash.
            return CHECK_NONFATAL(chainman.ActiveChain().Tip())->GetBlockHash().ToHex();
        },
    };
}

RPCMethod getblockhash()
{
    return RPCMethod{
        "getblockhash",
        "Returns hash of block in best-block-chain at height provided.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The height index"},
        },
        RPCResult{RType::STR_HEX, "", "The block hash"},
        RPCExamples{HelpCliCommand("getblockhash", "1000") + HelpCurlCommand("getblockhash", "1000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const CChain& active_chain{chainman.ActiveChain()};
            const int height{request.params[0].GetInt<int>()};
            // Must come before the chain entry is dereferenced below, and under the same lock, so
            // that the height is still within the chain when it is used. Genesis (0) and the tip's
            // own height are valid.
            if (height < 0 || height > active_chain.TipHeight()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block height out of range");
            return active_chain[height]->GetBlockHash().ToHex();
        },
    };
}

RPCMethod getdifficulty()
{
    return RPCMethod{
        "getdifficulty",
        "Returns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RType::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        RPCExamples{HelpCliCommand("getdifficulty", "") + HelpCurlCommand("getdifficulty", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            // Reads the tip's nBits, the target that block was mined against, not the target
            // required of the next block.
            return GetBlockDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        },
    };
}

RPCMethod getblockheader()
{
    return RPCMethod{
        "getblockheader",
        "If verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RType::OBJ, "", "",
                      {
                          {RType::STR_HEX, "hash", "the block hash (same as provided)"},
                          {RType::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
                          {RType::NUM, "height", "The block height or index"},
                          {RType::NUM, "version", "The block version"},
                          {RType::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
                          {RType::STR_HEX, "merkleroot", "The merkle root"},
                          {RType::TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                          {RType::TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                          {RType::NUM, "nonce", "The nonce"},
                          {RType::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                          {RType::STR_HEX, "target", "The difficulty target"},
                          {RType::NUM, "difficulty", "The difficulty"},
                          {RType::STR_HEX, "chainwork", "Expected number of hashes required to produce the current chain"},
                          {RType::NUM, "nTx", "The number of transactions in the block"},
                          {RType::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
                          {RType::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
                      }},
            RPCResult{"for verbose=false", RType::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RPCExamples{HelpCliCommand("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
                    HelpCurlCommand("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Parsed before the node is asked anything, under the name its errors have always used.
            const uint256 hash{ParseHashParam(request.params[0], "hash")};
            bool verbose{true};
            // A left-out or null argument keeps the default of true, matching the default declared
            // above.
            if (!request.params[1].IsNull()) verbose = request.params[1].GetBool();

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                // Takes the block and the tip under one lock so they describe the same moment. The
                // error checks, the serialization and the JSON all follow after it is released.
                std::lock_guard lock{cs_main};
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (blockindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            // The hex form does not depend on the chain, so it returns before the tip is checked;
            // only the JSON form needs a tip, for confirmations and the next block.
            if (!verbose) return SerializedHeaderHex(*blockindex);
            return headerToJSON(*CHECK_NONFATAL(tip), *blockindex, chainman.GetConsensus().powLimit);
        },
    };
}
