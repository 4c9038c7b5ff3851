// Consensus checks of a transaction against the coins it spends and the chain it joins:
// finality, relative lock times and their cached lock points.
// Used by block connection and by pool acceptance; pure functions over the given views.
#ifndef ZELTAR_CONSENSUS_TX_VERIFY_H
#define ZELTAR_CONSENSUS_TX_VERIFY_H

#include <cstdint>

class CBlockIndex;

/** A transaction's relative lock pair, cached in each pool entry with the block it was computed on,
 *  so that the pool can re-validate it against the active chain. */
struct LockPoints {
    int32_t height{0};
    int64_t time{0};
    // Not owned; the chain block at the greatest height among the confirmed inputs.
    CBlockIndex* maxInputBlock{nullptr};
};

#endif // ZELTAR_CONSENSUS_TX_VERIFY_H
