// The network's own per-block rules that the block checks and block connection call: the IPFS
// commitment rules and burns, the iso1 commitment and fee rules, and the site-index and ISO 20022
// updates of a connected block. The subsystems that own them implement this interface; the chain-state
// manager holds it through its options (node::NetworkBlockRulesImpl unless a test sets another or null). Stateless
// implementations; callable from any thread that checks blocks.
#ifndef ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H
#define ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H

#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>

class CChainParams;
class CCoinsViewCache;

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/**
 * A block's index updates, gathered before its transactions were checked and held back until the
 * block has connected: committed once, after its undo data is on disk, or dropped with the object.
 */
class PreparedBlockUpdates
{
public:
    virtual ~PreparedBlockUpdates() = default;
    /** Writes the updates to their stores; a store failure throws. */
    virtual void Commit() = 0;
};

class NetworkBlockRules
{
public:
    /** True only for a hash the block index holds that is the connected block's ancestor (not the block itself). */
    using AncestorTest = std::function<bool(const uint256& hash)>;

    virtual ~NetworkBlockRules() = default;

    /** Which commitment variants may appear at the height and whether they are well formed; false sets the reject token. */
    virtual bool CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const = 0;
    /** The iso1 commitment rule of the block; false sets the reject token. */
    virtual bool CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason) const = 0;
    /** The burns and fees the block's IPFS commitments owe, on the view before the block's coins are spent. */
    virtual bool CheckIPFSCommitmentBurns(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                          std::string& reason) const = 0;
    /** The fee the block's iso1 commitments owe, on the view before the block's coins are spent. */
    virtual bool CheckISO1FeeRule(const CBlock& block, int height, const CChainParams& params, const CCoinsViewCache& view,
                                  std::string& reason) const = 0;
    /**
     * The site-index and ISO 20022 updates of a block being connected, read from the view before any
     * of its coins is spent; null when there is nothing to update. Nothing reaches a store until Commit.
     */
    virtual std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock& block, int height, int64_t time, const CCoinsViewCache& view,
                                                                       const AncestorTest& is_ancestor) const = 0;
};

#endif // ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H
