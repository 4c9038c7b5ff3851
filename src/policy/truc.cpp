/*
 * Holds version-3 transactions to a family of one parent and one child while unconfirmed.
 * TrucSingleChecks judges a transaction against the pool alone, TrucPackageChecks against the pool
 * and the other package members. Both return nothing when the rules hold and otherwise the message
 * of the first rule broken. Size and ancestor tests come before the look at siblings, because they
 * leave exactly one parent to examine.
 */
#include <policy/truc.h>

#include <tinyformat.h>
#include <util/transaction_hasher.h>

#include <algorithm>
#include <unordered_set>

namespace {

bool IsTruc(const CTransaction& tx) { return static_cast<int32_t>(tx.version) == TRUC_TX_VERSION; }

std::string Ids(const CTransaction& tx) { return tx.GetHash().ToString() + " (wtxid=" + tx.GetWitnessHash().ToString() + ")"; }

std::string SpendsAcrossVersions(const CTransaction& tx, const CTransaction& parent)
{
    return IsTruc(tx) ? tinyformat::FormatToString("version=3 tx %s cannot spend from non-version=3 tx %s", Ids(tx), Ids(parent))
                      : tinyformat::FormatToString("non-version=3 tx %s cannot spend from version=3 tx %s", Ids(tx), Ids(parent));
}

std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 tx %s is too big: %u > %u virtual bytes", Ids(tx), vsize, TRUC_MAX_TX_VSIZE);
}

std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 child tx %s is too big: %u > %u virtual bytes", Ids(tx), vsize,
                                      TRUC_MAX_CHILD_VSIZE);
}

std::string TooManyAncestors(const CTransaction& tx) { return "tx " + Ids(tx) + " would have too many ancestors"; }

std::string DescendantLimit(const Txid& txid, const Wtxid& wtxid)
{
    return tinyformat::FormatToString("tx %s (wtxid=%s) would exceed descendant count limit", txid.ToString(), wtxid.ToString());
}

} // namespace

std::optional<std::pair<std::string, CTransactionRef>> TrucSingleChecks(const CTxMemPool& pool, const CTransactionRef& ptx,
                                                                        const CTxMemPool::Entries& mempool_parents,
                                                                        const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx{*ptx};
    const auto violation{[](std::string message) { return std::pair{std::move(message), CTransactionRef{}}; }};
    const bool truc{IsTruc(tx)};
    // Finds a parent on the other side of the version divide, in either direction. As the parents
    // are in txid order, the lowest such txid is the one reported.
    const auto mixed{std::find_if(mempool_parents.cbegin(), mempool_parents.cend(),
                                  [&](const CTxMemPoolEntry* parent) { return IsTruc(parent->GetTx()) != truc; })};
    if (mixed != mempool_parents.cend()) return violation(SpendsAcrossVersions(tx, (*mixed)->GetTx()));
    // Other versions are bound only by the ban on mixing.
    if (!truc) return std::nullopt;

    if (vsize > TRUC_MAX_TX_VSIZE) return violation(TooBig(tx, vsize));
    // Two parents give 2 + 1 = 3, over the limit of 2. Past this line there is at most one parent,
    // which is why front() below is the whole list.
    if (mempool_parents.size() + 1 > TRUC_MAX_ANCESTOR_COUNT) return violation(TooManyAncestors(tx));
    if (mempool_parents.empty()) return std::nullopt;

    const CTxMemPoolEntry& parent{*mempool_parents.front()};
    // AncestorCount includes the entry itself: a parent without ancestors gives 1 + 1 = 2 and
    // passes, one with a parent of its own gives 3.
    if (pool.AncestorCount(parent) + 1 > TRUC_MAX_ANCESTOR_COUNT) return violation(TooManyAncestors(tx));
    if (vsize > TRUC_MAX_CHILD_VSIZE) return violation(ChildTooBig(tx, vsize));

    // Dereferenced unchecked, so the parent must still be in the pool.
    const CTxMemPool::txiter parent_it{*pool.GetIter(parent.GetTx().GetHash())};
    CTxMemPool::setEntries descendants;
    pool.CollectDescendants(parent_it, descendants);
    // The collected set contains the parent too; without the erase it would be counted as its own
    // child.
    descendants.erase(parent_it);
    // A child that this transaction conflicts with directly is about to be replaced, which frees
    // its place.
    const bool child_replaced{std::any_of(descendants.cbegin(), descendants.cend(), [&](const CTxMemPool::txiter& it) {
        return direct_conflicts.contains(it->GetTx().GetHash());
    })};
    if (descendants.empty() || child_replaced) return std::nullopt;

    // One child with no other unconfirmed parent may be evicted in favour of this one.
    CTransactionRef sibling;
    if (descendants.size() + 1 == TRUC_MAX_ANCESTOR_COUNT) {
        const CTxMemPool::txiter child{*descendants.begin()};
        // A count of 2 is the child and this parent. A child with a further unconfirmed parent
        // counts 3 or more and is not offered, and neither is any when the parent already has
        // several descendants.
        if (pool.AncestorCount(*child) == TRUC_MAX_ANCESTOR_COUNT) sibling = child->GetSharedTx();
    }
    return std::pair{DescendantLimit(parent.GetTx().GetHash(), parent.GetTx().GetWitnessHash()), sibling};
}

std::vector<size_t> FindPackageParentIndexes(const Package& package, const CTransactionRef& ptx)
{
    // A set, so a parent whose outputs are spent by several inputs is still listed once.
    std::unordered_set<Txid, SaltedTxidHasher> parent_txids;
    for (const CTxIn& txin : ptx->vin) parent_txids.insert(txin.prevout.hash);
    std::vector<size_t> indexes;
    // Compares pointers, so ptx must be the very object held in the package. Stopping there misses
    // no parent, because parents come first.
    for (size_t i{0}; i < package.size() && package[i] != ptx; ++i) {
        if (parent_txids.contains(package[i]->GetHash())) indexes.push_back(i);
    }
    return indexes;
}

std::optional<std::string> TrucPackageChecks(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                             const Package& package, const CTxMemPool::Entries& mempool_parents)
{
    const CTransaction& tx{*ptx};
    const std::vector<size_t> package_parents{FindPackageParentIndexes(package, ptx)};

    if (!IsTruc(tx)) {
        for (const CTxMemPoolEntry* parent : mempool_parents) {
            if (IsTruc(parent->GetTx())) return SpendsAcrossVersions(tx, parent->GetTx());
        }
        for (const size_t index : package_parents) {
            if (IsTruc(*package[index])) return SpendsAcrossVersions(tx, *package[index]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_TX_VSIZE) return TooBig(tx, vsize);
    // Pool and package parents share one limit: one of each gives 1 + 1 + 1 = 3 and fails.
    if (mempool_parents.size() + package_parents.size() + 1 > TRUC_MAX_ANCESTOR_COUNT) return TooManyAncestors(tx);
    if (mempool_parents.size() == 1 &&
        pool.AncestorCount(*mempool_parents.front()) + package_parents.size() + 1 > TRUC_MAX_ANCESTOR_COUNT) {
        return TooManyAncestors(tx);
    }
    // Without a parent there is nothing more to test. Package children of this transaction are
    // judged when the function is called for them.
    if (mempool_parents.empty() && package_parents.empty()) return std::nullopt;
    if (vsize > TRUC_MAX_CHILD_VSIZE) return ChildTooBig(tx, vsize);

    // Exactly one parent is left here, from the pool or from the package.
    const CTransaction& parent{mempool_parents.empty() ? *package[package_parents.front()] : mempool_parents.front()->GetTx()};
    // The count includes the parent itself, so above 1 means it already has a descendant in the
    // pool. A package parent has no pool entry to ask.
    const bool parent_has_pool_child{!mempool_parents.empty() && pool.DescendantTotals(*mempool_parents.front()).count > 1};
    if (!IsTruc(parent)) return SpendsAcrossVersions(tx, parent);

    // Looks at the whole package, before and after ptx. Another spender of the parent is a second
    // child; a spender of ptx would be a third generation, so that message names the other
    // transaction.
    for (const CTransactionRef& other : package) {
        if (other == ptx) continue;
        for (const CTxIn& txin : other->vin) {
            if (txin.prevout.hash == parent.GetHash()) return DescendantLimit(parent.GetHash(), parent.GetWitnessHash());
            if (txin.prevout.hash == tx.GetHash()) return TooManyAncestors(*other);
        }
    }
    // No conflicts are passed in, so an existing pool child is not excused as it can be in
    // TrucSingleChecks.
    if (parent_has_pool_child) return DescendantLimit(parent.GetHash(), parent.GetWitnessHash());
    return std::nullopt;
}
