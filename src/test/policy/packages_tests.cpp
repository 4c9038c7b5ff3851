/*
 * Pins the package policy checks: which failure CheckPackageWellFormed reports first, topological
 * order, one-child-with-parents shapes, disjoint inputs and the package hash. Packages are built
 * from small transactions whose seeded outpoints and parent outputs decide which of them conflict
 * and which depend on each other. The tests with many cases keep inputs and expected answers in a
 * table and run one loop over it, printing the row's name on a mismatch. The tests share no state,
 * since the helpers build fresh transactions on each call.
 */
#include <policy/packages.h>

#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <test/util/policy_fixtures.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

/** A transaction spending `inputs`, with two outputs; lock_time tells otherwise equal ones apart. */
CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    for (const COutPoint& prevout : inputs) tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(10'000, PayToKeyHash());
    tx.vout.emplace_back(20'000, PayToKeyHash(0x22));
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

// Different seeds spend different outpoints, so results built from distinct seeds do not conflict.
CTransactionRef MakeTxOfWeight(uint32_t seed, int32_t weight)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(SeededOutpoint(seed));
    PadToWeight(tx, weight);
    return MakeTransactionRef(std::move(tx));
}

// A MakeTx parent has outputs 0 and 1, so two children can spend it without conflicting.
COutPoint OutputOf(const CTransactionRef& tx, uint32_t index = 0) { return COutPoint{tx->GetHash(), index}; }

// The loop index serves as the seed, so no two of the transactions share an outpoint. A weight of
// 0 means no padding.
Package IndependentTxs(uint32_t count, int32_t weight = 0)
{
    Package package;
    for (uint32_t i = 0; i < count; ++i) package.push_back(weight ? MakeTxOfWeight(i, weight) : MakeTx({SeededOutpoint(i)}));
    return package;
}

// Hashes the raw wtxid bytes in the order given, without sorting, so the caller spells out the
// order it expects GetPackageHash to use.
uint256 Sha256Of(const std::vector<const Wtxid*>& wtxids)
{
    CSHA256 hasher;
    for (const Wtxid* wtxid : wtxids) hasher.Write(wtxid->begin(), wtxid->size());
    uint256 hash;
    hasher.Finalize(hash.begin());
    return hash;
}

} // namespace

TEST(CheckPackageWellFormed, FirstFailureDecides)
{
    const CTransactionRef parent{MakeTx({SeededOutpoint(1)})};
    const CTransactionRef child{MakeTx({OutputOf(parent)})};
    // Spends the same outpoint as `parent`, but lock time 7 gives it another txid, so the pair is
    // a conflict and not a duplicate.
    const CTransactionRef rival{MakeTx({SeededOutpoint(1)}, 7)};
    struct Case {
        const char* name;
        Package package;
        std::string reason; //!< empty: well formed
    };
    // 26 transactions of weight 20'000 add up to 520'000 and break both limits; the count is what
    // gets reported. The weight limit applies to the sum, 202'000 + 202'001 = 404'001, yet a lone
    // transaction of 500'000 passes. A transaction without inputs is reported as a conflict, while
    // one that repeats an outpoint within itself is accepted here.
    const Case cases[] = {
        {"25 transactions", IndependentTxs(25), ""},
        {"26 transactions, also too heavy", IndependentTxs(26, 20'000), "package-too-many-transactions"},
        {"total weight 404000", {MakeTxOfWeight(1, 202'000), MakeTxOfWeight(2, 202'000)}, ""},
        {"total weight 404001", {MakeTxOfWeight(1, 202'000), MakeTxOfWeight(2, 202'001)}, "package-too-large"},
        {"one transaction of weight 500000", {MakeTxOfWeight(1, 500'000)}, ""},
        {"the same transaction twice", {parent, parent}, "package-contains-duplicates"},
        {"child before parent", {child, parent}, "package-not-sorted"},
        {"parent then child", {parent, child}, ""},
        {"two spend one outpoint", {parent, rival}, "conflict-in-package"},
        {"no inputs", {parent, MakeTx({})}, "conflict-in-package"},
        {"one spends an outpoint twice", {MakeTx({SeededOutpoint(3), SeededOutpoint(3)})}, ""},
        {"empty", {}, ""},
    };
    for (const Case& c : cases) {
        PackageValidationState state;
        // Preloads the state, so that the expectations below can tell an untouched state from one
        // that was written to.
        state.Invalid(PackageValidationResult::PACKAGE_TX, "earlier", "kept");
        const bool well_formed{CheckPackageWellFormed(c.package, state)};
        EXPECT_EQ(well_formed, c.reason.empty()) << c.name;
        if (well_formed) {
            EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_TX) << c.name;
            EXPECT_EQ(state.GetRejectReason(), "earlier") << c.name;
            EXPECT_EQ(state.GetDebugMessage(), "kept") << c.name;
            continue;
        }
        // A failure replaces all three preloaded values, the debug text with an empty one.
        EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), "") << c.name;
    }
}

TEST(IsTopologicallySorted, EmptiesTheIdSetWhenSorted)
{
    const CTransactionRef a{MakeTx({SeededOutpoint(1)})};
    const CTransactionRef b{MakeTx({OutputOf(a)})};
    const CTransactionRef c{MakeTx({OutputOf(b), OutputOf(a, 1)})};
    // The set has to start with the ids of the whole package. An id leaves it once its transaction
    // has been passed, so an input that spends an id still in the set points at a parent that
    // comes too late.
    std::unordered_set<Txid, SaltedTxidHasher> ids{a->GetHash(), b->GetHash(), c->GetHash()};
    EXPECT_TRUE(IsTopologicallySorted({a, b, c}, ids));
    EXPECT_TRUE(ids.empty());
    // c spends b, which still lies ahead of it in this order.
    EXPECT_FALSE(IsTopologicallySorted({a, c, b}));
    EXPECT_TRUE(IsTopologicallySorted({}));

}

TEST(IsOneChildWithParents, ShapesAndIndependentParents)
{
    const CTransactionRef a{MakeTx({SeededOutpoint(1)})};
    const CTransactionRef b{MakeTx({SeededOutpoint(2)})};
    const CTransactionRef b_spends_a{MakeTx({OutputOf(a, 1)})};
    const CTransactionRef unrelated{MakeTx({SeededOutpoint(3)})};
    const CTransactionRef child_of_a{MakeTx({OutputOf(a)})};
    const CTransactionRef child_of_ab{MakeTx({OutputOf(a), OutputOf(b)})};
    // b_spends_a took output 1 of `a`, so this child can take output 0 without a conflict.
    const CTransactionRef child_of_a_and_b_spending_a{MakeTx({OutputOf(a), OutputOf(b_spends_a)})};
    const CTransactionRef child_with_outside_parent{MakeTx({OutputOf(a), SeededOutpoint(4)})};
    struct Case {
        const char* name;
        Package package;
        bool with_parents, independent;
    };
    // The last transaction counts as the child and has to spend each one before it: [P, U, C]
    // fails because C does not spend U. A parent that spends another parent loses only the
    // independence.
    const Case cases[] = {
        {"one transaction", {a}, false, false},
        {"empty", {}, false, false},
        {"[P, C]", {a, child_of_a}, true, true},
        {"[A, B, C]", {a, b, child_of_ab}, true, true},
        {"[B, A, C]: parents in any order", {b, a, child_of_ab}, true, true},
        {"[A, B, C] with B spending A", {a, b_spends_a, child_of_a_and_b_spending_a}, true, false},
        {"[P, U, C]", {a, unrelated, child_of_a}, false, false},
        {"a further parent outside", {a, child_with_outside_parent}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsOneChildWithParents(c.package), c.with_parents) << c.name;
        EXPECT_EQ(IsOneChildWithIndependentParents(c.package), c.independent) << c.name;
    }
}

TEST(IsOneChildWithParentsDeathTest, NullElementStops)
{
    const CTransactionRef a{MakeTx({SeededOutpoint(1)})};
    // The statement runs in a child process, whose error output must contain the given text.
    EXPECT_DEATH(IsOneChildWithParents({a, nullptr}), "std::all_of");
}

TEST(PackageInputsDisjoint, InputlessAndSharedOutpoints)
{
    const CTransactionRef a{MakeTx({SeededOutpoint(1), SeededOutpoint(2)})};
    EXPECT_TRUE(PackageInputsDisjoint({a, MakeTx({SeededOutpoint(3)})}));
    // Outpoint 2 is the second input on both sides, so a comparison of first inputs alone would
    // miss the clash.
    EXPECT_FALSE(PackageInputsDisjoint({a, MakeTx({SeededOutpoint(3), SeededOutpoint(2)})}));
    EXPECT_FALSE(PackageInputsDisjoint({MakeTx({})}));
    EXPECT_TRUE(PackageInputsDisjoint({}));
}

TEST(GetPackageHash, OrderFreeHashOfSortedWtxids)
{
    // ToString prints the stored bytes in reverse: the leading 55 is byte 31 and the trailing e3
    // is byte 0, as the next two lines confirm.
    EXPECT_EQ(GetPackageHash({}).ToString(), "55b852781b9995a44c939b64e441ae2724b96f99c8f4fb9a141cfc9842c4b0e3");
    EXPECT_EQ(GetPackageHash({}).begin()[0], 0xe3);
    EXPECT_EQ(GetPackageHash({}).begin()[31], 0x55);

    const CTransactionRef a{MakeTx({SeededOutpoint(1)})};
    EXPECT_EQ(GetPackageHash({a}), Sha256Of({&a->GetWitnessHash()}));
    // A single wtxid is hashed as well, not passed through.
    EXPECT_NE(GetPackageHash({a}), a->GetWitnessHash().ToUint256());

    // Two wtxids whose first and last stored bytes disagree about the order: the last byte decides.
    CTransactionRef first{a};
    CTransactionRef second;
    // Lock times start at 1 because `first` was built with 0. Each step changes the wtxid, until
    // one is larger in byte 0 and smaller in byte 31.
    for (uint32_t lock_time = 1; !second; ++lock_time) {
        const CTransactionRef candidate{MakeTx({SeededOutpoint(1)}, lock_time)};
        const Wtxid& x{first->GetWitnessHash()};
        const Wtxid& y{candidate->GetWitnessHash()};
        if (x.begin()[0] < y.begin()[0] && x.begin()[31] > y.begin()[31]) second = candidate;
    }
    // `second` sorts before `first` by its last byte although its first byte is larger.
    const uint256 expected{Sha256Of({&second->GetWitnessHash(), &first->GetWitnessHash()})};
    // A sort from byte 0 upwards would put `first` in front and give another hash.
    EXPECT_EQ(GetPackageHash({first, second}), expected);
    EXPECT_EQ(GetPackageHash({second, first}), expected);
}
