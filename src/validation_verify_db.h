// The check of the last blocks of the active chain against the block files, the undo files and the
// coins database, at start-up and for the chain-verification RPC. It works on a temporary coins
// cache and an in-memory miner registry, so nothing on disk changes. Callers hold cs_main.
#ifndef ZELTAR_VALIDATION_VERIFY_DB_H
#define ZELTAR_VALIDATION_VERIFY_DB_H

#include <consensus/params.h>

#include <cstdint>

class CCoinsView;
class Chainstate;
namespace kernel {
class Notifications;
} // namespace kernel

enum class VerifyDBResult : uint8_t {
    SUCCESS = 0,
    /** A block, its undo data or the coins database is inconsistent. */
    CORRUPTED_BLOCK_DB = 1,
    INTERRUPTED = 2,
    /** Levels 3 and 4 were skipped for lack of cache memory; the lower levels passed. */
    SKIPPED_L3_CHECKS = 3,
    /** The walk stopped at a block whose data is not stored; the blocks above passed. */
    SKIPPED_MISSING_BLOCKS = 4,
};

/** Reports "Verifying blocks…" progress from construction until destruction. */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /**
     * Checks the last nCheckDepth blocks (0 or less, or more than the chain: all but genesis) at
     * nCheckLevel, clamped to 0..4, against `coinsview` (the chain state's coins view).
     */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview, int nCheckLevel,
                            int nCheckDepth);

private:
    kernel::Notifications& m_notifications;
};

#endif // ZELTAR_VALIDATION_VERIFY_DB_H
