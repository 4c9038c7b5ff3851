// Why a transaction left the memory pool: carried by the removal event to its listeners and
// written into log lines. Plain values and a pure function; any thread.
#ifndef ZELTAR_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define ZELTAR_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <cstdint>
#include <string>

enum class MemPoolRemovalReason : uint32_t {
    /** Older than the pool's expiry time. */
    EXPIRY = 0,
    /** Evicted to keep the pool within its size limit. */
    SIZELIMIT = 1,
    /** No longer valid after a chain reorganisation. */
    REORG = 2,
    /** Confirmed in a connected block. */
    BLOCK = 3,
    /** Spends an output that a connected block spent. */
    CONFLICT = 4,
    /** Replaced by a transaction paying more. */
    REPLACED = 5,
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any other value stops the program. */
std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason);

#endif // ZELTAR_KERNEL_MEMPOOL_REMOVAL_REASON_H
