/*
 * Works out what unconfirmed transactions lack to reach a target fee rate by imitating how a block
 * is filled: the best scoring ancestor package goes in first, its descendants are rescored, and so
 * on. A constructor copies the relevant transactions and their descendant lists, and sets m_ready
 * only when that data is complete. One of the three query methods then runs SimulateBlock and
 * reads the answer from what was selected and what remained. The simulation consumes the entries,
 * so an object answers one query; later ones get an empty result.
 */
#include <node/bump_fee_simulator.h>

#include <txmempool.h>
#include <util/int128.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <mutex>
#include <utility>

namespace node {

namespace {

struct Fraction {
    CAmount fee;
    int64_t size;
};

/** Rates by cross products; at an equal rate the larger size is the lower. */
std::strong_ordering CompareScores(const Fraction& a, const Fraction& b)
{
    // The products are taken in 128 bits because a fee times a size can exceed 64. For 1000/200
    // against 600/100 it compares 1000 * 100 with 600 * 200, so the first is lower, without the
    // rounding of a division.
    if (const auto cmp{Int128{a.fee} * b.size <=> Int128{b.fee} * a.size}; cmp != 0) return cmp;
    return b.size <=> a.size;
}

// The lower of the two rates counts: a well paying child is held back by poor ancestors, and a
// poor child gains nothing from rich ones. Own 5000/100 with ancestors 6000/600 scores as
// 6000/600.
Fraction Score(const BumpFeeSimulatorEntry& entry)
{
    const Fraction own{entry.GetOwnFee(), entry.GetOwnVsize()};
    const Fraction ancestors{entry.GetAncestorFee(), entry.GetAncestorVsize()};
    return CompareScores(own, ancestors) < 0 ? own : ancestors;
}

/** The rate's fee for a size, the size kept within what a fee rate can be asked about. */
CAmount FeeFor(const CFeeRate& rate, int64_t vsize)
{
    return rate.GetFee(static_cast<int32_t>(std::clamp<int64_t>(vsize, 0, std::numeric_limits<int32_t>::max())));
}

} // namespace

BumpFeeSimulatorEntry::BumpFeeSimulatorEntry(CTransactionRef tx, int64_t own_vsize, int64_t ancestor_vsize, CAmount own_fee,
                                             CAmount ancestor_fee)
    : m_tx{std::move(tx)}, m_own_vsize{own_vsize}, m_ancestor_vsize{ancestor_vsize}, m_own_fee{own_fee}, m_ancestor_fee{ancestor_fee}
{
}

void BumpFeeSimulatorEntry::RemoveAncestor(int64_t vsize, CAmount fee)
{
    m_ancestor_vsize -= vsize;
    m_ancestor_fee -= fee;
}

// True when a is to be picked before b. The txid as last resort makes the order total, so the
// selection doesn't depend on the order in which entries arrived.
bool BumpFeeScoreCompare::operator()(const BumpFeeSimulatorEntry& a, const BumpFeeSimulatorEntry& b) const
{
    const Fraction score_a{Score(a)};
    const Fraction score_b{Score(b)};
    if (const auto cmp{CompareScores(score_a, score_b)}; cmp != 0) return cmp > 0;
    // Only empty sizes reach here with different fees.
    if (score_a.fee != score_b.fee) return score_a.fee > score_b.fee;
    return a.GetTxid() < b.GetTxid();
}

BumpFeeSimulator::BumpFeeSimulator(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    // Held for the whole constructor, so that all lookups see one state of the pool. The
    // simulation later runs on the copied sizes and fees and needs no lock.
    std::lock_guard lock{mempool.m_pool_mutex};
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(outpoint.hash)) {
            // Confirmed or unknown: nothing to bump.
            m_bump_fees.try_emplace(outpoint, 0);
            continue;
        }
        m_requested_outpoints_by_txid[outpoint.hash].push_back(outpoint);
        // An output already spent in the pool is asked about in order to replace that spender,
        // which takes its descendants along. None of them may count in the simulation.
        if (const CTransaction* spender{mempool.GetSpendingTx(outpoint)}) {
            CTxMemPool::setEntries replaced;
            mempool.CollectDescendants(*mempool.GetIter(spender->GetHash()), replaced);
            for (const CTxMemPool::txiter it : replaced) m_to_be_replaced.insert(it->GetTx().GetHash());
        }
    }
    if (m_requested_outpoints_by_txid.empty()) {
        m_ready = true;
        return;
    }

    std::vector<Txid> requested;
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) requested.push_back(txid);
    const CTxMemPool::Entries cluster{mempool.CollectClusters(requested)};
    // Leaves m_ready unset, so the queries return nothing instead of figures from an empty
    // simulation.
    if (cluster.empty()) return;

    for (const CTxMemPoolEntry* entry : cluster) {
        const Txid& txid{entry->GetTx().GetHash()};
        if (!m_to_be_replaced.contains(txid)) {
            const EntryTotals ancestors{mempool.AncestorTotals(*entry)};
            const auto [it, inserted]{m_entries_by_txid.try_emplace(txid, entry->GetSharedTx(), entry->GetTxSize(), ancestors.vsize,
                                                                    entry->GetModifiedFee(), ancestors.fees)};
            if (inserted) m_entries.push_back(it);
        } else if (const auto list{m_requested_outpoints_by_txid.find(txid)}; list != m_requested_outpoints_by_txid.end()) {
            // The replacement takes these outputs away: there is nothing to bump.
            for (const COutPoint& outpoint : list->second) m_bump_fees.try_emplace(outpoint, 0);
            m_requested_outpoints_by_txid.erase(list);
        }
    }
    // A second pass, because descendants are looked up in m_entries_by_txid, which has to be
    // filled first. Replaced descendants aren't in it and drop out here.
    for (const CTxMemPoolEntry* entry : cluster) {
        const Txid& txid{entry->GetTx().GetHash()};
        if (m_to_be_replaced.contains(txid)) continue;
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(*mempool.GetIter(txid), descendants);
        std::vector<EntryIter>& kept{m_descendant_set_by_txid[txid]};
        for (const CTxMemPool::txiter it : descendants) {
            if (const auto found{m_entries_by_txid.find(it->GetTx().GetHash())}; found != m_entries_by_txid.end()) kept.push_back(found);
        }
    }
    m_ready = true;
}

BumpFeeSimulator::BumpFeeSimulator(const std::vector<BumpFeeSimulatorEntry>& entries, const std::map<Txid, std::set<Txid>>& descendant_sets)
{
    for (const BumpFeeSimulatorEntry& entry : entries) {
        const auto [it, inserted]{m_entries_by_txid.try_emplace(entry.GetTxid(), entry)};
        if (inserted) m_entries.push_back(it);
    }
    for (const auto& [txid, _] : m_entries_by_txid) {
        const auto set{descendant_sets.find(txid)};
        // Each entry needs a non-empty set naming only known entries. Otherwise the object stays
        // not ready, as RemoveSelectedPackage relies on a list for every entry.
        if (set == descendant_sets.end() || set->second.empty()) return;
        std::vector<EntryIter> kept;
        for (const Txid& descendant : set->second) {
            const auto found{m_entries_by_txid.find(descendant)};
            if (found == m_entries_by_txid.end()) return;
            kept.push_back(found);
        }
        m_descendant_set_by_txid.emplace(txid, std::move(kept));
    }
    m_ready = true;
}

// Walks the inputs upwards and returns the entry together with its ancestors still waiting.
// Parents that are confirmed or already selected aren't in the map and are passed over; a parent
// reached by two paths is visited once.
BumpFeeSimulator::EntrySet BumpFeeSimulator::SimulatedAncestors(EntryIter it)
{
    EntrySet ancestors{it};
    EntrySet to_visit{it};
    while (!to_visit.empty()) {
        const EntryIter current{*to_visit.begin()};
        to_visit.erase(to_visit.begin());
        for (const CTxIn& in : current->second.GetTx().vin) {
            const auto parent{m_entries_by_txid.find(in.prevout.hash)};
            if (parent != m_entries_by_txid.end() && ancestors.insert(parent).second) to_visit.insert(parent);
        }
    }
    return ancestors;
}

void BumpFeeSimulator::RemoveSelectedPackage(const EntrySet& package)
{
    for (const EntryIter member : package) {
        const BumpFeeSimulatorEntry& entry{member->second};
        m_in_block.insert(member->first);
        m_total_fees += entry.GetOwnFee();
        m_total_vsize += entry.GetOwnVsize();
        // What is in the block no longer weighs on its descendants: with a parent of 1000/200
        // selected, a child's ancestor values go from 4000/300 to 3000/100.
        for (const EntryIter descendant : m_descendant_set_by_txid.at(member->first)) {
            descendant->second.RemoveAncestor(entry.GetOwnVsize(), entry.GetOwnFee());
        }
    }
    // Erased only after all subtractions, since a member can be in another member's descendant
    // list. The list entry and the m_entries element go first, because both steps still use the
    // iterator that the last step invalidates.
    for (const EntryIter member : package) {
        m_descendant_set_by_txid.erase(member->first);
        std::erase(m_entries, member);
        m_entries_by_txid.erase(member);
    }
}

// Without a target it runs until no entry is left. With one it stops at the first best entry whose
// ancestor package pays too little, and what remains is what needs a bump.
void BumpFeeSimulator::SimulateBlock(const std::optional<CFeeRate>& target)
{
    const auto best_first{[](const EntryIter& a, const EntryIter& b) { return BumpFeeScoreCompare{}(a->second, b->second); }};
    for (uint32_t pass{0}; !m_entries_by_txid.empty(); ++pass) {
        // Ancestor values changed with the last package: the whole list is sorted again.
        std::sort(m_entries.begin(), m_entries.end(), best_first);
        const EntryIter best{m_entries.front()};
        const BumpFeeSimulatorEntry& entry{best->second};
        // Only the ancestor package decides here; paying exactly the target is enough.
        if (target && entry.GetAncestorFee() < FeeFor(*target, entry.GetAncestorVsize())) break;
        const EntrySet package{SimulatedAncestors(best)};
        // Members of one package share a number, as they enter the block together.
        for (const EntryIter member : package) m_selection_order.emplace(member->first, pass);
        RemoveSelectedPackage(package);
    }
    m_ready = false;
}

std::map<COutPoint, CAmount> BumpFeeSimulator::PerOutpointBumpFees(const CFeeRate& target)
{
    if (!m_ready) return {};
    SimulateBlock(target);
    for (const Txid& txid : m_in_block) {
        const auto list{m_requested_outpoints_by_txid.find(txid)};
        if (list == m_requested_outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : list->second) m_bump_fees.try_emplace(outpoint, 0);
        m_requested_outpoints_by_txid.erase(list);
    }
    for (const auto& [txid, outpoints] : m_requested_outpoints_by_txid) {
        const auto found{m_entries_by_txid.find(txid)};
        if (found == m_entries_by_txid.end()) continue;
        const BumpFeeSimulatorEntry& entry{found->second};
        // The larger shortfall counts, as the score is the lower rate. At 10 per unit of size,
        // ancestors of 2900/300 lack 100, but an own 200/100 lacks 800, so the bump is 800.
        const CAmount bump{std::max(FeeFor(target, entry.GetAncestorVsize()) - entry.GetAncestorFee(),
                                    FeeFor(target, entry.GetOwnVsize()) - entry.GetOwnFee())};
        for (const COutPoint& outpoint : outpoints) m_bump_fees.try_emplace(outpoint, bump);
    }
    return m_bump_fees;
}

// Bumps all requested outpoints together. Ancestors are gathered in one set, so one shared by
// several outpoints is paid for once, where adding up the results of PerOutpointBumpFees would
// count its shortfall repeatedly.
std::optional<CAmount> BumpFeeSimulator::CombinedBumpFee(const CFeeRate& target)
{
    if (!m_ready) return std::nullopt;
    SimulateBlock(target);
    EntrySet ancestors;
    EntrySet to_process;
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) {
        if (m_in_block.contains(txid)) continue;
        if (const auto found{m_entries_by_txid.find(txid)}; found != m_entries_by_txid.end()) {
            ancestors.insert(found);
            to_process.insert(found);
        }
    }
    std::set<Txid> processed;
    while (!to_process.empty()) {
        const EntryIter current{*to_process.begin()};
        for (const CTxIn& in : current->second.GetTx().vin) {
            const auto parent{m_entries_by_txid.find(in.prevout.hash)};
            if (parent == m_entries_by_txid.end()) continue;
            ancestors.insert(parent);
            // Skips parents whose inputs were already followed, so each entry is expanded once.
            if (!processed.contains(parent->first)) to_process.insert(parent);
        }
        processed.insert(current->first);
        to_process.erase(current);
    }
    int64_t vsize{0};
    CAmount fees{0};
    for (const EntryIter member : ancestors) {
        vsize += member->second.GetOwnVsize();
        fees += member->second.GetOwnFee();
    }
    // Unchanged, without a lower bound: a negative value says the set already pays more than the target.
    return FeeFor(target, vsize) - fees;
}

// Maps each transaction to the pass that selected it, lower numbers first. With no target every
// entry gets a number, however little it pays.
std::map<Txid, uint32_t> BumpFeeSimulator::SelectionOrder()
{
    if (!m_ready) return {};
    SimulateBlock(std::nullopt);
    return m_selection_order;
}

} // namespace node
