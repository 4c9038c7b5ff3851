/*
 * Keeps the pool of unconfirmed transactions. mapTx owns the entries, mapNextTx leads from a spent
 * outpoint to its spender, and the transaction graph, whose Refs are those same entries, answers
 * for ancestry, clusters and mining order. New transactions are staged in a change set and in the
 * graph's staging level, checked there, then committed, or discarded when the set is destroyed.
 * Every removal ends in one routine that keeps indexes and running totals in step. A recursive
 * mutex guards this state, and methods that do not lock it rely on their caller. A coins view
 * serves pool outputs on top of a base view.
 */
#include <txmempool.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <logging.h>
#include <memusage.h>
#include <policy/rbf.h>
#include <policy/virtual_size.h>
#include <random.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Ratios out of range are pulled in rather than refused: -5 becomes 0, which turns check() off.
// The caller's options change too, since they are passed by reference.
CTxMemPool::Options& ClampCheckRatio(CTxMemPool::Options& opts)
{
    opts.check_ratio = std::clamp<int32_t>(opts.check_ratio, 0, 1'000'000);
    return opts;
}

// Only the modified fee and the random-order slot change in place; neither is an index key.
CTxMemPoolEntry& Mutable(const CTxMemPoolEntry& entry) { return const_cast<CTxMemPoolEntry&>(entry); }

const CTxMemPoolEntry& AsEntry(const TxGraph::Ref* ref) { return static_cast<const CTxMemPoolEntry&>(*ref); }

// Clamps instead of overflowing. A sum can only overflow when both numbers share a sign, so b
// alone tells which end was passed: at the maximum, adding 10 yields the maximum again.
CAmount SaturatingAdd(CAmount a, CAmount b)
{
    CAmount sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
    }
    return sum;
}

FeePerUnit<WeightTag> GraphFeerate(const CTxMemPoolEntry& entry)
{
    return {entry.GetModifiedFee(), static_cast<int32_t>(entry.GetAdjustedWeight())};
}

} // namespace

static_assert(sizeof(std::pair<Wtxid, const CTxMemPoolEntry*>) == 40);

std::strong_ordering CompareEntriesByTxid(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    const auto& entry_a{static_cast<const CTxMemPoolEntry&>(a)};
    const auto& entry_b{static_cast<const CTxMemPoolEntry&>(b)};
    return entry_a.GetTx().GetHash() <=> entry_b.GetTx().GetHash();
}

// A null maxInputBlock ties the lock points to no block, so they hold on any chain. Otherwise they
// hold only while that block is part of active_chain; removeForReorg asserts this for what
// remains.
bool TestLockPointValidity(const CChain& active_chain, const LockPoints& lp)
{
    return lp.maxInputBlock == nullptr || active_chain.Includes(lp.maxInputBlock);
}

std::vector<CTransactionRef> EntryTransactions(const std::vector<const CTxMemPoolEntry*>& entries)
{
    std::vector<CTransactionRef> txs;
    txs.reserve(entries.size());
    for (const CTxMemPoolEntry* entry : entries) txs.push_back(entry->GetSharedTx());
    return txs;
}

// The graph measures clusters in weight, hence the factor of 4 on the vbyte limit. A bad pool size
// is reported through error and does not stop construction, so the caller has to look at it.
CTxMemPool::CTxMemPool(Options& opts, bilingual_str& error)
    : m_rolling_fee_time{GetTimeSeconds()},
      m_txgraph{MakeTxGraph(opts.limits.cluster_count, 4 * static_cast<uint64_t>(opts.limits.cluster_size_vbytes),
                            ACCEPTABLE_CLUSTER_COST, CompareEntriesByTxid)},
      m_opts{ClampCheckRatio(opts)}
{
    // The smallest pool is 40 times the cluster limit, and the message rounds up to whole
    // megabytes: 101,000 vbytes give 4,040,000 bytes, shown as 5 MB. Zero passes the test, a
    // negative size does not.
    const int64_t minimum{opts.limits.cluster_size_vbytes * 40};
    if (opts.max_size_bytes < 0 || (opts.max_size_bytes > 0 && opts.max_size_bytes < minimum)) {
        error = tinyformat::FormatBilingual("-maxmempool must be at least %d MB", (minimum + 999'999) / 1'000'000);
    }
}

// ---- Queries that lock ----

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    std::lock_guard lock{m_pool_mutex};
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : it->GetSharedTx();
}

bool CTxMemPool::exists(const Txid& txid) const
{
    std::lock_guard lock{m_pool_mutex};
    return mapTx.count(txid) != 0;
}

bool CTxMemPool::exists(const Wtxid& wtxid) const
{
    std::lock_guard lock{m_pool_mutex};
    return mapTx.get<index_by_wtxid>().count(wtxid) != 0;
}

uint32_t CTxMemPool::size() const
{
    std::lock_guard lock{m_pool_mutex};
    return static_cast<uint32_t>(mapTx.size());
}

bool CTxMemPool::IsSpent(const COutPoint& outpoint) const
{
    std::lock_guard lock{m_pool_mutex};
    return mapNextTx.contains(&outpoint);
}

std::vector<PoolTxInfo> CTxMemPool::InfoForAll() const
{
    std::lock_guard lock{m_pool_mutex};
    std::vector<PoolTxInfo> infos;
    infos.reserve(mapTx.size());
    for (const txiter it : GetSortedIterators()) {
        infos.push_back({it->GetSharedTx(), it->GetTime(), it->GetFee(), it->GetTxSize(), it->GetModifiedFee() - it->GetFee()});
    }
    return infos;
}

bool CTxMemPool::SpendsNoPoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& in : tx.vin) {
        if (exists(in.prevout.hash)) return false;
    }
    return true;
}

bool CTxMemPool::HasDescendantsInPool(const Txid& txid) const
{
    std::lock_guard lock{m_pool_mutex};
    const auto it{mapTx.find(txid)};
    // The graph counts the transaction among its own descendants, so a childless one yields 1.
    return it != mapTx.end() && m_txgraph->GetDescendants(*it, TxGraph::Level::MAIN).size() > 1;
}

// The outputs are zeroed first and stay zero for a transaction not in the pool. For one that is,
// the ancestor figures include the transaction itself, and the fees are modified fees. Either
// pointer may be null.
void CTxMemPool::AncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_vsize,
                                CAmount* ancestor_fees) const
{
    std::lock_guard lock{m_pool_mutex};
    ancestors = cluster_count = 0;
    if (ancestor_vsize) *ancestor_vsize = 0;
    if (ancestor_fees) *ancestor_fees = 0;
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return;
    const EntryTotals totals{AncestorTotals(*it)};
    ancestors = totals.count;
    cluster_count = m_txgraph->GetCluster(*it, TxGraph::Level::MAIN).size();
    if (ancestor_vsize) *ancestor_vsize = static_cast<size_t>(totals.vsize);
    if (ancestor_fees) *ancestor_fees = totals.fees;
}

// The set drops repeated parents, when several inputs spend the same transaction, and puts them in
// txid order, which check() relies on when it compares lists.
CTxMemPool::Entries CTxMemPool::PoolParents(const CTxMemPoolEntry& entry) const
{
    std::lock_guard lock{m_pool_mutex};
    std::set<Txid> prev_txids;
    for (const CTxIn& in : entry.GetTx().vin) prev_txids.insert(in.prevout.hash);
    Entries parents;
    for (const Txid& txid : prev_txids) {
        if (const auto it{mapTx.find(txid)}; it != mapTx.end()) parents.push_back(&*it);
    }
    return parents;
}

// SpendersOf reports a child once for each output it spends, so the set is what makes each child
// appear once.
CTxMemPool::Entries CTxMemPool::PoolChildren(const CTxMemPoolEntry& entry) const
{
    std::lock_guard lock{m_pool_mutex};
    setEntries children;
    for (const txiter it : SpendersOf(entry.GetTx().GetHash())) children.insert(it);
    Entries result;
    result.reserve(children.size());
    for (const txiter it : children) result.push_back(&*it);
    return result;
}

// True when a comes strictly before b. An absent b is tested first, so two absent transactions
// give false both ways and the comparison stays a strict order; an absent a sorts before a present
// b.
bool CTxMemPool::CompareMiningScoreWithTopology(const Wtxid& a, const Wtxid& b) const
{
    std::lock_guard lock{m_pool_mutex};
    const auto it_b{GetIter(b)};
    if (!it_b) return false;
    const auto it_a{GetIter(a)};
    if (!it_a) return true;
    return m_txgraph->CompareMainOrder(**it_a, **it_b) < 0;
}

size_t CTxMemPool::AncestorCount(const CTxMemPoolEntry& entry) const
{
    std::lock_guard lock{m_pool_mutex};
    return m_txgraph->GetAncestors(entry, TxGraph::Level::MAIN).size();
}

bool CTxMemPool::GetLoadTried() const
{
    std::lock_guard lock{m_pool_mutex};
    return m_load_attempted;
}

void CTxMemPool::MarkLoadTried(bool load_tried)
{
    std::lock_guard lock{m_pool_mutex};
    m_load_attempted = load_tried;
}

size_t CTxMemPool::DynamicMemoryUsage() const
{
    std::lock_guard lock{m_pool_mutex};
    // The containers are charged a fixed amount per element. m_random_order is charged by
    // capacity, not size, so the reallocation in EraseEntry shows up here; TrimToSize loops on
    // this figure and needs it to fall as entries go.
    return 224 * mapTx.size() + 64 * mapNextTx.size() + 96 * m_fee_deltas.size() +
           HeapAllocationUsage(m_random_order.capacity() * sizeof(m_random_order[0])) + cachedInnerUsage +
           m_txgraph->GetMainMemoryUsage();
}

void CTxMemPool::RecordUnbroadcast(const Txid& txid)
{
    std::lock_guard lock{m_pool_mutex};
    // exists locks the mutex again while it is held, which works only because the mutex is
    // recursive. Ids not in the pool are ignored, and EraseEntry drops an id together with its
    // entry.
    if (exists(txid)) m_unbroadcast.insert(txid);
}

std::set<Txid> CTxMemPool::UnbroadcastTxids() const
{
    std::lock_guard lock{m_pool_mutex};
    return m_unbroadcast;
}

bool CTxMemPool::IsUnbroadcastTx(const Txid& txid) const
{
    std::lock_guard lock{m_pool_mutex};
    return m_unbroadcast.contains(txid);
}

void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    std::lock_guard lock{m_pool_mutex};
    if (m_unbroadcast.erase(txid) != 0) {
        LogDebug(KXLog::MEMPOOL, "Removed %s from set of unbroadcast txns%s", txid.ToString(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

// Deltas add up across calls and may be set before the transaction arrives; StageEntry picks them
// up then. A delta that returns to zero is forgotten: +500 followed by -500 leaves no record.
void CTxMemPool::PrioritiseTransaction(const Txid& txid, CAmount delta)
{
    std::lock_guard lock{m_pool_mutex};
    // operator[] creates a zero delta for a new txid. The reference dies with the erase below, so
    // stored must not be read after it.
    CAmount& stored{m_fee_deltas[txid]};
    stored = SaturatingAdd(stored, delta);
    const auto it{mapTx.find(txid)};
    const bool in_pool{it != mapTx.end()};
    if (in_pool) {
        // The modified fee is recomputed from the stored delta, within ±MAX_MONEY, so graph sums stay in range.
        Mutable(*it).ApplyStoredDelta(stored);
        m_txgraph->SetTransactionFee(*it, it->GetModifiedFee());
        ++m_updated_count;
    }
    if (stored == 0) {
        m_fee_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToString(), in_pool ? "" : "not ");
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", txid.ToString(), in_pool ? "" : "not ",
                FormatAmount(delta), FormatAmount(stored));
    }
}

std::vector<PriorityDeltaInfo> CTxMemPool::ListPriorityDeltas() const
{
    std::lock_guard lock{m_pool_mutex};
    std::vector<PriorityDeltaInfo> infos;
    infos.reserve(m_fee_deltas.size());
    for (const auto& [txid, delta] : m_fee_deltas) {
        const auto it{mapTx.find(txid)};
        const bool in_pool{it != mapTx.end()};
        infos.push_back({in_pool, delta, in_pool ? std::optional<CAmount>{it->GetModifiedFee()} : std::nullopt, txid});
    }
    return infos;
}

// A trial run on a change set that is never committed: leaving the function destroys it and aborts
// the staging level. The fee is passed as zero because the limits concern count and size, not
// fees.
bool CTxMemPool::CheckClusterLimitsFor(const CTransactionRef& tx)
{
    std::lock_guard lock{m_pool_mutex};
    const auto changeset{OpenChangeSet()};
    // A replacement is judged as acceptance judges it: in place of what it evicts, never beside it.
    setEntries direct_conflicts;
    for (const CTxIn& in : tx->vin) {
        if (const auto spender{mapNextTx.find(&in.prevout)}; spender != mapNextTx.end()) direct_conflicts.insert(spender->second);
    }
    setEntries all_conflicts;
    if (!direct_conflicts.empty() && !CollectReplacementConflicts(*tx, *this, direct_conflicts, all_conflicts)) {
        for (const txiter it : all_conflicts) changeset->MarkForRemoval(it);
    }
    changeset->StageEntry(tx, 0, 0, 0, 0, false, 0, LockPoints{});
    return changeset->FitsClusterLimits();
}

// The flag is cleared by the ChangeSet destructor, not by Commit, so a committed set must still be
// destroyed before the next one opens. The set keeps a pointer to the pool, which has to outlive
// it.
std::unique_ptr<CTxMemPool::ChangeSet> CTxMemPool::OpenChangeSet()
{
    std::lock_guard lock{m_pool_mutex};
    // The graph has a single staging level.
    Assert(!m_change_set_open);
    m_change_set_open = true;
    return std::make_unique<ChangeSet>(*this);
}

// ---- Queries under the caller's lock ----

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Wtxid& wtxid) const
{
    const auto& index{mapTx.get<index_by_wtxid>()};
    const auto it{index.find(wtxid)};
    if (it == index.end()) return std::nullopt;
    return mapTx.project<0>(it);
}

const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : &*it;
}

const CTransaction* CTxMemPool::GetSpendingTx(const COutPoint& outpoint) const
{
    const auto it{mapNextTx.find(&outpoint)};
    return it == mapNextTx.end() ? nullptr : &it->second->GetTx();
}

CTxMemPool::setEntries CTxMemPool::FindEntrySet(const std::set<Txid>& txids) const
{
    setEntries entries;
    for (const Txid& txid : txids) {
        if (const auto it{mapTx.find(txid)}; it != mapTx.end()) entries.insert(it);
    }
    return entries;
}

// All or nothing: one missing txid empties the result. The order follows txids, and a repeated id
// is repeated.
std::vector<CTxMemPool::txiter> CTxMemPool::FindEntriesAll(const std::vector<Txid>& txids) const
{
    std::vector<txiter> entries;
    entries.reserve(txids.size());
    for (const Txid& txid : txids) {
        const auto it{mapTx.find(txid)};
        if (it == mapTx.end()) return {};
        entries.push_back(it);
    }
    return entries;
}

std::vector<CTxMemPool::txiter> CTxMemPool::GetSortedIterators() const
{
    // A builder walks the main order chunk by chunk: the order CompareMainOrder sorts into, without
    // a graph lookup per comparison.
    std::vector<txiter> sorted;
    sorted.reserve(mapTx.size());
    const auto builder{m_txgraph->GetBlockBuilder()};
    for (auto chunk{builder->GetCurrentChunk()}; chunk; chunk = builder->GetCurrentChunk()) {
        for (const TxGraph::Ref* ref : chunk->first) sorted.push_back(IteratorOf(*ref));
        builder->Include();
    }
    Assert(sorted.size() == mapTx.size());
    return sorted;
}

CTxMemPool::Entries CTxMemPool::AllEntries() const
{
    Entries entries;
    entries.reserve(mapTx.size());
    for (const txiter it : GetSortedIterators()) entries.push_back(&*it);
    return entries;
}

// Ancestors in the main level, without the entry itself. The graph lists an entry among its own
// ancestors, so an empty answer means the entry is not in main.
CTxMemPool::setEntries CTxMemPool::CalculateAncestors(const CTxMemPoolEntry& entry) const
{
    setEntries ancestors;
    const auto refs{m_txgraph->GetAncestors(entry, TxGraph::Level::MAIN)};
    if (!refs.empty()) {
        for (const TxGraph::Ref* ref : refs) {
            if (ref != &entry) ancestors.insert(IteratorOf(*ref));
        }
        return ancestors;
    }
    // A staged entry: the ancestors of its pool parents.
    std::vector<const TxGraph::Ref*> parents;
    // Only parents found in mapTx count; a parent that is itself still staged is not in the
    // result.
    for (const CTxIn& in : entry.GetTx().vin) {
        if (const auto it{mapTx.find(in.prevout.hash)}; it != mapTx.end()) parents.push_back(&*it);
    }
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const TxGraph::Ref* ref : m_txgraph->GetAncestorsUnion(parents, TxGraph::Level::MAIN)) {
        ancestors.insert(IteratorOf(*ref));
    }
    return ancestors;
}

void CTxMemPool::CollectDescendants(txiter it, setEntries& descendants) const
{
    for (const TxGraph::Ref* ref : m_txgraph->GetDescendants(*it, TxGraph::Level::MAIN)) descendants.insert(IteratorOf(*ref));
}

EntryTotals CTxMemPool::Totals(const std::vector<TxGraph::Ref*>& refs) const
{
    EntryTotals totals;
    totals.count = refs.size();
    for (const TxGraph::Ref* ref : refs) {
        totals.vsize += AsEntry(ref).GetTxSize();
        totals.fees += AsEntry(ref).GetModifiedFee();
    }
    return totals;
}

EntryTotals CTxMemPool::AncestorTotals(const CTxMemPoolEntry& entry) const
{
    return Totals(m_txgraph->GetAncestors(entry, TxGraph::Level::MAIN));
}

EntryTotals CTxMemPool::DescendantTotals(const CTxMemPoolEntry& entry) const
{
    return Totals(m_txgraph->GetDescendants(entry, TxGraph::Level::MAIN));
}

CTxMemPool::Entries CTxMemPool::ClusterOf(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return {};
    const auto refs{m_txgraph->GetCluster(*it, TxGraph::Level::MAIN)};
    Entries entries;
    entries.reserve(refs.size());
    for (const TxGraph::Ref* ref : refs) entries.push_back(&AsEntry(ref));
    return entries;
}

CTxMemPool::Entries CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    Entries result;
    std::set<const TxGraph::Ref*> seen_first;
    for (const Txid& txid : txids) {
        const auto it{mapTx.find(txid)};
        if (it == mapTx.end()) continue;
        const auto refs{m_txgraph->GetCluster(*it, TxGraph::Level::MAIN)};
        // Relies on the graph returning a cluster in the same order whichever member is asked for:
        // the first Ref then identifies the cluster, and a second txid from it adds nothing.
        if (!seen_first.insert(refs.front()).second) continue;
        for (const TxGraph::Ref* ref : refs) result.push_back(&AsEntry(ref));
    }
    // Past the cap the result is empty rather than cut short, the same as when no txid is known.
    if (result.size() > MAX_COLLECTED_CLUSTER_ENTRIES) return {};
    return result;
}

size_t CTxMemPool::CountDistinctConflictClusters(const setEntries& entries) const
{
    std::vector<const TxGraph::Ref*> refs;
    refs.reserve(entries.size());
    for (const txiter it : entries) refs.push_back(&*it);
    return m_txgraph->CountDistinctClusters(refs, TxGraph::Level::MAIN);
}

// Cumulative fee and weight after each chunk, starting at the origin: chunks of 500/200 and
// 300/400 give (0,0), (500,200) and (800,600). It uses the shared m_builder, so none may be active
// on entry, and releases it before returning.
std::vector<FeePerUnit<WeightTag>> CTxMemPool::MiningOrderDiagram()
{
    Assert(!m_builder);
    m_builder = m_txgraph->GetBlockBuilder();
    std::vector<FeePerUnit<WeightTag>> diagram{FeePerUnit<WeightTag>{0, 0}};
    Entries chunk;
    while (true) {
        const FeePerUnit<WeightTag> rate{BuilderChunk(chunk)};
        // BuilderChunk returns an empty rate when no chunk is left. A real chunk has a positive
        // size, so one that pays no fee is not mistaken for the end.
        if (rate.fee == 0 && rate.size == 0) break;
        diagram.push_back(diagram.back() + rate);
        m_builder->Include();
        chunk.clear();
    }
    m_builder.reset();
    return diagram;
}

FeePerUnit<WeightTag> CTxMemPool::BuilderChunk(Entries& entries) const
{
    if (!m_builder) return {};
    auto chunk{m_builder->GetCurrentChunk()};
    if (!chunk) return {};
    for (const TxGraph::Ref* ref : chunk->first) entries.push_back(&AsEntry(ref));
    return chunk->second;
}

// The Ref must be an entry held in mapTx; iterator_to has no meaning for one that is still staged.
CTxMemPool::txiter CTxMemPool::IteratorOf(const TxGraph::Ref& ref) const
{
    return mapTx.iterator_to(static_cast<const CTxMemPoolEntry&>(ref));
}

// Outpoints are ordered by txid and then index, so the spent outputs of one transaction sit
// together from index 0 on. A child that spends outputs 0 and 2 is listed twice.
std::vector<CTxMemPool::txiter> CTxMemPool::SpendersOf(const Txid& txid) const
{
    std::vector<txiter> spenders;
    const COutPoint first{txid, 0};
    for (auto it{mapNextTx.lower_bound(&first)}; it != mapNextTx.end() && it->first->hash == txid; ++it) {
        spenders.push_back(it->second);
    }
    return spenders;
}

// ---- Fee deltas ----

void CTxMemPool::AddPriorityDelta(const Txid& txid, CAmount& delta) const
{
    if (const auto it{m_fee_deltas.find(txid)}; it != m_fee_deltas.end()) delta += it->second;
}

void CTxMemPool::DropPriorityDelta(const Txid& txid)
{
    m_fee_deltas.erase(txid);
}

// ---- Linking and removal ----

void CTxMemPool::LinkNewEntry(txiter it)
{
    cachedInnerUsage += it->DynamicMemoryUsage();
    // The keys point into the entry's own transaction, so EraseEntry has to remove them before it
    // erases from mapTx. emplace keeps an existing key, so a replaced spender must be gone by now.
    for (const CTxIn& in : it->GetTx().vin) mapNextTx.emplace(&in.prevout, it);
    ++m_updated_count;
    totalTxSize += it->GetTxSize();
    m_total_fee += it->GetFee();
    m_random_order.emplace_back(it->GetTx().GetWitnessHash(), &*it);
    it->m_random_index = m_random_order.size() - 1;
}

// The graph is not told here: destroying the entry unlinks it. Children are left in place, so
// callers that need them gone pass the whole descendant set.
void CTxMemPool::EraseEntry(txiter it, MemPoolRemovalReason reason)
{
    const uint64_t sequence{m_next_sequence++};
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(it->GetSharedTx(), reason, sequence);
    }
    for (const CTxIn& in : it->GetTx().vin) mapNextTx.erase(&in.prevout);
    RemoveUnbroadcastTx(it->GetTx().GetHash(), true);
    if (m_random_order.size() > 1) {
        const size_t slot{it->m_random_index};
        // The last element fills the gap and learns its new slot, so removal costs the same at any
        // position, at the price of the order. For the last element itself this is a
        // self-assignment.
        m_random_order[slot] = m_random_order.back();
        m_random_order[slot].second->m_random_index = slot;
        m_random_order.pop_back();
        // With a capacity of 100, 50 remaining elements leave the vector alone and 49 trigger the
        // reallocation.
        if (2 * m_random_order.size() < m_random_order.capacity()) {
            // Reallocate to exactly the size.
            decltype(m_random_order){m_random_order.begin(), m_random_order.end()}.swap(m_random_order);
        }
    } else {
        m_random_order.clear();
    }
    totalTxSize -= it->GetTxSize();
    m_total_fee -= it->GetFee();
    cachedInnerUsage -= it->DynamicMemoryUsage();
    mapTx.erase(it);
    ++m_updated_count;
}

void CTxMemPool::EraseRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason)
{
    std::vector<txiter> its;
    its.reserve(refs.size());
    for (const TxGraph::Ref* ref : refs) its.push_back(IteratorOf(*ref));
    for (const txiter it : its) EraseEntry(it, reason);
}

void CTxMemPool::EraseWithDescendants(const CTxMemPoolEntry& entry, MemPoolRemovalReason reason)
{
    EraseRefs(m_txgraph->GetDescendants(entry, TxGraph::Level::MAIN), reason);
}

void CTxMemPool::EraseRecursive(const CTransaction& tx, MemPoolRemovalReason reason)
{
    if (const auto it{mapTx.find(tx.GetHash())}; it != mapTx.end()) {
        EraseWithDescendants(*it, reason);
        return;
    }
    // A transaction of a disconnected block that did not come back: its spenders go.
    std::vector<const TxGraph::Ref*> children;
    // With the transaction itself absent, descendants are sought from its direct spenders. The
    // union lists a descendant once even if it sits under two of them, and EraseRefs needs that,
    // as it must not erase an entry twice.
    for (const txiter it : SpendersOf(tx.GetHash())) children.push_back(&*it);
    if (children.empty()) return;
    EraseRefs(m_txgraph->GetDescendantsUnion(children, TxGraph::Level::MAIN), reason);
}

void CTxMemPool::EraseSet(const setEntries& entries, MemPoolRemovalReason reason)
{
    for (const txiter it : entries) EraseEntry(it, reason);
}

// Each input is looked up afresh, because erasing one conflict with its descendants may remove the
// spender of a later input. Only the direct conflict loses its stored delta; its descendants keep
// theirs.
void CTxMemPool::EraseConflicts(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        const auto it{mapNextTx.find(&in.prevout)};
        if (it == mapNextTx.end()) continue;
        const CTxMemPoolEntry& spender{*it->second};
        if (spender.GetTx().GetHash() == tx.GetHash()) continue;
        // Has to run before the erase, which destroys spender.
        DropPriorityDelta(spender.GetTx().GetHash());
        EraseWithDescendants(spender, MemPoolRemovalReason::CONFLICT);
    }
}

// Confirmed transactions leave alone, without their descendants, whose inputs the chain now
// provides. Pool transactions that spend the same outputs as a block transaction leave with all
// their descendants.
void CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx, uint32_t block_height)
{
    std::vector<RemovedMempoolTransactionInfo> removed;
    if (!mapTx.empty() || !mapNextTx.empty() || !m_fee_deltas.empty()) {
        removed.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            if (const auto it{mapTx.find(tx->GetHash())}; it != mapTx.end()) {
                removed.push_back({it->GetSharedTx(), it->GetFee(), it->GetTxSize(), it->GetHeight()});
                EraseEntry(it, MemPoolRemovalReason::BLOCK);
            }
            EraseConflicts(*tx);
            DropPriorityDelta(tx->GetHash());
        }
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(removed, block_height);
    // The rolling fee may decay from this block on; until one arrives GetMinFee holds it where the
    // last eviction put it.
    m_rolling_fee_time = GetTimeSeconds();
    m_block_since_bump = true;
    if (!m_txgraph->DoWork(POST_CHANGE_COST)) {
        LogDebug(KXLog::MEMPOOL, "Mempool in non-optimal ordering after block.");
    }
}

// An entry goes, with its descendants, when the callback returns true. Hits are gathered first and
// erased afterwards, so the walk over mapTx is not disturbed.
void CTxMemPool::removeForReorg(const CChain& chain, const std::function<bool(txiter)>& check_final_and_mature)
{
    std::vector<const TxGraph::Ref*> hits;
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        if (check_final_and_mature(it)) hits.push_back(&*it);
    }
    if (!hits.empty()) EraseRefs(m_txgraph->GetDescendantsUnion(hits, TxGraph::Level::MAIN), MemPoolRemovalReason::REORG);
    // Whatever stays must have lock points valid on the new chain, so the callback has to refresh
    // or reject stale ones.
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
    if (!m_txgraph->DoWork(POST_CHANGE_COST)) {
        LogDebug(KXLog::MEMPOOL, "Mempool in non-optimal ordering after reorg.");
    }
}

// Transactions put back after a reorg may already have spenders in the pool that the graph does
// not know as their children. The links made here can join clusters beyond the limits; Trim then
// picks what has to leave.
void CTxMemPool::RelinkReaddedTransactions(const std::vector<Txid>& txids)
{
    for (auto txid{txids.rbegin()}; txid != txids.rend(); ++txid) {
        const auto parent{mapTx.find(*txid)};
        if (parent == mapTx.end()) continue;
        for (const txiter childIter : SpendersOf(*txid)) {
            Assert(childIter != mapTx.end());
            m_txgraph->AddDependency(*parent, *childIter);
        }
    }
    // Never leave the main level oversized: its queries would ignore the pending dependencies.
    EraseRefs(m_txgraph->Trim(), MemPoolRemovalReason::SIZELIMIT);
}

void CTxMemPool::Apply(ChangeSet& changeset)
{
    // The graph commits first, then mapTx and the other indexes follow. Removals come before
    // additions because a replacement spends the same outpoints: linked first, its key in
    // mapNextTx would meet that of the old spender.
    m_txgraph->CommitStaging();
    for (const txiter it : changeset.m_removals) EraseEntry(it, MemPoolRemovalReason::REPLACED);
    for (const txiter staged : changeset.m_entry_order) {
        // Moving the node keeps the entry's address, and with it the graph's link.
        auto node{changeset.m_staged.extract(staged)};
        const auto inserted{mapTx.insert(std::move(node))};
        Assert(inserted.inserted);
        LinkNewEntry(inserted.position);
    }
    if (!m_txgraph->DoWork(POST_CHANGE_COST)) {
        LogDebug(KXLog::MEMPOOL, "Mempool in non-optimal ordering after addition(s).");
    }
}

// ---- Change sets ----

CTxMemPool::ChangeSet::ChangeSet(CTxMemPool& pool) : m_pool{&pool}
{
    m_pool->m_txgraph->StartStaging();
}

// After Commit no staging level is left and the lists are already empty; otherwise the graph level
// is aborted before the staged entries are destroyed.
CTxMemPool::ChangeSet::~ChangeSet()
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    if (m_pool->m_txgraph->HaveStaging()) m_pool->m_txgraph->AbortStaging();
    m_pool->m_change_set_open = false;
    // Destroying what is still staged unlinks it from the graph.
    m_ancestor_cache.clear();
    m_removals.clear();
    m_entry_order.clear();
    m_staged.clear();
}

// Adds the entry to the staging level only. Links to parents are left to LinkStagedParents, so a
// package may be staged in any order; m_parents_linked is reset so that the next check links
// again.
CTxMemPool::txiter CTxMemPool::ChangeSet::StageEntry(const CTransactionRef& tx, CAmount fee, int64_t entry_time,
                                                     uint32_t entry_height, uint64_t entry_sequence, bool spends_coinbase,
                                                     int64_t sigop_cost, LockPoints lock_points)
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    m_parents_linked = false;
    Assert(m_staged.count(tx->GetHash()) == 0);
    CAmount delta{0};
    m_pool->AddPriorityDelta(tx->GetHash(), delta);
    const auto [it, inserted]{m_staged.emplace(tx, fee, entry_time, entry_sequence, entry_height, spends_coinbase, sigop_cost, lock_points)};
    CTxMemPoolEntry& entry{Mutable(*it)};
    m_pool->m_txgraph->AddTransaction(entry, GraphFeerate(entry));
    // A delta stored before the transaction arrived is applied now, and the graph is told the fee
    // that results.
    if (delta != 0) {
        entry.ApplyStoredDelta(delta);
        m_pool->m_txgraph->SetTransactionFee(entry, entry.GetModifiedFee());
    }
    m_entry_order.push_back(it);
    return it;
}

// The entry stays in mapTx, and visible to queries on main, until Commit; abandoning the set
// undoes the mark.
void CTxMemPool::ChangeSet::MarkForRemoval(txiter it)
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    m_pool->m_txgraph->RemoveTransaction(*it);
    m_removals.insert(it);
}

// The ancestors are those in main, so staging more entries or marking removals does not make a
// cached answer stale.
CTxMemPool::setEntries CTxMemPool::ChangeSet::StagedAncestors(txiter it)
{
    if (const auto cached{m_ancestor_cache.find(it)}; cached != m_ancestor_cache.end()) return cached->second;
    std::lock_guard lock{m_pool->m_pool_mutex};
    setEntries ancestors{m_pool->CalculateAncestors(*it)};
    m_ancestor_cache.try_emplace(it, ancestors);
    return ancestors;
}

// Runs once all entries are staged, so that a parent staged after its child is still found. An
// input that matches neither map spends a coin from outside the pool and the change set and needs
// no link.
void CTxMemPool::ChangeSet::LinkStagedParents()
{
    TxGraph& graph{*m_pool->m_txgraph};
    for (const txiter child : m_entry_order) {
        for (const CTxIn& in : child->GetTx().vin) {
            if (const auto parent{m_pool->mapTx.find(in.prevout.hash)}; parent != m_pool->mapTx.end()) {
                graph.AddDependency(*parent, *child);
            } else if (const auto staged{m_staged.find(in.prevout.hash)}; staged != m_staged.end()) {
                graph.AddDependency(*staged, *child);
            }
        }
    }
    m_parents_linked = true;
}

// TOP is the staging level while a change set is open, so the answer covers the pool as it would
// be after Commit.
bool CTxMemPool::ChangeSet::FitsClusterLimits()
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    if (!m_parents_linked) LinkStagedParents();
    return !m_pool->m_txgraph->IsOversized(TxGraph::Level::TOP);
}

// The main diagram comes first, the staging one second. An oversized staging level is refused with
// an error before the graph is asked for any diagram.
util::Result<std::pair<std::vector<FeePerUnit<WeightTag>>, std::vector<FeePerUnit<WeightTag>>>> CTxMemPool::ChangeSet::ReplacementDiagrams()
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    if (!FitsClusterLimits()) return util::Error{UntranslatedText("cluster size limit exceeded")};
    return m_pool->m_txgraph->GetMainStagingDiagrams();
}

std::vector<CTransactionRef> CTxMemPool::ChangeSet::StagedTransactions() const
{
    std::vector<CTransactionRef> txs;
    txs.reserve(m_entry_order.size());
    for (const txiter it : m_entry_order) txs.push_back(it->GetSharedTx());
    return txs;
}

// Links the parents if no limit check has done so, but does not test the limits: a caller who
// wants them enforced calls FitsClusterLimits first.
void CTxMemPool::ChangeSet::Commit()
{
    std::lock_guard lock{m_pool->m_pool_mutex};
    if (!m_parents_linked) LinkStagedParents();
    m_pool->Apply(*this);
    m_ancestor_cache.clear();
    m_removals.clear();
    m_entry_order.clear();
    m_staged.clear();
}

// ---- Limits, rolling minimum fee and the self-test ----

CFeeRate CTxMemPool::GetMinFee(int64_t size_limit) const
{
    std::lock_guard lock{m_pool_mutex};
    // Without a block since the last raise there is no decay, and a zero rate has nothing to
    // decay.
    if (!m_block_since_bump || m_rolling_min_fee == 0) return CFeeRate{std::llround(m_rolling_min_fee)};
    const int64_t now{GetTimeSeconds()};
    if (now > m_rolling_fee_time + 10) {
        double half_life{43'200};
        const auto usage{static_cast<int64_t>(DynamicMemoryUsage())};
        // The emptier the pool, the faster the decay: at a limit of 300 MB, usage under 75 MB
        // halves the rate every 3 hours, under 150 MB every 6, otherwise every 12.
        if (usage < size_limit / 4) {
            half_life = 10'800;
        } else if (usage < size_limit / 2) {
            half_life = 21'600;
        }
        m_rolling_min_fee /= std::pow(2.0, static_cast<double>(now - m_rolling_fee_time) / half_life);
        m_rolling_fee_time = now;
        // Halving alone would approach zero without a clean end. With an incremental rate of 100,
        // anything below 50 becomes 0, and from 50 up to 100 the result is lifted to 100 by the
        // max below.
        if (m_rolling_min_fee < static_cast<double>(m_opts.incremental_relay_feerate.GetFeePerK()) / 2) {
            m_rolling_min_fee = 0;
            return CFeeRate{0};
        }
    }
    return std::max(CFeeRate{std::llround(m_rolling_min_fee)}, m_opts.incremental_relay_feerate);
}

// Only ever raises the rate. Clearing m_block_since_bump holds the new rate until the next block.
void CTxMemPool::RaiseRollingFee(const CFeeRate& rate)
{
    if (static_cast<double>(rate.GetFeePerK()) > m_rolling_min_fee) {
        m_rolling_min_fee = static_cast<double>(rate.GetFeePerK());
        m_block_since_bump = false;
    }
}

void CTxMemPool::TrimToSize(int64_t size_limit, std::vector<COutPoint>* outpoints)
{
    if (mapTx.empty()) return;
    uint32_t removed{0};
    CFeeRate max_removed_rate{0};
    while (!mapTx.empty() && static_cast<int64_t>(DynamicMemoryUsage()) > size_limit) {
        const auto [refs, chunk_rate]{m_txgraph->GetWorstMainChunk()};
        // Weight to vbytes, rounded up: 1001 becomes 251.
        const int32_t vsize{(chunk_rate.size + 3) / 4};
        // A newcomer must beat what was evicted by the incremental rate: a chunk paying 250 for
        // 1000 weight is 1000 per 1000 vbytes, and with an increment of 100 the floor becomes
        // 1100.
        const CFeeRate rate{CFeeRate{chunk_rate.fee, vsize}.GetFeePerK() + m_opts.incremental_relay_feerate.GetFeePerK()};
        RaiseRollingFee(rate);
        max_removed_rate = std::max(max_removed_rate, rate);
        removed += static_cast<uint32_t>(refs.size());
        std::vector<CTransactionRef> txs;
        // The transactions are copied out before the entries that hold them are destroyed.
        if (outpoints) {
            txs.reserve(refs.size());
            for (const TxGraph::Ref* ref : refs) txs.push_back(AsEntry(ref).GetSharedTx());
        }
        setEntries chunk;
        for (const TxGraph::Ref* ref : refs) chunk.insert(IteratorOf(*ref));
        // The chunk is erased without looking for descendants, which relies on none of its members
        // having a child outside it.
        EraseSet(chunk, MemPoolRemovalReason::SIZELIMIT);
        if (outpoints) {
            for (const CTransactionRef& tx : txs) {
                for (const CTxIn& in : tx->vin) {
                    // Tested after the whole chunk is gone, so an output of a parent evicted with
                    // it is reported as well.
                    if (!exists(in.prevout.hash)) outpoints->push_back(in.prevout);
                }
            }
        }
    }
    if (max_removed_rate.GetFeePerK() > 0) {
        LogDebug(KXLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed, max_removed_rate.ToString());
    }
}

// Entries strictly older than cutoff go, together with their descendants of any age, and the
// return value counts both.
int CTxMemPool::DropExpired(int64_t cutoff)
{
    const auto& by_time{mapTx.get<entry_time>()};
    std::vector<const TxGraph::Ref*> expired;
    for (auto it{by_time.begin()}; it != by_time.end() && it->GetTime() < cutoff; ++it) expired.push_back(&*it);
    if (expired.empty()) return 0;
    // One union walk and one sort on copied txids: a txid-ordered set filled per descendant spent most
    // of its time chasing entry pointers in its comparisons.
    std::vector<std::pair<Txid, txiter>> doomed;
    for (const TxGraph::Ref* ref : m_txgraph->GetDescendantsUnion(expired, TxGraph::Level::MAIN)) {
        const txiter it{IteratorOf(*ref)};
        doomed.emplace_back(it->GetTx().GetHash(), it);
    }
    std::sort(doomed.begin(), doomed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [_, it] : doomed) EraseEntry(it, MemPoolRemovalReason::EXPIRY);
    return static_cast<int>(doomed.size());
}

// Replays the pool in mining order on a scratch coins view and asserts that the indexes, totals
// and graph agree with it.
void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spend_height) const
{
    if (m_opts.check_ratio == 0) return;
    // A ratio of n runs the check about once in n calls; 1 runs it each time.
    if (FastRandomContext{}.Below(m_opts.check_ratio) != 0) return;

    std::lock_guard lock{m_pool_mutex};
    LogDebug(KXLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());
    Assert(!m_txgraph->IsOversized(TxGraph::Level::MAIN));
    m_txgraph->SanityCheck();

    // Spends and new coins stay in this cache, which is never flushed, so the tip behind it keeps
    // its coins.
    CCoinsViewCache mempool_duplicate{const_cast<CCoinsViewCache*>(&active_coins_tip)};
    const std::vector<txiter> sorted{GetSortedIterators()};
    const auto diagram{const_cast<CTxMemPool&>(*this).MiningOrderDiagram()};
    Assert(!diagram.empty() && diagram.size() <= mapTx.size() + 1);

    uint64_t check_total{0};
    int64_t check_weight{0};
    CAmount check_fee{0};
    CAmount check_fee_with_delta{0};
    uint64_t inner_usage{0};
    auto cursor{diagram.begin()};
    const CTxMemPoolEntry* previous{nullptr};
    for (const txiter it : sorted) {
        Assert(cursor->size >= check_weight);
        // cursor points at the next chunk end. With chunk weights 200 and 100 the points are 0,
        // 200 and 300: the first transaction steps past 0, one that starts at 100 does not match,
        // and the one that starts at 200 steps on to 300.
        if (cursor->fee == check_fee_with_delta && cursor->size == check_weight) ++cursor;
        check_total += it->GetTxSize();
        check_weight += it->GetAdjustedWeight();
        check_fee += it->GetFee();
        check_fee_with_delta += it->GetModifiedFee();
        inner_usage += it->DynamicMemoryUsage();
        if (previous) Assert(CompareMiningScoreWithTopology(previous->GetTx().GetWitnessHash(), it->GetTx().GetWitnessHash()));
        previous = &*it;

        const CTransaction& tx{it->GetTx()};
        std::set<Txid> parents;
        for (const CTxIn& in : tx.vin) {
            if (const auto parent{mapTx.find(in.prevout.hash)}; parent != mapTx.end()) {
                const CTransaction& parent_tx{parent->GetTx()};
                Assert(parent_tx.vout.size() > in.prevout.n && !parent_tx.vout[in.prevout.n].IsNull());
                parents.insert(parent_tx.GetHash());
            }
            // Parents precede children in this order, so their outputs are there by now. An output
            // spent by an earlier transaction is missing, which also exposes double spends.
            Assert(mempool_duplicate.HaveCoin(in.prevout));
            const auto spent{mapNextTx.find(&in.prevout)};
            Assert(spent != mapNextTx.end());
            // Compares addresses, not values: the key has to lie in this very transaction, so that
            // it lives as long as the entry.
            Assert(spent->first == &in.prevout);
            Assert(spent->second == it);
        }
        std::vector<Txid> pool_parents;
        for (const CTxMemPoolEntry* parent : PoolParents(*it)) pool_parents.push_back(parent->GetTx().GetHash());
        Assert(std::vector<Txid>(parents.begin(), parents.end()) == pool_parents);
        std::set<Txid> children;
        for (const txiter child : SpendersOf(tx.GetHash())) {
            Assert(mapTx.count(child->GetTx().GetHash()) != 0);
            children.insert(child->GetTx().GetHash());
        }
        std::vector<Txid> pool_children;
        for (const CTxMemPoolEntry* child : PoolChildren(*it)) pool_children.push_back(child->GetTx().GetHash());
        Assert(std::vector<Txid>(children.begin(), children.end()) == pool_children);

        Assert(!tx.IsCoinBase());
        TxValidationState state;
        CAmount txfee{0};
        Assert(Consensus::CheckTxInputs(tx, state, mempool_duplicate, static_cast<int>(spend_height), txfee));
        for (const CTxIn& in : tx.vin) mempool_duplicate.SpendOutput(in.prevout);
        AddTransactionCoins(mempool_duplicate, tx, MEMPOOL_HEIGHT);
    }
    for (const auto& [outpoint, spender] : mapNextTx) {
        Assert(mapTx.count(spender->GetTx().GetHash()) != 0);
    }
    // The last point is reached only by the last transaction, after which the loop makes no
    // further step, so cursor must still stand on it.
    Assert(cursor == std::prev(diagram.end()) || (sorted.empty() && cursor == diagram.begin()));
    Assert(totalTxSize == check_total);
    Assert(m_total_fee == check_fee);
    Assert(cachedInnerUsage == inner_usage);
    Assert(diagram.back().fee == check_fee_with_delta && diagram.back().size == check_weight);
}

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& mempool) : CCoinsViewBacked{base}, m_pool{mempool} {}

// Looks in the temporary coins, then the pool, then base. An index beyond the outputs of a pool
// transaction ends the search without asking base, since that output cannot exist.
std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto it{m_temp_coins.find(outpoint)}; it != m_temp_coins.end()) return it->second;
    {
        // The lock get takes, without get's shared-pointer copy: the entry is read in place.
        std::lock_guard lock{m_pool.m_pool_mutex};
        if (const CTxMemPoolEntry* entry{m_pool.GetEntry(outpoint.hash)}) {
            const std::vector<CTxOut>& outputs{entry->GetTx().vout};
            if (outpoint.n >= outputs.size()) return std::nullopt;
            // m_pool_served collects the outpoints answered from the pool rather than from base;
            // temporary coins are entered when they are added.
            m_pool_served.insert(outpoint);
            return Coin{outputs[outpoint.n], POOL_COIN_HEIGHT, false};
        }
    }
    return base->GetCoin(outpoint);
}

// try_emplace keeps a coin already there, so adding the same transaction twice changes nothing.
void CCoinsViewMemPool::AddTemporaryCoins(const CTransactionRef& tx)
{
    for (uint32_t n{0}; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_temp_coins.try_emplace(outpoint, tx->vout[n], POOL_COIN_HEIGHT, false);
        m_pool_served.insert(outpoint);
    }
}

// Both containers are emptied together, which also forgets what GetCoin had recorded for pool
// transactions.
void CCoinsViewMemPool::ClearTemporaryCoins()
{
    m_temp_coins.clear();
    m_pool_served.clear();
}
