/*
 * Answers each map entry from a view that lays the pool over the active chain's coin cache,
 * writing into the caller's map.
 */
#include <node/coin.h>

#include <node/context.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <mutex>

namespace node {

void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    Assert(node.mempool);
    Assert(node.chainman);
    std::lock_guard main_lock{cs_main};
    std::lock_guard pool_lock{node.mempool->m_pool_mutex};
    CCoinsViewCache& chain_view{node.chainman->ActiveChainstate().CoinsTip()};
    const CCoinsViewMemPool pool_view{&chain_view, *node.mempool};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{pool_view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            // A miss must erase the caller's old value, or it would pass for a found coin.
            coin.Clear();
        }
    }
}

} // namespace node
