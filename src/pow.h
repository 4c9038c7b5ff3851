// Proof-of-work rules: the target the next block must carry (retargeting once per window with its
// clamps, the minimum-difficulty exception, the no-retarget switch and the window-start rule), the
// bound header sync checks on a target change, and the check of a block hash against its target.
// Used by header and block validation, block assembly, header sync and RPC. Pure functions; callers
// hold cs_main while these walk block records. The arithmetic is consensus and wraps on purpose.
#ifndef ZELTAR_POW_H
#define ZELTAR_POW_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <uint256.h>

#include <cstdint>
#include <optional>

class CBlockHeader;
class CBlockIndex;

/** The compact target the block after `pindexLast` must carry; a null `pindexLast` stops the process. */
uint32_t NextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& header, const Consensus::Params& params);

/**
 * The compact target that starts a new window after `last`, given the time of the window's first
 * block. The target times the clamped span wraps modulo 2^256: peers compute it the same way.
 */
uint32_t ComputeRetarget(const CBlockIndex& last, int64_t first_block_time, const Consensus::Params& params);

/** Whether a header at `height` may change the compact target from `old_nbits` to `new_nbits`. */
bool IsTargetChangeAllowed(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits);

/** The target `nbits` encodes, or nothing when it is negative, zero, overflowing or above `pow_limit`. */
std::optional<arith_uint256> DeriveTarget(uint32_t nbits, const uint256& pow_limit);

/** True when `hash`, read as a number, is at most the valid target `nbits` encodes. */
bool CheckProofOfWork(const uint256& hash, uint32_t nbits, const Consensus::Params& params);

#endif // ZELTAR_POW_H
