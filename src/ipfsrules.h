// The consensus rules of the "zlt1", "zlt2" and "zlt3" IPFS commitments: which variants a block may
// carry at its height and whether they are well formed (block checks), and the burns and fees they
// owe (block connection). Pure functions of their arguments that never log; any thread.
#ifndef ZELTAR_IPFSRULES_H
#define ZELTAR_IPFSRULES_H

#include <consensus/amount.h>

#include <optional>
#include <string>

class CBlock;
class CCoinsViewCache;
class CTransaction;
namespace Consensus {
struct Params;
} // namespace Consensus

/** The variants allowed at `height` and their form; false sets `reason` (cleared on entry) to the reject token. */
bool CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason);

/** The zlt1 burn and the zlt2/zlt3 fees, on the coins of `view` before the block; false sets the reject token. */
bool CheckIPFSCommitmentBurns(const CBlock& block, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason);

/** What CheckIPFSCommitmentRules asks of the zlt3 payload of one transaction after the coinbase. */
bool CheckZlt3Payload(const CTransaction& tx, int height, const Consensus::Params& params, std::string& reason);

/** What CheckIPFSCommitmentBurns asks of one transaction after the coinbase that carries a zlt3 commitment. */
bool CheckZlt3Fee(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason);

/**
 * The inputs' coin values minus the output values; none when a coin is absent or spent. A pool
 * coin (at MEMPOOL_HEIGHT) counts as absent: in a block its transaction comes earlier in the same
 * block, whose outputs these rules never see.
 */
std::optional<CAmount> FeeFromChainCoins(const CTransaction& tx, const CCoinsViewCache& view);

#endif // ZELTAR_IPFSRULES_H
