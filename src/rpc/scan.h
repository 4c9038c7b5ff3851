// scantxoutset, the process-wide reservation of its walk and the scan descriptions that the scan
// methods share. At most one walk runs in the process; "status" and "abort" calls on other RPC
// threads meet it only through the three atomics. The descriptions are built once at load and only
// read afterwards.
#ifndef ZELTAR_RPC_SCAN_H
#define ZELTAR_RPC_SCAN_H

#include <coins.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <script/script.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

class CCoinsViewCursor;

extern const RPCArg SCAN_ACTION_ARG;
extern const RPCArg SCAN_DESCRIPTOR_OBJECT_ARG;
extern const RPCArg SCAN_OBJECTS_ARG;
extern const RPCResult SCAN_RESULT_ABORT;
extern const RPCResult SCAN_RESULT_STATUS_IDLE;
extern const RPCResult SCAN_RESULT_STATUS_RUNNING;

/** True while one scantxoutset call holds the reservation. */
extern std::atomic<bool> g_scan_reserved;
/** Stop request for the running walk, read every 8,192 entries. */
extern std::atomic<bool> g_scan_abort;
/** Percent of the key space the running walk has passed; 0 whenever nothing is reserved. */
extern std::atomic<int> g_scan_progress;

/** Scoped hold of the walk's reservation; releasing resets the progress before freeing the flag. */
class CoinsViewScanReserver
{
public:
    CoinsViewScanReserver() = default;
    ~CoinsViewScanReserver();
    CoinsViewScanReserver(const CoinsViewScanReserver&) = delete;
    CoinsViewScanReserver& operator=(const CoinsViewScanReserver&) = delete;

    /** False when another call holds the reservation. */
    bool reserve();

private:
    bool m_could_reserve{false};
};

/**
 * Walks the cursor to its end, collecting the coins whose script is in `needles`. False when an
 * entry cannot be read or an abort was seen; `count` and `out_results` then hold what was read.
 * Exceptions of the interruption point pass through.
 */
bool ScanCoinsForScripts(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                         CCoinsViewCursor& cursor, const std::set<CScript>& needles, std::map<COutPoint, Coin>& out_results,
                         const std::function<void()>& interruption_point);

RPCMethod scantxoutset();

#endif // ZELTAR_RPC_SCAN_H
