// The "blockchain" RPC group: its command list, the lookups every method of the group (and the REST
// interface and the chain interface) shares, and the header JSON builder. Handlers run on the HTTP
// worker threads; cs_main is held only around block-index and chain reads, never around file reads.
// Functions say where their caller must hold cs_main; nothing here keeps state between calls.
#ifndef ZELTAR_RPC_BLOCKCHAIN_H
#define ZELTAR_RPC_BLOCKCHAIN_H

#include <primitives/block.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>

#include <optional>
#include <span>

class CBlockIndex;
class CChain;
class ChainstateManager;
class CRPCCommand;
class CRPCTable;
struct RPCResult;
class RPCMethod;
namespace node {
class BlockManager;
} // namespace node

/** The group's commands that exist, in the order of its method table; built once, kept until exit. */
std::span<const CRPCCommand> BlockchainRPCCommands();

/**
 * The block-index entry that a height (of the active chain) or a block hash (any known entry) names;
 * never null: errors -8 and -5 instead. Takes cs_main itself.
 */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** Returns when the entry's block data (or, with undo, its undo data) is stored; error -1 otherwise. Caller holds cs_main. */
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool undo);

/** The entry's block from the block files; takes cs_main only for the availability check. */
CBlock ReadBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex);

/** The entry's undo data (empty for genesis, which has none); takes cs_main only for the availability check. */
CBlockUndo ReadBlockUndoOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex);

/**
 * The height of the highest block of `chain` above genesis that lacks block or undo data, or none
 * when blocks 1 to the tip are all complete. Genesis never counts: it has no undo data. Caller
 * holds cs_main.
 */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain);

/** 65535 over the whole low 24 bits of nBits, scaled by 256 per step of the exponent toward 29. */
double GetBlockDifficulty(const CBlockIndex& blockindex);

/**
 * The help row of a "warnings" member of node-state results: a string with -deprecatedrpc=warnings,
 * else an array of strings. Read per definition build, as the value is.
 */
RPCResult NodeWarningsResult();

/**
 * The header object of an entry, with "confirmations" and "nextblockhash" relative to `tip` (-1 and
 * none off the tip's chain or above it). Takes no lock: pass entries read under cs_main.
 */
UniValue headerToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, uint256 pow_limit);

RPCMethod getblockcount();
RPCMethod getbestblockhash();
RPCMethod getblockhash();
RPCMethod getdifficulty();
RPCMethod getblockheader();

#endif // ZELTAR_RPC_BLOCKCHAIN_H
