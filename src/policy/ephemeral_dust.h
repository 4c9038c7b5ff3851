// Ephemeral dust: a transaction may create dust only when it pays no fee at all, and every child
// that spends such a parent must spend all of the parent's dust in the same submission. Used by
// single and package acceptance. Pure functions apart from pool lookups, which take the pool lock.
#ifndef ZELTAR_POLICY_EPHEMERAL_DUST_H
#define ZELTAR_POLICY_EPHEMERAL_DUST_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction_identifier.h>

class CTransaction;
class CTxMemPool;
class TxValidationState;

/**
 * True when both fees are zero or the transaction has no dust output; otherwise TX_NONSTANDARD,
 * "dust", "tx with dust output must be 0-fee" and false. The modified fee counts: prioritising a
 * dust-creating transaction does not make it acceptable.
 */
bool CheckEphemeralDustFee(const CTransaction& tx, const CFeeRate& dust_relay_feerate, CAmount base_fee, CAmount modified_fee,
                           TxValidationState& state);

/**
 * Every package transaction spends every dust output of each parent it spends, the parents found
 * in the package first, then in the pool (confirmed parents impose nothing). On the first child
 * that does not: its wtxid in out_child_wtxid, TX_MEMPOOL_RULE with "missing-ephemeral-spends" in
 * out_child_state, and false. A package holding an empty reference is not checked (true).
 */
bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_feerate, const CTxMemPool& pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid);

#endif // ZELTAR_POLICY_EPHEMERAL_DUST_H
