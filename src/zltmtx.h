// Miner-registry ("ZLTM") transactions: recognising an authority-sent registry operation in a
// connected block and collecting its effect in the block's registry overlay.
#ifndef ZELTAR_ZLTMTX_H
#define ZELTAR_ZLTMTX_H

#include <addresstype.h>

#include <cstdint>
#include <string>

class CCoinsViewCache;
class CTransaction;
class MinerRegistryOverlay;
namespace Consensus {
struct Params;
} // namespace Consensus

/** The operation byte of a "ZLTM" output. */
enum ZLTMOp : uint8_t {
    ZLTM_APPROVE = 1,
    ZLTM_REVOKE = 2,
    ZLTM_SUSPEND = 3,
    ZLTM_RENEW = 4,
    /** Recognised from ZLTMv2Height. */
    ZLTM_ROTATE = 5,
    /** Recognised once both ZLTMv2Height and ZLTMPQHeight are reached. */
    ZLTM_PQKEY = 6,
};

/**
 * An authority text as a `PKHash` or `WitnessV0KeyHash`, read with any of the five networks'
 * prefixes (the test networks' built-in texts carry the main network's): its key hash is what
 * counts. `CNoDestination` for any other text, including an empty one.
 */
CTxDestination DecodeAuthorityDestination(const std::string& text);

// Evaluates one non-coinbase transaction of a block being connected, before its inputs are spent
// from `view`. Effects go to `registry` (the block's overlay, committed only when the whole block
// connects); a transaction that does not qualify is passed over, never rejected.
void ProcessZLTMTx(const CTransaction& tx, const CCoinsViewCache& view, const Consensus::Params& params,
                   int height, int64_t block_time, MinerRegistryOverlay& registry);

#endif // ZELTAR_ZLTMTX_H
