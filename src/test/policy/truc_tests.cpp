/*
 * Runs TrucSingleChecks, TrucPackageChecks and FindPackageParentIndexes on small hand-built
 * transaction graphs and compares rejection texts word for word. For the two checks, a test builds
 * its transactions through TrucPool, stores some of them with AddAll, asks Parents for the pool
 * entries a candidate spends, and passes these to the check while holding the pool mutex. Parents
 * takes that mutex itself, so the tests call it before they lock. An empty expected message in a
 * case table stands for a pass.
 */
#include <policy/truc.h>

#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace mempool_test;

// The txid covers the version, so the rebuilt transaction has a different hash from tx. Children
// have to spend the returned transaction, not the one passed in.
CTransactionRef WithVersion(const CTransactionRef& tx, uint32_t version)
{
    CMutableTransaction mtx{*tx};
    mtx.version = version;
    return MakeTransactionRef(std::move(mtx));
}

std::string Ids(const CTransactionRef& tx) { return tx->GetHash().ToString() + " (wtxid=" + tx->GetWitnessHash().ToString() + ")"; }
std::string TooManyAncestors(const CTransactionRef& tx) { return "tx " + Ids(tx) + " would have too many ancestors"; }
std::string DescendantLimit(const CTransactionRef& tx) { return "tx " + Ids(tx) + " would exceed descendant count limit"; }

struct TrucPool {
    PoolWithSignals env;
    // Refers to the pool inside env, so env must stay declared above it: members are initialised
    // in declaration order.
    CTxMemPool& pool{*env.pool};
    TxMaker maker;

    /** A transaction of the given version spending output 0 of each parent (fresh outpoint if none). */
    CTransactionRef Make(uint32_t version, const std::vector<CTransactionRef>& parents, uint32_t outputs = 2)
    {
        std::vector<COutPoint> inputs;
        // Output 0 is fixed, so two children made here from one parent spend the same outpoint.
        // Tests that need siblings side by side call maker.Spend with output 1 or 2 instead. The
        // inputs keep the order of parents.
        for (const CTransactionRef& parent : parents) inputs.emplace_back(parent->GetHash(), 0);
        if (inputs.empty()) inputs.push_back(maker.FreshOutpoint());
        return WithVersion(maker.Spend(inputs, outputs, true), version);
    }
    // Finds the direct parents of tx in the pool. It stages tx in a changeset that is not applied
    // here, walks the staged ancestors and keeps those that an input names. Parents that exist
    // only in a package do not show up in the result.
    CTxMemPool::Entries Parents(const CTransactionRef& tx)
    {
        // Taken before the changeset is opened, so on return the changeset is destroyed while the
        // mutex is still held.
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        const CTxMemPool::txiter it{changeset->StageEntry(tx, 0, 0, 1, pool.CurrentSequence(), false, 0, {})};
        CTxMemPool::Entries parents;
        for (const CTxMemPool::txiter& ancestor : changeset->StagedAncestors(it)) {
            // An ancestor further up is dropped here: for a transaction spending v3_with_parent,
            // which itself spends v3c, only v3_with_parent is kept.
            if (std::any_of(tx->vin.cbegin(), tx->vin.cend(), [&](const CTxIn& in) { return in.prevout.hash == ancestor->GetTx().GetHash(); })) {
                parents.push_back(pool.GetEntry(ancestor->GetTx().GetHash()));
            }
        }
        return parents;
    }
};

} // namespace

TEST(TrucSingleChecks, InheritanceSizeAndAncestors)
{
    TrucPool t;
    const CTransactionRef v3a{t.Make(3, {})}, v3b{t.Make(3, {})}, v3c{t.Make(3, {})};
    const CTransactionRef v2a{t.Make(2, {})}, v2b{t.Make(2, {})};
    const CTransactionRef v3_with_parent{t.Make(3, {v3c})};
    AddAll(t.pool, {v3a, v3b, v3c, v2a, v2b, v3_with_parent});
    // v2_on_v3 spends v3a and then v3b, but the expected message names the parent with the lower
    // hash, whatever the input order. Hashes are not known in advance, so the test works out which
    // one that is.
    const CTransactionRef& first_v3{v3a->GetHash() < v3b->GetHash() ? v3a : v3b};

    const CTransactionRef lone{t.Make(3, {})};
    const CTransactionRef three_parents{t.Make(3, {v3a, v3b, v3c})};
    const CTransactionRef v2_on_v3{t.Make(2, {v3a, v3b})};
    const CTransactionRef v3_on_v2{t.Make(3, {v2a})};
    const CTransactionRef two_parents{t.Make(3, {v3a, v3b})};
    const CTransactionRef grandchild{t.Make(3, {v3_with_parent})};
    const CTransactionRef child{t.Make(3, {v3a})};
    const CTransactionRef v2_on_v2{t.Make(2, {v2a, v2b})};
    struct Case {
        const char* name;
        CTransactionRef tx;
        // Handed to the check separately from tx, so the limits can be probed at 10000 and 10001,
        // or 1000 and 1001, without building transactions of that size.
        int64_t vsize;
        std::string message; //!< empty: passes
    };
    // The order of the checks matters where a case breaks two rules. three_parents at 20000 is
    // both too big and has too many parents, and the size message must win. The 1000 limit applies
    // only to a version 3 transaction with an unconfirmed parent; lone passes at 10000.
    const Case cases[] = {
        {"10000 vB alone", lone, 10000, ""},
        {"10001 vB", lone, 10001, "version=3 tx " + Ids(lone) + " is too big: 10001 > 10000 virtual bytes"},
        {"size before ancestors", three_parents, 20000, "version=3 tx " + Ids(three_parents) + " is too big: 20000 > 10000 virtual bytes"},
        {"v2 spends v3", v2_on_v3, 100, "non-version=3 tx " + Ids(v2_on_v3) + " cannot spend from version=3 tx " + Ids(first_v3)},
        {"v3 spends v2", v3_on_v2, 100, "version=3 tx " + Ids(v3_on_v2) + " cannot spend from non-version=3 tx " + Ids(v2a)},
        {"two parents", two_parents, 100, TooManyAncestors(two_parents)},
        {"parent with a parent", grandchild, 100, TooManyAncestors(grandchild)},
        {"child of 1000 vB", child, 1000, ""},
        {"child of 1001 vB", child, 1001, "version=3 child tx " + Ids(child) + " is too big: 1001 > 1000 virtual bytes"},
        {"v2 on v2 of any size", v2_on_v2, 500000, ""},
    };
    for (const Case& c : cases) {
        const CTxMemPool::Entries parents{t.Parents(c.tx)};
        std::lock_guard lock{t.pool.m_pool_mutex};
        const auto result{TrucSingleChecks(t.pool, c.tx, parents, {}, c.vsize)};
        if (c.message.empty()) {
            EXPECT_EQ(result, std::nullopt) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->first, c.message) << c.name;
            // The second member carries a sibling that could be replaced. None of the failures in
            // this table offers one.
            EXPECT_EQ(result->second, nullptr) << c.name;
        }
    }
}

TEST(TrucSingleChecks, SiblingOnlyForALoneChild)
{
    TrucPool t;
    // Three outputs let c1, c2 and c3 spend 0, 1 and 2 without conflicting with each other.
    const CTransactionRef p{t.Make(3, {}, 3)};
    const CTransactionRef c1{t.Make(3, {p})};
    AddAll(t.pool, {p, c1});
    const CTransactionRef c2{WithVersion(t.maker.Spend({COutPoint{p->GetHash(), 1}}), 3)};
    const CTxMemPool::Entries parents{t.Parents(c2)};
    {
        std::lock_guard lock{t.pool.m_pool_mutex};
        const auto result{TrucSingleChecks(t.pool, c2, parents, {}, 100)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->first, DescendantLimit(p));
        EXPECT_EQ(result->second, c1);
        // With c1 listed as a conflict it no longer counts as a child of p, so c2 takes its place
        // and the limit of one child holds.
        EXPECT_EQ(TrucSingleChecks(t.pool, c2, parents, {c1->GetHash()}, 100), std::nullopt);
    }
    // Two children already: no single sibling to offer.
    AddAll(t.pool, {c2});
    const CTransactionRef c3{WithVersion(t.maker.Spend({COutPoint{p->GetHash(), 2}}), 3)};
    const CTxMemPool::Entries c3_parents{t.Parents(c3)};
    std::lock_guard lock{t.pool.m_pool_mutex};
    const auto result{TrucSingleChecks(t.pool, c3, c3_parents, {}, 100)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, DescendantLimit(p));
    // AddAll stored c2 although the check had refused it next to c1, so p now has two children in
    // the pool.
    EXPECT_EQ(result->second, nullptr);
}

TEST(TrucPackageChecks, PackageAndPoolParents)
{
    TrucPool t;
    const CTransactionRef pool_parent{t.Make(3, {})};
    const CTransactionRef pool_v2{t.Make(2, {})};
    const CTransactionRef pool_grandparent{t.Make(3, {})};
    const CTransactionRef pool_child_of_grandparent{t.Make(3, {pool_grandparent})};
    const CTransactionRef pool_with_child{t.Make(3, {}, 3)};
    const CTransactionRef pools_child{t.Make(3, {pool_with_child})};
    AddAll(t.pool, {pool_parent, pool_v2, pool_grandparent, pool_child_of_grandparent, pool_with_child, pools_child});

    // From here on nothing is added to the pool; these transactions reach the check only through
    // the package of a case.
    const CTransactionRef p{t.Make(3, {}, 3)};
    const CTransactionRef c1{t.Make(3, {p})};
    const CTransactionRef c2{WithVersion(t.maker.Spend({COutPoint{p->GetHash(), 1}}), 3)};
    const CTransactionRef c{t.Make(3, {p})};
    const CTransactionRef g{t.Make(3, {c})};
    const CTransactionRef two_kinds{t.Make(3, {pool_parent, p})};
    const CTransactionRef on_deep{t.Make(3, {pool_child_of_grandparent})};
    const CTransactionRef p2{t.Make(2, {})};
    const CTransactionRef v3_on_v2{t.Make(3, {p2})};
    const CTransactionRef v2_child{t.Make(2, {pool_parent, p})};
    // Output 0 of pool_with_child is already spent by pools_child in the pool, so this sibling
    // takes output 1.
    const CTransactionRef second_child{WithVersion(t.maker.Spend({COutPoint{pool_with_child->GetHash(), 1}}), 3)};
    struct Case {
        const char* name;
        Package package;
        CTransactionRef tx;
        std::string message;
    };
    // The message may name a transaction other than the one checked. With {p, c, g} the check runs
    // on c, which is fine towards p, but its child g would have both c and p as ancestors, so the
    // text names g.
    const Case cases[] = {
        {"second child in the package", {p, c1, c2}, c1, DescendantLimit(p)},
        {"pool and package parent", {p, two_kinds}, two_kinds, TooManyAncestors(two_kinds)},
        {"pool parent with an ancestor", {on_deep}, on_deep, TooManyAncestors(on_deep)},
        {"grandchild in the package", {p, c, g}, c, TooManyAncestors(g)},
        {"v3 child of a v2 package parent", {p2, v3_on_v2}, v3_on_v2,
         "version=3 tx " + Ids(v3_on_v2) + " cannot spend from non-version=3 tx " + Ids(p2)},
        {"v2 child names the pool parent first", {p, v2_child}, v2_child,
         "non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " + Ids(pool_parent)},
        {"pool parent with a pool child", {second_child}, second_child, DescendantLimit(pool_with_child)},
        {"lone child", {p, c}, c, ""},
    };
    for (const Case& k : cases) {
        // Holds pool parents only. For two_kinds that is pool_parent, and the check has to find p
        // in the package itself to arrive at two parents.
        const CTxMemPool::Entries parents{t.Parents(k.tx)};
        std::lock_guard lock{t.pool.m_pool_mutex};
        const auto result{TrucPackageChecks(t.pool, k.tx, 100, k.package, parents)};
        EXPECT_EQ(result.value_or(""), k.message) << k.name;
    }
}

TEST(FindPackageParentIndexes, AscendingAndStopsAtTheTransaction)
{
    TrucPool t;
    const CTransactionRef a{t.Make(3, {})}, b{t.Make(3, {})};
    const CTransactionRef child{t.Make(3, {b, a})};
    const CTransactionRef later{t.Make(3, {})};
    // A later transaction that the child spends is not a package parent.
    const CTransactionRef child_of_later{t.Make(3, {a, later})};
    // The child spends b before a, yet the result is {0, 1}: indexes follow package positions, not
    // input order.
    EXPECT_EQ(FindPackageParentIndexes({a, b, child}, child), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(FindPackageParentIndexes({a, child_of_later, later}, child_of_later), (std::vector<size_t>{0}));
    EXPECT_TRUE(FindPackageParentIndexes({child}, child).empty());
}
