// The anti-fee-sniping lock time over the real chain interface with mock time, and the walk from a
// change output to the output that first paid the wallet.
#include <wallet/spend.h>

#include <primitives/block.h>
#include <random.h>
#include <sync.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/test_chain.h>
#include <test/wallet/wallet_tx_records.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace wallet {
namespace {

// This is the highest sequence that signals replaceability under BIP 125. It is below
// CTxIn::SEQUENCE_FINAL, so an input carrying it leaves the transaction's lock time in force.
constexpr uint32_t RBF_SEQUENCE{0xFFFFFFFD};

class AntiFeeSnipingTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    // Bound to the parameters held by fx, so it must stay declared after fx. The tests use this
    // block as the tip.
    const CBlock& genesis{fx.test_chain.params().genesis};

    // Mock time is global to the process, and zero hands control back to the real clock. Without
    // this, a later test would inherit the last tip age set here.
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }

    void LeaveInitialDownload()
    {
        // cs_main is held while the download status is recomputed and read back.
        const std::lock_guard lock{cs_main};
        fx.test_chain.chainman().UpdateIBDStatus();
        ASSERT_FALSE(fx.test_chain.chainman().IsInitialBlockDownload());
    }

    /** The tip's age as the wallet sees it. */
    void TipAge(int64_t seconds) { SetMockTime(std::chrono::seconds{int64_t{genesis.nTime} + seconds}); }

    static CMutableTransaction OneInput(uint32_t sequence = RBF_SEQUENCE)
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(Foreign(0x01), CScript{}, sequence);
        // A value no test expects, so a result of 0 or of the height shows that the function wrote
        // the field and did not just leave a default.
        tx.nLockTime = 12345;
        return tx;
    }

    // The generator is taken by reference so that a caller can see afterwards how far it advanced.
    // The block is the genesis block whatever the height, which lets a test pass 700000 without
    // building a chain: the age comes from the block, the lock time from the argument.
    uint32_t LockTime(FastRandomContext& rng, int height, uint32_t sequence = RBF_SEQUENCE)
    {
        CMutableTransaction tx{OneInput(sequence)};
        ApplyAntiFeeSnipingLockTime(tx, rng, *fx.chain, genesis.GetHash(), height);
        return tx.nLockTime;
    }

    /** A seed whose first two bounded draws are these. */
    static uint256 SeedDrawing(uint64_t first, uint64_t second)
    {
        // Searches seeds that differ in their first two bytes. About one in 1000 gives a wanted
        // pair, so the 65280 candidates hold roughly 65 matches. The outer byte wraps around, so
        // the loop ends only by returning: ask for a first value below 10 and a second below 100.
        for (unsigned char a = 0;; ++a) {
            for (unsigned char b = 0; b < 255; ++b) {
                uint256 seed;
                seed.begin()[0] = a;
                seed.begin()[1] = b;
                FastRandomContext rng{seed};
                // The bounds and their order have to mirror the draws made by the code under test,
                // 10 and then 100, or the seeds would no longer steer it.
                if (rng.Below(uint64_t{10}) == first && rng.Below(uint64_t{100}) == second) return seed;
            }
        }
    }
};

TEST_F(AntiFeeSnipingTest, InitialDownloadGivesZeroWithoutADraw)
{
    ASSERT_TRUE(fx.chain->inInitialBlockDownload());
    TipAge(0);
    const uint256 seed{SeedDrawing(1, 0)};
    // Two generators from one seed stay in step until one is used, so equal next values prove that
    // the call drew nothing.
    FastRandomContext rng{seed}, twin{seed};
    EXPECT_EQ(LockTime(rng, 700000), 0u);
    EXPECT_EQ(rng.Next64(), twin.Next64());
    // Not even the block is looked up.
    CMutableTransaction tx{OneInput()};
    // The same unknown hash throws once the initial download is over, as
    // UnknownBlockIsAnInternalCheck shows.
    ApplyAntiFeeSnipingLockTime(tx, rng, *fx.chain, TaggedHash(0x99), 10);
    EXPECT_EQ(tx.nLockTime, 0u);
}

TEST_F(AntiFeeSnipingTest, LockTimeFollowsTheTipAgeAndTheDraws)
{
    LeaveInitialDownload();
    // A nonzero first draw leaves the lock time at the height. A zero first draw subtracts the
    // second one from it.
    const uint256 not_zero_first{SeedDrawing(3, 0)};
    const uint256 zero_then_99{SeedDrawing(0, 99)};
    const uint256 zero_then_7{SeedDrawing(0, 7)};

    struct Case {
        const char* name;
        int64_t tip_age;
        uint256 seed;
        int height;
        uint32_t expected;
    };
    // 28800 seconds is 8 * 60 * 60 and still counts as current; one more second gives 0. With
    // draws 0 and 7, height 50 becomes 50 - 7 = 43, while 50 - 99 and 0 - 7 are both held at 0.
    for (const Case& c : {Case{"exactly eight hours", 28800, not_zero_first, 1000, 1000}, Case{"one second more", 28801, not_zero_first, 1000, 0},
                          Case{"never below zero", 0, zero_then_99, 50, 0}, Case{"a little lower", 0, zero_then_7, 50, 43},
                          Case{"first draw not zero", 100, not_zero_first, 700000, 700000}, Case{"height zero", 0, zero_then_7, 0, 0}}) {
        TipAge(c.tip_age);
        FastRandomContext rng{c.seed};
        EXPECT_EQ(LockTime(rng, c.height), c.expected) << c.name;
    }
    TipAge(28800);
    EXPECT_TRUE(IsCurrentForAntiFeeSniping(*fx.chain, genesis.GetHash()));
    TipAge(28801);
    EXPECT_FALSE(IsCurrentForAntiFeeSniping(*fx.chain, genesis.GetHash()));
}

TEST_F(AntiFeeSnipingTest, UnknownBlockIsAnInternalCheck)
{
    LeaveInitialDownload();
    FastRandomContext rng{true};
    // Bad sequences are not reached: the lock time comes first.
    CMutableTransaction tx{OneInput(CTxIn::SEQUENCE_FINAL)};
    try {
        ApplyAntiFeeSnipingLockTime(tx, rng, *fx.chain, TaggedHash(0x99), 10);
        ADD_FAILURE() << "no throw";
    } catch (const NonFatalCheckError& e) {
        // The message quotes the checked expression as source text, so rewording that call in the
        // wallet code means changing this string too.
        EXPECT_NE(std::string{e.what()}.find("chain.findBlock(block_hash, FoundBlock().time(block_time))"), std::string::npos) << e.what();
        EXPECT_NE(std::string{e.what()}.find("IsCurrentForAntiFeeSniping"), std::string::npos) << e.what();
    }
}

TEST_F(AntiFeeSnipingTest, InputSequencesAreCheckedAfterTheLockTime)
{
    // This style starts the test binary afresh for each death check and does not just fork, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LeaveInitialDownload();
    TipAge(0);
    FastRandomContext rng{SeedDrawing(3, 0)};
    // The first draw is 3, so the height comes back unchanged. Later calls continue from the
    // advanced generator, but they expect an abort and do not depend on the draws.
    EXPECT_EQ(LockTime(rng, 10, 0xFFFFFFFE), 10u);
    EXPECT_DEATH(LockTime(rng, 10, CTxIn::SEQUENCE_FINAL), "in\\.nSequence != CTxIn::SEQUENCE_FINAL");
    // A sequence below the replaceable value is refused as well, by a different assertion than the
    // final one.
    EXPECT_DEATH(LockTime(rng, 10, 0xFFFFFFFC), "Assertion `false' failed");
    CMutableTransaction empty;
    EXPECT_DEATH(ApplyAntiFeeSnipingLockTime(empty, rng, *fx.chain, genesis.GetHash(), 10), "!tx\\.vin\\.empty\\(\\)");
}

class NonChangeParentTest : public DescriptorWalletTest
{
protected:
    // Held for the whole test. As a member of the derived class it is destroyed before the base
    // class's wallet, so the mutex is released while it still exists. It is recursive, so wallet
    // methods may take it again on this thread.
    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};

    void SetUp() override
    {
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        Activate(Add(Change()), OutputType::BECH32, /*internal=*/true);
        wallet->m_last_block_processed_height = 100;
    }

    CScript ChangeScript()
    {
        auto dest{wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    CScript Receiving()
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, "paid")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    // Returns the transaction held in the wallet's own record, because the test compares output
    // addresses and needs the very object that the walk returns.
    const CTransaction& Record(const CTransactionRef& tx)
    {
        EXPECT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
        return *wallet->GetWalletTx(tx->GetHash())->tx;
    }
};

TEST_F(NonChangeParentTest, ChangeIsFollowedBackThroughFirstInputs)
{
    const CTransaction& a{Record(Pay({Foreign(0x01)}, {Receiving()}))};
    // The foreign second input has no effect on the result, since the walk goes through the first
    // input.
    const CTransaction& b{Record(Pay({COutPoint{a.GetHash(), 0}, Foreign(0x02)}, {ChangeScript()}))};
    const CTransaction& c{Record(Pay({COutPoint{b.GetHash(), 0}}, {ChangeScript(), ChangeScript()}))};
    // Two steps: c's first input leads to b:0, which is change, and b's first input leads to a:0,
    // a receiving output, where the walk stops.
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{c.GetHash(), 1}), &a.vout[0]);
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{b.GetHash(), 0}), &a.vout[0]);
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{a.GetHash(), 0}), &a.vout[0]);

    // The first input spends an output of someone else, or the second input is the wallet's.
    const CTransaction& foreign_first{Record(Pay({Foreign(0x03), COutPoint{a.GetHash(), 0}}, {ChangeScript()}))};
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{foreign_first.GetHash(), 0}), &foreign_first.vout[0]);
    // A coinbase input names no previous transaction, so the walk ends at the change output it
    // started from.
    const CTransaction& coinbase{Record(Coinbase(ChangeScript()))};
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{coinbase.GetHash(), 0}), &coinbase.vout[0]);
    // The first input names an index past the parent's outputs.
    const CTransaction& past_end{Record(Pay({COutPoint{a.GetHash(), 5}}, {ChangeScript()}))};
    // The wallet knows a, but a has a single output, so index 5 leads nowhere and the starting
    // output is returned.
    EXPECT_EQ(&FindNonChangeParentOutput(*wallet, COutPoint{past_end.GetHash(), 0}), &past_end.vout[0]);
}

} // namespace
} // namespace wallet
