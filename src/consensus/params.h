// Consensus parameters of one network: the fixed rules every block of that network is checked
// against. Filled once by the network's constructor and then only read, so any thread may read a
// shared instance without locks.
#ifndef ZELTAR_CONSENSUS_PARAMS_H
#define ZELTAR_CONSENSUS_PARAMS_H

#include <uint256.h>

#include <cstdint>

namespace Consensus {

struct Params {
    /** The easiest (largest) target any block may carry. */
    uint256 powLimit;
    /** Between retargets a block may fall back to powLimit after a long gap; also lifts the transition bound. */
    bool allowMinDifficultyBlocks{false};
    /** A retarget starts from the window's first block instead of its last. */
    bool enforceKep94{false};
    /** The target never changes at a retarget boundary. */
    bool noPowRetargeting{false};
    /** Seconds per block; the retarget interval in blocks is powTargetTimespan / powTargetSpacing. */
    int64_t powTargetSpacing{0};
    /** Seconds per retarget window. */
    int64_t powTargetTimespan{0};
};

} // namespace Consensus

#endif // ZELTAR_CONSENSUS_PARAMS_H
