// The memory-pool command group: submitting transactions and packages, testing acceptance. The
// commands reach the pool, the chain-state manager and the peer layer through the request's node
// context; the table is built once, then only read, from any RPC worker thread.
#ifndef ZELTAR_RPC_MEMPOOL_H
#define ZELTAR_RPC_MEMPOOL_H

#include <policy/feerate.h>

#include <span>

class CRPCCommand;

/** The fee-rate ceiling of the submission and test commands when the caller names none: 0.10 ZLT/kvB. */
extern const CFeeRate DEFAULT_RAW_TX_FEE_RATE_CEILING;

/** The group's commands in table order. */
std::span<const CRPCCommand> MempoolRPCCommands();

#endif // ZELTAR_RPC_MEMPOOL_H
