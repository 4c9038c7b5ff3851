// The network's own block rules behind the chain-state manager's NetworkBlockRules: the IPFS
// commitment and iso1 rules. Keeps no state (stores are reached through their process-wide holders
// when called); any thread.
#ifndef ZELTAR_NODE_NETWORKBLOCKRULES_H
#define ZELTAR_NODE_NETWORKBLOCKRULES_H

#include <kernel/network_block_rules.h>

namespace node {

class NetworkBlockRulesImpl final : public NetworkBlockRules
{
public:
    bool CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const override;
    bool CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const override;
    bool CheckIPFSCommitmentBurns(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                  std::string& reason) const override;
    bool CheckISO1FeeRule(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                          std::string& reason) const override;
    /** Each open index's share of the block, in commit order; null when no index has anything to write. */
    std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock& block, int height, int64_t time, const CCoinsViewCache& view,
                                                               const AncestorTest& is_ancestor) const override;
};

/** The object a chain-state manager uses unless its options name another. */
const NetworkBlockRules& DefaultNetworkBlockRules();

} // namespace node

#endif // ZELTAR_NODE_NETWORKBLOCKRULES_H
