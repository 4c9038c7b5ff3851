// Consensus size limits shared by transaction checks, block checks and the block assembler.
// Constants only; safe everywhere.
#ifndef ZELTAR_CONSENSUS_CONSENSUS_H
#define ZELTAR_CONSENSUS_CONSENSUS_H

#include <cstdint>

/** Weight of a byte outside the witness section; witness bytes weigh 1. */
static constexpr unsigned int WITNESS_SCALE_FACTOR{4};

/** The most weight a block may carry: 3 x size without witness + size with witness. */
static constexpr unsigned int MAX_BLOCK_WEIGHT{4'000'000};

/** The most signature-operation cost a block may carry (a legacy operation costs 4). */
static constexpr int64_t MAX_BLOCK_SIGOPS_COST{80'000};

#endif // ZELTAR_CONSENSUS_CONSENSUS_H
