/*
 * Maps each removal reason to its fixed word.
 */
#include <kernel/mempool_removal_reason.h>

#include <util/check.h>

std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason)
{
    // Without a default case, compilers can warn about an unhandled enumerator; a value outside
    // the enumeration reaches the assertion below.
    switch (reason) {
    case MemPoolRemovalReason::EXPIRY: return "expiry";
    case MemPoolRemovalReason::SIZELIMIT: return "sizelimit";
    case MemPoolRemovalReason::REORG: return "reorg";
    case MemPoolRemovalReason::BLOCK: return "block";
    case MemPoolRemovalReason::CONFLICT: return "conflict";
    case MemPoolRemovalReason::REPLACED: return "replaced";
    }
    Assert(false);
    return {};
}
