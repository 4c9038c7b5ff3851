/*
 * Checks the rules that need chain or coin context: absolute and relative lock times, input values
 * and fees, and signature operation cost. Lock tests run on a chain with evenly spaced blocks, so
 * expected heights and times can be worked out by hand. Coin tests fill a cache over an empty
 * view, which means a coin exists only if the test inserted it. A computed lock is a pair of the
 * last height and last median time at which the transaction is still held back, with -1 for no
 * limit. Death tests cover inputs that break a caller's duty.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <test/script/script_test_util.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

Txid PrevoutTxid(unsigned char byte)
{
    std::vector<unsigned char> bytes(32, byte);
    return Txid::FromUint256(uint256{bytes});
}

/** A spend of `inputs` outpoints (txid 0x01.., index i) with the given sequences. */
CMutableTransaction Spending(std::vector<uint32_t> sequences, uint32_t version = 2, uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    // The default version of 2 is the lowest for which relative locks apply, so tests of older
    // behaviour must pass a version.
    tx.version = version;
    tx.nLockTime = lock_time;
    for (uint32_t i = 0; i < sequences.size(); ++i) tx.vin.emplace_back(PrevoutTxid(0x01), i, CScript{}, sequences[i]);
    tx.vout.emplace_back(1, CScript{} << OP_TRUE);
    return tx;
}

/** Blocks 512 s apart, so one time-lock unit is one block of median time past. */
class SequenceLockChain : public ::testing::Test
{
protected:
    TestBlockTree tree;
    // The initializer uses tree, and members are initialized in declaration order, so tree has to
    // stay declared first.
    CBlockIndex* tip{tree.Extend(nullptr, 201, 512)};
    // The ancestor is dereferenced without a check, so the height must be one the chain contains.
    CBlockIndex& At(int height) { return *tip->GetAncestor(height); }
};

} // namespace

TEST(IsTxFinal, ComparesLockTimeWithHeightOrTimeAsSigned64Bit)
{
    // One below the final sequence number, which is enough to keep the transaction's lock time in
    // force.
    constexpr uint32_t NOT_FINAL{0xFFFFFFFE};
    struct Case {
        uint32_t lock_time;
        int height;
        int64_t time;
        uint32_t sequence;
        bool final;
    };
    // Lock times below 500,000,000 are heights, and the rest are times. The comparison is strict,
    // so a lock equal to the height or time still holds. Zero is a special case that is final even
    // at height 0, where 0 < 0 would fail.
    const Case cases[]{
        {0, 0, 0, NOT_FINAL, true},
        {499'999'999, 499'999'999, 4'000'000'000, NOT_FINAL, false}, // height, equal: locked
        {499'999'999, 500'000'000, 0, NOT_FINAL, true},               // one below the height
        {499'999'999, 499'999'999, 0, CTxIn::SEQUENCE_FINAL, true},   // every sequence final
        {500'000'000, 2'000'000'000, 500'000'000, NOT_FINAL, false},  // time, equal: locked
        {500'000'000, 0, 500'000'001, NOT_FINAL, true},
        {500'000'000, 0, 500'000'000, CTxIn::SEQUENCE_FINAL, true},
        {0xFFFFFFFF, 0, int64_t{1} << 32, NOT_FINAL, true},  // a 32-bit time would wrap to 0
        {500'000'000, 0, -1, NOT_FINAL, false},              // an unsigned time would be huge
    };
    for (const Case& c : cases) {
        // The first input is final in every case, so the second decides. One non-final input is
        // enough to make the lock time count.
        CMutableTransaction tx{Spending({CTxIn::SEQUENCE_FINAL, c.sequence}, 2, c.lock_time)};
        EXPECT_EQ(IsTxFinal(CTransaction{tx}, c.height, c.time), c.final) << c.lock_time << " at " << c.height << "/" << c.time;
    }
}

TEST_F(SequenceLockChain, IsFinalAtTipUsesNextHeightAndTipMedianTime)
{
    CBlockIndex& t{At(150)};
    // The median of the eleven blocks ending at 150 is the time of block 145, which is 2,560 s
    // earlier than block 150's own. Without that gap the test could not tell which time is used.
    ASSERT_NE(int64_t{t.nTime}, t.GetMedianTimePast());
    // The next block would be 151. A lock of 151 is not below 151 and holds, while 150 is below it
    // and passes.
    EXPECT_FALSE(IsFinalAtTip(t, CTransaction{Spending({0}, 2, 151)}));
    EXPECT_TRUE(IsFinalAtTip(t, CTransaction{Spending({0}, 2, 150)}));
    const auto mtp{static_cast<uint32_t>(t.GetMedianTimePast())};
    // The value must be at least 500,000,000 to be read as a time rather than a height.
    EXPECT_FALSE(IsFinalAtTip(t, CTransaction{Spending({0}, 2, mtp)}));
    EXPECT_TRUE(IsFinalAtTip(t, CTransaction{Spending({0}, 2, mtp - 1)}));
}

TEST_F(SequenceLockChain, HeightLockCountsFromTheCoinsBlock)
{
    const CTransaction tx{Spending({10})};
    std::vector<int> heights{100};
    const auto locks{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, At(110))};
    // The coin at height 100 plus 10 blocks, less one, gives 109: the last height at which the
    // spend is refused. Block 110 is the first that may contain it.
    EXPECT_EQ(locks, (std::pair<int, int64_t>{109, -1}));
    EXPECT_FALSE(SequenceLocksSatisfied(At(109), locks));
    EXPECT_TRUE(SequenceLocksSatisfied(At(110), locks));
    std::vector<int> again{100};
    // SequenceLocksHold does the calculation and the comparison in one call, so it must give the
    // same answers as the two steps above. It also takes the heights by reference, hence a
    // separate vector.
    EXPECT_FALSE(SequenceLocksHold(tx, LOCKTIME_VERIFY_SEQUENCE, again, At(109)));
    EXPECT_TRUE(SequenceLocksHold(tx, LOCKTIME_VERIFY_SEQUENCE, again, At(110)));
}

TEST_F(SequenceLockChain, NoLocksForOldVersionsOrWithoutTheFlag)
{
    const std::pair<int, int64_t> none{-1, -1};
    std::vector<int> heights{100};
    EXPECT_EQ(CalculateSequenceLocks(CTransaction{Spending({10}, 1)}, LOCKTIME_VERIFY_SEQUENCE, heights, At(110)), none);
    EXPECT_EQ(CalculateSequenceLocks(CTransaction{Spending({10}, 2)}, 0, heights, At(110)), none);
    // Read as unsigned, the largest version is not below 2.
    EXPECT_EQ(CalculateSequenceLocks(CTransaction{Spending({10}, 0xFFFFFFFF)}, LOCKTIME_VERIFY_SEQUENCE, heights, At(110)).first, 109);
    // With -1 in both places, any height and any median time is above the lock, so even block 1
    // passes.
    EXPECT_TRUE(SequenceLocksSatisfied(At(1), none));
}

TEST_F(SequenceLockChain, DisabledInputZeroesItsHeightAndTheLargestLockWins)
{
    // The disabled input would have given 120 + 50 - 1 = 169. The others give 100 + 5 - 1 = 104
    // and 90 + 20 - 1 = 109, and the larger wins.
    const CTransaction tx{Spending({SEQUENCE_LOCKTIME_DISABLE_FLAG | 50, 5, 20})};
    std::vector<int> heights{120, 100, 90};
    EXPECT_EQ(CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, At(150)).first, 109);
    // The vector is changed in place. Callers that read the heights afterwards see 0 for a
    // disabled input.
    EXPECT_EQ(heights, (std::vector<int>{0, 100, 90}));
}

TEST_F(SequenceLockChain, TimeLockStartsAtTheBlockBeforeTheCoin)
{
    const CTransaction tx{Spending({SEQUENCE_LOCKTIME_TYPE_FLAG | 1})};
    std::vector<int> heights{50};
    const auto locks{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, At(60))};
    // One unit is 512 s, and subtracting one makes 511 the last offset that still fails. The count
    // begins at the median time of block 49, the parent of the block holding the coin.
    EXPECT_EQ(locks, (std::pair<int, int64_t>{-1, At(49).GetMedianTimePast() + 511}));
    // Parent 49's median time is below the lock, parent 50's is one above it.
    EXPECT_FALSE(SequenceLocksSatisfied(At(50), locks));
    EXPECT_TRUE(SequenceLocksSatisfied(At(51), locks));
    // Strictly below: a lock equal to the parent's median time past still holds the transaction.
    EXPECT_FALSE(SequenceLocksSatisfied(At(51), {-1, At(50).GetMedianTimePast()}));
    // The height half is strict too: a lock of 51 still holds block 51 back.
    EXPECT_FALSE(SequenceLocksSatisfied(At(51), {51, -1}));

    std::vector<int> genesis{0};
    // The genesis block has no parent, so the count begins at block 0 itself.
    EXPECT_EQ(CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, genesis, At(60)).second, At(0).GetMedianTimePast() + 511);
}

TEST_F(SequenceLockChain, WrongHeightCountStopsTheProgram)
{
    const CTransaction tx{Spending({1, 1})};
    std::vector<int> heights{10};
    // There are two inputs but one height. The expected text is a regular expression, so its
    // parentheses are escaped, and it quotes the asserted expression: renaming anything in that
    // assertion breaks this test.
    EXPECT_DEATH(CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, At(20)),
                 "Assertion `prevHeights.size\\(\\) == tx.vin.size\\(\\)' failed");
}

TEST_F(SequenceLockChain, LockPointsAtTipCountPoolCoinsAtTheNextBlock)
{
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const CTxOut out{1000, CScript{} << OP_TRUE};
    // MEMPOOL_HEIGHT marks an unconfirmed coin, which has no real height. The calculation counts
    // it as if it were in the block after the tip.
    view.InsertCoin(COutPoint{PrevoutTxid(0x01), 0}, Coin{out, MEMPOOL_HEIGHT, false}, false);
    view.InsertCoin(COutPoint{PrevoutTxid(0x01), 1}, Coin{out, 40, false}, false);
    CBlockIndex* t{&At(150)};

    // Only the pool coin: a relative height lock of 1 waits for the block after next.
    const CTransaction pool_only{Spending({1})};
    const std::optional<LockPoints> lp{CalculateLockPointsAtTip(t, view, pool_only)};
    ASSERT_TRUE(lp);
    // At tip 150 the pool coin counts as height 151, so the lock is 151 + 1 - 1 = 151. The next
    // block, 151, is not above that.
    EXPECT_EQ(lp->height, 151);
    // With no confirmed coin, the highest input height stays 0, which gives the first block.
    EXPECT_EQ(lp->maxInputBlock, &At(0));
    EXPECT_FALSE(SequenceLocksHoldAtTip(t, *lp));

    // The confirmed coin sets maxInputBlock; the pool coin never raises it.
    const CTransaction mixed{Spending({SEQUENCE_LOCKTIME_DISABLE_FLAG, 10})};
    const std::optional<LockPoints> lp_mixed{CalculateLockPointsAtTip(t, view, mixed)};
    ASSERT_TRUE(lp_mixed);
    // The pool coin's lock is disabled, leaving 40 + 10 - 1 = 49 from the confirmed coin.
    EXPECT_EQ(lp_mixed->height, 49);
    EXPECT_EQ(lp_mixed->maxInputBlock, &At(40));

    // The tip form agrees with the block-connection form for the block after the tip.
    for (const uint32_t seq : {0U, 5U, 109U, 110U, 111U, SEQUENCE_LOCKTIME_TYPE_FLAG | 1U, SEQUENCE_LOCKTIME_TYPE_FLAG | 20U}) {
        // Sequences 109 to 111 straddle the limit. With the coin at 40, sequence 111 locks at 150:
        // it passes at tip 150, where the next block is 151, and fails at tip 149.
        for (CBlockIndex* at : {&At(140), &At(149), &At(150)}) {
            const CTransaction tx{Spending({0, seq})};
            const std::optional<LockPoints> points{CalculateLockPointsAtTip(at, view, tx)};
            ASSERT_TRUE(points);
            // Here the pool coin's height is written out as tip plus one, which is the
            // substitution the tip form makes by itself. The vector is rebuilt for each pass
            // because the call may change it.
            std::vector<int> heights{at->nHeight + 1, 40};
            EXPECT_EQ(SequenceLocksHoldAtTip(at, *points), SequenceLocksHold(tx, LOCKTIME_VERIFY_SEQUENCE, heights, At(at->nHeight + 1)))
                << seq << " at " << at->nHeight;
        }
    }
}

TEST_F(SequenceLockChain, LockPointsNeedEveryCoin)
{
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const CTransaction tx{Spending({1})};
    // The capture has to be running before the call, or the log line would be missed.
    LogCapture log;
    ASSERT_TRUE(log.started());
    // A missing coin yields an empty result rather than a lock, so callers must test the optional
    // before using it.
    EXPECT_FALSE(CalculateLockPointsAtTip(&At(100), view, tx));
    EXPECT_EQ(log.Count("ERROR: CalculatePrevHeights: Missing input 0 in transaction '" + tx.GetHash().ToString() + "'"), 1U);
}

namespace {

// The height and the coinbase mark apply to all coins of a case. TX_UNSET stands for success, and
// the fee is compared only then. An empty coin_values means one input whose coin does not exist.
struct InputCheckCase {
    const char* name;
    std::vector<CAmount> coin_values;
    bool coinbase;
    int coin_height;
    CAmount value_out;
    int spend_height;
    TxValidationResult result;
    std::string reason;
    std::string debug;
    CAmount fee;
};

} // namespace

TEST(CheckTxInputs, ReportsTheFirstFailureAndKeepsTheFee)
{
    // Coinbase depth is the spend height minus the coin height: 199 - 100 = 99 is refused and 100
    // is accepted. The case with the largest 64-bit value after a coin of 1 requires the range
    // check to come before the addition, since 1 plus that value would overflow.
    const InputCheckCase cases[]{
        {"missing", {}, false, 1, 1, 10, TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
         "CheckTxInputs: inputs missing/spent", 0},
        {"coinbase depth 99", {COIN}, true, 100, 1, 199, TxValidationResult::TX_PREMATURE,
         "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth 99", 0},
        {"coinbase depth 100", {COIN}, true, 100, 1, 200, TxValidationResult::TX_UNSET, "", "", COIN - 1},
        {"exactly MAX_MONEY", {MAX_MONEY - 5, 5}, false, 1, MAX_MONEY, 10, TxValidationResult::TX_UNSET, "", "", 0},
        {"one coin too large", {MAX_MONEY + 1}, false, 1, 1, 10, TxValidationResult::TX_CONSENSUS,
         "bad-txns-inputvalues-outofrange", "", 0},
        {"largest stored value after another", {1, std::numeric_limits<CAmount>::max()}, false, 1, 1, 10, TxValidationResult::TX_CONSENSUS,
         "bad-txns-inputvalues-outofrange", "", 0},
        {"total too large", {MAX_MONEY, 1}, false, 1, 1, 10, TxValidationResult::TX_CONSENSUS,
         "bad-txns-inputvalues-outofrange", "", 0},
        {"below out", {COIN}, false, 1, 101'000'000, 10, TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
         "value in (1.00) < value out (1.01)", 0},
        {"equal", {COIN}, false, 1, COIN, 10, TxValidationResult::TX_UNSET, "", "", 0},
    };
    for (const InputCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinsViewCache view{&CoinsViewEmpty::Get()};
        CMutableTransaction tx;
        // At least one input is made, so the case without coins still has something to look up.
        const size_t inputs{std::max<size_t>(1, c.coin_values.size())};
        for (uint32_t i = 0; i < inputs; ++i) tx.vin.emplace_back(PrevoutTxid(0x07), i);
        for (uint32_t i = 0; i < c.coin_values.size(); ++i) {
            view.InsertCoin(COutPoint{PrevoutTxid(0x07), i}, Coin{CTxOut{c.coin_values[i], CScript{} << OP_TRUE}, c.coin_height, c.coinbase}, false);
        }
        tx.vout.emplace_back(c.value_out, CScript{} << OP_TRUE);
        TxValidationState state;
        // An impossible fee serves as a marker: on failure it must come back unchanged, so callers
        // cannot take a partial result for a fee.
        CAmount fee{-7};
        const bool ok{Consensus::CheckTxInputs(CTransaction{tx}, state, view, c.spend_height, fee)};
        EXPECT_EQ(ok, c.result == TxValidationResult::TX_UNSET);
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetDebugMessage(), c.debug);
        EXPECT_EQ(fee, ok ? c.fee : -7);
    }
}

namespace {

class SigOpView : public ::testing::Test
{
protected:
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    // Raising the index on each call gives every spend its own outpoint, so two coins in one test
    // cannot collide.
    uint32_t next{0};

    /** Adds a coin with `script` and an input of `tx` spending it. */
    void Spend(CMutableTransaction& tx, const CScript& script, const CScript& script_sig, std::vector<std::vector<unsigned char>> witness = {})
    {
        const COutPoint prevout{PrevoutTxid(0x09), next++};
        view.InsertCoin(prevout, Coin{CTxOut{1000, script}, 5, false}, false);
        tx.vin.emplace_back(prevout, script_sig);
        tx.vin.back().scriptWitness.stack = std::move(witness);
    }
};

} // namespace

TEST_F(SigOpView, CostWeighsLegacyAndP2SHButNotWitnessOperations)
{
    const CScript multisig{TwoOfThree()};
    CMutableTransaction bare;
    bare.vout.emplace_back(1, multisig);
    // The legacy count does not look at how many keys a bare multisig names and charges the
    // maximum of 20.
    EXPECT_EQ(CountLegacySigOps(CTransaction{bare}), 20U);

    CMutableTransaction tx;
    // The redeem script is pushed last in the input script, where the P2SH count finds it. Being
    // pushed data, it adds nothing to the legacy count.
    Spend(tx, PayToScriptHash(multisig), CScript{} << OP_0 << ScriptBytes(multisig));
    const std::vector<unsigned char> pubkey(33, 0x02);
    Spend(tx, PayToWitnessKeyHash(pubkey), CScript{}, {std::vector<unsigned char>(71, 1), pubkey});
    tx.vout.emplace_back(1, CScript{} << OP_CHECKSIG);
    const CTransaction spend{tx};
    EXPECT_EQ(CountLegacySigOps(spend), 1U);
    EXPECT_EQ(CountP2SHSigOps(spend, view), 3U);
    const script_verify_flags witness{SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_P2SH};
    // Legacy and P2SH operations weigh four each and witness ones weigh one: 4 for the output's
    // OP_CHECKSIG, 12 for the three keys and 1 for the witness key hash, 17 in total.
    EXPECT_EQ(TransactionSigOpCost(spend, view, witness), 1 * 4 + 3 * 4 + 1);
    // Without P2SH (and so without witness) only the legacy count remains.
    EXPECT_EQ(TransactionSigOpCost(spend, view, 0), 1 * 4);

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript{} << OP_CHECKSIG << OP_1;
    coinbase.vout.emplace_back(1, multisig);
    // A coinbase input has no previous output to look up, so it must be skipped. Its cost is the
    // legacy part alone: 1 from the input script plus 20 from the output, times four.
    EXPECT_EQ(CountP2SHSigOps(CTransaction{coinbase}, view), 0U);
    EXPECT_EQ(TransactionSigOpCost(CTransaction{coinbase}, view, witness), 21 * 4);
}

TEST_F(SigOpView, SpentCoinStopsTheProgram)
{
    CMutableTransaction tx;
    // No coin is inserted for this outpoint, and the view reports an absent coin as spent. Both
    // functions require the caller to have checked the inputs first, and they stop the program
    // instead of returning a count that is too low.
    tx.vin.emplace_back(PrevoutTxid(0x0A), 0);
    tx.vout.emplace_back(1, CScript{});
    const CTransaction spend{tx};
    EXPECT_DEATH(TransactionSigOpCost(spend, view, SCRIPT_VERIFY_P2SH), "Assertion `!coin.IsSpent\\(\\)' failed");
    EXPECT_DEATH(CountP2SHSigOps(spend, view), "Assertion `!coin.IsSpent\\(\\)' failed");
}
