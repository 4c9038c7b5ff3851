/*
 * Stops at the first input at or below 0xfffffffd; 0xfffffffe and 0xffffffff do not signal.
 */
#include <util/rbf.h>

#include <primitives/transaction.h>

bool SignalsOptInReplacement(const CTransaction& tx)
{
    for (const CTxIn& input : tx.vin) {
        if (input.nSequence <= MAX_OPT_IN_REPLACEMENT_SEQUENCE) return true;
    }
    return false;
}
