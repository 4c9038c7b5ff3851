// The block object that getblock and the REST block endpoint serve, its coinbase summary, the
// transaction size count behind a block's size figures (block statistics use it too) and the
// getblock method. blockToJSON takes cs_main itself, briefly, and reads undo data without it; the
// other functions take no lock and keep no state, so any thread may call them.
#ifndef ZELTAR_RPC_BLOCKJSON_H
#define ZELTAR_RPC_BLOCKJSON_H

#include <core_io.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>

#include <cstdint>
#include <functional>
#include <optional>

class CBlock;
class CBlockIndex;
class CTransaction;
class RPCMethod;
struct RPCResult;
namespace node {
class BlockManager;
} // namespace node

/** Adds the bytes tx serializes to, with or without its witness data, to `size`; counted, never written. */
void CountTransactionSize(const CTransaction& tx, uint64_t& size, bool with_witness);

/** The "coinbase_tx" summary of a block's first transaction; "witness" only with a witness stack, which must hold one item. */
UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx);

/**
 * The block object seen from the active chain whose tip is `tip`: the header keys, "strippedsize",
 * "size", "weight", "coinbase_tx" and "tx" (txids, or transaction objects with "fee" and, at
 * SHOW_DETAILS_WITH_PREVOUT, "prevout" when the block's undo data is stored). Call without cs_main:
 * it takes the lock for the prune and status reads. Error -32603 when undo data is expected but
 * unreadable; NonFatalCheckError for a block without transactions.
 */
UniValue blockToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, uint256 pow_limit);

/**
 * blockToJSON with the block's undo record already read (null when none is stored), for a caller
 * that weighs the answer by it first; takes no lock.
 */
UniValue blockToJSON(const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex, TxVerbosity verbosity,
                     uint256 pow_limit, const CBlockUndo* blockundo);

/**
 * The block's undo record as blockToJSON reads it: none when not stored or pruned, error -32603
 * when stored but unreadable. Call without cs_main: it takes the lock for the status reads.
 * before_read, when given, learns the record's stored size before the record is read.
 */
std::optional<CBlockUndo> ReadStoredBlockUndo(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                                              const std::function<void(uint32_t)>& before_read = {});

/** The "vin" entry of getblock's verbosity-3 result description; built on first use, kept until exit. */
const RPCResult& BlockVinResultDoc();

RPCMethod getblock();

#endif // ZELTAR_RPC_BLOCKJSON_H
