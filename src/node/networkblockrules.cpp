#include <node/networkblockrules.h>

#include <ipfsrules.h>
#include <iso1commit.h>
#include <kernel/chainparams.h>

namespace node {

bool NetworkBlockRulesImpl::CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const
{
    return ::CheckIPFSCommitmentRules(block, height, params, reason);
}

bool NetworkBlockRulesImpl::CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const
{
    return ::CheckISO1BlockRules(block, height, params, reason);
}

bool NetworkBlockRulesImpl::CheckIPFSCommitmentBurns(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                                     std::string& reason) const
{
    return ::CheckIPFSCommitmentBurns(block, height, params.consensus, view, reason);
}

bool NetworkBlockRulesImpl::CheckISO1FeeRule(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                             std::string& reason) const
{
    return ::CheckISO1FeeRule(block, height, params.consensus, view, reason);
}

std::unique_ptr<PreparedBlockUpdates> NetworkBlockRulesImpl::PrepareBlockUpdates(const CBlock& /*block*/, int /*height*/, int64_t /*time*/,
                                                                                 const CCoinsViewCache& /*view*/, const AncestorTest& /*is_ancestor*/) const
{
    return nullptr;
}

const NetworkBlockRules& DefaultNetworkBlockRules()
{
    static const NetworkBlockRulesImpl rules;
    return rules;
}

} // namespace node
