#include <policy/rbf.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/feerate.h>
#include <util/int128.h>
#include <util/moneystr.h>
#include <util/rbf.h>

#include <compare>

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    if (SignalsOptInReplacement(tx)) return RBFTransactionState::REPLACEABLE;
    if (!pool.exists(tx.GetHash())) return RBFTransactionState::UNKNOWN;
    const CTxMemPoolEntry* entry{Assert(pool.GetEntry(tx.GetHash()))};
    for (const CTxMemPool::txiter& ancestor : pool.CalculateAncestors(*entry)) {
        if (SignalsOptInReplacement(ancestor->GetTx())) return RBFTransactionState::REPLACEABLE;
    }
    return RBFTransactionState::FINAL;
}

RBFTransactionState IsRBFOptInWithoutMempool(const CTransaction& tx)
{
    return SignalsOptInReplacement(tx) ? RBFTransactionState::REPLACEABLE : RBFTransactionState::UNKNOWN;
}

std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& direct_conflicts,
                                                       CTxMemPool::setEntries& all_conflicts)
{
    // Counted before any descendant is walked, so a wide replacement costs only this.
    const size_t clusters{pool.CountDistinctConflictClusters(direct_conflicts)};
    if (clusters > MAX_CONFLICTING_CLUSTERS) {
        return tinyformat::FormatToString("rejecting replacement %s; too many conflicting clusters (%u > %d)", tx.GetHash().ToString(),
                                          clusters, MAX_CONFLICTING_CLUSTERS);
    }
    for (const CTxMemPool::txiter& it : direct_conflicts) pool.CollectDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckAncestorsDisjointFromConflicts(const CTxMemPool::setEntries& ancestors,
                                                               const std::set<Txid>& direct_conflicts, const Txid& txid)
{
    for (const CTxMemPool::txiter& ancestor : ancestors) {
        const Txid& ancestor_txid{ancestor->GetTx().GetHash()};
        if (direct_conflicts.contains(ancestor_txid)) {
            return tinyformat::FormatToString("%s spends conflicting transaction %s", txid.ToString(), ancestor_txid.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount evicted_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_feerate, const Txid& txid)
{
    if (replacement_fees < evicted_fees) {
        return tinyformat::FormatToString("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                                          FormatAmount(replacement_fees), FormatAmount(evicted_fees));
    }
    // The evicted sum may be far from the replacement's fees: 128 bits hold any difference of two amounts.
    const Int128 additional_fees{Int128{replacement_fees} - Int128{evicted_fees}};
    const CAmount required_fee{relay_feerate.GetFee(replacement_vsize)};
    if (additional_fees < Int128{required_fee}) {
        // Below a 64-bit amount here, so the narrowing is exact.
        return tinyformat::FormatToString("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToString(),
                                          FormatAmount(static_cast<CAmount>(additional_fees)), FormatAmount(required_fee));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckFailure, std::string>> CheckFeerateDiagramImproves(CTxMemPool::ChangeSet& changeset)
{
    const auto diagrams{changeset.ReplacementDiagrams()};
    if (!diagrams) return std::pair{DiagramCheckFailure::NOT_CALCULABLE, util::ErrorString(diagrams).original};
    const auto& [before, after]{*diagrams};
    if (CompareChunkDiagrams(after, before) != std::partial_ordering::greater) {
        return std::pair{DiagramCheckFailure::NOT_IMPROVED, std::string{"insufficient feerate: does not improve feerate diagram"}};
    }
    return std::nullopt;
}
