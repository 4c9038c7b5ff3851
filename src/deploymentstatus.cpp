/*
 * Decides activation purely by height: the fixed height that the consensus parameters give a
 * deployment against that of the parent's child.
 */
#include <deploymentstatus.h>

#include <chain.h>

#include <limits>

namespace {
int BuriedDeploymentHeight(const Consensus::Params& params, Consensus::BuriedDeployment dep)
{
    switch (dep) {
    case Consensus::DEPLOYMENT_KEP34: return params.kep34Height;
    case Consensus::DEPLOYMENT_KEP65: return params.kep65Height;
    case Consensus::DEPLOYMENT_KEP66: return params.kep66Height;
    case Consensus::DEPLOYMENT_CSV: return params.csvHeight;
    case Consensus::DEPLOYMENT_SEGWIT: return params.segwitHeight;
    case Consensus::DEPLOYMENT_TAPROOT: return params.taprootHeight;
    }
    // Not a buried deployment: its rules never apply.
    return std::numeric_limits<int>::max();
}
} // namespace

bool DeploymentActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::BuriedDeployment dep)
{
    // A parent at height 99 gives 100, so a deployment set to 100 already binds that child. A null
    // parent gives 0.
    const int height{pindexPrev == nullptr ? 0 : pindexPrev->nHeight + 1};
    return height >= BuriedDeploymentHeight(params, dep);
}
