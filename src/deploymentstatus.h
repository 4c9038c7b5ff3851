// Whether a buried deployment's rules apply to a block, judged from its parent's index entry, for
// callers that hold a header before the block is validated. Pure functions over the consensus
// parameters; any thread (the caller keeps the entry alive).
#ifndef ZELTAR_DEPLOYMENTSTATUS_H
#define ZELTAR_DEPLOYMENTSTATUS_H

#include <consensus/params.h>

class CBlockIndex;

/** True when the block after `pindexPrev` (the genesis block for null) reaches the deployment's height. */
bool DeploymentActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::BuriedDeployment dep);

#endif // ZELTAR_DEPLOYMENTSTATUS_H
