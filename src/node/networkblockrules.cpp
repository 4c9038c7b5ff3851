/*
 * Bridges the NetworkBlockRules interface to free functions: four checks pass their arguments
 * through and hand back the verdict and reason, while PrepareBlockUpdates gathers the index
 * updates for one block. Work on the indexes is split in two, as preparing builds the shares and
 * nothing is committed until the caller runs Commit on the returned object. Sequence reduces the
 * shares to the simplest object that does the job, and DefaultNetworkBlockRules hands out one
 * shared instance.
 */
#include <node/networkblockrules.h>

#include <ipfsrules.h>
#include <iso1commit.h>
#include <iso20022index.h>
#include <kernel/chainparams.h>
#include <zltsiteidx.h>

#include <utility>
#include <vector>

namespace node {
namespace {
/** Commits each store's share in block order; a throwing share stops the rest (block connection treats it as fatal). */
class SequencedBlockUpdates final : public PreparedBlockUpdates
{
public:
    explicit SequencedBlockUpdates(std::vector<std::unique_ptr<PreparedBlockUpdates>> shares) : m_shares{std::move(shares)} {}
    void Commit() override
    {
        for (const auto& share : m_shares) share->Commit();
    }

private:
    std::vector<std::unique_ptr<PreparedBlockUpdates>> m_shares;
};

std::unique_ptr<PreparedBlockUpdates> Sequence(std::vector<std::unique_ptr<PreparedBlockUpdates>> shares)
{
    // Null shares go first, so Commit can dereference each entry unchecked. Two nulls give null,
    // one null and one real share give that share itself without a wrapper, and two real shares
    // are wrapped in their given order.
    std::erase(shares, nullptr);
    if (shares.empty()) return nullptr;
    if (shares.size() == 1) return std::move(shares.front());
    return std::make_unique<SequencedBlockUpdates>(std::move(shares));
}
} // namespace

bool NetworkBlockRulesImpl::CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const
{
    // The leading :: is needed: without it the name finds this member, whose parameters match, and
    // the call would recurse without end.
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

std::unique_ptr<PreparedBlockUpdates> NetworkBlockRulesImpl::PrepareBlockUpdates(const CBlock& block, int height, int64_t time,
                                                                                 const CCoinsViewCache& view, const AncestorTest& is_ancestor) const
{
    // The site index is updated before the ISO 20022 index.
    std::vector<std::unique_ptr<PreparedBlockUpdates>> shares;
    // Push order is commit order. If a later preparation throws, the shares already held are
    // destroyed without having been committed.
    shares.push_back(PrepareZltSiteIndexUpdate(block, height, time, view));
    shares.push_back(PrepareISO20022IndexUpdate(block, height, time, GetISO20022MsgDB(), is_ancestor));
    return Sequence(std::move(shares));
}

const NetworkBlockRules& DefaultNetworkBlockRules()
{
    // Built on the first call, with initialisation that is thread-safe by the language; callers
    // may keep the reference while the program runs.
    static const NetworkBlockRulesImpl rules;
    return rules;
}

} // namespace node
