// The blockchain group's methods over the unspent-output set as a whole or one output of it:
// gettxout (through the memory pool or not) and gettxoutsetinfo (counts, amount and set hash from
// a walk of the coins database, or for any block from the coin statistics index). The handlers are
// safe from any RPC worker thread; gettxout holds cs_main for its whole call, gettxoutsetinfo only
// for short lookups around an unlocked walk.
#ifndef ZELTAR_RPC_UTXOSET_H
#define ZELTAR_RPC_UTXOSET_H

#include <kernel/coinstats.h>
#include <rpc/util.h>

#include <functional>
#include <optional>
#include <string>

class CBlockIndex;
class CCoinsView;
namespace node {
class BlockManager;
}

/** "hash_serialized_3", "muhash" or "none", compared exactly; anything else is error -8. */
kernel::CoinStatsHashType ParseStatsHashType(const std::string& hash_type_input);

/**
 * The statistics of a block: from the coin statistics index for "muhash" and "none" when it runs
 * and is asked for (empty when it holds no entry for the block; no block means the view's best
 * block); otherwise from a full walk of the view, empty when a coin cannot be read, and pindex, when
 * given, must then be the view's best block.
 */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point = {},
                                                const CBlockIndex* pindex = nullptr, bool index_requested = true);

RPCMethod gettxout();
RPCMethod gettxoutsetinfo();

#endif // ZELTAR_RPC_UTXOSET_H
