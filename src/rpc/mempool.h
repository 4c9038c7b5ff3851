// The memory-pool command group: submitting transactions and packages, testing acceptance,
// inspecting the pool. The commands reach the pool, the chain-state manager and the peer layer
// through the request's node context; the table is built once, then only read, from any RPC worker thread.
#ifndef ZELTAR_RPC_MEMPOOL_H
#define ZELTAR_RPC_MEMPOOL_H

#include <policy/feerate.h>
#include <rpc/util.h>

#include <span>
#include <vector>

class CRPCCommand;
class CTxMemPool;
class CTxMemPoolEntry;
class UniValue;

/** The fee-rate ceiling of the submission and test commands when the caller names none: 0.10 ZLT/kvB. */
extern const CFeeRate DEFAULT_RAW_TX_FEE_RATE_CEILING;

/**
 * Adds the entry object's fifteen members to info, an object. The caller holds the pool lock for the
 * whole call. Throws -1 "Transaction is not in mempool" when the entry's replaceability is unknown.
 */
void MempoolEntryToUniValue(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry);
/** The help descriptions of the entry object, in help order ("chunkweight" before "wtxid"). */
std::vector<RPCResult> MempoolEntryResultFields();
/**
 * The pool's ids in mining order, with the sequence number when asked, or verbose their entry
 * objects. Takes the pool lock; refuses verbose with the sequence (-8) before taking it.
 */
UniValue MempoolToUniValue(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence);
/** The pool's state and limits in one object; takes the pool lock. */
UniValue MempoolInfoToUniValue(const CTxMemPool& pool);

/** The group's commands in table order. */
std::span<const CRPCCommand> MempoolRPCCommands();

#endif // ZELTAR_RPC_MEMPOOL_H
