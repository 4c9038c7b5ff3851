// Coin lookup across the active chain and the memory pool, for the wallet and the raw-transaction
// and PSBT RPCs. Takes cs_main, then the pool lock, for the whole lookup.
#ifndef ZELTAR_NODE_COIN_H
#define ZELTAR_NODE_COIN_H

#include <coins.h>
#include <primitives/transaction.h>

#include <map>

namespace node {

struct NodeContext;

/**
 * Overwrites each value with the coin of its outpoint: an unspent output of the active chain or an
 * output of a pool transaction (at MEMPOOL_HEIGHT, even when another pool transaction spends it);
 * a spent coin when there is neither. The context must hold a pool and a chain-state manager.
 */
void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // ZELTAR_NODE_COIN_H
