// The blockchain group's methods over the unspent-output set as a whole or one output of it:
// gettxout (through the memory pool or not) and gettxoutsetinfo (counts, amount and set hash from
// a walk of the coins database). The handlers are safe from any RPC worker thread; gettxout holds
// cs_main for its whole call, gettxoutsetinfo only for short lookups around an unlocked walk.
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
 * The statistics of the view's set at its best block, from a full walk; empty when a coin cannot be
 * read. pindex, when given, must be the view's best block (only an index could answer for another);
 * the index path is taken by no caller until the coin statistics index exists.
 */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point = {},
                                                const CBlockIndex* pindex = nullptr, bool index_requested = true);

RPCMethod gettxout();
RPCMethod gettxoutsetinfo();

#endif // ZELTAR_RPC_UTXOSET_H
