#include <rpc/blockchain.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <util/check.h>

std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    if (first_block == nullptr || chain_tip == nullptr) return std::nullopt;

    constexpr uint32_t has_data_and_undo{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    if ((chain_tip->nStatus & has_data_and_undo) != has_data_and_undo) return chain_tip->nHeight;

    const CBlockIndex* first_unpruned{blockman.FirstBlockWithStatus(*chain_tip, has_data_and_undo, first_block)};
    if (first_unpruned == first_block) return std::nullopt;
    return CheckNonFatal(first_unpruned->pprev, std::source_location::current(), "first_unpruned.pprev")->nHeight;
}
