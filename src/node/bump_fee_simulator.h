// The bump-fee simulator: how much extra fee a spend of unconfirmed outputs must add so that a miner
// at a target rate takes the outputs' unconfirmed ancestors along. Built under the pool lock from a
// copy of the outputs' pool clusters, then it simulates one block from that copy, best ancestor
// package first, and reads no pool data again. Used through the chain interface by the wallet.
// A private object of one call on one thread: no locks of its own; each one simulates once.
#ifndef ZELTAR_NODE_BUMP_FEE_SIMULATOR_H
#define ZELTAR_NODE_BUMP_FEE_SIMULATOR_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One pool transaction of the simulation. Its own values never change; the ancestor values shrink
 *  as ancestors go into the simulated block. */
class BumpFeeSimulatorEntry
{
public:
    /** The ancestor values include the transaction itself. */
    BumpFeeSimulatorEntry(CTransactionRef tx, int64_t own_vsize, int64_t ancestor_vsize, CAmount own_fee, CAmount ancestor_fee);

    const CTransaction& GetTx() const { return *m_tx; }
    const Txid& GetTxid() const { return m_tx->GetHash(); }
    int64_t GetOwnVsize() const { return m_own_vsize; }
    int64_t GetAncestorVsize() const { return m_ancestor_vsize; }
    CAmount GetOwnFee() const { return m_own_fee; }
    CAmount GetAncestorFee() const { return m_ancestor_fee; }

    /** An ancestor of the given own size and fee went into the block. */
    void RemoveAncestor(int64_t vsize, CAmount fee);

private:
    CTransactionRef m_tx;
    int64_t m_own_vsize;
    int64_t m_ancestor_vsize;
    CAmount m_own_fee;
    CAmount m_ancestor_fee;
};

/**
 * Best first. The score is the lower of the own and the ancestor rate (at an equal rate the larger
 * size is the lower); higher scores first, at an equal rate the smaller size first, then ascending
 * txid. For entries of positive size a strict total order, so any sort gives one result.
 */
struct BumpFeeScoreCompare {
    bool operator()(const BumpFeeSimulatorEntry& a, const BumpFeeSimulatorEntry& b) const;
};

class BumpFeeSimulator
{
public:
    /** Takes the pool lock (the caller may hold it already) for the whole construction. */
    BumpFeeSimulator(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);
    /**
     * From ready-made entries and, per txid, its descendants' txids (itself included). Not ready when
     * an entry has no descendant set, a set is empty, or a set names a txid without an entry.
     */
    BumpFeeSimulator(const std::vector<BumpFeeSimulatorEntry>& entries, const std::map<Txid, std::set<Txid>>& descendant_sets);

    /** The extra fee each requested outpoint needs at the target; empty when not ready or already used. */
    std::map<COutPoint, CAmount> PerOutpointBumpFees(const CFeeRate& target);
    /** The extra fee of all requested outpoints together, shared ancestors counted once; may be negative.
     *  Nothing when not ready or already used. */
    std::optional<CAmount> CombinedBumpFee(const CFeeRate& target);
    /** Simulates without a target (everything is selected): the pass, from 0, in which each txid went. */
    std::map<Txid, uint32_t> SelectionOrder();

private:
    using EntryIter = std::map<Txid, BumpFeeSimulatorEntry>::iterator;
    struct CompareIterByTxid {
        bool operator()(const EntryIter& a, const EntryIter& b) const { return a->first < b->first; }
    };
    using EntrySet = std::set<EntryIter, CompareIterByTxid>;

    void SimulateBlock(const std::optional<CFeeRate>& target);
    /** The entry and its ancestors still outside the block. */
    EntrySet SimulatedAncestors(EntryIter it);
    void RemoveSelectedPackage(const EntrySet& package);

    bool m_ready{false};
    /** Spenders of requested outpoints the pool already spends, with their descendants. */
    std::set<Txid> m_to_be_replaced;
    std::map<Txid, std::vector<COutPoint>> m_requested_outpoints_by_txid;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::map<Txid, BumpFeeSimulatorEntry> m_entries_by_txid;
    /** The entries still outside the block, re-sorted every pass. */
    std::vector<EntryIter> m_entries;
    /** Per entry its descendants (itself included) that are not to be replaced. */
    std::map<Txid, std::vector<EntryIter>> m_descendant_set_by_txid;
    std::set<Txid> m_in_block;
    std::map<Txid, uint32_t> m_selection_order;
    CAmount m_total_fees{0};
    int64_t m_total_vsize{0};
};

} // namespace node

#endif // ZELTAR_NODE_BUMP_FEE_SIMULATOR_H
