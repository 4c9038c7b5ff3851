/*
 * Tests the two policy rules for dust outputs that are meant to be spent at once: a transaction
 * with dust must pay no fee, and a child must spend all the dust of its unconfirmed parents.
 * TxWith builds the transactions from chosen inputs and output values, so a value alone decides
 * whether an output is dust. In the spending test, one parent travels in the package and the other
 * sits in the pool, which covers both places where a parent can be found.
 */
#include <policy/ephemeral_dust.h>

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <test/util/policy_fixtures.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 3 per vbyte. A witness key hash output takes 31 bytes and its later spend is counted as 67, so
// the limit is 98 × 3 = 294.
const CFeeRate DUST_RATE{3000, 1000};

CScript KeyHashProgram() { return CScript{} << OP_0 << std::vector<unsigned char>(20, 1); }

/** Outputs of the given values to witness key hashes (294 and above is not dust). */
CTransactionRef TxWith(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& values)
{
    CMutableTransaction tx;
    for (const COutPoint& prevout : inputs) {
        tx.vin.emplace_back(prevout);
        // Without witness data both ids would be equal, and a test could not tell whether the
        // right one was reported.
        tx.vin.back().scriptWitness.stack = {{0x01}}; // a wtxid unlike the txid
    }
    for (CAmount value : values) tx.vout.emplace_back(value, KeyHashProgram());
    return MakeTransactionRef(std::move(tx));
}

std::string DustNotSpent(const CTransactionRef& child)
{
    return "tx " + child->GetHash().ToString() + " (wtxid=" + child->GetWitnessHash().ToString() +
           ") did not spend parent's ephemeral dust";
}

} // namespace

TEST(CheckEphemeralDustFee, DustOnlyWithoutAnyFee)
{
    // The pair differs only in the first output: 0 is dust, while 294 sits exactly on the limit
    // and is not.
    const CTransactionRef dusty{TxWith({SeededOutpoint(1)}, {0, 10'000})};
    const CTransactionRef clean{TxWith({SeededOutpoint(1)}, {294, 10'000})};
    struct Case {
        const char* name;
        const CTransactionRef& tx;
        CAmount base_fee, modified_fee;
        bool passes;
    };
    // The prioritised case pays a base fee of 0 but has a modified fee of 1000 and still fails, so
    // a zero base fee alone is not enough.
    const Case cases[] = {
        {"dust, zero fees", dusty, 0, 0, true},
        {"dust, base fee 1", dusty, 1, 1, false},
        {"dust, prioritised", dusty, 0, 1000, false},
        {"no dust, any fee", clean, 5000, 7000, true},
    };
    for (const Case& c : cases) {
        TxValidationState state;
        EXPECT_EQ(CheckEphemeralDustFee(*c.tx, DUST_RATE, c.base_fee, c.modified_fee, state), c.passes) << c.name;
        if (c.passes) {
            EXPECT_TRUE(state.IsValid()) << c.name;
            continue;
        }
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD) << c.name;
        EXPECT_EQ(state.GetRejectReason(), "dust") << c.name;
        EXPECT_EQ(state.GetDebugMessage(), "tx with dust output must be 0-fee") << c.name;
    }
}

TEST(CheckEphemeralDustSpent, EveryChildSpendsEveryDustOutput)
{
    mempool_test::PoolWithSignals pool_holder{{}, /*with_signals=*/false};
    CTxMemPool& pool{*pool_holder.pool};
    // Dust at outputs 0 and 2 of each parent.
    const CTransactionRef parent{TxWith({SeededOutpoint(1)}, {0, 10'000, 100})};
    const CTransactionRef pool_parent{TxWith({SeededOutpoint(2)}, {0, 10'000, 100})};
    // Only pool_parent enters the pool; parent can be found solely through the package that
    // carries it.
    mempool_test::Add(pool, pool_parent, {.fee = 0});
    const COutPoint dust0{parent->GetHash(), 0}, plain{parent->GetHash(), 1}, dust2{parent->GetHash(), 2};

    const CTransactionRef spends_one{TxWith({dust0}, {10'000})};
    const CTransactionRef spends_both{TxWith({dust0, dust2}, {10'000})};
    const CTransactionRef spends_plain{TxWith({plain}, {10'000})};
    // Spends output 1 of the pool parent, leaving the dust at outputs 0 and 2 behind.
    const CTransactionRef leaves_pool_dust{TxWith({COutPoint{pool_parent->GetHash(), 1}}, {10'000})};
    const CTransactionRef confirmed_parent_child{TxWith({SeededOutpoint(3)}, {10'000})};

    struct Case {
        const char* name;
        Package package;
        CTransactionRef offender; //!< null: passes
    };
    // In the third case spends_both has already taken the dust, yet spends_plain still fails: each
    // child is judged by its own inputs. The confirmed parent is in neither the package nor the
    // pool, so there is no dust to look for. With a null entry the call passes, although
    // spends_one is an offender in the first case.
    const Case cases[] = {
        {"child spends one of two", {parent, spends_one}, spends_one},
        {"child spends both", {parent, spends_both}, nullptr},
        {"second child spends only a plain output", {parent, spends_both, spends_plain}, spends_plain},
        {"pool parent's dust left", {leaves_pool_dust}, leaves_pool_dust},
        {"confirmed parent", {confirmed_parent_child}, nullptr},
        {"empty reference", {parent, nullptr, spends_one}, nullptr},
    };
    for (const Case& c : cases) {
        TxValidationState state;
        // Starts out null and must stay so on success; on failure it names the child, not the
        // parent.
        Wtxid wtxid;
        const bool passes{CheckEphemeralDustSpent(c.package, DUST_RATE, pool, state, wtxid)};
        EXPECT_EQ(passes, c.offender == nullptr) << c.name;
        if (passes) {
            EXPECT_TRUE(state.IsValid()) << c.name;
            EXPECT_TRUE(wtxid.IsNull()) << c.name;
            continue;
        }
        EXPECT_EQ(wtxid, c.offender->GetWitnessHash()) << c.name;
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_MEMPOOL_RULE) << c.name;
        EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends") << c.name;
        EXPECT_EQ(state.GetDebugMessage(), DustNotSpent(c.offender)) << c.name;
    }
}
