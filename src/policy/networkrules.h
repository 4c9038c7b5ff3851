// The network's own block rules that one transaction can break on its own, checked before a
// transaction may enter the pool or a block template: a transaction refused here would make every
// block holding it invalid. Used by mempool acceptance and block assembly. A pure function of its
// arguments; any thread.
#ifndef ZELTAR_POLICY_NETWORKRULES_H
#define ZELTAR_POLICY_NETWORKRULES_H

#include <string>
#include <string_view>

class CCoinsViewCache;
class CTransaction;
namespace Consensus {
struct Params;
} // namespace Consensus

/**
 * Whether a block at `height` may hold the transaction as far as the network's per-transaction
 * rules go; false sets `reason` to the block rule's reject token. A coinbase passes. `view` holds
 * the coins the transaction spends.
 */
bool CheckNetworkTransactionRules(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& view,
                                  std::string& reason);


#endif // ZELTAR_POLICY_NETWORKRULES_H
