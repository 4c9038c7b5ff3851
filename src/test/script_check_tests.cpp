/*
 * Tests when CheckInputScripts runs, defers or skips script checks, and how it reports a failure.
 * The fixture gives the cache a known salt, so ExpectedEntry can compute the key of a transaction
 * and its flags without the code under test; tests then look up or insert that key and see how
 * Check behaves. The remaining tests use caches of their own for the error classification, for
 * failing allocations and for the logged cache size.
 */
#include <script_check.h>

#include <consensus/validation.h>
#include <crypto/common.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <test/util/allocation_counter.h>
#include <test/util/cuckoo_keys.h>
#include <test/util/log_capture.h>
#include <test/util/p2wpkh_spends.h>
#include <validation_cache.h>

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr script_verify_flags CONSENSUS_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
// Pins the numeric value, since the flags are hashed into the cache key: bit 0, bit 11 and bit 17.
static_assert(CONSENSUS_FLAGS == 0x20801);

/** A cache of 8 script-execution entries with a known salt, so entries can be computed independently. */
class ScriptCheckCache : public ::testing::Test
{
protected:
    // Sizes are in bytes. An entry takes 32, so the first cache has 8 slots, few enough to aim at
    // a particular one.
    ValidationCache cache{8 * 32, 1 << 16};
    std::array<unsigned char, 64> salt{};
    P2wpkhSpends spends{2, 2};

    ScriptCheckCache()
    {
        for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
        // Starting from a new CSHA256 drops whatever had been written before; without that the
        // known salt would not be the whole prefix.
        cache.m_script_execution_cache_hasher = CSHA256{};
        cache.m_script_execution_cache_hasher.Write(salt.data(), salt.size());
    }

    // Hashes the 64 salt bytes, the witness hash and the flags as eight little-endian bytes.
    // 0x20801 goes in as 01 08 02 and five zeros. Using the witness hash gives a transaction with
    // another signature another entry.
    uint256 ExpectedEntry(const CTransaction& tx, script_verify_flags flags) const
    {
        std::array<unsigned char, 8> flag_bytes;
        WriteLE64(flag_bytes.data(), flags);
        uint256 entry;
        CSHA256{}.Write(salt.data(), salt.size()).Write(tx.GetWitnessHash().begin(), 32).Write(flag_bytes.data(), 8).Finalize(entry.begin());
        return entry;
    }

    // The transaction data ends with this call, so checks collected through here may be counted
    // but not run. A test that runs them keeps its own, as DeferredChecksRunNothingInline does.
    bool Check(const CTransaction& tx, TxValidationState& state, script_verify_flags flags, bool full_store,
               std::vector<CScriptCheck>* checks = nullptr)
    {
        PrecomputedTransactionData txdata;
        return CheckInputScripts(tx, state, spends.view, flags, true, full_store, txdata, cache, checks);
    }
};

} // namespace

// An entry vouches for every input, so it may be written only when all scripts have been run and
// passed in the call itself and the caller asked for storing.
TEST_F(ScriptCheckCache, StoresTheSaltedEntryOnlyAfterAFullInlinePass)
{
    const CTransaction& good{*spends.txs[0]};
    const uint256 entry{ExpectedEntry(good, CONSENSUS_FLAGS)};
    EXPECT_EQ(cache.ScriptExecutionCacheEntry(good, CONSENSUS_FLAGS), entry);
    TxValidationState state;

    std::vector<CScriptCheck> deferred;
    EXPECT_TRUE(Check(good, state, CONSENSUS_FLAGS, true, &deferred));
    // The second argument, false, makes this a plain lookup; true would also mark the entry for
    // removal.
    EXPECT_FALSE(cache.m_script_execution_cache.contains(entry, false)) << "deferred checks have not run yet";
    EXPECT_TRUE(Check(good, state, CONSENSUS_FLAGS, false));
    EXPECT_FALSE(cache.m_script_execution_cache.contains(entry, false)) << "not asked to store";
    const CTransactionRef bad{spends.WithBadSignature(0, 1)};
    EXPECT_FALSE(Check(*bad, state, CONSENSUS_FLAGS, true));
    EXPECT_FALSE(cache.m_script_execution_cache.contains(ExpectedEntry(*bad, CONSENSUS_FLAGS), false));

    // The failed call above left its verdict in state, so the passing call gets a new one.
    TxValidationState fresh;
    EXPECT_TRUE(Check(good, fresh, CONSENSUS_FLAGS, true));
    EXPECT_TRUE(fresh.IsValid());
    EXPECT_TRUE(cache.m_script_execution_cache.contains(entry, false));
    // The flags are part of the key.
    EXPECT_FALSE(cache.m_script_execution_cache.contains(ExpectedEntry(good, CONSENSUS_FLAGS | SCRIPT_VERIFY_NULLFAIL), false));
}

TEST_F(ScriptCheckCache, HitSkipsEveryCheck)
{
    // The signature is wrong, so any check that ran would fail.
    const CTransactionRef bad{spends.WithBadSignature(1, 0)};
    cache.m_script_execution_cache.insert(ExpectedEntry(*bad, CONSENSUS_FLAGS));
    TxValidationState state;
    std::vector<CScriptCheck> deferred;
    // Passes with nothing deferred although the signature is bad, so the answer can only come from
    // the inserted entry.
    EXPECT_TRUE(Check(*bad, state, CONSENSUS_FLAGS, true, &deferred));
    EXPECT_TRUE(deferred.empty());
    EXPECT_TRUE(Check(*bad, state, CONSENSUS_FLAGS, true));
    EXPECT_TRUE(state.IsValid());
    // The extra flag changes the key, the lookup misses, and the bad signature is found.
    EXPECT_FALSE(Check(*bad, state, CONSENSUS_FLAGS | SCRIPT_VERIFY_DERSIG, true)) << "other flags, other entry";
}

// Without full_store a hit also marks the entry as collectable, so that its slot can be reused;
// with it the entry must stay.
TEST_F(ScriptCheckCache, HitWithoutFullStoreMarksTheEntryCollectable)
{
    for (const bool full_store : {true, false}) {
        SCOPED_TRACE(full_store);
        const CTransaction& tx{*spends.txs[full_store ? 0 : 1]};
        const uint256 entry{ExpectedEntry(tx, CONSENSUS_FLAGS)};
        // Empties the cache for each round, so that nothing but the entry and the aimed key
        // compete for slots.
        cache.m_script_execution_cache.Setup(8);
        cache.m_script_execution_cache.insert(entry);
        TxValidationState state;
        EXPECT_TRUE(Check(tx, state, CONSENSUS_FLAGS, full_store));
        // A key aimed only at the entry's slot replaces it when collectable, else displaces it.
        cache.m_script_execution_cache.insert(KeyAt({FirstSlotOf(entry, 8)}, 8, 0));
        // This lookup has to come after the second insert: a collectable entry can still be found
        // until something overwrites it.
        EXPECT_EQ(cache.m_script_execution_cache.contains(entry, false), full_store);
    }
}

TEST_F(ScriptCheckCache, CoinbasePassesWithoutChecks)
{
    CMutableTransaction coinbase;
    // A single input with a null outpoint is what makes this a coinbase.
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vout.emplace_back(1, CScript{} << OP_FALSE);
    TxValidationState state;
    std::vector<CScriptCheck> deferred;
    PrecomputedTransactionData txdata;
    // The coins view is empty: a coinbase must not look anything up.
    EXPECT_TRUE(CheckInputScripts(CTransaction{coinbase}, state, CCoinsViewCache{&CoinsViewEmpty::Get()}, CONSENSUS_FLAGS, true,
                                  true, txdata, cache, &deferred));
    EXPECT_TRUE(deferred.empty());
}

// With a list given, the call returns true and leaves state valid even for a bad transaction; the
// verdict comes from running the collected checks.
TEST_F(ScriptCheckCache, DeferredChecksRunNothingInline)
{
    const CTransactionRef bad{spends.WithBadSignature(0, 1)};
    TxValidationState state;
    std::vector<CScriptCheck> deferred;
    PrecomputedTransactionData txdata;
    EXPECT_TRUE(CheckInputScripts(*bad, state, spends.view, CONSENSUS_FLAGS, true, true, txdata, cache, &deferred));
    EXPECT_TRUE(state.IsValid());
    ASSERT_EQ(deferred.size(), 2U);
    // A check returns an empty optional on success, so false means that input 0 passed. The bad
    // signature is on input 1.
    EXPECT_FALSE(deferred[0]());
    const std::optional<ScriptFailure> failure{deferred[1]()};
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, SCRIPT_ERR_EVAL_FALSE);
}

// One bad signature is judged under two flag sets. When a non-mandatory flag is in force the
// failure is a matter of policy, otherwise of consensus; the debug message is the same for both.
TEST(ScriptCheck, FailureIsPolicyOrConsensusByTheNonMandatoryMask)
{
    ValidationCache cache{1 << 16, 1 << 16};
    P2wpkhSpends spends{1, 1};
    const CTransactionRef bad{spends.WithBadSignature(0, 0)};
    const std::string debug{"input 0 of " + bad->GetHash().ToString() + " (wtxid " + bad->GetWitnessHash().ToString() +
                            "), spending " + bad->vin[0].prevout.hash.ToString() + ":0"};
    struct Case {
        script_verify_flags flags;
        TxValidationResult result;
        std::string reason;
    };
    // Without NULLFAIL the failed signature check just leaves false on the stack; with it the
    // non-empty failing signature is itself the error.
    const Case cases[]{
        {CONSENSUS_FLAGS, TxValidationResult::TX_CONSENSUS,
         "block-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)"},
        {CONSENSUS_FLAGS | SCRIPT_VERIFY_NULLFAIL, TxValidationResult::TX_NONSTANDARD,
         "mempool-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)"},
    };
    static_assert((SCRIPT_VERIFY_NULLFAIL & NonMandatoryScriptVerifyFlags) != 0);
    for (const Case& c : cases) {
        TxValidationState state;
        PrecomputedTransactionData txdata;
        EXPECT_FALSE(CheckInputScripts(*bad, state, spends.view, c.flags, true, true, txdata, cache));
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetDebugMessage(), debug);
    }
}

TEST(ScriptCheck, OutOfMemoryPassesThroughAndIsNeverAVerdict)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    ValidationCache cache{1 << 16, 1 << 16};
    P2wpkhSpends spends{1, 2};
    const CTransaction& tx{*spends.txs[0]};
    // Fail each allocation of the call in turn until the call makes none that fails.
    int throws{0};
    // n is the allocation to fail, counted from the start of the call. It grows by one per round
    // until the call needs fewer than n allocations and finishes undisturbed.
    for (uint64_t n = 1;; ++n) {
        PrecomputedTransactionData txdata;
        TxValidationState state;
        FailThreadAllocationAt(ThreadAllocationCount() + n);
        bool result{false};
        bool threw{false};
        try {
            // Both store arguments are false, so an attempt cut short leaves no cached result that
            // would let the next one skip work.
            result = CheckInputScripts(tx, state, spends.view, CONSENSUS_FLAGS, false, false, txdata, cache);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Disarms the failure before anything else allocates, the test framework included.
        FailThreadAllocationAt(0);
        if (threw) {
            ++throws;
            continue;
        }
        EXPECT_TRUE(result) << "allocation " << n << " turned into " << state.GetRejectReason();
        break;
    }
    // Shows that failures really were injected; a loop that ended in its first round would
    // otherwise pass.
    EXPECT_GT(throws, 10);
}

TEST(ValidationCache, LogsTheScriptExecutionCacheSize)
{
    // Must exist before the cache, whose constructor writes the message.
    LogCapture log;
    ASSERT_TRUE(log.started());
    ValidationCache cache{16 << 20, 1 << 20};
    // 16 MiB is 16777216 bytes, and at 32 bytes an entry that makes 524288.
    EXPECT_EQ(cache.m_script_execution_cache.size(), 524288U);
    EXPECT_EQ(log.Count("Using 16 MiB out of 16 MiB requested for script execution cache, able to store 524288 elements"), 1U);
}
