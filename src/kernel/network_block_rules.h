// The network's own per-block rules that the block checks and block connection call: the IPFS
// commitment rules and burns and the iso1 commitment and fee rules. The subsystems that own them implement this interface; the chain-state
// manager holds it through its options (null: the rules are not built yet and pass). Stateless
// implementations; callable from any thread that checks blocks.
#ifndef ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H
#define ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H

#include <consensus/params.h>
#include <primitives/block.h>

class CChainParams;
class CCoinsViewCache;

#include <string>

class NetworkBlockRules
{
public:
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
};

#endif // ZELTAR_KERNEL_NETWORK_BLOCK_RULES_H
