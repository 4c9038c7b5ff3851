// Replacement policy: when a transaction may evict the pool transactions it conflicts with. So far
// the fee rules; used by single and package acceptance. Pure functions; any thread.
#ifndef ZELTAR_POLICY_RBF_H
#define ZELTAR_POLICY_RBF_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction_identifier.h>

#include <cstdint>
#include <optional>
#include <string>

/**
 * The replacement pays at least what it evicts, and beyond that at least the relay rate's fee for
 * its own size. Nothing, or the message of the first rule broken. Any two amounts are accepted: the
 * surplus is computed exactly, never overflowing.
 */
std::optional<std::string> CheckReplacementFees(CAmount evicted_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_feerate, const Txid& txid);

#endif // ZELTAR_POLICY_RBF_H
