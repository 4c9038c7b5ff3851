// The blockchain group's methods that wait for the chain and that steer it: waits for a new tip, a
// block, a height or the validation queue; invalidating, reconsidering and preferring blocks,
// fetching one from a peer, pruning and verifying. Handlers run on the HTTP worker threads; the waits
// hold no lock while waiting, and the steering calls go into validation without cs_main held
// (pruning and verification hold it for their whole run).
#ifndef ZELTAR_RPC_CHAINCONTROL_H
#define ZELTAR_RPC_CHAINCONTROL_H

#include <uint256.h>

class ChainstateManager;
class RPCMethod;

/** Marks the block invalid and activates the best chain without it; errors -5, -8 and -20 as invalidateblock. */
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash);

/** Clears the failed marks of the block, its ancestors and descendants and activates the best chain; errors -5 and -20. */
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash);

/** Writes the chain state with the block index now, before a call that changed invalid marks answers; error -20. */
void WriteChainState(ChainstateManager& chainman);

RPCMethod syncwithvalidationinterfacequeue();
RPCMethod waitfornewblock();
RPCMethod waitforblock();
RPCMethod waitforblockheight();
RPCMethod invalidateblock();
RPCMethod reconsiderblock();
RPCMethod preciousblock();
RPCMethod getblockfrompeer();
RPCMethod pruneblockchain();
RPCMethod verifychain();

#endif // ZELTAR_RPC_CHAINCONTROL_H
