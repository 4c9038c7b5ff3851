// Submitting one local transaction to the pool and the peers, and finding one transaction by its
// txid, for the RPCs, REST, the wallets (through the chain interface) and the graphical program.
// Both run on the caller's thread; the broadcast holds cs_main from its coins check through the
// submission and never while it waits for the event queue or calls the peer layer.
#ifndef ZELTAR_NODE_TRANSACTION_H
#define ZELTAR_NODE_TRANSACTION_H

#include <common/types.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

class CBlockIndex;
class CTxMemPool;

namespace node {

class BlockManager;
struct NodeContext;

/** How a transaction is handed to the network. */
enum class TxBroadcast : uint8_t {
    /** Into the pool and its unbroadcast set, announced to every peer. */
    MEMPOOL_AND_RELAY = 0,
    /** Into the pool, not announced. */
    MEMPOOL_ONLY = 1,
    /** Checked against the pool but kept out of it, then sent through the private broadcast. */
    PRIVATE_BROADCAST = 2,
};

/**
 * Without a block: the pool (when given), then the transaction index. With a block: the index
 * restricted to that block, then the block itself, never the pool. hash_block is set only for a
 * copy found in a block. Null when not found or the block cannot be read.
 */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                                  const BlockManager& blockman, uint256& hash_block);

/** The start of err_string for PARENT_IN_MEMPOOL, the parent's txid after ", ". */
inline constexpr std::string_view UNPAID_PARENT_REASON{"unpaid-parent-in-mempool"};

/**
 * max_tx_fee 0 means no cap. Only MISSING_INPUTS, MEMPOOL_REJECTED, MEMPOOL_ERROR and
 * PARENT_IN_MEMPOOL fill err_string. A tx the pool does not hold yet is refused with
 * PARENT_IN_MEMPOOL while the pool holds one of unpaid_parents (transactions whose unconfirmed
 * ancestors tx pays nothing for), asked under the lock of the acceptance. With wait_callback it
 * returns only after the event queue delivered the acceptance.
 * The context must hold a chain-state manager and a pool. Without a peer manager the two pool
 * methods run unchanged and announce to nobody, as to a node without peers (the txid stays
 * unbroadcast for a later peer layer); PRIVATE_BROADCAST requires one.
 */
TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string, const CAmount& max_tx_fee,
                                      TxBroadcast method, bool wait_callback, const std::set<Txid>& unpaid_parents = {});

} // namespace node

#endif // ZELTAR_NODE_TRANSACTION_H
