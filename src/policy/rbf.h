// Replacement policy: when a transaction may evict the pool transactions it conflicts with, and the
// opt-in state reported to wallets and RPCs. Used by single and package acceptance, which hold the
// pool lock; none of these changes the pool.
#ifndef ZELTAR_POLICY_RBF_H
#define ZELTAR_POLICY_RBF_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

/** Opt-in state for reporting only: replacement itself never depends on signalling. */
enum class RBFTransactionState {
    UNKNOWN,     //!< does not signal, and its ancestry cannot be seen
    REPLACEABLE, //!< it or one of its in-pool ancestors signals
    FINAL,       //!< in the pool, and neither it nor any in-pool ancestor signals
};

enum class DiagramCheckFailure {
    NOT_CALCULABLE, //!< the before and after diagrams could not be computed
    NOT_IMPROVED,   //!< the after diagram is not strictly better
};

/** Most distinct main-level clusters the direct conflicts may lie in. */
static constexpr uint32_t MAX_CONFLICTING_CLUSTERS{100};

/** The caller holds the pool lock. */
RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool);
RBFTransactionState IsRBFOptInWithoutMempool(const CTransaction& tx);

/**
 * Adds the direct conflicts and all their in-pool descendants to all_conflicts, unless they span more
 * than MAX_CONFLICTING_CLUSTERS clusters: then the message, and all_conflicts is left alone.
 */
std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& direct_conflicts,
                                                       CTxMemPool::setEntries& all_conflicts);

/** A replacement may not spend an output of a transaction it replaces. */
std::optional<std::string> CheckAncestorsDisjointFromConflicts(const CTxMemPool::setEntries& ancestors,
                                                               const std::set<Txid>& direct_conflicts, const Txid& txid);

/**
 * The replacement pays at least what it evicts, and beyond that at least the relay rate's fee for
 * its own size. Nothing, or the message of the first rule broken. Any two amounts are accepted: the
 * surplus is computed exactly, never overflowing.
 */
std::optional<std::string> CheckReplacementFees(CAmount evicted_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_feerate, const Txid& txid);

/**
 * The change set holds the replacement staged and the eviction set marked for removal; the pool's
 * diagram must get strictly better (equal or crossing diagrams fail).
 */
std::optional<std::pair<DiagramCheckFailure, std::string>> CheckFeerateDiagramImproves(CTxMemPool::ChangeSet& changeset);

#endif // ZELTAR_POLICY_RBF_H
